/*
 * Prints the event occurrences between two dates after giving the store time to refresh. events
 * starts the refresh, pauses for the settling time, resets the store and only then queries it,
 * building each record as emitEach asks for it.
 */
#include "ek/events/events.h"

#include <locale.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "ek/commands.h"
#include "ek/events/event_record.h"
#include "ek/output.h"
#include "ek/tool.h"

namespace ek {
namespace {

constexpr double defaultSettle = 8;

// Sleeps the whole time, however long, through interruptions.
void pause(double seconds) {
    if (!(seconds > 0)) return;
    // Whole days at a time: a timespec would overflow on a vast value.
    constexpr double day = 86400;
    while (seconds > 0) {
        double chunk = std::min(seconds, day);
        seconds -= chunk;
        // For 90000 seconds the chunks are 86400 and 3600; 0.5 gives 0 seconds and 500000000
        // nanoseconds.
        timespec remaining{time_t(chunk), long((chunk - std::floor(chunk)) * 1e9)};
        // An interrupted nanosleep leaves the unslept time in remaining, so the retry does not
        // start over.
        while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
        }
    }
}

}  // namespace

double settleTime(const std::optional<std::string>& text) {
    // strtod skips leading space and reads an empty text as 0 with nothing left over, so both are
    // turned away first.
    if (!text || text->empty() || std::isspace(static_cast<unsigned char>(text->front()))) return defaultSettle;
    static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
    char* end = nullptr;
    double value = strtod_l(text->c_str(), &end, c);
    if (end != text->c_str() + text->size() || !std::isfinite(value)) return defaultSettle;
    return value;
}

void events() {
    auto start = option("start", args), end = option("end", args);
    if (!start || !end) fail("events needs --start and --end");
    store->refreshSourcesIfNecessary();
    pause(settleTime(option("settle", args)));
    store->reset();
    Instant from = parseDate(*start);
    Instant to = parseDate(*end);
    std::vector<Event> events = store->events(from, to);
    emitEach(events.size(), [&events](size_t i) { return eventRecord(events[i]); });
}

}  // namespace ek
