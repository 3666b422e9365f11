// One item's text read in memory as the store reads every file: its events
// over a window, and its reminder. Nothing crashes or hangs, and what comes
// out holds together: each occurrence lies in the window with its end not
// before its start, texts are valid UTF-8, the quick look at the text never
// passes over an item that has occurrences, and the window's two halves give
// exactly the occurrences of the whole. Nothing is written to standard error.
//
// Input: the local zone, the window's start day and hour, its length and
// where it is split (one byte each), then the item's text.
#include <cstdio>
#include <set>
#include <tuple>

#include "ek/output.h"
#include "ek/store/vdir/vdir_item.h"
#include "fuzz/fuzz_input.h"

namespace {

using namespace std::chrono;
using ek::Event;
using ek::Instant;

void check(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
}

bool validText(const std::optional<std::string>& text) {
    return !text || ek::validUtf8(*text) == *text;
}

const ek::vdir::Account account{"account", "Account", ek::SourceType::local, {"me@example.org"}};
const ek::vdir::Collection collection{&account, "calendar", "Calendar"};
const ek::Calendar calendar{"account/calendar", "Calendar", ek::Source{"account", "Account"}, true};

std::vector<Event> eventsIn(const std::string& text, Instant start, Instant end) {
    std::vector<Event> events;
    std::string noise = fuzz::standardErrorOf(
        [&] { ek::vdir::readEvents(text, collection, calendar, "account/calendar/item", start, end, events); });
    check(noise.empty(), "reading wrote to standard error");
    for (const Event& event : events) {
        check(event.startDate && event.endDate && *event.startDate <= *event.endDate, "an occurrence ends before it starts");
        Instant from = *event.startDate, to = *event.endDate;
        check(from < end && (to > start || (to == from && from >= start)), "an occurrence lies outside the window");
        check(validText(event.title) && validText(event.location) && validText(event.notes), "a text is not UTF-8");
    }
    return events;
}

using Key = std::tuple<Instant, Instant, std::optional<Instant>, std::optional<std::string>, std::optional<std::string>, bool>;

std::set<Key> keys(const std::vector<Event>& events) {
    std::set<Key> result;
    for (const Event& event : events)
        result.emplace(*event.startDate, *event.endDate, event.occurrenceDate, event.eventIdentifier, event.title, event.allDay);
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static constexpr seconds lengths[] = {hours{1}, days{1}, days{2}, days{7}, days{31}, days{92}, days{366}, minutes{90}};
    fuzz::Input input(data, size);
    fuzz::useLocalZone(input.byte());
    Instant start = sys_days{2025y / 1 / 1} + days{3 * static_cast<int8_t>(input.byte())};
    unsigned shape = input.byte();
    start += hours{shape >> 3};
    Instant end = start + lengths[shape & 7];
    Instant middle = start + (end - start) * input.byte() / 256;
    std::string text = input.rest();

    std::vector<Event> whole = eventsIn(text, start, end);
    check(whole.empty() || ek::vdir::mayHoldEvents(text, start, end), "the quick look passed over an item with occurrences");
    // Past the caps on occurrences the halves may hold what the whole cut off.
    if (whole.size() < 1000) {
        std::set<Key> halves = keys(eventsIn(text, start, middle));
        halves.merge(keys(eventsIn(text, middle, end)));
        check(keys(whole) == halves, "the window's halves differ from the whole");
    }

    std::optional<ek::Reminder> reminder;
    std::string noise = fuzz::standardErrorOf([&] { reminder = ek::vdir::readReminder(text, "account/calendar/item", calendar); });
    check(noise.empty(), "reading wrote to standard error");
    if (reminder) {
        check(!reminder->completionDate || reminder->completed, "a completion date on an open reminder");
        check(validText(reminder->title) && validText(reminder->notes), "a text is not UTF-8");
        if (reminder->due) {
            check(reminder->due->hour.has_value() == reminder->due->minute.has_value(), "a due time without minutes");
            ek::dateFromComponents(*reminder->due);
        }
    }
    return 0;
}
