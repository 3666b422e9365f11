/*
 * Finds a reminder list by title, querying the store on each call, and prints them all.
 */
#include "ek/reminders/reminder_lists.h"

#include "ek/commands.h"
#include "ek/events/calendars.h"
#include "ek/output.h"
#include "ek/text.h"
#include "ek/tool.h"

namespace ek {

std::optional<Calendar> reminderList(const std::string& named) {
    for (Calendar& list : store->calendars(EntityType::reminder)) {
        // Moves out of the loop's own temporary vector, so nothing else sees the emptied list.
        if (canonicallyEqual(list.title, named)) return std::move(list);
    }
    return std::nullopt;
}

Calendar reminderListOrFail(const std::string& named) {
    auto list = reminderList(named);
    if (!list) fail("tovrin-ek: no Reminders list named '" + named + "'");
    return *list;
}

void reminderLists() {
    // An explicit array, so no lists prints [] where a default Value prints null.
    Value descriptors = Value::array();
    for (const Calendar& list : store->calendars(EntityType::reminder)) descriptors.push_back(calendarInfo(list));
    emit(descriptors);
}

}  // namespace ek
