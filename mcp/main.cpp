// tovrin-mcp: the commands of tovrin-ek as the tools of a Model Context
// Protocol server on standard input and output.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "ek/relaunch.h"
#include "mcp/server.h"

namespace {

// This program's own file: as the system names it where it does (macOS),
// else as Linux shows it.
std::filesystem::path ownPath() {
    char buffer[PATH_MAX];
    std::uint32_t size = sizeof buffer;
    std::error_code error;
    if (ek::executablePath(buffer, &size) == 0) return std::filesystem::canonical(buffer, error);
    return std::filesystem::read_symlink("/proc/self/exe", error);
}

}  // namespace

int main() {
    // The tovrin-ek installed beside it.
    mcp::ekProgram = (ownPath().parent_path() / "tovrin-ek").string();
    return mcp::serve();
}
