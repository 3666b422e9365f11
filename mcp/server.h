// tovrin-mcp's message loop: the Model Context Protocol over standard input
// and output, JSON-RPC 2.0 messages one a line, each tools/call answered by
// one run of tovrin-ek.
#pragma once

#include <string>
#include <string_view>

#include "mcp/tools.h"

namespace mcp {

// The revisions of the protocol spoken, the newest first.
inline constexpr std::string_view revisions[] = {"2025-11-25", "2025-06-18", "2025-03-26"};

// tovrin-ek, which runs the calls.
extern std::string ekProgram;

// Where the messages go (one line each, its newline added by the loop), and
// how a tools/call starts. The loop's own write standard output and start
// tovrin-ek; a test may stand in for them.
extern void (*send)(std::string_view line);
extern void (*startCall)(const Json& id, std::string_view tool, const std::vector<std::string>& options);

// Takes input as it arrives: answers each line that it completes and keeps
// the rest for the next bytes.
void receive(std::string_view bytes);

// Answers one line of input, given without its newline.
void answerLine(std::string_view line);

// Serves standard input until it ends and every call under way has been
// answered. Gives the exit status.
int serve();

}  // namespace mcp
