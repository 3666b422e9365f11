// The Unicode rules that take ICU. The text rules (text.h) call them only
// for what their own quick answers cannot settle, so that most texts never
// need the library.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ek {

// The valid UTF-8 text in canonical composition (NFC); the text as it is
// when ICU cannot compose it.
std::string composed(std::string_view text);

// Where the text's first `count` user-perceived characters (extended
// grapheme clusters) end, in bytes: its size when it holds no more.
size_t charactersEnd(std::string_view text, size_t count);

}  // namespace ek
