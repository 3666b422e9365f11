#!/usr/bin/env python3
"""What the index's work would cost in SQLite, for choosing its storage.

    bench/sqlite_index.py [--items 50000] [--runs 7]

Builds, in a temporary folder, an SQLite database shaped as the index of one
calendar of --items events would be (per item: its name, stat identity, the
days its occurrences touch, and about 300 bytes of values), then times with
SQLite's own C engine (Python only drives it) the steps of a warm run and of
a run after a sync replaced one item:

  open        open the file and read its schema
  window      the items whose days touch a one-day and a seven-day window
  identities  every item's name and stat identity, as a changed folder needs
  replace     one item's row replaced and committed (WAL, synchronous=NORMAL)

Medians of --runs, in milliseconds. The whole of a warm tovrin-ek run is
timed by bench/scale.py; these figures are the floor of the same steps done
through SQLite, before starting a process, decoding values or writing JSON.
"""
import argparse
import os
import random
import sqlite3
import statistics
import tempfile
import time


def median_ms(step, runs):
    times = []
    for _ in range(runs):
        begun = time.perf_counter()
        step()
        times.append((time.perf_counter() - begun) * 1000)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--items", type=int, default=50000)
    parser.add_argument("--runs", type=int, default=7)
    options = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="tovrin-sqlite-") as folder:
        path = os.path.join(folder, "index.sqlite")
        db = sqlite3.connect(path)
        db.executescript("""
            PRAGMA journal_mode=WAL;
            CREATE TABLE item(name TEXT PRIMARY KEY, ino INTEGER, size INTEGER, mtime INTEGER, ctime INTEGER,
                              first_day INTEGER, last_day INTEGER, always INTEGER, vals BLOB) WITHOUT ROWID;
            CREATE INDEX item_days ON item(first_day, last_day);
            CREATE INDEX item_always ON item(always) WHERE always;
        """)
        rng = random.Random(options.items)
        rows = []
        for n in range(options.items):
            day = rng.randint(-365, 365)
            rows.append((f"bench-{n:06d}.ics", 1_000_000 + n, 700, n, n, day, day + (n % 10 == 0), int(n % 50 == 1),
                         rng.randbytes(300)))
        db.executemany("INSERT INTO item VALUES (?,?,?,?,?,?,?,?,?)", rows)
        db.commit()
        db.close()

        def opened():
            connection = sqlite3.connect(path)
            connection.execute("PRAGMA synchronous=NORMAL")
            connection.execute("PRAGMA mmap_size=1073741824")  # read in place, as the flat file is
            connection.execute("SELECT count(*) FROM sqlite_master").fetchone()
            return connection

        def window(days):
            def step():
                connection = opened()
                # Items lie within a few weeks: the index on first_day bounds the scan.
                connection.execute("SELECT name, vals FROM item WHERE first_day BETWEEN ? AND ? AND last_day >= ? "
                                   "UNION ALL SELECT name, vals FROM item WHERE always", (-40, days, 0)).fetchall()
                connection.close()
            return step

        def identities():
            connection = opened()
            connection.execute("SELECT name, ino, size, mtime, ctime FROM item").fetchall()
            connection.close()

        replaced = iter(range(10**9))

        def replace():
            connection = opened()
            n = next(replaced) % options.items
            connection.execute("REPLACE INTO item VALUES (?,?,?,?,?,?,?,?,?)",
                               (f"bench-{n:06d}.ics", 2_000_000 + n, 710, n, n, 0, 0, 0, b"x" * 300))
            connection.commit()
            connection.close()

        figures = [
            ("open", median_ms(lambda: opened().close(), options.runs)),
            ("window, 1 day", median_ms(window(1), options.runs)),
            ("window, 7 days", median_ms(window(7), options.runs)),
            ("identities", median_ms(identities, options.runs)),
            ("replace", median_ms(replace, options.runs)),
        ]
        print(f"SQLite {sqlite3.sqlite_version}, {options.items:,} items, {os.path.getsize(path) / 1e6:.1f} MB")
        for name, ms in figures:
            print(f"  {name:<15} {ms:8.2f} ms")


if __name__ == "__main__":
    main()
