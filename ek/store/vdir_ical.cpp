/*
 * Bridges libical and the store's own types: it turns item text into a component tree, reads texts
 * and times out of its properties, converts times to instants and back, and writes a tree out as
 * text. A time is read by timeProperty, which has timeOf fetch the value and zoneOf find its zone,
 * and which drops dates that don't exist; instantOf then places the result on the time line. The
 * zone a time points to may belong to the parsed calendar, so the tree must outlive the times read
 * from it.
 */
#include "ek/store/vdir_ical.h"

#include <ctime>

#include "ek/options.h"
#include "ek/output.h"

namespace ek::vdir {
namespace {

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
        // A line end is never pushed onto a line of its own, so a line of exactly 4096 bytes
        // before its CRLF stays whole. One of 5000 bytes becomes 4096, then a fold and the other
        // 904.
        if (length >= longestLine && c != '\r' && c != '\n') {
            folded += "\r\n ";
            // The space that opens the continuation counts towards its length.
            length = 1;
        }
        folded += c;
        length = c == '\n' ? 0 : length + 1;
    }
    return folded;
}

}  // namespace

Component parseCalendar(const std::string& text) {
    std::string folded;
    if (hasLongLines(text)) folded = withLongLinesFolded(text);
    Component root(icalparser_parse_string(folded.empty() ? text.c_str() : folded.c_str()));
    if (root && icalcomponent_isa(root.get()) != ICAL_VCALENDAR_COMPONENT) {
        // Several VCALENDARs in one file come back under an XROOT: take the first.
        icalcomponent* first = icalcomponent_get_first_component(root.get(), ICAL_VCALENDAR_COMPONENT);
        if (!first) return nullptr;
        // Detached first, because the root frees whatever it still holds when it goes out of scope
        // here.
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

// Line ends become a bare LF, in place: the CR of a CRLF is dropped and a lone CR turns into LF,
// so "a\r\nb\rc" gives "a\nb\nc". The result can be empty, which newItem stores as no property.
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

icaltimezone* zoneOf(icalproperty* property, icalcomponent* calendar) {
    icalparameter* parameter = icalproperty_get_first_parameter(property, ICAL_TZID_PARAMETER);
    const char* tzid = parameter ? icalparameter_get_tzid(parameter) : nullptr;
    if (!tzid || !*tzid) return nullptr;
    // The zone database is far cheaper than rebuilding the item's VTIMEZONE.
    if (icaltimezone* zone = icaltimezone_get_builtin_timezone(tzid)) return zone;
    if (icaltimezone* zone = icaltimezone_get_builtin_timezone_from_tzid(tzid)) return zone;
    return calendar ? icalcomponent_get_timezone(calendar, tzid) : nullptr;
}

icaltimetype timeOf(icalproperty* property, icalcomponent* calendar) {
    icalvalue* value = icalproperty_get_value(property);
    if (!value) return icaltime_null_time();
    // An RDATE may hold a period: its start is taken here, and addDates reads the end itself.
    icaltimetype time = icalvalue_isa(value) == ICAL_PERIOD_VALUE ? icalvalue_get_period(value).start
                                                                  : icalvalue_get_datetime(value);
    // A value in UTC keeps UTC even beside a TZID. A wall time whose zone isn't found keeps no
    // zone, and instantOf then reads it as local time.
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

// Days since 1970-01-01, so 2 January 1970 gives 1. Time of day and zone play no part.
int dayNumber(const icaltimetype& time) {
    using namespace std::chrono;
    return sys_days{year{time.year} / month{unsigned(time.month)} / day{unsigned(time.day)}}.time_since_epoch().count();
}

Instant instantOf(const icaltimetype& time) {
    if (time.zone && !time.is_date) {
        return Instant{std::chrono::seconds{icaltime_as_timet_with_zone(time, time.zone)}};
    }
    // A date starts on the local day even if it carries a zone.
    if (time.is_date) return localTime(time.year, time.month, time.day);
    return localTime(time.year, time.month, time.day, time.hour, time.minute, time.second);
}

}  // namespace ek::vdir

namespace ek::vdir {

// The reverse of instantOf. Only the zone and the date-or-time form of `like` matter, so a null
// date asks for the local day.
icaltimetype timeAt(Instant instant, const icaltimetype& like) {
    std::time_t t = instant.time_since_epoch().count();
    if (like.zone) {
        // libical gives the zone's wall clock but leaves the value marked as UTC.
        icaltimetype time = icaltime_from_timet_with_zone(t, like.is_date, const_cast<icaltimezone*>(like.zone));
        // Without this, 09:00 in a zone two hours ahead would be read back by instantOf as 09:00
        // UTC instead of 07:00.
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
    // Second 60 is let through for leap seconds.
    return time.is_date || (time.hour >= 0 && time.hour < 24 && time.minute >= 0 && time.minute < 60 &&
                            time.second >= 0 && time.second <= 60);
}

bool filtersDaysBeneathADay(const icalrecurrencetype& rule) {
    bool belowDay = rule.freq == ICAL_SECONDLY_RECURRENCE || rule.freq == ICAL_MINUTELY_RECURRENCE ||
                    rule.freq == ICAL_HOURLY_RECURRENCE;
    // A list whose first entry is ICAL_RECURRENCE_ARRAY_MAX is empty. Thus an hourly rule with
    // BYMONTH is caught, while a daily one with BYMONTH, or an hourly one with only BYDAY, is not.
    // Callers don't expand the rules caught.
    return belowDay && (rule.by_month[0] != ICAL_RECURRENCE_ARRAY_MAX || rule.by_month_day[0] != ICAL_RECURRENCE_ARRAY_MAX ||
                        rule.by_year_day[0] != ICAL_RECURRENCE_ARRAY_MAX || rule.by_week_no[0] != ICAL_RECURRENCE_ARRAY_MAX);
}

// False means only that the steps ran out first; true means the rule ended, `each` returned false,
// or the rule can't be walked and `each` was never called. The end shows only on the step after
// the last time: a rule with COUNT=3 gives false for 3 steps and true for 4.
bool stepRule(const icalrecurrencetype& rule, const icaltimetype& first, int steps,
              const std::function<bool(const icaltimetype&)>& each) {
    if (rule.freq == ICAL_NO_RECURRENCE || filtersDaysBeneathADay(rule)) return true;
    icalrecur_iterator* iterator = icalrecur_iterator_new(rule, first);
    if (!iterator) return true;
    bool ended = false;
    for (int step = 0; step < steps && !ended; ++step) {
        icaltimetype time = icalrecur_iterator_next(iterator);
        ended = icaltime_is_null_time(time) || !each(time);
    }
    icalrecur_iterator_free(iterator);
    return ended;
}

std::string serialized(icalcomponent* component) {
    // The _r variant hands over a buffer the caller must free, so the text is copied out first.
    char* text = icalcomponent_as_ical_string_r(component);
    std::string result = text ? text : "";
    icalmemory_free_buffer(text);
    return result;
}

}  // namespace ek::vdir
