/*
 * Runs a program as a child process and hands back what it printed and how it ended. TempStore
 * makes a throwaway directory with a home and a store below it, its other methods fill that store,
 * and run() builds the variables, calls runProgram and records the answer. runProgram reads both
 * output streams to their end before it waits for the child, while killDuring discards output and
 * ends the child with SIGKILL after a delay. Both take the same mutex around the spawn.
 */
#include "support/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/answers.h"

namespace tovrin::test {
namespace fs = std::filesystem;

namespace {

// Tests start programs from several threads at once. macOS has no pipe2, so
// a pipe is made open and then marked close-on-exec; while it is open, no
// other thread here starts a program that would inherit its ends.
std::mutex starting;

void closeOnExecPipe(int ends[2]) {
    if (::pipe(ends) != 0) throw std::runtime_error("pipe");
    // The originals must not survive into any child: a program holding a stray write end would
    // keep the reader from seeing end of file. The copies that adddup2 puts on 1 and 2 do not
    // carry the flag, so the child keeps its output.
    for (int i : {0, 1}) ::fcntl(ends[i], F_SETFD, FD_CLOEXEC);
}

}  // namespace

Result runProgram(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& environment) {
    // Held from before the pipes exist until the write ends are closed here, so killDuring, which
    // takes the same lock, cannot spawn in between.
    std::unique_lock start(starting);
    int out[2], err[2];
    closeOnExecPipe(out);
    closeOnExecPipe(err);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);

    std::vector<std::string> argStore{program};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers aim into argStore, so it must be complete before the first one is taken: a
    // later insertion could move the strings. envStore follows the same rule.
    for (std::string& arg : argStore) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    // This PATH is for the child's own lookups; posix_spawn does not search it, so program has to
    // be a path.
    if (!environment.contains("PATH")) envStore.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
    for (const auto& [name, value] : environment) envStore.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& entry : envStore) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    // The parent's write ends are closed by now; with them open, the reads below would never reach
    // end of file.
    start.unlock();
    Result run;
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err[0]);
        throw std::runtime_error("cannot start " + program);
    }
    // Both pipes are watched at once: reading one to its end first would hang if the child filled
    // the other and blocked on it.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            // poll ignores a negative descriptor, which is how a finished stream drops out.
            // POLLHUP counts as well, since a closed pipe with nothing left may report that alone,
            // and read must then return 0 to end the stream.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[65536];
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, size_t(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// A missing file and an empty one both give an empty string; nothing is thrown.
std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces any earlier content. The temporary stream is closed at the end of the statement, so a
// program started next sees the whole text.
void writeFile(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
}

TempStore::TempStore() {
    std::string pattern = (fs::temp_directory_path() / "tovrin-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so pattern holds the real path afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    fs::create_directories(home());
    // A store opened in the test process itself keeps its index below this
    // home too, never in the real one's cache.
    ::setenv("HOME", home().c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home() / ".cache").c_str(), 1);
}

TempStore::~TempStore() {
    std::error_code ec;
    // Removal needs to list and change the directory, so the owner's rights are added back first.
    // The error_code forms keep the destructor from throwing.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
}

fs::path TempStore::collection(const std::string& account, const std::string& name,
                               const std::map<std::string, std::string>& files) {
    fs::path dir = root() / account / name;
    fs::create_directories(dir);
    for (const auto& [file, content] : files) writeFile(dir / file, content);
    return dir;
}

void TempStore::accountFile(const std::string& account, const std::string& name, const std::string& content) {
    writeFile(root() / account / name, content);
}

std::map<std::string, std::string> TempStore::environment(const std::string& tz) const {
    auto environment = always;
    // These three replace entries of the same name in always; the extra variables of run() are
    // applied later and win over both.
    environment.insert_or_assign("TOVRIN_EK_STORE", root().string());
    environment.insert_or_assign("HOME", home().string());
    environment.insert_or_assign("TZ", tz);
    return environment;
}

Result TempStore::run(const std::vector<std::string>& args, const std::string& tz,
                   std::map<std::string, std::string> extra) const {
    auto environment = this->environment(tz);
    for (auto& [name, value] : extra) environment[name] = value;
    Result result = runProgram(program, args, environment);
    keepAnswer(args, result);
    return result;
}

bool TempStore::killDuring(const std::vector<std::string>& args, std::chrono::microseconds delay,
                           const std::string& tz) const {
    std::vector<std::string> argStore{program};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argStore) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore{"PATH=/usr/bin:/bin"};
    for (const auto& [name, value] : environment(tz)) envStore.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& entry : envStore) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    pid_t pid = 0;
    // No pipe is made here, but the child could inherit one that another thread has opened and not
    // yet marked close-on-exec.
    std::unique_lock start(starting);
    int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    start.unlock();
    posix_spawn_file_actions_destroy(&actions);
    if (failed) throw std::runtime_error("cannot start " + program);
    // The child is not waited for until after the kill, so its pid cannot be reused meanwhile. If
    // it has already ended, the signal changes nothing and waitpid reports the normal exit, which
    // gives false.
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFSIGNALED(status);
}

}  // namespace tovrin::test
