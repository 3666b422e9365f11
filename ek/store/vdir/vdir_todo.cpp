#include "ek/store/vdir/vdir_todo.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "ek/output.h"
#include "ek/store/vdir/vdir_ical.h"
#include "ek/store/vdir/vdir_item.h"

namespace ek::vdir {
namespace {

icaltimetype utcTime(Instant instant) {
    return icaltime_from_timet_with_zone(instant.time_since_epoch().count(), 0, icaltimezone_get_utc_timezone());
}

std::string utcText(Instant instant) {
    icaltimetype time = utcTime(instant);
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02dZ", time.year, time.month, time.day, time.hour,
                  time.minute, time.second);
    return text;
}

icalproperty* dueProperty(const DateComponents& due) {
    icaltimetype time = icaltime_null_date();
    time.year = due.year, time.month = due.month, time.day = due.day;
    if (!due.hour) return icalproperty_new_due(time);
    time.is_date = 0;
    time.hour = *due.hour, time.minute = due.minute.value_or(0), time.second = due.second.value_or(0);
    if (due.timeZone == "UTC") time.zone = icaltimezone_get_utc_timezone();
    icalproperty* property = icalproperty_new_due(time);
    if (!property || due.timeZone.empty() || due.timeZone == "UTC") return property;
    icalparameter* zone = icalparameter_new_tzid(due.timeZone.c_str());
    if (!zone) {  // without its zone the time would float
        icalproperty_free(property);
        return nullptr;
    }
    icalproperty_add_parameter(property, zone);
    return property;
}

// One content line as it stands in the file: its physical lines with their
// folds and line ends.
std::vector<std::string_view> contentLines(std::string_view text) {
    std::vector<std::string_view> lines;
    for (size_t start = 0, end = 0; start < text.size(); start = end) {
        do {
            size_t newline = text.find('\n', end);
            end = newline == std::string_view::npos ? text.size() : newline + 1;
        } while (end < text.size() && (text[end] == ' ' || text[end] == '\t'));
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

std::string_view lineEnd(std::string_view line) {
    if (line.ends_with("\r\n")) return "\r\n";
    if (line.ends_with("\n")) return "\n";
    return "";
}

std::string upper(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    }
    return result;
}

// A content line without its folds and its line end.
std::string unfolded(std::string_view line) {
    std::string result;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\r' && i + 1 < line.size() && line[i + 1] == '\n') continue;
        if (line[i] == '\n') {
            ++i;  // the fold's space or tab goes with it
            continue;
        }
        result += line[i];
    }
    return result;
}

// Where an unfolded line's value begins: after the first colon outside a
// quoted parameter value.
size_t valueStart(std::string_view line) {
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"') quoted = !quoted;
        else if (line[i] == ':' && !quoted) return i + 1;
    }
    return std::string_view::npos;
}

// The property name of a content line, and its value when it is BEGIN or END, both upper-cased.
std::pair<std::string, std::string> nameAndValue(std::string_view line) {
    std::string text = unfolded(line);
    size_t nameEnd = text.find_first_of(";:");
    if (nameEnd == std::string::npos) return {};  // no property at all to libical, not even an END
    std::string name = upper(std::string_view(text).substr(0, nameEnd));
    name.erase(name.find_last_not_of(" \t\v\f\r") + 1);  // as libical reads "STATUS :x" as a STATUS
    if (name != "BEGIN" && name != "END") return {name, ""};
    std::string value = upper(std::string_view(text).substr(nameEnd + 1));
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) value.pop_back();
    return {name, value};
}

// A line we write, folded at 75 octets (never inside a UTF-8 character) and ended.
std::string folded(std::string_view line, std::string_view eol) {
    std::string result;
    size_t length = 0;
    for (size_t i = 0; i < line.size();) {
        size_t size = 1;
        while (i + size < line.size() && (static_cast<unsigned char>(line[i + size]) & 0xC0) == 0x80) ++size;
        if (length + size > 75) {
            result.append(eol.empty() ? "\r\n" : eol).append(" ");
            length = 1;
        }
        result.append(line.substr(i, size));
        length += size;
        i += size;
    }
    return result.append(eol);
}

// An item's text as content lines, with the VTODOs of its first VCALENDAR.
struct Item {
    struct Todo {
        size_t begin = 0, end = 0;  // its BEGIN and END lines
        size_t insertAt = 0;        // where new properties go: before its first sub-component (a VALARM)
        bool occurrence = false;    // it has a RECURRENCE-ID: it stands for one occurrence of a series
    };
    std::vector<std::string_view> lines;
    std::vector<std::string> names;  // each line's property name, upper-cased
    std::vector<int> owner;          // the VTODO whose own property each line is, or -1
    std::vector<Todo> todos;
};

Item scanned(std::string_view text) {
    Item item;
    item.lines = contentLines(text);
    item.names.resize(item.lines.size());
    item.owner.assign(item.lines.size(), -1);
    std::vector<std::string> open;
    bool inTodo = false;
    for (size_t i = 0; i < item.lines.size(); ++i) {
        auto [name, value] = nameAndValue(item.lines[i]);
        item.names[i] = name;
        if (name == "BEGIN") {
            // libical names a component by the known name its value starts
            // with ("BEGIN:VTODOX" is a VTODO to it), so the same holds here.
            if (open.size() == 1 && open[0].starts_with("VCALENDAR") && value.starts_with("VTODO")) {
                item.todos.push_back({i, 0, 0});
                inTodo = true;
            } else if (inTodo && open.size() == 2 && !item.todos.back().insertAt) {
                item.todos.back().insertAt = i;
            }
            open.push_back(value);
        } else if (name == "END" && !open.empty()) {
            if (inTodo && open.size() == 2) {
                Item::Todo& todo = item.todos.back();
                todo.end = i;
                if (!todo.insertAt) todo.insertAt = i;
                inTodo = false;
            }
            bool calendarEnds = open.size() == 1 && open[0].starts_with("VCALENDAR");
            open.pop_back();
            if (calendarEnds) break;  // later calendars are not the item's
        } else if (inTodo && open.size() == 2) {
            item.owner[i] = int(item.todos.size() - 1);
            if (name == "RECURRENCE-ID") item.todos.back().occurrence = true;
        }
    }
    if (inTodo) item.todos.pop_back();  // never ended
    return item;
}

// Changes to an item's lines: lines replaced, and text put before a line
// (or, at index lines.size(), at the end).
struct Patch {
    const Item& item;
    std::vector<std::optional<std::string>> replaced;
    std::vector<std::string> before;

    explicit Patch(const Item& item)
        : item(item), replaced(item.lines.size()), before(item.lines.size() + 1) {}

    // The line ends of the VTODO, for lines added to it.
    std::string_view eol(size_t todo) const { return lineEnd(item.lines[item.todos[todo].begin]); }

    template <typename Each>
    void ownLines(size_t todo, std::string_view name, Each each) {
        for (size_t i = item.todos[todo].begin + 1; i < item.todos[todo].end; ++i) {
            if (item.owner[i] == int(todo) && item.names[i] == name) each(i);
        }
    }

    // Every such property of the VTODO becomes NAME:value; one is added when it has none.
    void set(size_t todo, std::string_view name, std::string_view value) {
        std::string line = std::string(name) + ":" + std::string(value);
        bool present = false;
        ownLines(todo, name, [&](size_t i) {
            replaced[i] = folded(line, lineEnd(item.lines[i]));
            present = true;
        });
        if (!present) before[item.todos[todo].insertAt] += folded(line, eol(todo));
    }

    // Every such property keeps its name and parameters and takes the value.
    void revalue(size_t todo, std::string_view name, std::string_view value) {
        ownLines(todo, name, [&](size_t i) { replaced[i] = withValue(item.lines[i], value); });
    }

    static std::string withValue(std::string_view line, std::string_view value) {
        std::string text = unfolded(line);
        size_t at = valueStart(text);
        if (at == std::string::npos) at = text.size();
        return folded(text.substr(0, at) + (at == text.size() ? ":" : "") + std::string(value), lineEnd(line));
    }

    // Without `timed` the VTODO gets no completion time of its own: the
    // VTODO of the occurrence that completed it holds that.
    void complete(size_t todo, std::string_view stamp, bool timed = true) {
        set(todo, "STATUS", "COMPLETED");
        if (timed) set(todo, "COMPLETED", stamp);
        set(todo, "PERCENT-COMPLETE", "100");
        touch(todo, stamp);
    }

    void touch(size_t todo, std::string_view stamp) {
        set(todo, "LAST-MODIFIED", stamp);
        set(todo, "DTSTAMP", stamp);
    }

    std::string text() const {
        std::string result;
        for (size_t i = 0; i < item.lines.size(); ++i) {
            result += before[i];
            result += replaced[i] ? std::string_view(*replaced[i]) : item.lines[i];
        }
        return result + before.back();
    }
};

// The rule with its COUNT part set to `count`.
std::string withCount(std::string_view line, int count) {
    std::string text = unfolded(line);
    size_t at = valueStart(text);
    if (at == std::string::npos) return std::string(line);
    std::string result = text.substr(0, at);
    for (std::string_view rest = std::string_view(text).substr(at);;) {
        size_t end = rest.find(';');
        std::string_view part = rest.substr(0, end);
        result += upper(part.substr(0, 6)) == "COUNT=" ? "COUNT=" + std::to_string(count) : std::string(part);
        if (end == std::string_view::npos) break;
        result += ';';
        rest.remove_prefix(end + 1);
    }
    return folded(result, lineEnd(line));
}

}  // namespace

std::optional<std::string> newTodoText(const Reminder& reminder, const std::string& uid, Instant now) {
    Component calendar = newCalendar();
    icalcomponent* todo = calendar ? icalcomponent_new(ICAL_VTODO_COMPONENT) : nullptr;
    if (!todo) return std::nullopt;
    icalcomponent_add_component(calendar.get(), todo);
    bool whole = added(todo, icalproperty_new_uid(uid.c_str())) && added(todo, icalproperty_new_dtstamp(utcTime(now))) &&
                 added(todo, icalproperty_new_created(utcTime(now)));
    // Empty texts are left out: an empty SUMMARY or DESCRIPTION is read back
    // as an error by libical, and absent texts read as empty anyway.
    if (whole && reminder.title && !reminder.title->empty())
        whole = added(todo, icalproperty_new_summary(storable(reminder.title)->c_str()));
    if (whole && reminder.notes && !reminder.notes->empty())
        whole = added(todo, icalproperty_new_description(storable(reminder.notes)->c_str()));
    if (whole && reminder.due) whole = added(todo, dueProperty(*reminder.due));
    if (!whole || !added(todo, icalproperty_new_status(ICAL_STATUS_NEEDSACTION))) return std::nullopt;
    return serialized(calendar.get());
}

// libical would re-serialise the whole file, dropping unknown parameters and
// properties that other clients rely on, so completions patch the lines.

std::optional<std::string> completedTodoText(std::string_view text, Instant now) {
    Item item = scanned(text);
    if (item.todos.empty()) return std::nullopt;
    auto todo = std::find_if(item.todos.begin(), item.todos.end(), [](const Item::Todo& todo) { return !todo.occurrence; });
    Patch patch(item);
    patch.complete(todo == item.todos.end() ? 0 : size_t(todo - item.todos.begin()), utcText(now));
    return patch.text();
}

namespace {

// One occurrence of the series as a VTODO of its own: the series' lines for
// that occurrence alone (no rule, no alarm), completed.
std::optional<std::string> occurrenceTodo(const Item& item, const OccurrenceCompletion& completion,
                                          std::string_view stamp) {
    static const std::string_view notCopied[] = {"RRULE",   "RDATE",     "EXDATE",           "EXRULE",        "RECURRENCE-ID",
                                                 "STATUS", "COMPLETED", "PERCENT-COMPLETE", "LAST-MODIFIED", "DTSTAMP"};
    const Item::Todo& series = item.todos[completion.series];
    std::string_view eol = lineEnd(item.lines[series.begin]);
    std::string result(item.lines[series.begin]);
    std::optional<std::string> recurrenceId;
    std::string lines;
    for (size_t i = series.begin + 1; i < series.end; ++i) {
        const std::string& name = item.names[i];
        if (item.owner[i] != int(completion.series) ||
            std::find(std::begin(notCopied), std::end(notCopied), name) != std::end(notCopied))
            continue;
        if (name == completion.anchor) {
            if (!recurrenceId) {
                // The original start in the form the series writes its start in: same zone, same value type.
                std::string start = unfolded(item.lines[i]);
                recurrenceId = folded("RECURRENCE-ID" + start.substr(name.size(), valueStart(start) - name.size()) +
                                          completion.slot, eol);
            }
            lines += Patch::withValue(item.lines[i], completion.slot);
        } else if (name == "DUE" && !completion.due.empty()) {
            lines += Patch::withValue(item.lines[i], completion.due);
        } else {
            lines += item.lines[i];
        }
    }
    if (!recurrenceId) return std::nullopt;
    result += *recurrenceId + lines;
    for (const auto& [name, value] : {std::pair{"STATUS", std::string_view("COMPLETED")}, {"COMPLETED", stamp},
                                      {"PERCENT-COMPLETE", "100"}, {"LAST-MODIFIED", stamp}, {"DTSTAMP", stamp}}) {
        result += folded(std::string(name) + ":" + std::string(value), eol);
    }
    return result + folded("END:VTODO", eol);
}

}  // namespace

std::optional<std::string> completedOccurrenceText(std::string_view text, const OccurrenceCompletion& completion,
                                                   Instant now) {
    Item item = scanned(text);
    size_t todos = item.todos.size();
    if (completion.series >= todos || (completion.occurrence && *completion.occurrence >= todos)) return std::nullopt;
    std::string stamp = utcText(now);
    Patch patch(item);
    if (completion.occurrence) {
        patch.complete(*completion.occurrence, stamp);
    } else if (completion.then != OccurrenceCompletion::ends) {
        auto occurrence = occurrenceTodo(item, completion, stamp);
        if (!occurrence) return std::nullopt;
        size_t after = item.todos[completion.series].end;
        // An item whose last line has no line end gets one before the new lines.
        if (lineEnd(item.lines[after]).empty()) patch.before[after + 1] += lineEnd(item.lines[item.todos[completion.series].begin]);
        patch.before[after + 1] += *occurrence;
    }
    size_t series = completion.series;
    if (completion.then == OccurrenceCompletion::ends) {
        patch.complete(series, stamp, !completion.occurrence);
    } else if (completion.then == OccurrenceCompletion::moves) {
        patch.revalue(series, completion.anchor, completion.nextSlot);
        if (!completion.nextDue.empty()) patch.revalue(series, "DUE", completion.nextDue);
        if (completion.nextCount) {
            patch.ownLines(series, "RRULE", [&](size_t i) { patch.replaced[i] = withCount(item.lines[i], *completion.nextCount); });
        }
        patch.touch(series, stamp);
    }
    return patch.text();
}

}  // namespace ek::vdir
