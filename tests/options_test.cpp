// Option lookup, the two date forms and JSON output, in-process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "ek/options.h"
#include "ek/output.h"
#include "ek/text.h"

namespace {

using ek::option;

// These tests call the option, date, output and text functions directly and compare returned
// values or captured output; calls that end the process run in a child, checked by exit status and
// standard error. Dates are mostly compared as UTC text, which makes instants from different zones
// comparable. This helper changes the zone for the whole process, and tzset makes the C library
// take up the new TZ. The setting outlasts the test, so a test that depends on local time must set
// its zone first.
void useZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
}

// The scan looks for "--" plus the name and returns the next argument, whatever it looks like. It
// does not skip values: in "--title --list --list Groceries" the list option matches the word that
// is also title's value, and so yields the second "--list". A key in last place has no value,
// while an empty argument is one.
TEST(Option, FindsTheArgumentAfterTheFirstExactKey) {
    struct Case { std::vector<std::string> args; const char* name; std::optional<std::string> value; };
    for (const Case& c : std::vector<Case>{
             {{"reminders", "--list", "A", "--list", "B"}, "list", "A"},
             {{"add-reminder", "--title", "--list", "--list", "Groceries"}, "title", "--list"},
             {{"add-reminder", "--title", "--list", "--list", "Groceries"}, "list", "--list"},
             {{"add-reminder", "--list", "x", "--title"}, "title", std::nullopt},
             {{"reminders", "--list=Groceries"}, "list", std::nullopt},
             {{"reminders", "--List", "A"}, "list", std::nullopt},
             {{"reminders", "--list", ""}, "list", ""},
             {{"reminders"}, "list", std::nullopt},
             {{"--list", "A"}, "list", "A"},
         }) {
        EXPECT_EQ(option(c.name, c.args), c.value) << c.name;
    }
}

// Parses and formats again, so texts with different offsets can be compared in their UTC form;
// text the parser refuses gives no value.
std::optional<std::string> isoOf(const std::string& text) {
    auto date = ek::isoFormatter.dateFromString(text);
    if (!date) return std::nullopt;
    return ek::isoFormatter.stringFromDate(*date);
}

TEST(Dates, InternetDateTimesNameOneInstant) {
    // Berlin is an hour ahead of UTC on this date, so a local zone leaking into the parsing or the
    // output would shift the results.
    useZone("Europe/Berlin");
    EXPECT_EQ(isoOf("2025-03-01T08:30:00Z"), "2025-03-01T08:30:00Z");
    // 09:30 at +01:00 is 08:30 UTC, and so is 03:30 at -05:00 below.
    EXPECT_EQ(isoOf("2025-03-01T09:30:00+01:00"), "2025-03-01T08:30:00Z");
    EXPECT_EQ(isoOf("2025-03-01T03:30:00-05:00"), "2025-03-01T08:30:00Z");
    EXPECT_EQ(isoOf("2024-02-29T23:59:59+00:00"), "2024-02-29T23:59:59Z");
    // The form is strict: a zone is required and its offset needs a colon, the day must exist,
    // hours end at 23, and fractions, outer spaces, single digits and a space for the T are
    // refused.
    for (const char* bad : {"2025-03-01", "2025-03-01T08:30:00", "2025-03-01T08:30:00+0100", "2025-02-30T08:30:00Z",
                            "2025-03-01T24:00:00Z", "2025-03-01T08:30:00.5Z", " 2025-03-01T08:30:00Z",
                            "2025-03-01T08:30:00Z ", "2025-3-01T08:30:00Z", "2025-03-01 08:30:00Z", ""}) {
        EXPECT_EQ(isoOf(bad), std::nullopt) << bad;
    }
}

// Written field by field as printf's "%04d" and "%02d" would: years before
// 1000 keep their zeros, later than 9999 grow, before year 1 take a sign.
TEST(Dates, TimestampsOfYearsOutsideFourDigits) {
    using namespace std::chrono;
    // The sign takes up one of the four places, so -5 becomes "-005", while -1234 needs five
    // characters.
    struct Case { int year; const char* text; };
    for (const Case& c : std::vector<Case>{{1970, "1970-01-01T00:00:00Z"}, {500, "0500-01-01T00:00:00Z"},
                                           {1, "0001-01-01T00:00:00Z"}, {0, "0000-01-01T00:00:00Z"},
                                           {-5, "-005-01-01T00:00:00Z"}, {-1234, "-1234-01-01T00:00:00Z"},
                                           {10000, "10000-01-01T00:00:00Z"}}) {
        ek::Instant instant = sys_days{year{c.year} / January / 1};
        EXPECT_EQ(ek::isoFormatter.stringFromDate(instant), c.text) << c.year;
    }
    // 86399 is 23 * 3600 + 59 * 60 + 59, the last second of the day and the last one with a
    // four-digit year.
    EXPECT_EQ(ek::isoFormatter.stringFromDate(sys_days{year{9999} / December / 31} + seconds{86399}),
              "9999-12-31T23:59:59Z");
}

TEST(Dates, DaysAreLocalMidnight) {
    // The start of a day is written in UTC. Berlin is at +01:00 in March, so its day begins at
    // 23:00 the evening before; New York is at -04:00 in July, so its day begins at 04:00.
    struct Case { const char* tz; const char* day; const char* instant; };
    for (const Case& c : std::vector<Case>{
             {"UTC", "2025-03-01", "2025-03-01T00:00:00Z"},
             {"Europe/Berlin", "2025-03-01", "2025-02-28T23:00:00Z"},
             {"America/New_York", "2025-07-01", "2025-07-01T04:00:00Z"},
             // Midnight did not exist there: the day starts at 01:00 local.
             {"America/Sao_Paulo", "2018-11-04", "2018-11-04T03:00:00Z"},
             // Midnight came twice there: the day starts at the first.
             {"America/Havana", "2025-11-02", "2025-11-02T04:00:00Z"},
             // The standard offset moved from +05:30 to +05:45, skipping 00:00 to 00:15.
             {"Asia/Kathmandu", "1986-01-01", "1985-12-31T18:30:00Z"},
             // Past 2262, where the system clock's nanoseconds end.
             {"UTC", "3000-01-01", "3000-01-01T00:00:00Z"},
             {"Europe/Berlin", "9999-12-31", "9999-12-30T23:00:00Z"},
         }) {
        useZone(c.tz);
        EXPECT_EQ(ek::isoFormatter.stringFromDate(ek::parseDate(c.day)), c.instant) << c.tz;
        // The way back must give the same day, also where the day starts at 01:00 or has two
        // midnights.
        EXPECT_EQ(ek::dayFormatter.stringFromDate(ek::parseDate(c.day)), c.day) << c.tz;
    }
    useZone("UTC");
    for (const char* bad : {"2025-02-29", "2025-13-01", "2025-3-1", "20250301", "2025-03-01x", "tomorrow"}) {
        // dateFromString reports bad text by an empty result, where parseDate ends the process.
        EXPECT_EQ(ek::dayFormatter.dateFromString(bad), std::nullopt) << bad;
    }
}

// A local wall time is read as a zoned one is (RFC 5545): of two, the
// first; one that a change skips moves forward by the change.
TEST(Dates, LocalWallTimesReadAsZonedOnes) {
    // Berlin has 02:30 twice on 26 October; the first is at +02:00, hence 00:30 UTC. On 30 March
    // it has none: read with the earlier offset +01:00 it is 01:30 UTC, which local clocks show as
    // 03:30.
    struct Case { const char* tz; int year, month, day, hour, minute; const char* instant; };
    // Lord Howe moves its clocks by half an hour, so a fixed hour would be wrong. 01:45 in April
    // is first met at +11:00, giving 14:45 UTC the day before. 02:15 in October is skipped and
    // read at +10:30, giving 15:45 UTC, or 02:45 on the new clock.
    for (const Case& c : std::vector<Case>{
             {"Europe/Berlin", 2025, 10, 26, 2, 30, "2025-10-26T00:30:00Z"},
             {"Europe/Berlin", 2025, 3, 30, 2, 30, "2025-03-30T01:30:00Z"},
             {"Australia/Lord_Howe", 2025, 4, 6, 1, 45, "2025-04-05T14:45:00Z"},
             {"Australia/Lord_Howe", 2025, 10, 5, 2, 15, "2025-10-04T15:45:00Z"},
         }) {
        useZone(c.tz);
        EXPECT_EQ(ek::isoFormatter.stringFromDate(ek::localTime(c.year, c.month, c.day, c.hour, c.minute)), c.instant) << c.tz;
    }
}

TEST(Dates, DayOfAnInstantIsTheLocalDay) {
    // 20:00 UTC is already 05:00 the next morning in Tokyo at +09:00.
    useZone("Asia/Tokyo");
    EXPECT_EQ(ek::dayFormatter.stringFromDate(*ek::isoFormatter.dateFromString("2025-03-01T20:00:00Z")), "2025-03-02");
    // 05:00 UTC is still 21:00 the day before at -08:00. The year 2500 checks that local days also
    // work beyond the range of a nanosecond clock.
    useZone("America/Los_Angeles");
    EXPECT_EQ(ek::dayFormatter.stringFromDate(*ek::isoFormatter.dateFromString("2025-03-01T05:00:00Z")), "2025-02-28");
    EXPECT_EQ(ek::dayFormatter.stringFromDate(*ek::isoFormatter.dateFromString("2500-06-01T05:30:00Z")), "2500-05-31");
}

TEST(Dates, UnreadableTextFailsTheRunNamingIt) {
    // parseDate exits on bad text, so each call runs in a child process. StrEq compares the whole
    // of standard error, and empty text still shows its quotes.
    EXPECT_EXIT(ek::parseDate("tomorrow"), testing::ExitedWithCode(1),
                testing::StrEq("tovrin-ek: cannot parse date 'tomorrow'\n"));
    EXPECT_EXIT(ek::parseDate(""), testing::ExitedWithCode(1), testing::StrEq("tovrin-ek: cannot parse date ''\n"));
}

TEST(Output, EmitSortsKeysAtEveryDepthAndEndsWithOneNewline) {
    // The keys are given unsorted, at both depths. A braced list whose items are all pairs
    // starting with a string becomes an object, which is why the empty list needs array().
    ek::Value value = {{"title", "a \"quoted\" \\ line\nbreak é 🎉"},
                       {"organizer", {{"email", "x@y"}, {"current_user", false}}},
                       {"all_day", true},
                       {"none", nullptr},
                       {"list", ek::Value::array()}};
    testing::internal::CaptureStdout();
    ek::emit(value);
    std::string out = testing::internal::GetCapturedStdout();
    // Quotes, backslashes and newlines are escaped, but é and the emoji go out as plain UTF-8.
    EXPECT_EQ(out,
              "{\n  \"all_day\": true,\n  \"list\": [],\n  \"none\": null,\n"
              "  \"organizer\": {\n    \"current_user\": false,\n    \"email\": \"x@y\"\n  },\n"
              "  \"title\": \"a \\\"quoted\\\" \\\\ line\\nbreak é 🎉\"\n}\n");
    EXPECT_EQ(ek::Value::parse(out), value);
}

TEST(Output, InvalidUtf8BecomesReplacementCharacters) {
    testing::internal::CaptureStdout();
    // A lone e9 opens a UTF-8 sequence that the space does not continue. Only that byte is
    // replaced; the space stays.
    ek::emit(ek::Value::array({"Caf\xe9 ok"}));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[\n  \"Caf\xef\xbf\xbd ok\"\n]\n");
    // The literals are split because a hex escape takes in every hex digit after it, and b is one.
    EXPECT_EQ(ek::validUtf8("a\xff" "b"), "a\xef\xbf\xbd" "b");
}

TEST(Output, EmitEachWritesTheBytesOfTheWholeList) {
    // Texts copied as they are and texts the writer escapes or mends, flags,
    // null and nested values, and a record without fields.
    ek::Record record;
    // Fields are added in the sorted order of their keys, the order in which emit writes them.
    record.flag("all_day", false);
    record.value("list", ek::Value::array());
    record.value("nested", ek::Value::array({1, ek::Value::array({"a"}), ek::Value::object()}));
    record.value("none", nullptr);
    record.value("organizer", {{"email", "x@y"}, {"current_user", true}});
    record.text("plain", "A plain line: ~ {} [] / 2025-03-14T09:00:00Z");
    record.flag("recurring", true);
    for (auto [key, text] : std::initializer_list<std::pair<const char*, const char*>>{
             {"text1", "say \"hi\""}, {"text2", "back\\slash"}, {"text3", "two\nlines"}, {"text4", "Caf\xe9"},
             {"text5", "caf\xc3\xa9 \xf0\x9f\x8e\x89"}, {"text6", "del\x7f"}, {"text7", ""}})
        record.text(key, text);
    // Indexed by i % 3, so a record without fields stands between full ones. A count of 0 gives
    // the empty list, 1 a single full record, and 3 one whole round.
    std::vector<ek::Record> records{record, ek::Record{}, record};
    // A long list goes out in pieces: 400 records are some 200 KB.
    for (size_t count : {0, 1, 3, 400}) {
        // The expected bytes come from emit on the same records as one array, so the two writers
        // are held to each other and not to a text kept here.
        ek::Value list = ek::Value::array();
        for (size_t i = 0; i < count; ++i) list.push_back(records[i % 3].object());
        testing::internal::CaptureStdout();
        ek::emit(list);
        std::string whole = testing::internal::GetCapturedStdout();
        // GoogleTest allows one capture of standard output at a time, so the first is fetched
        // before this one starts.
        testing::internal::CaptureStdout();
        ek::emitEach(count, [&records](size_t i) { return records[i % 3]; });
        EXPECT_EQ(testing::internal::GetCapturedStdout(), whole);
    }
}

TEST(Output, FailWritesOneLineToStandardErrorOnly) {
    // The message goes out as it is, inner newline included, with one newline added and no program
    // name in front.
    EXPECT_EXIT(ek::fail("two\nlines"), testing::ExitedWithCode(1), testing::StrEq("two\nlines\n"));
}

// Composed and decomposed accents are equal in either argument order, while case and trailing
// spaces still count.
TEST(Text, CanonicalEquivalenceWithoutFolding) {
    EXPECT_TRUE(ek::canonicallyEqual("Caf\xc3\xa9", "Cafe\xcc\x81"));
    EXPECT_TRUE(ek::canonicallyEqual("Cafe\xcc\x81", "Caf\xc3\xa9"));
    EXPECT_FALSE(ek::canonicallyEqual("groceries", "Groceries"));
    EXPECT_FALSE(ek::canonicallyEqual("Groceries ", "Groceries"));
    EXPECT_FALSE(ek::canonicallyEqual("\xef\xac\x81", "fi"));  // a compatibility ligature is not canonical
    EXPECT_TRUE(ek::canonicallyEqual("a\xff", "a\xef\xbf\xbd"));  // as the store keeps a title typed with a bad byte
}

TEST(Text, FirstCharactersNeverSplitsACluster) {
    // 596 letters leave room for four clusters: a thumb with a skin tone, a flag of two code
    // points, an e with a combining accent, and a family of four joined by U+200D.
    std::string text(596, 'x');
    text += "\U0001F44D\U0001F3FD\U0001F1E9\U0001F1EAe\u0301\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";
    EXPECT_EQ(ek::firstCharacters(text, 600), text);  // exactly 600 clusters
    // Another flag makes 601 clusters. It has to go as a whole, since cutting between its two code
    // points would leave half a flag.
    std::string longer = text + "\U0001F1EB\U0001F1F7";
    EXPECT_EQ(ek::firstCharacters(longer, 600), text);
    // The limit counts clusters, not bytes or code points: one cluster here is two code points in
    // three bytes.
    EXPECT_EQ(ek::firstCharacters("e\u0301e\u0301", 1), "e\u0301");
    EXPECT_EQ(ek::firstCharacters("", 600), "");
}

TEST(Text, PercentDecoding) {
    EXPECT_EQ(ek::percentDecoded("jane%40example.org"), "jane@example.org");
    // A plus sign stays a plus and is not read as a space, as it would be in form data.
    EXPECT_EQ(ek::percentDecoded("a+b%2Bc"), "a+b+c");
    // Two escapes together make one character, so UTF-8 can only be judged after decoding.
    EXPECT_EQ(ek::percentDecoded("J%C3%BCrgen"), "J\xc3\xbcrgen");
    EXPECT_EQ(ek::percentDecoded("bad%4"), std::nullopt);
    EXPECT_EQ(ek::percentDecoded("bad%zz"), std::nullopt);
    // A well-formed escape, but the decoded byte is not UTF-8. The result is then empty; no
    // replacement character is put in, unlike in validUtf8.
    EXPECT_EQ(ek::percentDecoded("%FF"), std::nullopt);
}

}  // namespace
