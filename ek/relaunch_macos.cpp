// The relaunch's two calls that only macOS has.
#include <dlfcn.h>
#include <mach-o/dyld.h>

#include "ek/relaunch.h"

namespace ek {

static_assert(POSIX_SPAWN_SETEXEC == spawnSetExec);

// No public header declares it: it is bound by name, and a system without it
// simply goes without the relaunch.
Disclaim lookUpDisclaim(const char* name) { return reinterpret_cast<Disclaim>(dlsym(RTLD_DEFAULT, name)); }

int executablePath(char* buffer, std::uint32_t* size) { return _NSGetExecutablePath(buffer, size); }

}  // namespace ek
