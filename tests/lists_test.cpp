// Accounts, collections and their metadata as the vdir store reads them, and
// the lookup of reminder lists by title.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ek/commands.h"
#include "ek/reminders/reminder_lists.h"
#include "support/memory_store.h"
#include "support/run.h"

using namespace tovrin::test;

namespace {

// The tests lay out a store, read it through the commands or the lookup functions, and compare the
// result with descriptors written out by hand. Those on a TempStore run the program on real
// folders, and parsed() turns the output into JSON once the run has proved silent and successful.
// The title lookups run in-process on a MemoryStore instead, where a lookup that ends the process
// needs a child of its own.
nlohmann::json parsed(const Result& run) {
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    return nlohmann::json::parse(run.out);
}

// The id is the account folder and the collection folder joined by a slash, while source is the
// account's display name where it has one. Order of keys does not matter when these are compared,
// but order in the array does.
nlohmann::json descriptor(const std::string& id, const std::string& source, const std::string& title, bool writable) {
    return {{"id", id}, {"source", source}, {"title", title}, {"writable", writable}};
}

// Sorting goes by id, not by the titles shown. Capitals come before small letters in byte order,
// so Home precedes feeds, and work/Tasks precedes work/both.
TEST(Lists, AccountsAndCollectionsInByteOrderWithTheirMetadata) {
    TempStore store;
    // The line ending is not part of the value; "Tasks\r\n" below loses both of its characters as
    // well.
    store.accountFile("work", ".displayname", "Work Account\n");
    store.accountFile("work", ".type", "caldav\n");
    // Components decide which command shows a collection: VEVENT only calendars, VTODO in either
    // case only reminder-lists. With no such file, or with neither word in it as in family, both
    // commands show it.
    store.collection("work", "team", {{"displayname", "Team"}, {"components", "VEVENT\n"}});
    store.collection("work", "Tasks", {{"displayname", "Tasks\r\n"}, {"components", "vtodo"}});
    // An empty display name counts as none, so the title falls back to the folder name.
    store.collection("work", "both", {{"displayname", ""}, {"color", "#ff0000"}});
    // The byte ff is not valid UTF-8 and comes out as U+FFFD, the bytes ef bf bd.
    store.collection("Home", "family", {{"displayname", "Fam\xffily"}, {"components", "VJOURNAL"}});
    // A subscribed account makes its collections read-only without any readonly file of their own.
    store.accountFile("feeds", ".type", "subscribed");
    store.collection("feeds", "holidays", {{"components", "VEVENT"}});
    // The file is empty, so its presence alone makes the collection read-only.
    store.collection("local", "locked", {{"readonly", ""}});

    EXPECT_EQ(parsed(store.run({"calendars"})),
              nlohmann::json::array({descriptor("Home/family", "Home", "Fam\xef\xbf\xbdily", true),
                                     descriptor("feeds/holidays", "feeds", "holidays", false),
                                     descriptor("local/locked", "local", "locked", false),
                                     descriptor("work/both", "Work Account", "both", true),
                                     descriptor("work/team", "Work Account", "Team", true)}));
    // The option filters nothing here: every list is returned though none is called x.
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
    // The inner folder gives .hidden the shape of an account with a collection, so only its
    // leading dot can rule it out.
    std::filesystem::create_directories(store.root() / ".hidden" / "cal");
    std::filesystem::create_directories(store.root() / "acct" / ".cache");
    // The target is an existing folder, so a scan that followed links would list it as a
    // collection.
    std::filesystem::create_symlink("/tmp", store.root() / "acct" / "outside");
    std::filesystem::create_symlink("/nonexistent", store.root() / "dangling");
    // This creates odd itself too. Its title cannot be read, so it is listed under its folder name
    // and not dropped.
    std::filesystem::create_directories(store.root() / "acct" / "odd" / "displayname");  // metadata that is a folder
    EXPECT_EQ(parsed(store.run({"calendars"})),
              nlohmann::json::array({descriptor("acct/good", "acct", "Good", true),
                                     descriptor("acct/odd", "acct", "odd", true)}));
    EXPECT_EQ(readFile(store.root() / "README.txt"), "not an account");
}

TEST(Lists, AnEmptyStoreListsNothing) {
    TempStore store;
    // The root is made first, so this is an existing store without accounts, which is no error.
    std::filesystem::create_directories(store.root());
    for (const char* command : {"calendars", "reminder-lists"}) {
        Result run = store.run({command});
        EXPECT_EQ(run.out, "[]\n");
        EXPECT_EQ(run.status, 0);
    }
    EXPECT_TRUE(std::filesystem::is_empty(store.root())) << "an existing root is never populated";
}

TEST(ReminderListLookup, ExactCanonicalTitleFirstInStoreOrder) {
    // Held by reference, because the lists assigned next must land in the store that the lookups
    // read; a copy would leave it empty.
    MemoryStore& memory = useMemoryStore({"reminders"});
    // Two lists share a title. The first one wins although it is read-only and the second is
    // writable.
    memory.reminderLists = {calendar("Groceries", "iCloud", false), calendar("Groceries", "Local"),
                            calendar("Caf\xc3\xa9", "Local")};
    struct Case { std::string name; std::optional<std::string> id; };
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
    // The failing lookup exits, so it runs in a child process. The title is quoted as typed, with
    // its newline and quotes unescaped.
    EXPECT_EXIT(ek::reminderListOrFail("groceries\n'x'"), testing::ExitedWithCode(1),
                testing::StrEq("tovrin-ek: no Reminders list named 'groceries\n'x''\n"));
}

// Finding nothing is an empty result for reminderList, and the listing still prints a valid array.
TEST(ReminderListLookup, AnEmptyStoreHasNoLists) {
    useMemoryStore({"reminders"});
    EXPECT_EQ(ek::reminderList("Groceries"), std::nullopt);
    EXPECT_EQ(captureEmit(ek::reminderLists), "[]\n");
}

}  // namespace
