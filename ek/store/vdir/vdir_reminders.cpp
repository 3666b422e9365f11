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
#include <cstdio>
#include <cerrno>
#include <ctime>
#include <thread>
#include <map>
#include <set>
#include <tuple>
#include <utility>
#include <variant>

#include "ek/output.h"
#include "ek/store/vdir/vdir_bytes.h"
#include "ek/store/vdir/vdir_files.h"
#include "ek/store/vdir/vdir_index.h"
#include "ek/store/vdir/vdir_item.h"
#include "ek/store/vdir/vdir_store.h"
#include "ek/store/vdir/vdir_todo.h"
#include "ek/text.h"

namespace ek::vdir {
namespace fs = std::filesystem;

namespace {

// The index keeps a to-do that does not repeat as these bytes: the fields of
// a Todo but the identifier and list, which come from where the item lies,
// and those of a repeating one, which it reads afresh. A field added to Todo
// belongs here too.
static_assert(sizeof(Todo) == sizeof(Reminder) + 24 + 2 * sizeof(std::optional<Instant>) + sizeof(std::vector<Reminder>) +
                                  sizeof(std::variant<std::monostate, OccurrenceCompletion, StoreError>),
              "a Todo field the index does not keep");

void putDue(ByteWriter& out, const std::optional<DateComponents>& due) {
    out.u8(due.has_value());
    if (!due) return;
    for (int value : {due->year, due->month, due->day}) out.i64(value);
    for (const std::optional<int>& part : {due->hour, due->minute, due->second}) {
        out.u8(part.has_value());
        out.i64(part.value_or(0));
    }
    out.text(due->timeZone);
}

std::optional<DateComponents> takeDue(ByteReader& in) {
    if (!in.u8()) return std::nullopt;
    DateComponents due;
    for (int* value : {&due.year, &due.month, &due.day}) *value = int(in.i64());
    for (std::optional<int>* part : {&due.hour, &due.minute, &due.second}) {
        bool present = in.u8();
        int value = int(in.i64());
        if (present) *part = value;
    }
    due.timeZone = in.text();
    return due;
}

void putInstant(ByteWriter& out, const std::optional<Instant>& instant) {
    out.u8(instant.has_value());
    out.i64(instant ? instant->time_since_epoch().count() : 0);
}

std::optional<Instant> takeInstant(ByteReader& in) {
    bool present = in.u8();
    Instant instant{std::chrono::seconds{in.i64()}};
    return present ? std::optional(instant) : std::nullopt;
}

// A to-do from the bytes of encodedTodo(); nothing when they are damaged.
std::optional<Todo> decodedTodo(std::string_view bytes, std::string identifier, const Calendar& list) {
    ByteReader in(bytes);
    Todo todo;
    Reminder& reminder = todo.reminder;
    reminder.identifier = std::move(identifier);
    reminder.title = in.optionalText();
    reminder.notes = in.optionalText();
    reminder.due = takeDue(in);
    reminder.completionDate = takeInstant(in);
    reminder.completed = in.u8();
    todo.cancelled = in.u8();
    todo.dueAt = takeInstant(in);
    reminder.calendar = list;
    if (!in.atEnd()) return std::nullopt;
    if (reminder.due) rememberDue(*reminder.due, todo.dueAt);
    return todo;
}

// Completed or cancelled: in no listing of open reminders.
bool finished(const Todo& todo) { return todo.reminder.completed || todo.cancelled; }

// Hands each to-do of a list to `each`, one at a time, after telling `begin`
// how many there may be, and calls `end` after the last; `begin` told again
// starts the list afresh. Files that hold none, or no iCalendar at all, are
// passed over untouched. A long list is never held whole as to-dos: they are
// large, and most of one is of no use to a listing. With `openOnly`, the
// to-dos the index keeps as finished may be left out.
template <typename Each, typename Begin, typename End>
void forEachTodo(const VdirStore& store, const Collection& collection, const Calendar& list, bool openOnly, Each each,
                 Begin begin, End end) {
    auto take = [&](Index::TodoItem& item) {
        auto todo = item.encoded.empty() ? todoOf(std::string(item.text), std::move(item.identifier), list)
                                         : decodedTodo(item.encoded, std::move(item.identifier), list);
        if (todo) each(std::move(*todo));
    };
    if (store.index() && store.index()->todos(collection, openOnly, begin, take, end)) return;
    std::vector<std::string> names = store.itemNames(collection);
    begin(names.size());
    for (const std::string& name : names) {
        fs::path file = store.directoryOf(collection) / name;
        auto text = readSmallFile(file);
        if (!text) continue;
        if (auto todo = todoOf(*text, store.itemIdentifier(collection, file), list)) each(std::move(*todo));
    }
    end();
}

// Reminders with the keys they are listed by.
template <typename Key>
struct Listing {
    std::vector<Reminder> reminders;
    std::vector<Key> keys;  // keys[i] is reminders[i]'s

    // Empty, with room for `count`.
    void restart(size_t count) {
        keys.clear();
        reminders.clear();
        keys.reserve(count);
        reminders.reserve(count);
    }

    void add(Key key, Reminder&& reminder) {
        keys.push_back(key);
        reminders.push_back(std::move(reminder));
    }

    // Puts the reminders in order: by key, then by title, then by identifier.
    void sort() {
        // The sort keys side by side, away from the large reminders they are of.
        struct Place {
            Key key;
            std::string_view title, identifier;
            size_t at;
            auto operator<=>(const Place&) const = default;
        };
        std::vector<Place> places;
        places.reserve(reminders.size());
        for (size_t i = 0; i < reminders.size(); ++i) {
            const auto& title = reminders[i].title;
            places.push_back({keys[i], title ? std::string_view(*title) : std::string_view(), reminders[i].identifier, i});
        }
        std::sort(places.begin(), places.end());
        std::vector<size_t> order(places.size());
        for (size_t j = 0; j < order.size(); ++j) order[j] = places[j].at;
        arrange(reminders, std::move(order));
    }
};

std::optional<StoreError> writeTodo(const VdirStore& store, const Collection* list, Reminder& reminder) {
    if (!list || !list->todos()) return storeError(noCalendar, "The reminder has no list.");
    if (!list->writable) return storeError(calendarReadOnly, "The list is read-only.");
    std::string uid = newUuid();
    fs::path dir = store.directoryOf(*list);
    auto text = newTodoText(reminder, uid, now());
    if (!text) return storeError(invalidValue, "The reminder cannot be written as iCalendar.");
    if (auto error = writeNewFile(dir, uid + ".ics", *text)) return error;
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
        auto changed = completedText(*todo, *original, at);
        if (auto* refused = std::get_if<StoreError>(&changed)) return *refused;
        auto error = replaceFile(file, *original, std::get<std::string>(changed));
        if (!error) reminder.completionDate = at;
        if (!error || error->code != concurrentChange) return error;
    }
    return storeError(concurrentChange, "The reminder kept being changed by another program.");
}

}  // namespace

bool encodedTodoFinished(std::string_view encoded) {
    auto todo = decodedTodo(encoded, std::string(), Calendar{});
    return todo && finished(*todo);
}

std::optional<std::string> encodedTodo(const std::string& text) {
    auto todo = todoOf(text, std::string(), Calendar{});
    if (!todo) return std::nullopt;
    bool repeats = todo->occurrence || todo->nextOccurrence || !todo->completedOccurrences.empty() ||
                   !std::holds_alternative<std::monostate>(todo->completion);
    if (repeats) return std::string();
    const Reminder& reminder = todo->reminder;
    ByteWriter out;
    out.optionalText(reminder.title);
    out.optionalText(reminder.notes);
    putDue(out, reminder.due);
    putInstant(out, reminder.completionDate);
    out.u8(reminder.completed);
    out.u8(todo->cancelled);
    putInstant(out, todo->dueAt);
    return std::move(out.bytes());
}

void VdirStore::fetchIncompleteReminders(const Calendar& list, ReminderCompletion completion) {
    // Only a reminder list gives reminders; whether it is one is read here, not on the answering thread.
    const Collection* found = collection(list.identifier);
    if (found && !found->todos()) found = nullptr;
    answerLater([this, found, list, completion] {
        Listing<std::pair<bool, Instant>> open;
        auto add = [&open](Todo&& todo) {
            if (finished(todo)) return;
            open.add(std::pair(!todo.dueAt, todo.dueAt.value_or(Instant{})), std::move(todo.reminder));  // undated last
        };
        // Most to-dos of a list are open: room for all is made at once. They
        // are put in order while the list's files may still be looked at.
        if (found)
            forEachTodo(*this, *found, list, true, add, [&open](size_t count) { open.restart(count); },
                        [&open] { open.sort(); });
        completion(std::move(open.reminders));
    });
}

void VdirStore::fetchCompletedReminders(Instant start, Instant end, const Calendar& list, ReminderCompletion completion) {
    const Collection* found = collection(list.identifier);
    if (found && !found->todos()) found = nullptr;
    answerLater([this, found, list, start, end, completion] {
        Listing<Instant> done;
        // Each occurrence of a repeating to-do completed on its own is one
        // completion, and the series completed whole one more.
        auto add = [&](Todo&& todo) {
            todo.completedOccurrences.push_back(std::move(todo.reminder));
            for (Reminder& reminder : todo.completedOccurrences) {
                // The window is half-open, as the events window is: [start, end).
                const auto& at = reminder.completionDate;
                if (reminder.completed && at && *at >= start && *at < end) done.add(*at, std::move(reminder));
            }
        };
        // Of many to-dos, few are completed in one window: no room is made ahead.
        if (found)
            forEachTodo(*this, *found, list, false, add, [&done](size_t) { done.restart(0); }, [&done] { done.sort(); });
        completion(std::move(done.reminders));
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
        if (auto reminder = readReminder(*text, identifier, list)) return std::move(*reminder);
    }
    if (!item->first->events()) return std::nullopt;
    // Enough to tell an event by its identity; occurrences come from events().
    auto event = eventIdentity(*text);
    if (!event) return std::nullopt;
    event->identifier = identifier;
    event->calendar = std::move(list);
    return std::move(*event);
}

bool VdirStore::saveReminder(Reminder& reminder, std::optional<StoreError>& error) {
    if (reminder.identifier.empty()) {
        error = writeTodo(*this, reminder.calendar ? collection(reminder.calendar->identifier) : nullptr, reminder);
    } else if (auto item = itemFile(reminder.identifier); !item) {
        error = storeError(itemGone, "The reminder no longer exists.");
    } else if (!reminder.completed) {
        // An existing to-do changes only by its completion, the one change the
        // tool makes; any other save would write nothing and must not pass for done.
        error = storeError(invalidValue, "Only a completion can be saved to an existing reminder.");
    } else {
        if (!reminder.calendar) reminder.calendar = calendarOf(*item->first);
        error = completeTodo(*this, *item->first, item->second, reminder);
    }
    return !error;
}

bool VdirStore::saveCalendar(Calendar& calendar, std::optional<StoreError>& error) {
    error = std::nullopt;
    if (!calendar.identifier.empty()) error = storeError(invalidValue, "Only new lists can be saved.");
    else if (calendar.title.empty()) error = storeError(invalidValue, "A list needs a title.");
    if (error) return false;

    // Runs that race to make one list take turns on the root (which keeps no
    // file of ours), and each looks again under the lock: a list of the title
    // that another run made meanwhile is given back, not made a second time.
    DirectoryLock lock(root_);
    reset();
    for (const Collection& found : collections()) {
        if (found.todos() && canonicallyEqual(found.title, calendar.title)) {
            calendar = calendarOf(found);
            return true;
        }
    }
    auto account = std::find_if(accounts_.begin(), accounts_.end(), [&](const Account& account) {
        return calendar.source && account.dir == calendar.source->identifier;
    });
    if (account == accounts_.end()) return error = storeError(noCalendar, "The list has no account."), false;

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
    if (written) error = syncDirectory(staging);
    if (!written || error || ::rename(staging.c_str(), (dir / name).c_str()) != 0) {
        if (!error) error = ioError("cannot create a list in " + dir.string(), errno);
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        return false;
    }
    // Reported as failed, the list must not stay behind.
    if ((error = syncDirectory(dir))) {
        std::error_code ignored;
        fs::remove_all(dir / name, ignored);
        return false;
    }
    calendar.identifier = account->dir + "/" + name;
    calendar.source = Source{account->dir, account->title, account->type};
    calendar.writable = true;
    reset();  // the next lookup sees the new list
    return true;
}

}  // namespace ek::vdir
