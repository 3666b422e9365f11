/*
 * Speaks JSON-RPC over standard input and output, one message a line, and runs the program at
 * ekProgram for a tool call. serve polls in a single thread: input goes through receive,
 * answerLine and answer, and a valid tool call goes on through call and startCall to startRun,
 * which adds a Run to runs. serve then drains the pipes of all runs side by side and has finish
 * send the answer once both pipes of a run have ended, so answers come in the order the runs end,
 * not the order of the calls. Output leaves through send, which like startCall is a pointer that a
 * caller can replace.
 */
#include "mcp/server.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <list>

extern char** environ;

namespace mcp {
namespace {

// A call under way: its run of tovrin-ek and what the run has written.
struct Run {
    // Kept exactly as the client sent it: the answer repeats it, and notice compares it with
    // requestId, so the string "1" does not cancel the call 1.
    Json id;
    std::string tool;
    pid_t pid = 0;
    int out = -1, err = -1;  // our ends of its two pipes, -1 once they reached their end
    Outcome outcome;
    bool cancelled = false;
};

std::list<Run> runs;
std::string pending;  // input after the last newline

constexpr int parseError = -32700, invalidRequest = -32600, methodNotFound = -32601, invalidParams = -32602;

// Without an indent the dump has no line breaks, and those inside strings are escaped, so a
// message stays on one line. A run may print bytes that are not UTF-8; with the default handler
// dump would throw on them, here they become replacement characters.
void sendMessage(const Json& message) { send(message.dump(-1, ' ', false, Json::error_handler_t::replace)); }

void reply(const Json& id, Json result) {
    sendMessage({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

void replyError(const Json& id, int code, const std::string& message) {
    sendMessage({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

// A null id, a fraction and even 1.0 are refused.
bool isId(const Json& id) { return id.is_string() || id.is_number_integer(); }

// Needs params to hold protocolVersion as a string, which answer checks first. A revision found in
// revisions is echoed; for an unknown one the first entry is offered instead.
Json initialized(const Json& params) {
    const Json& asked = params["protocolVersion"];
    auto revision = std::find(std::begin(revisions), std::end(revisions), asked.get_ref<const std::string&>());
    return {{"protocolVersion", revision == std::end(revisions) ? revisions[0] : *revision},
            {"capabilities", {{"tools", {{"listChanged", false}}}}},
            {"serverInfo", {{"name", "tovrin-mcp"}, {"title", "tovrin"}, {"version", TOVRIN_VERSION}}}};
}

void call(const Json& id, const Json& params) {
    auto name = params.find("name");
    if (name == params.end() || !name->is_string())
        return replyError(id, invalidParams, "Invalid params: tools/call needs the name of a tool");
    // Missing arguments count as an empty object, but an explicit null stays null and is refused
    // below.
    Json arguments = params.value("arguments", Json::object());
    if (!arguments.is_object()) return replyError(id, invalidParams, "Invalid params: the arguments must be an object");
    const std::string& tool = name->get_ref<const std::string&>();
    if (!isTool(tool)) return replyError(id, invalidParams, "Unknown tool: " + tool);
    auto options = commandOptions(tool, arguments);
    // Options that do not fit the tool are reported as a result of the call, not as a JSON-RPC
    // error like the checks above.
    if (auto* message = std::get_if<std::string>(&options)) return reply(id, toolError(*message));
    startCall(id, tool, std::get<std::vector<std::string>>(options));
}

// A notification: only a cancellation asks for something. The call's run
// is stopped and the call gets no answer.
void notice(const std::string& method, const Json& params) {
    if (method != "notifications/cancelled") return;
    auto id = params.find("requestId");
    if (id == params.end()) return;
    for (Run& run : runs) {
        if (run.id != *id || run.cancelled) continue;
        // The run stays in the list until its pipes end, and finish then drops its answer. The pid
        // still belongs to the run here, as only finish waits for it, right before the run is
        // erased.
        run.cancelled = true;
        ::kill(run.pid, SIGTERM);
    }
}

void answer(const Json& message) {
    if (!message.is_object()) return replyError(nullptr, invalidRequest, "Invalid Request: a message is one JSON object");
    auto id = message.find("id");
    bool request = id != message.end();
    if (request && !isId(*id))
        return replyError(nullptr, invalidRequest, "Invalid Request: an id is a string or an integer");
    // Null when the message has no id, so the errors that follow can still be sent.
    Json replyId = request ? *id : Json();
    if (message.value("jsonrpc", Json()) != "2.0")
        return replyError(replyId, invalidRequest, "Invalid Request: \"jsonrpc\" must be \"2.0\"");
    auto method = message.find("method");
    if (method == message.end() && request && (message.contains("result") || message.contains("error")))
        return;  // an answer, and this server asks nothing
    if (method == message.end() || !method->is_string())
        return replyError(replyId, invalidRequest, "Invalid Request: no method");
    Json params = message.value("params", Json::object());
    if (!params.is_object()) {
        // A notification gets no answer, not even for bad params.
        if (request) replyError(replyId, invalidParams, "Invalid params: params must be an object");
        return;
    }
    const std::string& name = method->get_ref<const std::string&>();
    if (!request) return notice(name, params);

    if (name == "initialize") {
        if (!params.contains("protocolVersion") || !params["protocolVersion"].is_string())
            return replyError(replyId, invalidParams, "Invalid params: initialize needs the protocolVersion");
        return reply(replyId, initialized(params));
    }
    if (name == "ping") return reply(replyId, Json::object());
    if (name == "tools/list") return reply(replyId, {{"tools", toolList()}});
    if (name == "tools/call") return call(replyId, params);
    replyError(replyId, methodNotFound, "Method not found: " + name);
}

void writeLine(std::string_view line) {
    std::string bytes(line);
    bytes += '\n';
    for (std::string_view rest = bytes; !rest.empty();) {
        // write may take only part of the bytes, so the loop goes on with the rest. With SIGPIPE
        // ignored by serve, a closed reader shows up as a failed write.
        ssize_t written = ::write(STDOUT_FILENO, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) std::_Exit(1);  // no one reads the answers any more
        rest.remove_prefix(size_t(written));
    }
}

void closeOnExec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

void startRun(const Json& id, std::string_view tool, const std::vector<std::string>& options) {
    int out[2], err[2];
    if (::pipe(out) != 0) return reply(id, toolError(std::string("tovrin-mcp: cannot make a pipe: ") + std::strerror(errno)));
    if (::pipe(err) != 0) {
        // Saved first, since close may change errno.
        int error = errno;
        ::close(out[0]), ::close(out[1]);
        return reply(id, toolError(std::string("tovrin-mcp: cannot make a pipe: ") + std::strerror(error)));
    }
    // The copies that dup2 makes on descriptors 1 and 2 do not carry the flag, so the run keeps
    // those and loses the pipes' own numbers.
    for (int fd : {out[0], out[1], err[0], err[1]}) closeOnExec(fd);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Otherwise the run would share the server's input and could swallow messages.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<std::string> words{ekProgram, std::string(tool)};
    words.insert(words.end(), options.begin(), options.end());
    std::vector<char*> argv;
    // argv points into the strings of words, so words must be complete before this loop and
    // outlive the spawn.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // The run, and the refresh hook that it may start, get the broken pipe's
    // signal as any program does, not the server's disregard of it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t piped;
    sigemptyset(&piped);
    sigaddset(&piped, SIGPIPE);
    // An ignored signal stays ignored across exec. The set takes effect only with the flag on the
    // next line.
    posix_spawnattr_setsigdefault(&attributes, &piped);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    // Returns the error number itself instead of setting errno.
    int failed = posix_spawn(&pid, ekProgram.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]), ::close(err[1]);
    // Our write ends are closed by now: with one left open, the pipe would not reach its end and
    // the run would never be finished.
    if (failed) {
        ::close(out[0]), ::close(err[0]);
        return reply(id, toolError("tovrin-mcp: cannot start " + ekProgram + ": " + std::strerror(failed)));
    }
    runs.push_back({id, std::string(tool), pid, out[0], err[0], {}, false});
}

// Reads what is there on one of a run's pipes; closes it at its end.
void drain(int& fd, std::string& into) {
    char buffer[65536];
    // One read per poll round, so a run that prints much does not hold up the others. The end
    // comes only when every process holding the write end has closed it, including one that the
    // run started.
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n > 0) return into.append(buffer, size_t(n)), void();
    ::close(fd);
    fd = -1;
}

void finish(Run& run) {
    int status = 0;
    // Comes before the check for cancellation, so that a cancelled run is reaped too. It blocks
    // until the process exits, even if that is after its pipes ended.
    while (::waitpid(run.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (run.cancelled) return;
    // An exit with 3 gives exited true, status 3, signal 0; a death by SIGTERM gives exited false,
    // status 0, signal 15.
    run.outcome.exited = WIFEXITED(status);
    run.outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
    run.outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    reply(run.id, callResult(run.tool, run.outcome));
}

}  // namespace

// Must be set before serve. It is a path: posix_spawn does not search PATH.
std::string ekProgram;
void (*send)(std::string_view line) = writeLine;
void (*startCall)(const Json& id, std::string_view tool, const std::vector<std::string>& options) = startRun;

void answerLine(std::string_view line) {
    // Lines may end in CRLF.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) return;
    // With false as the last argument a malformed line gives a discarded value instead of an
    // exception.
    Json message = Json::parse(line, nullptr, false);
    if (message.is_discarded()) return replyError(nullptr, parseError, "Parse error");
    answer(message);
}

void receive(std::string_view bytes) {
    // Pieces may break anywhere: after "ab", the piece "c\nd" completes and answers "abc" and
    // leaves "d" in pending. A line that lies whole in one piece is answered without being copied.
    for (size_t end; (end = bytes.find('\n')) != std::string_view::npos; bytes.remove_prefix(end + 1)) {
        if (pending.empty()) {
            answerLine(bytes.substr(0, end));
            continue;
        }
        pending.append(bytes.substr(0, end));
        answerLine(pending);
        std::string().swap(pending);  // a long line's room goes with it
    }
    pending.append(bytes);
}

int serve() {
    std::signal(SIGPIPE, SIG_IGN);
    bool reading = true;
    std::vector<pollfd> watched;
    // After the input ends, the calls under way still get their answers. A run left in the list
    // has at least one open pipe, so poll always has something to wait for.
    while (reading || !runs.empty()) {
        watched.clear();
        for (const Run& run : runs) {
            for (int fd : {run.out, run.err}) {
                if (fd >= 0) watched.push_back({fd, POLLIN, 0});
            }
        }
        // Kept last, because the input is looked up below as watched.back().
        if (reading) watched.push_back({STDIN_FILENO, POLLIN, 0});
        if (::poll(watched.data(), watched.size(), -1) < 0) continue;
        // The runs' pipes first: input may start runs whose pipes take the
        // numbers of those closed here.
        for (const pollfd& entry : watched) {
            // Any event counts, not just POLLIN: a pipe whose writers are gone may report only a
            // hangup, and drain must read it to see the end.
            if (entry.fd == STDIN_FILENO || !entry.revents) continue;
            for (Run& run : runs) {
                if (run.out == entry.fd) drain(run.out, run.outcome.out);
                else if (run.err == entry.fd) drain(run.err, run.outcome.err);
            }
        }
        for (auto run = runs.begin(); run != runs.end();) {
            if (run->out >= 0 || run->err >= 0) {
                ++run;
                continue;
            }
            finish(*run);
            run = runs.erase(run);
        }
        if (reading && watched.back().revents) {
            char buffer[65536];
            ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n > 0) receive({buffer, size_t(n)});
            else if (n == 0 || (errno != EINTR && errno != EAGAIN)) reading = false;  // a line cut short is no message
        }
    }
    return 0;
}

}  // namespace mcp
