// The calendar store: every calendar datum the tool reads or writes passes
// through this one interface. Each platform provides its own store behind
// makeStore(); the command bodies see only these values and operations.
//
// Threads. A store is not safe to use from two threads at once: its caller
// makes every call on one thread of its own (the tool's main thread), one
// call at a time. Four calls are asynchronous: the two access requests and
// the two reminder fetches return at once, and their completion runs exactly
// once, later, on a thread of the store's own, never the caller's. Until that
// completion has run and signalled, as its last act, that it is done, the
// caller
//   - makes no other call on the store: the pending work still reads what the
//     store holds (its scan of calendars, its answer to the access request),
//     which other calls change or drop (reset() and saveCalendar drop it);
//   - reads nothing that the completion writes.
// A completion makes no call on the store. What it shares with the caller
// (the cell it writes, dateFromComponents, the caller's formatters) is used by
// one thread at a time, since the caller waits meanwhile. Destroying the store
// waits for every completion still to run.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ek {

using Instant = std::chrono::sys_seconds;

enum class EntityType { event = 0, reminder = 1 };

// Account kinds, numbered as the system calendar store numbers them.
enum class SourceType { local = 0, exchange = 1, caldav = 2, mobileMe = 3, subscribed = 4, birthdays = 5 };

enum class ParticipantStatus { unknown = 0, pending = 1, accepted = 2, declined = 3, tentative = 4, delegated = 5, completed = 6, inProcess = 7 };

// An error the store reports instead of a result: a domain, a code and a
// message, described the way the platform describes its error objects.
struct StoreError {
    std::string domain;
    int code = 0;
    std::string message;

    std::string description() const;  // Error Domain=<domain> Code=<code> "<message>"
};

// What a failed save reports: the error's description, or "unknown error"
// when the store gave no error object.
std::string describe(const std::optional<StoreError>& error);

struct Source {
    std::string identifier;  // the store's own key for the account
    std::string title;
    SourceType type = SourceType::local;
};

struct Calendar {
    std::string identifier;  // calendarIdentifier; empty until saved
    std::string title;
    std::optional<Source> source;
    bool writable = false;  // allowsContentModifications
};

struct Participant {
    std::string url;  // as written, normally mailto:...
    bool isCurrentUser = false;
    ParticipantStatus status = ParticipantStatus::unknown;
};

struct Event {
    std::string identifier;                     // calendarItemIdentifier; empty until saved
    std::optional<std::string> eventIdentifier;  // the same for every occurrence
    std::optional<Instant> occurrenceDate;
    std::optional<Instant> startDate;
    std::optional<Instant> endDate;
    bool allDay = false;
    bool recurring = false;  // hasRecurrenceRules
    std::optional<std::string> title;
    std::optional<std::string> location;
    std::optional<std::string> notes;
    std::optional<Calendar> calendar;
    std::optional<std::vector<Participant>> attendees;
    std::optional<Participant> organizer;
};

// A due date as the user wrote it: a day, or a day with a time and zone.
struct DateComponents {
    int year = 0, month = 0, day = 0;
    std::optional<int> hour, minute, second;
    std::string timeZone;  // a zone name; empty: the local time zone

    bool operator==(const DateComponents&) const = default;
};

struct Reminder {
    std::string identifier;  // calendarItemIdentifier; empty until saved
    std::optional<std::string> title;
    std::optional<std::string> notes;
    std::optional<DateComponents> due;
    std::optional<Instant> completionDate;
    bool completed = false;
    std::optional<Calendar> calendar;
};

using CalendarItem = std::variant<Event, Reminder>;
using AccessCompletion = std::function<void(bool granted, std::optional<StoreError> error)>;
// Receives the fetched reminders, or nothing, once, on a thread of the store's own.
using ReminderCompletion = std::function<void(std::optional<std::vector<Reminder>> reminders)>;

class Store {
public:
    virtual ~Store() = default;

    // Both answer once, on a thread of the store's own, never the caller's.
    virtual void requestFullAccessToEvents(AccessCompletion completion) = 0;
    virtual void requestFullAccessToReminders(AccessCompletion completion) = 0;

    // Event calendars or reminder lists, in the store's order.
    virtual std::vector<Calendar> calendars(EntityType type) = 0;
    virtual std::optional<Calendar> defaultCalendarForNewReminders() = 0;

    // Starts whatever brings outside changes in, and returns without waiting.
    virtual void refreshSourcesIfNecessary() = 0;
    // Drops everything cached, so the next query reads afresh.
    virtual void reset() = 0;

    // Every occurrence overlapping [start, end) in all event calendars, in the store's order.
    virtual std::vector<Event> events(Instant start, Instant end) = 0;

    // Fetches return at once; the completion runs later on a thread of the store's own.
    virtual void fetchIncompleteReminders(const Calendar& list, ReminderCompletion completion) = 0;
    virtual void fetchCompletedReminders(Instant start, Instant end, const Calendar& list, ReminderCompletion completion) = 0;

    virtual std::optional<CalendarItem> calendarItem(const std::string& identifier) = 0;

    // Saves commit at once. On success they fill in the identifiers of a new
    // object and return true; on failure they return false and may set error.
    // A new reminder list whose title a list has taken since the caller looked
    // (another run made it meanwhile) may be answered with that list instead
    // of a second one, so that runs racing to ensure one list make one.
    virtual bool saveCalendar(Calendar& calendar, std::optional<StoreError>& error) = 0;
    virtual bool saveEvent(Event& event, std::optional<StoreError>& error) = 0;
    virtual bool saveReminder(Reminder& reminder, std::optional<StoreError>& error) = 0;
};

// The platform's store.
std::unique_ptr<Store> makeStore();

// The user's current calendar: turns date components into an instant, or
// nothing. Each platform defines it beside its makeStore().
std::optional<Instant> dateFromComponents(const DateComponents& components);

}  // namespace ek
