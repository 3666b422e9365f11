// Interoperability with khal, the peer that reads and writes the same vdir:
// each lists what the other wrote, at the same local times.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "support/run.h"

using namespace tovrin::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A full path, because runProgram does not search PATH; SetUp looks for the same file.
const char* const khalProgram = "/usr/bin/khal";

// khal configured only through the temporary directory's home, config and data.
class Khal {
public:
    // Writes the configuration at once, so constructing a second Khal on the same store replaces
    // the first one's. The calendar is named work, which is the name the tests pass to khal's -a
    // option.
    Khal(const TempStore& store, const fs::path& collection, const std::string& tz) : store_(store), tz_(tz) {
        // Every date and time format is fixed so that listings can be compared as text, and both
        // zone settings are tz, so khal shows times in the zone the test reasons in.
        writeFile(store.dir() / "config" / "khal" / "config",
                  "[calendars]\n[[work]]\npath = " + collection.string() +
                      "\n[locale]\ntimeformat = %H:%M\ndateformat = %Y-%m-%d\nlongdateformat = %Y-%m-%d\n"
                      "datetimeformat = %Y-%m-%d %H:%M\nlongdatetimeformat = %Y-%m-%d %H:%M\n"
                      "local_timezone = " + tz + "\ndefault_timezone = " + tz + "\n");
    }

    Result operator()(std::vector<std::string> args) const {
        // Starts from the store's own variables and moves khal's config and data below the
        // temporary directory, so each test begins with no calendar data from an earlier one.
        auto environment = store_.environment(tz_);
        environment["XDG_CONFIG_HOME"] = (store_.dir() / "config").string();
        environment["XDG_DATA_HOME"] = (store_.dir() / "data").string();
        environment["LANG"] = environment["LC_ALL"] = "C.UTF-8";  // khal's click refuses an ASCII locale
        return runProgram(khalProgram, args, environment);
    }

private:
    // A reference, so the store must outlive this object; the tests declare the store first, and
    // it is therefore destroyed last.
    const TempStore& store_;
    std::string tz_;
};

class KhalPeer : public testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so a machine without khal reports
        // these tests as skipped, not failed.
        if (!fs::exists(khalProgram)) GTEST_SKIP() << "khal is not installed (scripts/install-deps installs it)";
    }
};

TEST_F(KhalPeer, KhalListsWhatAddEventWrote) {
    TempStore store;
    fs::path dir = store.collection("local", "work");
    const std::string tz = "Europe/Berlin";
    for (const std::vector<std::string>& options : std::vector<std::vector<std::string>>{
             {"--title", "Dentist", "--start", "2025-03-25T08:30:00Z", "--end", "2025-03-25T09:00:00Z"},
             {"--title", "Trip", "--all-day", "1", "--start", "2025-03-26", "--end", "2025-03-28"},
             // After the change to summer time: 07:00 UTC is 09:00 in Berlin.
             {"--title", "Brunch", "--start", "2025-03-30T07:00:00Z", "--end", "2025-03-30T08:30:00Z"},
         }) {
        std::vector<std::string> args{"add-event", "--calendar", "work"};
        args.insert(args.end(), options.begin(), options.end());
        Result run = store.run(args, tz);
        ASSERT_EQ(run.status, 0) << run.err;
    }
    Khal khal(store, dir, tz);
    Result listed = khal({"list", "--day-format", "== {date}", "--format", "{start} {end} {title}", "2025-03-24", "10d"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    // Dentist at 08:30 UTC is 09:30 in Berlin's winter time. The end given for Trip, 28 March, is
    // exclusive: khal shows 27 March as the last day and lists the trip under both of its days.
    EXPECT_EQ(listed.out,
              "== 2025-03-25\n"
              "2025-03-25 09:30 2025-03-25 10:00 Dentist\n"
              "== 2025-03-26\n"
              "2025-03-26 2025-03-27 Trip\n"
              "== 2025-03-27\n"
              "2025-03-26 2025-03-27 Trip\n"
              "== 2025-03-30\n"
              "2025-03-30 09:00 2025-03-30 10:30 Brunch\n");
}

TEST_F(KhalPeer, EventsListsWhatKhalNewWrote) {
    TempStore store;
    fs::path dir = store.collection("local", "work");
    Khal khal(store, dir, "Europe/Berlin");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"new", "-a", "work", "2025-03-20", "09:00", "10:00", "Standup", "--repeat", "weekly", "--until", "2025-04-10"},
             {"new", "-a", "work", "2025-03-21", "Holiday"},
             {"new", "-a", "work", "2025-03-22", "18:00", "19:00", "America/New_York", "Call"},
         }) {
        Result made = khal(args);
        // The list compared at the end needs all three events, so a failed khal stops the test
        // here with khal's own message.
        ASSERT_EQ(made.status, 0) << made.err;
    }
    // Read in another zone: timed events keep the zone khal wrote, the
    // all-day one falls on the reader's local day.
    Result run = store.run({"events", "--start", "2025-03-01", "--end", "2025-05-01", "--settle", "0"}, "Asia/Tokyo");
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> lines;
    for (const json& r : json::parse(run.out)) {
        lines.push_back(r["occurrence"].get<std::string>() + " " + r["start"].get<std::string>() + " " +
                        r["end"].get<std::string>() + " " + r["title"].get<std::string>() +
                        (r["recurring"] == true ? " recurring" : "") + (r["all_day"] == true ? " all-day" : ""));
    }
    // Standup stays at 09:00 in Berlin: 08:00 UTC on 20 and 27 March, 07:00 UTC on 3 April, and
    // nothing on 10 April, the date given to --until. Holiday is 21 March in Tokyo, which begins
    // at 15:00 UTC the day before. Call at 18:00 in New York is 22:00 UTC, as summer time has
    // already begun there.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "2025-03-20T08:00:00Z 2025-03-20T08:00:00Z 2025-03-20T09:00:00Z Standup recurring",
                         "2025-03-20T15:00:00Z 2025-03-20T15:00:00Z 2025-03-21T15:00:00Z Holiday all-day",
                         "2025-03-22T22:00:00Z 2025-03-22T22:00:00Z 2025-03-22T23:00:00Z Call",
                         "2025-03-27T08:00:00Z 2025-03-27T08:00:00Z 2025-03-27T09:00:00Z Standup recurring",
                         "2025-04-03T07:00:00Z 2025-04-03T07:00:00Z 2025-04-03T08:00:00Z Standup recurring",
                     }));
}

// Series across the changes of daylight saving time (a skipped hour in
// Berlin and New York, Lord Howe's half hour) list the same in khal and in
// events: stepped on their zone's wall clock, a skipped time moved forward on
// its own day.
TEST_F(KhalPeer, SeriesAcrossDaylightSavingListAsInKhal) {
    TempStore store;
    fs::path dir = store.collection("local", "work");
    // Two rules have no end and are cut by the window; the other two carry a COUNT and finish
    // inside it. The gap series starts at 02:30 on 30 March, a time Berlin's clocks skip that day.
    const std::map<std::string, std::string> series{
        {"twice", "DTSTART;TZID=Europe/Berlin:20250110T090000\nDTEND;TZID=Europe/Berlin:20250110T091000\n"
                  "RRULE:FREQ=HOURLY;INTERVAL=12"},
        {"gap", "DTSTART;TZID=Europe/Berlin:20250330T023000\nDURATION:PT30M\nRRULE:FREQ=DAILY"},
        {"lord-howe", "DTSTART;TZID=Australia/Lord_Howe:20250329T021500\nDURATION:PT10M\nRRULE:FREQ=HOURLY;INTERVAL=5;COUNT=60"},
        {"new-york", "DTSTART;TZID=America/New_York:20250308T230000\nDURATION:PT20M\nRRULE:FREQ=MINUTELY;INTERVAL=97;COUNT=30"},
    };
    // The UID doubles as file name and title, so a differing line in the comparison names its
    // series.
    for (const auto& [uid, lines] : series) {
        writeFile(dir / (uid + ".ics"), "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//test//test//EN\nBEGIN:VEVENT\nUID:" + uid +
                                            "\nDTSTAMP:20250101T000000Z\n" + lines + "\nSUMMARY:" + uid +
                                            "\nEND:VEVENT\nEND:VCALENDAR\n");
    }
    Khal khal(store, dir, "UTC");
    // Forty days from 8 March end with 16 April, the same days as the events window below, whose
    // end of 17 April is exclusive.
    Result listed = khal({"list", "--day-format", "", "--format", "{start} {end} {title}", "2025-03-08", "40d"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::set<std::string> byKhal;  // khal lists an event on each day it touches
    // Takes the text before each newline as one line; the set also makes the order of the listing
    // irrelevant.
    for (size_t at = 0, end; (end = listed.out.find('\n', at)) != std::string::npos; at = end + 1) {
        byKhal.insert(listed.out.substr(at, end - at));
    }
    Result run = store.run({"events", "--start", "2025-03-08", "--end", "2025-04-17", "--settle", "0"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::set<std::string> ours;
    // Cuts "2025-03-30T01:30:00Z" down to "2025-03-30 01:30", the form khal is configured to
    // print. No conversion is needed, because khal was set to UTC.
    auto local = [](const json& at) { return at.get<std::string>().substr(0, 10) + " " + at.get<std::string>().substr(11, 5); };
    for (const json& r : json::parse(run.out)) ours.insert(local(r["start"]) + " " + local(r["end"]) + " " + r["title"].get<std::string>());
    // Guards against two empty or nearly empty sets comparing equal. About 188 lines are due: 80
    // from twice, 18 from gap, 60 from lord-howe and 30 from new-york.
    EXPECT_GT(ours.size(), 150u);
    EXPECT_EQ(ours, byKhal);
}

// Texts with spaces or tabs at either end come back exactly, from our own
// items and from another program's (folded, escaped), and khal shows the same.
TEST_F(KhalPeer, TextsKeepTheSpacesAndTabsAtTheirEnds) {
    TempStore store;
    fs::path dir = store.collection("local", "work");
    Result added = store.run({"add-event", "--calendar", "work", "--title", "Lunch  ", "--location", "\tRoom 1\t", "--notes",
                              "Bring cake \t ", "--start", "2025-03-25T11:00:00Z", "--end", "2025-03-25T12:00:00Z"});
    ASSERT_EQ(added.status, 0) << added.err;
    EXPECT_EQ(json::parse(added.out)["title"], "Lunch  ");
    // Unfolding removes a line break and the single space or tab after it. "one two " joined with
    // "three " keeps the blank at its end, and the description's continuation line of two spaces
    // leaves one space after the escaped newline.
    writeFile(dir / "folded.ics",
              "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//test//EN\r\nBEGIN:VEVENT\r\nUID:folded\r\n"
              "DTSTAMP:20250101T000000Z\r\nDTSTART:20250325T130000Z\r\nDTEND:20250325T140000Z\r\n"
              "SUMMARY:one two \r\n three \r\nLOCATION:  \r\nDESCRIPTION:  indented\\n\r\n  \r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");

    Result run = store.run({"events", "--start", "2025-03-25", "--end", "2025-03-26", "--settle", "0"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> texts;
    // The brackets and bars make blanks at either end of a text visible in a failure message.
    for (const json& r : json::parse(run.out)) texts.push_back("[" + r["title"].get<std::string>() + "|" +
                                                               r["location"].get<std::string>() + "|" +
                                                               r["notes"].get<std::string>() + "]");
    EXPECT_EQ(texts, (std::vector<std::string>{"[Lunch  |\tRoom 1\t|Bring cake \t ]", "[one two three |  |  indented\n ]"}));

    // khal shows titles whole; its list format trims locations and notes.
    Khal khal(store, dir, "UTC");
    Result listed = khal({"list", "--day-format", "", "--format", "[{title}|{location}|{description}]", "2025-03-25", "1d"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "[Lunch  |Room 1|Bring cake]\n[one two three ||indented]\n");
}

}  // namespace
