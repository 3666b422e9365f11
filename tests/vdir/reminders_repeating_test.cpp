// Repeating to-dos end to end: one reminder due on its first open
// occurrence; completing it completes that occurrence alone and the series
// goes on, as Apple Reminders, Thunderbird and todoman write and read it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "support/items.h"
#include "support/run.h"

using namespace tovrin::test;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The due day `reminders` lists for the one to-do, or "" when it lists none.
std::string dueListed(const TasksStore& store, const std::string& tz) {
    // A series is listed once, for its first open occurrence, so a second record is a failure. The
    // expectation is not fatal and the check goes on with the first record. A to-do listed without
    // a due gives "(none)", which keeps it apart from the "" of a list with nothing open.
    json open = parsed(store.run({"reminders", "--list", "Tasks"}, tz));
    EXPECT_LE(open.size(), 1u) << open.dump();
    if (open.empty()) return "";
    EXPECT_EQ(open[0]["id"], "acct/tasks/t");
    return open[0].value("due", "(none)");
}

TEST(RepeatingReminders, CompletingOneOccurrenceLeavesTheNextOpen) {
    // One to-do file and what the commands must report on it. The words END:VTODO and BEGIN:VTODO
    // inside the lines close the series and open a second component, so one list of lines can hold
    // the series and an occurrence of its own.
    struct Case {
        const char* name;
        std::vector<std::string> lines;  // a series, and VTODOs of its own occurrences after it
        std::string tz;
        // Three entries in each case, indexed by the number of completions made so far.
        std::vector<std::string> dues;  // listed first, after one completion, after two; "": none listed
        // Two for the completions made here, plus one where the file already holds a completed
        // occurrence.
        size_t completions;             // listed by completed at the end
    };
    // In the first case 20:00 in New York on 1 March is 02:00 in Berlin on 2 March, hence the
    // later day. In the second, a step of 24 hours instead of a wall-clock day would turn 23:30 on
    // 8 March into 00:30 on 10 March and skip the 9th. The weekly starts 3, 6 and 10 March are due
    // on 4, 7 and 11. The EXDATE takes 2 March out of the three days COUNT yields, without a
    // fourth taking its place, so the RDATE on the 10th follows the 3rd.
    for (const Case& c : std::vector<Case>{
             {"daily at a zoned time, as Apple Reminders writes it",
              {"UID:t", "SUMMARY:T", "DTSTART;TZID=America/New_York:20250301T200000",
               "DUE;TZID=America/New_York:20250301T200000", "RRULE:FREQ=DAILY"},
              "Europe/Berlin", {"2025-03-02", "2025-03-03", "2025-03-04"}, 2},
             {"daily late in the evening across the change to summer time, on the zone's wall clock",
              {"UID:t", "SUMMARY:T", "DTSTART;TZID=America/New_York:20250308T233000",
               "DUE;TZID=America/New_York:20250308T233000", "RRULE:FREQ=DAILY;UNTIL=20250311T033000Z"},
              "America/New_York", {"2025-03-08", "2025-03-09", "2025-03-10"}, 2},
             {"weekly on Monday and Thursday, due a day after each start",
              {"UID:t", "SUMMARY:T", "DTSTART;VALUE=DATE:20250303", "DUE;VALUE=DATE:20250304",
               "RRULE:FREQ=WEEKLY;BYDAY=MO,TH"},
              "UTC", {"2025-03-04", "2025-03-07", "2025-03-11"}, 2},
             {"a COUNT, and no DTSTART",
              {"UID:t", "SUMMARY:T", "DUE:20250301T120000Z", "RRULE:FREQ=DAILY;COUNT=2"},
              "Asia/Tokyo", {"2025-03-01", "2025-03-02", ""}, 2},
             {"an UNTIL, due by DURATION",
              {"UID:t", "SUMMARY:T", "DTSTART;VALUE=DATE:20250301", "DURATION:P2D",
               "RRULE:FREQ=WEEKLY;UNTIL=20250308"},
              "America/New_York", {"2025-03-03", "2025-03-10", ""}, 2},
             {"RDATEs alone, no rule",
              {"UID:t", "SUMMARY:T", "DTSTART:20250301T090000Z", "DUE:20250301T100000Z",
               "RDATE:20250305T090000Z,20250310T090000Z"},
              "UTC", {"2025-03-01", "2025-03-05", "2025-03-10"}, 2},
             {"an EXDATE, and an RDATE after the rule's end",
              {"UID:t", "SUMMARY:T", "DTSTART:20250301T090000Z", "DUE:20250301T100000Z", "RRULE:FREQ=DAILY;COUNT=3",
               "EXDATE:20250302T090000Z", "RDATE:20250310T090000Z"},
              "UTC", {"2025-03-01", "2025-03-03", "2025-03-10"}, 2},
             {"one occurrence completed already, as Thunderbird writes it",
              {"UID:t", "SUMMARY:T", "DTSTART;TZID=Europe/Berlin:20250301T090000",
               "DUE;TZID=Europe/Berlin:20250301T100000", "RRULE:FREQ=DAILY;INTERVAL=2", "END:VTODO", "BEGIN:VTODO",
               "UID:t", "SUMMARY:T", "RECURRENCE-ID;TZID=Europe/Berlin:20250301T090000",
               "DTSTART;TZID=Europe/Berlin:20250301T090000", "DUE;TZID=Europe/Berlin:20250301T100000",
               "STATUS:COMPLETED", "COMPLETED:20250301T083000Z"},
              "Europe/Berlin", {"2025-03-03", "2025-03-05", "2025-03-07"}, 3},
             {"the last occurrence with a VTODO of its own that moved its due",
              {"UID:t", "SUMMARY:T", "DTSTART;VALUE=DATE:20250301", "DUE;VALUE=DATE:20250301",
               "RRULE:FREQ=DAILY;COUNT=2", "END:VTODO", "BEGIN:VTODO", "UID:t", "SUMMARY:T",
               "RECURRENCE-ID;VALUE=DATE:20250302", "DTSTART;VALUE=DATE:20250302", "DUE;VALUE=DATE:20250305"},
              "UTC", {"2025-03-01", "2025-03-05", ""}, 2},
         }) {
        SCOPED_TRACE(c.name);
        TasksStore store;
        store.item("t.ics", todo(c.lines));
        // The same id is completed both times: it names the series, and the completion goes to
        // whichever occurrence is first open. Each round looks at the due before it completes, so
        // the state after the second completion is left to the check below the loop.
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(dueListed(store, c.tz), c.dues[i]) << "after " << i << " completions";
            // The whole answer is compared: it gives the id and title, and no word of which
            // occurrence was completed.
            EXPECT_EQ(parsed(store.run({"complete-reminder", "--id", "acct/tasks/t"}, c.tz)),
                      json({{"completed", "acct/tasks/t"}, {"title", "T"}}));
        }
        EXPECT_EQ(dueListed(store, c.tz), c.dues[2]) << "after 2 completions";
        // The window is wide enough for the stamps this run writes as well as the one from 2025
        // that a case brings along.
        json done = parsed(store.run({"completed", "--list", "Tasks", "--start", "2000-01-01", "--end", "2100-01-01"}, c.tz));
        // A wrong number ends the whole test here, so later cases do not run.
        ASSERT_EQ(done.size(), c.completions) << done.dump();
        for (const json& record : done) {
            EXPECT_EQ(record["title"], "T");
            // Completion times are printed in UTC to the second, whatever zone the case runs in.
            EXPECT_TRUE(std::regex_match(record["completed"].get<std::string>(),
                                         std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ")));
        }
        // Only the case with an occurrence completed beforehand expects three. Its own time must
        // survive both later completions, and it sorts first because it is the earliest.
        if (c.completions == 3) {
            EXPECT_EQ(done[0]["completed"], "2025-03-01T08:30:00Z");
        }
    }
}

// The golden file: the series moved to its next occurrence (COUNT kept in
// step), the completed occurrence a VTODO of its own after it, and every
// other line as it was, in the file's own line ends.
TEST(RepeatingReminders, CompletionWritesTheOccurrenceAndMovesTheSeries) {
    std::string crlf = readFile(fs::path(TOVRIN_FIXTURES) / "reminders" / "repeating-todo.ics");
    // One expected file serves both rounds: it is compared as it stands for CRLF input and with
    // its line ends reduced for LF input.
    std::string expected = readFile(fs::path(TOVRIN_FIXTURES) / "reminders" / "repeating-todo-completed.ics");
    for (const std::string& original : {crlf, lfOnly(crlf)}) {
        TasksStore store;
        fs::path file = store.tasks / "t.ics";
        writeFile(file, original);
        // A mode set on purpose shows whether the rewritten file takes over the old one's mode or
        // gets one of its own.
        fs::permissions(file, fs::perms(0640));
        EXPECT_EQ(parsed(store.run({"complete-reminder", "--id", "acct/tasks/t"}, "Europe/Berlin"))["title"],
                  "Tabletten nehmen");
        std::string text = readFile(file);
        // The time of completion differs from run to run, so it is taken from the result and put
        // into the expected text. Without a stamp there is nothing to compare.
        ASSERT_NE(completionStamp(text), "");
        std::string want = golden(expected, completionStamp(text));
        EXPECT_EQ(text, original == crlf ? want : lfOnly(want));
        EXPECT_EQ(fs::status(file).permissions(), fs::perms(0640));
        // The to-do stays open under the same id, now due on the next day, with its title and
        // notes unchanged.
        EXPECT_EQ(parsed(store.run({"reminders", "--list", "Tasks"}, "Europe/Berlin")),
                  json::array({{{"id", "acct/tasks/t"}, {"title", "Tabletten nehmen"}, {"due", "2025-03-02"},
                                {"notes", "Eine morgens, eine abends \xe2\x80\x93 mit viel Wasser; nicht auf leeren "
                                          "Magen, und nie zusammen mit Kaffee."}}}));
    }
}

// Files no rule makes sense of are read one clear way, and a completion
// either completes them plainly or fails with the file as it was.
TEST(RepeatingReminders, BadRulesReadClearlyAndCompletePlainlyOrNotAtAll) {
    // Both times are on 1 March in UTC, the zone the listings below use.
    const std::string start = "DTSTART:20250301T090000Z", due = "DUE:20250301T100000Z";
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::string dueBefore, dueAfter;  // listed before and after the completion; "": none listed
        // The complete error output, line end included; it also decides the expected exit status.
        std::string error;          // the completion's failure, or "" when it succeeds
        // Success does not imply a change: with its COUNT used up, the series has no open
        // occurrence, so the completion succeeds and writes nothing.
        bool changes;               // whether the completion changes the file
    };
    // 30 February never comes, so the first two rules yield no day at all; such a to-do still
    // counts as one due on its DUE, and one completion closes it. The stray override is for 12:00Z
    // while the rule's occurrence is at 09:00Z, so 1 March stays open and its completion moves the
    // series to the 2nd.
    for (const Case& c : std::vector<Case>{
             {"a rule that never yields", {"UID:t", start, due, "RRULE:FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30"},
              "2025-03-01", "", "", true},
             {"a rule finer than a day that never yields", {"UID:t", start, due, "RRULE:FREQ=SECONDLY;BYMONTH=2;BYMONTHDAY=30"},
              "2025-03-01", "", "", true},
             {"an UNTIL before DTSTART", {"UID:t", start, due, "RRULE:FREQ=DAILY;UNTIL=20250101T000000Z"},
              "2025-03-01", "", "", true},
             {"a COUNT of nothing", {"UID:t", start, due, "RRULE:FREQ=DAILY;COUNT=0"}, "2025-03-01", "", "", true},
             {"an override for an occurrence the rule lacks",
              {"UID:t", start, due, "RRULE:FREQ=DAILY", "END:VTODO", "BEGIN:VTODO", "UID:t",
               "RECURRENCE-ID:20250301T120000Z", "STATUS:COMPLETED", "COMPLETED:20250301T130000Z"},
              "2025-03-01", "2025-03-02", "", true},
             {"a COUNT used up",
              {"UID:t", start, due, "RRULE:FREQ=DAILY;COUNT=1", "END:VTODO", "BEGIN:VTODO", "UID:t",
               "RECURRENCE-ID:20250301T090000Z", "STATUS:COMPLETED", "COMPLETED:20250301T130000Z"},
              "", "", "", false},
             {"a series whose RECURRENCE-ID does not parse",
              {"UID:t", "RECURRENCE-ID:20250301T090000Z", start, due, "END:VTODO", "BEGIN:VTODO", "UID:t",
               "RECURRENCE-ID:not a time", start, due},
              "2025-03-01", "2025-03-01",
              "tovrin-ek: could not complete reminder: Error Domain=TovrinStoreErrorDomain Code=7 \"The item is "
              "written in a way the completion cannot follow.\"\n",
              false},
         }) {
        SCOPED_TRACE(c.name);
        TasksStore store;
        std::string text = todo(c.lines);
        store.item("t.ics", text);
        EXPECT_EQ(dueListed(store, "UTC"), c.dueBefore);
        Result run = store.run({"complete-reminder", "--id", "acct/tasks/t"});
        EXPECT_EQ(run.err, c.error);
        EXPECT_EQ(run.status, c.error.empty() ? 0 : 1);
        // The file is compared byte for byte, so even a rewrite that only touched a stamp would
        // count as a change.
        EXPECT_EQ(readFile(store.tasks / "t.ics") != text, c.changes);
        EXPECT_EQ(dueListed(store, "UTC"), c.dueAfter);
    }
}

}  // namespace
