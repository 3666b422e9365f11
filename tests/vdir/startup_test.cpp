// Start-up on the vdir store: the fresh store a first run makes, a root that
// is no folder, and runs that answer alike with and without the relaunch marker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/run.h"

using namespace tovrin::test;
namespace fs = std::filesystem;

namespace {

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

// A mistyped store path must not answer from a new, empty store made in
// folders made up on the way; the default place is made whole on a new account.
TEST(StartUp, FreshStoreOnlyInAFolderThatExistsUnlessTheDefault) {
    TempStore store;
    fs::path mistyped = store.dir() / "nonexistent" / "store";
    Result run = store.run({"calendars"}, "UTC", {{"TOVRIN_EK_STORE", mistyped.string()}});
    EXPECT_EQ(run.err, "tovrin-ek: no Calendar access. Grant it in System Settings > Privacy & Security > Calendars.\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_FALSE(fs::exists(mistyped.parent_path()));

    fs::path data = store.dir() / "new-account" / ".local" / "share";
    run = store.run({"calendars"}, "UTC", {{"TOVRIN_EK_STORE", ""}, {"XDG_DATA_HOME", data.string()}});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(fs::is_directory(data / "calendars" / "local" / "calendar"));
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

// Whatever the platform does with the marker, a run answers the same without it.
TEST(Relaunch, RunsWithAndWithoutTheMarkerAnswerAlike) {
    TempStore store;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {}, {"Calendars"}, {"calendars", "--x", "y"}, {"reminder-lists"}}) {
        const Result unmarked = store.run(args);
        for (const char* marker : {"", "1"}) {
            const Result marked = store.run(args, "UTC", {{"TOVRIN_EK_DISCLAIMED", marker}});
            EXPECT_EQ(marked.out, unmarked.out);
            EXPECT_EQ(marked.err, unmarked.err);
            EXPECT_EQ(marked.status, unmarked.status);
        }
    }
}

}  // namespace
