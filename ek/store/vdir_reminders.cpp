// The vdir store's reminders: to-dos read from the item files of a list,
// new to-dos and lists written beside todoman's, and completions patched into
// files that other programs own.
//
// Order: open reminders come by due date (earliest first, those without one
// last), then by title, then by identifier; completed reminders by completion
// time, then title, then identifier. Both orders are total, so every run
// lists the same store the same way.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <thread>
#include <tuple>

#include "ek/options.h"
#include "ek/output.h"
#include "ek/store/vdir_files.h"
#include "ek/store/vdir_ical.h"
#include "ek/store/vdir_store.h"
#include "ek/store/vdir_todo.h"

namespace ek {

std::optional<Instant> dateFromComponents(const DateComponents& components) {
    using namespace std::chrono;
    year_month_day day{year{components.year}, month{unsigned(components.month)}, std::chrono::day{unsigned(components.day)}};
    int hour = components.hour.value_or(0), minute = components.minute.value_or(0), second = components.second.value_or(0);
    if (!day.ok() || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60) return std::nullopt;
    if (components.timeZone == "UTC") return sys_days{day} + hours{hour} + minutes{minute} + seconds{second};
    if (icaltimezone* zone = components.timeZone.empty() ? nullptr : icaltimezone_get_builtin_timezone(components.timeZone.c_str())) {
        icaltimetype time = icaltime_null_time();
        time.year = components.year, time.month = components.month, time.day = components.day;
        time.hour = hour, time.minute = minute, time.second = second;
        return Instant{seconds{icaltime_as_timet_with_zone(time, zone)}};
    }
    // No zone, or one this machine does not know: the local time zone.
    return localTime(components.year, components.month, components.day, hour, minute, second);
}

}  // namespace ek

namespace ek::vdir {
namespace fs = std::filesystem;

namespace {

struct Todo {
    Reminder reminder;
    bool cancelled = false;
    std::optional<Instant> dueAt;
};

Instant now() {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

// A DUE as the user's calendar holds it: a DATE is a day; a time keeps its
// zone by name when the zone database knows it, and is otherwise moved to UTC
// so that the instant survives without the item's VTIMEZONE.
DateComponents dueComponents(icaltimetype time) {
    DateComponents due;
    due.year = time.year, due.month = time.month, due.day = time.day;
    if (time.is_date) return due;
    if (time.zone == icaltimezone_get_utc_timezone()) {
        due.timeZone = "UTC";
    } else if (time.zone) {
        const char* location = icaltimezone_get_location(const_cast<icaltimezone*>(time.zone));
        if (location && icaltimezone_get_builtin_timezone(location) == time.zone) {
            due.timeZone = location;
        } else {
            time = icaltime_convert_to_zone(time, icaltimezone_get_utc_timezone());
            due.year = time.year, due.month = time.month, due.day = time.day;
            due.timeZone = "UTC";
        }
    }
    due.hour = time.hour, due.minute = time.minute, due.second = time.second;
    return due;
}

// The first VTODO of an item file, or nothing when the file holds none.
std::optional<Todo> todoOf(const std::string& text, std::string identifier, const Calendar& list) {
    Component calendar = parseCalendar(text);
    icalcomponent* vtodo = calendar ? icalcomponent_get_first_component(calendar.get(), ICAL_VTODO_COMPONENT) : nullptr;
    if (!vtodo) return std::nullopt;
    Todo todo;
    Reminder& reminder = todo.reminder;
    reminder.identifier = std::move(identifier);
    reminder.title = textProperty(vtodo, ICAL_SUMMARY_PROPERTY);
    reminder.notes = textProperty(vtodo, ICAL_DESCRIPTION_PROPERTY);
    if (icalproperty* due = icalcomponent_get_first_property(vtodo, ICAL_DUE_PROPERTY)) {
        icaltimetype time = timeOf(due, calendar.get());
        if (!icaltime_is_null_time(time)) reminder.due = dueComponents(time);
        if (reminder.due) todo.dueAt = dateFromComponents(*reminder.due);
    }
    icalproperty* completed = icalcomponent_get_first_property(vtodo, ICAL_COMPLETED_PROPERTY);
    if (completed) {
        icaltimetype time = timeOf(completed, calendar.get());
        if (!icaltime_is_null_time(time)) reminder.completionDate = instantOf(time);
    }
    icalproperty_status status = icalcomponent_get_status(vtodo);
    reminder.completed = completed || status == ICAL_STATUS_COMPLETED;
    todo.cancelled = status == ICAL_STATUS_CANCELLED;
    reminder.calendar = list;
    return todo;
}

// Every to-do of a list; files that hold none, or no iCalendar at all, are passed over untouched.
std::vector<Todo> todosOf(const VdirStore& store, const Collection& collection, const Calendar& list) {
    std::vector<Todo> todos;
    for (const fs::path& file : store.itemFiles(collection)) {
        auto text = readSmallFile(file);
        if (!text) continue;
        if (auto todo = todoOf(*text, store.itemIdentifier(collection, file), list)) todos.push_back(std::move(*todo));
    }
    return todos;
}

std::string_view titleOf(const Todo& todo) {
    return todo.reminder.title ? std::string_view(*todo.reminder.title) : std::string_view();
}

// The todos sorted by key, then by title, then by identifier, as reminders.
template <typename Key>
std::vector<Reminder> sortedReminders(std::vector<Todo>& todos, Key key) {
    std::sort(todos.begin(), todos.end(), [&key](const Todo& a, const Todo& b) {
        return std::tuple(key(a), titleOf(a), std::string_view(a.reminder.identifier)) <
               std::tuple(key(b), titleOf(b), std::string_view(b.reminder.identifier));
    });
    std::vector<Reminder> reminders;
    reminders.reserve(todos.size());
    for (Todo& todo : todos) reminders.push_back(std::move(todo.reminder));
    return reminders;
}

std::optional<StoreError> writeTodo(const VdirStore& store, const Collection* list, Reminder& reminder) {
    if (!list || !list->todos()) return storeError(noCalendar, "The reminder has no list.");
    if (!list->writable) return storeError(calendarReadOnly, "The list is read-only.");
    std::string uid = newUuid();
    fs::path dir = store.directoryOf(*list);
    if (auto error = writeNewFile(dir, uid + ".ics", newTodoText(reminder, uid, now()))) return error;
    reminder.identifier = store.itemIdentifier(*list, dir / (uid + ".ics"));
    return std::nullopt;
}

// Another program may rewrite the file between our read and our rename; each
// such change is read again and the completion applied to it afresh, after a
// pause that grows, so that a writer in the middle of a burst (a sync) can
// finish it. Past the last attempt the save fails rather than overwrite.
constexpr int completionAttempts = 20;

std::optional<StoreError> completeTodo(const VdirStore& store, const Collection& list, const fs::path& file,
                                       Reminder& reminder) {
    if (!list.writable) return storeError(calendarReadOnly, "The list is read-only.");
    DirectoryLock lock(store.directoryOf(list));  // our own writers take turns
    for (int attempt = 0; attempt < completionAttempts; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * attempt));
        auto original = readSmallFile(file);
        if (!original) return storeError(itemGone, "The reminder no longer exists.");
        auto todo = todoOf(*original, reminder.identifier, *reminder.calendar);
        if (!todo) return storeError(itemGone, "The item no longer holds a reminder.");
        // Already completed, perhaps by another program: its completion time stands.
        if (todo->reminder.completed) {
            reminder.completionDate = todo->reminder.completionDate;
            return std::nullopt;
        }
        Instant at = now();
        auto changed = completedTodoText(*original, at);
        if (!changed) return storeError(itemGone, "The item no longer holds a reminder.");
        auto error = replaceFile(file, *original, *changed);
        if (!error) reminder.completionDate = at;
        if (!error || error->code != concurrentChange) return error;
    }
    return storeError(concurrentChange, "The reminder kept being changed by another program.");
}

}  // namespace

void VdirStore::fetchIncompleteReminders(const Calendar& list, ReminderCompletion completion) {
    // Only a reminder list gives reminders; whether it is one is read here, not on the answering thread.
    const Collection* found = collection(list.identifier);
    if (found && !found->todos()) found = nullptr;
    answerLater([this, found, list, completion] {
        std::vector<Todo> todos;
        if (found) todos = todosOf(*this, *found, list);
        std::erase_if(todos, [](const Todo& todo) { return todo.reminder.completed || todo.cancelled; });
        completion(sortedReminders(todos, [](const Todo& todo) {
            return std::pair(!todo.dueAt, todo.dueAt.value_or(Instant{}));  // undated last
        }));
    });
}

void VdirStore::fetchCompletedReminders(Instant start, Instant end, const Calendar& list, ReminderCompletion completion) {
    const Collection* found = collection(list.identifier);
    if (found && !found->todos()) found = nullptr;
    answerLater([this, found, list, start, end, completion] {
        std::vector<Todo> todos;
        if (found) todos = todosOf(*this, *found, list);
        // The window is half-open, as the events window is: [start, end).
        std::erase_if(todos, [start, end](const Todo& todo) {
            const auto& at = todo.reminder.completionDate;
            return !todo.reminder.completed || !at || *at < start || *at >= end;
        });
        completion(sortedReminders(todos, [](const Todo& todo) { return *todo.reminder.completionDate; }));
    });
}

std::optional<CalendarItem> VdirStore::calendarItem(const std::string& identifier) {
    auto item = itemFile(identifier);
    if (!item) return std::nullopt;
    auto text = readSmallFile(item->second);
    if (!text) return std::nullopt;
    Calendar list = calendarOf(*item->first);
    // An item is a reminder or an event only in a collection that holds that kind.
    if (item->first->todos()) {
        if (auto todo = todoOf(*text, identifier, list)) return std::move(todo->reminder);
    }
    if (!item->first->events()) return std::nullopt;
    Component calendar = parseCalendar(*text);
    icalcomponent* vevent = calendar ? icalcomponent_get_first_component(calendar.get(), ICAL_VEVENT_COMPONENT) : nullptr;
    if (!vevent) return std::nullopt;
    // Enough to tell an event by its identity; occurrences come from events().
    Event event;
    event.identifier = identifier;
    event.eventIdentifier = textProperty(vevent, ICAL_UID_PROPERTY);
    event.title = textProperty(vevent, ICAL_SUMMARY_PROPERTY);
    event.calendar = std::move(list);
    return event;
}

bool VdirStore::saveReminder(Reminder& reminder, std::optional<StoreError>& error) {
    if (reminder.identifier.empty()) {
        error = writeTodo(*this, reminder.calendar ? collection(reminder.calendar->identifier) : nullptr, reminder);
    } else if (auto item = itemFile(reminder.identifier); !item) {
        error = storeError(itemGone, "The reminder no longer exists.");
    } else if (reminder.completed) {
        if (!reminder.calendar) reminder.calendar = calendarOf(*item->first);
        error = completeTodo(*this, *item->first, item->second, reminder);
    }
    // An existing to-do changes only by its completion: the one change the tool makes.
    return !error;
}

bool VdirStore::saveCalendar(Calendar& calendar, std::optional<StoreError>& error) {
    error = std::nullopt;
    collections();
    auto account = std::find_if(accounts_.begin(), accounts_.end(), [&](const Account& account) {
        return calendar.source && account.dir == calendar.source->identifier;
    });
    if (!calendar.identifier.empty()) error = storeError(invalidValue, "Only new lists can be saved.");
    else if (calendar.title.empty()) error = storeError(invalidValue, "A list needs a title.");
    else if (account == accounts_.end()) error = storeError(noCalendar, "The list has no account.");
    if (error) return false;

    // The directory is named by a fresh UUID, never by the title, and appears
    // whole: assembled under a hidden name, then renamed into place.
    fs::path dir = root_ / account->dir;
    fs::path staging = makeStagingDirectory(dir, "");
    if (staging.empty()) return error = ioError("cannot create a list in " + dir.string(), errno), false;
    // One trailing line end is not part of a metadata value, so a title that
    // ends in one gets another. The text is stored as valid UTF-8, as the
    // peers that read it require.
    std::string title = validUtf8(calendar.title);
    if (title.ends_with('\n')) title += '\n';
    std::string name = newUuid();
    bool written = writeSmallFile(staging / "displayname", title) && writeSmallFile(staging / "components", "VTODO\n");
    if (written) syncDirectory(staging);
    if (!written || ::rename(staging.c_str(), (dir / name).c_str()) != 0) {
        error = ioError("cannot create a list in " + dir.string(), errno);
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        return false;
    }
    syncDirectory(dir);
    calendar.identifier = account->dir + "/" + name;
    calendar.source = Source{account->dir, account->title, account->type};
    calendar.writable = true;
    reset();  // the next lookup sees the new list
    return true;
}

}  // namespace ek::vdir
