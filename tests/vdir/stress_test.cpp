// Many writers at once, writers killed at any moment, and another program
// rewriting the same files meanwhile: nothing is lost or half-written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "ek/store/vdir/vdir_files.h"
#include "support/run.h"

using namespace tovrin::test;
namespace fs = std::filesystem;
using nlohmann::json;

extern char** environ;

namespace {

// A failed run is recorded and gives null, so its output is never parsed.
json ok(const Result& run) {
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    return run.status == 0 ? json::parse(run.out) : json();
}

// The order of the result is that of the directory walk, which is unspecified, so callers use the
// count or treat each file alone.
std::vector<fs::path> files(const fs::path& dir, const std::string& ending = "") {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file() && entry.path().string().ends_with(ending)) found.push_back(entry.path());
    }
    return found;
}

// Looks for names containing "tovrin-", directories included. The tests whose writers run to their
// end expect none; the kill test doesn't ask.
std::vector<fs::path> leftovers(const fs::path& dir) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.path().filename().string().find("tovrin-") != std::string::npos) found.push_back(entry.path());
    }
    return found;
}

// Runs the commands all at once, each in its own process.
std::vector<Result> together(const TempStore& store, const std::vector<std::vector<std::string>>& commands) {
    // Sized before the threads start: each thread then writes its own element, and the vector
    // never reallocates under them, so no lock is needed.
    std::vector<Result> results(commands.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < commands.size(); ++i) {
        // The index is captured by value because the loop changes it while threads are starting.
        threads.emplace_back([&, i] { results[i] = store.run(commands[i]); });
    }
    for (std::thread& thread : threads) thread.join();
    return results;
}

std::set<std::string> titles(const json& records) {
    std::set<std::string> result;
    for (const json& record : records) result.insert(record["title"].get<std::string>());
    return result;
}

TEST(Stress, ConcurrentAddsAllLand) {
    TempStore store;
    ok(store.run({"ensure-list", "--list", "Groceries"}));
    std::vector<std::vector<std::string>> adds;
    std::set<std::string> expected;
    for (int i = 0; i < 40; ++i) {
        adds.push_back({"add-reminder", "--list", "Groceries", "--title", "item " + std::to_string(i)});
        expected.insert("item " + std::to_string(i));
    }
    std::set<std::string> ids;
    for (const Result& run : together(store, adds)) ids.insert(ok(run)["id"].get<std::string>());
    // Forty distinct ids show that no two concurrent adds were given the same one.
    EXPECT_EQ(ids.size(), 40u);
    EXPECT_EQ(titles(ok(store.run({"reminders", "--list", "Groceries"}))), expected);
    EXPECT_THAT(leftovers(store.root()), testing::IsEmpty());
}

// Another program that rewrites items the way a sync does (read, write a new
// file, rename over), careful to write only over what it read.
void rewriteUntil(const std::vector<fs::path>& items, const std::atomic<bool>& stop, std::map<fs::path, int>& written) {
    // The flag is read between rounds, so a round already begun still goes through the remaining
    // items before the thread ends.
    for (int round = 1; !stop; ++round) {
        for (const fs::path& item : items) {
            std::string before = readFile(item);
            std::string marker = "X-SYNC-ROUND:";
            std::string after = before;
            size_t at = after.find(marker);
            // Takes out the previous marker line with its line break, so an item carries one at
            // most: round 3 removes "X-SYNC-ROUND:2" before adding its own.
            if (at != std::string::npos) after.erase(at, after.find("\r\n", at) + 2 - at);
            // Each item must contain END:VTODO, as inserting at a position that wasn't found
            // throws.
            after.insert(after.find("END:VTODO"), marker + std::to_string(round) + "\r\n");
            // A false result counts as written. When a replacement is refused, the map keeps the
            // last round that did land, which is what the test later looks for.
            if (!ek::vdir::replaceFile(item, before, after)) written[item] = round;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a sync's bursts have gaps
    }
}

TEST(Stress, CompletionsSurviveAConcurrentRewriter) {
    TempStore store;
    ok(store.run({"ensure-list", "--list", "Chores"}));
    std::vector<std::string> ids;
    for (int i = 0; i < 20; ++i) {
        ids.push_back(ok(store.run({"add-reminder", "--list", "Chores", "--title", "chore " + std::to_string(i)}))["id"]);
    }
    std::vector<fs::path> items = files(store.root(), ".ics");
    ASSERT_EQ(items.size(), 20u);

    std::atomic<bool> stop = false;
    std::map<fs::path, int> written;
    std::thread rewriter([&] { rewriteUntil(items, stop, written); });
    std::vector<std::vector<std::string>> completions;
    // Two passes over 20 ids give 40 processes at once, two of them for each reminder.
    for (int pass = 0; pass < 2; ++pass) {  // completing twice is fine too
        for (const std::string& id : ids) completions.push_back({"complete-reminder", "--id", id});
    }
    std::vector<Result> results = together(store, completions);
    stop = true;
    // The map has no lock, so it may be read only after this join.
    rewriter.join();

    for (const Result& run : results) ok(run);
    EXPECT_EQ(ok(store.run({"reminders", "--list", "Chores"})), json::array()) << "every completion applied";
    int rounds = 0;
    for (const auto& [item, round] : written) rounds = std::max(rounds, round);
    std::printf("[ figures ] %zu completions while another writer rewrote all %zu files, %d rounds\n",
                completions.size(), items.size(), rounds);
    for (const fs::path& item : items) {
        std::string text = readFile(item);
        EXPECT_THAT(text, testing::HasSubstr("STATUS:COMPLETED"));
        // An item the rewriter never managed to replace has no entry and so no marker to look for.
        if (written.contains(item)) {
            // The line break is part of the match, otherwise round 1 would also be found in round
            // 12.
            EXPECT_THAT(text, testing::HasSubstr("X-SYNC-ROUND:" + std::to_string(written[item]) + "\r\n"))
                << "the other program's last change is kept";
        }
    }
    EXPECT_THAT(leftovers(store.root()), testing::IsEmpty());
}

TEST(Stress, WritersKilledAtAnyMomentLeaveWholeItems) {
    TempStore store;
    ok(store.run({"ensure-list", "--list", "Groceries"}));
    std::string calendar = ok(store.run({"calendars"}))[0]["title"];
    // Kills spread over a whole write run and a little past it, however long
    // a run takes on this build (sanitizers make it several times slower).
    auto began = std::chrono::steady_clock::now();
    // This timed reminder stays in the list and is counted with the others at the end.
    ok(store.run({"add-reminder", "--list", "Groceries", "--title", "timing"}));
    auto run = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
    // The fixed seed repeats the random sequence, but the delays still scale with the measured
    // run.
    std::mt19937 random(42);
    // If the timed run took 20 ms, delays range from 0 to 30 ms, so some commands get to finish.
    std::uniform_int_distribution<long> delay(0, run.count() * 3 / 2);
    int kills = 0;
    std::set<std::string> lists{"Groceries"};
    // TOVRIN_STRESS_ROUNDS makes a longer campaign than the default run's.
    const char* wanted = std::getenv("TOVRIN_STRESS_ROUNDS");
    // Text that isn't a number becomes 0 in atoi and is raised to one round.
    const int rounds = wanted ? std::max(1, std::atoi(wanted)) : 60;
    int writers = 0;
    for (int i = 0; i < rounds; ++i) {
        std::string n = std::to_string(i);
        // Also a check in itself: after each round of kills the store must still answer without an
        // error.
        json open = ok(store.run({"reminders", "--list", "Groceries"}));
        std::vector<std::vector<std::string>> commands = {
            {"add-reminder", "--list", "Groceries", "--title", "item " + n, "--due", "2025-03-14"},
            {"add-event", "--calendar", calendar, "--title", "event " + n, "--start", "2025-03-14T10:00:00Z", "--end",
             "2025-03-14T11:00:00Z"},
            {"ensure-list", "--list", "list " + n},
        };
        if (!open.empty()) commands.push_back({"complete-reminder", "--id", open[0]["id"]});
        // A reader too, killed while it may be writing the index.
        commands.push_back({"events", "--start", "2025-03-14", "--end", "2025-03-15", "--settle", "0"});
        // The commands run one after another, each with its own delay, and the sum counts those
        // reported as killed.
        for (const auto& command : commands) kills += store.killDuring(command, std::chrono::microseconds(delay(random)));
        writers += int(commands.size());
        // Added whether or not its writer survived: the set holds titles that may appear, not
        // titles that must.
        lists.insert("list " + n);
    }
    // Without a single kill the checks below would prove nothing.
    EXPECT_GT(kills, 0);

    // Every file that is an item reads whole; every list has its title.
    json open = ok(store.run({"reminders", "--list", "Groceries"}));
    json done = ok(store.run({"completed", "--list", "Groceries", "--start", "2000-01-01", "--end", "2100-01-01"}));
    json events = ok(store.run({"events", "--start", "2025-03-14", "--end", "2025-03-15", "--settle", "0"}));
    size_t todos = 0, vevents = 0;
    for (const fs::path& item : files(store.root(), ".ics")) {
        std::string text = readFile(item);
        // A file without BEGIN:VTODO is counted as an event.
        EXPECT_TRUE(text.ends_with("END:VCALENDAR\r\n")) << item;
        (text.find("BEGIN:VTODO") != std::string::npos ? todos : vevents)++;
    }
    // A reminder whose writer was killed may be there or not, so the count comes from the files:
    // each one must be listed as open or completed.
    EXPECT_EQ(open.size() + done.size(), todos);
    EXPECT_EQ(events.size(), vevents);
    for (const json& list : ok(store.run({"reminder-lists"}))) {
        EXPECT_TRUE(list["title"] == "Reminders" || lists.contains(list["title"])) << list;
    }
    std::printf("[ figures ] %d of %d writers killed mid-run; %zu reminders, %zu events whole\n", kills, writers, todos,
                vevents);
    // Whatever the kills left of the index, it gives the answers the files give.
    const std::map<std::string, std::string> noIndex{{"TOVRIN_EK_NO_INDEX", "1"}};
    for (const auto& query : std::vector<std::vector<std::string>>{
             {"reminders", "--list", "Groceries"},
             {"completed", "--list", "Groceries", "--start", "2000-01-01", "--end", "2100-01-01"},
             {"events", "--start", "2025-03-14", "--end", "2025-03-15", "--settle", "0"}}) {
        EXPECT_EQ(store.run(query).out, store.run(query, "UTC", noIndex).out) << query[0];
    }

    // The peers read the same store after the kills.
    writeFile(store.dir() / "config" / "todoman" / "config.py",
              "path = \"" + store.root().string() + "/*/*\"\ndate_format = \"%Y-%m-%d\"\ntime_format = \"%H:%M\"\n");
    writeFile(store.dir() / "config" / "khal" / "config",
              "[calendars]\n[[calendar]]\npath = " + (store.root() / "local" / "calendar").string() +
                  "\n[locale]\nlocal_timezone = UTC\ndefault_timezone = UTC\ntimeformat = %H:%M\n"
                  "dateformat = %Y-%m-%d\nlongdateformat = %Y-%m-%d\ndatetimeformat = %Y-%m-%d %H:%M\n"
                  "longdatetimeformat = %Y-%m-%d %H:%M\n");
    auto peers = store.environment("UTC");
    peers["XDG_CONFIG_HOME"] = (store.dir() / "config").string();
    peers["XDG_DATA_HOME"] = (store.dir() / "data").string();
    peers["XDG_CACHE_HOME"] = (store.dir() / "cache").string();
    peers["LANG"] = peers["LC_ALL"] = "C.UTF-8";
    Result todoman = runProgram("/usr/bin/todoman", {"--porcelain", "list", "--status", "ANY"}, peers);
    EXPECT_EQ(todoman.status, 0) << todoman.err;
    // Parsed only on success, as json::parse throws on output that isn't JSON.
    if (todoman.status == 0) {
        EXPECT_EQ(json::parse(todoman.out).size(), todos);
    }
    Result khal = runProgram("/usr/bin/khal", {"list", "--format", "{title}", "2025-03-14", "2d"}, peers);
    EXPECT_EQ(khal.status, 0) << khal.err;
    size_t lines = std::count(khal.out.begin(), khal.out.end(), '\n');
    // With 58 events khal prints 59 lines; with none it is expected to print nothing.
    EXPECT_EQ(lines, vevents ? vevents + 1 : 0) << khal.out;  // a day heading above the day's events
}

}  // namespace
