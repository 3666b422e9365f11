/*
 * Composes text to NFC and finds grapheme cluster ends through ICU; on an ICU failure both
 * functions fall back to the whole input, as its own bytes or its full size.
 */
#include "ek/unicode.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <memory>

namespace ek {

std::string composed(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    std::string out;
    icu::StringByteSink<std::string> sink(&out);
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(text);
    normalizer->normalizeUTF8(0, icu::StringPiece(text.data(), int32_t(text.size())), sink, nullptr, status);
    return U_SUCCESS(status) ? out : std::string(text);
}

size_t charactersEnd(std::string_view text, size_t count) {
    UErrorCode status = U_ZERO_ERROR;
    // Declared before the iterator, so it is closed after the iterator that reads through it.
    std::unique_ptr<UText, decltype(&utext_close)> utext(
        utext_openUTF8(nullptr, text.data(), int64_t(text.size()), &status), utext_close);
    std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> breaks(
        ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status), ubrk_close);
    // One check covers both opens, since ICU calls do nothing once status holds a failure.
    if (U_FAILURE(status)) return text.size();
    ubrk_setUText(breaks.get(), utext.get(), &status);
    if (U_FAILURE(status)) return text.size();
    // UText over UTF-8 reports byte offsets.
    int32_t end = 0;
    // For "e", U+0301, "x" (4 bytes), count 1 gives 3 and count 0 gives 0.
    for (size_t n = 0; n < count; ++n) {
        int32_t next = ubrk_next(breaks.get());
        if (next == UBRK_DONE) return text.size();
        end = next;
    }
    return size_t(end);
}

}  // namespace ek
