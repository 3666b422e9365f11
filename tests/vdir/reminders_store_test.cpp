// Reminders end to end on fixture stores: reading to-dos that other clients
// wrote, adding and completing them in place, and the failures of the four
// reminder commands that take items.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "ek/store/vdir/vdir_store.h"
#include "support/items.h"
#include "support/run.h"

using namespace tovrin::test;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Each item below covers one way a to-do may be written; the single listing further down checks
// them all together, in order.
TEST(ReadReminders, OpenOnesInDueThenTitleOrderWithTheirDueDays) {
    TasksStore store;
    store.item("a.ics", todo({"UID:a", "SUMMARY:Zeta", "DUE;VALUE=DATE:20250301"}));
    // 23:30 in Berlin is 22:30Z, still 1 March on the local calendar the command prints.
    store.item("b.ics", todo({"UID:b", "SUMMARY:Late", "DUE;TZID=Europe/Berlin:20250301T233000"}));
    // The escaped comma, semicolon and line break must come out as plain characters in the notes.
    store.item("c.ics", todo({"UID:c", "SUMMARY:Beta", "DESCRIPTION:one\\, two\\nthree \\; four"}));
    // With nothing but a UID the to-do is still open, and its title and notes are empty strings.
    store.item("d.ics", todo({"UID:d"}));
    // Three ways of not being open: a completed STATUS without a time, a cancelled one, and a
    // COMPLETED time without any STATUS.
    store.item("e.ics", todo({"UID:e", "SUMMARY:Done", "STATUS:COMPLETED"}));
    store.item("f.ics", todo({"UID:f", "SUMMARY:Dropped", "STATUS:CANCELLED"}));
    store.item("g.ics", todo({"UID:g", "SUMMARY:Done too", "COMPLETED:20250101T000000Z"}));
    // This one has bare LF line ends and a STATUS that means begun but not done, so it is listed.
    store.item("h.ics", todo({"UID:h", "SUMMARY:Noon", "DUE:20250301T120000Z", "STATUS:IN-PROCESS"}, "\n"));
    // A zone only the item's own VTIMEZONE knows: 00:30 at +05:00 is 19:30Z the day before.
    store.item("i.ics", todo({"UID:i", "SUMMARY:Custom", "DUE;TZID=My Zone:20250302T003000"}, "\r\n",
                             "BEGIN:VTIMEZONE\r\nTZID:My Zone\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
                             "TZOFFSETFROM:+0500\r\nTZOFFSETTO:+0500\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"));
    // There is no month 13. The to-do is kept and listed as if it had no due, since dropping it
    // would hide it from its owner.
    store.item("j.ics", todo({"UID:j", "SUMMARY:Bad day", "DUE;VALUE=DATE:20251345"}));
    // Neither high byte is valid UTF-8 here, and JSON output must be, so each is printed as the
    // replacement character.
    store.item("k.ics", todo({"UID:k", "SUMMARY:Caf\xe9 \xff"}));
    // No DUE: DTSTART + DURATION is the due.
    store.item("l.ics", todo({"UID:l", "SUMMARY:Span", "DTSTART;VALUE=DATE:20250227", "DURATION:P2D"}));
    // Not to-dos: passed over, and left as they are.
    store.item("broken.ics", "BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nSUMMARY:cut off");
    store.item("event.ics", "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:ev\r\nSUMMARY:Party\r\n"
                            "DTSTART:20250301T100000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
    // A leading dot, or a name without the .ics ending, keeps a file out of the listing even when
    // its content is a good to-do.
    store.item(".hidden.ics", todo({"UID:hidden", "SUMMARY:Hidden"}));
    store.item("tmpabc123", todo({"UID:tmp", "SUMMARY:Half written"}));
    // Taken after the last item is in place, so the comparison below shows that listing writes
    // nothing.
    auto before = snapshot(store.root());

    Result run = store.run({"reminders", "--list", "Tasks"}, "Europe/Berlin");
    // Builds an expected record; an empty due leaves the key out, as the command does.
    auto open = [](const char* id, const char* title, const char* notes, const char* due) {
        json record = {{"id", std::string("acct/tasks/") + id}, {"title", title}, {"notes", notes}};
        if (*due) record["due"] = due;
        return record;
    };
    // All five dues fall on the same day, so the order comes from the instants behind them. Span
    // and Zeta both start at local midnight and are put in order by title; Noon is 12:00Z, Custom
    // 19:30Z and Late 22:30Z. To-dos without a usable due come last, by title, with the empty
    // title first.
    EXPECT_EQ(parsed(run), json::array({
                               open("l", "Span", "", "2025-03-01"),
                               open("a", "Zeta", "", "2025-03-01"),
                               open("h", "Noon", "", "2025-03-01"),
                               open("i", "Custom", "", "2025-03-01"),
                               open("b", "Late", "", "2025-03-01"),
                               open("d", "", "", ""),
                               open("j", "Bad day", "", ""),
                               open("c", "Beta", "one, two\nthree ; four", ""),
                               open("k", "Caf\xef\xbf\xbd \xef\xbf\xbd", "", ""),
                           }));
    EXPECT_EQ(snapshot(store.root()), before);

    // Keys sorted, "due" only where there is one.
    TasksStore one;
    one.item("x.ics", todo({"UID:x", "SUMMARY:Milk", "DUE;VALUE=DATE:20240501"}));
    one.item("y.ics", todo({"UID:y", "SUMMARY:Eggs"}));
    // The raw output is compared here, because parsing it would hide the indentation, the key
    // order and the final line end.
    EXPECT_EQ(one.run({"reminders", "--list", "Tasks"}).out,
              "[\n  {\n    \"due\": \"2024-05-01\",\n    \"id\": \"acct/tasks/x\",\n    \"notes\": \"\",\n"
              "    \"title\": \"Milk\"\n  },\n  {\n    \"id\": \"acct/tasks/y\",\n    \"notes\": \"\",\n"
              "    \"title\": \"Eggs\"\n  }\n]\n");
}

// The one item is completed, so it is not open, and its time in 2025 lies outside the 2024 window.
// Both commands find the list but nothing to print, which is a success with an empty array and not
// an error.
TEST(ReadReminders, EmptyListsPrintEmptyArrays) {
    TasksStore store;
    store.item("done.ics", todo({"UID:done", "STATUS:COMPLETED", "COMPLETED:20250301T080000Z"}));
    EXPECT_EQ(store.run({"reminders", "--list", "Tasks"}).out, "[]\n");
    EXPECT_EQ(store.run({"completed", "--list", "Tasks", "--start", "2024-01-01", "--end", "2024-12-31"}).out, "[]\n");
}

// The times sit on and around both edges of the window, one second before its start included.
TEST(ReadReminders, CompletedWithinAHalfOpenWindowInCompletionOrder) {
    TasksStore store;
    store.item("in2.ics", todo({"UID:1", "SUMMARY:Second", "STATUS:COMPLETED", "COMPLETED:20250301T180000Z"}));
    // A COMPLETED time is enough; no STATUS is needed to count as done.
    store.item("in1.ics", todo({"UID:2", "SUMMARY:First", "COMPLETED:20250301T080000Z"}));
    // 10:00 in Berlin is 09:00Z, which places it between First and Second.
    store.item("zoned.ics", todo({"UID:3", "SUMMARY:Zoned", "COMPLETED;TZID=Europe/Berlin:20250301T100000"}));
    // Exactly the start of the window, so it belongs to it. The next item is exactly the end and
    // does not, so two adjoining windows never report the same completion twice.
    store.item("start.ics", todo({"UID:4", "SUMMARY:At start", "COMPLETED:20250228T230000Z"}));
    store.item("end.ics", todo({"UID:5", "SUMMARY:At end", "COMPLETED:20250301T230000Z"}));
    store.item("early.ics", todo({"UID:6", "SUMMARY:Early", "COMPLETED:20250228T225959Z"}));
    // Completed, but at no known time, so it cannot be placed in a window and is left out.
    store.item("when.ics", todo({"UID:7", "SUMMARY:No time", "STATUS:COMPLETED"}));
    store.item("open.ics", todo({"UID:8", "SUMMARY:Open", "DUE;VALUE=DATE:20250301"}));

    // The local day 2025-03-01 in Berlin is [2025-02-28T23:00Z, 2025-03-01T23:00Z).
    for (const auto& args : {std::vector<std::string>{"completed", "--list", "Tasks", "--start", "2025-03-01", "--end", "2025-03-02"},
                             {"completed", "--end", "2025-03-02T00:00:00+01:00", "--start", "2025-02-28T23:00:00Z", "--list", "Tasks"}}) {
        // Both argument lists name the same window. Plain dates mean local midnight; the instants
        // are taken with the offset they carry, so midnight at +01:00 is 23:00Z. The options may
        // come in a different order.
        Result run = store.run(args, "Europe/Berlin");
        EXPECT_EQ(run.out,
                  "[\n  {\n    \"completed\": \"2025-02-28T23:00:00Z\",\n    \"title\": \"At start\"\n  },\n"
                  "  {\n    \"completed\": \"2025-03-01T08:00:00Z\",\n    \"title\": \"First\"\n  },\n"
                  "  {\n    \"completed\": \"2025-03-01T09:00:00Z\",\n    \"title\": \"Zoned\"\n  },\n"
                  "  {\n    \"completed\": \"2025-03-01T18:00:00Z\",\n    \"title\": \"Second\"\n  }\n]\n");
        EXPECT_EQ(run.status, 0);
    }
}

// The list holds one good to-do among files and names that must not pass for one. Every case has
// to fail with its own message, print nothing and change nothing.
TEST(ReminderCommands, FailuresInTheirOrderLeaveTheStoreAsItWas) {
    TasksStore store;
    store.item("a.ics", todo({"UID:a", "SUMMARY:A"}));
    store.item("broken.ics", "BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nSUMMARY:cut off");
    store.item("event.ics", "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:ev\r\nDTSTART:20250301T100000Z\r\n"
                            "END:VEVENT\r\nEND:VCALENDAR\r\n");
    // A complete to-do under the wrong file ending: even the full file name as id does not reach
    // it.
    store.item("notes.txt", todo({"UID:txt"}));
    // A readable to-do above the lists. Only an id that climbs out of its list with ".." could
    // name it, and such ids are refused.
    writeFile(store.root() / "secret.ics", todo({"UID:outside"}));
    // The link leads to a to-do that could be completed, but a link is not taken as an item
    // itself.
    fs::create_symlink(store.tasks / "a.ics", store.tasks / "link.ics");
    auto before = snapshot(store.root());

    const std::string noReminder = "tovrin-ek: no reminder with that id";
    // A command line, and the one line it must print as its error.
    struct Case { std::vector<std::string> args; std::string message; };
    // Where several things are wrong, the first check decides: missing options, then the list,
    // then the dates, start before end. So an unknown list is reported even when both dates are
    // nonsense. List names must match exactly, including case and trailing spaces. An id must have
    // exactly the form the listing prints: a trailing slash, a doubled slash, an absolute path or
    // a detour through ".." finds nothing, even where the path would lead to a real to-do.
    for (const Case& c : std::vector<Case>{
             {{"reminders"}, "reminders needs --list"},
             {{"reminders", "--list"}, "reminders needs --list"},
             {{"reminders", "--list", "tasks"}, "tovrin-ek: no Reminders list named 'tasks'"},
             {{"reminders", "--list", "Tasks "}, "tovrin-ek: no Reminders list named 'Tasks '"},
             {{"completed", "--list", "Tasks", "--start", "2025-01-01"}, "completed needs --list, --start and --end"},
             {{"completed", "--start", "x", "--end", "y"}, "completed needs --list, --start and --end"},
             {{"completed", "--list", "Nope", "--start", "x", "--end", "y"}, "tovrin-ek: no Reminders list named 'Nope'"},
             {{"completed", "--list", "Tasks", "--start", "x", "--end", "y"}, "tovrin-ek: cannot parse date 'x'"},
             {{"completed", "--list", "Tasks", "--start", "2025-01-01", "--end", "2025-02-30"},
              "tovrin-ek: cannot parse date '2025-02-30'"},
             {{"add-reminder", "--title", "Milk"}, "add-reminder needs --list and --title"},
             {{"add-reminder", "--list", "Tasks", "--notes", "n"}, "add-reminder needs --list and --title"},
             {{"add-reminder", "--list", "Nope", "--title", "Milk", "--due", "bad"},
              "tovrin-ek: no Reminders list named 'Nope'"},
             {{"add-reminder", "--list", "Tasks", "--title", "Milk", "--due", "tomorrow"},
              "tovrin-ek: cannot parse date 'tomorrow'"},
             {{"complete-reminder"}, noReminder},
             {{"complete-reminder", "--id", ""}, noReminder},
             {{"complete-reminder", "--id", "acct/tasks/missing"}, noReminder},
             {{"complete-reminder", "--id", "acct/tasks/broken"}, noReminder},
             {{"complete-reminder", "--id", "acct/tasks/event"}, noReminder},
             {{"complete-reminder", "--id", "acct/tasks/notes.txt"}, noReminder},
             {{"complete-reminder", "--id", "acct/tasks/.hidden"}, noReminder},
             {{"complete-reminder", "--id", "acct/tasks/link"}, noReminder},
             {{"complete-reminder", "--id", "acct/tasks"}, noReminder},
             {{"complete-reminder", "--id", "acct/tasks/a/"}, noReminder},
             {{"complete-reminder", "--id", "acct/tasks/../tasks/a"}, noReminder},
             {{"complete-reminder", "--id", "acct/../secret"}, noReminder},
             {{"complete-reminder", "--id", "../store/secret"}, noReminder},
             {{"complete-reminder", "--id", (store.tasks / "a").string()}, noReminder},
             {{"complete-reminder", "--id", "acct//a"}, noReminder},
         }) {
        Result run = store.run(c.args);
        // The last argument tells the cases apart when one fails.
        EXPECT_EQ(run.err, c.message + "\n") << c.args.back();
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.status, 1);
    }
    // One comparison after all cases is enough to show that none of them wrote anything.
    EXPECT_EQ(snapshot(store.root()), before);
}

TEST(AddReminder, WritesANewToDoThatReadsBack) {
    TasksStore store;
    // The title has characters that need escaping in the file, others of two and four bytes in
    // UTF-8, and enough length to force a fold.
    Result added = store.run({"add-reminder", "--title", "Milk, \"bio\"; 2 × 1L \xf0\x9f\xa5\x9b and a title long enough to be folded",
                              "--list", "Tasks", "--notes", "line one\nline two", "--due", "2024-05-01"},
                             "America/New_York");
    json result = parsed(added);
    EXPECT_EQ(result["list"], "Tasks");
    EXPECT_EQ(result["title"], "Milk, \"bio\"; 2 × 1L \xf0\x9f\xa5\x9b and a title long enough to be folded");
    std::string id = result["id"];
    // The new name is a random UUID: the third group starts with the version digit 4, the fourth
    // with 8, 9, a or b for the variant. The test stops on any other form, as the id is cut up to
    // find the file.
    ASSERT_TRUE(std::regex_match(id, std::regex("acct/tasks/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    // The first 11 characters are "acct/tasks/"; what remains is the file's name and, as checked
    // below, the UID inside it.
    fs::path file = store.tasks / (id.substr(11) + ".ics");
    std::string text = readFile(file);

    // RFC 5545: CRLF everywhere, lines of at most 75 octets, folds never inside a character.
    EXPECT_TRUE(text.starts_with("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//tovrin//tovrin-ek//EN\r\n")) << text;
    EXPECT_THAT(text, testing::HasSubstr("\r\nUID:" + id.substr(11) + "\r\n"));
    EXPECT_THAT(text, testing::HasSubstr("\r\nDUE;VALUE=DATE:20240501\r\n"));
    EXPECT_THAT(text, testing::HasSubstr("\r\nSTATUS:NEEDS-ACTION\r\n"));
    // The stamp is the moment of writing, so only its form can be checked.
    EXPECT_TRUE(std::regex_search(text, std::regex("\r\nDTSTAMP:\\d{8}T\\d{6}Z\r\n")));
    EXPECT_THAT(text, testing::HasSubstr("\r\nDESCRIPTION:line one\\nline two\r\n"));
    // Walks the raw lines before any unfolding; start is the first octet after the last CRLF
    // found.
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
        std::string line = text.substr(start, end - start);
        EXPECT_LE(line.size(), 75u) << line;
        // The line was cut at a CRLF, so a line feed still inside it would be one without its
        // carriage return.
        EXPECT_EQ(line.find('\n'), std::string::npos);
        // A next line that begins with a space continues this one, and the octet after that space
        // is the first one past the fold. If its top two bits are 10 it is the middle of a UTF-8
        // character: 0xf0 masked gives 0xC0 and passes, 0x9f gives 0x80 and fails.
        if (end + 2 < text.size() && text[end + 2] == ' ') {
            EXPECT_NE(static_cast<unsigned char>(text[end + 3]) & 0xC0, 0x80) << "fold inside a character: " << line;
        }
    }
    // Any octets after the last CRLF would leave start short of the end.
    EXPECT_EQ(start, text.size()) << "the last line ends in CRLF";
    struct stat info {};
    ::stat(file.c_str(), &info);
    // The mask keeps the permission bits and drops the file type. A new item is readable and
    // writable by its owner alone.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // The same zone is used as for adding, and the texts come back unescaped and unfolded.
    EXPECT_EQ(parsed(store.run({"reminders", "--list", "Tasks"}, "America/New_York")),
              json::array({{{"id", id}, {"title", result["title"]}, {"notes", "line one\nline two"}, {"due", "2024-05-01"}}}));
    for (const auto& entry : fs::directory_iterator(store.tasks))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << "nothing temporary is left behind";
}

// A to-do is stored with a due day and no time, so an instant has to be turned into a day in the
// zone the command runs in.
TEST(AddReminder, DueDayIsTheLocalDayOfTheInstant) {
    struct Case { std::string due, tz, day; };
    // 23:30Z is 08:30 the next morning in Tokyo, which gives 2 March; 02:00Z is 18:00 the evening
    // before in Los Angeles, which gives 28 February. A plain date stays the same day in every
    // zone, east or west of UTC.
    for (const Case& c : std::vector<Case>{
             {"2025-03-01T23:30:00Z", "Asia/Tokyo", "20250302"},
             {"2025-03-01T23:30:00Z", "UTC", "20250301"},
             {"2025-03-01T02:00:00Z", "America/Los_Angeles", "20250228"},
             {"2025-03-01", "Asia/Tokyo", "20250301"},
             {"2025-03-01", "Pacific/Honolulu", "20250301"},
         }) {
        TasksStore store;
        json result = parsed(store.run({"add-reminder", "--list", "Tasks", "--title", "T", "--due", c.due}, c.tz));
        std::string text = readFile(store.tasks / (result["id"].get<std::string>().substr(11) + ".ics"));
        EXPECT_THAT(text, testing::HasSubstr("\r\nDUE;VALUE=DATE:" + c.day + "\r\n")) << c.due << " in " << c.tz;
        // Turns 20250302 into 2025-03-02, the form the listing prints.
        std::string printed = c.day.substr(0, 4) + "-" + c.day.substr(4, 2) + "-" + c.day.substr(6);
        // Reading in the zone it was written in must give back the same day, without a shift
        // through UTC.
        EXPECT_EQ(parsed(store.run({"reminders", "--list", "Tasks"}, c.tz))[0]["due"], printed);
    }
}

// Option names may also turn up as values. The texts are taken as typed, and an empty one is not
// written as an empty property.
TEST(AddReminder, EchoesTheTypedTextsAndLeavesEmptyOnesOut) {
    TasksStore store;
    // The list's name is the word after the first --list, even though that --list is itself the
    // value of --title. Hence the complaint about a list called "--list" and not an entry in
    // Tasks.
    Result run = store.run({"add-reminder", "--title", "--list", "--list", "Tasks", "--notes", ""});
    EXPECT_EQ(run.err, "tovrin-ek: no Reminders list named '--list'\n");
    // With a list of that name in the store, the same kind of command line succeeds.
    store.collection("acct", "odd", {{"displayname", "--list"}});
    json result = parsed(store.run({"add-reminder", "--title", "", "--list", "--list", "--notes", ""}));
    EXPECT_EQ(result["list"], "--list");
    EXPECT_EQ(result["title"], "");
    // Here the part to cut is "acct/odd/", 9 characters.
    std::string text = readFile(store.root() / "acct" / "odd" / (result["id"].get<std::string>().substr(9) + ".ics"));
    EXPECT_THAT(text, testing::Not(testing::HasSubstr("SUMMARY")));
    EXPECT_THAT(text, testing::Not(testing::HasSubstr("DESCRIPTION")));
    EXPECT_THAT(text, testing::Not(testing::HasSubstr("DUE")));
    // The properties that were left out read back as empty texts, and the due as no key at all.
    EXPECT_EQ(parsed(store.run({"reminders", "--list", "--list"}))[0],
              json({{"id", result["id"]}, {"title", ""}, {"notes", ""}}));
}

TEST(ReadOnlyLists, RefuseSavesWithTheStoresError) {
    TasksStore store;
    store.item("a.ics", todo({"UID:a", "SUMMARY:A"}));
    // An empty file of this name in the list's directory makes the list read-only. It is written
    // before the snapshot, which therefore includes it.
    writeFile(store.tasks / "readonly", "");
    auto before = snapshot(store.root());
    Result add = store.run({"add-reminder", "--list", "Tasks", "--title", "Milk"});
    // Adding and completing report the same error from the store, each behind its own words for
    // what failed.
    EXPECT_EQ(add.err,
              "tovrin-ek: could not save reminder: Error Domain=TovrinStoreErrorDomain Code=2 \"The list is read-only.\"\n");
    EXPECT_EQ(add.status, 1);
    EXPECT_EQ(add.out, "");
    Result complete = store.run({"complete-reminder", "--id", "acct/tasks/a"});
    EXPECT_EQ(complete.err,
              "tovrin-ek: could not complete reminder: Error Domain=TovrinStoreErrorDomain Code=2 \"The list is read-only.\"\n");
    EXPECT_EQ(complete.status, 1);
    EXPECT_EQ(snapshot(store.root()), before);
}

// Writes that fail midway (here: files may hold no more than 3 bytes) leave
// neither a partial item nor a temporary file behind.
TEST(FailedSaves, LeaveTheStoreAsItWas) {
    TasksStore store;
    // The item is longer than 3 bytes, so its completion cannot be written either.
    store.item("a.ics", readFile(fs::path(TOVRIN_FIXTURES) / "reminders" / "foreign-todo.ics"));
    auto before = snapshot(store.root());

    std::signal(SIGXFSZ, SIG_IGN);  // inherited: the write fails instead of killing the run
    // The old limit is kept to be put back, since the new one holds for this test process too and
    // not just for the programs it starts.
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // Only the soft limit goes down. The hard limit stays as it was, because without privileges a
    // lowered one could not be raised again.
    rlimit tiny{3, old.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &tiny);
    // All three commands run before anything is checked, so the limit and the signal are back to
    // normal when failures are reported.
    Result add = store.run({"add-reminder", "--list", "Tasks", "--title", "Milk"});
    Result complete = store.run({"complete-reminder", "--id", "acct/tasks/a"});
    Result ensure = store.run({"ensure-list", "--list", "New"});
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, SIG_DFL);

    // A pattern, as the path in the message is not fixed; the whole line still has to match.
    const std::string tooLarge = "Error Domain=TovrinStoreErrorDomain Code=5 \"cannot write .*: File too large\"\n";
    EXPECT_TRUE(std::regex_match(add.err, std::regex("tovrin-ek: could not save reminder: " + tooLarge))) << add.err;
    EXPECT_TRUE(std::regex_match(complete.err, std::regex("tovrin-ek: could not complete reminder: " + tooLarge)))
        << complete.err;
    // Creating a list names the account's directory, which is known, so this message can be
    // compared word for word.
    EXPECT_EQ(ensure.err, "tovrin-ek: could not create list: Error Domain=TovrinStoreErrorDomain Code=5 \"cannot create "
                          "a list in " + (store.root() / "acct").string() + ": File too large\"\n");
    for (const Result& run : {add, complete, ensure}) {
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(snapshot(store.root()), before);
}

// A flush the disk refuses, of a written file or of its directory, fails the
// save; a new item or list is then not left behind to be made twice.
TEST(FailedSaves, AFailedFlushIsAFailedSave) {
    for (const std::string kind : {"file", "directory"}) {
        TasksStore store;
        store.item("a.ics", todo({"UID:a", "SUMMARY:Open"}));
        auto before = snapshot(store.root());
        // The variables are added for the child programs only; this process keeps its own
        // environment.
        auto failing = store.environment("UTC");
        // LD_PRELOAD puts the library's functions ahead of the system's, and the next variable
        // says which kind of flush is to fail in this round. AddressSanitizer normally refuses to
        // start when another library is loaded before its runtime, so that check is turned off.
        failing.insert({{"LD_PRELOAD", TOVRIN_FAIL_FSYNC},
                        {"TOVRIN_TEST_FAIL_FSYNC", kind},
                        {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
        auto run = [&](const std::vector<std::string>& args) { return runProgram(TOVRIN_EK_PRELOADABLE_BIN, args, failing); };
        Result add = run({"add-reminder", "--list", "Tasks", "--title", "Milk"});
        Result ensure = run({"ensure-list", "--list", "New"});
        Result complete = run({"complete-reminder", "--id", "acct/tasks/a"});
        // The verb is left open because the step that fails is not the same for each command and
        // kind.
        const std::string ioError = "Error Domain=TovrinStoreErrorDomain Code=5 \"cannot [a-z]+ .*: Input/output error\"\n";
        EXPECT_TRUE(std::regex_match(add.err, std::regex("tovrin-ek: could not save reminder: " + ioError))) << add.err;
        EXPECT_TRUE(std::regex_match(ensure.err, std::regex("tovrin-ek: could not create list: " + ioError))) << ensure.err;
        EXPECT_TRUE(std::regex_match(complete.err, std::regex("tovrin-ek: could not complete reminder: " + ioError)))
            << complete.err;
        for (const Result& run : {add, ensure, complete}) {
            EXPECT_EQ(run.status, 1) << kind;
            EXPECT_EQ(run.out, "");
        }
        // A completion renamed into place before its directory failed to
        // flush cannot be taken back: only its report is at stake.
        auto otherThanTheCompleted = [](auto tree) { return tree.erase("acct/tasks/a.ics"), tree; };
        // Everything but the completed item must be as before, so a new item or list whose flush
        // failed has been removed again.
        EXPECT_EQ(otherThanTheCompleted(snapshot(store.root())), otherThanTheCompleted(before)) << kind;
        // When the file's own flush fails, the completion has not yet replaced the original, which
        // must still be there unchanged.
        if (kind == "file") {
            EXPECT_EQ(readFile(store.tasks / "a.ics"), todo({"UID:a", "SUMMARY:Open"}));
        }
    }
}

// The completed file is the original with only the lines a completion sets
// replaced or added, in the file's own line ends; it keeps its mode, owner
// and group.
TEST(CompleteReminder, ChangesOnlyTheCompletionLines) {
    std::string crlf = readFile(fs::path(TOVRIN_FIXTURES) / "reminders" / "foreign-todo.ics");
    std::string expected = readFile(fs::path(TOVRIN_FIXTURES) / "reminders" / "foreign-todo-completed.ics");
    // Run once with CRLF and once with LF, each on a fresh store, so a file must not come back
    // with its line ends mixed or converted.
    for (const std::string& original : {crlf, lfOnly(crlf)}) {
        TasksStore store;
        fs::path file = store.tasks / "peer-1@example.org.ics";
        writeFile(file, original);
        fs::permissions(file, fs::perms(0640));
        // Run as root (a system script, sudo), the file stays its owner's.
        bool root = ::geteuid() == 0;
        // Only root can give a file away, so the ownership check runs for root alone. The ids
        // differ from root's, so a rewritten file left to root would be noticed.
        if (root) {
            ASSERT_EQ(::chown(file.c_str(), 4321, 4322), 0);
        }

        Result run = store.run({"complete-reminder", "--id", "acct/tasks/peer-1@example.org"});
        // The title is printed as UTF-8 and not as escapes.
        EXPECT_EQ(run.out, "{\n  \"completed\": \"acct/tasks/peer-1@example.org\",\n  \"title\": \"Einkaufen für die Woche\"\n}\n");
        EXPECT_EQ(run.status, 0);
        std::string text = readFile(file);
        ASSERT_NE(completionStamp(text), "");
        std::string want = golden(expected, completionStamp(text));
        EXPECT_EQ(text, original == crlf ? want : lfOnly(want));
        EXPECT_EQ(fs::status(file).permissions(), fs::perms(0640));
        struct stat owner {};
        ::stat(file.c_str(), &owner);
        if (root) {
            EXPECT_EQ(std::pair(owner.st_uid, owner.st_gid), std::pair(uid_t(4321), gid_t(4322)));
        }

        // Completing again succeeds again and keeps the first completion time.
        Result again = store.run({"complete-reminder", "--id", "acct/tasks/peer-1@example.org"});
        EXPECT_EQ(again.out, run.out);
        EXPECT_EQ(again.status, 0);
        // Not a byte may differ, so the second completion does not even renew the modification
        // stamps.
        EXPECT_EQ(readFile(file), text);
        EXPECT_EQ(store.run({"reminders", "--list", "Tasks"}).out, "[]\n");
        std::string when = completionStamp(text);
        json done = parsed(store.run({"completed", "--list", "Tasks", "--start", "2020-01-01", "--end", "2100-01-01"}));
        // Rebuilds the printed time from the stamp in the file: 20250301T083000Z becomes
        // 2025-03-01T08:30:00Z. Position 8 is the T, which is why the hour starts at 9.
        EXPECT_EQ(done, json::array({{{"title", "Einkaufen für die Woche"},
                                      {"completed", when.substr(0, 4) + "-" + when.substr(4, 2) + "-" + when.substr(6, 2) +
                                                        "T" + when.substr(9, 2) + ":" + when.substr(11, 2) + ":" +
                                                        when.substr(13, 2) + "Z"}}}));
        // The write goes through a temporary file, and none may remain beside the item.
        for (const auto& entry : fs::directory_iterator(store.tasks))
            EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    }
}

// The item has no STATUS and no stamps, so there is nothing to replace and each line has to be
// added inside the VTODO, after the lines already there.
TEST(CompleteReminder, AMinimalToDoGetsTheMissingLinesBeforeItsEnd) {
    TasksStore store;
    store.item("m.ics", "BEGIN:VCALENDAR\nBEGIN:VTODO\nUID:m\nSUMMARY:Minimal\nEND:VTODO\nEND:VCALENDAR\n");
    EXPECT_EQ(store.run({"complete-reminder", "--id", "acct/tasks/m"}).status, 0);
    // The back-reference demands that the three stamps be equal: one completion uses one moment
    // throughout. The new lines end in a bare LF like the rest of the file.
    EXPECT_TRUE(std::regex_match(readFile(store.tasks / "m.ics"),
                                 std::regex("BEGIN:VCALENDAR\nBEGIN:VTODO\nUID:m\nSUMMARY:Minimal\nSTATUS:COMPLETED\n"
                                            "COMPLETED:(\\d{8}T\\d{6}Z)\nPERCENT-COMPLETE:100\nLAST-MODIFIED:\\1\n"
                                            "DTSTAMP:\\1\nEND:VTODO\nEND:VCALENDAR\n")));
}

// An existing reminder changes only by its completion, and that is applied to
// the file as it is when it is written: a change another program made after
// the item was read is kept. Any other save is refused, never passed as done.
TEST(SaveReminder, AnExistingOneChangesOnlyByACompletionOfTheFileAsItIs) {
    TasksStore store;
    store.item("a.ics", todo({"UID:a", "SUMMARY:Before"}));
    // The store is used directly here, because a separate program run would leave no gap between
    // reading and saving to change the file in.
    ek::vdir::VdirStore vdir(store.root());
    auto item = vdir.calendarItem("acct/tasks/a");
    ASSERT_TRUE(item && std::holds_alternative<ek::Reminder>(*item));
    // Plays the other program: the file now differs from the item held in memory, in its title and
    // by one extra property.
    store.item("a.ics", todo({"UID:a", "SUMMARY:Renamed elsewhere", "X-PEER:kept"}));
    auto& reminder = std::get<ek::Reminder>(*item);
    reminder.title = "Retitled here";
    std::optional<ek::StoreError> error;
    // The new title is not a completion, so the save fails and the file keeps the other program's
    // text.
    EXPECT_FALSE(vdir.saveReminder(reminder, error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(),
              "Error Domain=TovrinStoreErrorDomain Code=7 \"Only a completion can be saved to an existing reminder.\"");
    EXPECT_EQ(readFile(store.tasks / "a.ics"), todo({"UID:a", "SUMMARY:Renamed elsewhere", "X-PEER:kept"}));

    // The item in memory still carries the refused title. The save below succeeds, yet takes only
    // the completion from it: the file keeps the title it had on disk.
    reminder.completed = true;
    EXPECT_TRUE(vdir.saveReminder(reminder, error));
    std::string text = readFile(store.tasks / "a.ics");
    EXPECT_THAT(text, testing::HasSubstr("SUMMARY:Renamed elsewhere\r\nX-PEER:kept\r\nSTATUS:COMPLETED\r\n"));

    fs::remove(store.tasks / "a.ics");
    // A file that has gone is not written anew from the item in memory, which would bring back a
    // to-do someone deleted.
    EXPECT_FALSE(vdir.saveReminder(reminder, error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "Error Domain=TovrinStoreErrorDomain Code=3 \"The reminder no longer exists.\"");
}

TEST(Concurrency, TwentyAddReminderProcessesAllLand) {
    TasksStore store;
    // Sized before any thread starts, so each one writes only its own element and no lock is
    // needed.
    std::vector<Result> runs(20);
    std::vector<std::thread> threads;
    for (int i = 0; i < 20; ++i) {
        // The index is copied, as the loop goes on changing it while the thread runs; the store
        // and the results outlive the threads and are shared by reference.
        threads.emplace_back([&, i] {
            runs[i] = store.run({"add-reminder", "--list", "Tasks", "--title", "Item " + std::to_string(i)});
        });
    }
    // The results may be read only after every thread has ended.
    for (std::thread& thread : threads) thread.join();
    std::set<std::string> ids;
    for (const Result& run : runs) ids.insert(parsed(run)["id"].get<std::string>());
    // Equal ids would collapse in the set, so 20 means that no two programs chose the same one.
    // The titles further down show that no item overwrote another.
    EXPECT_EQ(ids.size(), 20u);
    json listed = parsed(store.run({"reminders", "--list", "Tasks"}));
    EXPECT_EQ(listed.size(), 20u);
    std::set<std::string> titles;
    for (const json& record : listed) titles.insert(record["title"].get<std::string>());
    EXPECT_EQ(titles.size(), 20u);

    // Twenty completions at once, two per reminder: each one lands, none is lost.
    threads.clear();
    // Copied out of the set to be reached by index.
    std::vector<std::string> list(ids.begin(), ids.end());
    for (int i = 0; i < 20; ++i) {
        // Runs 0 and 1 complete the first id, 18 and 19 the tenth; the other ten reminders are
        // left alone.
        threads.emplace_back([&, i] { runs[i] = store.run({"complete-reminder", "--id", list[i / 2]}); });
    }
    for (std::thread& thread : threads) thread.join();
    // Both runs of a pair must succeed, whichever comes second: completing a completed to-do is no
    // error.
    for (const Result& run : runs) EXPECT_EQ(run.status, 0) << run.err;
    // Ten completed and ten still open add up to the twenty added, with no reminder counted twice.
    EXPECT_EQ(parsed(store.run({"completed", "--list", "Tasks", "--start", "2020-01-01", "--end", "2100-01-01"})).size(), 10u);
    EXPECT_EQ(parsed(store.run({"reminders", "--list", "Tasks"})).size(), 10u);
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(store.tasks)) files += entry.path().extension() == ".ics";
    // Completions rewrite files in place, so their number has not changed.
    EXPECT_EQ(files, 20u);
}

}  // namespace
