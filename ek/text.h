// Unicode text rules shared by the commands.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ek {

// Equal as Unicode text: the same characters once both are in canonical
// composition (NFC); no case folding, no trimming.
bool canonicallyEqual(std::string_view a, std::string_view b);

// The leading part of the text holding at most `count` user-perceived
// characters (extended grapheme clusters).
std::string firstCharacters(std::string_view text, size_t count);

}  // namespace ek

namespace ek {

// Each "%" and two hexadecimal digits becomes that byte; nothing on a
// malformed escape or when the result is not valid UTF-8.
std::optional<std::string> percentDecoded(std::string_view text);

// The percent-decoded address of a mailto: URL, its scheme in any letter
// case; nothing for any other URL or one whose escapes do not decode.
std::optional<std::string> mailAddress(std::string_view url);

}  // namespace ek
