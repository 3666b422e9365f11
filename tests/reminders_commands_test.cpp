// The reminder command bodies through the store double, for what no file can
// produce: fetches that deliver no array, refused saves with and without an
// error object, items of the wrong kind, accounts without a type.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "ek/commands.h"
#include "ek/tool.h"
#include "support/memory_store.h"

using namespace tovrin::test;
using nlohmann::json;

namespace {

// Fixes the local zone nine hours ahead of UTC, so that a day taken in UTC by mistake differs from
// the local day in these tests. The C library takes up a changed TZ at tzset.
class ReminderBodies : public testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", "Asia/Tokyo", 1);
        ::tzset();
    }
    // Removes the zone again so that later tests in the same process do not run in Tokyo time.
    void TearDown() override {
        ::unsetenv("TZ");
        ::tzset();
    }
};

// A missing title or missing notes is kept apart from an empty one, because the commands are
// tested with both.
ek::Reminder reminder(const std::string& id, std::optional<std::string> title, std::optional<std::string> notes = {},
                      std::optional<ek::DateComponents> due = {}) {
    ek::Reminder r;
    r.identifier = id;
    r.title = std::move(title);
    r.notes = std::move(notes);
    r.due = std::move(due);
    return r;
}

// Without an hour the result is a day alone. With one it is a time at half past, so hour 23 means
// 23:30:00, in the named zone if there is one.
ek::DateComponents components(int year, int month, int day, std::optional<int> hour = {}, std::string zone = "") {
    ek::DateComponents c;
    c.year = year, c.month = month, c.day = day;
    // The commas make the three assignments one statement, so all of them depend on the hour.
    if (hour) c.hour = *hour, c.minute = 30, c.second = 0;
    c.timeZone = std::move(zone);
    return c;
}

TEST_F(ReminderBodies, RemindersAreRecordsInDeliveryOrder) {
    MemoryStore& memory = useMemoryStore({"reminders", "--list", "Tasks"});
    memory.reminderLists = {calendar("Tasks")};
    // The key is the list's identifier, which calendar() builds as source/title. The ids are out
    // of alphabetical order to show that nothing sorts them. 23:30 in Tokyo stays on 1 March,
    // while 23:30 UTC moves to the 2nd. Month 13 with day 45 is no date, so that record has no due
    // key, just like the one without a due date.
    memory.delivered["Local/Tasks"] = {
        reminder("z", "Zulu", "notes\nwhole", components(2025, 3, 1)),
        reminder("a", std::nullopt, std::nullopt, components(2025, 3, 1, 23, "Asia/Tokyo")),
        reminder("m", "Late in UTC", "", components(2025, 3, 1, 23, "UTC")),
        reminder("b", "Bad day", "", components(2025, 13, 45)),
        reminder("n", "None"),
    };
    EXPECT_EQ(json::parse(captureEmit(ek::reminders)),
              json::array({
                  {{"id", "z"}, {"title", "Zulu"}, {"notes", "notes\nwhole"}, {"due", "2025-03-01"}},
                  {{"id", "a"}, {"title", ""}, {"notes", ""}, {"due", "2025-03-01"}},
                  {{"id", "m"}, {"title", "Late in UTC"}, {"notes", ""}, {"due", "2025-03-02"}},  // 08:30 in Tokyo
                  {{"id", "b"}, {"title", "Bad day"}, {"notes", ""}},
                  {{"id", "n"}, {"title", "None"}, {"notes", ""}},
              }));

    // No array at all reads as an empty one.
    useMemoryStore({"reminders", "--list", "Tasks"}).reminderLists = {calendar("Tasks")};
    EXPECT_EQ(captureEmit(ek::reminders), "[]\n");
}

// A bare day starts at local midnight: 2025-03-01 in Tokyo is 15:00 UTC on 28 February, or
// 1740754800. The end has its own zone and is taken as written, 1740873600.
TEST_F(ReminderBodies, CompletedAsksForTheParsedWindowAndPrintsTwoKeys) {
    MemoryStore& memory = useMemoryStore({"completed", "--list", "Tasks", "--start", "2025-03-01", "--end", "2025-03-02T00:00:00Z"});
    memory.reminderLists = {calendar("Other"), calendar("Tasks")};
    ek::Reminder done = reminder("x", "Done");
    done.completionDate = ek::Instant{std::chrono::seconds{1740817800}};
    // The second reminder has neither a completion date nor a title; both keys are still printed,
    // as empty strings.
    memory.delivered["Local/Tasks"] = {done, reminder("y", std::nullopt)};
    // Compared as text rather than parsed, which also pins the indent, the key order and the final
    // newline.
    EXPECT_EQ(captureEmit(ek::completed),
              "[\n  {\n    \"completed\": \"2025-03-01T08:30:00Z\",\n    \"title\": \"Done\"\n  },\n"
              "  {\n    \"completed\": \"\",\n    \"title\": \"\"\n  }\n]\n");
    // Asserted, not expected, because the next lines read through the optional.
    ASSERT_TRUE(memory.completedWindow);
    EXPECT_EQ(memory.completedWindow->first.time_since_epoch().count(), 1740754800);  // Tokyo midnight
    EXPECT_EQ(memory.completedWindow->second.time_since_epoch().count(), 1740873600);

    useMemoryStore({"completed", "--list", "Tasks", "--start", "2025-03-01", "--end", "2025-03-02"}).reminderLists = {calendar("Tasks")};
    EXPECT_EQ(captureEmit(ek::completed), "[]\n");
}

// 23:30 UTC on 1 March is 08:30 on the 2nd in Tokyo, so the saved due day is the 2nd. It has no
// time and no zone, which makes it a day rather than a moment.
TEST_F(ReminderBodies, AddReminderSavesADueDayAndEchoesTheTexts) {
    MemoryStore& memory = useMemoryStore({"add-reminder", "--list", "Tasks", "--title", "Milk", "--due", "2025-03-01T23:30:00Z"});
    memory.reminderLists = {calendar("Tasks")};
    EXPECT_EQ(captureEmit(ek::addReminder),
              "{\n  \"id\": \"new/reminder/0\",\n  \"list\": \"Tasks\",\n  \"title\": \"Milk\"\n}\n");
    ASSERT_EQ(memory.savedReminders.size(), 1u);
    const ek::Reminder& saved = memory.savedReminders[0];
    EXPECT_EQ(saved.calendar->identifier, "Local/Tasks");
    EXPECT_EQ(saved.title, "Milk");
    EXPECT_EQ(saved.notes, std::nullopt) << "no --notes, no notes";
    ASSERT_TRUE(saved.due);
    EXPECT_EQ(std::tie(saved.due->year, saved.due->month, saved.due->day), std::make_tuple(2025, 3, 2));
    EXPECT_FALSE(saved.due->hour || saved.due->minute || saved.due->second);
    EXPECT_EQ(saved.due->timeZone, "");

    // An option given with an empty value is not the same as one left out: empty --notes saves
    // empty notes, where the run above saved none.
    MemoryStore& empty = useMemoryStore({"add-reminder", "--list", "Tasks", "--title", "", "--notes", ""});
    empty.reminderLists = {calendar("Tasks")};
    captureEmit(ek::addReminder);
    EXPECT_EQ(empty.savedReminders.at(0).notes, "");
    EXPECT_FALSE(empty.savedReminders.at(0).due);
}

// The reminder is completed already, yet one save is expected: the command does not skip it. Its
// missing title is echoed as an empty string.
TEST_F(ReminderBodies, CompleteReminderSavesAgainAndEchoesTheId) {
    MemoryStore& memory = useMemoryStore({"complete-reminder", "--id", "r1"});
    ek::Reminder done = reminder("r1", std::nullopt);
    done.completed = true;
    memory.items.emplace("r1", done);
    EXPECT_EQ(captureEmit(ek::completeReminder), "{\n  \"completed\": \"r1\",\n  \"title\": \"\"\n}\n");
    ASSERT_EQ(memory.savedReminders.size(), 1u);
    EXPECT_TRUE(memory.savedReminders[0].completed);
}

TEST_F(ReminderBodies, Failures) {
    ek::StoreError error{"TovrinStoreErrorDomain", 4, "The item was changed by another program."};
    // Starts with a space because it follows the colon of each message below.
    std::string described = " Error Domain=TovrinStoreErrorDomain Code=4 \"The item was changed by another program.\"\n";
    // withError says whether the refused save also fills in an error object; without one the
    // message ends in "unknown error".
    struct Case {
        std::vector<std::string> args;
        void (*body)();
        bool withError;
        std::string message;
    };
    // The e1 case finds an item, but an event, so it must end with its own message before any save
    // is tried; the store's refusal must not show.
    for (const Case& c : std::vector<Case>{
             {{"add-reminder", "--list", "Tasks", "--title", "Milk"}, ek::addReminder, true,
              "tovrin-ek: could not save reminder:" + described},
             {{"add-reminder", "--list", "Tasks", "--title", "Milk"}, ek::addReminder, false,
              "tovrin-ek: could not save reminder: unknown error\n"},
             {{"complete-reminder", "--id", "r1"}, ek::completeReminder, true,
              "tovrin-ek: could not complete reminder:" + described},
             {{"complete-reminder", "--id", "r1"}, ek::completeReminder, false,
              "tovrin-ek: could not complete reminder: unknown error\n"},
             {{"complete-reminder", "--id", "e1"}, ek::completeReminder, true, "tovrin-ek: no reminder with that id\n"},
             {{"ensure-list", "--list", "New"}, ek::ensureList, true, "tovrin-ek: could not create list:" + described},
             {{"ensure-list", "--list", "New"}, ek::ensureList, false, "tovrin-ek: could not create list: unknown error\n"},
         }) {
        // A failing command ends the process, so each case runs in a child process, which also
        // sets up its own store. If the body returns, exit(0) breaks the expected status 1. Eq
        // compares the whole of standard error, so no further line may appear.
        EXPECT_EXIT(
            {
                MemoryStore& memory = useMemoryStore(c.args);
                memory.reminderLists = {calendar("Tasks")};
                memory.defaultList = calendar("Tasks");
                memory.items.emplace("r1", reminder("r1", "Milk"));
                ek::Event event;
                event.identifier = "e1";
                memory.items.emplace("e1", event);
                memory.refuseSaves = true;
                if (c.withError) memory.saveError = error;
                c.body();
                std::exit(0);
            },
            testing::ExitedWithCode(1), testing::Eq(c.message))
            << c.message;
    }
}

TEST_F(ReminderBodies, EnsureListChoosesTheAccount) {
    // Names the account after the list, so list b belongs to b-account. Without a type the whole
    // source is removed; the local type given first is just a filler until then.
    auto listIn = [](const std::string& title, std::optional<ek::SourceType> type) {
        ek::Calendar list = calendar(title, title + "-account", true, type.value_or(ek::SourceType::local));
        if (!type) list.source.reset();
        return list;
    };
    struct Case {
        std::vector<ek::Calendar> lists;
        std::optional<ek::Calendar> defaultList;
        std::string source;  // empty: no account
    };
    // The first CalDAV account among the lists wins, even over a default list elsewhere: with a
    // local, b and c CalDAV and a the default, b-account is chosen. A list without an account is
    // passed over. With no CalDAV list the default list's account is used, whatever its type. If
    // that has none, the command fails, even when another list has a local account.
    for (const Case& c : std::vector<Case>{
             {{listIn("a", ek::SourceType::local), listIn("b", ek::SourceType::caldav), listIn("c", ek::SourceType::caldav)},
              listIn("a", ek::SourceType::local), "b-account"},
             {{listIn("x", std::nullopt), listIn("b", ek::SourceType::caldav)}, std::nullopt, "b-account"},
             {{listIn("a", ek::SourceType::exchange)}, listIn("d", ek::SourceType::local), "d-account"},
             {{}, listIn("d", ek::SourceType::subscribed), "d-account"},
             {{listIn("a", ek::SourceType::local)}, listIn("x", std::nullopt), ""},
             {{}, std::nullopt, ""},
         }) {
        MemoryStore& memory = useMemoryStore({"ensure-list", "--list", "New"});
        memory.reminderLists = c.lists;
        memory.defaultList = c.defaultList;
        // Failure ends the process, so this case runs in a child and the checks of the saved list
        // below are skipped.
        if (c.source.empty()) {
            EXPECT_EXIT(ek::ensureList(), testing::ExitedWithCode(1), testing::Eq("tovrin-ek: no Reminders account found\n"));
            continue;
        }
        // The id and the writable flag come from MemoryStore::saveCalendar, which fills them in
        // during the save, so the command must print the list as it is after saving.
        json printed = json::parse(captureEmit(ek::ensureList));
        EXPECT_EQ(printed, json({{"id", "new/New"}, {"source", c.source}, {"title", "New"}, {"writable", true}}));
        ASSERT_EQ(memory.savedCalendars.size(), 1u);
        EXPECT_EQ(memory.savedCalendars[0].source->title, c.source);
    }
}

}  // namespace
