// To-dos read from an item file's text, and the texts of their completions.
#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <utility>
#include <variant>

#include "ek/output.h"
#include "ek/store/vdir/vdir_files.h"
#include "ek/store/vdir/vdir_ical.h"
#include "ek/store/vdir/vdir_item.h"
#include "ek/store/vdir/vdir_store.h"
#include "ek/store/vdir/vdir_todo.h"

namespace ek::vdir {
namespace {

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
        if (location && builtinZone(location) == time.zone) {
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

// A VTODO's own dates. A DTSTART that is there but cannot be read leaves the
// to-do without a start for its occurrences to follow.
struct Dates {
    std::optional<icaltimetype> start, due;
    std::optional<icaldurationtype> duration;
    bool unreadableStart = false;
};

Dates datesOf(icalcomponent* vtodo, icalcomponent* calendar) {
    Dates dates;
    dates.start = timeProperty(vtodo, ICAL_DTSTART_PROPERTY, calendar);
    dates.unreadableStart = !dates.start && icalcomponent_get_first_property(vtodo, ICAL_DTSTART_PROPERTY);
    dates.due = timeProperty(vtodo, ICAL_DUE_PROPERTY, calendar);
    if (icalproperty* property = icalcomponent_get_first_property(vtodo, ICAL_DURATION_PROPERTY)) {
        icaldurationtype duration = icalproperty_get_duration(property);
        if (!duration.is_neg && !icaldurationtype_is_bad_duration(duration)) dates.duration = duration;
    }
    return dates;
}

// The due of the occurrence that starts at `start`. Every occurrence keeps
// the series' distance from DTSTART to DUE (whole days between dates), in
// DUE's own zone; a DURATION (RFC 5545: DTSTART + DURATION is the due) is
// added on the wall clock. Without a DTSTART the occurrences start at their due.
std::optional<icaltimetype> dueAt(const Dates& dates, const icaltimetype& start) {
    if (!dates.start) return start;
    if (dates.due && instantOf(start) == instantOf(*dates.start)) return dates.due;
    if (dates.due && dates.start->is_date && dates.due->is_date) {
        icaltimetype due = *dates.due;
        icaltime_adjust(&due, dayNumber(start) - dayNumber(*dates.start), 0, 0, 0);
        return due;
    }
    if (dates.due) return timeAt(instantOf(start) + (instantOf(*dates.due) - instantOf(*dates.start)), *dates.due);
    if (dates.duration) return icaltime_add(start, *dates.duration);
    return std::nullopt;
}

// A time as an iCalendar value in its own form.
std::string valueText(const icaltimetype& time) {
    char text[32];
    if (time.is_date) {
        std::snprintf(text, sizeof text, "%04d%02d%02d", time.year, time.month, time.day);
    } else {
        std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d%s", time.year, time.month, time.day, time.hour,
                      time.minute, time.second, icaltime_is_utc(time) ? "Z" : "");
    }
    return text;
}

bool completedState(icalcomponent* vtodo) {
    return icalcomponent_get_first_property(vtodo, ICAL_COMPLETED_PROPERTY) ||
           icalcomponent_get_status(vtodo) == ICAL_STATUS_COMPLETED;
}

std::optional<Instant> completionOf(icalcomponent* vtodo, icalcomponent* calendar) {
    icalproperty* completed = icalcomponent_get_first_property(vtodo, ICAL_COMPLETED_PROPERTY);
    icaltimetype time = completed ? timeOf(completed, calendar) : icaltime_null_time();
    if (icaltime_is_null_time(time)) return std::nullopt;
    return instantOf(time);
}

// A VTODO that stands for one occurrence of the series (RECURRENCE-ID), by
// its place among the item's VTODOs.
struct Override {
    size_t index;
    icalcomponent* component;
    bool done;  // completed or cancelled: the occurrence is no longer open
};

// One occurrence: its start in the series' own frame, and its place among
// the rule's starts when the rule gives it.
struct Slot {
    icaltimetype time;
    std::optional<int> ruleStep;
};

// How far the occurrences of one to-do are followed: far enough for a
// lifetime of daily occurrences ticked off one by one, and no further.
constexpr int stepsPerSeries = 100'000;

// A repeating to-do's first two open occurrences: those neither excluded
// (EXDATE) nor completed or cancelled by their own VTODO. The series is its
// DTSTART (or, without one, its DUE), the starts of its first RRULE (RFC 5545
// allows one) and its RDATEs. `cutOff` tells that the walk ended at its bound.
struct Walk {
    std::vector<Slot> open;
    bool cutOff = false;
};

Walk walk(icalcomponent* master, const icaltimetype& first, const std::map<Instant, Override>& overrides,
          icalcomponent* calendar) {
    std::set<Instant> excluded;
    std::set<int> excludedDays;  // a date off a timed series takes the whole day
    for (icalproperty* property = icalcomponent_get_first_property(master, ICAL_EXDATE_PROPERTY); property;
         property = icalcomponent_get_next_property(master, ICAL_EXDATE_PROPERTY)) {
        icaltimetype time = timeOf(property, calendar);
        if (icaltime_is_null_time(time) || !isRealTime(time)) continue;
        if (time.is_date && !first.is_date) excludedDays.insert(dayNumber(time));
        else excluded.insert(instantOf(time));
    }
    auto isOpen = [&](Instant at, const Slot& slot) {
        auto found = overrides.find(at);
        return !excluded.count(at) && !excludedDays.count(dayNumber(slot.time)) &&
               (found == overrides.end() || !found->second.done);
    };

    // Starts wait here until the rule has passed them, so that they are taken in order.
    std::map<Instant, Slot> waiting{{instantOf(first), Slot{first, std::nullopt}}};
    for (icalproperty* property = icalcomponent_get_first_property(master, ICAL_RDATE_PROPERTY); property;
         property = icalcomponent_get_next_property(master, ICAL_RDATE_PROPERTY)) {
        icaltimetype time = timeOf(property, calendar);
        if (!icaltime_is_null_time(time) && isRealTime(time)) waiting.emplace(instantOf(time), Slot{time, std::nullopt});
    }
    Walk result;
    auto take = [&](Instant upTo) {
        while (!waiting.empty() && waiting.begin()->first <= upTo && result.open.size() < 2) {
            if (isOpen(waiting.begin()->first, waiting.begin()->second)) result.open.push_back(waiting.begin()->second);
            waiting.erase(waiting.begin());
        }
    };
    if (icalproperty* rule = icalcomponent_get_first_property(master, ICAL_RRULE_PROPERTY)) {
        int step = 0;
        result.cutOff = !stepRule(icalproperty_get_rrule(rule), first, stepsPerSeries, [&](const icaltimetype& time) {
            Instant at = instantOf(time);
            waiting.try_emplace(at, Slot{time, std::nullopt}).first->second.ruleStep = step++;
            take(at);
            return result.open.size() < 2;
        });
    }
    if (!result.cutOff) take(Instant::max());
    return result;
}

// A repeating to-do read into its record: its due is its first open
// occurrence's, and each occurrence completed by its own VTODO is a completed
// reminder of the same title (unless it has its own).
void readSeries(Todo& todo, icalcomponent* master, const Dates& dates, const std::vector<icalcomponent*>& vtodos,
                icalcomponent* calendar) {
    const icaltimetype& first = dates.start ? *dates.start : *dates.due;
    auto uid = textProperty(master, ICAL_UID_PROPERTY);
    std::map<Instant, Override> overrides;
    for (size_t index = 0; index < vtodos.size(); ++index) {
        icalcomponent* vtodo = vtodos[index];
        auto slot = timeProperty(vtodo, ICAL_RECURRENCEID_PROPERTY, calendar);
        if (!slot || textProperty(vtodo, ICAL_UID_PROPERTY) != uid) continue;
        bool completed = completedState(vtodo);
        overrides.try_emplace(instantOf(*slot), Override{index, vtodo, completed || icalcomponent_get_status(vtodo) == ICAL_STATUS_CANCELLED});
        if (!completed) continue;
        Reminder& done = todo.completedOccurrences.emplace_back(todo.reminder);
        if (auto title = textProperty(vtodo, ICAL_SUMMARY_PROPERTY)) done.title = title;
        done.completed = true;
        done.completionDate = completionOf(vtodo, calendar);
    }
    if (todo.reminder.completed || todo.cancelled) return;  // the whole series is settled

    Walk found = walk(master, first, overrides, calendar);
    if (found.open.empty()) {
        // Every occurrence is done; a series too long to follow reads as its first start.
        todo.reminder.completed = !found.cutOff;
        return;
    }
    const Slot& current = found.open[0];
    Instant at = instantOf(current.time);
    todo.occurrence = at;
    auto own = overrides.find(at);
    std::optional<icaltimetype> due = dueAt(dates, current.time);
    if (own != overrides.end()) {
        // The occurrence's own VTODO may have moved its due.
        Dates its = datesOf(own->second.component, calendar);
        if (its.due) due = its.due;
        else if (its.start && its.duration) due = dueAt(its, *its.start);
    }
    todo.reminder.due = due ? std::optional(dueComponents(*due)) : std::nullopt;

    OccurrenceCompletion change;
    change.series = size_t(std::find(vtodos.begin(), vtodos.end(), master) - vtodos.begin());
    if (own != overrides.end()) change.occurrence = own->second.index;
    change.anchor = dates.start ? "DTSTART" : "DUE";
    change.slot = valueText(current.time);
    bool ownDue = dates.start && dates.due;
    if (ownDue) change.due = valueText(*dueAt(dates, current.time));
    if (found.open.size() < 2) {
        if (found.cutOff) {
            todo.completion = storeError(invalidValue, "The reminder's next occurrence lies too far ahead.");
            return;
        }
        change.then = OccurrenceCompletion::ends;
    } else if (const Slot& next = found.open[1];
               next.ruleStep && icalcomponent_count_properties(master, ICAL_RRULE_PROPERTY) == 1) {
        // The rule started again from the next occurrence gives the same
        // starts, the COUNT less those already passed: the series moves
        // there, as the peers that read no overrides expect.
        change.then = OccurrenceCompletion::moves;
        change.nextSlot = valueText(next.time);
        if (ownDue) change.nextDue = valueText(*dueAt(dates, next.time));
        icalrecurrencetype rule = icalproperty_get_rrule(icalcomponent_get_first_property(master, ICAL_RRULE_PROPERTY));
        if (rule.count > 0) change.nextCount = rule.count - *next.ruleStep;
    }
    if (found.open.size() > 1) todo.nextOccurrence = instantOf(found.open[1].time);
    todo.completion = change;
}

}  // namespace

std::optional<Todo> todoOf(const std::string& text, std::string identifier, const Calendar& list) {
    Component calendar = parseCalendar(text);
    if (!calendar) return std::nullopt;
    std::vector<icalcomponent*> vtodos;
    for (icalcomponent* vtodo = icalcomponent_get_first_component(calendar.get(), ICAL_VTODO_COMPONENT); vtodo;
         vtodo = icalcomponent_get_next_component(calendar.get(), ICAL_VTODO_COMPONENT)) {
        vtodos.push_back(vtodo);
    }
    if (vtodos.empty()) return std::nullopt;
    auto master = std::find_if(vtodos.begin(), vtodos.end(), [](icalcomponent* vtodo) {
        return !icalcomponent_get_first_property(vtodo, ICAL_RECURRENCEID_PROPERTY);
    });
    icalcomponent* vtodo = master == vtodos.end() ? vtodos[0] : *master;

    Todo todo;
    Reminder& reminder = todo.reminder;
    reminder.identifier = std::move(identifier);
    reminder.title = textProperty(vtodo, ICAL_SUMMARY_PROPERTY);
    reminder.notes = textProperty(vtodo, ICAL_DESCRIPTION_PROPERTY);
    reminder.calendar = list;
    reminder.completionDate = completionOf(vtodo, calendar.get());
    reminder.completed = completedState(vtodo);
    todo.cancelled = icalcomponent_get_status(vtodo) == ICAL_STATUS_CANCELLED;
    Dates dates = datesOf(vtodo, calendar.get());
    if (auto due = dates.start ? dueAt(dates, *dates.start) : dates.due) reminder.due = dueComponents(*due);
    bool repeats = icalcomponent_get_first_property(vtodo, ICAL_RRULE_PROPERTY) ||
                   icalcomponent_get_first_property(vtodo, ICAL_RDATE_PROPERTY);
    if (master != vtodos.end() && repeats && !dates.unreadableStart && (dates.start || dates.due)) {
        readSeries(todo, vtodo, dates, vtodos, calendar.get());
    }
    if (reminder.due) todo.dueAt = componentsInstant(*reminder.due);
    return todo;
}


std::variant<std::string, StoreError> completedText(const Todo& todo, const std::string& original, Instant at) {
    if (auto* refused = std::get_if<StoreError>(&todo.completion)) return *refused;
    auto* occurrence = std::get_if<OccurrenceCompletion>(&todo.completion);
    auto changed = occurrence ? completedOccurrenceText(original, *occurrence, at) : completedTodoText(original, at);
    // The text is read back as it will stand: the occurrence completed and
    // the series on its next one, or the to-do completed.
    const Reminder& reminder = todo.reminder;
    auto after = changed ? todoOf(*changed, reminder.identifier, *reminder.calendar) : std::nullopt;
    bool right = after && (occurrence && occurrence->then != OccurrenceCompletion::ends
                               ? !after->reminder.completed && after->occurrence == todo.nextOccurrence &&
                                     after->completedOccurrences.size() == todo.completedOccurrences.size() + 1
                               : after->reminder.completed);
    if (!right) return storeError(invalidValue, "The item is written in a way the completion cannot follow.");
    return std::move(*changed);
}


std::optional<Reminder> readReminder(const std::string& text, std::string identifier, const Calendar& list) {
    auto todo = todoOf(text, std::move(identifier), list);
    if (!todo) return std::nullopt;
    return std::move(todo->reminder);
}

std::variant<std::string, StoreError> completedItemText(const std::string& text, Instant at) {
    auto todo = todoOf(text, "", Calendar{});
    if (!todo) return storeError(itemGone, "The item no longer holds a reminder.");
    if (todo->reminder.completed) return text;
    return completedText(*todo, text, at);
}

}  // namespace ek::vdir
