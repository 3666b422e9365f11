#pragma once

#include <spawn.h>

#include <cstdint>

namespace ek {

// Replaces the process image, once, by the same executable started with the
// same arguments (argv exactly as main received it) and with responsibility
// for its privacy permissions disclaimed. Returns, with the environment as it
// found it, when that is not possible or already done; prints nothing.
void disclaimResponsibility(char** argv);

// The seam beneath it: the system calls it makes, in the order it makes them,
// so that a test can stand in for every one.
using Disclaim = int (*)(posix_spawnattr_t* attributes, bool disclaim);
struct RelaunchSystem {
    char* (*getenv)(const char* name);
    Disclaim (*lookup)(const char* name);  // a private function found by name at run time, or null
    int (*executablePath)(char* buffer, std::uint32_t* size);
    int (*attrInit)(posix_spawnattr_t* attributes);
    int (*attrSetFlags)(posix_spawnattr_t* attributes, short flags);
    int (*setenv)(const char* name, const char* value, int overwrite);
    int (*spawn)(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]);
    int (*unsetenv)(const char* name);
    int (*attrDestroy)(posix_spawnattr_t* attributes);
};
void disclaimResponsibility(char** argv, const RelaunchSystem& system);

// The platform's own two calls, each platform's in a file of its own: the
// disclaim function found by name at run time, or null; the running
// executable's path, answered the way _NSGetExecutablePath answers.
Disclaim lookUpDisclaim(const char* name);
int executablePath(char* buffer, std::uint32_t* size);

// Apple's POSIX_SPAWN_SETEXEC: the spawn replaces the calling image in place
// instead of starting a child.
inline constexpr short spawnSetExec = 0x0040;

}  // namespace ek
