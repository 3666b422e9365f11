// The two ways a run ends: one JSON document on standard output, or one
// message line on standard error and status 1.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace ek {

using Value = nlohmann::json;  // texts, booleans, null, lists and string-keyed maps

// Writes the value pretty-printed with the keys of every object sorted, then
// one newline; output that does not reach its reader fails the run.
void emit(const Value& value);

// Writes the message and a newline to standard error and exits with status 1.
[[noreturn]] void fail(std::string_view message);

// The text as valid UTF-8: each ill-formed sequence becomes U+FFFD.
std::string validUtf8(std::string_view text);

}  // namespace ek
