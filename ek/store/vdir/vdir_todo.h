// The texts of to-do items: a new one written whole, and completions patched
// into another program's file without disturbing anything else.
// Private to the vdir store.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ek/store/store.h"

namespace ek::vdir {

// A new item holding one VTODO: RFC 5545 text with CRLF line ends and folded
// lines, the tool's PRODID, the UID given, DTSTAMP and STATUS:NEEDS-ACTION;
// nothing when libical cannot make it.
std::optional<std::string> newTodoText(const Reminder& reminder, const std::string& uid, Instant now);

// The item text with its to-do (its VTODO without a RECURRENCE-ID, else its
// first) marked completed at `now`; nothing when the text holds no VTODO. Only the content lines a completion sets (STATUS,
// COMPLETED, PERCENT-COMPLETE, LAST-MODIFIED, DTSTAMP) are replaced or added;
// every other byte stays as it was, line ends and folds included.
std::optional<std::string> completedTodoText(std::string_view text, Instant now);

// How completing one occurrence of a repeating to-do changes its item, as
// the reader worked it out. VTODOs are counted in the order they stand in the
// item's first VCALENDAR. Times are iCalendar values in the form of the
// series' own lines: a date, a wall time, or a UTC time ending in Z.
struct OccurrenceCompletion {
    size_t series = 0;                 // the VTODO that holds the rule
    std::optional<size_t> occurrence;  // the occurrence's own VTODO, when the item holds one already
    std::string anchor;                // what the occurrences start from: "DTSTART", else "DUE"
    std::string slot;                  // the occurrence's original start, its RECURRENCE-ID
    std::string due;                   // its DUE, when the series has one beside its DTSTART
    // The series moves on to its next occurrence, stays as it is (the
    // occurrence's own VTODO alone records the completion), or ends with
    // this occurrence and is completed whole (with the completion time only
    // where no VTODO of the occurrence holds it).
    enum Then { moves, stays, ends } then = stays;
    std::string nextSlot, nextDue;  // where it moves
    std::optional<int> nextCount;   // the COUNT its rule keeps from there
};

// The item text with one occurrence completed at `now`: its own VTODO marked
// completed, or a new one added after the series (a copy of the series'
// texts for that occurrence alone); then the series moved or completed. Lines
// other than those changed stay byte for byte. Nothing when the text does
// not hold the VTODOs named.
std::optional<std::string> completedOccurrenceText(std::string_view text, const OccurrenceCompletion& completion,
                                                   Instant now);

// A to-do as an item file holds it.
struct Todo {
    Reminder reminder;
    bool cancelled = false;
    std::optional<Instant> dueAt;
    // A repeating to-do: the occurrence it stands for (its first open one),
    // the occurrences completed one at a time, and how completing the
    // current one changes the item (an error when it cannot be worked out).
    std::optional<Instant> occurrence, nextOccurrence;
    std::vector<Reminder> completedOccurrences;
    std::variant<std::monostate, OccurrenceCompletion, StoreError> completion;
};


// The to-do of an item file, or nothing when the file holds none. The to-do
// is the item's VTODO without a RECURRENCE-ID (else its first VTODO); one
// with an RRULE or RDATE repeats.
std::optional<Todo> todoOf(const std::string& text, std::string identifier, const Calendar& list);

// The item's text with its open to-do completed at `at`, as the file is to
// be written, or the error that refuses the change. A repeating to-do has its
// current occurrence completed and moves on to its next.
std::variant<std::string, StoreError> completedText(const Todo& todo, const std::string& original, Instant at);

// Now, in whole seconds, as completions are written.
inline Instant now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

}  // namespace ek::vdir
