// tovrin-mcp's message reader on arbitrary input, fed in pieces of varying
// size: no crash, and every message it sends is one line of one JSON-RPC
// answer. A call's run stands in for tovrin-ek and answers at once.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "mcp/server.h"

namespace {

void check(std::string_view line) {
    if (line.find('\n') != std::string_view::npos) std::abort();
    mcp::Json message = mcp::Json::parse(line, nullptr, false);
    if (!message.is_object() || message["jsonrpc"] != "2.0" || !message.contains("id")) std::abort();
    if (message.contains("result") == message.contains("error")) std::abort();
}

void answerAtOnce(const mcp::Json& id, std::string_view tool, const std::vector<std::string>& options) {
    mcp::Outcome outcome{true, options.size() % 2 ? 1 : 0, 0, "[]\n", "tovrin-ek: no\n"};
    check(mcp::Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", mcp::callResult(tool, outcome)}}.dump());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    mcp::send = check;
    mcp::startCall = answerAtOnce;
    fuzz::Input input(data, size);
    size_t piece = input.byte() % 64 + 1;
    std::string rest = input.rest();
    for (std::string_view bytes = rest; !bytes.empty();) {
        size_t n = std::min(piece, bytes.size());
        mcp::receive(bytes.substr(0, n));
        bytes.remove_prefix(n);
    }
    mcp::receive("\n");  // the last line ends, so that the next input starts afresh
    return 0;
}
