// The parts of the events and add-event commands that tests reach directly.
#pragma once

#include <optional>
#include <string>

#include "ek/store/store.h"

namespace ek {

// The settling time of `events` in seconds: the whole text as one strtod
// number in the "C" locale; 8 for no text, for anything else, and for an
// infinite or not-a-number value, which must never mean waiting for ever.
double settleTime(const std::optional<std::string>& text);

// The first writable event calendar, in the store's order, whose title is
// `named` (canonically equivalent texts count as equal); nothing otherwise.
std::optional<Calendar> eventCalendar(const std::string& named);

}  // namespace ek
