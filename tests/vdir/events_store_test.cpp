// Reading events from vdir stores written the way real clients write them,
// end to end through the built tovrin-ek, with the zone fixed per case.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "ek/store/vdir/vdir_files.h"
#include "support/run.h"

using namespace tovrin::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A fixture that cannot be read comes back as empty text, so a wrong name shows up later, as
// missing records.
std::string fixture(const std::string& name) { return readFile(fs::path(TOVRIN_FIXTURES) / "events" / name); }

// One VCALENDAR around the given VEVENT lines, CRLF as the peers write it.
std::string item(const std::vector<std::string>& lines) {
    // Each element gets its own line end, and an element may be a whole component, as vevent()
    // returns it.
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//test//EN\r\n";
    for (const std::string& line : lines) text += line + "\r\n";
    return text + "END:VCALENDAR\r\n";
}

// Ends without a line break, because item() adds one after each element; a break here would put an
// empty line into the file.
std::string vevent(const std::string& uid, const std::vector<std::string>& lines) {
    std::string text = "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20250101T000000Z";
    for (const std::string& line : lines) text += "\r\n" + line;
    return text + "\r\nEND:VEVENT";
}

// Runs the events command and checks the parts that every successful answer shares: nothing on
// standard error, status 0, and an array closed by a newline. Tests that expect a message or pass
// extra variables call store.run themselves. Output that is not JSON makes parse throw, which
// fails the test.
json events(const TempStore& store, const std::string& start, const std::string& end, const std::string& tz) {
    Result run = store.run({"events", "--start", start, "--end", end, "--settle", "0"}, tz);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.out.ends_with("]\n")) << run.out;
    return json::parse(run.out);
}

// "start end title", one line per record, for comparing whole lists.
std::vector<std::string> spans(const json& records) {
    // Keeps the order of the records, so comparing two lists also checks how the command sorted
    // them.
    std::vector<std::string> lines;
    for (const json& r : records) {
        lines.push_back(r["start"].get<std::string>() + " " + r["end"].get<std::string>() + " " + r["title"].get<std::string>());
    }
    return lines;
}

TEST(EventsStore, CalDavSeriesWithExceptionsOverridesAndExtraDates) {
    TempStore store;
    std::string series = fixture("caldav_series.ics");
    // Cuts from the start of the VTIMEZONE up to the first VEVENT. Without that block, the bare
    // copy can be read correctly only if the name Europe/Berlin is enough by itself.
    std::string vtimezone = series.substr(series.find("BEGIN:VTIMEZONE"), series.find("BEGIN:VEVENT") - series.find("BEGIN:VTIMEZONE"));
    std::string bare = series;
    bare.erase(bare.find(vtimezone), vtimezone.size());
    // The same series once more, its zone known only from its own VTIMEZONE.
    std::string custom = series;
    // The loop ends because the new name does not contain the old one; 13 is the length of
    // "Europe/Berlin".
    for (size_t at; (at = custom.find("Europe/Berlin")) != std::string::npos;) custom.replace(at, 13, "Berlin (custom)");

    // The zone comes from the file, whatever the machine's zone; the
    // occurrence of 31 March is an hour earlier in UTC, after the change.
    const std::vector<std::string> expected{
        "2025-03-03T08:00:00Z 2025-03-03T09:00:00Z Weekly sync",
        "2025-03-18T13:00:00Z 2025-03-18T14:30:00Z Weekly sync (moved)",
        "2025-03-24T08:00:00Z 2025-03-24T09:00:00Z Weekly sync",
        "2025-03-31T07:00:00Z 2025-03-31T08:00:00Z Weekly sync",
        "2025-04-05T09:00:00Z 2025-04-05T10:00:00Z Weekly sync",
    };
    // All three texts go to the same path in turn, while the home directory stays as it was. The
    // second and third rounds therefore also check that nothing remembered about the earlier text
    // is used.
    for (const std::string& text : {series, bare, custom}) {
        fs::remove_all(store.root());
        writeFile(store.collection("cloud", "team") / "5b1c0a7e.ics", text);
        for (const char* tz : {"Europe/Berlin", "Asia/Tokyo", "America/New_York"}) {
            json records = events(store, "2025-03-01T00:00:00Z", "2025-05-01T00:00:00Z", tz);
            EXPECT_EQ(spans(records), expected) << tz;
            // Stops here on a wrong count, since the checks below index into the array.
            ASSERT_EQ(records.size(), 5u);
            // The slot is Monday 17 March at 09:00 in Berlin, 08:00 UTC, although the override now
            // starts on 18 March at 13:00 UTC. The occurrence field is what still ties it to the
            // series.
            EXPECT_EQ(records[1]["occurrence"], "2025-03-17T08:00:00Z") << "a moved occurrence keeps its slot";
            EXPECT_EQ(records[4]["occurrence"], "2025-04-05T09:00:00Z");
            for (const json& r : records) {
                // The id is built from the account, the collection and the file name without its
                // extension, while event_id is the UID inside the file.
                EXPECT_EQ(r["id"], "cloud/team/5b1c0a7e");
                EXPECT_EQ(r["event_id"], "5b1c0a7e-weekly-sync@cloud.example.org");
                EXPECT_EQ(r["recurring"], true);
            }
            EXPECT_EQ(records[0]["location"], "Room 4, second floor");
            EXPECT_EQ(records[0]["notes"], "Agenda:\n1. numbers\n2. plans");
            EXPECT_EQ(records[1]["location"], "") << "an override carries its own texts";
        }
    }
}

// "start end title", with "@occurrence" added where an occurrence fills
// another slot of its series than its start.
std::vector<std::string> timeline(const json& records) {
    std::vector<std::string> lines;
    for (const json& r : records) {
        std::string line = r["start"].get<std::string>() + " " + r["end"].get<std::string>() + " " + r["title"].get<std::string>();
        if (r["occurrence"] != r["start"]) line += " @" + r["occurrence"].get<std::string>();
        lines.push_back(line);
    }
    return lines;
}

// Files of other clients, read as their writers meant them: a series moved
// from one occurrence on, old copies of overrides and of whole series in one
// file, Outlook's all-day overrides and zone names, Thunderbird's zone
// names, and dates written with a stray "Z".
TEST(EventsStore, OtherClientsFilesReadAsTheirWritersMeant) {
    // One fixture read in one zone over one window. The tz is the reader's zone, not the file's,
    // so cases that share a fixture show which results depend on the reader.
    struct Case {
        const char* fixture;
        const char* tz;
        const char* start;
        const char* end;
        std::vector<std::string> expected;
    };
    // Used for the UTC reader only: all-day events begin at the reader's midnight, so the other
    // two zones need lists of their own.
    const std::vector<std::string> outlookInUtc{
        "2026-02-27T00:00:00Z 2026-02-28T00:00:00Z Team offsite (moved) @2026-02-26T00:00:00Z",
        "2026-03-05T00:00:00Z 2026-03-06T00:00:00Z Team offsite",
        "2026-03-19T00:00:00Z 2026-03-20T00:00:00Z Team offsite",
    };
    // Shared by a reader in UTC and one in Tokyo, because the zones here come from the file and
    // must not depend on who reads it.
    const std::vector<std::string> zonesByName{
        "2025-03-13T22:00:00Z 2025-03-13T23:00:00Z Exchange, Sydney (empty VTIMEZONE)",
        "2025-03-14T01:00:00Z 2025-03-14T02:00:00Z Own definition",  // the file's +08:00, not Tokyo's +09:00
        "2025-03-14T13:00:00Z 2025-03-14T13:30:00Z Thunderbird, New York",
        "2025-03-14T16:00:00Z 2025-03-14T17:00:00Z Outlook, Pacific",
    };
    // In the first case the override of 3 March moves 12:00 to 09:00 and lasts seven hours, so 4,
    // 5 and 7 March run from 09:00 to 16:00 too, while 6 March has an override of its own. Reading
    // group moves from Friday to Monday: the slot of 28 March at 08:00 UTC becomes 31 March at
    // 07:00 UTC, the same wall-clock time three days on, after the change to summer time.
    for (const Case& c : std::vector<Case>{
             // RANGE=THISANDFUTURE: later occurrences shift as the override
             // did (on the wall clock, across the change to summer time) and
             // take its length and texts, until a later override.
             {"moved_series.ics", "UTC", "2025-03-01", "2025-04-20", {
                  "2025-03-01T12:00:00Z 2025-03-01T14:00:00Z Workshop",
                  "2025-03-02T12:00:00Z 2025-03-02T14:00:00Z Workshop",
                  "2025-03-03T09:00:00Z 2025-03-03T16:00:00Z Workshop (longer) @2025-03-03T12:00:00Z",
                  "2025-03-04T09:00:00Z 2025-03-04T16:00:00Z Workshop (longer) @2025-03-04T12:00:00Z",
                  "2025-03-05T09:00:00Z 2025-03-05T16:00:00Z Workshop (longer) @2025-03-05T12:00:00Z",
                  "2025-03-06T13:00:00Z 2025-03-06T14:00:00Z Workshop (moved) @2025-03-06T12:00:00Z",
                  "2025-03-07T09:00:00Z 2025-03-07T16:00:00Z Workshop (longer) @2025-03-07T12:00:00Z",
                  "2025-03-14T08:00:00Z 2025-03-14T09:00:00Z Reading group",
                  "2025-03-21T08:00:00Z 2025-03-21T09:00:00Z Reading group",
                  "2025-03-31T07:00:00Z 2025-03-31T08:30:00Z Reading group (Mondays) @2025-03-28T08:00:00Z",
                  "2025-04-07T07:00:00Z 2025-04-07T08:30:00Z Reading group (Mondays) @2025-04-04T07:00:00Z",
                  "2025-04-14T07:00:00Z 2025-04-14T08:30:00Z Reading group (Mondays) @2025-04-11T07:00:00Z"}},
             // Windows that hold only the shifted occurrence, not its slot.
             {"moved_series.ics", "America/New_York", "2025-03-04T08:00:00Z", "2025-03-04T10:00:00Z", {
                  "2025-03-04T09:00:00Z 2025-03-04T16:00:00Z Workshop (longer) @2025-03-04T12:00:00Z"}},
             {"moved_series.ics", "Europe/Berlin", "2025-04-07T06:00:00Z", "2025-04-07T07:30:00Z", {
                  "2025-04-07T07:00:00Z 2025-04-07T08:30:00Z Reading group (Mondays) @2025-04-04T07:00:00Z"}},
             // Of two overrides of one occurrence the higher SEQUENCE stands,
             // then the later DTSTAMP, then the one whose text sorts last.
             {"duplicate_overrides.ics", "UTC", "2025-03-01", "2025-04-01", {
                  "2025-03-03T09:00:00Z 2025-03-03T09:15:00Z Standup",
                  "2025-03-10T11:00:00Z 2025-03-10T11:15:00Z Standup at eleven @2025-03-10T09:00:00Z",
                  "2025-03-17T08:30:00Z 2025-03-17T08:45:00Z Standup early @2025-03-17T09:00:00Z",
                  "2025-03-24T10:30:00Z 2025-03-24T10:45:00Z Standup (second copy) @2025-03-24T09:00:00Z",
                  "2025-03-31T09:00:00Z 2025-03-31T09:15:00Z Standup"}},
             // So do whole series: the newer one's exceptions apply, the
             // older one's do not; every override belongs to the one that
             // stands, wherever it lies in the file.
             {"duplicate_masters.ics", "UTC", "2025-03-01", "2025-04-01", {
                  "2025-03-03T09:00:00Z 2025-03-03T09:45:00Z Review",
                  "2025-03-05T15:00:00Z 2025-03-05T16:00:00Z Retro",
                  "2025-03-06T15:00:00Z 2025-03-06T16:00:00Z Planning",
                  "2025-03-11T09:00:00Z 2025-03-11T10:00:00Z Review moved (old) @2025-03-10T09:00:00Z",
                  "2025-03-17T09:00:00Z 2025-03-17T09:45:00Z Review",
                  "2025-03-31T11:30:00Z 2025-03-31T12:15:00Z Review (moved) @2025-03-31T09:00:00Z"}},
             // A zoned midnight names a day of an all-day series, whatever
             // the reader's zone.
             {"outlook_allday_moved.ics", "UTC", "2026-02-20", "2026-03-20", outlookInUtc},
             {"outlook_allday_moved.ics", "America/New_York", "2026-02-20", "2026-03-20", {
                  "2026-02-27T05:00:00Z 2026-02-28T05:00:00Z Team offsite (moved) @2026-02-26T05:00:00Z",
                  "2026-03-05T05:00:00Z 2026-03-06T05:00:00Z Team offsite",
                  "2026-03-19T04:00:00Z 2026-03-20T04:00:00Z Team offsite"}},
             {"outlook_allday_moved.ics", "Europe/Berlin", "2026-02-20", "2026-03-20", {
                  "2026-02-26T23:00:00Z 2026-02-27T23:00:00Z Team offsite (moved) @2026-02-25T23:00:00Z",
                  "2026-03-04T23:00:00Z 2026-03-05T23:00:00Z Team offsite",
                  "2026-03-18T23:00:00Z 2026-03-19T23:00:00Z Team offsite"}},
             // Windows and prefixed zone names without a usable definition.
             {"zone_names.ics", "UTC", "2025-03-13T00:00:00Z", "2025-03-15T00:00:00Z", zonesByName},
             {"zone_names.ics", "Asia/Tokyo", "2025-03-13T00:00:00Z", "2025-03-15T00:00:00Z", zonesByName},
             {"google_birthday.ics", "Europe/Berlin", "2013-01-01", "2016-01-01", {
                  "2013-12-09T23:00:00Z 2013-12-10T23:00:00Z Ada's birthday",
                  "2015-12-09T23:00:00Z 2015-12-10T23:00:00Z Ada's birthday"}},
             {"google_birthday.ics", "America/New_York", "2013-01-01", "2016-01-01", {
                  "2013-12-10T05:00:00Z 2013-12-11T05:00:00Z Ada's birthday",
                  "2015-12-10T05:00:00Z 2015-12-11T05:00:00Z Ada's birthday"}},
         }) {
        // A new store for each case, so nothing kept from one window or zone can answer for the
        // next.
        TempStore store;
        writeFile(store.collection("acc", "cal") / c.fixture, fixture(c.fixture));
        EXPECT_EQ(timeline(events(store, c.start, c.end, c.tz)), c.expected) << c.fixture << " in " << c.tz;
    }
}

// RFC 5545 gives the order of a file's components no meaning: an override
// belongs to the version of its series that stands, wherever each lies, and
// copies alike in SEQUENCE and DTSTAMP stand by what they hold. Each fixture
// in many orders gives the answer of the file as written, with the index
// (reading it, then kept) and without.
TEST(EventsStore, AnyOrderOfAFilesComponentsGivesTheSameAnswer) {
    for (const char* name : {"duplicate_masters.ics", "duplicate_overrides.ics", "moved_series.ics", "caldav_series.ics",
                             "outlook_allday_moved.ics"}) {
        // The calendar's own lines, and its components whole.
        std::string head, tail = "END:VCALENDAR\n";
        std::vector<std::string> components;
        // Counts how many components are open. A BEGIN met at depth 1 starts a new entry, and
        // deeper lines, nested components included, stay with it until its own END brings the
        // depth back to 1. Other lines at depth 1 go to head. The calendar's END brings the depth
        // to 0 and is dropped here, because tail supplies it.
        int depth = 0;
        std::istringstream lines(fixture(name));
        for (std::string line; std::getline(lines, line);) {
            bool begins = line.starts_with("BEGIN:"), ends = line.starts_with("END:");
            if (depth == 1 && begins) components.emplace_back();
            depth += begins ? 1 : ends ? -1 : 0;
            if (depth > 1 || (depth == 1 && ends)) components.back() += line + "\n";
            else if (depth == 1) head += line + "\n";
        }
        // With fewer than two components there would be no other order to try.
        ASSERT_GE(components.size(), 2u) << name;
        TempStore store;
        fs::path dir = store.collection("acc", "cal");
        writeFile(dir / "asis.ics", fixture(name));
        // The fixed seed gives the same orders on each run with the same library, so a failure can
        // be repeated.
        std::mt19937 random(20250702);
        for (int i = 0; i < 24; ++i) {
            // The first variant is the exact reverse of the fixture; each later one shuffles the
            // order left by the one before.
            if (i == 0) std::reverse(components.begin(), components.end());
            else std::shuffle(components.begin(), components.end(), random);
            std::string text = head;
            for (const std::string& component : components) text += component;
            writeFile(dir / ("order" + std::to_string(i) + ".ics"), text + tail);
        }
        // The order of these three runs matters: the first meets the files with no index, the
        // second can use what the first one kept, and the third is told not to use it.
        for (const auto& extra : {std::map<std::string, std::string>{}, {}, {{"TOVRIN_EK_NO_INDEX", "1"}}}) {
            Result run = store.run({"events", "--start", "2025-01-01", "--end", "2027-01-01", "--settle", "0"}, "UTC", extra);
            ASSERT_EQ(run.status, 0) << run.err;
            std::map<std::string, json> byFile;
            for (const json& record : json::parse(run.out)) {
                std::string id = record["id"];
                // Takes the last part of the id, so "acc/cal/order3" is filed under "order3". The
                // files repeat the same UIDs, and each must still answer for itself: copies are
                // settled within a file, not across the collection.
                byFile[id.substr(id.rfind('/') + 1)].push_back(record);
            }
            // The 24 reordered files and asis. A file that gave no records would be missing from
            // the map, and the loop below would not notice it.
            ASSERT_EQ(byFile.size(), 25u) << name;
            for (const auto& [file, records] : byFile)
                EXPECT_EQ(timeline(records), timeline(byFile["asis"])) << name << ", " << file << (extra.empty() ? "" : " without the index");
        }
    }
}

TEST(EventsStore, InvitationRecordWholeAndExact) {
    TempStore store;
    // The account's display name becomes "source" and the collection's becomes "calendar" in the
    // record, while the id keeps the directory names. The owner's address is written here with a
    // mailto: prefix; the next test writes one without it, and both forms must match.
    store.accountFile("fastmail", ".displayname", "Fastmail");
    store.accountFile("fastmail", ".addresses", "mailto:me@example.org\n");
    writeFile(store.collection("fastmail", "inbox", {{"displayname", "Work"}}) / "040000008200E.ics", fixture("invitation.ics"));
    Result run = store.run({"events", "--start", "2025-03-26", "--end", "2025-03-27", "--settle", "0"}, "America/New_York");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    // The Windows zone name resolves through the item's VTIMEZONE; the first
    // attendee that is the owner declined (the later one accepted is not read).
    EXPECT_EQ(run.out, R"([
  {
    "all_day": false,
    "calendar": "Work",
    "declined": true,
    "end": "2025-03-26T15:30:00Z",
    "event_id": "040000008200E00074C5B7101A82E00800000000D0A1B2C3D4E5F601000000000000000010000000",
    "id": "fastmail/inbox/040000008200E",
    "location": "Teams",
    "notes": "Quarterly numbers.\n\nDial-in: +49 30 1234",
    "occurrence": "2025-03-26T14:00:00Z",
    "organizer": {
      "current_user": false,
      "email": "Alice.Example+cal@example.org"
    },
    "recurring": false,
    "source": "Fastmail",
    "start": "2025-03-26T14:00:00Z",
    "title": "Q1 review"
  }
]
)");
}

TEST(EventsStore, OwnerMarksOrganizerAndAttendeesIgnoringCase) {
    TempStore store;
    // Written in a different case from both the organizer and the attendee below, so a match shows
    // that case is ignored.
    store.accountFile("acc", ".addresses", "ME@example.org\n");
    fs::path dir = store.collection("acc", "cal");
    writeFile(dir / "mine.ics", item({vevent("mine", {"DTSTART:20250314T090000Z", "SUMMARY:Mine",
                                                      "ORGANIZER:mailto:me@EXAMPLE.org",
                                                      "ATTENDEE;PARTSTAT=ACCEPTED:mailto:me@example.org"})}));
    writeFile(dir / "web.ics", item({vevent("web", {"DTSTART:20250314T100000Z", "SUMMARY:Web",
                                                    "ORGANIZER:https://example.org/alice",
                                                    "ATTENDEE;PARTSTAT=DECLINED:mailto:someone@example.org"})}));
    json records = events(store, "2025-03-14T00:00:00Z", "2025-03-15T00:00:00Z", "UTC");
    ASSERT_EQ(records.size(), 2u);
    // The address is reported exactly as the file spells it, even though it was matched without
    // regard to case. An organizer that is a web link gives an empty email and is not the user.
    EXPECT_EQ(records[0]["organizer"], json({{"email", "me@EXAMPLE.org"}, {"current_user", true}}));
    EXPECT_EQ(records[0]["declined"], false);
    EXPECT_EQ(records[1]["organizer"], json({{"email", ""}, {"current_user", false}}));
    EXPECT_EQ(records[1]["declined"], false) << "someone else declining is not the user declining";
}

TEST(EventsStore, DatesFloatingTimesAndZonesInTheLocalZone) {
    TempStore store;
    fs::path dir = store.collection("acc", "cal");
    writeFile(dir / "conference.ics", fixture("khal_multiday.ics"));
    // Nine o'clock wherever the reader is: 00:00 UTC in Tokyo, 13:00 UTC in New York.
    writeFile(dir / "floating.ics", item({vevent("f", {"DTSTART:20250314T090000", "DTEND:20250314T100000", "SUMMARY:Floating"})}));
    // An unknown zone is read like a floating time, so 11:00 becomes 02:00 UTC in Tokyo and 15:00
    // UTC in New York.
    writeFile(dir / "mars.ics", item({vevent("m", {"DTSTART;TZID=Mars/Olympus_Mons:20250314T110000",
                                                   "DTEND;TZID=Mars/Olympus_Mons:20250314T120000", "SUMMARY:Unknown zone"})}));
    writeFile(dir / "utc.ics", item({vevent("u", {"DTSTART:20250314T130000Z", "DURATION:PT45M", "SUMMARY:Utc"})}));
    // A date without an end lasts one whole local day.
    writeFile(dir / "day.ics", item({vevent("d", {"DTSTART;VALUE=DATE:20250316", "SUMMARY:Day without end"})}));
    // A timed event without an end has no length: 07:30 in Kolkata is 02:00 UTC, and both start
    // and end are that instant.
    writeFile(dir / "instant.ics", item({vevent("i", {"DTSTART;TZID=Asia/Kolkata:20250315T073000", "SUMMARY:No end"})}));

    // The order differs between the two lists because records are sorted by instant: Unknown zone
    // comes before Utc in Tokyo and after it in New York.
    struct Case { const char* tz; std::vector<std::string> expected; };
    for (const Case& c : std::vector<Case>{
             {"Asia/Tokyo", {
                  "2025-03-12T15:00:00Z 2025-03-14T15:00:00Z Conference",
                  "2025-03-14T00:00:00Z 2025-03-14T01:00:00Z Floating",
                  "2025-03-14T02:00:00Z 2025-03-14T03:00:00Z Unknown zone",
                  "2025-03-14T13:00:00Z 2025-03-14T13:45:00Z Utc",
                  "2025-03-15T02:00:00Z 2025-03-15T02:00:00Z No end",
                  "2025-03-15T15:00:00Z 2025-03-16T15:00:00Z Day without end"}},
             {"America/New_York", {
                  "2025-03-13T04:00:00Z 2025-03-15T04:00:00Z Conference",
                  "2025-03-14T13:00:00Z 2025-03-14T14:00:00Z Floating",
                  "2025-03-14T13:00:00Z 2025-03-14T13:45:00Z Utc",
                  "2025-03-14T15:00:00Z 2025-03-14T16:00:00Z Unknown zone",
                  "2025-03-15T02:00:00Z 2025-03-15T02:00:00Z No end",
                  "2025-03-16T04:00:00Z 2025-03-17T04:00:00Z Day without end"}},
         }) {
        json records = events(store, "2025-03-10", "2025-03-20", c.tz);
        EXPECT_EQ(spans(records), c.expected) << c.tz;
        // Only the two events written as dates are all-day; a timed event stays timed whatever its
        // length.
        for (const json& r : records) EXPECT_EQ(r["all_day"], r["title"] == "Conference" || r["title"] == "Day without end");
        for (const json& r : records) EXPECT_EQ(r["occurrence"], r["start"]) << "no series, no occurrence date";
    }
}

// Floating and all-day series follow the local wall clock through the
// change to summer time on 30 March in Berlin.
TEST(EventsStore, LocalSeriesAcrossDaylightSavingChange) {
    TempStore store;
    fs::path dir = store.collection("acc", "cal");
    writeFile(dir / "standup.ics", item({vevent("s", {"DTSTART:20250328T090000", "DTEND:20250328T091500",
                                                      "RRULE:FREQ=DAILY", "SUMMARY:Standup"})}));
    // COUNT=3 yields 29, 30 and 31 March, and EXDATE then takes out the middle one.
    writeFile(dir / "leave.ics", item({vevent("l", {"DTSTART;VALUE=DATE:20250329", "DTEND;VALUE=DATE:20250330",
                                                    "RRULE:FREQ=DAILY;COUNT=3", "EXDATE;VALUE=DATE:20250330",
                                                    "SUMMARY:Leave"})}));
    // Standup at 09:00 is 08:00 UTC on 29 March and 07:00 UTC from the 30th. Local midnight moves
    // in the same way, so Leave begins at 23:00 UTC before the change and at 22:00 UTC after it.
    EXPECT_EQ(spans(events(store, "2025-03-29", "2025-04-01", "Europe/Berlin")), (std::vector<std::string>{
                  "2025-03-28T23:00:00Z 2025-03-29T23:00:00Z Leave",
                  "2025-03-29T08:00:00Z 2025-03-29T08:15:00Z Standup",
                  "2025-03-30T07:00:00Z 2025-03-30T07:15:00Z Standup",
                  "2025-03-30T22:00:00Z 2025-03-31T22:00:00Z Leave",
                  "2025-03-31T07:00:00Z 2025-03-31T07:15:00Z Standup",
              }));
}

TEST(EventsStore, WindowEdges) {
    TempStore store;
    fs::path dir = store.collection("acc", "cal");
    // The events touch the window from 09:00 to 10:00 in the ways that matter at its edges. The
    // start is inclusive and the end exclusive: an event that ends at 09:00 is out, an instant at
    // 09:00 is in, and one that starts at 10:00 is out.
    writeFile(dir / "a.ics", item({vevent("a", {"DTSTART:20250314T080000Z", "DTEND:20250314T090000Z", "SUMMARY:Ends at start"})}));
    writeFile(dir / "b.ics", item({vevent("b", {"DTSTART:20250314T090000Z", "SUMMARY:Instant at start"})}));
    writeFile(dir / "c.ics", item({vevent("c", {"DTSTART:20250314T100000Z", "DTEND:20250314T110000Z", "SUMMARY:Starts at end"})}));
    writeFile(dir / "d.ics", item({vevent("d", {"DTSTART:20250313T000000Z", "DTEND:20250316T000000Z", "SUMMARY:Spans the window"})}));
    // Property and parameter names in lower case must be read like those in capitals.
    writeFile(dir / "e.ics", item({vevent("e", {"dtstart;value=date:20240101", "dtend;value=date:20260101", "SUMMARY:Two years"})}));
    // The value is folded in the middle and reads 20250315T000000 once joined. Midnight at
    // fourteen hours ahead of UTC is 10:00 UTC on 14 March.
    writeFile(dir / "f.ics", item({vevent("f", {"DTSTART;TZID=Pacific/Kiritimati:20250315T", " 000000", "SUMMARY:Folded"})}));
    // Local days a day off the window's UTC day, either way.
    writeFile(dir / "g.ics", item({vevent("g", {"DTSTART;TZID=Pacific/Kiritimati:20250315T000000",
                                                "DTEND;TZID=Pacific/Kiritimati:20250315T003000", "SUMMARY:Next day there"})}));
    // Eleven hours behind UTC, 23:00 on 13 March is 10:00 UTC on the 14th, so a search by the
    // local date alone would miss it.
    writeFile(dir / "i.ics", item({vevent("i", {"DTSTART;TZID=Pacific/Pago_Pago:20250313T230000", "SUMMARY:Day before there"})}));
    writeFile(dir / "h.ics", item({vevent("h", {"DTSTART;VALUE=DATE:20250313", "DURATION:P2D", "SUMMARY:Two days"})}));
    EXPECT_EQ(spans(events(store, "2025-03-14T09:00:00Z", "2025-03-14T10:00:00Z", "UTC")), (std::vector<std::string>{
                  "2024-01-01T00:00:00Z 2026-01-01T00:00:00Z Two years",
                  "2025-03-13T00:00:00Z 2025-03-16T00:00:00Z Spans the window",
                  "2025-03-13T00:00:00Z 2025-03-15T00:00:00Z Two days",
                  "2025-03-14T09:00:00Z 2025-03-14T09:00:00Z Instant at start",
              }));
    // The next hour: the instant at 09:00 is gone and what starts at 10:00 is in. Four records
    // share that start and come in the order of their file names, c, f, g, i, and not in the order
    // they were written.
    EXPECT_EQ(spans(events(store, "2025-03-14T10:00:00Z", "2025-03-14T11:00:00Z", "UTC")), (std::vector<std::string>{
                  "2024-01-01T00:00:00Z 2026-01-01T00:00:00Z Two years",
                  "2025-03-13T00:00:00Z 2025-03-16T00:00:00Z Spans the window",
                  "2025-03-13T00:00:00Z 2025-03-15T00:00:00Z Two days",
                  "2025-03-14T10:00:00Z 2025-03-14T11:00:00Z Starts at end",
                  "2025-03-14T10:00:00Z 2025-03-14T10:00:00Z Folded",
                  "2025-03-14T10:00:00Z 2025-03-14T10:30:00Z Next day there",
                  "2025-03-14T10:00:00Z 2025-03-14T10:00:00Z Day before there",
              }));
    // A window whose end lies before its start is not an error: the answer is an empty list and
    // status 0.
    Result inverted = store.run({"events", "--start", "2025-03-15", "--end", "2025-03-14", "--settle", "0"});
    EXPECT_EQ(inverted.out, "[]\n");
    EXPECT_EQ(inverted.status, 0);
    // The event began more than a year before this window, so the search cannot stop at events
    // that start near it.
    EXPECT_EQ(spans(events(store, "2025-04-01", "2025-04-02", "UTC")),
              std::vector<std::string>{"2024-01-01T00:00:00Z 2026-01-01T00:00:00Z Two years"});
    EXPECT_EQ(events(store, "2027-04-01", "2027-04-02", "UTC"), json::array());
}

// A VTIMEZONE offset of a day or more, which RFC 5545 does not allow,
// defines no zone: the times in it are read as their zone's name alone tells
// them, here floating. Offsets within a day are taken as written. Every
// window gives the same answer, with the index and without, whatever was
// asked before.
TEST(EventsStore, ZoneOffsetsOfADayOrMoreDefineNoZone) {
    // Builds a zone with one offset all year: there is a single STANDARD part, and it changes from
    // and to the same value.
    auto zone = [](const std::string& name, const std::string& offset) {
        return "BEGIN:VTIMEZONE\r\nTZID:" + name + "\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:" +
               offset + "\r\nTZOFFSETTO:" + offset + "\r\nEND:STANDARD\r\nEND:VTIMEZONE";
    };
    struct Window { std::string start, end; std::vector<std::string> expected; };
    // Far is read as floating, so in UTC 10:00 stays 10:00; an offset of 99 hours west would put
    // it at 13:00 on 14 March, inside the second window, which must be empty. Edge is within a day
    // and is applied: 23:00 on 10 March plus 23:59 is 22:59 UTC on the 11th.
    const std::vector<Window> windows{
        {"2025-03-01", "2025-04-01", {"2025-03-10T10:00:00Z 2025-03-10T11:00:00Z Far",
                                      "2025-03-11T22:59:00Z 2025-03-11T23:29:00Z Edge"}},
        {"2025-03-14", "2025-03-15", {}},  // where 99 hours west would put Far
        {"2025-03-10", "2025-03-11", {"2025-03-10T10:00:00Z 2025-03-10T11:00:00Z Far"}},
        {"2025-03-11", "2025-03-12", {"2025-03-11T22:59:00Z 2025-03-11T23:29:00Z Edge"}},
    };
    const std::map<std::string, std::string> noIndex{{"TOVRIN_EK_NO_INDEX", "1"}};
    // Each direction gets a fresh store. Forwards, the wide window is asked first and the narrow
    // ones follow; backwards, the narrow ones come first, so an index started by a small window
    // must also serve the wide one.
    for (bool reversed : {false, true}) {
        TempStore store;
        fs::path dir = store.collection("acc", "cal");
        writeFile(dir / "far.ics", item({zone("Far", "-9900"), vevent("far", {"DTSTART;TZID=Far:20250310T100000",
                                                                              "DTEND;TZID=Far:20250310T110000", "SUMMARY:Far"})}));
        writeFile(dir / "edge.ics", item({zone("Edge", "-2359"), vevent("edge", {"DTSTART;TZID=Edge:20250310T230000",
                                                                                 "DTEND;TZID=Edge:20250310T233000", "SUMMARY:Edge"})}));
        for (size_t i = 0; i < windows.size(); ++i) {
            const Window& w = windows[reversed ? windows.size() - 1 - i : i];
            // The indexed run comes first, then the same window with the index switched off,
            // against one expected list.
            for (const auto& extra : {std::map<std::string, std::string>{}, noIndex}) {
                Result run = store.run({"events", "--start", w.start, "--end", w.end, "--settle", "0"}, "UTC", extra);
                ASSERT_EQ(run.status, 0) << run.err;
                EXPECT_EQ(spans(json::parse(run.out)), w.expected) << w.start << (extra.empty() ? "" : " without the index");
            }
        }
    }
}

TEST(EventsStore, BrokenFilesAreSkippedAndLeftAlone) {
    TempStore store;
    fs::path dir = store.collection("acc", "cal");
    std::string good = item({vevent("good", {"DTSTART:20250314T090000Z", "SUMMARY:Good"})});
    // The binary entries give their length explicitly, because a string built from a plain literal
    // would stop at the first zero byte. The hidden file and the .txt hold a valid event, so
    // reading either would show as a second Good below.
    const std::map<std::string, std::string> broken{
        {"truncated.ics", good.substr(0, good.size() / 2)},
        {"garbage.ics", std::string("\x00\x01\xff\xfe binary \x80", 14)},
        {"utf16.ics", std::string("\xff\xfe" "B\0E\0G\0I\0N\0:\0V\0C\0", 18)},
        {"empty.ics", ""},
        {"todo.ics", item({"BEGIN:VTODO", "UID:t", "SUMMARY:A to-do", "END:VTODO"})},
        {"no-start.ics", item({vevent("n", {"SUMMARY:No start"})})},
        {"month13.ics", item({vevent("x", {"DTSTART:20251345T090000Z", "SUMMARY:Month 13"})})},
        {"bad-rule.ics", item({vevent("r", {"DTSTART:20250314T100000Z", "RRULE:FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30",
                                            "SUMMARY:Impossible rule"})})},
        {".hidden.ics", good},
        {"notes.txt", good},
    };
    for (const auto& [name, text] : broken) writeFile(dir / name, text);
    // Two bytes that are not valid UTF-8. The event is kept, and each such byte comes out as the
    // replacement character, so the output is still valid JSON text.
    writeFile(dir / "latin1.ics", item({vevent("l", {"DTSTART:20250314T110000Z", "SUMMARY:Caf\xe9 \xff"})}));
    writeFile(dir / "good.ics", good);
    // A directory whose name ends like an item's; it must be passed over without an error.
    fs::create_directory(dir / "folder.ics");
    // Noted before the read, since comparing contents alone would not reveal a file rewritten with
    // the same bytes.
    struct stat before {};
    ::stat((dir / "truncated.ics").c_str(), &before);

    // The impossible rule asks for 30 February and yields no dates, yet the event still appears
    // once, at its own start. Its file is in the map all the same, for the check that nothing was
    // changed.
    EXPECT_EQ(spans(events(store, "2025-03-14", "2025-03-15", "UTC")), (std::vector<std::string>{
                  "2025-03-14T09:00:00Z 2025-03-14T09:00:00Z Good",
                  "2025-03-14T10:00:00Z 2025-03-14T10:00:00Z Impossible rule",
                  "2025-03-14T11:00:00Z 2025-03-14T11:00:00Z Caf\xef\xbf\xbd \xef\xbf\xbd",
              }));
    for (const auto& [name, text] : broken) EXPECT_EQ(readFile(dir / name), text) << name;
    struct stat after {};
    ::stat((dir / "truncated.ics").c_str(), &after);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(fs::directory_iterator(dir) != fs::directory_iterator(), true);
    // The three extra entries are latin1.ics, good.ics and the folder. An equal count shows that
    // reading left no new file in the collection and removed none.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), long(broken.size()) + 3);
}

// Rules that never end, or count from far back, cost what the window holds.
TEST(EventsStore, UnendingAndHugeRulesAreBoundedByTheWindow) {
    TempStore store;
    fs::path dir = store.collection("acc", "cal");
    // One occurrence a second since 2015 makes more than 300 million before the window opens, so
    // stepping through them from the start would be far too slow for a test.
    writeFile(dir / "secondly.ics", item({vevent("s", {"DTSTART:20150101T000000Z", "RRULE:FREQ=SECONDLY", "SUMMARY:Tick"})}));
    writeFile(dir / "counted.ics", item({vevent("c", {"DTSTART:20240101T000000Z", "RRULE:FREQ=SECONDLY;COUNT=400000000",
                                                      "SUMMARY:Counted"})}));
    writeFile(dir / "plain.ics", item({vevent("p", {"DTSTART:20250314T090000Z", "SUMMARY:Plain"})}));
    json records = events(store, "2025-03-14T09:00:00Z", "2025-03-14T09:10:00Z", "UTC");
    size_t ticks = 0;
    for (const json& r : records) ticks += r["title"] == "Tick";
    // Ten minutes hold 600 seconds. The end is exclusive, so the last tick is at 09:09:59.
    EXPECT_EQ(ticks, 600u);
    EXPECT_EQ(records[0]["occurrence"], "2025-03-14T09:00:00Z");
    EXPECT_EQ(records.back()["start"], "2025-03-14T09:09:59Z");
    // A series with very many occurrences must not push a single event out of the answer.
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const json& r) { return r["title"] == "Plain"; }));

    // Over two days the series stops at its first 100,000 occurrences.
    records = events(store, "2025-03-14T00:00:00Z", "2025-03-16T00:00:00Z", "UTC");
    // The 100,000 ticks and Plain. Counting from midnight, the last tick is 99,999 seconds on,
    // which is 27:46:39, or 03:46:39 on 15 March.
    ASSERT_EQ(records.size(), 100'001u);
    EXPECT_EQ(records.back()["start"], "2025-03-15T03:46:39Z");
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const json& r) { return r["title"] == "Plain"; }));
}

// Jumping into a series near the window gives exactly the occurrences that
// walking it from its start gives: every frequency, with intervals, stepped
// on the wall clock of zones with daylight saving (Lord Howe changes by half
// an hour), with windows whose edges fall in the hour that is skipped or
// repeated.
TEST(EventsStore, SeriesEnteredMidwayMatchTheSeriesWalkedFromItsStart) {
    TempStore store;
    fs::path dir = store.collection("acc", "cal");
    // Each entry is the start, an optional end or duration, and a rule; a summary is added when
    // the files are written. Several starts lie in an hour the zone skips, and some rules end by
    // UNTIL or COUNT, which a jump into the middle must still respect.
    const std::vector<std::vector<std::string>> rules{
        {"DTSTART;TZID=Europe/Berlin:20240102T093000", "DTEND;TZID=Europe/Berlin:20240102T100000", "RRULE:FREQ=DAILY"},
        {"DTSTART;TZID=America/New_York:20240101T230000", "DURATION:PT2H", "RRULE:FREQ=WEEKLY;BYDAY=MO,WE,FR"},
        {"DTSTART;TZID=Europe/Berlin:20240126T180000", "RRULE:FREQ=MONTHLY;BYDAY=-1FR"},
        {"DTSTART:20240131T120000Z", "RRULE:FREQ=MONTHLY;BYMONTHDAY=31"},
        {"DTSTART;TZID=Asia/Kolkata:20240101T000000", "DTEND;TZID=Asia/Kolkata:20240101T010000", "RRULE:FREQ=HOURLY;INTERVAL=7"},
        {"DTSTART;TZID=Europe/Berlin:20240102T090000", "RRULE:FREQ=WEEKLY;INTERVAL=2;BYDAY=TU,TH;UNTIL=20250410T080000Z"},
        {"DTSTART;VALUE=DATE:20240101", "RRULE:FREQ=DAILY;INTERVAL=3"},
        {"DTSTART;VALUE=DATE:20240103", "DTEND;VALUE=DATE:20240106", "RRULE:FREQ=WEEKLY"},
        {"DTSTART:20240101T081500", "DTEND:20240101T091500", "RRULE:FREQ=MINUTELY;INTERVAL=997"},
        {"DTSTART;TZID=Europe/Berlin:20240330T023000", "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU"},
        {"DTSTART;TZID=Europe/Berlin:20240110T090000", "RRULE:FREQ=HOURLY;INTERVAL=12"},
        {"DTSTART;TZID=Europe/Berlin:20240331T023000", "DTEND;TZID=Europe/Berlin:20240331T030000", "RRULE:FREQ=DAILY"},
        {"DTSTART;TZID=America/New_York:20240310T010000", "RRULE:FREQ=SECONDLY;INTERVAL=4999"},
        {"DTSTART;TZID=America/New_York:20240310T023000", "DURATION:PT45M", "RRULE:FREQ=MONTHLY;INTERVAL=2;BYDAY=2SU"},
        {"DTSTART;TZID=America/New_York:20241103T003000", "DURATION:PT20M", "RRULE:FREQ=MINUTELY;INTERVAL=97"},
        {"DTSTART;TZID=Australia/Lord_Howe:20240101T021500", "DTEND;TZID=Australia/Lord_Howe:20240101T024500",
         "RRULE:FREQ=HOURLY;INTERVAL=5"},
        {"DTSTART;TZID=Australia/Lord_Howe:20241006T021500", "RRULE:FREQ=DAILY;INTERVAL=2"},
        {"DTSTART;TZID=Australia/Lord_Howe:20240407T014500", "DURATION:PT30M", "RRULE:FREQ=WEEKLY;INTERVAL=2;BYDAY=SU"},
        {"DTSTART;TZID=Australia/Lord_Howe:20231001T020000", "RRULE:FREQ=YEARLY;INTERVAL=2;BYMONTH=10;BYDAY=1SU"},
        {"DTSTART;TZID=Australia/Lord_Howe:20241006T010000", "RRULE:FREQ=MINUTELY;INTERVAL=7;COUNT=60"},
        {"DTSTART:20241231T230000Z", "DTEND:20241231T230100Z", "RRULE:FREQ=MINUTELY;INTERVAL=7;BYHOUR=23,0"},
    };
    for (size_t i = 0; i < rules.size(); ++i) {
        std::vector<std::string> lines = rules[i];
        // The number of the rule is its title, so the comparison below also tells which series an
        // occurrence came from.
        lines.push_back("SUMMARY:rule " + std::to_string(i));
        writeFile(dir / ("r" + std::to_string(i) + ".ics"), item({vevent("r" + std::to_string(i), lines)}));
    }
    const char* tz = "Europe/Berlin";
    // The reference answer. Its window opens before the first occurrence of every series here but
    // the one from October 2023, so those are listed from their start.
    json whole = events(store, "2023-12-01T00:00:00Z", "2025-06-01T00:00:00Z", tz);
    // Shows that the reference is well filled; with an empty one, the comparisons below could pass
    // without testing anything.
    ASSERT_GT(whole.size(), 15000u);
    // For the Lord Howe rule of every seven minutes, the ninth step from 01:00 is 02:03, which is
    // skipped and read as 02:33, or 15:33 UTC. The thirteenth step is 02:31, or 15:31 UTC. The
    // window ending at 15:33 must hold the later step and not the earlier one, so a search may not
    // stop at the first occurrence past the end.
    for (const auto& [start, end] : std::vector<std::pair<std::string, std::string>>{
             {"2025-03-27T23:00:00Z", "2025-04-03T22:00:00Z"},
             {"2025-01-31T11:00:00Z", "2025-02-01T13:00:00Z"},
             {"2024-10-26T22:00:00Z", "2024-10-27T23:00:00Z"},
             {"2025-03-30T00:45:00Z", "2025-03-30T01:15:00Z"},   // Berlin skips 02:00-03:00
             {"2024-11-03T05:00:00Z", "2024-11-03T07:30:00Z"},   // New York repeats 01:00-02:00
             {"2025-03-09T06:30:00Z", "2025-03-09T07:20:00Z"},   // New York skips 02:00-03:00
             {"2024-10-05T15:00:00Z", "2024-10-05T16:10:00Z"},   // Lord Howe skips 02:00-02:30
             {"2024-10-05T15:00:00Z", "2024-10-05T15:33:00Z"},   // 02:03 is read as 02:33, after 02:31
             {"2025-04-05T14:30:00Z", "2025-04-05T15:40:00Z"},   // Lord Howe repeats 01:30-02:00
             {"2024-06-03T00:00:00Z", "2024-06-04T00:00:00Z"}}) {
        // UTC timestamps of one width compare as texts.
        json expected = json::array();
        for (const json& r : whole) {
            std::string s = r["start"], e = r["end"];
            // The window rule written out once more: an occurrence counts if it starts before the
            // end and ends after the start, or if it has no length and lies at or after the start.
            // One that ends exactly at the start is left out.
            if (s < end && (e > start || (e == s && s >= start))) expected.push_back(r);
        }
        // The filter keeps the reference's order, so records with equal starts must also come in
        // the same order in both answers.
        EXPECT_EQ(spans(events(store, start, end, tz)), spans(expected)) << start;
    }
}

// The instants themselves: a twice-daily rule keeps its wall-clock hours in
// summer, and a start in the skipped hour is moved forward on its own day
// only (as RFC 5545 reads it, and as khal lists it).
TEST(EventsStore, SeriesFollowTheWallClockOfTheirZone) {
    TempStore store;
    fs::path dir = store.collection("acc", "cal");
    // Twelve hours on the wall clock give 09:00 and 21:00 all year: 08:00 and 20:00 UTC in
    // January, 07:00 and 19:00 UTC in June.
    writeFile(dir / "twice.ics", item({vevent("twice", {"DTSTART;TZID=Europe/Berlin:20250110T090000",
                                                        "RRULE:FREQ=HOURLY;INTERVAL=12", "SUMMARY:Twice a day"})}));
    // The first start is at 02:30 on the day Berlin goes from 02:00 to 03:00, so this series
    // begins with a time that does not exist.
    writeFile(dir / "gap.ics", item({vevent("gap", {"DTSTART;TZID=Europe/Berlin:20250330T023000",
                                                    "DURATION:PT30M", "RRULE:FREQ=DAILY",
                                                    "SUMMARY:Half past two"})}));
    const std::vector<std::string> june{
        "2025-06-02T00:30:00Z 2025-06-02T01:00:00Z Half past two",
        "2025-06-02T07:00:00Z 2025-06-02T07:00:00Z Twice a day",
        "2025-06-02T19:00:00Z 2025-06-02T19:00:00Z Twice a day",
    };
    // The last day of windows that start on it, or before either series.
    for (const char* start : {"2025-06-02T00:00:00Z", "2025-01-01T00:00:00Z", "2024-12-31T23:00:00Z"}) {
        std::vector<std::string> lines = spans(events(store, start, "2025-06-03T00:00:00Z", "UTC"));
        // Keeps the last three records, those of 2 June, whatever the window held before them. The
        // first window holds exactly these three; the others reach back before either series
        // began.
        lines.erase(lines.begin(), lines.end() - 3);
        EXPECT_EQ(lines, june) << start;
    }
    // On 30 March the missing 02:30 becomes 03:30 summer time, 01:30 UTC. The next day is back at
    // 02:30, 00:30 UTC: the shift must not carry over to later occurrences.
    EXPECT_EQ(spans(events(store, "2025-03-30T00:00:00Z", "2025-03-31T06:00:00Z", "UTC")), (std::vector<std::string>{
                  "2025-03-30T01:30:00Z 2025-03-30T02:00:00Z Half past two",  // 03:30 summer time: the 02:30 that is not
                  "2025-03-30T07:00:00Z 2025-03-30T07:00:00Z Twice a day",
                  "2025-03-30T19:00:00Z 2025-03-30T19:00:00Z Twice a day",
                  "2025-03-31T00:30:00Z 2025-03-31T01:00:00Z Half past two",
              }));
}

// The refresh hook is started, not waited for; a run without its window never starts it.
TEST(EventsStore, RefreshHookStartsBeforeTheRead) {
    TempStore store;
    store.collection("acc", "cal");
    fs::path marker = store.dir() / "refreshed";
    // The hook adds one line to the marker each time it runs, so the number of lines is the number
    // of runs.
    writeFile(store.root() / ".hooks" / "refresh", "#!/bin/sh\necho \"$PWD\" >> '" + marker.string() + "'\n");
    fs::permissions(store.root() / ".hooks" / "refresh", fs::perms::owner_all);
    // Stops at the missing --end. Had it started the hook, the marker would hold two lines at the
    // end of the test.
    Result missing = store.run({"events", "--start", "2025-03-14"});
    EXPECT_EQ(missing.err, "events needs --start and --end\n");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(store.run({"events", "--start", "2025-03-14", "--end", "2025-03-15", "--settle", "0"}).out, "[]\n");
    // The command does not wait for the hook, so the marker may appear after it has returned. This
    // waits up to five seconds, 100 times 50 ms, and goes on as soon as the file is there.
    for (int i = 0; i < 100 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Leaves time for a second, unwanted run to write its line before they are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // If the hook never ran, the file is missing and reads as empty, which gives a count of 0 and
    // fails the check.
    std::string runs = readFile(marker);
    EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 1) << "one run, one refresh";
}

// The hook is code that runs as the user: it runs only when no one but its
// owner (the user, or root) can have put it there; else it is passed over.
TEST(EventsStore, RefreshHookOnlyWhenNoOneElseCanChangeIt) {
    TempStore store;
    // The mode is the permission bits given to the file, and runs is the answer expected. Write
    // permission for the group (0770) or for others (0702) is enough to refuse it, and so is a
    // missing execute bit (0600); the owner needs no write permission (0500).
    struct Case { const char* name; fs::perms mode; bool runs; };
    for (const Case& c : std::vector<Case>{
             {"mine", fs::perms(0700), true},
             {"read-and-run", fs::perms(0500), true},
             {"group-writable", fs::perms(0770), false},
             {"others-writable", fs::perms(0702), false},
             {"not-executable", fs::perms(0600), false},
         }) {
        fs::path hook = store.dir() / c.name;
        writeFile(hook, "#!/bin/sh\n");
        // Set after the content is written, because a mode such as 0500 would stop an ordinary
        // user from writing the file.
        fs::permissions(hook, c.mode);
        EXPECT_EQ(ek::vdir::isTrustedProgram(hook), c.runs) << c.name;
    }
    // The target is accepted when asked about directly, so a refusal here is due to the link
    // alone.
    fs::create_symlink(store.dir() / "mine", store.dir() / "link");
    EXPECT_FALSE(ek::vdir::isTrustedProgram(store.dir() / "link")) << "a link is not the file itself";
    EXPECT_FALSE(ek::vdir::isTrustedProgram(store.dir())) << "a directory";
    EXPECT_FALSE(ek::vdir::isTrustedProgram(store.dir() / "absent"));
    // Giving a file to another user takes root's rights, so this case is checked only then. It
    // comes last, since it changes the file the earlier checks rely on.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown((store.dir() / "mine").c_str(), 4242, 4242), 0);
        EXPECT_FALSE(ek::vdir::isTrustedProgram(store.dir() / "mine")) << "another user's";
    }
}

TEST(EventsStore, OrderAcrossCalendarsIsByStartThenIdentifier) {
    TempStore store;
    // Written before the files of a-account, so the order of creation cannot produce the expected
    // order by chance. Both nine o'clock events start together, and a-account/z-cal sorts ahead of
    // b-account/cal.
    writeFile(store.collection("b-account", "cal") / "x.ics", item({vevent("1", {"DTSTART:20250314T090000Z", "SUMMARY:B nine"})}));
    writeFile(store.collection("a-account", "z-cal") / "y.ics", item({vevent("2", {"DTSTART:20250314T090000Z", "SUMMARY:A/z nine"})}));
    writeFile(store.collection("a-account", "a-cal") / "z.ics",
              item({vevent("3", {"DTSTART:20250314T100000Z", "SUMMARY:Ten"}),
                    vevent("4", {"DTSTART:20250314T080000Z", "SUMMARY:Eight, same file"}),
                    // A moved occurrence whose series is not in the store.
                    vevent("5", {"RECURRENCE-ID:20250301T090000Z", "DTSTART:20250314T083000Z", "SUMMARY:Lone override"}),
                    // Without UIDs, two events that nothing ties together.
                    "BEGIN:VEVENT", "DTSTART:20250314T110000Z", "SUMMARY:No UID", "END:VEVENT",
                    "BEGIN:VEVENT", "DTSTART:20250314T120000Z", "SUMMARY:No UID either", "END:VEVENT"}));
    // This collection declares that it holds VTODO only, so the event in it must not be listed. At
    // 07:00 it would otherwise be the first record.
    writeFile(store.collection("a-account", "tasks", {{"components", "VTODO\n"}}) / "t.ics",
              item({vevent("6", {"DTSTART:20250314T070000Z", "SUMMARY:Not an event calendar"})}));
    json records = events(store, "2025-03-14", "2025-03-15", "UTC");
    EXPECT_EQ(spans(records), (std::vector<std::string>{
                  "2025-03-14T08:00:00Z 2025-03-14T08:00:00Z Eight, same file",
                  "2025-03-14T08:30:00Z 2025-03-14T08:30:00Z Lone override",
                  "2025-03-14T09:00:00Z 2025-03-14T09:00:00Z A/z nine",
                  "2025-03-14T09:00:00Z 2025-03-14T09:00:00Z B nine",
                  "2025-03-14T10:00:00Z 2025-03-14T10:00:00Z Ten",
                  "2025-03-14T11:00:00Z 2025-03-14T11:00:00Z No UID",
                  "2025-03-14T12:00:00Z 2025-03-14T12:00:00Z No UID either",
              }));
    // The sixth record is the first of the two without a UID. Both are listed, so an empty UID
    // does not make them copies of one event.
    EXPECT_EQ(records[5]["event_id"], "");
    // With its series absent, the override still reports the slot named by its RECURRENCE-ID and
    // counts as recurring. It is found by its own start on 14 March, not by that slot.
    EXPECT_EQ(records[1]["occurrence"], "2025-03-01T09:00:00Z");
    EXPECT_EQ(records[1]["recurring"], true);
    // No display names were written here, so the names of the directories stand in for the
    // calendar and its source.
    EXPECT_EQ(records[2]["calendar"], "z-cal");
    EXPECT_EQ(records[2]["source"], "a-account");
}

}  // namespace
