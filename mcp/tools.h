// The tools of tovrin-mcp: one for each command of tovrin-ek, made from its
// command table, with the answer schemas kept in schema/.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mcp {

using Json = nlohmann::json;

// The "tools" of a tools/list result.
const Json& toolList();

// Whether a tool of that name exists.
bool isTool(std::string_view name);

// The options to run the tool's command with, in the order of the command
// table, or the message why these arguments cannot be passed.
std::variant<std::vector<std::string>, std::string> commandOptions(std::string_view tool, const Json& arguments);

// How a run of the tool's command ended.
struct Outcome {
    bool exited = false;  // with `status`; else ended by `signal`
    int status = 0;
    int signal = 0;
    std::string out;
    std::string err;
};

// The tools/call result for a run of the tool's command.
Json callResult(std::string_view tool, const Outcome& outcome);

// A tools/call result that reports a failure to the model.
Json toolError(const std::string& message);

// The answer schemas, by command word, and that of the error line ("error"),
// as kept in schema/ (made by the build from those files).
extern const std::vector<std::pair<std::string_view, std::string_view>> answerSchemas;

}  // namespace mcp
