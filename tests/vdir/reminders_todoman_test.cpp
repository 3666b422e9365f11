// tovrin-ek beside the real todoman (Debian's package) on one store: each
// reads what the other writes, completions included.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/run.h"

using namespace tovrin::test;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* todomanProgram = "/usr/bin/todoman";

// A store with one list, "Tasks", and a todoman configured for it through a
// temporary XDG_CONFIG_HOME only.
struct SharedStore : TempStore {
    // Nine hours ahead of UTC with no daylight saving, so an evening UTC time falls on the next
    // local day and a mix-up of zones shows.
    std::string tz = "Asia/Tokyo";

    SharedStore() {
        collection("acct", "tasks", {{"displayname", "Tasks"}, {"components", "VTODO\n"}});
        writeFile(dir() / "config" / "todoman" / "config.py",
                  "path = \"" + root().string() + "/*/*\"\n"
                  "date_format = \"%Y-%m-%d\"\n"
                  "time_format = \"%H:%M\"\n"
                  "default_list = \"Tasks\"\n"
                  "default_due = 0\n"
                  "humanize = False\n");
    }

    std::map<std::string, std::string> peerEnvironment() const {
        auto env = environment(tz);
        env["XDG_CONFIG_HOME"] = (dir() / "config").string();
        env["XDG_CACHE_HOME"] = (dir() / "cache").string();
        env["XDG_DATA_HOME"] = (dir() / "data").string();
        env["LANG"] = "C.UTF-8";
        return env;
    }

    Result todoman(std::vector<std::string> args) const {
        Result run = runProgram(todomanProgram, args, peerEnvironment());
        // EXPECT rather than ASSERT, since ASSERT returns without a value and can't be used in a
        // function that returns one.
        EXPECT_EQ(run.status, 0) << run.err;
        return run;
    }

    json todos(const std::string& status = "NEEDS-ACTION") const {
        return json::parse(todoman({"--porcelain", "list", "--status", status}).out);
    }

    // Anything on stderr fails the test even when the exit status is 0.
    json tovrin(const std::vector<std::string>& args) const {
        Result result = run(args, tz);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        return json::parse(result.out);
    }
};

json find(const json& todos, const std::string& summary) {
    for (const json& todo : todos) {
        if (todo["summary"] == summary) return todo;
    }
    // The empty object lets the caller go on: looking up a field in it gives null instead of
    // crashing, and the failure is already recorded here.
    ADD_FAILURE() << "todoman does not list " << summary << ": " << todos.dump();
    return json::object();
}

// Callers ask for an hour either side of now, so a completion stamped during the test falls inside
// the window.
std::string isoNowPlus(int seconds) {
    std::time_t t = std::time(nullptr) + seconds;
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

class Todoman : public testing::Test {
protected:
    void SetUp() override {
        if (::access(todomanProgram, X_OK) != 0) GTEST_SKIP() << "todoman is not installed";
    }
};

TEST_F(Todoman, ListsWhatAddReminderWroteAndSeesItsCompletion) {
    SharedStore store;
    json created = store.tovrin({"ensure-list", "--list", "Shopping"});
    // 23:30 UTC is already 2 March in Tokyo: the due day todoman shows is that local day.
    json milk = store.tovrin({"add-reminder", "--list", "Shopping", "--title", "Milk, 2 \xc3\x97 \"bio\"", "--notes",
                              "one\ntwo; three, four", "--due", "2025-03-01T23:30:00Z"});
    store.tovrin({"add-reminder", "--list", "Tasks", "--title", "Eggs"});

    json open = store.todos();
    json seen = find(open, "Milk, 2 \xc3\x97 \"bio\"");
    EXPECT_EQ(seen["list"], "Shopping");
    EXPECT_EQ(seen["description"], "one\ntwo; three, four");
    // The time of day is dropped: 23:30 UTC is 08:30 on 2 March in Tokyo, and the value expected
    // is that day's local midnight, 15:00 UTC on 1 March.
    EXPECT_EQ(seen["due"], 1740841200) << "2025-03-02T00:00:00+09:00";
    EXPECT_EQ(seen["completed"], false);
    EXPECT_EQ(find(open, "Eggs")["due"], nullptr);

    json completion = store.tovrin({"complete-reminder", "--id", milk["id"]});
    EXPECT_EQ(completion, json({{"completed", milk["id"]}, {"title", "Milk, 2 \xc3\x97 \"bio\""}}));
    json done = find(store.todos("COMPLETED"), "Milk, 2 \xc3\x97 \"bio\"");
    EXPECT_EQ(done["completed"], true);
    EXPECT_EQ(done["percent"], 100);
    std::string when = store.tovrin({"completed", "--list", "Shopping", "--start", isoNowPlus(-3600), "--end",
                                     isoNowPlus(3600)})[0]["completed"];
    // Zeroed first because strptime sets only the fields its format names. timegm then reads them
    // as UTC, where mktime would apply the test process's own zone.
    std::tm tm{};
    ::strptime(when.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
    EXPECT_EQ(done["completed_at"], ::timegm(&tm)) << when;
    // Completing one reminder must leave the other open; find also fails if Eggs has gone from the
    // open list.
    EXPECT_EQ(find(store.todos(), "Eggs")["completed"], false);
}

TEST_F(Todoman, RemindersAndCompletedReadWhatTodomanWrote) {
    SharedStore store;
    store.todoman({"new", "--list", "Tasks", "--due", "2025-03-05", "Bread"});
    store.todoman({"new", "--list", "Tasks", "Butter"});
    json open = store.tovrin({"reminders", "--list", "Tasks"});
    // ASSERT, because the lines below index both entries. The dated reminder is expected before
    // the undated one.
    ASSERT_EQ(open.size(), 2u) << open.dump();
    EXPECT_EQ(open[0]["title"], "Bread");
    EXPECT_EQ(open[0]["due"], "2025-03-05");
    EXPECT_EQ(open[1]["title"], "Butter");
    EXPECT_FALSE(open[1].contains("due"));

    store.todoman({"done", std::to_string(find(store.todos(), "Bread")["id"].get<int>())});
    json done = store.tovrin({"completed", "--list", "Tasks", "--start", isoNowPlus(-3600), "--end", isoNowPlus(3600)});
    ASSERT_EQ(done.size(), 1u) << done.dump();
    EXPECT_EQ(done[0]["title"], "Bread");
    EXPECT_EQ(store.tovrin({"reminders", "--list", "Tasks"}).size(), 1u);

    // Completing todoman's own file leaves it one that todoman still reads, completed.
    json butter = store.tovrin({"reminders", "--list", "Tasks"})[0];
    store.tovrin({"complete-reminder", "--id", butter["id"]});
    EXPECT_EQ(find(store.todos("COMPLETED"), "Butter")["percent"], 100);
    EXPECT_EQ(store.todos().size(), 0u);
}

// Titles and notes with spaces or tabs at either end come back exactly, and
// todoman shows the same texts.
TEST_F(Todoman, TextsKeepTheSpacesAndTabsAtTheirEnds) {
    SharedStore store;
    json added = store.tovrin({"add-reminder", "--list", "Tasks", "--title", "Call mum ", "--notes", "\tsee list\t\n "});
    EXPECT_EQ(added["title"], "Call mum ");
    json open = store.tovrin({"reminders", "--list", "Tasks"});
    ASSERT_EQ(open.size(), 1u) << open.dump();
    EXPECT_EQ(open[0]["title"], "Call mum ");
    EXPECT_EQ(open[0]["notes"], "\tsee list\t\n ");
    // find compares the whole summary, so a title that lost its trailing space would already fail
    // there.
    EXPECT_EQ(find(store.todos(), "Call mum ")["description"], "\tsee list\t\n ");
}

// A daily to-do completed once: todoman lists the series open on its next
// day and the completed occurrence beside it, completed when we did it.
TEST_F(Todoman, SeesARepeatingToDoOpenOnItsNextDayAfterOneCompletion) {
    SharedStore store;
    // Written straight to disk as a series of three days, due at 08:00 Tokyo time on 1 March.
    writeFile(store.root() / "acct" / "tasks" / "pills.ics",
              "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Apple Inc.//iOS 17.4//EN\r\nBEGIN:VTODO\r\n"
              "UID:pills\r\nDTSTAMP:20250228T081500Z\r\nSUMMARY:Pills\r\nDTSTART;TZID=Asia/Tokyo:20250301T080000\r\n"
              "DUE;TZID=Asia/Tokyo:20250301T080000\r\nRRULE:FREQ=DAILY;COUNT=3\r\nSTATUS:NEEDS-ACTION\r\n"
              "END:VTODO\r\nEND:VCALENDAR\r\n");
    EXPECT_EQ(find(store.todos(), "Pills")["due"], 1740783600) << "2025-03-01T08:00:00+09:00";
    store.tovrin({"complete-reminder", "--id", "acct/tasks/pills"});

    json open = store.todos();
    ASSERT_EQ(open.size(), 1u) << open.dump();
    // One day on from the first due time: 1740783600 + 86400 = 1740870000, so the hour is kept.
    EXPECT_EQ(open[0]["due"], 1740870000) << "2025-03-02T08:00:00+09:00";
    EXPECT_EQ(open[0]["completed"], false);
    json done = store.todos("COMPLETED");
    ASSERT_EQ(done.size(), 1u) << done.dump();
    EXPECT_EQ(done[0]["summary"], "Pills");
    // The completed occurrence keeps its original due time while the series moves on.
    EXPECT_EQ(done[0]["due"], 1740783600);
    EXPECT_EQ(done[0]["percent"], 100);
    std::string when = store.tovrin({"completed", "--list", "Tasks", "--start", isoNowPlus(-3600), "--end",
                                     isoNowPlus(3600)})[0]["completed"];
    std::tm tm{};
    ::strptime(when.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
    EXPECT_EQ(done[0]["completed_at"], ::timegm(&tm)) << when;
    EXPECT_EQ(store.tovrin({"reminders", "--list", "Tasks"})[0]["due"], "2025-03-02");
}

}  // namespace
