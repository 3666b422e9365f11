#include "ek/commands.h"
#include "ek/events/calendars.h"
#include "ek/output.h"
#include "ek/reminders/reminder_lists.h"
#include "ek/tool.h"

namespace ek {
namespace {

// The account of the first list in a CalDAV account, else that of the
// default list for new reminders, else nothing.
std::optional<Source> accountForNewList() {
    for (const Calendar& list : store->calendars(EntityType::reminder)) {
        if (list.source && list.source->type == SourceType::caldav) return list.source;
    }
    if (auto fallback = store->defaultCalendarForNewReminders()) return fallback->source;
    return std::nullopt;
}

}  // namespace

void ensureList() {
    auto title = option("list", args);
    if (!title) fail("ensure-list needs --list");
    if (auto found = reminderList(*title)) return emit(calendarInfo(*found));

    Calendar list;
    list.source = accountForNewList();
    if (!list.source) fail("tovrin-ek: no Reminders account found");
    list.title = *title;
    std::optional<StoreError> error;
    if (!store->saveCalendar(list, error))
        fail("tovrin-ek: could not create list: " + describe(error));
    emit(calendarInfo(list));
}

}  // namespace ek
