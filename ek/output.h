// The two ways a run ends: one JSON document on standard output, or one
// message line on standard error and status 1.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ek {

using Value = nlohmann::json;  // texts, booleans, null, lists and string-keyed maps

// An object of a long answer, its fields given in byte order of their keys.
// Held flat and written straight into the document, it costs a fraction of
// the map of values that emit() takes, and comes out as the same bytes.
class Record {
public:
    Record() { fields_.reserve(14); }  // room for the longest answer's 14 fields: one allocation, small enough for the allocator's per-thread cache
    void text(const char* key, std::string text) { fields_.push_back({key, std::move(text), {}, Kind::text, false}); }
    void flag(const char* key, bool flag) { fields_.push_back({key, {}, {}, Kind::flag, flag}); }
    void value(const char* key, Value value) { fields_.push_back({key, {}, std::move(value), Kind::value, false}); }

    // The object it stands for.
    Value object() const;

private:
    friend void emitEach(size_t, const std::function<Record(size_t)>&);
    enum class Kind : uint8_t { text, flag, value };
    // A JSON value only where there is one: most fields are texts and
    // flags, and an empty value costs its making and unmaking in each.
    struct Field {
        const char* key;
        std::string text;
        std::optional<Value> value;
        Kind kind;
        bool flag;
    };
    std::vector<Field> fields_;
};

// Writes the value pretty-printed with the keys of every object sorted, then
// one newline; output that does not reach its reader fails the run.
void emit(const Value& value);

// Writes the list of `count` records that emit() would write as a list of
// their objects, building one at a time: a long answer is never held whole.
void emitEach(size_t count, const std::function<Record(size_t)>& record);

// Writes the message and a newline to standard error and exits with status 1.
[[noreturn]] void fail(std::string_view message);

// The text as valid UTF-8: each ill-formed sequence becomes U+FFFD.
std::string validUtf8(std::string_view text);

// Whether every byte of the text is ASCII: valid UTF-8, its own canonical
// composition, one character a byte.
bool isAscii(std::string_view text);

}  // namespace ek
