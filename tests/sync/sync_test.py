#!/usr/bin/python3
"""tovrin-ek beside a real CalDAV server: Radicale on 127.0.0.1, synced by
vdirsyncer with the store that tovrin-ek reads and writes."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import servers  # noqa: E402

EK = os.environ.get("TOVRIN_EK_BIN", "build/tovrin-ek")


class SyncTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tovrin-sync-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.root = os.path.join(self.dir, "store")
        self.server = servers.Radicale(self.path("server"), user="alice")
        self.addCleanup(self.server.stop)
        self.server.make_collection("shared", "Shared", ["VEVENT", "VTODO"])

        os.makedirs(self.path("store", "server"))
        with open(self.path("store", "server", ".type"), "w") as f:
            f.write("caldav\n")
        with open(self.path("vdirsyncer.conf"), "w") as f:
            f.write(VDIRSYNCER.format(dir=self.dir, base=self.server.base))
        self.vdirsyncer("discover", stdin="y\n" * 10)
        self.vdirsyncer("metasync")
        self.sync()

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def env(self, **extra):
        env = {"PATH": servers.PATH, "HOME": self.dir, "TZ": "Europe/Berlin", "TOVRIN_EK_STORE": self.root,
               "VDIRSYNCER_CONFIG": self.path("vdirsyncer.conf"), "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"}
        env.update(extra)
        return env

    def vdirsyncer(self, *args, stdin=None):
        run = subprocess.run(["vdirsyncer", *args], env=self.env(), input=stdin, text=True, capture_output=True,
                             timeout=120)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)

    def sync(self):
        self.vdirsyncer("sync")

    def ek(self, *args):
        run = subprocess.run([EK, *args], env=self.env(), capture_output=True, text=True, timeout=120)
        self.assertEqual(run.stderr, "", args)
        self.assertEqual(run.returncode, 0, args)
        return json.loads(run.stdout)

    def server_items(self):
        folder = self.path("server", "collections", "collection-root", "alice", "shared")
        texts = []
        for name in sorted(os.listdir(folder)):
            if name.endswith(".ics"):
                with open(os.path.join(folder, name), encoding="utf-8") as f:
                    texts.append(f.read())
        return texts

    def test_reminder_written_and_completed_here_arrives_on_the_server(self):
        lists = self.ek("reminder-lists")
        self.assertIn({"id": "server/shared", "source": "server", "title": "Shared", "writable": True}, lists)
        added = self.ek("add-reminder", "--list", "Shared", "--title", "Oat milk", "--due", "2025-03-14")
        self.sync()
        [item] = self.server_items()
        self.assertIn("SUMMARY:Oat milk", item)
        self.assertIn("DUE;VALUE=DATE:20250314", item)
        self.assertNotIn("STATUS:COMPLETED", item)

        self.assertEqual(self.ek("complete-reminder", "--id", added["id"]),
                         {"completed": added["id"], "title": "Oat milk"})
        self.sync()
        [item] = self.server_items()
        self.assertIn("STATUS:COMPLETED", item)
        self.assertIn("COMPLETED:", item)

    def test_event_and_todo_put_on_the_server_appear_after_a_sync(self):
        self.server.put("shared", "standup.ics", STANDUP)
        self.server.put("shared", "bread.ics", BREAD)
        self.sync()
        events = self.ek("events", "--start", "2025-03-10", "--end", "2025-03-13", "--settle", "0")
        self.assertEqual([(e["title"], e["start"], e["recurring"]) for e in events],
                         [("Stand-up", "2025-03-10T08:30:00Z", True), ("Stand-up", "2025-03-11T08:30:00Z", True),
                          ("Stand-up", "2025-03-12T08:30:00Z", True)])
        reminders = self.ek("reminders", "--list", "Shared")
        self.assertEqual([(r["title"], r.get("due")) for r in reminders], [("Bread", "2025-03-15")])

    def test_refresh_hook_brings_a_server_change_in_within_the_settle_time(self):
        os.makedirs(self.path("store", ".hooks"))
        hook = self.path("store", ".hooks", "refresh")
        with open(hook, "w") as f:
            f.write("#!/bin/sh\nexec vdirsyncer sync\n")
        os.chmod(hook, 0o755)
        self.server.put("shared", "standup.ics", STANDUP)
        events = self.ek("events", "--start", "2025-03-10", "--end", "2025-03-11", "--settle", "8")
        self.assertEqual([e["title"] for e in events], ["Stand-up"])

    def test_list_made_here_is_created_on_the_server(self):
        made = self.ek("ensure-list", "--list", "Hardware store")
        self.assertEqual(made["source"], "server")
        self.vdirsyncer("discover", stdin="y\n" * 10)
        self.vdirsyncer("metasync")
        self.assertIn("Hardware store", self.server.listing())


VDIRSYNCER = """[general]
status_path = "{dir}/status/"

[pair server]
a = "server_local"
b = "server_remote"
collections = ["from a", "from b"]
metadata = ["displayname"]
conflict_resolution = "a wins"

[storage server_local]
type = "filesystem"
path = "{dir}/store/server/"
fileext = ".ics"

[storage server_remote]
type = "caldav"
url = "{base}"
username = "alice"
password = "x"
"""

STANDUP = servers.item("VEVENT", "UID:standup-1@example.org", "DTSTART;TZID=Europe/Berlin:20250310T093000",
                       "DTEND;TZID=Europe/Berlin:20250310T094500", "RRULE:FREQ=DAILY;COUNT=5", "SUMMARY:Stand-up")

BREAD = servers.item("VTODO", "UID:bread-1@example.org", "SUMMARY:Bread", "DUE;VALUE=DATE:20250315",
                     "STATUS:NEEDS-ACTION")

if __name__ == "__main__":
    unittest.main(verbosity=2)
