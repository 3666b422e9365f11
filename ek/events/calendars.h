#pragma once

#include "ek/output.h"
#include "ek/store/store.h"

namespace ek {

// The descriptor every printed calendar and reminder list shares: id, source, title, writable.
Value calendarInfo(const Calendar& calendar);

}  // namespace ek
