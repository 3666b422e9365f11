// One item's text read into values. The same functions serve the item files
// and the index the store keeps of them, so both give the same answers.
// Private to the vdir store.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ek/store/store.h"

namespace ek::vdir {

struct Collection;

// Appends the occurrences in [start, end) of every series the text holds,
// each carrying the identifier and calendar given.
void readEvents(const std::string& text, const Collection& collection, const Calendar& calendar,
                const std::string& identifier, Instant start, Instant end, std::vector<Event>& out);

// Whether an occurrence from `from` to `to` belongs in the window [start, end).
bool inWindow(Instant from, Instant to, Instant start, Instant end);

// The to-do the text holds, as the bytes the index keeps of it; nothing when
// the text holds none, and no bytes when it is to be read from the text each
// time (a repeating one).
std::optional<std::string> encodedTodo(const std::string& text);

}  // namespace ek::vdir
