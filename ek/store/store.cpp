/*
 * Formats store errors for failure messages; a save that set no error still yields text.
 */
#include "ek/store/store.h"

namespace ek {

std::string StoreError::description() const {
    return "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" + message + "\"";
}

std::string describe(const std::optional<StoreError>& error) {
    return error ? error->description() : "unknown error";
}

}  // namespace ek
