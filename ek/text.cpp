#include "ek/text.h"

#include "ek/output.h"
#include "ek/unicode.h"

namespace ek {

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    if (isAscii(a) && isAscii(b)) return false;  // ASCII is its own composition
    // Ill-formed bytes read as U+FFFD here as everywhere else in the tool, so
    // a title typed with them matches the title the store kept for it.
    return composed(validUtf8(a)) == composed(validUtf8(b));
}

std::string firstCharacters(std::string_view text, size_t count) {
    if (text.size() <= count) return std::string(text);  // never more clusters than bytes
    // In ASCII every character is a cluster of its own, but CR LF.
    if (isAscii(text) && text.find('\r') == std::string_view::npos) return std::string(text.substr(0, count));
    return std::string(text.substr(0, charactersEnd(text, count)));
}

}  // namespace ek

namespace ek {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Well-formed by the one rule the tool has for ill-formed bytes, the JSON
// writer's: it leaves such a text as it is.
bool isValidUtf8(std::string_view text) { return validUtf8(text) == text; }

}  // namespace

std::optional<std::string> percentDecoded(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            bytes += text[i];
            continue;
        }
        // Both digits must lie inside the text: for "%4", i + 2 equals the size of 2, so it is
        // rejected.
        if (i + 2 >= text.size()) return std::nullopt;
        int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes += char(high * 16 + low);
        i += 2;
    }
    // Checked only after the whole text is decoded, since one character may span several escapes:
    // "%C3%A9" gives two bytes that are valid only together.
    if (!isValidUtf8(bytes)) return std::nullopt;
    return bytes;
}

// A bare "mailto:" gives an empty address, not nothing.
std::optional<std::string> mailAddress(std::string_view url) {
    static constexpr std::string_view scheme = "mailto:";
    if (url.size() < scheme.size()) return std::nullopt;
    for (size_t i = 0; i < scheme.size(); ++i) {
        char c = url[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != scheme[i]) return std::nullopt;
    }
    return percentDecoded(url.substr(scheme.size()));
}

}  // namespace ek
