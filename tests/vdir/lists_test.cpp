// Accounts, collections and their metadata as the vdir store reads them, and
// the lookup of reminder lists by title.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "ek/commands.h"
#include "ek/reminders/reminder_lists.h"
#include "support/memory_store.h"
#include "support/run.h"

using namespace tovrin::test;

namespace {

// Both checks are EXPECT, so a failed run reports its stderr and status and still goes on to the
// parse. Output that isn't JSON makes json::parse throw, which gtest reports as a failure of the
// calling test.
nlohmann::json parsed(const Result& run) {
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    return nlohmann::json::parse(run.out);
}

// Objects compare by key and value, so key order in the output plays no part. The source is the
// account's display name where it has one, otherwise its folder name: work gives "Work Account",
// Home gives "Home".
nlohmann::json descriptor(const std::string& id, const std::string& source, const std::string& title, bool writable) {
    return {{"id", id}, {"source", source}, {"title", title}, {"writable", writable}};
}

TEST(Lists, AccountsAndCollectionsInByteOrderWithTheirMetadata) {
    TempStore store;
    store.accountFile("work", ".displayname", "Work Account\n");
    store.accountFile("work", ".type", "caldav\n");
    store.collection("work", "team", {{"displayname", "Team"}, {"components", "VEVENT\n"}});
    store.collection("work", "Tasks", {{"displayname", "Tasks\r\n"}, {"components", "vtodo"}});
    // An empty displayname counts as none, so the title falls back to the folder name. With
    // neither a components file nor items, the collection shows up in both listings.
    store.collection("work", "both", {{"displayname", ""}, {"color", "#ff0000"}});
    // The byte \xff is not valid UTF-8 and has to come out as U+FFFD (ef bf bd), since JSON output
    // must be valid text. VJOURNAL names neither kind, so this empty collection is listed as both.
    store.collection("Home", "family", {{"displayname", "Fam\xffily"}, {"components", "VJOURNAL"}});
    // The subscribed type alone makes the account's collections read-only: holidays has no
    // readonly file, yet is expected with writable false.
    store.accountFile("feeds", ".type", "subscribed");
    store.collection("feeds", "holidays", {{"components", "VEVENT"}});
    // The presence of the readonly file is what counts, as it is empty here.
    store.collection("local", "locked", {{"readonly", ""}});

    // The order follows the id bytes, not the titles: upper case sorts before lower case, so Home
    // precedes feeds, and work/both precedes work/team although "Team" would sort before "both".
    EXPECT_EQ(parsed(store.run({"calendars"})),
              nlohmann::json::array({descriptor("Home/family", "Home", "Fam\xef\xbf\xbdily", true),
                                     descriptor("feeds/holidays", "feeds", "holidays", false),
                                     descriptor("local/locked", "local", "locked", false),
                                     descriptor("work/both", "Work Account", "both", true),
                                     descriptor("work/team", "Work Account", "Team", true)}));
    // The --list value matches no title here and every reminder list is still printed, so this
    // command does not filter by it.
    EXPECT_EQ(parsed(store.run({"reminder-lists", "--list", "x"})),
              nlohmann::json::array({descriptor("Home/family", "Home", "Fam\xef\xbf\xbdily", true),
                                     descriptor("local/locked", "local", "locked", false),
                                     descriptor("work/Tasks", "Work Account", "Tasks", true),
                                     descriptor("work/both", "Work Account", "both", true)}));
}

TEST(Lists, StrayAndBrokenEntriesAreSkippedAndLeftAlone) {
    TempStore store;
    store.collection("acct", "good", {{"displayname", "Good"}});
    writeFile(store.root() / "README.txt", "not an account");
    writeFile(store.root() / "acct" / "notes.txt", "not a collection");
    // Names with a leading dot are passed over at both levels, as an account here and as a
    // collection on the next line.
    std::filesystem::create_directories(store.root() / ".hidden" / "cal");
    std::filesystem::create_directories(store.root() / "acct" / ".cache");
    // A link is not followed even when its target is a real folder; otherwise "outside" would be
    // listed as a collection of acct.
    std::filesystem::create_symlink("/tmp", store.root() / "acct" / "outside");
    std::filesystem::create_symlink("/nonexistent", store.root() / "dangling");
    // This also creates acct/odd itself, which remains a valid collection. Its unreadable title
    // falls back to "odd" instead of failing the whole listing.
    std::filesystem::create_directories(store.root() / "acct" / "odd" / "displayname");  // metadata that is a folder
    EXPECT_EQ(parsed(store.run({"calendars"})),
              nlohmann::json::array({descriptor("acct/good", "acct", "Good", true),
                                     descriptor("acct/odd", "acct", "odd", true)}));
    EXPECT_EQ(readFile(store.root() / "README.txt"), "not an account");
}

TEST(Lists, AnEmptyStoreListsNothing) {
    TempStore store;
    std::filesystem::create_directories(store.root());
    for (const char* command : {"calendars", "reminder-lists"}) {
        Result run = store.run({command});
        // The raw text is compared, so the empty array and its line end are both pinned.
        EXPECT_EQ(run.out, "[]\n");
        EXPECT_EQ(run.status, 0);
    }
    EXPECT_TRUE(std::filesystem::is_empty(store.root())) << "an existing root is never populated";
}

// The components passed in must end in CRLF themselves, because END:VCALENDAR is appended directly
// after them.
std::string item(const std::string& components) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//EN\r\n" + components + "END:VCALENDAR\r\n";
}

const std::string event = "BEGIN:VEVENT\r\nUID:e\r\nDTSTAMP:20250301T000000Z\r\nDTSTART:20250303T080000Z\r\nEND:VEVENT\r\n";
const std::string todo = "BEGIN:VTODO\r\nUID:t\r\nDTSTAMP:20250301T000000Z\r\nSUMMARY:Bread\r\nEND:VTODO\r\n";

// A collection without a `components` file naming a kind is what its items
// make it, as a sync from a server that keeps calendars and task lists apart
// leaves it; the file, when it names a kind, decides.
TEST(Lists, EntityTypesFromComponentsElseFromTheItemsHeld) {
    // A components value of nullopt means that no such file is written, which differs from a file
    // that names neither kind. The two flags say which listings must contain the collection.
    struct Case {
        std::string name;
        std::map<std::string, std::string> items;  // file name -> text
        std::optional<std::string> components;
        bool calendar, list;
    };
    const std::vector<Case> cases{
        {"events", {{"a.ics", item(event)}, {"b.ics", item(event)}}, std::nullopt, true, false},
        {"todos", {{"a.ics", item(todo)}}, std::nullopt, false, true},
        {"both", {{"a.ics", item(event)}, {"b.ics", item(todo)}}, std::nullopt, true, true},
        {"both-in-one-file", {{"a.ics", item(event + todo)}}, std::nullopt, true, true},
        {"neither", {}, std::nullopt, true, true},
        {"only-strays", {{"notes.ics", "not iCalendar"}, {"a.txt", item(todo)}, {".tmp.ics", item(todo)}}, std::nullopt, true, true},
        {"strays-beside-todos", {{"notes.ics", "\xff\xfe binary"}, {"a.ics", item(todo)}}, std::nullopt, false, true},
        {"lower-case", {{"a.ics", "begin:vcalendar\nbegin:vtodo\nuid:t\nend:vtodo\nend:vcalendar\n"}}, std::nullopt, false, true},
        {"text-that-looks-like-a-todo",
         {{"a.ics", item("BEGIN:VEVENT\r\nUID:e\r\nDESCRIPTION:copy this:\\n\r\n BEGIN:VTODO\r\nEND:VEVENT\r\n")}}, std::nullopt, true, false},
        {"declared-todo-holds-events", {{"a.ics", item(event)}}, "VTODO\n", false, true},
        {"declared-event-holds-todos", {{"a.ics", item(todo)}}, "vevent", true, false},
        {"declared-both-holds-events", {{"a.ics", item(event)}}, "VEVENT\nVTODO\n", true, true},
        {"declared-neither-holds-events", {{"a.ics", item(event)}}, "VJOURNAL\n", true, false},
        {"declared-neither-empty", {}, "VJOURNAL\n", true, true},
    };
    TempStore store;
    // The collections share one account, so one run of each command covers the whole table. Case
    // names double as folder names and must stay unique.
    for (const Case& c : cases) {
        std::map<std::string, std::string> metadata;
        if (c.components) metadata["components"] = *c.components;
        auto dir = store.collection("acct", c.name, metadata);
        for (const auto& [file, text] : c.items) writeFile(dir / file, text);
    }
    auto ids = [&](const char* command) {
        std::set<std::string> result;
        for (const auto& calendar : parsed(store.run({command}))) result.insert(calendar["id"].get<std::string>());
        return result;
    };
    std::set<std::string> calendars = ids("calendars"), lists = ids("reminder-lists");
    for (const Case& c : cases) {
        // A set's count is 0 or 1, which compares directly with the expected flag.
        EXPECT_EQ(calendars.count("acct/" + c.name), c.calendar) << c.name << " as a calendar";
        EXPECT_EQ(lists.count("acct/" + c.name), c.list) << c.name << " as a list";
    }
    EXPECT_FALSE(std::filesystem::exists(store.root() / "acct" / "events" / "components")) << "the store writes no metadata";
}

// An item that cannot be read might be of either kind: its collection stays
// both, and the file is left as it was.
TEST(Lists, ACollectionWithAnUnreadableItemIsBothAndUntouched) {
    // Root ignores permission bits, so mode 0 would not make the items unreadable.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    TempStore store;
    auto dir = store.collection("acct", "mixed");
    // The readable event alone would make this collection a calendar only; the unreadable item
    // beside it widens it to both.
    writeFile(dir / "a.ics", item(event));
    writeFile(dir / "b.ics", item(todo));
    ::chmod((dir / "b.ics").c_str(), 0);
    auto dirOnly = store.collection("acct", "unreadable");
    writeFile(dirOnly / "a.ics", item(todo));
    ::chmod((dirOnly / "a.ics").c_str(), 0);
    for (const char* command : {"calendars", "reminder-lists"}) {
        auto listed = parsed(store.run({command}));
        // ASSERT stops the test here, before the indexing below could go past a shorter array.
        ASSERT_EQ(listed.size(), 2u) << command;
        EXPECT_EQ(listed[0]["id"], "acct/mixed");
        EXPECT_EQ(listed[1]["id"], "acct/unreadable");
    }
    struct stat info {};
    ASSERT_EQ(::stat((dirOnly / "a.ics").c_str(), &info), 0);
    // The mask drops the file type bits. A mode still at 0 shows that the store did not change
    // permissions to get at the text.
    EXPECT_EQ(info.st_mode & 07777, 0u);
    ::chmod((dir / "b.ics").c_str(), 0600);
    ::chmod((dirOnly / "a.ics").c_str(), 0600);
    // The text can be compared only after the mode is restored, since this read needs permission
    // too.
    EXPECT_EQ(readFile(dirOnly / "a.ics"), item(todo));
}

TEST(ReminderListLookup, ExactCanonicalTitleFirstInStoreOrder) {
    MemoryStore& memory = useMemoryStore({"reminders"});
    // Two lists share a title, and the read-only one comes first. Store order decides, so the
    // lookup must return it rather than the writable one.
    memory.reminderLists = {calendar("Groceries", "iCloud", false), calendar("Groceries", "Local"),
                            calendar("Caf\xc3\xa9", "Local")};
    struct Case { std::string name; std::optional<std::string> id; };
    // Only canonically equivalent spellings match: e followed by U+0301 (cc 81) finds the stored
    // U+00E9 (c3 a9). Letter case and surrounding spaces are significant.
    for (const Case& c : std::vector<Case>{
             {"Groceries", "iCloud/Groceries"},  // read-only lists are found too
             {"groceries", std::nullopt},
             {"Groceries ", std::nullopt},
             {" Groceries", std::nullopt},
             {"Cafe\xcc\x81", "Local/Caf\xc3\xa9"},
             {"", std::nullopt},
         }) {
        auto list = ek::reminderList(c.name);
        EXPECT_EQ(list ? std::optional(list->identifier) : std::nullopt, c.id) << c.name;
    }
    // The call ends the process, so EXPECT_EXIT runs it in a child and compares the whole of
    // stderr. The title appears there as given, with its line break and quotes unescaped.
    EXPECT_EXIT(ek::reminderListOrFail("groceries\n'x'"), testing::ExitedWithCode(1),
                testing::StrEq("tovrin-ek: no Reminders list named 'groceries\n'x''\n"));
}

TEST(ReminderListLookup, AnEmptyStoreHasNoLists) {
    useMemoryStore({"reminders"});
    EXPECT_EQ(ek::reminderList("Groceries"), std::nullopt);
    EXPECT_EQ(captureEmit(ek::reminderLists), "[]\n");
}

}  // namespace
