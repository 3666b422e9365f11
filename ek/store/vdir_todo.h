// The texts of to-do items: a new one written whole, and a completion
// patched into another program's file without disturbing anything else.
// Private to the vdir store.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ek/store/store.h"

namespace ek::vdir {

// A new item holding one VTODO: RFC 5545 text with CRLF line ends and folded
// lines, the tool's PRODID, the UID given, DTSTAMP and STATUS:NEEDS-ACTION.
std::string newTodoText(const Reminder& reminder, const std::string& uid, Instant now);

// The item text with its first VTODO marked completed at `now`; nothing when
// the text holds no VTODO. Only the content lines a completion sets (STATUS,
// COMPLETED, PERCENT-COMPLETE, LAST-MODIFIED, DTSTAMP) are replaced or added;
// every other byte stays as it was, line ends and folds included.
std::optional<std::string> completedTodoText(std::string_view text, Instant now);

}  // namespace ek::vdir
