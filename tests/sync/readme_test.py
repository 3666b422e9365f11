#!/usr/bin/python3
"""The README's sync set-up, run as written: its marked blocks (configuration
files and shell steps) taken from the README itself and run against a CalDAV
server started here, in a temporary HOME and XDG directories, on a store that
does not exist yet, with the password typed as the README says. Only the
server's address in vdirsyncer's configuration changes, and the shipped
examples are taken from the source tree rather than the installed package.

    readme_test.py radicale|xandikos
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import servers  # noqa: E402

EK = os.path.abspath(os.environ.get("TOVRIN_EK_BIN", "build/tovrin-ek"))
README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
SERVERS = {"radicale": servers.Radicale, "xandikos": servers.Xandikos}
EXAMPLE_URL = "https://dav.example.org/"
INSTALLED_EXAMPLES = "/usr/share/doc/tovrin/examples/"
SOURCE_EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples") + "/"


def readme_blocks():
    """Each fenced block that follows a `<!-- sync-test: NAME -->` line, by name."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    return dict(re.findall(r"^<!-- sync-test: (\S+) -->\n```\w*\n(.*?)^```$", text, re.S | re.M))


class ReadmeSyncTest(unittest.TestCase):
    server_class = servers.Radicale

    def setUp(self):
        self.blocks = readme_blocks()
        self.dir = tempfile.mkdtemp(prefix="tovrin-readme-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.home = os.path.join(self.dir, "home")
        self.store = os.path.join(self.home, ".local", "share", "calendars")
        bin = os.path.join(self.dir, "bin")
        os.makedirs(bin)
        os.makedirs(self.home)
        os.symlink(EK, os.path.join(bin, "tovrin-ek"))
        self.environment = {
            "PATH": f"{bin}:{servers.PATH}", "HOME": self.home, "TZ": "Europe/Berlin",
            "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8",  # khal's click refuses an ASCII locale
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_STATE_HOME": os.path.join(self.home, ".local", "state"),
        }

        # What a new user finds on the server: a calendar and a task list, kept
        # apart, and a task list that is still empty.
        self.server = self.server_class(os.path.join(self.dir, "server"))
        self.addCleanup(self.server.stop)
        self.server.make_collection("work", "Work", ["VEVENT"])
        self.server.make_collection("shopping", "Shopping", ["VTODO"])
        self.server.make_collection("errands", "Errands", ["VTODO"])
        self.server.put("work", "standup.ics", STANDUP)
        self.server.put("shopping", "bread.ics", BREAD)

    def install(self, name, replace=()):
        """Writes the README's block for the file `name` (a path under ~) there."""
        text = self.blocks[name]
        for old, new in replace:
            self.assertIn(old, text, name)
            text = text.replace(old, new)
        path = os.path.join(self.home, name.removeprefix("~/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    def step(self, name, typed=""):
        """Runs the README's shell block `name` as a user would paste it and type `typed`."""
        block = self.blocks[name].replace(INSTALLED_EXAMPLES, SOURCE_EXAMPLES)
        run = subprocess.run(["/bin/sh", "-eu", "-c", block], cwd=self.home, env=self.environment, input=typed,
                             capture_output=True, text=True, timeout=300)
        self.assertEqual(run.returncode, 0, f"README step {name}:\n{run.stdout}{run.stderr}")
        return run.stdout

    def program(self, *args, status=0):
        run = subprocess.run(list(args), env=self.environment, capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, status, f"{args}:\n{run.stdout}{run.stderr}")
        return run.stdout

    def ek(self, *args):
        return json.loads(self.program("tovrin-ek", *args))

    def wait_for_hook(self):
        """Waits until no process of this test's HOME (the hook, the vdirsyncer it runs) is left."""
        mark = f"\0HOME={self.home}\0".encode()
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            running = False
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    with open(f"/proc/{pid}/environ", "rb") as f:
                        running = running or mark in b"\0" + f.read()
                except OSError:
                    pass
            if not running:
                return
            time.sleep(0.2)
        self.fail("the refresh hook did not finish")

    def test_the_readme_set_up_syncs_calendars_and_lists_apart(self):
        self.step("password", typed="secret\n")
        password = os.path.join(self.home, ".config", "vdirsyncer", "password")
        self.assertEqual(os.stat(password).st_mode & 0o777, 0o600)
        self.install("~/.config/vdirsyncer/config", replace=[(EXAMPLE_URL, self.server.base)])
        self.step("first-sync")

        # The server's calendar is a calendar only, its task list a list only;
        # the empty list is both until the links step writes what it is.
        self.assertEqual(self.ek("calendars"),
                         [{"id": "office/errands", "source": "Office", "title": "Errands", "writable": True},
                          {"id": "office/work", "source": "Office", "title": "Work", "writable": True}])
        self.assertIn({"id": "office/shopping", "source": "Office", "title": "Shopping", "writable": True},
                      self.ek("reminder-lists"))
        events = self.ek("events", "--start", "2025-03-10", "--end", "2025-03-11", "--settle", "0")
        self.assertEqual([(e["title"], e["start"], e["organizer"]) for e in events],
                         [("Stand-up", "2025-03-10T08:30:00Z", {"current_user": True, "email": "me@example.org"})])
        self.assertEqual([r["title"] for r in self.ek("reminders", "--list", "Shopping")], ["Bread"])

        # khal sees only the calendar, todoman only the list.
        self.install("~/.config/khal/config")
        self.install("~/.config/todoman/config.py")
        self.step("links")
        # The empty task list is told a list by what the server says it takes;
        # where the server takes every kind in it, it stays both.
        self.assertEqual([c["title"] for c in self.ek("calendars")],
                         ["Work"] if self.server.keeps_kinds else ["Errands", "Work"])
        self.assertEqual(sorted(c["title"] for c in self.ek("reminder-lists")), ["Errands", "Shopping"])
        self.assertEqual(self.program("khal", "printcalendars").split(),
                         ["Work"] if self.server.keeps_kinds else ["Errands", "Work"])
        self.assertIn("Stand-up", self.program("khal", "list", "2025-03-10", "1d"))
        self.assertEqual([(t["summary"], t["list"]) for t in json.loads(self.program("todoman", "--porcelain", "list"))],
                         [("Bread", "Shopping")])
        self.program("todoman", "new", "--list", "Work", "Not a to-do", status=2)

        # The hook, as the README makes it, brings a change on the server in when events runs.
        self.step("hook")
        self.assertEqual(os.stat(os.path.join(self.store, ".hooks", "refresh")).st_mode & 0o777, 0o700)
        self.server.put("work", "review.ics", REVIEW)
        self.ek("events", "--start", "2025-03-11", "--end", "2025-03-12", "--settle", "0")
        self.wait_for_hook()
        events = self.ek("events", "--start", "2025-03-11", "--end", "2025-03-12", "--settle", "0")
        self.wait_for_hook()
        self.assertIn("Review", [e["title"] for e in events])

        # A new list lands in the synced account and, after discover, on the server.
        self.step("new-list")
        [made] = [list for list in self.ek("reminder-lists") if list["title"] == "Hardware"]
        self.assertEqual(made["source"], "Office")
        self.assertIn("Hardware", self.server.listing())
        self.ek("add-reminder", "--list", "Hardware", "--title", "Nails")
        self.program("vdirsyncer", "sync", "office")
        collection = made["id"].split("/")[1]
        self.assertEqual(self.server.listing(collection + "/").count(".ics</"), 1)
        self.step("links")
        self.assertEqual(sorted((t["summary"], t["list"]) for t in json.loads(self.program("todoman", "--porcelain", "list"))),
                         [("Bread", "Shopping"), ("Nails", "Hardware")])
        self.assertEqual(sorted(os.listdir(os.path.join(self.home, ".local/share/todoman/lists/office"))),
                         sorted(["shopping", "errands", collection]))
        self.assertEqual(self.program("khal", "printcalendars").split(),
                         ["Work"] if self.server.keeps_kinds else ["Errands", "Work"])


STANDUP = servers.item("VEVENT", "UID:standup-1@example.org", "DTSTART;TZID=Europe/Berlin:20250310T093000",
                       "DTEND;TZID=Europe/Berlin:20250310T094500", "SUMMARY:Stand-up",
                       "ORGANIZER:mailto:me@example.org")

REVIEW = servers.item("VEVENT", "UID:review-1@example.org", "DTSTART:20250311T130000Z", "DTEND:20250311T140000Z",
                      "SUMMARY:Review")

BREAD = servers.item("VTODO", "UID:bread-1@example.org", "SUMMARY:Bread", "STATUS:NEEDS-ACTION")

if __name__ == "__main__":
    ReadmeSyncTest.server_class = SERVERS[sys.argv.pop(1)] if len(sys.argv) > 1 else servers.Radicale
    unittest.main(verbosity=2)
