// tovrin-app end to end through its test builds, which start recording
// scripts (tests/fixtures/launcher) in place of the desktop's programs, or
// have nothing they can start. No test starts a real terminal or browser.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/run.h"

using namespace tovrin::test;
namespace fs = std::filesystem;

namespace {

// Each test runs a build that lies beside TOVRIN_APP_BIN with a temporary home, then compares its
// exit status, its output and the words its opener was started with. launch() does the run and
// reads those words back from a file in the home. scriptOpened() and pageOpened() hold the two
// outcomes: a script handed to a terminal, or the support page. Every launch gets a fresh home,
// since a record left by an earlier run would be read as its own.
const fs::path recording = fs::path(TOVRIN_APP_BIN).parent_path() / "tovrin-app-recording";
const fs::path unstartable = fs::path(TOVRIN_APP_BIN).parent_path() / "tovrin-app-unstartable";

// No value in opened means that no record was written. An empty vector would mean a record without
// a complete word, so the two must stay apart.
struct Launch {
    Result run;
    std::optional<std::vector<std::string>> opened;  // the name and arguments the recorder was started with
};

// The environment is a copy, so setting HOME leaves the caller's map alone and overrides any HOME
// in it.
Launch launch(const fs::path& launcher, const fs::path& home, std::map<std::string, std::string> environment = {},
              const std::vector<std::string>& args = {}) {
    environment["HOME"] = home.string();
    Launch launch{runProgram(launcher.string(), args, environment), std::nullopt};
    const fs::path record = fs::path(environment["HOME"]) / "opened";
    if (!fs::exists(record)) return launch;
    // Set before the loop, so that an empty record still counts as one.
    launch.opened.emplace();
    std::string text = readFile(record);
    // Cuts one word off the front per round: "opener\0-a\0" gives "opener", then "-a", and leaves
    // "". Words may hold spaces or newlines, and two NUL bytes in a row keep an empty argument.
    for (std::size_t end; (end = text.find('\0')) != std::string::npos; text.erase(0, end + 1)) {
        launch.opened->push_back(text.substr(0, end));
    }
    // Text left over is a word without its end. This is an EXPECT because ASSERT macros need a
    // function that returns void.
    EXPECT_EQ(text, "") << "each word ends in a NUL byte";
    return launch;
}

std::vector<std::string> scriptOpened(const fs::path& script) {
#ifdef __APPLE__
    return {"opener", "-a", "Terminal", script.string()};
#else
    return {"terminal", "-e", script.string()};
#endif
}

// regex_match must cover the whole address, so plain http, a missing last slash or a query after
// it fails. The host is left open.
bool pageOpened(const std::optional<std::vector<std::string>>& opened) {
    static const std::regex page(R"(https://[A-Za-z0-9.-]+(:[0-9]+)?/support/)");
    return opened && opened->size() == 2 && (*opened)[0] == "opener" && std::regex_match((*opened)[1], page);
}

TEST(Launcher, OpensTheScriptWhenAnythingIsAtItsPath) {
    // Lambdas without captures convert to plain function pointers, so a case can carry its own
    // setup.
    struct Case { const char* name; void (*make)(const fs::path& script); };
    const std::vector<Case> cases = {
        {"executable script", [](const fs::path& script) { writeFile(script, "#!/bin/sh\n"); }},
        {"script without execute permission",
         [](const fs::path& script) {
             writeFile(script, "#!/bin/sh\n");
             // fs::permissions replaces the whole mode by default, which leaves no execute bit.
             fs::permissions(script, fs::perms::owner_read | fs::perms::owner_write);
         }},
        {"directory", [](const fs::path& script) { fs::create_directories(script); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempStore dir;
        const fs::path script = dir.home() / "Tovrin/scripts/tovrin.command";
        c.make(script);
        // The expected words contain neither argument, so this also checks that the launcher does
        // not pass its own on.
        const Launch run = launch(recording, dir.home(), {}, {"--ignored", "arguments"});
        EXPECT_EQ(run.run.status, 0);
        EXPECT_EQ(run.run.out + run.run.err, "");
        // An empty optional never equals a vector, so a run that opened nothing fails here too.
        EXPECT_EQ(run.opened, scriptOpened(script));
    }
}

TEST(Launcher, ScriptPathHasNoDoubledSlashWhenHomeEndsInOne) {
    TempStore dir;
    const fs::path script = dir.home() / "Tovrin/scripts/tovrin.command";
    writeFile(script, "");
    // Words are compared as text, so "Tovrin" after two slashes would differ although it names the
    // same file.
    EXPECT_EQ(launch(recording, dir.home().string() + "/").opened, scriptOpened(script));
}

TEST(Launcher, OpensTheSupportPageWhenNothingIsThere) {
    struct Case { const char* name; void (*make)(const fs::path& script); };
    const std::vector<Case> cases = {
        {"no Tovrin folder", [](const fs::path&) {}},
        {"empty scripts folder", [](const fs::path& script) { fs::create_directories(script.parent_path()); }},
        {"link to nothing",
         [](const fs::path& script) {
             fs::create_directories(script.parent_path());
             // The target is relative to the scripts folder, where nothing has that name. A check
             // that looked at the link itself, not through it, would find something and open the
             // script.
             fs::create_symlink("gone.command", script);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempStore dir;
        c.make(dir.home() / "Tovrin/scripts/tovrin.command");
        const Launch run = launch(recording, dir.home());
        EXPECT_EQ(run.run.status, 0);
        EXPECT_EQ(run.run.out + run.run.err, "");
        EXPECT_TRUE(pageOpened(run.opened)) << testing::PrintToString(run.opened);
    }
}

// The launcher waits for its opener and ends with its status, adding nothing.
TEST(Launcher, EndsWithTheOpenersStatus) {
    // script picks the route, terminal or support page; the status must come through on both. 255
    // is the largest an exit status can hold, and SIGTERM is expected as the bare signal number,
    // not as 128 plus it as a shell reports.
    struct Case { bool script; std::map<std::string, std::string> environment; int status; };
    const std::vector<Case> cases = {
        {true, {{"OPENER_STATUS", "3"}}, 3},
        {false, {{"OPENER_STATUS", "7"}}, 7},
        {true, {{"OPENER_STATUS", "255"}}, 255},
        {true, {{"OPENER_SIGNAL", "TERM"}}, SIGTERM},  // as NSTask reports a signal
    };
    for (const Case& c : cases) {
        TempStore dir;
        if (c.script) writeFile(dir.home() / "Tovrin/scripts/tovrin.command", "");
        const Launch run = launch(recording, dir.home(), c.environment);
        EXPECT_EQ(run.run.status, c.status);
        EXPECT_EQ(run.run.out + run.run.err, "");
        // A record proves that the opener did start, so the status is its own and not that of a
        // failed start.
        EXPECT_TRUE(run.opened);
    }
}

TEST(Launcher, OpenerThatCannotStartEndsWithOneSilently) {
    // Both routes, script and support page, must fail alike.
    for (bool script : {true, false}) {
        TempStore dir;
        if (script) writeFile(dir.home() / "Tovrin/scripts/tovrin.command", "");
        const Launch run = launch(unstartable, dir.home());
        EXPECT_EQ(run.run.status, 1);
        EXPECT_EQ(run.run.out + run.run.err, "");
        EXPECT_FALSE(run.opened);
    }
}

}  // namespace
