// Start-up, dispatch, output and the access request, end to end and through the store double.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ek/access.h"
#include "ek/tool.h"
#include "support/memory_store.h"
#include "support/run.h"

using namespace tovrin::test;

namespace {

const std::string usage =
    "usage: tovrin-ek <add-event|add-reminder|calendars|complete-reminder|completed|ensure-list|events|"
    "reminder-lists|reminders> [options]\n";

TEST(StartUp, NoArgumentsPrintsUsageAndTouchesNothing) {
    TempStore store;
    Result run = store.run({});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, usage);
    EXPECT_EQ(run.status, 1);
    EXPECT_FALSE(std::filesystem::exists(store.root())) << "no access request, so no fresh store";
}

TEST(StartUp, UnknownCommandsAreNamedAsTyped) {
    TempStore store;
    struct Case { std::vector<std::string> args; std::string named; };
    for (const Case& c : std::vector<Case>{
             {{""}, ""},
             {{"Calendars"}, "Calendars"},
             {{"calendars "}, "calendars "},
             {{"--list", "Groceries", "reminders"}, "--list"},
             {{"caf\xc3\xa9 \"x\\y\"\nz"}, "caf\xc3\xa9 \"x\\y\"\nz"},
             {{"\xff\xfe"}, "\xff\xfe"},
         }) {
        Result run = store.run(c.args);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "tovrin-ek: unknown command '" + c.named + "'\n");
        EXPECT_EQ(run.status, 1);
    }
    EXPECT_FALSE(std::filesystem::exists(store.root()));
}

TEST(StartUp, FreshStoreHasOneCalendarAndOneList) {
    TempStore store;
    Result calendars = store.run({"calendars", "--list", "x", "stray"});
    EXPECT_EQ(calendars.err, "");
    EXPECT_EQ(calendars.status, 0);
    EXPECT_EQ(calendars.out,
              "[\n  {\n    \"id\": \"local/calendar\",\n    \"source\": \"On My Computer\",\n"
              "    \"title\": \"Calendar\",\n    \"writable\": true\n  }\n]\n");
    Result lists = store.run({"reminder-lists"});
    EXPECT_EQ(lists.status, 0);
    EXPECT_EQ(lists.out,
              "[\n  {\n    \"id\": \"local/reminders\",\n    \"source\": \"On My Computer\",\n"
              "    \"title\": \"Reminders\",\n    \"writable\": true\n  }\n]\n");
}

TEST(StartUp, FreshStoreAtARootWrittenWithATrailingSlash) {
    for (const char* ending : {"/", "/."}) {
        TempStore store;
        Result run = store.run({"reminder-lists"}, "UTC", {{"TOVRIN_EK_STORE", store.root().string() + ending}});
        EXPECT_EQ(run.status, 0);
        EXPECT_THAT(run.out, testing::HasSubstr("\"title\": \"Reminders\"")) << ending;
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(store.dir()), {}), 2) << "home and store only";
    }
}

TEST(StartUp, RootThatIsNotADirectoryRefusesAccess) {
    TempStore store;
    writeFile(store.root(), "not a directory");
    for (const char* command : {"calendars", "reminders", "add-event"}) {
        Result run = store.run({command});
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err,
                  "tovrin-ek: no Calendar access. Grant it in System Settings > Privacy & Security > Calendars.\n");
        EXPECT_EQ(run.status, 1);
    }
    EXPECT_EQ(readFile(store.root()), "not a directory");
}

// Access answers through the double: both requests always made, events first.
TEST(Access, RefusalsAndTheirMessages) {
    struct Case { bool events, reminders; const char* message; };
    const char* calendarsLine = "tovrin-ek: no Calendar access. Grant it in System Settings > Privacy & Security > Calendars.\n";
    const char* remindersLine = "tovrin-ek: no Reminders access. Grant it in System Settings > Privacy & Security > Reminders.\n";
    for (const Case& c : std::vector<Case>{{false, false, calendarsLine}, {false, true, calendarsLine}, {true, false, remindersLine}}) {
        EXPECT_EXIT(
            {
                MemoryStore& memory = useMemoryStore({"calendars"});
                memory.grantEvents = c.events;
                memory.grantReminders = c.reminders;
                ek::requestAccess();
                std::exit(0);
            },
            testing::ExitedWithCode(1), testing::HasSubstr(c.message));
    }
}

TEST(Access, GrantedWithAnErrorCountsAsGranted) {
    MemoryStore& memory = useMemoryStore({"calendars"});
    memory.accessError = ek::StoreError{"Domain", 7, "ignored"};
    memory.grantEvents = false;
    // Refused events still ask for reminders, in order.
    EXPECT_EXIT(ek::requestAccess(), testing::ExitedWithCode(1), "Calendars");
    memory.grantEvents = true;
    ek::requestAccess();
    EXPECT_EQ(memory.requests, (std::vector<std::string>{"events", "reminders"}));
}

}  // namespace
