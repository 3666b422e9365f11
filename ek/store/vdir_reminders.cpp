#include "ek/store/vdir_store.h"

namespace ek {

std::optional<Instant> dateFromComponents(const DateComponents&) { return std::nullopt; }

}  // namespace ek

namespace ek::vdir {

void VdirStore::fetchIncompleteReminders(const Calendar&, ReminderCompletion completion) {
    answerLater([completion] { completion(std::nullopt); });
}

void VdirStore::fetchCompletedReminders(Instant, Instant, const Calendar&, ReminderCompletion completion) {
    answerLater([completion] { completion(std::nullopt); });
}

std::optional<CalendarItem> VdirStore::calendarItem(const std::string&) { return std::nullopt; }

bool VdirStore::saveCalendar(Calendar&, std::optional<StoreError>& error) {
    error = StoreError{"TovrinStoreErrorDomain", 5, "Saving lists is not available yet."};
    return false;
}

bool VdirStore::saveReminder(Reminder&, std::optional<StoreError>& error) {
    error = StoreError{"TovrinStoreErrorDomain", 5, "Saving reminders is not available yet."};
    return false;
}

}  // namespace ek::vdir
