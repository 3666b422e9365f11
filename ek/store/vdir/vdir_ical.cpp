#include "ek/store/vdir/vdir_ical.h"
#include "ek/store/vdir/vdir_item.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <span>

#include <unicode/ucal.h>

#include "ek/options.h"
#include "ek/output.h"

namespace ek::vdir {
namespace {

// A libical error (a bad argument, memory running out) must come back as a
// result the store checks, never end the run: said again wherever a reading
// begins (a parse, a new item, a zone), whatever set it otherwise.
void errorsReturn() { icalerror_set_errors_are_fatal(0); }

// libical takes time quadratic in the length of an unfolded line (a 3 MB line
// costs it a second), so one enormous line would stall every read. The parser
// undoes folding byte for byte, so folding long lines first changes nothing
// but the time.
constexpr size_t longestLine = 4096;

bool hasLongLines(const std::string& text) {
    size_t length = 0;
    for (char c : text) {
        length = c == '\n' ? 0 : length + 1;
        if (length > longestLine) return true;
    }
    return false;
}

std::string withLongLinesFolded(const std::string& text) {
    std::string folded;
    folded.reserve(text.size() + text.size() / longestLine * 3);
    size_t length = 0;
    for (char c : text) {
        if (length >= longestLine && c != '\r' && c != '\n') {
            folded += "\r\n ";
            length = 1;
        }
        folded += c;
        length = c == '\n' ? 0 : length + 1;
    }
    return folded;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The texts read from items, whose spaces and tabs at either end libical
// would drop: it trims every value as it parses, where the peers keep them.
constexpr std::string_view keptTexts[] = {"SUMMARY", "LOCATION", "DESCRIPTION"};
// Dates and times that other writers give a stray "Z" after a date.
constexpr std::string_view dateProperties[] = {"DTSTART", "DTEND", "RDATE", "EXDATE", "RECURRENCE-ID"};
// Marks a text whose value was wrapped in escaped commas before parsing, so
// that libical trims nothing from it; the commas come off again afterwards.
constexpr const char* wrappedText = "X-TOVRIN-WRAPPED";

bool namedOneOf(std::string_view name, std::span<const std::string_view> names) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view one) { return equalIgnoringAsciiCase(name, one); });
}

// One content line as libical unfolds it: each line break with the space or
// tab after it removed, and the final line break.
std::string unfolded(std::string_view lines) {
    std::string line;
    for (size_t at = 0; at < lines.size();) {
        size_t end = std::min(lines.find('\n', at), lines.size());
        size_t stop = end > at && lines[end - 1] == '\r' ? end - 1 : end;
        size_t from = at == 0 ? at : at + 1;
        if (from < stop) line.append(lines.substr(from, stop - from));
        at = end + 1;
    }
    return line;
}

// Where a content line's value starts: after the first colon outside quotes.
size_t valueStart(std::string_view line) {
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"') quoted = !quoted;
        if (line[i] == ':' && !quoted) return i + 1;
    }
    return std::string_view::npos;
}

// A content line of the kinds above as libical should see it, or nothing
// when it can read the line as it is.
std::optional<std::string> rewritten(const std::string& line, std::string_view name) {
    size_t start = valueStart(line);
    if (start == std::string::npos) return std::nullopt;
    std::string_view value = std::string_view(line).substr(start);
    if (namedOneOf(name, keptTexts)) {
        if (value.empty() || (!isBlank(value.front()) && !isBlank(value.back()))) return std::nullopt;
        return std::string(name) + ";" + wrappedText + "=1" + line.substr(name.size(), start - name.size()) + "\\," +
               std::string(value) + "\\,";
    }
    // A date with a stray "Z" (Google writes RDATE:20131210Z) is that date.
    std::string dates = line.substr(0, start);
    bool changed = false;
    for (size_t at = start; at <= line.size();) {
        size_t end = std::min(line.find(',', at), line.size());
        std::string_view one = std::string_view(line).substr(at, end - at);
        bool strayZ = one.size() == 9 && (one[8] == 'Z' || one[8] == 'z') &&
                      std::all_of(one.begin(), one.end() - 1, [](char c) { return c >= '0' && c <= '9'; });
        if (strayZ) one.remove_suffix(1);
        changed |= strayZ;
        dates.append(one);
        if (end < line.size()) dates += ',';
        at = end + 1;
    }
    if (!changed) return std::nullopt;
    return dates;
}

// The item's text with the lines that libical would misread rewritten;
// nothing when it reads every line as it is.
struct Prepared {
    std::optional<std::string> text;
    bool wrapped = false;  // some text needs unwrapping once parsed
};

Prepared prepared(const std::string& text) {
    std::string result;
    size_t copied = 0;
    bool wrapped = false;
    for (size_t at = 0; at < text.size();) {
        size_t begin = at;
        size_t firstEnd = std::min(text.find('\n', at), text.size());
        do {  // a logical line runs on through the lines that start with a space or tab
            at = std::min(text.find('\n', at), text.size()) + 1;
        } while (at < text.size() && isBlank(text[at]));
        std::string_view first = std::string_view(text).substr(begin, firstEnd - begin);
        std::string_view name = first.substr(0, std::min(first.find_first_of(";:"), first.size()));
        if (!namedOneOf(name, keptTexts) && !namedOneOf(name, dateProperties)) continue;
        std::string line = unfolded(std::string_view(text).substr(begin, std::min(at, text.size()) - begin));
        auto replacement = rewritten(line, name);
        if (!replacement) continue;
        wrapped |= namedOneOf(name, keptTexts);
        result.append(text, copied, begin - copied);
        result += *replacement + "\r\n";
        copied = std::min(at, text.size());
    }
    if (copied == 0) return {};
    result.append(text, copied);
    return {std::move(result), wrapped};
}

// Takes the escaped commas off the texts that were wrapped in them.
void unwrapTexts(icalcomponent* component) {
    for (icalproperty* property = icalcomponent_get_first_property(component, ICAL_ANY_PROPERTY); property;
         property = icalcomponent_get_next_property(component, ICAL_ANY_PROPERTY)) {
        icalparameter* mark = icalproperty_get_first_parameter(property, ICAL_X_PARAMETER);
        while (mark && std::string_view(icalparameter_get_xname(mark) ? icalparameter_get_xname(mark) : "") != wrappedText) {
            mark = icalproperty_get_next_parameter(property, ICAL_X_PARAMETER);
        }
        if (!mark) continue;
        icalproperty_remove_parameter_by_ref(property, mark);
        icalvalue* value = icalproperty_get_value(property);
        if (!value || icalvalue_isa(value) != ICAL_TEXT_VALUE) continue;
        std::string text = icalvalue_get_text(value) ? icalvalue_get_text(value) : "";
        if (text.size() >= 2 && text.front() == ',' && text.back() == ',') {
            icalvalue_set_text(value, text.substr(1, text.size() - 2).c_str());
        }
    }
    for (icalcomponent* child = icalcomponent_get_first_component(component, ICAL_ANY_COMPONENT); child;
         child = icalcomponent_get_next_component(component, ICAL_ANY_COMPONENT)) {
        unwrapTexts(child);
    }
}

// libical's parser prints some warnings to standard error ("Encountered END
// before BEGIN"), where a run that succeeds writes nothing; while it parses,
// standard error is /dev/null. (libical is used on one thread at a time.)
icalcomponent* parsedQuietly(const char* text) {
    static const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    int original = null < 0 ? -1 : ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (original < 0) return icalparser_parse_string(text);
    std::fflush(stderr);
    ::dup2(null, STDERR_FILENO);
    icalcomponent* root = icalparser_parse_string(text);
    ::dup2(original, STDERR_FILENO);
    ::close(original);
    return root;
}

}  // namespace

bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [&](char x, char y) { return lower(x) == lower(y); });
}

Component parseCalendar(const std::string& text) {
    errorsReturn();
    Prepared rewrite = prepared(text);
    const std::string* source = rewrite.text ? &*rewrite.text : &text;
    std::string folded;
    if (hasLongLines(*source)) source = &(folded = withLongLinesFolded(*source));
    Component root(parsedQuietly(source->c_str()));
    if (root && rewrite.wrapped) unwrapTexts(root.get());
    if (root && icalcomponent_isa(root.get()) != ICAL_VCALENDAR_COMPONENT) {
        // Several VCALENDARs in one file come back under an XROOT: take the
        // first. One inside another component is none of the file's.
        if (icalcomponent_isa(root.get()) != ICAL_XROOT_COMPONENT) return nullptr;
        icalcomponent* first = icalcomponent_get_first_component(root.get(), ICAL_VCALENDAR_COMPONENT);
        if (!first) return nullptr;
        icalcomponent_remove_component(root.get(), first);
        return Component(first);
    }
    return root;
}

std::optional<std::string> textProperty(icalcomponent* component, icalproperty_kind kind) {
    icalproperty* property = icalcomponent_get_first_property(component, kind);
    if (!property) return std::nullopt;
    const char* value = icalproperty_get_value_as_string(property);
    if (!value) return std::nullopt;
    // get_value_as_string gives the escaped form; the typed value unescapes.
    icalvalue* typed = icalproperty_get_value(property);
    if (typed && icalvalue_isa(typed) == ICAL_TEXT_VALUE) value = icalvalue_get_text(typed);
    return validUtf8(value ? value : "");
}

std::optional<std::string> storable(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string result = validUtf8(*text);
    size_t to = 0;
    for (size_t from = 0; from < result.size(); ++from) {
        if (result[from] != '\r') result[to++] = result[from];
        else if (from + 1 == result.size() || result[from + 1] != '\n') result[to++] = '\n';
    }
    result.resize(to);
    return result;
}

namespace {

// Whether a VTIMEZONE defines its zone: Outlook and Exchange sometimes write
// one with a name and nothing else. An offset of a day or more is no offset
// RFC 5545 allows (its hours run to 23), though libical takes it as written:
// a zone so defined is none, and its times are read as its name alone tells.
// Every quick look at an item's days counts on local days lying within one
// of UTC's.
bool isComplete(icaltimezone* zone) {
    icalcomponent* definition = icaltimezone_get_component(zone);
    if (!definition) return false;
    int observances = 0;
    for (icalcomponent* part = icalcomponent_get_first_component(definition, ICAL_ANY_COMPONENT); part;
         part = icalcomponent_get_next_component(definition, ICAL_ANY_COMPONENT)) {
        icalcomponent_kind kind = icalcomponent_isa(part);
        if (kind != ICAL_XSTANDARD_COMPONENT && kind != ICAL_XDAYLIGHT_COMPONENT) continue;
        for (icalproperty_kind needed : {ICAL_DTSTART_PROPERTY, ICAL_TZOFFSETFROM_PROPERTY, ICAL_TZOFFSETTO_PROPERTY}) {
            if (!icalcomponent_get_first_property(part, needed)) return false;
        }
        constexpr int day = 86400;
        if (std::abs(icalproperty_get_tzoffsetfrom(icalcomponent_get_first_property(part, ICAL_TZOFFSETFROM_PROPERTY))) >= day ||
            std::abs(icalproperty_get_tzoffsetto(icalcomponent_get_first_property(part, ICAL_TZOFFSETTO_PROPERTY))) >= day)
            return false;
        ++observances;
    }
    return observances > 0;
}

// The zone a name without a usable definition stands for: a Windows name
// (Outlook, Exchange) through ICU's table of them, or a zone database name
// behind a prefix (Thunderbird's /mozilla.org/20070129_1/Europe/Berlin).
icaltimezone* zoneNamedBy(std::string_view tzid) {
    std::array<UChar, 128> windows{}, id{};
    if (tzid.size() < windows.size() && std::all_of(tzid.begin(), tzid.end(), [](char c) { return c > 0; })) {
        std::copy(tzid.begin(), tzid.end(), windows.begin());
        UErrorCode status = U_ZERO_ERROR;
        int32_t length = ucal_getTimeZoneIDForWindowsID(windows.data(), int32_t(tzid.size()), nullptr, id.data(),
                                                        int32_t(id.size()), &status);
        if (U_SUCCESS(status) && length > 0 && length < int32_t(id.size())) {
            std::string name(id.begin(), id.begin() + length);
            if (icaltimezone* zone = builtinZone(name)) return zone;
        }
    }
    // A zone database name has one to three parts (America/Argentina/Salta):
    // the longest that follows a slash and names a zone.
    std::array<size_t, 3> starts{};
    size_t found = 0;
    for (size_t end = tzid.size(); found < starts.size() && end > 0;) {
        size_t slash = tzid.rfind('/', end - 1);
        if (slash == std::string_view::npos) break;
        starts[found++] = slash + 1;
        end = slash;
    }
    while (found > 0) {
        std::string name(tzid.substr(starts[--found]));
        if (icaltimezone* zone = builtinZone(name)) return zone;
    }
    return nullptr;
}

// The zone database's zone of that name, also in libical's own form
// (/freeassociation.sourceforge.net/Europe/Berlin, the zone at its end).
icaltimezone* databaseZone(std::string_view tzid) {
    if (icaltimezone* zone = builtinZone(tzid)) return zone;
    constexpr std::string_view prefix = "/freeassociation.sourceforge.net/";
    if (tzid.starts_with(prefix) && builtinZone(tzid.substr(prefix.size())))
        return icaltimezone_get_builtin_timezone_from_tzid(std::string(tzid).c_str());
    return nullptr;
}

}  // namespace

icaltimezone* builtinZone(std::string_view name) {
    errorsReturn();
    // The characters of zone names (America/Port-au-Prince, Etc/GMT+5): no
    // dot, so no way up and out of the directory.
    constexpr std::string_view plain = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/_+-";
    if (name.empty() || name.find_first_not_of(plain) != std::string_view::npos) return nullptr;
    return icaltimezone_get_builtin_timezone(std::string(name).c_str());
}

icaltimezone* zoneOf(icalproperty* property, icalcomponent* calendar) {
    icalparameter* parameter = icalproperty_get_first_parameter(property, ICAL_TZID_PARAMETER);
    const char* tzid = parameter ? icalparameter_get_tzid(parameter) : nullptr;
    if (!tzid || !*tzid) return nullptr;
    // The zone database is far cheaper than rebuilding the item's VTIMEZONE.
    if (icaltimezone* zone = databaseZone(tzid)) return zone;
    if (icaltimezone* zone = calendar ? icalcomponent_get_timezone(calendar, tzid) : nullptr; zone && isComplete(zone)) {
        return zone;
    }
    return zoneNamedBy(tzid);
}

icaltimezone* zoneNamed(std::string_view tzid) {
    if (icaltimezone* zone = databaseZone(tzid)) return zone;
    return zoneNamedBy(tzid);
}

icaltimetype timeOf(icalproperty* property, icalcomponent* calendar) {
    icalvalue* value = icalproperty_get_value(property);
    if (!value) return icaltime_null_time();
    icaltimetype time = icalvalue_isa(value) == ICAL_PERIOD_VALUE ? icalvalue_get_period(value).start
                                                                  : icalvalue_get_datetime(value);
    if (!icaltime_is_utc(time) && !time.is_date) {
        if (icaltimezone* zone = zoneOf(property, calendar)) time = icaltime_set_timezone(&time, zone);
    }
    return time;
}

std::optional<icaltimetype> timeProperty(icalcomponent* component, icalproperty_kind kind, icalcomponent* calendar) {
    icalproperty* property = icalcomponent_get_first_property(component, kind);
    if (!property) return std::nullopt;
    icaltimetype time = timeOf(property, calendar);
    if (icaltime_is_null_time(time) || !isRealTime(time)) return std::nullopt;
    return time;
}

int dayNumber(const icaltimetype& time) {
    using namespace std::chrono;
    return sys_days{year{time.year} / month{unsigned(time.month)} / day{unsigned(time.day)}}.time_since_epoch().count();
}

long long wallClock(const icaltimetype& time) {
    using namespace std::chrono;
    long long days = sys_days{year{time.year} / month{unsigned(time.month)} / day{unsigned(time.day)}}.time_since_epoch().count();
    return days * 86400 + (time.is_date ? 0 : time.hour * 3600 + time.minute * 60 + time.second);
}

namespace {

// The instant of a wall time in a zone as RFC 5545 reads it (3.3.5). (libical
// gives the second of two, and for a skipped time the offset from after the
// change.)
Instant zonedInstant(const icaltimetype& time, icaltimezone* zone) {
    return wallTimeInstant(wallClock(time), [zone](long long utc) -> long long {
        icaltimetype at = icaltime_from_timet_with_zone(std::time_t(utc), 0, icaltimezone_get_utc_timezone());
        int daylight = 0;
        return icaltimezone_get_utc_offset_of_utc_time(zone, &at, &daylight);
    });
}

}  // namespace

Instant instantOf(const icaltimetype& time) {
    if (time.is_date) return localTime(time.year, time.month, time.day);
    if (!time.zone) return localTime(time.year, time.month, time.day, time.hour, time.minute, time.second);
    if (icaltime_is_utc(time)) return Instant{std::chrono::seconds{wallClock(time)}};
    return zonedInstant(time, const_cast<icaltimezone*>(time.zone));
}

}  // namespace ek::vdir

namespace ek::vdir {

icaltimetype timeAt(Instant instant, const icaltimetype& like) {
    std::time_t t = instant.time_since_epoch().count();
    if (like.zone) {
        // libical gives the zone's wall clock but leaves the value marked as UTC.
        icaltimetype time = icaltime_from_timet_with_zone(t, like.is_date, const_cast<icaltimezone*>(like.zone));
        time.zone = like.zone;
        return time;
    }
    std::tm local{};
    localtime_r(&t, &local);
    icaltimetype time = like.is_date ? icaltime_null_date() : icaltime_null_time();
    time.year = local.tm_year + 1900;
    time.month = local.tm_mon + 1;
    time.day = local.tm_mday;
    if (!like.is_date) {
        time.hour = local.tm_hour;
        time.minute = local.tm_min;
        time.second = local.tm_sec;
    }
    return time;
}

bool isRealTime(const icaltimetype& time) {
    using namespace std::chrono;
    if (!year_month_day{year{time.year}, month{unsigned(time.month)}, day{unsigned(time.day)}}.ok()) return false;
    return time.is_date || (time.hour >= 0 && time.hour < 24 && time.minute >= 0 && time.minute < 60 &&
                            time.second >= 0 && time.second <= 60);
}

bool filtersDaysBeneathADay(const icalrecurrencetype& rule) {
    bool belowDay = rule.freq == ICAL_SECONDLY_RECURRENCE || rule.freq == ICAL_MINUTELY_RECURRENCE ||
                    rule.freq == ICAL_HOURLY_RECURRENCE;
    return belowDay && (rule.by_month[0] != ICAL_RECURRENCE_ARRAY_MAX || rule.by_month_day[0] != ICAL_RECURRENCE_ARRAY_MAX ||
                        rule.by_year_day[0] != ICAL_RECURRENCE_ARRAY_MAX || rule.by_week_no[0] != ICAL_RECURRENCE_ARRAY_MAX);
}

// The UNTIL of a zoned series as its writer meant it: a UTC time exactly; a
// floating time or a date on the series' wall clock (a date from its midnight).
Instant untilOf(icaltimetype until, const icaltimetype& start) {
    if (!icaltime_is_utc(until)) {
        until.is_date = 0;
        until.zone = start.zone;
    }
    return instantOf(until);
}

bool stepRule(const icalrecurrencetype& rule, const icaltimetype& first, int steps,
              const std::function<bool(const icaltimetype&)>& each) {
    if (rule.freq == ICAL_NO_RECURRENCE || filtersDaysBeneathADay(rule)) return true;
    // libical steps a zoned start through UTC and drifts by the daylight-saving
    // hour: step the wall clock, read each wall time in the zone, and compare
    // UNTIL as an instant.
    icalrecurrencetype wallRule = rule;
    icaltimetype wall = first;
    std::optional<Instant> until;
    if (first.zone && !first.is_date) {
        wall.zone = nullptr;
        if (!icaltime_is_null_time(rule.until)) until = untilOf(rule.until, first), wallRule.until = icaltime_null_time();
    }
    icalrecur_iterator* iterator = icalrecur_iterator_new(wallRule, wall);
    if (!iterator) return true;
    bool ended = false;
    for (int step = 0; step < steps && !ended; ++step) {
        icaltimetype time = icalrecur_iterator_next(iterator);
        if (!icaltime_is_null_time(time)) time.zone = wall.is_date ? nullptr : first.zone;
        ended = icaltime_is_null_time(time) || (until && instantOf(time) > *until) || !each(time);
    }
    icalrecur_iterator_free(iterator);
    return ended;
}

Component newCalendar() {
    errorsReturn();
    Component calendar(icalcomponent_new(ICAL_VCALENDAR_COMPONENT));
    if (!calendar || !added(calendar.get(), icalproperty_new_version("2.0")) ||
        !added(calendar.get(), icalproperty_new_prodid("-//tovrin//tovrin-ek//EN")))
        return nullptr;
    return calendar;
}

bool added(icalcomponent* component, icalproperty* property) {
    if (!property) return false;
    icalcomponent_add_property(component, property);
    return true;
}

std::optional<std::string> serialized(icalcomponent* component) {
    char* text = icalcomponent_as_ical_string_r(component);
    if (!text) return std::nullopt;
    std::string result = text;
    icalmemory_free_buffer(text);
    return result;
}

std::optional<Instant> componentsInstant(const DateComponents& components) {
    using namespace std::chrono;
    year_month_day day{year{components.year}, month{unsigned(components.month)}, std::chrono::day{unsigned(components.day)}};
    int hour = components.hour.value_or(0), minute = components.minute.value_or(0), second = components.second.value_or(0);
    if (!day.ok() || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60) return std::nullopt;
    if (components.timeZone == "UTC") return sys_days{day} + hours{hour} + minutes{minute} + seconds{second};
    if (icaltimezone* zone = builtinZone(components.timeZone)) {
        icaltimetype time = icaltime_null_time();
        time.year = components.year, time.month = components.month, time.day = components.day;
        time.hour = hour, time.minute = minute, time.second = second;
        time.zone = zone;
        return instantOf(time);  // as every zoned time is read: of two the first, a skipped one moved forward
    }
    // No zone, or one this machine does not know: the local time zone.
    return localTime(components.year, components.month, components.day, hour, minute, second);
}

bool knowsZone(std::string_view tzid) { return zoneNamed(tzid) != nullptr; }

}  // namespace ek::vdir
