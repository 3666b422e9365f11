// One item file's text read and written as the store does it, with no file
// system in between: what the store does with each file, callable on its
// own. The same functions serve the item files and the index the store
// keeps of them, so both give the same answers; the fuzz targets drive them.
// Private to the vdir store.
#pragma once

#include <link.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ek/store/vdir/vdir_store.h"

namespace ek::vdir {

// Appends the occurrences of the item's events that overlap [start, end).
// `within`, when given, tells whether reading any window inside this one
// gives the occurrences of this read that overlap it: not when a rule was
// walked so far that such a read would be cut off before it.
void readEvents(const std::string& text, const Collection& collection, const Calendar& calendar,
                const std::string& identifier, Instant start, Instant end, std::vector<Event>& out,
                bool* within = nullptr);

// Whether an occurrence from `from` to `to` belongs in the window [start,
// end): half-open, with an event of no length counted at the window's start.
inline bool inWindow(Instant from, Instant to, Instant start, Instant end) {
    return from < end && (to > start || (to == from && from >= start));
}

// Whether the item may hold an occurrence overlapping [start, end), judged
// from its text alone: false only when readEvents would find none.
bool mayHoldEvents(std::string_view text, Instant start, Instant end);

// The text of a new item holding the event, under the UID given; nothing
// when libical cannot make it.
std::optional<std::string> newEventText(const Event& event, const std::string& uid);

// The item's first event as far as its identity goes (its UID and title),
// or nothing when it holds none.
std::optional<Event> eventIdentity(const std::string& text);

// A text as iCalendar can hold it: valid UTF-8, and a lone carriage return
// (which has no escape) as a line feed.
std::optional<std::string> storable(const std::optional<std::string>& text);

// The reminder of the item's to-do, or nothing when it holds none.
std::optional<Reminder> readReminder(const std::string& text, std::string identifier, const Calendar& list);

// The item's text with its to-do completed at `at`, as completing the
// reminder writes it (a repeating to-do completes its current occurrence and
// moves on), or the error that refuses it; the text as it stands when the
// to-do is completed already.
std::variant<std::string, StoreError> completedItemText(const std::string& text, Instant at);

// The to-do the text holds, as the bytes the index keeps of it; nothing when
// the text holds none, and no bytes when it is to be read from the text each
// time (a repeating one).
std::optional<std::string> encodedTodo(const std::string& text);

// Whether the bytes of encodedTodo() hold a to-do completed or cancelled,
// which no listing of open reminders shows.
bool encodedTodoFinished(std::string_view encoded);

// Whether the system's zone database, a Windows name or a prefixed name
// gives a zone of that TZID, as zoneNamed() finds it.
bool knowsZone(std::string_view tzid);

// The instant that date components name, as the vdir store's
// dateFromComponents() gives it: a zone of the system's database by name,
// UTC, else the local time zone.
std::optional<Instant> componentsInstant(const DateComponents& components);

// What tells the code that reads items, and the libraries it runs with,
// from other builds and versions, for the index's identity of the program;
// 0 where they are linked in (the program's own objects tell them). Where
// the program loads them as a module when first needed (vdir_reading.h),
// without loading them.
uint64_t readingIdentity();

// Whether the object is that module, loaded: the program's own identity
// stops there, the same whether a run has loaded it or not.
bool cameWithReading(const dl_phdr_info& object);

}  // namespace ek::vdir
