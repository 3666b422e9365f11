#include <memory>
#include <optional>
#include <semaphore>

#include "ek/commands.h"
#include "ek/output.h"
#include "ek/reminders/reminder_lists.h"
#include "ek/tool.h"

namespace ek {
namespace {

// The day of each due date as the answer writes it, empty when it has none.
// A list comes in due order, so most reminders share the day of the one
// before, whose text is kept: finding a zoned date's instant costs far more.
struct DueDays {
    std::optional<DateComponents> last;
    std::string day;

    const std::string& of(const DateComponents& due) {
        if (last != due) {
            auto at = dateFromComponents(due);
            day = at ? dayOnly->stringFromDate(*at) : "";
            last = due;
        }
        return day;
    }
};

// Records take the reminder's texts: each reminder is written once.
Record openRecord(Reminder&& reminder, DueDays& days) {
    Record record;
    if (reminder.due) {
        if (const std::string& day = days.of(*reminder.due); !day.empty()) record.text("due", day);
    }
    record.text("id", std::move(reminder.identifier));
    record.text("notes", std::move(reminder.notes).value_or(""));
    record.text("title", std::move(reminder.title).value_or(""));
    return record;
}

Record completedRecord(Reminder&& reminder) {
    Record record;
    record.text("completed", reminder.completionDate ? iso->stringFromDate(*reminder.completionDate) : "");
    record.text("title", std::move(reminder.title).value_or(""));
    return record;
}

// Starts a fetch and waits, with no time limit, for its completion. The
// reminders are moved out by the store's thread before it signals and read
// here only after the wait, so the semaphore orders the two; both live in
// shared cells because the signal is that thread's last touch.
template <typename Fetch>
std::vector<Reminder> fetchReminders(Fetch fetch) {
    auto done = std::make_shared<std::counting_semaphore<>>(0);
    auto fetched = std::make_shared<std::vector<Reminder>>();
    fetch([done, fetched](std::optional<std::vector<Reminder>> reminders) {
        if (reminders) *fetched = std::move(*reminders);
        done->release();
    });
    done->acquire();
    return std::move(*fetched);
}

template <typename RecordOf>
void emitRecords(std::vector<Reminder> reminders, RecordOf record) {
    emitEach(reminders.size(), [&](size_t i) { return record(std::move(reminders[i])); });
}

}  // namespace

void reminders() {
    auto name = option("list", args);
    if (!name) fail("reminders needs --list");
    Calendar list = reminderListOrFail(*name);
    DueDays days;
    emitRecords(fetchReminders([&](ReminderCompletion completion) { store->fetchIncompleteReminders(list, completion); }),
                [&days](Reminder&& reminder) { return openRecord(std::move(reminder), days); });
}

void completed() {
    auto name = option("list", args);
    auto startText = option("start", args);
    auto endText = option("end", args);
    if (!name || !startText || !endText) fail("completed needs --list, --start and --end");
    Calendar list = reminderListOrFail(*name);
    Instant start = parseDate(*startText);
    Instant end = parseDate(*endText);
    emitRecords(fetchReminders([&](ReminderCompletion completion) {
                    store->fetchCompletedReminders(start, end, list, completion);
                }),
                completedRecord);
}

}  // namespace ek
