/*
 * Adds one event to the store from the run's options and prints its id. addEvent finds the
 * calendar first, then has fill copy the options into a new Event, saves it and emits the result.
 * A missing option, an unreadable date or a refused save ends the run through fail, so the answer
 * is printed only after a successful save.
 */
#include "ek/commands.h"
#include "ek/events/events.h"
#include "ek/output.h"
#include "ek/text.h"
#include "ek/tool.h"

namespace ek {
namespace {

void fill(Event& event, const std::vector<std::string>& arguments) {
    auto title = option("title", arguments), start = option("start", arguments), end = option("end", arguments);
    if (!title || !start || !end) fail("needs --title, --start and --end");
    event.title = *title;
    // Only the exact text "1" counts; an absent option compares unequal, so the event is timed.
    event.allDay = option("all-day", arguments) == "1";
    event.startDate = parseDate(*start);
    event.endDate = parseDate(*end);
    event.location = option("location", arguments);
    event.notes = option("notes", arguments);
}

}  // namespace

std::optional<Calendar> eventCalendar(const std::string& named) {
    for (Calendar& calendar : store->calendars(EntityType::event)) {
        if (calendar.writable && canonicallyEqual(calendar.title, named)) return std::move(calendar);
    }
    return std::nullopt;
}

void addEvent() {
    auto name = option("calendar", args);
    if (!name) fail("tovrin-ek: no writable calendar named ''");
    auto calendar = eventCalendar(*name);
    if (!calendar) fail("tovrin-ek: no writable calendar named '" + *name + "'");

    Event event;
    event.calendar = std::move(calendar);
    fill(event, args);
    std::optional<StoreError> error;
    if (!store->saveEvent(event, error)) {
        // A store that gives no reason still fails the run with the same beginning.
        fail("tovrin-ek: could not save event: " + describe(error));
    }
    // The calendar is echoed as it was asked for, which can differ in bytes from the title it
    // matched.
    emit({
        {"event_id", event.eventIdentifier.value_or("")},
        {"calendar", *name},
        {"title", event.title.value_or("")},
    });
}

}  // namespace ek
