#!/usr/bin/env python3
"""The commands meet the macOS store: tovrin-ek built over the fake framework,
run as a script runs it, each run in a world the fake loads from a property
list (FAKE_EVENTKIT_WORLD). Unless a test says otherwise, each run is the
first after the user grants access: the fake asks, the user grants, and the
store made at start-up began without access. The fake lists events latest
first and reminders newest first, an order of its own as the framework's is.

usage: end_to_end.py <tovrin-ek built with the fake>
"""
import json
import os
import plistlib
import subprocess
import sys
import tempfile
import unittest

PROGRAM = None

REFUSED = "tovrin-ek: no Calendar access. Grant it in System Settings > Privacy & Security > Calendars.\n"

WORLD = {
    "sources": [
        {"id": "local", "title": "On My Mac", "type": 0},
        {"id": "icloud", "title": "iCloud", "type": 2},
    ],
    "calendars": [
        {"id": "holidays", "title": "Work", "source": "local", "entity": "event", "writable": False},
        {"id": "work", "title": "Work", "source": "icloud", "entity": "event", "writable": True},
        {"id": "chores", "title": "Chores", "source": "local", "entity": "reminder", "writable": True},
        {"id": "groceries", "title": "Groceries", "source": "icloud", "entity": "reminder", "writable": True},
    ],
    "defaultReminderList": "chores",
    "events": [
        # Two occurrences of one series, the current user declining.
        {"id": "standup-1", "eventId": "standup", "calendar": "work", "title": "Standup", "notes": "Daily",
         "start": 1710403200, "end": 1710405000, "occurrence": 1710403200, "recurring": True,
         "organizer": {"url": "MAILTO:Boss%40example.com", "me": False, "status": 2},
         "attendees": [{"url": "mailto:me@example.com", "me": True, "status": 3}]},
        {"id": "standup-2", "eventId": "standup", "calendar": "work", "title": "Standup",
         "start": 1710489600, "end": 1710491400, "occurrence": 1710489600, "recurring": True},
        {"id": "fair", "calendar": "holidays", "start": 1710370800, "end": 1710457200, "allDay": True},
    ],
    "reminders": [
        {"id": "milk", "calendar": "groceries", "title": "Milk", "notes": "2 litres",
         "due": {"year": 2024, "month": 3, "day": 15, "hour": 23, "minute": 30}},
        {"id": "bread", "calendar": "groceries", "title": "Bread", "completed": 1710403200},
        {"id": "sweep", "calendar": "chores", "title": "Sweep"},
    ],
}


def world(**changes):
    changed = dict(WORLD)
    changed.update(changes)
    return changed


class Commands(unittest.TestCase):
    def run_tool(self, args, world_=WORLD):
        with tempfile.TemporaryDirectory() as home:
            path = os.path.join(home, "world.plist")
            with open(path, "wb") as file:
                plistlib.dump(world_, file)
            # GNUstep takes the local zone from GNUSTEP_TZ before TZ.
            environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home,
                           "TZ": "Europe/Berlin", "GNUSTEP_TZ": "Europe/Berlin",
                           "FAKE_EVENTKIT_WORLD": path, "ASAN_OPTIONS": "detect_leaks=0"}
            run = subprocess.run([PROGRAM] + args, env=environment, capture_output=True, timeout=60)
        # Kept for the check of every answer against its schema (tests/schema/validate.py).
        answers = os.environ.get("TOVRIN_ANSWERS")
        if answers and run.returncode in (0, 1):
            with open(os.path.join(answers, f"{os.getpid()}.jsonl"), "a", encoding="utf-8") as kept:
                kept.write(json.dumps({"command": args[0] if args else "", "status": run.returncode,
                                       "out": run.stdout.decode(errors="replace"),
                                       "err": run.stderr.decode(errors="replace")}) + "\n")
        return run.returncode, run.stdout.decode(), run.stderr.decode()

    def succeeds(self, args, world_=WORLD):
        status, out, err = self.run_tool(args, world_)
        self.assertEqual((status, err), (0, ""), args)
        self.assertTrue(out.endswith("}\n") or out.endswith("]\n"), out)
        return json.loads(out)

    def fails(self, args, message, world_=WORLD):
        self.assertEqual(self.run_tool(args, world_), (1, "", message), args)

    def test_reading(self):
        self.assertEqual(self.succeeds(["calendars"]), [
            {"id": "holidays", "source": "On My Mac", "title": "Work", "writable": False},
            {"id": "work", "source": "iCloud", "title": "Work", "writable": True},
        ])
        self.assertEqual([list["id"] for list in self.succeeds(["reminder-lists"])], ["chores", "groceries"])
        events = self.succeeds(["events", "--start", "2024-03-14", "--end", "2024-03-16", "--settle", "0"])
        self.assertEqual(events[1], {
            "id": "standup-1", "event_id": "standup", "occurrence": "2024-03-14T08:00:00Z", "declined": True,
            "title": "Standup", "start": "2024-03-14T08:00:00Z", "end": "2024-03-14T08:30:00Z", "all_day": False,
            "recurring": True, "location": "", "notes": "Daily", "calendar": "Work", "source": "iCloud",
            "organizer": {"email": "Boss@example.com", "current_user": False},
        })
        self.assertEqual([(e["id"], e["occurrence"]) for e in events[1:]],
                         [("standup-1", "2024-03-14T08:00:00Z"), ("fair", "2024-03-13T23:00:00Z")])
        self.assertEqual((events[2]["event_id"], events[2]["title"], events[2]["organizer"], events[2]["all_day"]),
                         ("", "", None, True))
        # Due at 23:30 local time: that day, whatever the zone of the instant.
        self.assertEqual(self.succeeds(["reminders", "--list", "Groceries"]),
                         [{"id": "milk", "title": "Milk", "notes": "2 litres", "due": "2024-03-15"}])
        self.assertEqual(self.succeeds(["completed", "--list", "Groceries", "--start", "2024-03-01", "--end", "2024-04-01"]),
                         [{"title": "Bread", "completed": "2024-03-14T08:00:00Z"}])
        self.fails(["reminders", "--list", "groceries"], "tovrin-ek: no Reminders list named 'groceries'\n")

    def test_writing(self):
        self.assertEqual(self.succeeds(["add-event", "--calendar", "Work", "--title", "Dentist",
                                        "--start", "2024-03-20T09:00:00Z", "--end", "2024-03-20T10:00:00Z"]),
                         {"event_id": "event-new-1", "calendar": "Work", "title": "Dentist"})
        self.assertEqual(self.succeeds(["add-reminder", "--list", "Groceries", "--title", "Soap", "--due", "2024-05-01"]),
                         {"id": "new-1", "list": "Groceries", "title": "Soap"})
        self.assertEqual(self.succeeds(["complete-reminder", "--id", "milk"]), {"completed": "milk", "title": "Milk"})
        for missing in ["standup-1", "nothing"]:
            self.fails(["complete-reminder", "--id", missing], "tovrin-ek: no reminder with that id\n")
        self.assertEqual(self.succeeds(["ensure-list", "--list", "Groceries"])["id"], "groceries")
        self.assertEqual(self.succeeds(["ensure-list", "--list", "Hardware"]),
                         {"id": "new-1", "source": "iCloud", "title": "Hardware", "writable": True})

    def test_the_order_is_the_frameworks(self):
        granted = world(status={"events": "full", "reminders": "full"},
                        reminders=[{"id": name, "calendar": "chores", "title": name} for name in ["b", "c", "a"]])
        self.assertEqual([r["id"] for r in self.succeeds(["reminders", "--list", "Chores"], granted)], ["a", "c", "b"])
        events = self.succeeds(["events", "--start", "2024-03-01", "--end", "2024-04-01", "--settle", "0"], granted)
        self.assertEqual([e["id"] for e in events], ["standup-2", "standup-1", "fair"])

    def test_due_days(self):
        # A Buddhist calendar chosen by the user changes no due day, written or read.
        buddhist = world(currentCalendar="buddhist", reminders=[
            {"id": "tax", "calendar": "chores", "title": "Tax", "due": {"year": 2024, "month": 3, "day": 15}},
            # A due day whose components carry the zone of the Mac that wrote it.
            {"id": "visa", "calendar": "chores", "title": "Visa",
             "due": {"year": 2024, "month": 3, "day": 15, "zone": "Pacific/Auckland"}},
        ])
        self.assertEqual([(r["id"], r["due"]) for r in self.succeeds(["reminders", "--list", "Chores"], buddhist)],
                         [("visa", "2024-03-15"), ("tax", "2024-03-15")])
        self.assertEqual(self.succeeds(["add-reminder", "--list", "Chores", "--title", "Soap", "--due", "2024-05-01"],
                                       buddhist)["title"], "Soap")

    def test_a_window_over_four_years(self):
        decade = world(events=[
            {"id": "first", "calendar": "work", "start": 1577840400, "end": 1577844000},
            {"id": "across", "calendar": "work", "start": 1703970000, "end": 1703988000},
            {"id": "last", "calendar": "work", "start": 1906934400, "end": 1906938000},
        ])
        events = self.succeeds(["events", "--start", "2020-01-01T00:00:00Z", "--end", "2031-01-01T00:00:00Z",
                                "--settle", "0"], decade)
        self.assertEqual(sorted(e["id"] for e in events), ["across", "first", "last"])

    def test_failures(self):
        self.fails(["calendars"], REFUSED, world(access={"events": "refused", "reminders": "granted"}))
        self.fails(["calendars"], REFUSED, world(access={"events": "write-only", "reminders": "granted"}))
        self.fails(["calendars"], REFUSED, world(status={"events": "denied", "reminders": "full"}))
        self.fails(["reminders", "--list", "Groceries"],
                   "tovrin-ek: no Reminders access. Grant it in System Settings > Privacy & Security > Reminders.\n",
                   world(access={"events": "granted-with-error", "reminders": "refused"}))
        self.fails(["add-event", "--calendar", "Work", "--title", "Dentist",
                    "--start", "2024-03-20T09:00:00Z", "--end", "2024-03-20T10:00:00Z"],
                   "tovrin-ek: could not save event: Error Domain=EKErrorDomain Code=4 "
                   "\"The start date must be before the end date.\"\n", world(save="fails-with-error"))
        self.fails(["add-reminder", "--list", "Groceries", "--title", "Soap"],
                   "tovrin-ek: could not save reminder: Error Domain=NSInvalidArgumentException Code=0 "
                   "\"That object belongs to a different store.\"\n", world(save="raises"))
        self.fails(["calendars"], "tovrin-ek: the calendar store failed: The store is in no state for "
                                  "calendarsForEntityType:. (NSInternalInconsistencyException)\n",
                   world(**{"raise": "calendarsForEntityType:"}))


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main()
