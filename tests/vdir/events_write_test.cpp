// add-event on a vdir store: the item it writes, read back, and the saves
// the store refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "ek/store/vdir/vdir_store.h"
#include "support/run.h"

using namespace tovrin::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Runs add-event against temporary vdir stores and checks the item file it writes, what the events
// command then lists, and that refused saves leave the folders as they were. A test builds its
// store, runs the program, takes the new UID from the JSON receipt and uses it to find the item
// file. Item text goes through unfolded first, so that whole property lines can be compared.
// Folder listings are sorted, because a directory iterator gives names in no set order.
std::vector<fs::path> entries(const fs::path& dir) {
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The content lines of an item, unfolded.
std::vector<std::string> unfolded(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        // The text must end in CRLF: then a line end is found from every start position, and the
        // last step of at lands on text.size() and ends the loop.
        size_t end = text.find("\r\n", at);
        std::string line = text.substr(at, end - at);
        // A leading space or tab marks a continuation. That one octet and the CRLF before it go,
        // so "SUMM" followed by " ARY:x" gives "SUMMARY:x". The check for an empty list guards
        // lines.back() on the first line.
        if (!lines.empty() && (line.starts_with(" ") || line.starts_with("\t"))) lines.back() += line.substr(1);
        else lines.push_back(line);
        at = end + 2;
    }
    return lines;
}

TEST(AddEventVdir, WritesOneValidItemThatEventsReadsBack) {
    TempStore store;
    fs::path dir = store.collection("local", "calendar", {{"displayname", "Home"}});
    // Long, escaped and four-byte texts: folding must keep every character whole.
    const std::string notes = "Bring: pens, paper; a \\ backslash\nand \xf0\x9f\x98\x80" + std::string(90, 'n') +
                              "\xf0\x9f\x98\x80\xf0\x9f\x98\x80 end";
    // The location literal is split after \x9f because a hex escape takes in all hex digits that
    // follow, and the "e" would become part of it.
    Result run = store.run({"add-event", "--calendar", "Home", "--title", "Dentist, Dr. M\xc3\xbcller; room 3", "--start",
                            "2025-03-01T09:30:00+01:00", "--end", "2025-03-01T10:15:00+01:00", "--location",
                            "Hauptstra\xc3\x9f" "e 1", "--notes", notes},
                           "Europe/Berlin");
    ASSERT_EQ(run.err, "");
    ASSERT_EQ(run.status, 0);
    json receipt = json::parse(run.out);
    std::string uid = receipt["event_id"];
    // A lower-case version 4 UUID: the third group starts with the version digit 4, the fourth
    // with 8, 9, a or b for the variant.
    EXPECT_TRUE(std::regex_match(uid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << uid;
    // Compares the whole object, so an extra key in the receipt fails as well as a missing one.
    EXPECT_EQ(receipt, json({{"calendar", "Home"}, {"event_id", uid}, {"title", "Dentist, Dr. M\xc3\xbcller; room 3"}}));

    // One new file named by its UID, private, and nothing else left behind.
    std::vector<fs::path> expected{uid + ".ics", "displayname"};
    // The UID is random, so its place varies: one starting with "e" or "f" sorts after
    // "displayname", any other before it.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(dir), expected);
    struct stat info {};
    ASSERT_EQ(::stat((dir / (uid + ".ics")).c_str(), &info), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must be
    // clear too.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    std::string text = readFile(dir / (uid + ".ics"));
    // end - at is the length of one physical line without its CRLF; the space that opens a
    // continuation counts towards the 75.
    for (size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
        EXPECT_LE(end - at, 75u) << "a line longer than 75 octets";
        EXPECT_NE(static_cast<unsigned char>(text[at]) & 0xC0, 0x80u) << "a fold inside a character";
    }
    EXPECT_TRUE(text.ends_with("END:VCALENDAR\r\n"));
    EXPECT_EQ(text.find('\n'), text.find("\r\n") + 1) << "no bare line feeds";
    std::vector<std::string> lines = unfolded(text);
    auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    EXPECT_TRUE(has("PRODID:-//tovrin//tovrin-ek//EN"));
    EXPECT_TRUE(has("VERSION:2.0"));
    EXPECT_TRUE(has("UID:" + uid));
    // The +01:00 offset is taken off before storing: 09:30 becomes 08:30 UTC and 10:15 becomes
    // 09:15 UTC.
    EXPECT_TRUE(has("DTSTART:20250301T083000Z"));
    EXPECT_TRUE(has("DTEND:20250301T091500Z"));
    EXPECT_TRUE(has("SUMMARY:Dentist\\, Dr. M\xc3\xbcller\\; room 3"));
    // DTSTAMP differs from run to run, so its form is checked and not its value.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return std::regex_match(line, std::regex("DTSTAMP:[0-9]{8}T[0-9]{6}Z"));
    }));

    // Listed in another zone than the one it was added in: 08:30 UTC is 17:30 in Tokyo, still 1
    // March, and the times must come back in UTC all the same.
    Result listed = store.run({"events", "--start", "2025-03-01", "--end", "2025-03-02", "--settle", "0"}, "Asia/Tokyo");
    ASSERT_EQ(listed.status, 0);
    json records = json::parse(listed.out);
    ASSERT_EQ(records.size(), 1u);
    // The id is built from the folder names and the UID, not from the display name "Home". The
    // notes must come back unfolded and unescaped, equal to what was typed.
    EXPECT_EQ(records[0], json({{"all_day", false}, {"calendar", "Home"}, {"declined", false},
                                {"end", "2025-03-01T09:15:00Z"}, {"event_id", uid}, {"id", "local/calendar/" + uid},
                                {"location", "Hauptstra\xc3\x9f" "e 1"}, {"notes", notes}, {"occurrence", "2025-03-01T08:30:00Z"},
                                {"organizer", nullptr}, {"recurring", false}, {"source", "local"},
                                {"start", "2025-03-01T08:30:00Z"}, {"title", "Dentist, Dr. M\xc3\xbcller; room 3"}}));
}

// All-day events are stored as the peers store them: DATE values, end
// exclusive, the days those of the user's zone, east and west of UTC.
TEST(AddEventVdir, AllDayCoversTheLocalDaysFromStartToEnd) {
    // The dtend field is exclusive. With plain dates, 14 to 14 still covers one day and gives 15;
    // 14 to 15 gives 15 too, because that end is the midnight at which the 15th begins; 14 to 16
    // gives 16. An end at 10:00 on the 15th reaches into that day, so it gives 16. The listed
    // fields are the zone's midnights in UTC.
    struct Case { std::string tz, start, end, dtstart, dtend, listedStart, listedEnd; };
    // Tokyo's midnight is 15:00 UTC on the day before. New York's is 04:00 UTC here, since
    // daylight time began on 9 March 2025.
    for (const Case& c : std::vector<Case>{
             {"Asia/Tokyo", "2025-03-14", "2025-03-14", "20250314", "20250315", "2025-03-13T15:00:00Z", "2025-03-14T15:00:00Z"},
             {"Asia/Tokyo", "2025-03-14", "2025-03-15", "20250314", "20250315", "2025-03-13T15:00:00Z", "2025-03-14T15:00:00Z"},
             {"Asia/Tokyo", "2025-03-14", "2025-03-16", "20250314", "20250316", "2025-03-13T15:00:00Z", "2025-03-15T15:00:00Z"},
             {"Asia/Tokyo", "2025-03-14T10:00:00+09:00", "2025-03-15T10:00:00+09:00", "20250314", "20250316",
              "2025-03-13T15:00:00Z", "2025-03-15T15:00:00Z"},
             // 20:00 UTC is already the next day in Tokyo.
             {"Asia/Tokyo", "2025-03-13T20:00:00Z", "2025-03-13T20:00:00Z", "20250314", "20250315", "2025-03-13T15:00:00Z",
              "2025-03-14T15:00:00Z"},
             // An end on a later local day than its UTC day, and on an earlier one.
             {"Asia/Tokyo", "2025-03-14", "2025-03-15T08:00:00+09:00", "20250314", "20250316", "2025-03-13T15:00:00Z",
              "2025-03-15T15:00:00Z"},
             {"America/New_York", "2025-03-14", "2025-03-15T23:30:00-04:00", "20250314", "20250316", "2025-03-14T04:00:00Z",
              "2025-03-16T04:00:00Z"},
             {"America/New_York", "2025-03-14", "2025-03-14", "20250314", "20250315", "2025-03-14T04:00:00Z",
              "2025-03-15T04:00:00Z"},
         }) {
        // A fresh store for each case, so that the single record listed below is this case's
        // event.
        TempStore store;
        fs::path dir = store.collection("local", "calendar");
        Result run = store.run({"add-event", "--calendar", "calendar", "--title", "Off", "--all-day", "1", "--start", c.start,
                                "--end", c.end},
                               c.tz);
        ASSERT_EQ(run.status, 0) << run.err;
        std::string uid = json::parse(run.out)["event_id"];
        std::vector<std::string> lines = unfolded(readFile(dir / (uid + ".ics")));
        EXPECT_NE(std::find(lines.begin(), lines.end(), "DTSTART;VALUE=DATE:" + c.dtstart), lines.end()) << c.start << " in " << c.tz;
        EXPECT_NE(std::find(lines.begin(), lines.end(), "DTEND;VALUE=DATE:" + c.dtend), lines.end()) << c.end << " in " << c.tz;
        // DATE values carry no zone, so the listing must run in the case's zone to give the
        // expected midnights.
        json records = json::parse(store.run({"events", "--start", "2025-03-01", "--end", "2025-04-01", "--settle", "0"},
                                             c.tz).out);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0]["all_day"], true);
        EXPECT_EQ(records[0]["start"], c.listedStart);
        EXPECT_EQ(records[0]["end"], c.listedEnd);
    }
}

TEST(AddEventVdir, RefusedSavesWriteNothing) {
    TempStore store;
    fs::path dir = store.collection("local", "calendar");
    store.collection("local", "archive", {{"readonly", ""}});
    store.collection("feeds", "holidays");
    // Read-only comes about in two ways here: a readonly file in the collection itself, or the
    // type "subscribed" set for the whole account.
    store.accountFile("feeds", ".type", "subscribed\n");

    Result inverted = store.run({"add-event", "--calendar", "calendar", "--title", "Backwards", "--start",
                                 "2025-03-01T10:00:00Z", "--end", "2025-03-01T09:59:59Z"});
    EXPECT_EQ(inverted.out, "");
    EXPECT_EQ(inverted.err, "tovrin-ek: could not save event: Error Domain=TovrinStoreErrorDomain Code=1 "
                            "\"The start date must be before the end date.\"\n");
    EXPECT_EQ(inverted.status, 1);
    // Read-only calendars are refused while the name is looked up, with a message that differs
    // from the store's own refusal further down.
    for (const char* name : {"archive", "holidays"}) {
        Result readOnly = store.run({"add-event", "--calendar", name, "--title", "T", "--start", "2025-03-01", "--end",
                                     "2025-03-01"});
        EXPECT_EQ(readOnly.err, std::string("tovrin-ek: no writable calendar named '") + name + "'\n");
        EXPECT_EQ(readOnly.status, 1);
    }
    EXPECT_TRUE(entries(dir).empty());
    EXPECT_EQ(entries(store.root() / "local" / "archive"), std::vector<fs::path>{"readonly"});

    // The store itself refuses a read-only calendar, whoever asks.
    ek::vdir::VdirStore vdir(store.root());
    ek::Event event;
    event.calendar = ek::Calendar{"local/archive", "archive", std::nullopt, true};
    // Equal dates are not inverted, so the refusal expected below is the one for the calendar and
    // not the one for the dates.
    event.startDate = event.endDate = ek::Instant{};
    std::optional<ek::StoreError> error;
    EXPECT_FALSE(vdir.saveEvent(event, error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "Error Domain=TovrinStoreErrorDomain Code=2 \"The calendar is read-only.\"");
    EXPECT_EQ(entries(store.root() / "local" / "archive"), std::vector<fs::path>{"readonly"});
}

// iCalendar keeps line feeds but has no carriage returns; invalid UTF-8
// cannot be stored. The receipt shows the title as stored.
TEST(AddEventVdir, TitleAsStored) {
    TempStore store;
    store.collection("local", "calendar");
    Result run = store.run({"add-event", "--calendar", "calendar", "--title", "a\r\nb\rc\xff", "--start", "2025-03-01",
                            "--end", "2025-03-01"});
    ASSERT_EQ(run.status, 0) << run.err;
    // CRLF becomes one line feed, a lone CR becomes another, and the byte 0xff turns into U+FFFD,
    // which is EF BF BD in UTF-8.
    EXPECT_EQ(json::parse(run.out)["title"], "a\nb\nc\xef\xbf\xbd");
    json records = json::parse(store.run({"events", "--start", "2025-03-01", "--end", "2025-03-02", "--settle", "0"}).out);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["title"], "a\nb\nc\xef\xbf\xbd");
}

}  // namespace
