// An in-memory calendar store for driving the command bodies through what
// no file can produce: refused access, missing values, refused saves.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ek/store/store.h"

namespace tovrin::test {

struct MemoryStore final : ek::Store {
    // Access answers, and the requests made, in order ("events", "reminders").
    bool grantEvents = true;
    bool grantReminders = true;
    std::optional<ek::StoreError> accessError;
    std::vector<std::string> requests;

    std::vector<ek::Calendar> eventCalendars;
    std::vector<ek::Calendar> reminderLists;
    std::optional<ek::Calendar> defaultList;

    std::vector<ek::Event> events_;  // what events() returns
    std::optional<std::pair<ek::Instant, ek::Instant>> window;
    int refreshes = 0;
    int resets = 0;

    // Reminders delivered by either fetch, by list identifier; an absent
    // entry is delivered as no array at all.
    std::map<std::string, std::vector<ek::Reminder>> delivered;
    std::optional<std::pair<ek::Instant, ek::Instant>> completedWindow;

    std::map<std::string, ek::CalendarItem> items;

    // Saves: refused when refuseSaves is set, with saveError (or no error object).
    bool refuseSaves = false;
    std::optional<ek::StoreError> saveError;
    std::vector<ek::Calendar> savedCalendars;
    std::vector<ek::Event> savedEvents;
    std::vector<ek::Reminder> savedReminders;

    ~MemoryStore() override;

    void requestFullAccessToEvents(ek::AccessCompletion completion) override;
    void requestFullAccessToReminders(ek::AccessCompletion completion) override;
    std::vector<ek::Calendar> calendars(ek::EntityType type) override;
    std::optional<ek::Calendar> defaultCalendarForNewReminders() override;
    void refreshSourcesIfNecessary() override;
    void reset() override;
    std::vector<ek::Event> events(ek::Instant start, ek::Instant end) override;
    void fetchIncompleteReminders(const ek::Calendar& list, ek::ReminderCompletion completion) override;
    void fetchCompletedReminders(ek::Instant start, ek::Instant end, const ek::Calendar& list,
                                 ek::ReminderCompletion completion) override;
    std::optional<ek::CalendarItem> calendarItem(const std::string& identifier) override;
    bool saveCalendar(ek::Calendar& calendar, std::optional<ek::StoreError>& error) override;
    bool saveEvent(ek::Event& event, std::optional<ek::StoreError>& error) override;
    bool saveReminder(ek::Reminder& reminder, std::optional<ek::StoreError>& error) override;

private:
    void later(std::function<void()> work);
    std::vector<std::thread> threads_;
};

// Makes a fresh MemoryStore the run's store, sets the formatters and args as
// start-up does, and returns the store.
MemoryStore& useMemoryStore(std::vector<std::string> args);

// A calendar of the double's: identifier "<source>/<title>".
ek::Calendar calendar(const std::string& title, const std::string& source = "Local", bool writable = true,
                      ek::SourceType type = ek::SourceType::local);

// Runs a command body in this process and returns what it wrote to standard output.
std::string captureEmit(void (*body)());

}  // namespace tovrin::test
