// The event side of the vdir store: every occurrence of a window, from the
// index or else from the item files, and new events written beside the peers'.
#include <algorithm>
#include <numeric>

#include "ek/store/vdir/vdir_files.h"
#include "ek/store/vdir/vdir_index.h"
#include "ek/store/vdir/vdir_item.h"
#include "ek/store/vdir/vdir_store.h"

namespace ek::vdir {

// Answers range queries and adds new events. A query goes collection by collection, letting the
// index append to one shared result where it can and otherwise reading the item files, then puts
// the whole result in order. A save checks the event, normalizes its texts, writes one new file
// and only then gives the event its identifiers.
std::vector<Event> VdirStore::events(Instant start, Instant end) {
    std::vector<Event> result;
    if (start > end) return result;
    if (index()) index()->expectEvents(start, end);
    for (const Collection& collection : collections()) {
        if (!collection.events()) continue;
        Calendar calendar = calendarOf(collection);
        // A false return falls through to reading this collection's files, so the index can
        // decline one collection and still serve the others.
        if (index() && index()->events(collection, calendar, start, end, result)) continue;
        for (const std::string& name : itemNames(collection)) {
            // Files that cannot be read or parsed are not items: skipped, never touched.
            std::filesystem::path file = directoryOf(collection) / name;
            auto text = readSmallFile(file);
            if (text && mayHoldEvents(*text, start, end))
                readEvents(*text, collection, calendar, itemIdentifier(collection, file), start, end, result);
        }
    }
    // Sorts positions instead of events: if the third event starts first, order begins with 2, and
    // arrange gets that list.
    std::vector<size_t> order(result.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(), [&result](size_t a, size_t b) {
        if (result[a].startDate != result[b].startDate) return result[a].startDate < result[b].startDate;
        return result[a].identifier < result[b].identifier;
    });
    arrange(result, std::move(order));
    return result;
}

bool VdirStore::saveEvent(Event& event, std::optional<StoreError>& error) {
    // The comma expression stores the reason in error and yields false, so each refusal is a
    // single return.
    auto refuse = [&](StoreError reason) { return error = std::move(reason), false; };
    if (!event.identifier.empty()) return refuse(storeError(itemGone, "Only new events can be saved."));
    const Collection* target = event.calendar ? collection(event.calendar->identifier) : nullptr;
    if (!target || !target->events()) return refuse(storeError(noCalendar, "The event has no calendar."));
    if (!target->writable) return refuse(storeError(calendarReadOnly, "The calendar is read-only."));
    if (!event.startDate || !event.endDate) return refuse(storeError(datesInverted, "The event has no start or end date."));
    // Equal dates pass, so an event may have zero length.
    if (*event.endDate < *event.startDate) return refuse(storeError(datesInverted, "The start date must be before the end date."));

    // Changes the caller's event too, so it holds the text as written: "a\r\nb" and "a\rb" both
    // become "a\nb".
    event.title = storable(event.title);
    event.location = storable(event.location);
    event.notes = storable(event.notes);
    std::string uid = newUuid();
    auto text = newEventText(event, uid);
    if (!text) return refuse(storeError(invalidValue, "The event cannot be written as iCalendar."));
    if (auto failure = writeNewFile(directoryOf(*target), uid + ".ics", *text)) return refuse(*failure);
    // Set only after the write succeeded: a failed save leaves the identifier empty, so the same
    // event still passes the first check on another try.
    event.identifier = target->identifier() + "/" + uid;
    event.eventIdentifier = uid;
    return true;
}

}  // namespace ek::vdir
