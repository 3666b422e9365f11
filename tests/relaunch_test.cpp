// The relaunch's every step and fall-through through its seam, and on this
// system the run that goes on untouched in one image.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "ek/relaunch.h"

// POSIX leaves this declaration to the program. fakeSpawn compares the environment it is handed
// with this pointer, and environmentNow walks it.
extern char** environ;

using namespace std::string_literals;

namespace {

// What the fake system saw, in order, and which of its calls fails.
struct FakeSystem {
    // Each fake appends its entry before it answers, so one comparison with a list checks the
    // order, the arguments and that nothing more was called.
    std::vector<std::string> calls;
    // The getenv, setenv and unsetenv fakes work on this map, so the tests that use them leave the
    // process's own environment alone.
    std::map<std::string, std::string> environment;
    // One of the step names lookup, path, init, flags, disclaim or spawn.
    std::string failing;
    std::string executable = "/opt/tovrin/bin/tovrin-ek";
    // Set by a test whose run reaches the spawn; fakeSpawn compares the pointer, not the words.
    char** argv = nullptr;
    posix_spawnattr_t* attributes = nullptr;  // every call after init must get this one
};
// Global because the fakes are free functions with no context argument; reset() gives each run a
// fresh one.
FakeSystem fake;

struct Replaced {};  // thrown by a spawn that succeeds, which never returns

// Follows the posix_spawn family, which returns zero for success and an error number otherwise.
int answer(const std::string& call) { return call == fake.failing ? 1 : 0; }

void sameAttributes(const posix_spawnattr_t* attributes) { EXPECT_EQ(attributes, fake.attributes); }

// As with the real getenv, the pointer leads into the stored value and lasts only until that entry
// is changed or removed. An empty value still gives a non-null pointer.
char* fakeGetenv(const char* name) {
    fake.calls.push_back("getenv "s + name);
    auto found = fake.environment.find(name);
    return found == fake.environment.end() ? nullptr : found->second.data();
}

int fakeDisclaim(posix_spawnattr_t* attributes, bool disclaim) {
    sameAttributes(attributes);
    fake.calls.push_back("disclaim "s + (disclaim ? "true" : "false"));
    return answer("disclaim");
}

// A null answer stands for a system without the function. Otherwise the caller gets fakeDisclaim,
// so its later call through the pointer is logged too.
ek::Disclaim fakeLookup(const char* name) {
    fake.calls.push_back("lookup "s + name);
    return fake.failing == "lookup" ? nullptr : fakeDisclaim;
}

// Answers in two steps: a null buffer gets the needed size, 25 characters and a terminating zero
// making 26, and a second call with a buffer gets the path.
int fakeExecutablePath(char* buffer, std::uint32_t* size) {
    if (!buffer) {
        fake.calls.push_back("size query from " + std::to_string(*size));
        *size = std::uint32_t(fake.executable.size() + 1);
        return -1;  // what the system answers for a buffer too small
    }
    // Looks one byte past the stated size, so the caller's buffer must hold size + 1 bytes, all
    // zero.
    bool zeroed = std::all_of(buffer, buffer + *size + 1, [](char c) { return c == 0; });
    fake.calls.push_back("path into " + std::to_string(*size) + "+1" + (zeroed ? " zero bytes" : " used bytes"));
    if (fake.failing == "path") return -1;
    // Copies the 25 characters without a terminating zero; the path ends properly only because the
    // caller zeroed the buffer.
    std::copy(fake.executable.begin(), fake.executable.end(), buffer);
    return 0;
}

// Remembers the address even when it is to fail, for sameAttributes to compare in the later calls.
int fakeAttrInit(posix_spawnattr_t* attributes) {
    fake.attributes = attributes;
    fake.calls.push_back("init");
    return answer("init");
}

int fakeAttrSetFlags(posix_spawnattr_t* attributes, short flags) {
    sameAttributes(attributes);
    fake.calls.push_back("flags " + std::to_string(flags));
    return answer("flags");
}

// Stores the value whatever overwrite says; the flag is only logged, for the test to compare.
int fakeSetenv(const char* name, const char* value, int overwrite) {
    fake.calls.push_back("setenv "s + name + "=" + value + " overwrite " + std::to_string(overwrite));
    fake.environment[name] = value;
    return 0;
}

// A failure is returned as a nonzero number. Success must not return, so it throws, which leaves
// disclaimResponsibility at the point where the real image would be gone. The log entry includes
// the marker's value, which shows that it was set before the spawn.
int fakeSpawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
              const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
    sameAttributes(attributes);
    EXPECT_EQ(*pid, 0);
    EXPECT_EQ(actions, nullptr);
    EXPECT_EQ(argv, fake.argv) << "the argument vector itself, not a copy";
    EXPECT_EQ(envp, environ);
    fake.calls.push_back("spawn "s + path + " with " + fake.environment["TOVRIN_EK_DISCLAIMED"]);
    if (fake.failing == "spawn") return 8;
    throw Replaced{};
}

int fakeUnsetenv(const char* name) {
    fake.calls.push_back("unsetenv "s + name);
    fake.environment.erase(name);
    return 0;
}

int fakeAttrDestroy(posix_spawnattr_t* attributes) {
    sameAttributes(attributes);
    fake.calls.push_back("destroy");
    return 0;
}

// Passed as the second argument of disclaimResponsibility; a call without that argument uses the
// real system. Designated initializers must keep the order in which the struct declares its
// members.
const ek::RelaunchSystem fakeSystem = {
    .getenv = fakeGetenv,
    .lookup = fakeLookup,
    .executablePath = fakeExecutablePath,
    .attrInit = fakeAttrInit,
    .attrSetFlags = fakeAttrSetFlags,
    .setenv = fakeSetenv,
    .spawn = fakeSpawn,
    .unsetenv = fakeUnsetenv,
    .attrDestroy = fakeAttrDestroy,
};

// main's argument vector as a caller typed it: the program name is not the executable's path.
struct Arguments {
    // Owns the characters that argv points into, so the words must not be changed or moved once
    // the constructor has run.
    std::vector<std::string> words{"tovrin-ek", "reminders", "--list", "Groceries"};
    std::vector<char*> argv;
    Arguments() {
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
    }
};

const std::vector<std::string> upToAttributes = {
    "getenv TOVRIN_EK_DISCLAIMED", "lookup responsibility_spawnattrs_setdisclaim",
    "size query from 0", "path into 26+1 zero bytes", "init"};

std::vector<std::string> upToAttributesAnd(std::vector<std::string> rest) {
    std::vector<std::string> calls = upToAttributes;
    calls.insert(calls.end(), rest.begin(), rest.end());
    return calls;
}

// Replaces the whole fake, including argv and attributes, so a test must set fake.argv after this
// call and not before.
void reset(std::map<std::string, std::string> environment, std::string failing = "") {
    fake = FakeSystem{};
    fake.environment = std::move(environment);
    fake.failing = std::move(failing);
}

TEST(Relaunch, MarkerPresentWithAnyValueStopsAtOnce) {
    // The empty value matters: the marker counts by being present, not by what it says.
    for (const char* value : {"", "1", "no"}) {
        Arguments arguments;
        const std::map<std::string, std::string> environment = {{"TOVRIN_EK_DISCLAIMED", value}, {"HOME", "/h"}};
        reset(environment);
        ek::disclaimResponsibility(arguments.argv.data(), fakeSystem);
        EXPECT_EQ(fake.calls, std::vector<std::string>{"getenv TOVRIN_EK_DISCLAIMED"});
        EXPECT_EQ(fake.environment, environment) << "kept, not removed";
    }
}

// Each failure returns with the environment as it was, after undoing exactly what it must.
TEST(Relaunch, EveryFailureFallsThroughAndUndoesItsSteps) {
    struct Case { std::string failing; std::vector<std::string> calls; };
    // The undoing grows with the steps done. A failed init leaves nothing to destroy, a failed
    // flags or disclaim destroys the attributes, and a failed spawn also removes the marker, which
    // is set only just before it.
    const std::vector<Case> cases = {
        {"lookup", {"getenv TOVRIN_EK_DISCLAIMED", "lookup responsibility_spawnattrs_setdisclaim"}},
        {"path", {"getenv TOVRIN_EK_DISCLAIMED", "lookup responsibility_spawnattrs_setdisclaim",
                  "size query from 0", "path into 26+1 zero bytes"}},
        {"init", upToAttributes},
        {"flags", upToAttributesAnd({"flags 64", "destroy"})},
        {"disclaim", upToAttributesAnd({"flags 64", "disclaim true", "destroy"})},
        {"spawn", upToAttributesAnd({"flags 64", "disclaim true", "setenv TOVRIN_EK_DISCLAIMED=1 overwrite 1",
                                     "spawn /opt/tovrin/bin/tovrin-ek with 1",
                                     "unsetenv TOVRIN_EK_DISCLAIMED", "destroy"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        Arguments arguments;
        const std::map<std::string, std::string> environment = {{"HOME", "/h"}, {"TZ", "UTC"}};
        reset(environment, c.failing);
        fake.argv = arguments.argv.data();
        ek::disclaimResponsibility(arguments.argv.data(), fakeSystem);
        EXPECT_EQ(fake.calls, c.calls);
        EXPECT_EQ(fake.environment, environment);
        // A fresh Arguments holds the original words, so this shows that the caller's argument
        // text was not altered.
        EXPECT_EQ(arguments.words, Arguments().words);
    }
}

TEST(Relaunch, ReplacesTheImageOnceAndTheSecondImageRunsOn) {
    Arguments arguments;
    reset({{"HOME", "/h"}});
    fake.argv = arguments.argv.data();
    // The throw ends the call at the spawn, so the expected list has neither unsetenv nor destroy
    // after it.
    EXPECT_THROW(ek::disclaimResponsibility(arguments.argv.data(), fakeSystem), Replaced);
    EXPECT_EQ(fake.calls, upToAttributesAnd({"flags 64", "disclaim true", "setenv TOVRIN_EK_DISCLAIMED=1 overwrite 1",
                                             "spawn /opt/tovrin/bin/tovrin-ek with 1"}));

    // The new image inherits the marked environment and stops at its first step: no third image.
    fake.calls.clear();
    // Only the calls were cleared, not the fake as a whole, so the marker set by the first run is
    // still in the environment, as a new image would find it.
    ek::disclaimResponsibility(arguments.argv.data(), fakeSystem);
    EXPECT_EQ(fake.calls, std::vector<std::string>{"getenv TOVRIN_EK_DISCLAIMED"});
    EXPECT_EQ(fake.environment, (std::map<std::string, std::string>{{"HOME", "/h"}, {"TOVRIN_EK_DISCLAIMED", "1"}}));
}

#ifndef __APPLE__
// Copies the entries, so that a snapshot stays as it was when the environment changes later. Their
// order is kept and compared too.
std::vector<std::string> environmentNow() {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry; ++entry) entries.emplace_back(*entry);
    return entries;
}

// Here the run always goes on in this process, with the environment exactly as it was.
TEST(Relaunch, ThisSystemNeverRelaunchesNorTouchesTheEnvironment) {
    Arguments arguments;
    ::unsetenv("TOVRIN_EK_DISCLAIMED");
    // The null stands for no marker and comes first, since the later rounds leave one set. Its
    // cast gives the list one element type, const char*, which a bare nullptr would prevent.
    for (const char* marker : {static_cast<const char*>(nullptr), "", "1"}) {
        if (marker) ::setenv("TOVRIN_EK_DISCLAIMED", marker, 1);
        const std::vector<std::string> before = environmentNow();
        ek::disclaimResponsibility(arguments.argv.data());
        EXPECT_EQ(environmentNow(), before);
    }
    ::unsetenv("TOVRIN_EK_DISCLAIMED");
}
#endif

}  // namespace
