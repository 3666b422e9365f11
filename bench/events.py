#!/usr/bin/env python3
"""Times `tovrin-ek events --settle 0` beside `khal list` on generated vdir stores.

    bench/events.py [--bin build/tovrin-ek] [--sizes 1000,10000,50000] [--runs 5]

Each store holds N events in one collection, written the way the peers write
them: one item per file, zoned times (TZID=Europe/Berlin), a third with the
VTIMEZONE a CalDAV export carries, a tenth all-day, a fifth recurring (weekly
without end, daily with a COUNT, monthly by weekday), spread over two years
around the measured days. Windows: one day and seven days. khal keeps an
SQLite cache of the store: its first run (cold, which builds the cache) and
its later runs (warm) are shown apart. Every run gets a temporary HOME,
XDG_CONFIG_HOME, XDG_DATA_HOME and TZ; nothing outside the temporary
directory is touched.
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from datetime import date, datetime, timedelta

VTIMEZONE = """BEGIN:VTIMEZONE
TZID:Europe/Berlin
BEGIN:DAYLIGHT
TZOFFSETFROM:+0100
TZOFFSETTO:+0200
TZNAME:CEST
DTSTART:19700329T020000
RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU
END:DAYLIGHT
BEGIN:STANDARD
TZOFFSETFROM:+0200
TZOFFSETTO:+0100
TZNAME:CET
DTSTART:19701025T030000
RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU
END:STANDARD
END:VTIMEZONE
"""

DAY = date(2025, 3, 12)  # a Wednesday; the seven-day window runs to the 19th


def item(n: int, rng: random.Random) -> str:
    uid = f"bench-{n:06d}@example.org"
    day = DAY + timedelta(days=rng.randint(-365, 365))
    lines = ["BEGIN:VEVENT", f"UID:{uid}", "DTSTAMP:20250101T000000Z", f"SUMMARY:Event {n}"]
    if n % 10 == 0:
        lines += [f"DTSTART;VALUE=DATE:{day:%Y%m%d}", f"DTEND;VALUE=DATE:{day + timedelta(days=1):%Y%m%d}"]
    else:
        start = datetime(day.year, day.month, day.day, rng.randint(7, 19), rng.choice((0, 15, 30, 45)))
        end = start + timedelta(minutes=rng.choice((30, 60, 90)))
        lines += [f"DTSTART;TZID=Europe/Berlin:{start:%Y%m%dT%H%M%S}", f"DTEND;TZID=Europe/Berlin:{end:%Y%m%dT%H%M%S}"]
    kind = n % 20
    if kind in (1, 2):
        lines.append("RRULE:FREQ=WEEKLY")
    elif kind == 3:
        lines.append("RRULE:FREQ=DAILY;COUNT=30")
    elif kind == 4:
        lines.append("RRULE:FREQ=MONTHLY;BYDAY=2TU")
    lines += ["LOCATION:Room 1", "DESCRIPTION:Generated for the benchmark.", "END:VEVENT"]
    head = "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//bench//bench//EN\n"
    body = (VTIMEZONE if n % 3 == 0 else "") + "\n".join(lines) + "\n"
    return (head + body + "END:VCALENDAR\n").replace("\n", "\r\n")


def make_store(root: str, count: int) -> str:
    collection = os.path.join(root, "store", "bench", "work")
    os.makedirs(collection)
    rng = random.Random(count)
    for n in range(count):
        with open(os.path.join(collection, f"bench-{n:06d}.ics"), "w", newline="") as f:
            f.write(item(n, rng))
    return collection


def timed(command, env, runs):
    seconds = []
    for _ in range(runs):
        begun = time.perf_counter()
        done = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        seconds.append(time.perf_counter() - begun)
        if done.returncode != 0:
            sys.exit(f"failed: {' '.join(command)}\n{done.stderr.decode()}")
    return seconds, done.stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", default=os.path.join(os.path.dirname(__file__), "..", "build", "tovrin-ek"))
    parser.add_argument("--sizes", default="1000,10000,50000")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--no-khal", action="store_true")
    options = parser.parse_args()
    khal = None if options.no_khal else shutil.which("khal")

    print(f"{'N':>6}  {'window':>6}  {'records':>7}  {'tovrin-ek events':>20}  {'khal list cold':>14}  {'khal list warm':>20}")
    for count in (int(s) for s in options.sizes.split(",")):
        with tempfile.TemporaryDirectory(prefix="tovrin-bench-") as root:
            collection = make_store(root, count)
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": os.path.join(root, "home"),
                   "XDG_CONFIG_HOME": os.path.join(root, "config"), "XDG_DATA_HOME": os.path.join(root, "data"),
                   "TOVRIN_EK_STORE": os.path.join(root, "store"), "TZ": "Europe/Berlin",
                   "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"}
            os.makedirs(os.path.join(root, "config", "khal"))
            with open(os.path.join(root, "config", "khal", "config"), "w") as f:
                f.write(f"[calendars]\n[[work]]\npath = {collection}\n[locale]\ntimeformat = %H:%M\n"
                        "dateformat = %Y-%m-%d\nlongdateformat = %Y-%m-%d\ndatetimeformat = %Y-%m-%d %H:%M\n"
                        "longdatetimeformat = %Y-%m-%d %H:%M\nlocal_timezone = Europe/Berlin\n"
                        "default_timezone = Europe/Berlin\n")
            for days in (1, 7):
                start, end = DAY, DAY + timedelta(days=days)
                seconds, out = timed([options.bin, "events", "--start", f"{start}", "--end", f"{end}", "--settle", "0"],
                                     env, options.runs)
                records = out.count(b'"event_id"')
                ours = f"{statistics.median(seconds) * 1000:7.0f} ms (min {min(seconds) * 1000:.0f})"
                cold = warm = "-"
                if khal:
                    khal_list = [khal, "list", "--format", "{start} {title}", f"{start}", f"{days}d"]
                    if days == 1:
                        first, _ = timed(khal_list, env, 1)
                        cold = f"{first[0] * 1000:7.0f} ms"
                    again, _ = timed(khal_list, env, options.runs)
                    warm = f"{statistics.median(again) * 1000:7.0f} ms (min {min(again) * 1000:.0f})"
                print(f"{count:>6}  {days:>5}d  {records:>7}  {ours:>20}  {cold:>14}  {warm:>20}", flush=True)


if __name__ == "__main__":
    main()
