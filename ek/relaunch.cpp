#include "ek/relaunch.h"

#include <dlfcn.h>

#include <cstdlib>
#include <vector>

#include "ek/tool.h"

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

extern char** environ;

namespace ek {
namespace {

#ifdef __APPLE__
static_assert(POSIX_SPAWN_SETEXEC == spawnSetExec);

// No public header declares it: it is bound by name, and a system without it
// simply goes without the relaunch.
Disclaim lookUp(const char* name) { return reinterpret_cast<Disclaim>(dlsym(RTLD_DEFAULT, name)); }

int executablePath(char* buffer, std::uint32_t* size) { return _NSGetExecutablePath(buffer, size); }
#else
// This system has neither the disclaim function nor an in-place spawn: the
// lookup finds nothing, so the run goes on in this process with its
// environment untouched. Not even a library exporting the name may lead
// Linux's posix_spawn, which always starts a child, into a second run.
Disclaim lookUp(const char*) { return nullptr; }

int executablePath(char*, std::uint32_t*) { return -1; }
#endif

const RelaunchSystem systemCalls = {
    .getenv = std::getenv,
    .lookup = lookUp,
    .executablePath = executablePath,
    .attrInit = posix_spawnattr_init,
    .attrSetFlags = posix_spawnattr_setflags,
    .setenv = ::setenv,
    .spawn = posix_spawn,
    .unsetenv = ::unsetenv,
    .attrDestroy = posix_spawnattr_destroy,
};

}  // namespace

void disclaimResponsibility(char** argv) { disclaimResponsibility(argv, systemCalls); }

void disclaimResponsibility(char** argv, const RelaunchSystem& system) {
    // Presence alone marks the second image, so a caller can also prevent the
    // relaunch by exporting the variable with any value, the empty one too.
    if (system.getenv(disclaimedKey)) return;
    Disclaim disclaim = system.lookup("responsibility_spawnattrs_setdisclaim");
    if (!disclaim) return;

    std::uint32_t size = 0;
    system.executablePath(nullptr, &size);  // only reports the size needed
    std::vector<char> path(std::size_t{size} + 1);
    if (system.executablePath(path.data(), &size) != 0) return;

    posix_spawnattr_t attributes;
    if (system.attrInit(&attributes) != 0) return;
    if (system.attrSetFlags(&attributes, spawnSetExec) == 0 && disclaim(&attributes, true) == 0) {
        system.setenv(disclaimedKey, "1", 1);
        pid_t pid = 0;
        system.spawn(&pid, path.data(), nullptr, &attributes, argv, environ);
        // Still here: the spawn failed and this image runs on, unmarked.
        system.unsetenv(disclaimedKey);
    }
    system.attrDestroy(&attributes);
}

}  // namespace ek
