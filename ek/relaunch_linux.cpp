// This system has neither the disclaim function nor an in-place spawn: the
// lookup finds nothing, so the run goes on in this process with its
// environment untouched. Not even a library exporting the name may lead
// Linux's posix_spawn, which always starts a child, into a second run.
#include "ek/relaunch.h"

namespace ek {

Disclaim lookUpDisclaim(const char*) { return nullptr; }

int executablePath(char*, std::uint32_t*) { return -1; }

}  // namespace ek
