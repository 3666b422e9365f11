// ensure-list on fixture stores: found lists, the account a new list goes to,
// and titles that must never become paths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "support/run.h"

using namespace tovrin::test;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Only for runs that must succeed; failing runs below are checked field by field. The line end
// after the printed value is no obstacle, as the parser accepts trailing whitespace.
json parsed(const Result& run) {
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    return json::parse(run.out);
}

json descriptor(const std::string& id, const std::string& source, const std::string& title, bool writable) {
    return {{"id", id}, {"source", source}, {"title", title}, {"writable", writable}};
}

// Directory iteration has no defined order, so the names are sorted to be comparable. Dot files
// are included, which lets a leftover temporary entry show up.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A version 4 UUID in lower case: the third group starts with 4 and the fourth with 8, 9, a or b.
const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

TEST(EnsureList, AFoundListIsPrintedAndNothingIsWritten) {
    TempStore store;
    store.collection("acct", "shop", {{"displayname", "Groceries"}, {"components", "VTODO"}});
    store.collection("acct", "locked", {{"displayname", "Locked"}, {"readonly", ""}});
    store.collection("acct", "cal", {{"displayname", "Events"}, {"components", "VEVENT"}});
    auto before = entries(store.root() / "acct");

    // Compared as raw text to pin the two-space indent, the key order and the final line end,
    // which a parsed comparison would miss.
    Result run = store.run({"ensure-list", "--list", "Groceries"});
    EXPECT_EQ(run.out, "{\n  \"id\": \"acct/shop\",\n  \"source\": \"acct\",\n  \"title\": \"Groceries\",\n"
                       "  \"writable\": true\n}\n");
    // A read-only list still counts as found, so no writable duplicate is created beside it.
    EXPECT_EQ(parsed(store.run({"ensure-list", "--list", "Locked"})), descriptor("acct/locked", "acct", "Locked", false));
    // A decomposed accent finds the precomposed title.
    store.collection("acct", "cafe", {{"displayname", "Caf\xc3\xa9"}});
    // Taken again because the cafe collection was just added; the comparison below must see only
    // what the command does.
    before = entries(store.root() / "acct");
    EXPECT_EQ(parsed(store.run({"ensure-list", "--list", "Cafe\xcc\x81"}))["id"], "acct/cafe");
    EXPECT_EQ(entries(store.root() / "acct"), before);

    // An event calendar is no reminder list: its title is created as one.
    json created = parsed(store.run({"ensure-list", "--list", "Events"}));
    EXPECT_NE(created["id"], "acct/cal");
    EXPECT_EQ(entries(store.root() / "acct").size(), before.size() + 1);

    // The --title option does not stand in for --list, even though it names an existing list.
    Result missing = store.run({"ensure-list", "--title", "Groceries"});
    EXPECT_EQ(missing.err, "ensure-list needs --list\n");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
}

TEST(EnsureList, CreatesOnceAndFindsItAfterwards) {
    TempStore store;
    store.collection("acct", "shop", {{"displayname", "Groceries"}, {"components", "VTODO"}});
    // Matching is case sensitive, so "groceries" is a new list next to "Groceries".
    json created = parsed(store.run({"ensure-list", "--list", "groceries"}));
    std::string id = created["id"];
    // substr(5) drops "acct/" and leaves the folder name. ASSERT guards the path built from this
    // id below.
    ASSERT_TRUE(std::regex_match(id.substr(5), uuid)) << id;
    EXPECT_EQ(created, descriptor(id, "acct", "groceries", true));
    fs::path dir = store.root() / id;
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"components", "displayname"}));
    EXPECT_EQ(readFile(dir / "displayname"), "groceries");
    EXPECT_EQ(readFile(dir / "components"), "VTODO\n");

    // Equality includes the random id, so the second run must have found the first list, not made
    // another.
    EXPECT_EQ(parsed(store.run({"ensure-list", "--list", "groceries"})), created);
    EXPECT_EQ(entries(store.root() / "acct").size(), 2u);
    EXPECT_EQ(parsed(store.run({"add-reminder", "--list", "groceries", "--title", "Milk"}))["list"], "groceries");
    EXPECT_EQ(parsed(store.run({"reminders", "--list", "groceries"})).size(), 1u);
}

TEST(EnsureList, NewListsGoToTheFirstCalDavAccountElseTheDefaultListsAccount) {
    TempStore store;
    // This account sorts first and has a writable list, yet it must lose to a CalDAV account.
    store.collection("a-local", "inbox", {{"displayname", "Inbox"}});
    store.accountFile("b-dav", ".type", "caldav\n");
    store.accountFile("b-dav", ".displayname", "Work Server");
    store.collection("b-dav", "cal", {{"components", "VEVENT"}});  // not a reminder list
    store.accountFile("c-dav", ".type", "caldav");
    // Being read-only does not disqualify this list: c-dav is the first CalDAV account holding any
    // reminder list, so it wins over d-dav and its writable one. The b-dav account is passed over
    // because it holds only events.
    store.collection("c-dav", "tasks", {{"components", "VTODO"}, {"readonly", ""}});
    store.accountFile("d-dav", ".type", "caldav");
    store.collection("d-dav", "todo", {{"components", "VTODO"}});
    json created = parsed(store.run({"ensure-list", "--list", "New"}));
    EXPECT_EQ(created["source"], "c-dav");
    EXPECT_TRUE(fs::is_directory(store.root() / created["id"].get<std::string>()));

    // Without CalDAV: the account of the first writable reminder list.
    TempStore local;
    // A read-only list does not count in this fallback, so account a is skipped and b is chosen,
    // reported by its display name "Second".
    local.collection("a", "locked", {{"readonly", ""}});
    local.accountFile("b", ".displayname", "Second");
    local.collection("b", "open");
    local.collection("c", "other");
    EXPECT_EQ(parsed(local.run({"ensure-list", "--list", "New"}))["source"], "Second");

    // Nothing to hold a list.
    TempStore none;
    // One list is read-only and the other collection holds events, so neither rule yields an
    // account and the command must fail without writing.
    none.collection("a", "locked", {{"readonly", ""}});
    none.collection("a", "cal", {{"components", "VEVENT"}});
    auto before = entries(none.root() / "a");
    Result run = none.run({"ensure-list", "--list", "New"});
    EXPECT_EQ(run.err, "tovrin-ek: no Reminders account found\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(entries(none.root() / "a"), before);
}

TEST(EnsureList, TitlesNeverBecomePaths) {
    for (const std::string& title : {std::string("a/b"), std::string(".."), std::string("../../escape"), std::string("."),
                                     std::string("two\nlines"), std::string("ends in a line end\n"),
                                     std::string("-rf *"), std::string(" spaced "), std::string("bad \xff\xfe utf-8")}) {
        TempStore store;
        store.collection("acct", "inbox");
        json created = parsed(store.run({"ensure-list", "--list", title}));
        // The replace handler turns invalid UTF-8 into U+FFFD, where the default would throw.
        // Parsing the result back gives the title in the form the command is expected to print.
        std::string printed = json(title).dump(-1, ' ', false, json::error_handler_t::replace);
        EXPECT_EQ(created["title"], json::parse(printed)) << "the title as typed";
        std::string id = created["id"];
        ASSERT_TRUE(std::regex_match(id.substr(5), uuid)) << id;
        EXPECT_EQ(entries(store.root()), std::vector<std::string>{"acct"});
        // The new folder's name is known only from the printed id, so the expected listing is
        // built from it and sorted like entries() does.
        std::vector<std::string> expected{"inbox", id.substr(5)};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(entries(store.root() / "acct"), expected)
            << "nothing else, no staging directory left";
        // Only the start is compared, leaving room for bytes after the title; the exact title is
        // checked through reminder-lists below.
        EXPECT_THAT(readFile(store.root() / id / "displayname"), testing::StartsWith(json::parse(printed).get<std::string>()));
        json lists = parsed(store.run({"reminder-lists"}));
        // The new list comes first because its name starts with a hex digit, which sorts before
        // the i of inbox.
        EXPECT_EQ(lists[0]["title"], created["title"]) << "read back exactly";
        EXPECT_EQ(parsed(store.run({"ensure-list", "--list", title})), created) << "found again";
    }
}

// Runs that race on one title make one list between them, and all print it.
TEST(EnsureList, RacingRunsMakeOneList) {
    for (int round = 0; round < 4; ++round) {
        TempStore store;
        store.collection("acct", "inbox");
        // Sized up front so that each thread writes its own element and the vector never
        // reallocates; no lock is needed.
        std::vector<Result> runs(20);
        std::vector<std::thread> threads;
        // Capturing run by reference binds to the vector element, which outlives the loop
        // iteration.
        for (Result& run : runs) threads.emplace_back([&] { run = store.run({"ensure-list", "--list", "Shared"}); });
        for (std::thread& thread : threads) thread.join();
        std::set<std::string> printed;
        // The ids are read after all joins. Each run must also succeed, since parsed checks its
        // status and stderr.
        for (const Result& run : runs) printed.insert(parsed(run)["id"].get<std::string>());
        EXPECT_EQ(printed.size(), 1u) << "round " << round;
        // The two entries are inbox and the one shared list, so losing runs leave nothing behind.
        EXPECT_EQ(entries(store.root() / "acct").size(), 2u) << "round " << round;
        EXPECT_EQ(entries(store.root()), std::vector<std::string>{"acct"}) << "no lock file in the root";
    }
}

TEST(EnsureList, AnEmptyTitleIsRefused) {
    TempStore store;
    store.collection("acct", "inbox");
    Result run = store.run({"ensure-list", "--list", ""});
    EXPECT_EQ(run.err, "tovrin-ek: could not create list: Error Domain=TovrinStoreErrorDomain Code=7 \"A list needs a title.\"\n");
    EXPECT_EQ(run.status, 1);
    // The refusal comes before anything is created in the account.
    EXPECT_EQ(entries(store.root() / "acct"), std::vector<std::string>{"inbox"});
}

}  // namespace
