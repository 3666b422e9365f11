#!/usr/bin/python3
"""tovrin-ek beside a real CalDAV server: Radicale on 127.0.0.1, synced by
vdirsyncer with the store that tovrin-ek reads and writes."""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

EK = os.environ.get("TOVRIN_EK_BIN", "build/tovrin-ek")
PATH = "/usr/local/bin:/usr/bin:/bin"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class SyncTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tovrin-sync-")
        self.root = os.path.join(self.dir, "store")
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}/"
        with open(self.path("radicale.conf"), "w") as f:
            f.write(f"[server]\nhosts = 127.0.0.1:{self.port}\n[auth]\ntype = none\n"
                    f"[storage]\nfilesystem_folder = {self.path('server')}\n[logging]\nlevel = warning\n")
        self.server = subprocess.Popen(["/usr/bin/radicale", "--config", self.path("radicale.conf")],
                                       env=self.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop_server)
        self.wait_for_server()
        self.dav("MKCOL", "alice/shared/", MKCALENDAR)

        os.makedirs(self.path("store", "server"))
        with open(self.path("store", "server", ".type"), "w") as f:
            f.write("caldav\n")
        with open(self.path("vdirsyncer.conf"), "w") as f:
            f.write(VDIRSYNCER.format(dir=self.dir, base=self.base))
        self.vdirsyncer("discover", stdin="y\n" * 10)
        self.vdirsyncer("metasync")
        self.sync()

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def env(self, **extra):
        env = {"PATH": PATH, "HOME": self.dir, "TZ": "Europe/Berlin", "TOVRIN_EK_STORE": self.root,
               "VDIRSYNCER_CONFIG": self.path("vdirsyncer.conf"), "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"}
        env.update(extra)
        return env

    def stop_server(self):
        self.server.terminate()
        self.server.wait(timeout=10)
        shutil.rmtree(self.dir, ignore_errors=True)

    def wait_for_server(self):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                time.sleep(0.1)
        self.fail("Radicale did not start")

    def dav(self, method, path, body=None, content_type="application/xml", depth=None):
        request = urllib.request.Request(self.base + path, method=method, data=body.encode() if body else None)
        if depth is not None:
            request.add_header("Depth", depth)
        request.add_header("Authorization", "Basic YWxpY2U6eA==")  # alice:x; the server takes any login
        if body:
            request.add_header("Content-Type", content_type)
        with urllib.request.urlopen(request, timeout=10) as response:
            return response.read().decode()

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
        folder = self.path("server", "collection-root", "alice", "shared")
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
        self.dav("PUT", "alice/shared/standup.ics", STANDUP, "text/calendar")
        self.dav("PUT", "alice/shared/bread.ics", BREAD, "text/calendar")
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
        self.dav("PUT", "alice/shared/standup.ics", STANDUP, "text/calendar")
        events = self.ek("events", "--start", "2025-03-10", "--end", "2025-03-11", "--settle", "8")
        self.assertEqual([e["title"] for e in events], ["Stand-up"])

    def test_list_made_here_is_created_on_the_server(self):
        made = self.ek("ensure-list", "--list", "Hardware store")
        self.assertEqual(made["source"], "server")
        self.vdirsyncer("discover", stdin="y\n" * 10)
        self.vdirsyncer("metasync")
        listing = self.dav("PROPFIND", "alice/", PROPFIND_NAMES, depth="1")
        self.assertIn("Hardware store", listing)


MKCALENDAR = """<?xml version="1.0"?>
<mkcol xmlns="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav"><set><prop>
<resourcetype><collection/><C:calendar/></resourcetype><displayname>Shared</displayname>
<C:supported-calendar-component-set><C:comp name="VEVENT"/><C:comp name="VTODO"/></C:supported-calendar-component-set>
</prop></set></mkcol>"""

PROPFIND_NAMES = """<?xml version="1.0"?><propfind xmlns="DAV:"><prop><displayname/></prop></propfind>"""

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

STANDUP = """BEGIN:VCALENDAR\r
VERSION:2.0\r
PRODID:-//Example Corp//Server//EN\r
BEGIN:VEVENT\r
UID:standup-1@example.org\r
DTSTAMP:20250301T000000Z\r
DTSTART;TZID=Europe/Berlin:20250310T093000\r
DTEND;TZID=Europe/Berlin:20250310T094500\r
RRULE:FREQ=DAILY;COUNT=5\r
SUMMARY:Stand-up\r
END:VEVENT\r
END:VCALENDAR\r
"""

BREAD = """BEGIN:VCALENDAR\r
VERSION:2.0\r
PRODID:-//Example Corp//Server//EN\r
BEGIN:VTODO\r
UID:bread-1@example.org\r
DTSTAMP:20250301T000000Z\r
SUMMARY:Bread\r
DUE;VALUE=DATE:20250315\r
STATUS:NEEDS-ACTION\r
END:VTODO\r
END:VCALENDAR\r
"""

if __name__ == "__main__":
    unittest.main(verbosity=2)
