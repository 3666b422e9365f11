// The two ways a run ends: one JSON document on standard output, or one
// message line on standard error and status 1.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>

namespace ek {

using Value = nlohmann::json;  // texts, booleans, null, lists and string-keyed maps

// Adds a key to an object. Keys given in byte order go in at the map's end at
// once, without the list of pairs per key that an initializer list builds:
// records of long answers are built this way.
inline void put(Value& object, const char* key, Value value) {
    auto& fields = object.get_ref<Value::object_t&>();
    fields.emplace_hint(fields.end(), key, std::move(value));
}

// Writes the value pretty-printed with the keys of every object sorted, then
// one newline; output that does not reach its reader fails the run.
void emit(const Value& value);

// Writes the list of `count` elements that emit() would write, building one
// element at a time: a long answer is never held whole as values.
void emitEach(size_t count, const std::function<Value(size_t)>& record);

// Writes the message and a newline to standard error and exits with status 1.
[[noreturn]] void fail(std::string_view message);

// The text as valid UTF-8: each ill-formed sequence becomes U+FFFD.
std::string validUtf8(std::string_view text);

}  // namespace ek
