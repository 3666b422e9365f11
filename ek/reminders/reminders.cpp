#include <memory>
#include <semaphore>

#include "ek/commands.h"
#include "ek/output.h"
#include "ek/reminders/reminder_lists.h"
#include "ek/tool.h"

namespace ek {
namespace {

Value openRecord(const Reminder& reminder) {
    Value record{
        {"id", reminder.identifier},
        {"title", reminder.title.value_or("")},
        {"notes", reminder.notes.value_or("")},
    };
    if (auto due = reminder.due ? dateFromComponents(*reminder.due) : std::nullopt) {
        record["due"] = dayOnly->stringFromDate(*due);
    }
    return record;
}

Value completedRecord(const Reminder& reminder) {
    return {
        {"title", reminder.title.value_or("")},
        {"completed", reminder.completionDate ? iso->stringFromDate(*reminder.completionDate) : ""},
    };
}

// Starts a fetch and waits, with no time limit, for its completion to build
// every record. The records are written by the store's thread before it
// signals and read here only after the wait, so the semaphore orders the two;
// both live in shared cells because the signal is that thread's last touch.
template <typename Fetch>
Value fetchRecords(Fetch fetch, Value (*record)(const Reminder&)) {
    auto done = std::make_shared<std::counting_semaphore<>>(0);
    auto records = std::make_shared<Value>(Value::array());
    fetch([done, records, record](std::optional<std::vector<Reminder>> reminders) {
        if (reminders) {
            for (const Reminder& reminder : *reminders) records->push_back(record(reminder));
        }
        done->release();
    });
    done->acquire();
    return std::move(*records);
}

}  // namespace

void reminders() {
    auto name = option("list", args);
    if (!name) fail("reminders needs --list");
    Calendar list = reminderListOrFail(*name);
    emit(fetchRecords([&](ReminderCompletion completion) { store->fetchIncompleteReminders(list, completion); },
                      openRecord));
}

void completed() {
    auto name = option("list", args);
    auto startText = option("start", args);
    auto endText = option("end", args);
    if (!name || !startText || !endText) fail("completed needs --list, --start and --end");
    Calendar list = reminderListOrFail(*name);
    Instant start = parseDate(*startText);
    Instant end = parseDate(*endText);
    emit(fetchRecords(
        [&](ReminderCompletion completion) { store->fetchCompletedReminders(start, end, list, completion); },
        completedRecord));
}

}  // namespace ek
