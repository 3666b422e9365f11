// What the launcher needs of the desktop it runs on; each platform's file,
// chosen by the build, answers it. The programs named in the commands are
// fixed when the launcher is built (TOVRIN_OPENER, TOVRIN_TERMINAL).
#pragma once

#include <string>
#include <vector>

// The current user's home directory.
std::string homeDirectory();

// The program and arguments that run the start script in a terminal window.
std::vector<std::string> scriptCommand(const std::string& script);

// The program and arguments that show a web page in the default browser.
std::vector<std::string> pageCommand(const std::string& address);
