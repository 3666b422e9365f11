// The index the vdir store keeps outside the store: where it lives, what a
// warm run reads, and a long run of random changes (by the peers, by
// sync-style replacement, in place, to collections, metadata, the time zone
// and the index itself) after each of which every answer with the index is
// the same as without it, byte for byte.
#include <gmock/gmock.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "ek/store/vdir/vdir_index_file.h"
#include "support/run.h"

using namespace tovrin::test;
namespace fs = std::filesystem;
using nlohmann::json;

extern char** environ;

namespace {

const std::map<std::string, std::string> noIndex{{"TOVRIN_EK_NO_INDEX", "1"}};

std::string item(const std::string& body) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//test//EN\r\n" + body + "END:VCALENDAR\r\n";
}

std::string event(const std::string& uid, const std::string& start, const std::string& end, const std::string& title) {
    return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20250101T000000Z\r\nDTSTART:" + start + "\r\nDTEND:" + end +
           "\r\nSUMMARY:" + title + "\r\nEND:VEVENT\r\n";
}

std::vector<fs::path> filesBelow(const fs::path& dir, const std::string& ending) {
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        if (it->is_regular_file() && it->path().string().ends_with(ending)) found.push_back(it->path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

// An event of 12 March 2025 at nine in the named zone.
std::string zonedEvent(const std::string& uid, const std::string& zone) {
    return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20250101T000000Z\r\nDTSTART;TZID=" + zone +
           ":20250312T090000\r\nDTEND;TZID=" + zone + ":20250312T100000\r\nSUMMARY:" + uid + "\r\nEND:VEVENT\r\n";
}

// Writes beside the file, then renames over it, as vdirsyncer, khal and todoman do.
void replaceAtomically(const fs::path& file, const std::string& content) {
    fs::path temporary = file.parent_path() / ("tmp" + std::to_string(::getpid()) + ".tmp");
    writeFile(temporary, content);
    fs::rename(temporary, file);
}

// Writes into the same file: the inode and the directory stay as they were.
void rewriteInPlace(const fs::path& file, const std::string& content) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
}

std::string eventsWindow(const TempStore& store, const std::string& tz, const std::map<std::string, std::string>& extra) {
    Result run = store.run({"events", "--start", "2025-03-12", "--end", "2025-03-19", "--settle", "0"}, tz, extra);
    EXPECT_EQ(run.err, "");
    return run.out;
}

TEST(Index, LivesInTheCacheFolderPrivatelyAndNeverInTheStore) {
    TempStore store;
    writeFile(store.collection("acct", "cal") / "a.ics", item(event("a", "20250312T090000Z", "20250312T100000Z", "A")));
    std::string expected = eventsWindow(store, "UTC", noIndex);
    EXPECT_FALSE(fs::exists(store.home() / ".cache")) << "turned off, it writes nothing";

    EXPECT_EQ(eventsWindow(store, "UTC", {}), expected);
    std::vector<fs::path> files = filesBelow(store.home() / ".cache" / "tovrin-ek", ".index");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(fs::status(files[0]).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(files[0].parent_path()).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(store.home() / ".cache" / "tovrin-ek").permissions(), fs::perms::owner_all);

    fs::path cache = store.dir() / "xdg-cache";
    EXPECT_EQ(eventsWindow(store, "UTC", {{"XDG_CACHE_HOME", cache.string()}}), expected);
    EXPECT_EQ(filesBelow(cache / "tovrin-ek", ".index").size(), 1u);
    fs::path elsewhere = store.dir() / "elsewhere";
    EXPECT_EQ(eventsWindow(store, "UTC", {{"TOVRIN_EK_INDEX", elsewhere.string()}}), expected);
    EXPECT_EQ(filesBelow(elsewhere, ".index").size(), 1u);

    // A place inside the store is refused: the answer comes from the files.
    std::vector<fs::path> before = filesBelow(store.root(), "");
    EXPECT_EQ(eventsWindow(store, "UTC", {{"TOVRIN_EK_INDEX", (store.root() / "acct" / "idx").string()}}), expected);
    EXPECT_EQ(eventsWindow(store, "UTC", {{"TOVRIN_EK_INDEX", store.root().string()}}), expected);
    EXPECT_EQ(filesBelow(store.root(), ""), before);
    EXPECT_FALSE(fs::exists(store.root() / "acct" / "idx"));
}

// The item files a run opens (or otherwise reaches, as `calls` name the system calls), as strace sees them.
std::set<std::string> itemsOpened(const TempStore& store, const std::string& tz,
                                  const std::vector<std::string>& command = {"events", "--start", "2025-03-12", "--end",
                                                                             "2025-03-19", "--settle", "0"},
                                  const std::string& calls = "open,openat") {
    fs::path log = store.dir() / "strace.log";
    std::vector<std::string> args{"-f", "-qq", "-e", "trace=" + calls, "-o", log.string(), TOVRIN_EK_BIN};
    args.insert(args.end(), command.begin(), command.end());
    auto env = store.environment(tz);
    env["ASAN_OPTIONS"] = "detect_leaks=0";  // a sanitizer build's leak check cannot run under a tracer
    Result run = runProgram("/usr/bin/strace", args, env);
    EXPECT_EQ(run.status, 0) << run.err;
    std::set<std::string> opened;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        size_t end = line.find(".ics\"");
        if (end == std::string::npos) continue;
        size_t start = line.rfind('"', end) + 1;
        opened.insert(fs::path(line.substr(start, end + 4 - start)).filename().string());
    }
    return opened;
}

TEST(Index, AWarmRunOpensOnlyTheItemsThatChanged) {
    if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
    TempStore store;
    fs::path cal = store.collection("acct", "cal");
    for (int i = 0; i < 30; ++i) {
        std::string day = std::to_string(10 + i % 15);
        writeFile(cal / ("e" + std::to_string(i) + ".ics"),
                  item(event("e" + std::to_string(i), "202503" + day + "T090000Z", "202503" + day + "T100000Z", "E")));
    }
    // Two series whose days span the window: the weekly one occurs in it, the monthly one does not.
    auto series = [](const std::string& uid, const std::string& rule, const std::string& title) {
        return item("BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20250101T000000Z\r\nDTSTART:20250303T090000Z\r\n"
                    "DTEND:20250303T100000Z\r\nRRULE:" + rule + "\r\nSUMMARY:" + title + "\r\nEND:VEVENT\r\n");
    };
    writeFile(cal / "w.ics", series("w", "FREQ=WEEKLY;COUNT=8", "W"));
    writeFile(cal / "m.ics", series("m", "FREQ=MONTHLY;COUNT=3", "M"));
    // Items far from the window, first by name: a collection's kinds are told
    // from its first items, whose files every run looks at.
    for (int i = 10; i < 80; ++i) {
        std::string uid = "a" + std::to_string(i);
        writeFile(cal / (uid + ".ics"), item(event(uid, "20240101T090000Z", "20240101T100000Z", "A")));
    }
    EXPECT_EQ(itemsOpened(store, "UTC").size(), 102u) << "the first run reads every item";
    // Timestamps younger than two seconds are not trusted yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    itemsOpened(store, "UTC");
    EXPECT_THAT(itemsOpened(store, "UTC"), testing::IsEmpty());

    // A sync replaces one item: that one is read, and nothing else.
    replaceAtomically(cal / "e3.ics", item(event("e3", "20250313T090000Z", "20250313T100000Z", "E3 moved")));
    EXPECT_THAT(itemsOpened(store, "UTC"), testing::ElementsAre("e3.ics"));
    std::string answer = eventsWindow(store, "UTC", {});
    EXPECT_EQ(answer, eventsWindow(store, "UTC", noIndex));
    EXPECT_THAT(answer, testing::HasSubstr("E3 moved"));

    // A program that writes items in place, which the answer includes: read again.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    eventsWindow(store, "UTC", {});
    rewriteInPlace(cal / "e4.ics", item(event("e4", "20250314T090000Z", "20250314T100000Z", "E4 rewritten")));
    rewriteInPlace(cal / "w.ics", series("w", "FREQ=WEEKLY;COUNT=8", "W rewritten"));
    rewriteInPlace(cal / "m.ics", series("m", "FREQ=MONTHLY;COUNT=3", "M rewritten"));
    EXPECT_THAT(itemsOpened(store, "UTC"), testing::IsSupersetOf({"e4.ics", "w.ics"}));
    answer = eventsWindow(store, "UTC", {});
    EXPECT_THAT(answer, testing::HasSubstr("E4 rewritten"));
    EXPECT_THAT(answer, testing::HasSubstr("W rewritten"));
    EXPECT_EQ(answer, eventsWindow(store, "UTC", noIndex));
}

// The program loads libical and ICU with the module of its code that calls
// them, which a warm run never needs; a module replaced is a new build to
// the index, whose items are read afresh.
TEST(Index, AWarmRunLoadsNoLibraryOfReadingAndANewModuleReadsAfresh) {
    fs::path module = fs::path(TOVRIN_EK_BIN).parent_path() / "tovrin-ek-reading.so";
    if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
    if (!fs::exists(module)) GTEST_SKIP() << "this build links libical and ICU into the program";
    TempStore store;
    fs::path cal = store.collection("acct", "cal");
    for (int i = 0; i < 5; ++i) {
        std::string uid = "e" + std::to_string(i);
        writeFile(cal / (uid + ".ics"), item(event(uid, "20250313T090000Z", "20250313T100000Z", "E")));
    }
    // The program and its module in a folder of their own, as installed beside each other.
    fs::path bin = store.dir() / "bin";
    fs::create_directories(bin);
    fs::copy_file(TOVRIN_EK_BIN, bin / "tovrin-ek");
    fs::copy_file(module, bin / module.filename());
    auto opened = [&] {
        fs::path log = store.dir() / "strace.log";
        Result run = runProgram("/usr/bin/strace", {"-f", "-qq", "-e", "trace=openat", "-o", log.string(),
                                                    (bin / "tovrin-ek").string(), "events", "--start", "2025-03-12",
                                                    "--end", "2025-03-19", "--settle", "0"},
                                store.environment("UTC"));
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, eventsWindow(store, "UTC", noIndex));
        std::set<std::string> names;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) {
            for (const char* name : {".ics\"", "libical.so", "libicuuc.so", "tovrin-ek-reading.so"}) {
                size_t at = line.find(name);
                if (at == std::string::npos || line.find("= -1") != std::string::npos) continue;
                size_t start = line.rfind('"', at) + 1;
                names.insert(fs::path(line.substr(start, line.find('"', at + 1) - start)).filename().string());
            }
        }
        return names;
    };
    std::set<std::string> first = opened();
    EXPECT_TRUE(first.contains("e0.ics") && first.contains("e4.ics") && first.contains("tovrin-ek-reading.so"));
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    opened();
    EXPECT_THAT(opened(), testing::IsEmpty()) << "a warm run reads no item and loads no library of reading";

    fs::remove(bin / module.filename());
    fs::copy_file(module, bin / module.filename());
    std::set<std::string> afresh = opened();
    EXPECT_TRUE(afresh.contains("e0.ics") && afresh.contains("e4.ics"));
}

TEST(Index, AListOfOpenRemindersLooksAtTheOpenToDosAlone) {
    if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
    TempStore store;
    fs::path tasks = store.collection("acct", "tasks", {{"displayname", "Tasks"}, {"components", "VTODO\n"}});
    auto todo = [](const std::string& uid, const std::string& lines, const std::string& title = "") {
        return item("BEGIN:VTODO\r\nUID:" + uid + "\r\nDTSTAMP:20250101T000000Z\r\nSUMMARY:" +
                    (title.empty() ? uid : title) + "\r\n" + lines + "END:VTODO\r\n");
    };
    const std::string open = "STATUS:NEEDS-ACTION\r\n", completed = "STATUS:COMPLETED\r\nCOMPLETED:20250301T100000Z\r\n";
    writeFile(tasks / "open.ics", todo("open", open));
    writeFile(tasks / "due.ics", todo("due", "DUE;VALUE=DATE:20250314\r\n" + open));
    writeFile(tasks / "weekly.ics", todo("weekly", "DTSTART;VALUE=DATE:20250303\r\nRRULE:FREQ=WEEKLY\r\n" + open));
    writeFile(tasks / "completed.ics", todo("completed", completed));
    writeFile(tasks / "marked.ics", todo("marked", "COMPLETED:20250301T100000Z\r\n"));
    writeFile(tasks / "cancelled.ics", todo("cancelled", "STATUS:CANCELLED\r\n"));
    const std::vector<std::string> reminders{"reminders", "--list", "Tasks"};
    const std::vector<std::string> completedOnes{"completed", "--list", "Tasks", "--start", "2025-02-01", "--end",
                                                 "2025-04-01"};
    auto same = [&](const std::vector<std::string>& command) {
        Result with = store.run(command, "UTC"), without = store.run(command, "UTC", noIndex);
        EXPECT_EQ(with.status, 0) << with.err;
        EXPECT_EQ(with.out, without.out);
        return with.out;
    };
    same(reminders);
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // past the moment timestamps are trusted
    same(reminders);

    // Those a listing of open ones includes are looked at on every run; the finished ones, which it does not, are not.
    EXPECT_THAT(itemsOpened(store, "UTC", reminders, "open,openat,stat,lstat,newfstatat,statx"),
                testing::UnorderedElementsAre("open.ics", "due.ics", "weekly.ics"));
    EXPECT_THAT(itemsOpened(store, "UTC", completedOnes, "open,openat,stat,lstat,newfstatat,statx"),
                testing::IsSupersetOf({"completed.ics", "marked.ics", "cancelled.ics"}));

    // Rewritten in place: an open one shows at once; a finished one opened
    // again shows when its folder next changes, as for any item in no answer.
    rewriteInPlace(tasks / "open.ics", todo("open", open, "open rewritten"));
    EXPECT_THAT(same(reminders), testing::HasSubstr("open rewritten"));
    rewriteInPlace(tasks / "completed.ics", todo("completed", open, "completed reopened"));
    fs::last_write_time(tasks, fs::file_time_type::clock::now());
    EXPECT_THAT(same(reminders), testing::HasSubstr("completed reopened"));
    same(completedOnes);
}

TEST(Index, AnIndexThatCannotBeWrittenStillGivesTheAnswer) {
    TempStore store;
    fs::path cal = store.collection("acct", "cal");
    writeFile(cal / "a.ics", item(event("a", "20250312T090000Z", "20250312T100000Z", "A")));
    eventsWindow(store, "UTC", {});
    fs::path folder = filesBelow(store.home() / ".cache", ".index").at(0).parent_path();
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    writeFile(cal / "b.ics", item(event("b", "20250313T090000Z", "20250313T100000Z", "B")));
    std::string answer = eventsWindow(store, "UTC", {});
    EXPECT_THAT(answer, testing::HasSubstr("\"B\""));
    EXPECT_EQ(answer, eventsWindow(store, "UTC", noIndex));
    fs::permissions(folder, fs::perms::owner_all);
}

// Runs the store's tovrin-ek as a later run would: through the build that
// takes a preloaded library, its clock that many seconds ahead, so that files
// written just before look as settled as after a wait.
void clockAhead(TempStore& store, int seconds) {
    store.program = TOVRIN_EK_PRELOADABLE_BIN;
    store.always["LD_PRELOAD"] = TOVRIN_CLOCK_AHEAD;
    store.always["ASAN_OPTIONS"] = "verify_asan_link_order=0";  // a sanitizer build's runtime comes second then
    store.always["TOVRIN_TEST_CLOCK_AHEAD"] = std::to_string(seconds);
}

// A rewrite in place that keeps the size, of an item whose times the index
// trusts: its times tell the change, its inode and size do not.
TEST(Index, AnInPlaceRewriteOfTheSameSizeIsReadAgain) {
    TempStore store;
    fs::path file = store.collection("acct", "cal") / "a.ics";
    writeFile(file, item(event("a", "20250312T090000Z", "20250312T100000Z", "Before")));
    // Written a minute ago, as far as its modification time tells.
    timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 60, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    clockAhead(store, 3);
    EXPECT_THAT(eventsWindow(store, "UTC", {}), testing::HasSubstr("\"Before\""));
    uintmax_t size = fs::file_size(file);
    rewriteInPlace(file, item(event("a", "20250312T090000Z", "20250312T100000Z", "Latter")));
    ASSERT_EQ(fs::file_size(file), size);
    std::string answer = eventsWindow(store, "UTC", {});
    EXPECT_THAT(answer, testing::HasSubstr("\"Latter\""));
    EXPECT_EQ(answer, eventsWindow(store, "UTC", noIndex));
}

// The local zone is the one the C library applies: where TZ names a file that
// is no zone file, it reads TZ as a POSIX rule, whatever the file holds.
TEST(Index, TheLocalZoneIsTheRuleTheLibraryApplies) {
    TempStore store;
    writeFile(store.collection("acct", "cal") / "f.ics", item(event("f", "20250312T090000", "20250312T100000", "Floating")));
    fs::path zoneinfo = store.dir() / "zoneinfo";
    for (const char* name : {"EST5", "JST-9"}) writeFile(zoneinfo / name, "not a zone file\n");
    clockAhead(store, 3);  // what the index keeps is trusted at once
    const std::map<std::string, std::string> zones{{"TZDIR", zoneinfo.string()}};
    auto without = zones;
    without.insert(noIndex.begin(), noIndex.end());
    for (const auto& [tz, start] : std::vector<std::pair<std::string, std::string>>{
             {"EST5", "2025-03-12T14:00:00Z"}, {"JST-9", "2025-03-12T00:00:00Z"}, {"EST5", "2025-03-12T14:00:00Z"}}) {
        std::string answer = eventsWindow(store, tz, zones);
        EXPECT_THAT(answer, testing::HasSubstr("\"start\": \"" + start + "\"")) << tz;
        EXPECT_EQ(answer, eventsWindow(store, tz, without)) << tz;
    }
}

// Items at the edges of what the index keeps, each run after the other and
// every answer compared with the same run without the index.
TEST(Index, ItemsAtTheEdgesGiveTheSameAnswersWithAndWithoutTheIndex) {
    TempStore store;
    // An event and a to-do in one file, in floating time: a to-do read in
    // another zone leaves the event to be read in that zone too.
    writeFile(store.collection("acct", "mixed", {{"components", "VEVENT VTODO\n"}}) / "both.ics",
              item(event("both-e", "20250301T090000", "20250301T100000", "Both") +
                   "BEGIN:VTODO\r\nUID:both-t\r\nDTSTAMP:20250101T000000Z\r\nDUE:20250301T090000\r\n"
                   "SUMMARY:Both to-do\r\nEND:VTODO\r\n"));
    fs::path cal = store.collection("acct", "cal");
    // A zone name the reader does not look up (a dot in it) floats, for the index too.
    writeFile(cal / "dotted.ics", item("BEGIN:VEVENT\r\nUID:dotted\r\nDTSTAMP:20250101T000000Z\r\n"
                                       "DTSTART;TZID=Europe/./London:20250301T090000\r\n"
                                       "DTEND;TZID=Europe/./London:20250301T100000\r\nSUMMARY:Dotted\r\nEND:VEVENT\r\n"));
    // ... and beside a zone that is looked up, in the item's other date-time.
    writeFile(cal / "half.ics", item("BEGIN:VEVENT\r\nUID:half\r\nDTSTAMP:20250101T000000Z\r\n"
                                     "DTSTART;TZID=Europe/Berlin:20250301T120000\r\n"
                                     "DTEND;TZID=Europe/./London:20250301T130000\r\nSUMMARY:Half\r\nEND:VEVENT\r\n"));
    // A rule walked from its start (a COUNT) that the reader cuts off before
    // March 2025, but not before 20 January, within the months kept then.
    writeFile(cal / "hourly.ics", item("BEGIN:VEVENT\r\nUID:hourly\r\nDTSTAMP:20250101T000000Z\r\n"
                                       "DTSTART:20020430T120000Z\r\nDTEND:20020430T121000Z\r\n"
                                       "RRULE:FREQ=HOURLY;COUNT=400000\r\nSUMMARY:Hourly\r\nEND:VEVENT\r\n"));
    // Before the first year the index keeps.
    writeFile(cal / "year0.ics", item(event("year0", "00001231T100000Z", "00001231T110000Z", "Year 0")));
    // Lines as libical reads them too: times in the extended form (floating
    // here), lines ended by a lone CR, a space before the colon, a BEGIN line folded.
    writeFile(cal / "extended.ics", item(event("extended", "2025-03-01T10:00:00", "2025-03-01T11:00:00", "Extended")));
    std::string allDay = item("BEGIN:VEVENT\r\nUID:cr\r\nDTSTART;VALUE=DATE:20250301\r\nDTEND;VALUE=DATE:20250302\r\n"
                              "SUMMARY:Lone CR\r\nEND:VEVENT\r\n");
    std::erase(allDay, '\n');
    writeFile(cal / "cr.ics", allDay);
    writeFile(cal / "spaced.ics", item("BEGIN:VEVENT\r\nUID:spaced\r\nDTSTAMP:20250101T000000Z\r\n"
                                       "DTSTART:20250303T090000Z\r\nDTEND:20250303T100000Z\r\n"
                                       "RRULE :FREQ=WEEKLY;COUNT=10\r\nSUMMARY:Spaced\r\nEND:VEVENT\r\n"));
    writeFile(store.collection("acct", "chores", {{"components", "VTODO\n"}}) / "folded.ics",
              item("BEGIN:VTO\r\n DO\r\nUID:folded\r\nSUMMARY:Folded\r\nEND:VTO\r\n DO\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));

    struct Run {
        std::string tz;
        std::vector<std::string> args;
    };
    const Run runs[] = {
        {"UTC", {"events", "--start", "2025-01-20T00:00:00Z", "--end", "2025-01-20T03:00:00Z"}},
        {"UTC", {"events", "--start", "2025-02-28", "--end", "2025-03-03"}},
        {"America/New_York", {"reminders", "--list", "mixed"}},
        {"America/New_York", {"events", "--start", "2025-02-28", "--end", "2025-03-03"}},
        {"Asia/Tokyo", {"events", "--start", "2025-02-28", "--end", "2025-03-03"}},
        {"UTC", {"events", "--start", "2025-03-01T00:00:00Z", "--end", "2025-03-01T03:00:00Z"}},
        {"UTC", {"events", "--start", "0000-12-31", "--end", "0001-01-01"}},
        {"UTC", {"reminders", "--list", "chores"}},
        {"UTC", {"events", "--start", "2025-04-07", "--end", "2025-04-08"}},
    };
    for (const Run& run : runs) {
        std::vector<std::string> args = run.args;
        if (args[0] == "events") args.insert(args.end(), {"--settle", "0"});
        Result with = store.run(args, run.tz), without = store.run(args, run.tz, noIndex);
        EXPECT_EQ(with.err, "");
        EXPECT_EQ(with.out, without.out) << testing::PrintToString(run.args) << " in " << run.tz;
    }
    EXPECT_THAT(store.run({"events", "--start", "2025-04-07", "--end", "2025-04-08", "--settle", "0"}).out,
                testing::HasSubstr("\"Spaced\""));
    EXPECT_THAT(store.run({"reminders", "--list", "chores"}).out, testing::HasSubstr("\"Folded\""));
}

// Packs no index file names and index files of collections gone are cleared
// away by the next run that writes, files a killed run left once an hour
// old; files of the same folder that the index did not make stay.
TEST(Index, ClearsAwayWhatNoIndexFileNames) {
    TempStore store;
    fs::path cal = store.collection("acct", "cal");
    writeFile(cal / "a.ics", item(event("a", "20250312T090000Z", "20250312T100000Z", "A")));
    writeFile(store.collection("acct", "gone") / "b.ics", item(event("b", "20250313T090000Z", "20250313T100000Z", "B")));
    eventsWindow(store, "UTC", {});
    fs::path folder = filesBelow(store.home() / ".cache", ".index").at(0).parent_path();
    // Other addresses make every index anew, each with a new pack: the packs
    // they replace go at once.
    store.accountFile("acct", ".addresses", "me@example.org\n");
    eventsWindow(store, "UTC", {});
    EXPECT_EQ(filesBelow(folder, ".texts").size(), 2u);
    writeFile(folder / ".tmp-killed", "half");
    const std::vector<std::string> notOurs{"notes.index", "photo.texts", "0123456789abcdef.index.bak"};
    for (const std::string& name : notOurs) writeFile(folder / name, "a user's own");
    for (const fs::path& file : filesBelow(folder, ""))
        fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(2));

    fs::remove_all(store.root() / "acct" / "gone");
    writeFile(cal / "c.ics", item(event("c", "20250314T090000Z", "20250314T100000Z", "C")));
    EXPECT_THAT(eventsWindow(store, "UTC", {}), testing::HasSubstr("\"C\""));
    EXPECT_EQ(filesBelow(folder, ".index").size(), 2u) << "one, and notes.index";
    EXPECT_EQ(filesBelow(folder, ".texts").size(), 2u) << "one, and photo.texts";
    EXPECT_FALSE(fs::exists(folder / ".tmp-killed"));
    for (const std::string& name : notOurs) EXPECT_EQ(readFile(folder / name), "a user's own") << name;
}

// Every entry below `dir` (links not followed) with what it holds.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> found;
    std::error_code error;
    for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        std::string name = fs::relative(it->path(), dir).string();
        if (it->is_symlink()) found[name] = "link to " + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file()) found[name] = readFile(it->path());
        else found[name] = "folder";
    }
    return found;
}

void ageBy(const fs::path& dir, std::chrono::hours age) {
    for (const auto& [name, content] : snapshot(dir)) {
        fs::path file = dir / name;
        if (!fs::is_symlink(file)) fs::last_write_time(file, fs::last_write_time(file) - age);
    }
    fs::last_write_time(dir, fs::last_write_time(dir) - age);
}

const std::vector<std::string> window{"events", "--start", "2025-03-12", "--end", "2025-03-19", "--settle", "0"};

// Which zones the reader knows is kept for later runs, tied to the program and
// the zone database by its first line with a hash of the rest: a record of
// it that does not match is not believed. Believed, it would have an item in
// a zone the reader does not know (floating) kept as if it were in a known
// zone, and answered the same in every local zone.
TEST(Index, WhichZonesTheReaderKnowsIsKeptAndADamagedRecordIgnored) {
    TempStore store;
    fs::path cal = store.collection("acct", "cal");
    writeFile(cal / "mars.ics", item(zonedEvent("mars", "Mars/Olympus")));
    writeFile(cal / "berlin.ics", item(zonedEvent("berlin", "Europe/Berlin")));
    clockAhead(store, 3);
    eventsWindow(store, "UTC", {});
    auto kept = filesBelow(store.home() / ".cache", "/zones");
    ASSERT_EQ(kept.size(), 1u);
    std::string zones = readFile(kept[0]);
    EXPECT_THAT(zones, testing::HasSubstr("\n0 Mars/Olympus\n"));
    EXPECT_THAT(zones, testing::HasSubstr("\n1 Europe/Berlin\n"));

    writeFile(kept[0], std::regex_replace(zones, std::regex("0 Mars"), "1 Mars"));
    replaceAtomically(cal / "mars.ics", item(zonedEvent("mars", "Mars/Olympus")));
    for (const char* tz : {"UTC", "Asia/Tokyo"}) {
        EXPECT_EQ(eventsWindow(store, tz, {}), eventsWindow(store, tz, noIndex)) << tz;
    }
    EXPECT_THAT(readFile(kept[0]), testing::HasSubstr("\n0 Mars/Olympus\n")) << "written anew";
}

// Listings are sorted in byte order by the first eight bytes of each name,
// then by the rest: the same order as comparing the names whole.
TEST(Index, NamesSortAsTheirBytesDo) {
    std::mt19937 random(7);
    std::vector<std::string> owned{"", "a", "ab", "a\x01", "\xc3\xa9.ics", "z.ics", "\x7f", "\xff\xff"};
    for (int i = 0; i < 3000; ++i) {
        std::string name = i % 3 == 0 ? "event-" + std::to_string(random() % 100000) + ".ics" : "";
        for (size_t n = random() % 14; name.size() < n;) name += char(i % 3 == 1 ? "0123456789abcdef"[random() % 16] : random() % 256);
        owned.push_back(name);
    }
    std::vector<std::string_view> names(owned.begin(), owned.end()), expected = names;
    std::sort(expected.begin(), expected.end());
    ek::vdir::indexfile::sortNames(names);
    EXPECT_EQ(names, expected);
}

// Items in floating time keep their texts: these make a pack of some 10 KB.
void floatingItems(const fs::path& cal) {
    for (int i = 0; i < 20; ++i) {
        std::string uid = "f" + std::to_string(i);
        writeFile(cal / (uid + ".ics"), item(event(uid, "20250312T090000", "20250312T100000", std::string(400, 'x'))));
    }
}

// A run that cannot write its index file or its pack, or only part of them,
// under a limit on the size of files: the answer comes from the files, and
// nothing written is left behind. A write to the store fails with an error.
TEST(Index, AFileSizeLimitLeavesNothingBehind) {
    TempStore store;
    fs::path cal = store.collection("acct", "cal");
    floatingItems(cal);
    std::string expected = eventsWindow(store, "UTC", noIndex);
    fs::path cache = store.home() / ".cache";
    for (const char* limit : {"--fsize=0", "--fsize=4096"}) {
        for (int run = 0; run < 3; ++run) {
            std::vector<std::string> args{limit, TOVRIN_EK_BIN};
            args.insert(args.end(), window.begin(), window.end());
            Result limited = runProgram("/usr/bin/prlimit", args, store.environment("UTC"));
            EXPECT_EQ(limited.status, 0) << limit;
            EXPECT_EQ(limited.err, "") << limit;
            EXPECT_EQ(limited.out, expected) << limit;
        }
        EXPECT_THAT(filesBelow(cache, ""), testing::IsEmpty()) << limit;
    }
    std::vector<fs::path> before = filesBelow(store.root(), "");
    Result add = runProgram("/usr/bin/prlimit",
                            {"--fsize=0", TOVRIN_EK_BIN, "add-event", "--calendar", "cal", "--title", "T", "--start",
                             "2025-03-13T10:00:00Z", "--end", "2025-03-13T11:00:00Z"},
                            store.environment("UTC"));
    EXPECT_EQ(add.status, 1);
    EXPECT_THAT(add.err, testing::HasSubstr("File too large"));
    EXPECT_EQ(filesBelow(store.root(), ""), before);
}

// The same on a file system that is full.
TEST(Index, AFullDiskLeavesNothingBehind) {
    TempStore store;
    floatingItems(store.collection("acct", "cal"));
    std::string expected = eventsWindow(store, "UTC", noIndex);
    fs::path disk = store.dir() / "disk";
    fs::create_directories(disk);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a small file system to fill: " << std::strerror(errno);
    struct Unmount {
        fs::path disk;
        ~Unmount() { ::umount(disk.c_str()); }
    } unmount{disk};
    fs::create_directories(disk / "index");
    {
        std::ofstream fill(disk / "fill", std::ios::binary);
        std::string block(4096, 'x');
        for (int i = 0; i < 32 && fill; ++i) fill.write(block.data(), std::streamsize(block.size())).flush();
    }
    for (int run = 0; run < 5; ++run)
        EXPECT_EQ(eventsWindow(store, "UTC", {{"TOVRIN_EK_INDEX", (disk / "index").string()}}), expected);
    EXPECT_THAT(filesBelow(disk / "index", ""), testing::IsEmpty());
}

// An item the running user cannot read is read as soon as it can be, though
// its file has not changed: by the same user once in the file's group, by
// root with the user's HOME (sudo -E, a cron job). Root leaves the user's
// index alone: it answers for the user who wrote it.
TEST(Index, AnUnreadableItemIsReadOnceItCanBe) {
    if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv to run as another user";
    TempStore store;
    fs::permissions(store.dir(), fs::perms(0755));
    ASSERT_EQ(::chown(store.home().c_str(), 4321, 4321), 0);
    fs::path cal = store.collection("acct", "cal");
    writeFile(cal / "a.ics", item(event("a", "20250312T090000Z", "20250312T100000Z", "A")));
    writeFile(cal / "b.ics", item(event("b", "20250313T090000Z", "20250313T100000Z", "B")));
    fs::permissions(cal / "b.ics", fs::perms(0640));
    ASSERT_EQ(::chown((cal / "b.ics").c_str(), 0, 4322), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // a store at rest, its times trusted
    auto as = [&](const std::string& groups, const std::map<std::string, std::string>& extra) {
        std::vector<std::string> args{"--reuid=4321", "--regid=4321", groups, TOVRIN_EK_BIN};
        args.insert(args.end(), window.begin(), window.end());
        auto env = store.environment("UTC");
        env.insert(extra.begin(), extra.end());
        Result run = runProgram("/usr/bin/setpriv", args, env);
        EXPECT_EQ(run.err, "");
        return run.out;
    };
    std::string alone = as("--clear-groups", noIndex);
    EXPECT_THAT(alone, testing::Not(testing::HasSubstr("\"B\"")));
    EXPECT_EQ(as("--clear-groups", {}), alone);
    EXPECT_EQ(as("--clear-groups", {}), alone);

    auto before = snapshot(store.home());
    std::string all = eventsWindow(store, "UTC", noIndex);
    EXPECT_THAT(all, testing::HasSubstr("\"B\""));
    EXPECT_EQ(eventsWindow(store, "UTC", {}), all) << "root, with the user's HOME";
    EXPECT_EQ(snapshot(store.home()), before) << "root leaves the user's index as it was";

    EXPECT_EQ(as("--groups=4322", {}), all) << "the user, now in the file's group";
}

// The index lives only in folders that are real directories (no link
// followed), the user's own, that neither group nor others may change:
// anything else is left as it is, and the answer comes from the files.
// Nothing is said, unless TOVRIN_EK_INDEX_DEBUG asks why.
TEST(Index, RefusesFoldersItCannotTrust) {
    TempStore store;
    writeFile(store.collection("acct", "cal") / "a.ics", item(event("a", "20250312T090000Z", "20250312T100000Z", "A")));
    std::string expected = eventsWindow(store, "UTC", noIndex);
    fs::path learn = store.dir() / "learn";
    eventsWindow(store, "UTC", {{"TOVRIN_EK_INDEX", learn.string()}});
    const std::string name = filesBelow(learn, ".index").at(0).parent_path().filename().string();
    bool root = ::geteuid() == 0;

    struct Case {
        const char* what;
        std::function<void(const fs::path& base, const fs::path& victim)> plant;
        const char* reason;
    };
    const Case cases[] = {
        {"the store's folder a link to another folder",
         [&](const fs::path& base, const fs::path& victim) {
             fs::create_directories(base);
             fs::create_directory_symlink(victim, base / name);
         },
         "a symbolic link"},
        {"the index folder itself a link",
         [](const fs::path& base, const fs::path& victim) { fs::create_directory_symlink(victim, base); },
         "a symbolic link"},
        {"another user's folder",
         [&](const fs::path& base, const fs::path&) {
             fs::create_directories(base / name);
             ASSERT_EQ(::chown((base / name).c_str(), 4242, 4242), 0);
         },
         "owned by user 4242"},
        {"a folder the group may write",
         [&](const fs::path& base, const fs::path&) {
             fs::create_directories(base / name);
             fs::permissions(base / name, fs::perms(0770));
         },
         "writable by group or others"},
        {"a file where a folder should be",
         [&](const fs::path& base, const fs::path&) { writeFile(base / name, "a file"); },
         "not a folder"},
    };
    int k = 0;
    for (const Case& c : cases) {
        if (std::string(c.what) == "another user's folder" && !root) {
            std::printf("[ skipped  ] %s: only root can give a folder to another user\n", c.what);
            continue;
        }
        fs::path base = store.dir() / ("index-" + std::to_string(++k)), victim = store.dir() / ("victim-" + std::to_string(k));
        // A user's files, named as the index names its own, long ago.
        for (const char* file : {"0123456789abcdef.index", "0123456789abcdef-0123456789abcdef.texts", ".tmp-abcdef"})
            writeFile(victim / file, "a user's own");
        ageBy(victim, std::chrono::hours(2));
        c.plant(base, victim);
        auto before = snapshot(base), victimBefore = snapshot(victim);
        Result run = store.run(window, "UTC", {{"TOVRIN_EK_INDEX", base.string()}});
        EXPECT_EQ(run.out, expected) << c.what;
        EXPECT_EQ(run.err, "") << c.what;
        EXPECT_EQ(run.status, 0) << c.what;
        EXPECT_EQ(snapshot(base), before) << c.what;
        EXPECT_EQ(snapshot(victim), victimBefore) << c.what;
        Result explained = store.run(window, "UTC", {{"TOVRIN_EK_INDEX", base.string()}, {"TOVRIN_EK_INDEX_DEBUG", "1"}});
        EXPECT_EQ(explained.out, expected) << c.what;
        EXPECT_THAT(explained.err, testing::HasSubstr(c.reason)) << c.what;
    }
}

// A run that writes the index also removes the folders of stores that are
// gone or unused for long; a store in use keeps its folder, though its
// index has not changed for as long.
TEST(Index, RemovesTheFoldersOfStoresGoneOrLongUnused) {
    TempStore store;
    fs::path base = store.dir() / "index";
    auto runOn = [&](const std::string& name) {
        Result run = store.run(window, "UTC", {{"TOVRIN_EK_INDEX", base.string()}, {"TOVRIN_EK_STORE", (store.dir() / name).string()}});
        EXPECT_EQ(run.err, "");
        EXPECT_THAT(run.out, testing::HasSubstr("\"A\""));
    };
    auto folders = [&] {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(base)) names.insert(entry.path().filename().string());
        return names;
    };
    std::map<std::string, std::string> folderOf;
    for (std::string name : {"gone", "unused", "daily", "writer"}) {
        writeFile(store.dir() / name / "acct" / "cal" / "a.ics", item(event("a", "20250312T090000Z", "20250312T100000Z", "A")));
        writeFile(store.dir() / name / "acct" / "cal" / "z.ics", item(zonedEvent("z", "Europe/Berlin")));  // a "zones" file too
        auto had = fs::exists(base) ? folders() : std::set<std::string>();
        runOn(name);
        for (const std::string& folder : folders()) {
            if (!had.contains(folder)) folderOf[name] = folder;
        }
    }
    ASSERT_EQ(folderOf.size(), 4u);
    writeFile(base / "photos" / "a.jpg", "not the index's");
    const auto sixtyDays = std::chrono::hours(24 * 60);
    for (std::string name : {"unused", "daily"}) ageBy(base / folderOf[name], sixtyDays);
    ageBy(base / "photos", sixtyDays);
    fs::remove_all(store.dir() / "gone");

    runOn("daily");  // unchanged: nothing written
    writeFile(store.dir() / "writer" / "acct" / "cal" / "b.ics", item(event("b", "20250313T090000Z", "20250313T100000Z", "B")));
    runOn("writer");
    EXPECT_EQ(folders(), (std::set<std::string>{folderOf["daily"], folderOf["writer"], "photos"}));
    EXPECT_EQ(readFile(base / "photos" / "a.jpg"), "not the index's");
}

// ---- Random changes, each followed by every answer with and without the index

constexpr const char* zones[] = {"UTC", "Europe/Berlin", "America/New_York", "Asia/Tokyo", "Pacific/Kiritimati",
                                 "America/Sao_Paulo"};

struct Campaign {
    TempStore store;
    std::mt19937 random;
    std::string tz = "UTC";
    int counter = 0;
    std::vector<std::string> log;  // what each step did, for a failure's message

    explicit Campaign(unsigned seed) : random(seed) {
        clockAhead(store, 0);  // one build throughout, whose clock can move ahead
        store.collection("acct", "cal", {{"displayname", "Work"}, {"components", "VEVENT\n"}});
        store.collection("acct", "tasks", {{"displayname", "Tasks"}, {"components", "VTODO\n"}});
        store.collection("acct", "mixed", {{"displayname", "Mixed"}});
        store.accountFile("acct", ".addresses", "mailto:me@example.org\n");
        writeFile(store.dir() / "config" / "khal" / "config",
                  "[calendars]\n[[cal]]\npath = " + (store.root() / "acct" / "cal").string() +
                      "\n[locale]\nlocal_timezone = Europe/Berlin\ndefault_timezone = Europe/Berlin\n"
                      "timeformat = %H:%M\ndateformat = %Y-%m-%d\nlongdateformat = %Y-%m-%d\n"
                      "datetimeformat = %Y-%m-%d %H:%M\nlongdatetimeformat = %Y-%m-%d %H:%M\n");
        writeFile(store.dir() / "config" / "todoman" / "config.py",
                  "path = \"" + store.root().string() + "/*/*\"\ndate_format = \"%Y-%m-%d\"\n"
                  "time_format = \"%H:%M\"\ndefault_list = \"Tasks\"\nhumanize = False\n");
    }

    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); }
    bool chance(int percent) { return pick(100) < percent; }

    // A day near 12 March 2025, as YYYYMMDD.
    std::string day(int offset) {
        using namespace std::chrono;
        year_month_day date{sys_days{2025y / March / 12} + days{offset}};
        char text[32];
        std::snprintf(text, sizeof text, "%04d%02u%02u", int(date.year()), unsigned(date.month()), unsigned(date.day()));
        return text;
    }
    std::string time(int offset, int hour, int minute = 0) {
        char text[32];
        std::snprintf(text, sizeof text, "T%02d%02d00", hour, minute);
        return day(offset) + text;
    }
    std::string title() {
        static const char* titles[] = {"Standup", "Lunch, with Ana", "Zahnarzt 🦷", "Review; draft", "Call\\nnotes",
                                       "Caf\xc3\xa9", "Plan", "Trip"};
        return std::string(titles[pick(8)]) + " " + std::to_string(++counter);
    }

    std::string people() {
        std::string lines;
        if (chance(30)) lines += "ORGANIZER;CN=Boss:mailto:boss@example.org\r\n";
        if (chance(30)) lines += "ATTENDEE;PARTSTAT=" + std::string(chance(50) ? "DECLINED" : "ACCEPTED") + ":mailto:me@example.org\r\n";
        return lines;
    }

    // One item file's text, of many shapes real calendars hold.
    std::string eventItem(const std::string& uid) {
        int offset = pick(40) - 20, hour = 6 + pick(14);
        std::string head = "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20250101T000000Z\r\nSUMMARY:" + title() + "\r\n" + people();
        const std::string end = "END:VEVENT\r\n";
        switch (pick(13)) {
        case 0: return item(head + "DTSTART:" + time(offset, hour) + "Z\r\nDTEND:" + time(offset, hour + 1) + "Z\r\n" + end);
        case 1:
            return item(head + "DTSTART;TZID=Europe/Berlin:" + time(offset, hour) + "\r\nDTEND;TZID=Europe/Berlin:" +
                        time(offset, hour, 45) + "\r\n" + end);
        case 2: return item(head + "DTSTART:" + time(offset, hour) + "\r\nDTEND:" + time(offset, hour + 2) + "\r\n" + end);
        case 3:
            return item(head + "DTSTART;VALUE=DATE:" + day(offset) + "\r\nDTEND;VALUE=DATE:" + day(offset + 1 + pick(3)) +
                        "\r\n" + end);
        case 4:  // a weekly series with an exception and a moved occurrence
            return item(head + "DTSTART;TZID=Europe/Berlin:" + time(offset - 30, hour) + "\r\nDTEND;TZID=Europe/Berlin:" +
                        time(offset - 30, hour + 1) + "\r\nRRULE:FREQ=WEEKLY\r\nEXDATE;TZID=Europe/Berlin:" +
                        time(offset - 23, hour) + "\r\n" + end + "BEGIN:VEVENT\r\nUID:" + uid +
                        "\r\nDTSTAMP:20250101T000000Z\r\nRECURRENCE-ID;TZID=Europe/Berlin:" + time(offset - 16, hour) +
                        "\r\nDTSTART;TZID=Europe/Berlin:" + time(offset - 15, hour + 2) +
                        "\r\nDTEND;TZID=Europe/Berlin:" + time(offset - 15, hour + 3) + "\r\nSUMMARY:moved\r\n" + end);
        case 5:
            return item(head + "DTSTART:" + time(offset, hour) + "\r\nDURATION:PT90M\r\nRRULE:FREQ=DAILY;COUNT=" +
                        std::to_string(2 + pick(20)) + "\r\n" + end);
        case 6:
            return item(head + "DTSTART;VALUE=DATE:" + day(offset - 60) + "\r\nRRULE:FREQ=MONTHLY;BYDAY=2TU\r\n" + end);
        case 7:
            return item(head + "DTSTART:" + time(offset, hour) + "Z\r\nDTEND:" + time(offset, hour + 1) +
                        "Z\r\nRDATE;VALUE=PERIOD:" + time(offset + 3, 8) + "Z/PT3H," + time(offset + 40, 8) + "Z/PT1H\r\n" + end);
        case 8:  // a zone known only from the item's own VTIMEZONE
            return item("BEGIN:VTIMEZONE\r\nTZID:Custom Zone\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
                        "TZOFFSETFROM:+0300\r\nTZOFFSETTO:+0300\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n" + head +
                        "DTSTART;TZID=Custom Zone:" + time(offset, hour) + "\r\nDTEND;TZID=Custom Zone:" +
                        time(offset, hour + 1) + "\r\n" + end);
        case 9:  // begun centuries ago
            return item(head + "DTSTART:1750" + time(offset, hour).substr(4) + "Z\r\nDURATION:PT1H\r\nRRULE:FREQ=YEARLY\r\n" + end);
        case 10:  // more occurrences than are kept
            return item(head + "DTSTART:" + time(offset - 100, hour) + "Z\r\nDURATION:PT20M\r\nRRULE:FREQ=HOURLY;COUNT=4100\r\n" + end);
        case 11:  // two events of their own in one file, and an unknown zone
            return item(head + "DTSTART;TZID=Mars/Olympus:" + time(offset, hour) + "\r\nDURATION:PT1H\r\n" + end +
                        "BEGIN:VEVENT\r\nUID:" + uid + "-2\r\nDTSTAMP:20250101T000000Z\r\nDTSTART:" + time(offset + 1, hour) +
                        "Z\r\nSUMMARY:second\r\n" + end);
        default:  // a series from before the horizon until inside it, with an override far away
            return item(head + "DTSTART:2023" + time(offset, hour).substr(4) + "Z\r\nDTEND:2023" +
                        time(offset, hour + 1).substr(4) + "Z\r\nRRULE:FREQ=WEEKLY;UNTIL=" + time(offset + 7, 0) + "Z\r\n" +
                        end);
        }
    }

    std::string todoItem(const std::string& uid) {
        std::string lines = "BEGIN:VTODO\r\nUID:" + uid + "\r\nDTSTAMP:20250101T000000Z\r\nSUMMARY:" + title() + "\r\n";
        switch (pick(5)) {
        case 0: lines += "DUE;VALUE=DATE:" + day(pick(30) - 15) + "\r\n"; break;
        case 1: lines += "DUE:" + time(pick(30) - 15, 9) + "\r\n"; break;
        case 2: lines += "DUE;TZID=America/New_York:" + time(pick(30) - 15, 17) + "\r\n"; break;
        case 3: lines += "DUE:" + time(pick(30) - 15, 23) + "Z\r\n"; break;
        default: break;
        }
        switch (pick(6)) {
        case 0: lines += "STATUS:COMPLETED\r\nCOMPLETED:" + time(pick(30) - 15, 12) + "Z\r\n"; break;
        case 1: lines += "STATUS:COMPLETED\r\nCOMPLETED:" + time(pick(30) - 15, 12) + "\r\n"; break;
        case 2: lines += "STATUS:CANCELLED\r\n"; break;
        case 3: lines += "RRULE:FREQ=WEEKLY\r\nDTSTART;VALUE=DATE:" + day(-10) + "\r\nSTATUS:NEEDS-ACTION\r\n"; break;
        default: lines += "STATUS:NEEDS-ACTION\r\n"; break;
        }
        return item(lines + "END:VTODO\r\n");
    }

    std::vector<fs::path> collections() {
        std::vector<fs::path> found;
        for (const fs::path& account : fs::directory_iterator(store.root())) {
            if (!fs::is_directory(account) || account.filename().string().starts_with(".")) continue;
            for (const fs::path& collection : fs::directory_iterator(account)) {
                if (fs::is_directory(collection) && !collection.filename().string().starts_with(".")) found.push_back(collection);
            }
        }
        std::sort(found.begin(), found.end());
        return found;
    }
    template <typename T>
    const T& any(const std::vector<T>& values) { return values[size_t(pick(int(values.size())))]; }

    fs::path cacheFolder() const { return store.home() / ".cache" / "tovrin-ek"; }

    std::map<std::string, std::string> peers() const {
        auto env = store.environment("Europe/Berlin");
        env["XDG_CONFIG_HOME"] = (store.dir() / "config").string();
        env["XDG_DATA_HOME"] = (store.dir() / "data").string();
        env["XDG_CACHE_HOME"] = (store.dir() / "peer-cache").string();
        env["LANG"] = env["LC_ALL"] = "C.UTF-8";
        return env;
    }

    // Applies one random change and says which.
    std::string change() {
        std::vector<fs::path> items = filesBelow(store.root(), ".ics");
        std::vector<fs::path> dirs = collections();
        int what = pick(100);
        if (what < 30 || items.size() < 8) {  // a new item, in any collection
            fs::path dir = any(dirs);
            std::string uid = "u" + std::to_string(++counter);
            bool todo = dir.filename() == "tasks" || (dir.filename() != "cal" && chance(40));
            writeFile(dir / (uid + ".ics"), todo ? todoItem(uid) : eventItem(uid));
            return "new " + (dir / uid).string();
        }
        const fs::path& file = any(items);
        std::string text = readFile(file);
        bool todo = text.find("BEGIN:VTODO") != std::string::npos;
        std::string uid = file.stem().string();
        if (what < 44) {
            replaceAtomically(file, todo ? todoItem(uid) : eventItem(uid));
            return "replace " + file.string();
        }
        if (what < 55) {
            // In place, as an editor may: a new title for anything the
            // answers include; a to-do may change whole (a list of open
            // ones looks at every open to-do again; a finished one shows
            // when its folder changes, here at once), a single event may
            // move far away.
            if (todo) {
                rewriteInPlace(file, todoItem(uid));
                bool finished = text.find("COMPLETED") != std::string::npos || text.find("CANCELLED") != std::string::npos;
                if (finished) fs::last_write_time(file.parent_path(), fs::file_time_type::clock::now());
                return "rewrite in place " + file.string() + (finished ? " (its folder touched)" : "");
            }
            // Sometimes to the same size, which only the file's times tell.
            size_t at = text.find("SUMMARY:");
            bool sameSize = chance(50);
            if (at != std::string::npos && sameSize) text[at + 8] ^= 0x20;  // the first letter's case
            else if (at != std::string::npos) text.insert(at + 8, "edited ");
            bool single = text.find("RRULE") == std::string::npos && text.find("RDATE") == std::string::npos &&
                          text.find("RECURRENCE-ID") == std::string::npos && text.find("VTIMEZONE") == std::string::npos;
            if (single && chance(50)) {
                for (size_t found; (found = text.find(":2025")) != std::string::npos;) text.replace(found, 5, ":2090");
            }
            rewriteInPlace(file, text);
            return (sameSize ? "same-size edit in place " : "edit in place ") + file.string();
        }
        if (what < 60) {
            fs::remove(file);
            return "delete " + file.string();
        }
        if (what < 66) {  // the tool itself writes
            if (chance(50)) {
                store.run({"add-event", "--calendar", "Work", "--title", title(), "--start", "2025-03-13T10:00:00Z", "--end",
                           "2025-03-13T11:00:00Z"}, tz);
                return "add-event";
            }
            Result open = store.run({"reminders", "--list", "Tasks"}, tz, noIndex);
            json records = open.status == 0 ? json::parse(open.out) : json::array();
            if (!records.empty() && chance(50)) {
                store.run({"complete-reminder", "--id", records[size_t(pick(int(records.size())))]["id"]}, tz);
                return "complete-reminder";
            }
            store.run({"add-reminder", "--list", "Tasks", "--title", title(), "--due", "2025-03-14"}, tz);
            return "add-reminder";
        }
        if (what < 70) {  // the peers write
            if (chance(50) && fs::exists(store.root() / "acct" / "cal") && fs::exists("/usr/bin/khal")) {
                runProgram("/usr/bin/khal", {"new", "-a", "cal", "2025-03-1" + std::to_string(pick(8)), "10:00", "11:00", title()},
                           peers());
                return "khal new";
            }
            if (fs::exists("/usr/bin/todoman")) {
                if (chance(50)) {
                    runProgram("/usr/bin/todoman", {"new", "-l", "Tasks", "-d", "2025-03-15", title()}, peers());
                    return "todoman new";
                }
                Result list = runProgram("/usr/bin/todoman", {"--porcelain", "list"}, peers());
                json todos = list.status == 0 ? json::parse(list.out) : json::array();
                if (!todos.empty()) {
                    runProgram("/usr/bin/todoman", {"done", std::to_string(todos[0]["id"].get<int>())}, peers());
                    return "todoman done";
                }
            }
            return "no peer";
        }
        if (what < 78) {  // collections and accounts come, go and are renamed
            switch (pick(4)) {
            case 0: {
                fs::path dir = store.collection(chance(70) ? "acct" : "other", "c" + std::to_string(++counter));
                for (int i = 0; i < 1 + pick(4); ++i) {
                    std::string uid = "u" + std::to_string(++counter);
                    writeFile(dir / (uid + ".ics"), chance(50) ? todoItem(uid) : eventItem(uid));
                }
                return "new collection " + dir.string();
            }
            case 1: {
                fs::path dir = any(dirs);
                fs::path to = dir.parent_path() / ("r" + std::to_string(++counter));
                fs::rename(dir, to);
                return "rename " + dir.string() + " to " + to.string();
            }
            case 2:
                if (dirs.size() > 3) {
                    fs::path dir = any(dirs);
                    fs::remove_all(dir);
                    return "remove " + dir.string();
                }
                return "nothing removed";
            default: {
                fs::path account = any(dirs).parent_path();
                fs::path to = store.root() / ("a" + std::to_string(++counter));
                fs::rename(account, to);
                return "rename account " + account.string() + " to " + to.string();
            }
            }
        }
        if (what < 86) {  // metadata, some written in place
            fs::path dir = any(dirs);
            switch (pick(6)) {
            case 0: rewriteInPlace(dir / "displayname", chance(50) ? "Work" : title()); return "displayname " + dir.string();
            case 1: rewriteInPlace(dir / "components", any(std::vector<std::string>{"VEVENT\n", "VTODO\n", "VEVENT\nVTODO\n"})); return "components " + dir.string();
            case 2: fs::remove(dir / "components"); return "no components " + dir.string();
            case 3:
                if (fs::exists(dir / "readonly")) fs::remove(dir / "readonly");
                else writeFile(dir / "readonly", "");
                return "readonly " + dir.string();
            case 4:
                rewriteInPlace(dir.parent_path() / ".addresses", chance(50) ? "mailto:me@example.org\n" : "other@example.org\n");
                return "addresses " + dir.string();
            default: rewriteInPlace(dir.parent_path() / ".displayname", title()); return "account name " + dir.string();
            }
        }
        if (what < 92) {
            tz = zones[pick(std::size(zones))];
            return "TZ=" + tz;
        }
        return damage();
    }

    // Damages the index between runs, or kills a run while it writes it.
    std::string damage() {
        std::vector<fs::path> files = filesBelow(cacheFolder(), ".index");
        fs::path folder = files.empty() ? fs::path() : files[0].parent_path();
        if (files.empty() || chance(15)) {
            store.killDuring({"events", "--start", "2025-03-10", "--end", "2025-03-17", "--settle", "0"},
                             std::chrono::microseconds(pick(30000)), tz);
            return "run killed";
        }
        const fs::path& file = any(files);
        std::string bytes = readFile(file);
        switch (pick(8)) {
        case 0: rewriteInPlace(file, bytes.substr(0, size_t(pick(int(bytes.size()))))); return "truncated " + file.string();
        case 1:
            for (int i = 0; i < 1 + pick(8); ++i) bytes[size_t(pick(int(bytes.size())))] ^= char(1 + pick(255));
            rewriteInPlace(file, bytes);
            return "bytes flipped " + file.string();
        case 2: rewriteInPlace(file, ""); return "emptied " + file.string();
        case 3: fs::remove(file); return "removed " + file.string();
        case 4:
            if (const fs::path& other = any(files); other != file) fs::copy_file(other, file, fs::copy_options::overwrite_existing);
            return "swapped " + file.string();
        case 5: bytes[8] ^= 1; rewriteInPlace(file, bytes); return "other version " + file.string();
        case 6: writeFile(folder / ".tmp-half", bytes.substr(0, bytes.size() / 2)); return "half-written leftover";
        default:
            fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
            return "folder read-only";
        }
    }

    // Every answer, with the index and without; false at the first difference.
    bool same() {
        static const std::pair<const char*, const char*> windows[] = {
            {"2025-03-12", "2025-03-13"}, {"2025-03-10", "2025-03-17"}, {"2024-09-01", "2025-09-01"},
            {"2020-01-01", "2020-03-01"}, {"2023-12-20", "2024-01-10"}};
        std::vector<std::vector<std::string>> queries;
        for (const auto& [start, end] : windows) queries.push_back({"events", "--start", start, "--end", end, "--settle", "0"});
        Result lists = store.run({"reminder-lists"}, tz, noIndex);
        std::set<std::string> titles;
        for (const json& list : json::parse(lists.out)) titles.insert(list["title"].get<std::string>());
        for (const std::string& title : titles) {
            queries.push_back({"reminders", "--list", title});
            queries.push_back({"completed", "--list", title, "--start", "2025-02-01", "--end", "2025-04-01"});
        }
        for (const auto& query : queries) {
            // Sometimes two runs at once, which must not disturb each other.
            Result with, again;
            if (chance(10)) {
                std::thread other([&] { again = store.run(query, tz); });
                with = store.run(query, tz);
                other.join();
            } else {
                with = store.run(query, tz);
                again = with;
            }
            Result without = store.run(query, tz, noIndex);
            std::string what = query[0] + " " + query[2] + " " + (query.size() > 3 ? query[4] : "");
            EXPECT_EQ(with.out, without.out) << what;
            EXPECT_EQ(with.err, without.err) << what;
            EXPECT_EQ(with.status, without.status) << what;
            EXPECT_EQ(again.out, without.out) << what << " (the run beside it)";
            if (with.out != without.out || with.err != without.err || again.out != without.out) return false;
        }
        return true;
    }
};

TEST(Index, RandomChangesGiveTheSameAnswersWithAndWithoutTheIndex) {
    // TOVRIN_INDEX_STEPS and TOVRIN_INDEX_SEED make longer or other campaigns.
    const char* steps = std::getenv("TOVRIN_INDEX_STEPS");
    const char* seed = std::getenv("TOVRIN_INDEX_SEED");
    Campaign campaign(seed ? unsigned(std::atoi(seed)) : 20250312u);
    const int count = steps ? std::atoi(steps) : 80;
    for (int i = 0; i < 10; ++i) campaign.change();  // something to index
    int damaged = 0;
    for (int step = 0; step < count; ++step) {
        std::string done = campaign.change();
        campaign.log.push_back(done);
        // Sometimes a second change within the same clock tick as the index was written.
        if (campaign.chance(20)) {
            campaign.store.run({"events", "--start", "2025-03-10", "--end", "2025-03-17", "--settle", "0"}, campaign.tz);
            campaign.log.push_back(campaign.change());
        }
        // Sometimes the answers come as after a wait, the changes' times trusted.
        bool later = campaign.chance(15);
        if (later) campaign.log.push_back("a wait past the racy window");
        clockAhead(campaign.store, later ? 3 : 0);
        bool ok = campaign.same();
        clockAhead(campaign.store, 0);
        fs::permissions(campaign.cacheFolder(), fs::perms::owner_all, fs::perm_options::add);
        for (const fs::path& file : filesBelow(campaign.cacheFolder(), ".index"))
            fs::permissions(file.parent_path(), fs::perms::owner_all);
        damaged += done.find("killed") != std::string::npos;
        if (!ok) {
            std::string last;
            for (size_t i = campaign.log.size() > 8 ? campaign.log.size() - 8 : 0; i < campaign.log.size(); ++i)
                last += "\n  " + campaign.log[i];
            FAIL() << "step " << step << ", TZ=" << campaign.tz << ", last changes:" << last;
        }
    }
    std::printf("[ figures ] %d steps, %zu changes, %zu item files at the end\n", count, campaign.log.size(),
                filesBelow(campaign.store.root(), ".ics").size());
}

}  // namespace
