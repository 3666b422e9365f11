#!/usr/bin/env python3
"""Times tovrin-ek beside khal and todoman on generated stores of growing size.

    bench/scale.py [--bin build/tovrin-ek] [--sizes 1000,10000,50000,200000]
                   [--runs 5] [--todos 10000] [--khal-up-to 200000] [--no-peers]
                   [--mix-sizes 10000,50000,200000]

Each store holds N events in one calendar, as a lab store of a large
calendar: one item per file, spread over two years around the measured day,
zoned times (Europe/Berlin, a third with the VTIMEZONE a CalDAV export
carries), a tenth all-day, 2% repeating (weekly without end, monthly by
weekday). For each store and each window (one day, seven days) it times:

  first    tovrin-ek on a store it has never seen (no index), against the same
           binary with the index turned off (today's way: read every file)
           and against khal's first run (which builds khal's cache);
  warm     later runs, beside warm khal list;
  renamed  a run right after one item was replaced by rename, as a sync does,
           beside khal in the same situation.

It then prints how the warm 7-day run grows with the store, beside how many
events the answer holds at each size.

Then `reminders` of a list of --todos to-dos beside warm todoman,
`calendars` on a fresh store beside a C++ program that does nothing, the
two run in turn, and a tools/call of one day's events through tovrin-mcp
beside the same command run directly, on a warm store of 10,000 events
(the memory there is the server's peak).

Last, the mix (--mix-sizes; empty for none), a store made as people's
calendars are: six calendars of two accounts, 2% of the events repeating
(weekly with EXDATEs and a moved instance, daily with COUNT, monthly
all-day), half zoned with a VTIMEZONE, a fifth UTC, 15% floating, 15%
all-day, and two lists of 10,000 and 50 to-dos, 6,000 open in the first.
Each size prints the first run beside khal building its cache, warm 1- and
7-day events beside khal, a run after one item replaced by rename beside
khal after the same, and the 10,000-item list beside todoman, with the
ratios the targets ask; ours and the peer's runs are taken in turn.

Times are medians of --runs runs; the memory is
tovrin-ek's peak (maximum resident set, by /usr/bin/time in one more run).
Files written before a set of runs reach the disk first (sync), so that no
write-back falls on the timings. Every run gets a temporary HOME, XDG_*
folders and TZ; nothing outside the temporary folder is touched.
"""
import argparse
import json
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


def event_item(n, rng, title=None):
    uid = f"bench-{n:06d}@example.org"
    day = DAY + timedelta(days=rng.randint(-365, 365))
    lines = ["BEGIN:VEVENT", f"UID:{uid}", "DTSTAMP:20250101T000000Z", f"SUMMARY:{title or f'Event {n}'}"]
    if n % 10 == 0:
        lines += [f"DTSTART;VALUE=DATE:{day:%Y%m%d}", f"DTEND;VALUE=DATE:{day + timedelta(days=1):%Y%m%d}"]
    else:
        start = datetime(day.year, day.month, day.day, rng.randint(7, 19), rng.choice((0, 15, 30, 45)))
        end = start + timedelta(minutes=rng.choice((30, 60, 90)))
        lines += [f"DTSTART;TZID=Europe/Berlin:{start:%Y%m%dT%H%M%S}", f"DTEND;TZID=Europe/Berlin:{end:%Y%m%dT%H%M%S}"]
    if n % 100 == 1:
        lines.append("RRULE:FREQ=WEEKLY")
    elif n % 100 == 51:
        lines.append("RRULE:FREQ=MONTHLY;BYDAY=2TU")
    lines += ["LOCATION:Room 1", "DESCRIPTION:Generated for the benchmark.", "END:VEVENT"]
    head = "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//bench//bench//EN\n"
    body = (VTIMEZONE if n % 3 == 0 else "") + "\n".join(lines) + "\n"
    return (head + body + "END:VCALENDAR\n").replace("\n", "\r\n")


def todo_item(n, rng):
    lines = ["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//bench//bench//EN", "BEGIN:VTODO",
             f"UID:todo-{n:06d}@example.org", "DTSTAMP:20250101T000000Z", f"SUMMARY:Chore {n}"]
    if n % 2 == 0:
        lines.append(f"DUE;VALUE=DATE:{DAY + timedelta(days=rng.randint(-60, 60)):%Y%m%d}")
    if n % 10 == 0:
        lines += ["STATUS:COMPLETED", "COMPLETED:20250301T100000Z"]
    else:
        lines.append("STATUS:NEEDS-ACTION")
    return "\r\n".join(lines + ["END:VTODO", "END:VCALENDAR"]) + "\r\n"


def write(path, text):
    with open(path, "w", newline="") as f:
        f.write(text)


def replace_by_rename(collection, name, text):
    temporary = os.path.join(collection, f".{name}.tmp")
    write(temporary, text)
    os.rename(temporary, os.path.join(collection, name))


def plain_store(root, count):
    """The lab store: count events in one calendar, one item per file; gives
    the calendar's folder."""
    collection = os.path.join(root, "store", "bench", "work")
    os.makedirs(collection)
    rng = random.Random(count)
    for n in range(count):
        write(os.path.join(collection, f"bench-{n:06d}.ics"), event_item(n, rng))
    return collection


def write_khal_config(root, calendars):
    """khal's configuration naming the calendars (name: folder), in the zone the runs use."""
    os.makedirs(os.path.join(root, "config", "khal"))
    write(os.path.join(root, "config", "khal", "config"),
          "[calendars]\n" + "".join(f"[[{name}]]\npath = {folder}\n" for name, folder in calendars.items()) +
          "[locale]\ntimeformat = %H:%M\n"
          "dateformat = %Y-%m-%d\nlongdateformat = %Y-%m-%d\ndatetimeformat = %Y-%m-%d %H:%M\n"
          "longdatetimeformat = %Y-%m-%d %H:%M\nlocal_timezone = Europe/Berlin\n"
          "default_timezone = Europe/Berlin\n")


def settle():
    """Has the files written so far (the generated stores, the peers' caches)
    reach the disk now, not while the next runs are timed."""
    os.sync()


class Bench:
    def __init__(self, root, binary):
        self.root = root
        self.binary = binary
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": os.path.join(root, "home"),
                    "XDG_CONFIG_HOME": os.path.join(root, "config"), "XDG_DATA_HOME": os.path.join(root, "data"),
                    "XDG_CACHE_HOME": os.path.join(root, "cache"), "TOVRIN_EK_STORE": os.path.join(root, "store"),
                    "TZ": "Europe/Berlin", "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"}
        os.makedirs(self.env["HOME"])

    def run(self, command, extra=None):
        done = subprocess.run(command, env=dict(self.env, **(extra or {})), capture_output=True)
        if done.returncode != 0:
            sys.exit(f"failed: {' '.join(command)}\n{done.stderr.decode()}")
        return done.stdout

    def timed(self, command, runs, before=None, extra=None):
        """Median seconds of several runs, and the peak memory of one more run.

        The memory is measured by /usr/bin/time in a run of its own: the
        maximum resident set that wait4 reports for a child includes the
        memory of the forked Python process before it started the program."""
        settle()
        seconds = []
        for _ in range(runs + 1):
            if before:
                before()
            env = dict(self.env, **(extra() if callable(extra) else extra or {}))
            if len(seconds) == runs:
                return statistics.median(seconds), self.peak(command, env)
            seconds.append(self.once(command, env))

    def alternated(self, commands, runs, extra=None):
        """Median seconds of each command, their runs taken in turn, so that
        a drift in the machine's speed falls on all of them alike."""
        env = dict(self.env, **(extra or {}))
        settle()
        seconds = [[] for _ in commands]
        for _ in range(runs):
            for times, command in zip(seconds, commands):
                times.append(self.once(command, env))
        return [statistics.median(times) for times in seconds]

    def once(self, command, env):
        begun = time.perf_counter()
        process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        _, status, _ = os.wait4(process.pid, 0)
        if status != 0:
            sys.exit(f"failed: {' '.join(command)}\n{process.stderr.read().decode()}")
        return time.perf_counter() - begun

    def peak(self, command, env):
        """Megabytes of the command's maximum resident set, or None without /usr/bin/time."""
        if not os.path.exists("/usr/bin/time"):
            return None
        report = os.path.join(self.root, "peak")
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report] + command, env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        with open(report) as f:
            return int(f.read().split()[-1]) / 1024


def ms(seconds):
    return f"{seconds * 1000:,.1f} ms" if seconds < 0.1 else f"{seconds * 1000:,.0f} ms"


def mb(peak):
    return "-" if peak is None else f"{peak:.1f} MB"


def ratio(ours, theirs):
    return f"{theirs / ours:.1f}x faster" if ours < theirs else f"{ours / theirs:.1f}x slower"


def row(cells, widths):
    return "| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, widths)) + " |"


# ---- The mix: a store made as people's calendars are -------------------

VTIMEZONE_NEW_YORK = """BEGIN:VTIMEZONE
TZID:America/New_York
BEGIN:DAYLIGHT
TZOFFSETFROM:-0500
TZOFFSETTO:-0400
TZNAME:EDT
DTSTART:20070311T020000
RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU
END:DAYLIGHT
BEGIN:STANDARD
TZOFFSETFROM:-0400
TZOFFSETTO:-0500
TZNAME:EST
DTSTART:20071104T020000
RRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU
END:STANDARD
END:VTIMEZONE
"""

# Six calendars of two accounts, by their share of the events; two lists.
MIX_CALENDARS = (("personal", "home", 0.30), ("personal", "family", 0.15), ("personal", "sport", 0.05),
                 ("work", "work", 0.30), ("work", "team", 0.15), ("work", "travel", 0.05))
MIX_LISTS = (("personal", "list-tasks", "Tasks", 10000, 6000), ("work", "list-inbox", "Inbox", 50, 30))


def mix_kind(n):
    """How an event's times are given: half zoned with a VTIMEZONE, a fifth
    UTC, the rest floating or all-day, 15% each."""
    k = n % 20
    return "zoned" if k < 10 else "utc" if k < 14 else "floating" if k < 17 else "date"


def mix_time(name, kind, moment, zone="Europe/Berlin"):
    if kind == "date":
        return f"{name};VALUE=DATE:{moment:%Y%m%d}"
    if kind == "zoned":
        return f"{name};TZID={zone}:{moment:%Y%m%dT%H%M%S}"
    return f"{name}:{moment:%Y%m%dT%H%M%S}" + ("Z" if kind == "utc" else "")


def mix_event(n, title=None):
    """The n-th event of the mix: 2% repeat (weekly with exceptions and a
    moved instance, daily a number of times, monthly all-day)."""
    rng = random.Random(n)
    uid = f"mix-{n:07d}@example.org"
    day = DAY + timedelta(days=rng.randint(-365, 365))
    start = datetime(day.year, day.month, day.day, rng.randint(7, 19), rng.choice((0, 15, 30, 45)))
    repeats = ("weekly", "weekly", "daily", "monthly")[n // 50 % 4] if n % 50 == 7 else None
    kind = "date" if repeats == "monthly" else mix_kind(n)
    zone = "America/New_York" if n % 10 == 9 else "Europe/Berlin"
    moment = day if kind == "date" else start
    length = timedelta(days=1) if kind == "date" else timedelta(minutes=rng.choice((30, 60, 90)))
    head = ["BEGIN:VEVENT", f"UID:{uid}", "DTSTAMP:20250101T000000Z"]
    lines = head + [f"SUMMARY:{title or f'Event {n}'}", mix_time("DTSTART", kind, moment, zone),
                    mix_time("DTEND", kind, moment + length, zone)]
    moved = []
    if repeats == "weekly":
        rule = "RRULE:FREQ=WEEKLY"
        if n % 100 < 50:  # half end after some months
            rule += f";UNTIL={start + timedelta(days=rng.randint(60, 400)):%Y%m%dT%H%M%SZ}"
        lines.append(rule)
        lines += [mix_time("EXDATE", kind, moment + timedelta(weeks=w), zone) for w in (2, 5)]
        instead = moment + timedelta(weeks=3)
        later = instead + (timedelta(days=1) if kind == "date" else timedelta(hours=2))
        moved = head + [f"SUMMARY:{title or f'Event {n}'} (moved)", mix_time("RECURRENCE-ID", kind, instead, zone),
                        mix_time("DTSTART", kind, later, zone), mix_time("DTEND", kind, later + length, zone),
                        "END:VEVENT"]
    elif repeats == "daily":
        lines.append(f"RRULE:FREQ=DAILY;COUNT={rng.randint(3, 30)}")
    elif repeats == "monthly":
        lines.append("RRULE:FREQ=MONTHLY")
    lines += ["LOCATION:Room 1", "DESCRIPTION:Generated for the benchmark.", "END:VEVENT"] + moved
    zones = (VTIMEZONE_NEW_YORK if zone == "America/New_York" else VTIMEZONE) if kind == "zoned" else ""
    text = "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//bench//mix//EN\n" + zones + "\n".join(lines) + "\nEND:VCALENDAR\n"
    return text.replace("\n", "\r\n")


def mix_todo(n, open_):
    rng = random.Random(-n - 1)
    lines = ["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//bench//mix//EN", "BEGIN:VTODO",
             f"UID:mix-todo-{n:06d}@example.org", "DTSTAMP:20250101T000000Z", f"SUMMARY:Chore {n}"]
    if n % 2 == 0:
        lines.append(f"DUE;VALUE=DATE:{DAY + timedelta(days=rng.randint(-60, 60)):%Y%m%d}")
    elif n % 3 == 0:
        lines.append(f"DUE;TZID=Europe/Berlin:{DAY + timedelta(days=rng.randint(-60, 60)):%Y%m%d}T170000")
    if n % 7 == 0:
        lines.append(f"PRIORITY:{rng.choice((1, 5, 9))}")
    lines += ["STATUS:NEEDS-ACTION"] if open_ else ["STATUS:COMPLETED", "COMPLETED:20250301T100000Z"]
    lines = lines[:3] + (VTIMEZONE.rstrip("\n").split("\n") if n % 3 == 0 and n % 2 else []) + lines[3:]
    return "\r\n".join(lines + ["END:VTODO", "END:VCALENDAR"]) + "\r\n"


def make_mix(root, count):
    """Writes the mix of `count` events and the two lists under root/store,
    with khal's and todoman's configurations; gives the files of the
    largest calendar by event number, for replacing one by rename."""
    store = os.path.join(root, "store")
    names = random.Random(count)
    largest = {}
    calendars = {}
    bounds = [0]
    for _, _, share in MIX_CALENDARS:
        bounds.append(bounds[-1] + round(share * count))
    bounds[-1] = count
    for (account, name, share), begin, end in zip(MIX_CALENDARS, bounds, bounds[1:]):
        collection = os.path.join(store, account, name)
        os.makedirs(collection)
        write(os.path.join(collection, "displayname"), name.capitalize())
        write(os.path.join(collection, "components"), "VEVENT\n")
        for n in range(begin, end):
            file = f"{names.getrandbits(128):032x}.ics"  # as a CalDAV sync names them
            write(os.path.join(collection, file), mix_event(n))
            if name == "work":
                largest[n] = (collection, file)
        calendars[f"{account}-{name}"] = collection
    for account, name, title, size, opened in MIX_LISTS:
        collection = os.path.join(store, account, name)
        os.makedirs(collection)
        write(os.path.join(collection, "displayname"), title)
        write(os.path.join(collection, "components"), "VTODO\n")
        for n in range(size):
            write(os.path.join(collection, f"{names.getrandbits(128):032x}.ics"), mix_todo(n, n < opened))
    for account in ("personal", "work"):
        write(os.path.join(store, account, ".displayname"), account.capitalize())
    write_khal_config(root, calendars)
    os.makedirs(os.path.join(root, "config", "todoman"))
    write(os.path.join(root, "config", "todoman", "config.py"),
          f'path = "{store}/*/list-*"\ndate_format = "%Y-%m-%d"\ntime_format = "%H:%M"\n'
          'default_list = "Tasks"\nhumanize = False\n')
    return largest


def in_turn(bench, commands, runs, before=None):
    """Median seconds of each command, their runs taken in turn (each after
    `before`, when given), so that the machine's drift falls on all alike."""
    settle()
    seconds = [[] for _ in commands]
    for _ in range(runs):
        for times, command in zip(seconds, commands):
            if before:
                before()
            times.append(bench.once(command, bench.env))
    return [statistics.median(times) for times in seconds]


# The targets on the mix: the peer's time over ours at least this.
MIX_TARGETS = {"warm 1": 50, "warm 7": 100, "renamed": 60, "reminders": 60}


def bench_mix(binary, sizes, runs, peers):
    """The mix at each size: the cases and ratios of the targets above, and
    the first run beside khal building its cache."""
    khal = shutil.which("khal") if peers else None
    todoman = shutil.which("todoman") if peers else None
    widths = (9, 36, 10, 7, 10, 9, 16)
    print("\nThe mix: six calendars of two accounts, 2% repeating, 50% zoned, 20% UTC, 15% floating, "
          "15% all-day; 10,050 to-dos in two lists")
    print(row(("events", "case", "tovrin-ek", "memory", "peer", "ratio", "target"), widths))
    print(row(["-" * w for w in widths], widths))
    for count in sizes:
        with tempfile.TemporaryDirectory(prefix="tovrin-mix-") as root:
            bench = Bench(root, binary)
            largest = make_mix(root, count)
            time.sleep(2.1)  # past the moment the index trusts timestamps
            label = f"{count:,}"

            def window(days):
                end = f"{DAY + timedelta(days=days)}"
                return ([binary, "events", "--start", f"{DAY}", "--end", end, "--settle", "0"],
                        [khal, "list", "--format", "{start} {title}", f"{DAY}", f"{days}d"] if khal else None)

            def show(case, ours, peak, theirs, target=None):
                ratio_ = theirs / ours if theirs else None
                verdict = "" if not target or not ratio_ else ("met" if ratio_ >= MIX_TARGETS[target] else "NOT met") + \
                    f" (≥{MIX_TARGETS[target]}x)"
                print(row((label, case, ms(ours), mb(peak), ms(theirs) if theirs else "-",
                           f"{ratio_:.1f}x" if ratio_ else "", verdict), widths), flush=True)

            fresh = iter(range(10**6))
            ours1, khal1 = window(1)
            first, peak_first = bench.timed(
                ours1, runs, extra=lambda: {"TOVRIN_EK_INDEX": os.path.join(root, f"index-{next(fresh)}")})
            cold = bench.timed(khal1, 1)[0] if khal else None
            show("first run, 1 day; khal its cache", first, peak_first, cold)

            for days in (1, 7):
                ours, theirs = window(days)
                bench.run(ours)
                warm, other = in_turn(bench, [ours, theirs], runs) if khal else (bench.timed(ours, runs)[0], None)
                show(f"warm events, {days} day" + ("s" if days > 1 else ""), warm, bench.peak(ours, bench.env), other,
                     f"warm {days}")
            answers = [len(json.loads(bench.run(window(days)[0]))) for days in (1, 7)]

            replaced = iter(sorted(largest)[1::7])

            def replace_one():
                n = next(replaced)
                collection, file = largest[n]
                replace_by_rename(collection, file, mix_event(n, f"Event {n} renamed"))

            times = in_turn(bench, [ours1, khal1] if khal else [ours1], runs, replace_one)
            renamed, other = times[0], times[1] if khal else None
            replace_one()
            peak_renamed = bench.peak(ours1, bench.env)
            show("one item renamed over, then 1 day", renamed, peak_renamed, other, "renamed")
            time.sleep(2.1)

            ours = [binary, "reminders", "--list", "Tasks"]
            theirs = [todoman, "--porcelain", "list", "Tasks"] if todoman else None
            bench.run(ours)
            if todoman:
                bench.run(theirs)
            warm, other = in_turn(bench, [ours, theirs], runs) if todoman else (bench.timed(ours, runs)[0], None)
            show("reminders, 10,000-item list; todoman", warm, bench.peak(ours, bench.env), other, "reminders")
            print(f"answers: {answers[0]:,} events in 1 day, {answers[1]:,} in 7 days", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", default=os.path.join(os.path.dirname(__file__), "..", "build", "tovrin-ek"))
    parser.add_argument("--sizes", default="1000,10000,50000,200000")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--todos", type=int, default=10000)
    parser.add_argument("--khal-up-to", type=int, default=200000, help="largest store khal is timed on")
    parser.add_argument("--no-peers", action="store_true")
    parser.add_argument("--mix-sizes", default="10000,50000,200000", help="events in the mix stores; empty: none")
    options = parser.parse_args()
    binary = os.path.abspath(options.bin)
    khal = None if options.no_peers else shutil.which("khal")
    todoman = None if options.no_peers else shutil.which("todoman")
    runs = options.runs

    widths = (10, 7, 34, 10, 6, 10, 14)
    print(row(("store", "window", "case", "tovrin-ek", "memory", "peer", "ratio"), widths))
    print(row(["-" * w for w in widths], widths))
    warm7 = {}
    answers = {}  # events in the 7-day answer
    for count in (int(s) for s in options.sizes.split(",") if s):
        with tempfile.TemporaryDirectory(prefix="tovrin-bench-") as root:
            bench = Bench(root, binary)
            collection = plain_store(root, count)
            write_khal_config(root, {"work": collection})
            time.sleep(2.1)  # past the moment the index trusts timestamps
            timing_khal = khal and count <= options.khal_up_to
            replaced = iter(range(1, count, 7))

            def replace_one():
                n = next(replaced)
                replace_by_rename(collection, f"bench-{n:06d}.ics",
                                  event_item(n, random.Random(n), f"Event {n} renamed"))

            fresh = iter(range(10**6))
            for days in (1, 7):
                window = [f"{DAY}", f"{DAY + timedelta(days=days)}"]
                ours = [binary, "events", "--start", window[0], "--end", window[1], "--settle", "0"]
                theirs = [khal, "list", "--format", "{start} {title}", window[0], f"{days}d"] if khal else None
                label = (f"{count:,}", f"{days} day" + ("s" if days > 1 else ""))

                without, peak_without = bench.timed(ours, runs, extra={"TOVRIN_EK_NO_INDEX": "1"})
                first, peak_first = bench.timed(
                    ours, runs, extra=lambda: {"TOVRIN_EK_INDEX": os.path.join(root, f"index-{next(fresh)}")})
                print(row(label + ("index off: every file read", ms(without), mb(peak_without), "", ""), widths))
                print(row(label + ("first run (no index yet); vs off", ms(first), mb(peak_first), ms(without),
                                   ratio(first, without)), widths), flush=True)
                if timing_khal and days == 1:
                    cold, _ = bench.timed(theirs, 1)
                    print(row(label + ("first run, khal building its cache", ms(first), "", ms(cold), ratio(first, cold)),
                              widths), flush=True)

                bench.run(ours)
                warm, peak_warm = bench.timed(ours, runs)
                khal_warm = bench.timed(theirs, runs)[0] if timing_khal else None
                print(row(label + ("warm, beside warm khal list", ms(warm), mb(peak_warm), ms(khal_warm) if khal_warm else "-",
                                   ratio(warm, khal_warm) if khal_warm else ""), widths), flush=True)
                if days == 7:
                    warm7[count] = warm
                    answers[count] = len(json.loads(bench.run(ours)))

                renamed, peak_renamed = bench.timed(ours, runs, before=replace_one)
                khal_renamed = bench.timed(theirs, runs, before=replace_one)[0] if timing_khal else None
                print(row(label + ("after one item renamed over", ms(renamed), mb(peak_renamed),
                                   ms(khal_renamed) if khal_renamed else "-",
                                   ratio(renamed, khal_renamed) if khal_renamed else ""), widths), flush=True)
                # Until its timestamps are too old to share a clock tick with a
                # later change, a renamed item is looked at again on every run:
                # the next warm runs start from an index that is settled.
                time.sleep(2.1)

    sizes = sorted(warm7)
    if len(sizes) > 1:
        print(f"\nwarm events, 7 days: {sizes[-1]:,} events cost {warm7[sizes[-1]] / warm7[sizes[0]]:.2f}x "
              f"what {sizes[0]:,} cost" + (f"; from 10,000: {warm7[sizes[-1]] / warm7[10000]:.2f}x" if 10000 in warm7 else ""))
        print("events in the 7-day answer: " + ", ".join(f"{answers[size]:,} of {size:,}" for size in sizes))

    with tempfile.TemporaryDirectory(prefix="tovrin-bench-") as root:
        bench = Bench(root, binary)
        collection = os.path.join(root, "store", "bench", "chores")
        os.makedirs(collection)
        write(os.path.join(collection, "displayname"), "Chores")
        write(os.path.join(collection, "components"), "VTODO\n")
        rng = random.Random(options.todos)
        for n in range(options.todos):
            write(os.path.join(collection, f"todo-{n:06d}.ics"), todo_item(n, rng))
        os.makedirs(os.path.join(root, "config", "todoman"))
        write(os.path.join(root, "config", "todoman", "config.py"),
              f'path = "{os.path.join(root, "store")}/*/*"\ndate_format = "%Y-%m-%d"\ntime_format = "%H:%M"\n'
              'default_list = "Chores"\nhumanize = False\n')
        time.sleep(2.1)
        ours = [binary, "reminders", "--list", "Chores"]
        bench.run(ours)
        warm, peak = bench.timed(ours, runs)
        theirs = None
        if todoman:
            bench.run([todoman, "--porcelain", "list", "Chores"])
            theirs, _ = bench.timed([todoman, "--porcelain", "list", "Chores"], runs)
        print()
        print(row((f"{options.todos:,} to-dos", "", "reminders, warm, beside todoman", ms(warm), mb(peak),
                   ms(theirs) if theirs else "-", ratio(warm, theirs) if theirs else ""), widths))

        # calendars on a fresh store, beside a program that does nothing.
        fresh = os.path.join(root, "fresh")
        empty = None
        if shutil.which("g++"):
            source = os.path.join(root, "empty.cpp")
            write(source, "int main() {}\n")
            empty = os.path.join(root, "empty")
            subprocess.run(["g++", "-O2", source, "-o", empty], check=True)
        extra = {"TOVRIN_EK_STORE": fresh}
        bench.run([binary, "calendars"], extra)
        peak = bench.peak([binary, "calendars"], dict(bench.env, **extra))
        if empty:
            ours, nothing = bench.alternated([[binary, "calendars"], [empty]], runs * 10, extra)
        else:
            ours, nothing = bench.timed([binary, "calendars"], runs * 10, extra=extra)[0], None
        print(row(("fresh", "", "calendars, beside an empty program", ms(ours), mb(peak), ms(nothing) if nothing else "-",
                   f"{ours / nothing:.1f}x its time" if nothing else ""), widths))

    mcp_line(binary, runs, widths)
    bench_mix(binary, [int(s) for s in options.mix_sizes.split(",") if s], runs, not options.no_peers)


def mcp_line(binary, runs, widths):
    """A tools/call of events for one day through tovrin-mcp (the one beside
    --bin), against the same command run directly, on a warm store of 10,000
    events: the server's own cost per call. The two are timed in turn, each
    call from its request written to its answer read."""
    server_bin = os.path.join(os.path.dirname(binary), "tovrin-mcp")
    if not os.path.exists(server_bin):
        return
    count = 10000
    with tempfile.TemporaryDirectory(prefix="tovrin-bench-") as root:
        bench = Bench(root, binary)
        plain_store(root, count)
        time.sleep(2.1)
        window = {"start": f"{DAY}", "end": f"{DAY + timedelta(days=1)}", "settle": "0"}
        direct = [binary, "events"] + [word for key, value in window.items() for word in ("--" + key, value)]
        bench.run(direct)
        server = subprocess.Popen([server_bin], env=bench.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)

        def call(id):
            request = {"jsonrpc": "2.0", "id": id, "method": "tools/call", "params": {"name": "events", "arguments": window}}
            begun = time.perf_counter()
            server.stdin.write((json.dumps(request) + "\n").encode())
            server.stdin.flush()
            answer = json.loads(server.stdout.readline())
            if answer["result"]["isError"]:
                sys.exit(f"failed: tools/call events\n{answer['result']['content'][0]['text']}")
            return time.perf_counter() - begun

        def cpu():  # the server's own processor time, apart from its runs of tovrin-ek
            with open(f"/proc/{server.pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

        call(0)
        settle()
        through, alone = [], []
        used = cpu()
        for i in range(runs * 10):
            through.append(call(i + 1))
            alone.append(bench.once(direct, bench.env))
        used = (cpu() - used) / (runs * 10)
        with open(f"/proc/{server.pid}/status") as f:
            peak = int(next(line for line in f if line.startswith("VmHWM:")).split()[1]) / 1024
        server.stdin.close()
        server.wait()
        ours, theirs = statistics.median(through), statistics.median(alone)
        print(row((f"{count:,}", "1 day", "events through tovrin-mcp, vs direct", ms(ours), mb(peak), ms(theirs),
                   f"+{(ours - theirs) * 1000:.1f} ms a call"), widths))
        print(f"tovrin-mcp's own processor time: {used * 1000:.2f} ms a call")


if __name__ == "__main__":
    main()
