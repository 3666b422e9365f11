// A freedesktop system: the start script in the default terminal emulator,
// the page through xdg-open.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "desktop.h"

std::string homeDirectory() {
    // An empty $HOME names no directory at all.
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    const passwd* user = getpwuid(getuid());
    return user && user->pw_dir ? user->pw_dir : "";
}

std::vector<std::string> scriptCommand(const std::string& script) { return {TOVRIN_TERMINAL, "-e", script}; }

std::vector<std::string> pageCommand(const std::string& address) { return {TOVRIN_OPENER, address}; }
