#!/usr/bin/env python3
"""Measures how large tovrin-ek's index grows while a store keeps changing,
and what stays of it once the store stops changing.

    bench/cache_size.py [--bin build/tovrin-ek] [--items 11250] [--replaced 2000]
                        [--rounds 24] [--item-size 4000]

The store holds --items events in one calendar (bench/scale.py's events,
each padded to about --item-size bytes; every other one in floating time,
whose text the index keeps). Each round replaces --replaced items chosen at
random by rename, as a sync does, then runs six queries (windows of a day,
a week, a month, a year, a far month, and all of 2024-2026). After each
round it prints the size of the index folder beside the store's; then it
dates every file of the index a week back (the store unchanged, as a week
in which nothing changed), runs the six queries again and prints the size
once more. Every run gets a temporary HOME, TZ and store.
"""
import argparse
import os
import random
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from scale import event_item, replace_by_rename, write  # noqa: E402

WINDOWS = [("2025-03-12", "2025-03-13"), ("2025-03-12", "2025-03-19"), ("2025-03-01", "2025-04-01"),
           ("2025-01-01", "2026-01-01"), ("2024-06-01", "2024-07-01"), ("2024-01-01", "2027-01-01")]


def item(n, rng, size, round_):
    text = event_item(n, rng, title=f"Event {n} round {round_}")
    if n % 2 == 0:
        text = text.replace(";TZID=Europe/Berlin", "")
    pad = max(0, size - len(text))
    line = "X-PADDING:" + "p" * 60 + "\r\n"
    return text.replace("END:VEVENT", line * (pad // len(line)) + "END:VEVENT")


def size_of(folder):
    total = 0
    for dirpath, _, files in os.walk(folder):
        for name in files:
            total += os.lstat(os.path.join(dirpath, name)).st_size
    return total


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", default=os.path.join(os.path.dirname(__file__), "..", "build", "tovrin-ek"))
    parser.add_argument("--items", type=int, default=11250)
    parser.add_argument("--replaced", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=24)
    parser.add_argument("--item-size", type=int, default=4000)
    args = parser.parse_args()
    rng = random.Random(27)
    with tempfile.TemporaryDirectory(prefix="tovrin-cache-") as root:
        store = os.path.join(root, "store")
        calendar = os.path.join(store, "acct", "cal")
        os.makedirs(calendar)
        os.makedirs(os.path.join(root, "home"))
        cache = os.path.join(root, "cache")
        env = {"PATH": "/usr/bin:/bin", "HOME": os.path.join(root, "home"), "XDG_CACHE_HOME": cache,
               "TOVRIN_EK_STORE": store, "TZ": "Europe/Berlin"}
        for n in range(args.items):
            write(os.path.join(calendar, f"e{n:06d}.ics"), item(n, rng, args.item_size, 0))

        def queries():
            for start, end in WINDOWS:
                done = subprocess.run([args.bin, "events", "--start", start, "--end", end, "--settle", "0"], env=env,
                                      capture_output=True)
                if done.returncode != 0 or done.stderr:
                    sys.exit(f"failed: {start} {end}: {done.stderr.decode()}")

        def report(what):
            files = sum(len(names) for _, _, names in os.walk(cache))
            print(f"{what:>22}  index {size_of(cache) / 1e6:7.1f} MB in {files:3d} files   store {size_of(store) / 1e6:6.1f} MB",
                  flush=True)

        queries()
        report("first runs")
        for round_ in range(1, args.rounds + 1):
            for n in rng.sample(range(args.items), args.replaced):
                replace_by_rename(calendar, f"e{n:06d}.ics", item(n, rng, args.item_size, round_))
            queries()
            report(f"round {round_}")
        week = 7 * 86400
        for dirpath, dirs, files in os.walk(cache):
            for name in files + dirs:
                path = os.path.join(dirpath, name)
                info = os.lstat(path)
                os.utime(path, (info.st_atime - week, info.st_mtime - week), follow_symlinks=False)
        queries()
        report("a week without change")


if __name__ == "__main__":
    main()
