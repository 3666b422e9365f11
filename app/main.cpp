// tovrin-app: opens the user's start script in a terminal, or the support page
// when there is none, and ends with the status of the program that opened it.
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop.h"

extern char** environ;

namespace {

const char* const supportPage = "https://" TOVRIN_SUPPORT_HOST "/support/";

std::string startScript(std::string home) {
    while (!home.empty() && home.back() == '/') home.pop_back();
    return home + "/Tovrin/scripts/tovrin.command";
}

// Runs the command as a child that inherits the launcher's standard streams,
// environment and working directory. Answers its status, or 1 when it cannot
// be started.
int run(std::vector<std::string> command) {
    std::vector<char*> argv;
    for (std::string& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return 1;
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return 1;
    }
    // As NSTask reports it: the exit status, or the signal that ended the child.
    return WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status);
}

}  // namespace

int main() {
    const std::string script = startScript(homeDirectory());
    // Anything at the path counts, a directory too; an error counts as nothing there.
    std::error_code unknown;
    return run(std::filesystem::exists(script, unknown) ? scriptCommand(script) : pageCommand(supportPage));
}
