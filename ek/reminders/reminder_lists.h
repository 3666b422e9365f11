#pragma once

#include <optional>
#include <string>

#include "ek/store/store.h"

namespace ek {

// The first reminder list, in the store's order, titled exactly `named`
// (canonically equivalent texts count as equal), writable or not.
std::optional<Calendar> reminderList(const std::string& named);

// The list named on the command line, or the run fails naming it.
Calendar reminderListOrFail(const std::string& named);

}  // namespace ek
