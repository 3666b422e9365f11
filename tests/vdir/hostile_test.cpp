// Hostile input: broken, binary, huge and deeply nested files, pathological
// rules, identifiers that try to leave the store, enormous option values.
// Each gives a clear message or a valid result, and files only read are left
// exactly as they were.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libical/ical.h>

#include <nlohmann/json.hpp>
#include <random>

#include "ek/options.h"
#include "ek/store/vdir/vdir_store.h"
#include "support/run.h"

using namespace tovrin::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Feeds damaged files, extreme recurrence rules, path-like identifiers and very long option values
// to the store, mostly through the program, and checks the answer or the exact refusal. Small
// builders wrap property lines into events, to-dos and calendars, which the tests write into a
// temporary store. Where files must stay unchanged, a snapshot from before the runs is compared
// with one from after. ok expects an empty error output and status 0, and returns null JSON after
// a failed run, so that the test's own checks report the failure and no parse error is thrown.
json ok(const Result& run) {
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    return run.status == 0 ? json::parse(run.out) : json();
}

// The body goes in as it is, so it must consist of whole lines that end in CRLF; otherwise
// END:VCALENDAR would join its last line.
std::string calendar(const std::string& body) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n" + body + "END:VCALENDAR\r\n";
}

// The caller supplies DTSTART and the rest in lines, again each ended by CRLF.
std::string event(const std::string& uid, const std::string& lines) {
    return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20250101T000000Z\r\n" + lines + "END:VEVENT\r\n";
}

std::string todo(const std::string& uid, const std::string& title) {
    return calendar("BEGIN:VTODO\r\nUID:" + uid + "\r\nDTSTAMP:20250101T000000Z\r\nSUMMARY:" + title +
                    "\r\nSTATUS:NEEDS-ACTION\r\nEND:VTODO\r\n");
}

std::map<fs::path, std::string> snapshot(const fs::path& dir) {
    std::map<fs::path, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        // is_regular_file follows links, so the second test is needed to leave linked files out.
        // The iterator does not descend into linked folders by default either. What remains is the
        // names and contents of real files, not their times.
        if (entry.is_regular_file() && !entry.is_symlink()) files[entry.path()] = readFile(entry.path());
    }
    return files;
}

std::vector<std::string> titles(const json& records) {
    std::vector<std::string> result;
    for (const json& record : records) result.push_back(record["title"]);
    return result;
}

TEST(Hostile, BrokenFilesAreSkippedAndLeftUntouched) {
    TempStore store;
    // No components file is given, and the collection serves both the events and the reminders
    // queries below.
    fs::path dir = store.collection("acct", "mixed", {{"displayname", "Mixed"}});
    writeFile(dir / "good-event.ics", calendar(event("good", "DTSTART:20250314T090000Z\r\nDTEND:20250314T100000Z\r\nSUMMARY:Good\r\n")));
    writeFile(dir / "good-todo.ics", todo("todo", "Milk"));

    // A fixed seed gives the same "random" bytes on every run, so a failure can be repeated.
    std::mt19937 random(7);
    std::string binary(64 * 1024, '\0');
    for (char& byte : binary) byte = char(random());
    // 100,000 components are opened and none is closed.
    std::string nested = "BEGIN:VCALENDAR\r\n";
    for (int i = 0; i < 100000; ++i) nested += "BEGIN:VEVENT\r\n";
    std::string huge = calendar(event("huge", "DTSTART:20250314T120000Z\r\nSUMMARY:Huge\r\nDESCRIPTION:" +
                                                   std::string(30 * 1024 * 1024, 'x') + "\r\n"));
    std::string utf16;
    // Widens ASCII to little-endian UTF-16 by adding a zero byte to each character; the byte order
    // mark goes in front when the file is written. The braces matter: with parentheses the
    // arguments would be a count and a fill character.
    for (char c : calendar(event("utf16", "DTSTART:20250314T090000Z\r\nSUMMARY:Wide\r\n"))) utf16 += std::string{c, '\0'};
    // The first 90 bytes end inside the DTSTAMP value, after "20250101T", so DTSTART, SUMMARY and
    // both END lines are lost.
    writeFile(dir / "truncated.ics", calendar(event("cut", "DTSTART:20250314T090000Z\r\nSUMMARY:Cut\r\n")).substr(0, 90));
    writeFile(dir / "binary.ics", binary);
    writeFile(dir / "nested.ics", nested);
    writeFile(dir / "huge.ics", huge);
    writeFile(dir / "utf16.ics", "\xff\xfe" + utf16);
    writeFile(dir / "empty.ics", "");
    writeFile(dir / "nul.ics", calendar(event("nul", "DTSTART:20250314T090000Z\r\nSUMMARY:a\0b\r\n")));
    writeFile(dir / "noise.ics", "BEGIN:VCALENDAR\r\nthis is not\r\n:iCalendar\r\n;at all\r\nEND:VCALENDAR\r\n");
    // libical prints a warning of its own for this one.
    writeFile(dir / "stray-end.ics", "END:VEVENT\r\n" + calendar(event("stray", "DTSTART:20250314T110000Z\r\n")));
    auto before = snapshot(store.root());

    // ok also expects empty error output, so the program must not pass on libical's own warning
    // about stray-end.ics.
    json events = ok(store.run({"events", "--start", "2025-03-14", "--end", "2025-03-15", "--settle", "0"}));
    // Only "Good" has to be there and "Cut" must not be. Whether the other damaged files give
    // events is left open, which is why "Huge" is checked only if it is listed.
    EXPECT_THAT(titles(events), testing::Contains("Good"));
    EXPECT_THAT(titles(events), testing::Not(testing::Contains("Cut")));
    for (const json& record : events) {
        if (record["title"] == "Huge") {
            EXPECT_EQ(record["notes"], std::string(600, 'x')) << "cut after 600 characters";
        }
    }
    EXPECT_EQ(titles(ok(store.run({"reminders", "--list", "Mixed"}))), std::vector<std::string>{"Milk"});
    ok(store.run({"completed", "--list", "Mixed", "--start", "2000-01-01", "--end", "2100-01-01"}));
    EXPECT_EQ(snapshot(store.root()), before);
}

TEST(Hostile, PathologicalRulesCostOnlyWhatTheWindowHolds) {
    TempStore store;
    fs::path dir = store.collection("acct", "rules", {{"components", "VEVENT"}});
    // Over ten years of seconds, more than 300 million occurrences, lie between this start and the
    // window.
    writeFile(dir / "secondly.ics", calendar(event("secondly", "DTSTART:20150101T000000Z\r\nRRULE:FREQ=SECONDLY\r\nSUMMARY:s\r\n")));
    // 400 million seconds are about 12.7 years, so the count is not used up when the window comes,
    // some 38 million occurrences after the start.
    writeFile(dir / "counted.ics",
              calendar(event("counted", "DTSTART:20240101T000000Z\r\nRRULE:FREQ=SECONDLY;COUNT=400000000\r\nSUMMARY:c\r\n")));
    // 30 February never comes, so a search for the next occurrence has nothing to find.
    writeFile(dir / "impossible.ics",
              calendar(event("impossible", "DTSTART:20250101T000000Z\r\nRRULE:FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30\r\nSUMMARY:i\r\n")));
    writeFile(dir / "bad-rule.ics", calendar(event("bad", "DTSTART:20250314T000000Z\r\nRRULE:FREQ=FORTNIGHTLY\r\nSUMMARY:b\r\n")));
    // libical would step through every second of the years ahead for these.
    for (const char* rule : {"FREQ=SECONDLY;BYMONTH=2;BYMONTHDAY=30", "FREQ=MINUTELY;BYMONTH=2;BYMONTHDAY=30",
                             "FREQ=SECONDLY;BYMONTH=2;BYMONTHDAY=30;COUNT=3", "FREQ=SECONDLY;BYYEARDAY=366",
                             "FREQ=HOURLY;BYWEEKNO=53;BYMONTH=1;BYMONTHDAY=1"}) {
        // The hash gives each rule a file of its own, and the rule text doubles as the UID. These
        // events start on 13 March, the day before the window, so their start is not in it either.
        writeFile(dir / (std::string("never-") + std::to_string(std::hash<std::string>()(rule)) + ".ics"),
                  calendar(event(rule, "DTSTART:20250313T000000Z\r\nRRULE:" + std::string(rule) + "\r\nSUMMARY:n\r\n")));
    }
    auto before = snapshot(store.root());

    json events = ok(store.run({"events", "--start", "2025-03-14T10:00:00Z", "--end", "2025-03-14T10:01:00Z", "--settle", "0"}));
    size_t secondly = 0;
    for (const json& record : events) secondly += record["title"] == "s";
    // The end of the window is exclusive: 10:00:00 to 10:00:59 gives 60, and counting 10:01:00
    // would give 61.
    EXPECT_EQ(secondly, 60u) << "one a second, the window's minute only";
    EXPECT_EQ(snapshot(store.root()), before);
}

// libical may be set to end the program on its first error (an impossible
// rule is one); the store sets it back as it starts, and checks the results.
TEST(Hostile, LibicalErrorsNeverEndTheProgram) {
    TempStore store;
    fs::path dir = store.collection("acct", "rules", {{"components", "VEVENT"}});
    writeFile(dir / "impossible.ics",
              calendar(event("impossible", "DTSTART:20250101T000000Z\r\nRRULE:FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30\r\n")));
    // The setting belongs to the process, so this test uses VdirStore directly instead of starting
    // the program. It must be made before the store is constructed, which is what resets it.
    icalerror_set_errors_are_fatal(1);
    ek::vdir::VdirStore vdir(store.root());
    auto events = vdir.events(*ek::isoFormatter.dateFromString("2025-01-01T00:00:00Z"),
                              *ek::isoFormatter.dateFromString("2025-01-02T00:00:00Z"));
    EXPECT_EQ(icalerror_get_errors_are_fatal(), 0);
    ASSERT_EQ(events.size(), 1u);  // its start, which comes first whatever the rule
    EXPECT_EQ(events[0].eventIdentifier, "impossible");
}

TEST(Hostile, OneFileHoldingManySeries) {
    TempStore store;
    fs::path dir = store.collection("acct", "cal", {{"components", "VEVENT"}});
    // A whole calendar exported into one file: every event is listed.
    std::string exported;
    for (int i = 0; i < 20000; ++i) {
        exported += event("e" + std::to_string(i), "DTSTART:20250314T100000Z\r\nSUMMARY:e\r\n");
    }
    writeFile(dir / "export.ics", calendar(exported));
    // Many series, each every second: the file stops giving series at 100,000 occurrences.
    std::string flood;
    // 40 series with 3,600 occurrences each in the hour asked for would come to 144,000, well past
    // the limit.
    for (int i = 0; i < 40; ++i) flood += event("s" + std::to_string(i), "DTSTART:20250101T000000Z\r\nRRULE:FREQ=SECONDLY\r\n");
    writeFile(dir / "flood.ics", calendar(flood));

    json records = ok(store.run({"events", "--start", "2025-03-14T10:00:00Z", "--end", "2025-03-14T11:00:00Z", "--settle", "0"}));
    size_t exportedCount = 0, floodCount = 0;
    // The flood events have no SUMMARY, so any title other than "e" counts as one of theirs.
    for (const json& record : records) (record["title"] == "e" ? exportedCount : floodCount)++;
    EXPECT_EQ(exportedCount, 20000u);
    EXPECT_GE(floodCount, 100000u);
    // A series that has been begun is given whole, so the total may pass the limit by less than
    // one series: 27 series make 97,200, and the 28th brings it to 100,800.
    EXPECT_LT(floodCount, 100000u + 3600u);
}

TEST(Hostile, IdentifiersNeverLeaveTheStore) {
    TempStore store;
    fs::path list = store.collection("acct", "list", {{"displayname", "List"}});
    writeFile(list / "real.ics", todo("real", "Real"));
    // Lies beside the store's root, within the same temporary folder. The links below lead to it
    // at three levels: an item, an account and a collection.
    fs::path outside = store.dir() / "outside";
    writeFile(outside / "victim.ics", todo("victim", "Victim"));
    writeFile(outside / "list" / "victim.ics", todo("victim2", "Victim 2"));
    fs::create_symlink(outside / "victim.ics", list / "link.ics");
    fs::create_symlink(outside, store.root() / "linked-account");
    fs::create_symlink(outside / "list", store.root() / "acct" / "linked-list");
    // Taken of the whole temporary folder and not just the root, so that a change to the files
    // outside would show.
    auto before = snapshot(store.dir());

    // Covers links at each level, dot segments, absolute paths, a name with its .ics ending,
    // identifiers with too few parts, empty segments and a hidden name. All get the same answer as
    // an unknown id.
    for (const std::string& id : std::vector<std::string>{"acct/list/link", "linked-account/list/victim", "acct/linked-list/victim",
                                  "acct/list/../../outside/victim", "../outside/list/victim", "acct/../outside/victim",
                                  (outside / "victim").string(), (outside / "victim.ics").string(), "acct/list/real.ics",
                                  "acct/list/./real", "acct/list", "acct/list/", "/acct/list/real", "acct//list/real",
                                  ".", "..", "acct/list/..", "acct/list/.real"}) {
        Result run = store.run({"complete-reminder", "--id", id});
        EXPECT_EQ(run.err, "tovrin-ek: no reminder with that id\n") << id;
        EXPECT_EQ(run.status, 1) << id;
    }
    EXPECT_EQ(snapshot(store.dir()), before);
    // The plain id works, so the refusals above are not due to a broken fixture. This must come
    // after the comparison, because completing the reminder changes its file.
    EXPECT_EQ(ok(store.run({"complete-reminder", "--id", "acct/list/real"}))["title"], "Real");
}

// libical reads a zone from the file its name names below the zone
// database: a TZID that climbs out (../../../../dev/stdin would block the
// run) names no zone, and the time floats.
TEST(Hostile, ZoneNamesNeverLeaveTheZoneDatabase) {
    TempStore store;
    fs::path dir = store.collection("acct", "cal", {{"components", "VEVENT"}});
    // A real zone file outside the database: if the name were followed, it would load and shift
    // the time, so the test would notice.
    fs::copy_file("/usr/share/zoneinfo/Asia/Tokyo", store.dir() / "zone");
    // From /usr/share/zoneinfo three steps up reach the root and a fourth stays there, so the
    // absolute path appended leads to the copy.
    std::string climbing = "../../../.." + (store.dir() / "zone").string();
    // The second form puts the prefix of libical's built-in zone identifiers in front of the same
    // climbing path.
    for (const std::string& tzid : {climbing, "/freeassociation.sourceforge.net/" + climbing}) {
        writeFile(dir / "a.ics", calendar(event("a", "DTSTART;TZID=" + tzid + ":20250314T120000\r\nSUMMARY:a\r\n")));
        json events = ok(store.run({"events", "--start", "2025-03-14", "--end", "2025-03-15", "--settle", "0"}));
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0]["start"], "2025-03-14T12:00:00Z") << tzid;  // in Tokyo it would be 03:00Z
    }
}

TEST(Hostile, ItemsCountOnlyInCollectionsOfTheirKind) {
    TempStore store;
    // The collection declares events only, so the to-do in it is not to be found as a reminder,
    // though the item itself is well formed.
    fs::path events = store.collection("acct", "events", {{"components", "VEVENT"}});
    writeFile(events / "stray-todo.ics", todo("stray", "Stray"));
    auto before = snapshot(store.root());
    Result run = store.run({"complete-reminder", "--id", "acct/events/stray-todo"});
    EXPECT_EQ(run.err, "tovrin-ek: no reminder with that id\n");
    EXPECT_EQ(snapshot(store.root()), before);
}

TEST(Hostile, ACarriageReturnIsKeptAsALineBreak) {
    TempStore store;
    store.collection("acct", "list", {{"displayname", "List"}});
    json added = ok(store.run({"add-reminder", "--list", "List", "--title", "a\rb", "--notes", "c\r\nd\r"}));
    // Unlike add-event, whose receipt shows the title as stored, add-reminder gives back the text
    // it was passed.
    EXPECT_EQ(added["title"], "a\rb") << "echoed as typed";
    json open = ok(store.run({"reminders", "--list", "List"}));
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0]["title"], "a\nb");
    // CRLF counts as one break and the CR at the end is kept as another, so "c\r\nd\r" gives two
    // line feeds, not three.
    EXPECT_EQ(open[0]["notes"], "c\nd\n");
}

TEST(Hostile, EnormousOptionValuesAreTakenWhole) {
    TempStore store;
    store.collection("acct", "list", {{"displayname", "List"}});
    // Linux allows 131,072 bytes for one argument including its closing NUL, which leaves 131,071
    // for the text.
    std::string title(128 * 1024 - 1, 'T');  // the largest single argument the kernel passes
    // Six bytes replace six, so the length stays at the limit: a three-byte check mark, a space, a
    // quote and a backslash, the last two of which need escaping in JSON.
    title.replace(0, 6, "\xe2\x9c\x93 \"\\");
    std::vector<std::string> args{"add-reminder", "--list", "List", "--title", title, "--notes", std::string(100000, 'n')};
    // Options the command does not know must neither cause an error nor disturb the known ones
    // before them.
    for (int i = 0; i < 5000; ++i) args.push_back("--stray-" + std::to_string(i));
    json added = ok(store.run(args));
    EXPECT_EQ(added["title"], title);
    json open = ok(store.run({"reminders", "--list", "List"}));
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0]["title"], title);
    EXPECT_EQ(open[0]["notes"], std::string(100000, 'n'));

    // The messages must repeat the rejected value in full, all 100,000 characters, for the date
    // here and for the list name below.
    std::string date(100000, '9');
    Result run = store.run({"add-reminder", "--list", "List", "--title", "x", "--due", date});
    EXPECT_EQ(run.err, "tovrin-ek: cannot parse date '" + date + "'\n");
    EXPECT_EQ(run.status, 1);
    std::string list(100000, 'L');
    run = store.run({"reminders", "--list", list});
    EXPECT_EQ(run.err, "tovrin-ek: no Reminders list named '" + list + "'\n");
}

}  // namespace
