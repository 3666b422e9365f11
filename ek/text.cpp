/*
 * Compares, shortens and decodes UTF-8 text, leaning on ICU for normalization, cluster boundaries
 * and validation. Comparison and shortening carry on with the unchanged text when ICU reports an
 * error, whereas decoding answers with nothing on bad input. The mail address path checks the
 * scheme, then hands the rest to the percent decoder, which validates the bytes it produced.
 */
#include "ek/text.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/ubrk.h>
#include <unicode/utext.h>
#include <unicode/ustring.h>

#include <memory>

#include "ek/output.h"

namespace ek {
namespace {

std::string nfc(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    std::string out;
    icu::StringByteSink<std::string> sink(&out);
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(text);
    normalizer->normalizeUTF8(0, icu::StringPiece(text.data(), int32_t(text.size())), sink, nullptr, status);
    return U_SUCCESS(status) ? out : std::string(text);
}

}  // namespace

bool canonicallyEqual(std::string_view a, std::string_view b) {
    // Ill-formed bytes read as U+FFFD here as everywhere else in the tool, so
    // a title typed with them matches the title the store kept for it.
    return a == b || nfc(validUtf8(a)) == nfc(validUtf8(b));
}

// Steps from one cluster boundary to the next, keeping the last one reached in `end`, so the cut
// never splits a cluster. A count of zero gives an empty string.
std::string firstCharacters(std::string_view text, size_t count) {
    if (text.size() <= count) return std::string(text);  // never more clusters than bytes
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, decltype(&utext_close)> utext(
        utext_openUTF8(nullptr, text.data(), int64_t(text.size()), &status), utext_close);
    std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> breaks(
        ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status), ubrk_close);
    if (U_FAILURE(status)) return std::string(text);
    ubrk_setUText(breaks.get(), utext.get(), &status);
    if (U_FAILURE(status)) return std::string(text);
    // UText over UTF-8 reports byte offsets.
    int32_t end = 0;
    for (size_t n = 0; n < count; ++n) {
        int32_t next = ubrk_next(breaks.get());
        // The text ran out before `count` clusters: with a count of 2, the three bytes of "€" are
        // one cluster, so the second step ends here.
        if (next == UBRK_DONE) return std::string(text);
        end = next;
    }
    return std::string(text.substr(0, size_t(end)));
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

bool isValidUtf8(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    std::u16string units(text.size() + 1, u'\0');  // never more UTF-16 units than bytes
    u_strFromUTF8(units.data(), int32_t(units.size()), &length, text.data(), int32_t(text.size()), &status);
    return U_SUCCESS(status);
}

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
