#include <ctime>

#include "ek/commands.h"
#include "ek/output.h"
#include "ek/reminders/reminder_lists.h"
#include "ek/tool.h"

namespace ek {
namespace {

// A due day, not a due time: the year, month and day on which the instant
// falls in the user's time zone.
DateComponents dueDay(Instant instant) {
    std::time_t t = instant.time_since_epoch().count();
    std::tm local{};
    localtime_r(&t, &local);
    DateComponents day;
    day.year = local.tm_year + 1900, day.month = local.tm_mon + 1, day.day = local.tm_mday;
    return day;
}

}  // namespace

void addReminder() {
    auto listName = option("list", args);
    auto title = option("title", args);
    if (!listName || !title) fail("add-reminder needs --list and --title");
    Reminder reminder;
    reminder.calendar = reminderListOrFail(*listName);
    reminder.title = *title;
    reminder.notes = option("notes", args);
    if (auto due = option("due", args)) reminder.due = dueDay(parseDate(*due));

    std::optional<StoreError> error;
    if (!store->saveReminder(reminder, error))
        fail("tovrin-ek: could not save reminder: " + describe(error));
    emit({{"id", reminder.identifier}, {"list", *listName}, {"title", *title}});
}

}  // namespace ek
