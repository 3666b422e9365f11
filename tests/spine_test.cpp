// Start-up, dispatch, output and the access request, end to end and through the store double.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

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

// Runs tovrin-ek with its standard output on `out` and SIGPIPE at its default,
// as a shell pipeline starts it; only standard error and the status come back.
Result runWithOutput(const TempStore& store, int out, const std::vector<std::string>& args) {
    int err[2];
    EXPECT_EQ(::pipe(err), 0);  // macOS has no pipe2
    for (int end : err) ::fcntl(end, F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &pipe);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> strings{TOVRIN_EK_BIN};
    strings.insert(strings.end(), args.begin(), args.end());
    size_t argc = strings.size();
    for (const auto& [name, value] : store.environment("UTC")) strings.push_back(name + "=" + value);
    std::vector<char*> pointers;
    for (std::string& text : strings) pointers.push_back(text.data());
    pointers.insert(pointers.begin() + argc, nullptr);
    pointers.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, TOVRIN_EK_BIN, &actions, &attributes, pointers.data(), pointers.data() + argc + 1), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(err[1]);
    Result run;
    char buffer[4096];
    for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;) run.err.append(buffer, size_t(n));
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Output that does not reach its reader fails the run, with the one failure line.
TEST(Output, AnUnwrittenDocumentFailsTheRun) {
#ifdef __APPLE__
    // A document comes only after the system grants access, which a test
    // must not ask for; and macOS has no /dev/full. The fake framework's
    // check (tests/eventkit) runs the commands on macOS instead.
    GTEST_SKIP() << "needs calendar access and /dev/full, which a macOS test run has not";
#endif
    TempStore store;
    int noReader[2];
    ASSERT_EQ(::pipe(noReader), 0);
    ::fcntl(noReader[1], F_SETFD, FD_CLOEXEC);
    ::close(noReader[0]);
    int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    for (auto [out, reason] : {std::pair{full, "No space left on device"}, std::pair{noReader[1], "Broken pipe"}}) {
        Result run = runWithOutput(store, out, {"calendars"});
        EXPECT_EQ(run.err, std::string("tovrin-ek: cannot write output: ") + reason + "\n");
        EXPECT_EQ(run.status, 1);
    }
    ::close(full);
    ::close(noReader[1]);
}

}  // namespace
