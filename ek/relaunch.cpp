#include "ek/relaunch.h"

#include <cstdlib>
#include <vector>

#include "ek/tool.h"

extern char** environ;

namespace ek {
namespace {

const RelaunchSystem systemCalls = {
    .getenv = std::getenv,
    .lookup = lookUpDisclaim,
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
