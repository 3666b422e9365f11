/*
 * Prints the store's event calendars as one JSON array in the store's order; calendarInfo builds
 * each element, and with no calendars an empty array is still printed.
 */
#include "ek/events/calendars.h"

#include "ek/commands.h"
#include "ek/tool.h"

namespace ek {

Value calendarInfo(const Calendar& calendar) {
    return {
        {"title", calendar.title},
        {"source", calendar.source ? calendar.source->title : ""},
        {"id", calendar.identifier},
        {"writable", calendar.writable},
    };
}

void calendars() {
    Value descriptors = Value::array();
    for (const Calendar& calendar : store->calendars(EntityType::event)) descriptors.push_back(calendarInfo(calendar));
    emit(descriptors);
}

}  // namespace ek
