/*
 * Plays the calendar store from plain members that a test fills in, and records what the commands
 * request and save. useMemoryStore installs a new one along with the arguments, after which a
 * command body runs against it, often inside captureEmit. Access requests and fetches complete on
 * a thread of their own, so callers have to wait for the answer; saves and lookups answer at once.
 */
#include "support/memory_store.h"

#include <gtest/gtest.h>

#include "ek/tool.h"

namespace tovrin::test {

MemoryStore::~MemoryStore() {
    // The threads must end before the members go, since the access answers read them through this.
    // Destroying a thread that is still joinable would also end the program.
    for (std::thread& thread : threads_) thread.join();
}

void MemoryStore::later(std::function<void()> work) { threads_.emplace_back(std::move(work)); }

void MemoryStore::requestFullAccessToEvents(ek::AccessCompletion completion) {
    requests.push_back("events");
    // The grant and the error are read when the thread runs, not when the request is made.
    later([this, completion] { completion(grantEvents, accessError); });
}

void MemoryStore::requestFullAccessToReminders(ek::AccessCompletion completion) {
    requests.push_back("reminders");
    later([this, completion] { completion(grantReminders, accessError); });
}

std::vector<ek::Calendar> MemoryStore::calendars(ek::EntityType type) {
    return type == ek::EntityType::event ? eventCalendars : reminderLists;
}

std::optional<ek::Calendar> MemoryStore::defaultCalendarForNewReminders() { return defaultList; }

void MemoryStore::refreshSourcesIfNecessary() { ++refreshes; }

void MemoryStore::reset() { ++resets; }

std::vector<ek::Event> MemoryStore::events(ek::Instant start, ek::Instant end) {
    window = {start, end};
    return events_;
}

void MemoryStore::fetchIncompleteReminders(const ek::Calendar& list, ek::ReminderCompletion completion) {
    // A list with no entry completes with no array, which differs from an entry holding an empty
    // one. The reminders are copied here, so the thread does not touch the map.
    auto found = delivered.find(list.identifier);
    std::optional<std::vector<ek::Reminder>> reminders;
    if (found != delivered.end()) reminders = found->second;
    later([completion, reminders] { completion(reminders); });
}

void MemoryStore::fetchCompletedReminders(ek::Instant start, ek::Instant end, const ek::Calendar& list,
                                          ek::ReminderCompletion completion) {
    // Only records the window: what was put under delivered comes back unfiltered, whatever its
    // dates.
    completedWindow = {start, end};
    fetchIncompleteReminders(list, std::move(completion));
}

std::optional<ek::CalendarItem> MemoryStore::calendarItem(const std::string& identifier) {
    auto found = items.find(identifier);
    if (found == items.end()) return std::nullopt;
    return found->second;
}

bool MemoryStore::saveCalendar(ek::Calendar& calendar, std::optional<ek::StoreError>& error) {
    // Hands over saveError even when it is empty, which is how a refusal without an error object
    // is played. The comma makes the return value false.
    if (refuseSaves) return error = saveError, false;
    calendar.identifier = "new/" + calendar.title;
    calendar.writable = true;
    savedCalendars.push_back(calendar);
    return true;
}

bool MemoryStore::saveEvent(ek::Event& event, std::optional<ek::StoreError>& error) {
    if (refuseSaves) return error = saveError, false;
    // Only an event without an identifier gets new ones, numbered by the saves so far: the first
    // is new/event/0 with uid-0. One saved again keeps its own.
    if (event.identifier.empty()) {
        event.identifier = "new/event/" + std::to_string(savedEvents.size());
        event.eventIdentifier = "uid-" + std::to_string(savedEvents.size());
    }
    savedEvents.push_back(event);
    return true;
}

bool MemoryStore::saveReminder(ek::Reminder& reminder, std::optional<ek::StoreError>& error) {
    if (refuseSaves) return error = saveError, false;
    if (reminder.identifier.empty()) reminder.identifier = "new/reminder/" + std::to_string(savedReminders.size());
    savedReminders.push_back(reminder);
    return true;
}

// The reference is taken before ownership moves to ek::store and stays good, as the object itself
// does not move. The next call installs another store, so a reference from an earlier call must
// not be used after it.
MemoryStore& useMemoryStore(std::vector<std::string> args) {
    auto store = std::make_unique<MemoryStore>();
    MemoryStore& memory = *store;
    ek::store = std::move(store);
    ek::iso = &ek::isoFormatter;
    ek::dayOnly = &ek::dayFormatter;
    ek::args = std::move(args);
    return memory;
}

ek::Calendar calendar(const std::string& title, const std::string& source, bool writable, ek::SourceType type) {
    return {source + "/" + title, title, ek::Source{source, source, type}, writable};
}

// The body must return for the capture to end; one that ends the process belongs in EXPECT_EXIT
// instead.
std::string captureEmit(void (*body)()) {
    testing::internal::CaptureStdout();
    body();
    return testing::internal::GetCapturedStdout();
}

}  // namespace tovrin::test
