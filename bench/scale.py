#!/usr/bin/env python3
"""Times tovrin-ek beside khal and todoman on generated stores of growing size.

    bench/scale.py [--bin build/tovrin-ek] [--sizes 1000,10000,50000,200000]
                   [--runs 5] [--todos 10000] [--khal-up-to 200000] [--no-peers]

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
(the memory there is the server's peak). Times are medians of --runs runs; the memory is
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", default=os.path.join(os.path.dirname(__file__), "..", "build", "tovrin-ek"))
    parser.add_argument("--sizes", default="1000,10000,50000,200000")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--todos", type=int, default=10000)
    parser.add_argument("--khal-up-to", type=int, default=200000, help="largest store khal is timed on")
    parser.add_argument("--no-peers", action="store_true")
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
    for count in (int(s) for s in options.sizes.split(",")):
        with tempfile.TemporaryDirectory(prefix="tovrin-bench-") as root:
            bench = Bench(root, binary)
            collection = os.path.join(root, "store", "bench", "work")
            os.makedirs(collection)
            rng = random.Random(count)
            for n in range(count):
                write(os.path.join(collection, f"bench-{n:06d}.ics"), event_item(n, rng))
            os.makedirs(os.path.join(root, "config", "khal"))
            write(os.path.join(root, "config", "khal", "config"),
                  f"[calendars]\n[[work]]\npath = {collection}\n[locale]\ntimeformat = %H:%M\n"
                  "dateformat = %Y-%m-%d\nlongdateformat = %Y-%m-%d\ndatetimeformat = %Y-%m-%d %H:%M\n"
                  "longdatetimeformat = %Y-%m-%d %H:%M\nlocal_timezone = Europe/Berlin\n"
                  "default_timezone = Europe/Berlin\n")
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
        collection = os.path.join(root, "store", "bench", "work")
        os.makedirs(collection)
        rng = random.Random(count)
        for n in range(count):
            write(os.path.join(collection, f"bench-{n:06d}.ics"), event_item(n, rng))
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
