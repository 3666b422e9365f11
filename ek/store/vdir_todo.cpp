#include "ek/store/vdir_todo.h"

#include <cstdio>
#include <vector>

#include "ek/output.h"
#include "ek/store/vdir_ical.h"

namespace ek::vdir {
namespace {

constexpr const char* prodid = "-//tovrin//tovrin-ek//EN";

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
    if (!due.timeZone.empty() && due.timeZone != "UTC")
        icalproperty_add_parameter(property, icalparameter_new_tzid(due.timeZone.c_str()));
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

// The property name of a content line, and its value when it is BEGIN or END, both upper-cased.
std::pair<std::string, std::string> nameAndValue(std::string_view line) {
    std::string unfolded;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\r' && i + 1 < line.size() && line[i + 1] == '\n') continue;
        if (line[i] == '\n') {
            ++i;  // the fold's space or tab goes with it
            continue;
        }
        unfolded += line[i];
    }
    size_t nameEnd = unfolded.find_first_of(";:");
    std::string name = upper(std::string_view(unfolded).substr(0, nameEnd));
    if ((name != "BEGIN" && name != "END") || nameEnd == std::string::npos) return {name, ""};
    std::string value = upper(std::string_view(unfolded).substr(nameEnd + 1));
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) value.pop_back();
    return {name, value};
}

}  // namespace

std::string newTodoText(const Reminder& reminder, const std::string& uid, Instant now) {
    Component calendar(icalcomponent_vanew(ICAL_VCALENDAR_COMPONENT, icalproperty_new_version("2.0"),
                                           icalproperty_new_prodid(prodid), nullptr));
    icalcomponent* todo = icalcomponent_vanew(ICAL_VTODO_COMPONENT, icalproperty_new_uid(uid.c_str()),
                                              icalproperty_new_dtstamp(utcTime(now)),
                                              icalproperty_new_created(utcTime(now)), nullptr);
    // Empty texts are left out: an empty SUMMARY or DESCRIPTION is read back
    // as an error by libical, and absent texts read as empty anyway.
    if (reminder.title && !reminder.title->empty())
        icalcomponent_add_property(todo, icalproperty_new_summary(storable(reminder.title)->c_str()));
    if (reminder.notes && !reminder.notes->empty())
        icalcomponent_add_property(todo, icalproperty_new_description(storable(reminder.notes)->c_str()));
    if (reminder.due) icalcomponent_add_property(todo, dueProperty(*reminder.due));
    icalcomponent_add_property(todo, icalproperty_new_status(ICAL_STATUS_NEEDSACTION));
    icalcomponent_add_component(calendar.get(), todo);
    char* text = icalcomponent_as_ical_string_r(calendar.get());
    std::string result(text);
    icalmemory_free_buffer(text);
    return result;
}

std::optional<std::string> completedTodoText(std::string_view text, Instant now) {
    // libical would re-serialise the whole file, dropping unknown parameters
    // and properties that other clients rely on, so the lines are patched here.
    std::vector<std::string_view> lines = contentLines(text);
    std::string stamp = utcText(now);
    struct Change {
        const char* name;
        std::string value;
        bool present = false;
    };
    Change changes[] = {{"STATUS", "COMPLETED"}, {"COMPLETED", stamp}, {"PERCENT-COMPLETE", "100"},
                        {"LAST-MODIFIED", stamp}, {"DTSTAMP", stamp}};

    // The first VTODO directly inside a VCALENDAR: its BEGIN, its END, where
    // new properties go (before its first sub-component, such as a VALARM),
    // and which of its own lines a change replaces.
    size_t begin = 0, end = 0, insertAt = 0;
    std::vector<Change*> replaced(lines.size(), nullptr);
    std::vector<std::string> open;
    for (size_t i = 0; i < lines.size() && !end; ++i) {
        auto [name, value] = nameAndValue(lines[i]);
        if (!begin) {
            if (name == "BEGIN" && value == "VTODO" && open.size() == 1 && open[0] == "VCALENDAR") begin = i + 1;
            else if (name == "BEGIN") open.push_back(value);
            else if (name == "END" && !open.empty()) open.pop_back();
        } else if (name == "BEGIN") {
            if (!insertAt) insertAt = i;
            open.push_back(value);
        } else if (name == "END" && open.size() > 1) {
            open.pop_back();
        } else if (name == "END") {
            end = i;
            if (!insertAt) insertAt = i;
        } else if (open.size() == 1) {
            for (Change& change : changes) {
                if (name == change.name) replaced[i] = &change, change.present = true;
            }
        }
    }
    if (!end) return std::nullopt;

    std::string result;
    result.reserve(text.size() + 160);
    auto put = [&result](const Change& change, std::string_view eol) {
        result.append(change.name).append(":").append(change.value).append(eol);
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i == insertAt) {
            // New lines take the line ends the VTODO already uses.
            for (const Change& change : changes) {
                if (!change.present) put(change, lineEnd(lines[begin - 1]));
            }
        }
        if (replaced[i]) put(*replaced[i], lineEnd(lines[i]));
        else result += lines[i];
    }
    return result;
}

}  // namespace ek::vdir
