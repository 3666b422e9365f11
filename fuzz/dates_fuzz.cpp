// The conversions between instants and the dates items hold, in the zones
// that try them hardest: wall times in a zone or floating, all-day days, new
// events and due dates written and read back.
//
// Input: the local zone, which conversion, then its numbers.
#include <cstdio>
#include <ctime>

#include "ek/options.h"
#include "ek/store/vdir/vdir_ical.h"
#include "ek/store/vdir/vdir_item.h"
#include "ek/store/vdir/vdir_todo.h"
#include "fuzz/fuzz_input.h"

namespace {

using namespace std::chrono;
using ek::Instant;
using ek::vdir::instantOf;
using ek::vdir::timeAt;

void check(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
}

const ek::vdir::Account account{"account", "Account", ek::SourceType::local, {}};
const ek::vdir::Collection collection{&account, "calendar", "Calendar"};
const ek::Calendar calendar{"account/calendar", "Calendar", ek::Source{"account", "Account"}, true};

Instant instantBetween(fuzz::Input& input, int firstYear, int lastYear) {
    long long first = sys_seconds{sys_days{year{firstYear} / 1 / 1}}.time_since_epoch().count();
    long long last = sys_seconds{sys_days{year{lastYear} / 1 / 1}}.time_since_epoch().count();
    return Instant{seconds{input.between(first, last)}};
}

icaltimetype wallTime(fuzz::Input& input, bool isDate) {
    icaltimetype time = isDate ? icaltime_null_date() : icaltime_null_time();
    time.year = int(input.between(1900, 2200));
    time.month = int(input.between(1, 12));
    time.day = int(input.between(1, 31));
    if (!isDate) {
        time.hour = int(input.between(0, 23));
        time.minute = int(input.between(0, 59));
        time.second = int(input.between(0, 59));
    }
    return time;
}

bool sameWallTime(const icaltimetype& a, const icaltimetype& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day && a.is_date == b.is_date &&
           (a.is_date || (a.hour == b.hour && a.minute == b.minute && a.second == b.second));
}

sys_days localDay(Instant instant) {
    std::time_t t = instant.time_since_epoch().count();
    std::tm local{};
    localtime_r(&t, &local);
    return sys_days{year{local.tm_year + 1900} / (local.tm_mon + 1) / local.tm_mday};
}

Instant midnight(sys_days day) {
    year_month_day date{day};
    return *ek::localMidnight(int(date.year()), int(unsigned(date.month())), int(unsigned(date.day())));
}

// Whether libical's copy of the zone's rules gives the system's UTC offsets
// around an instant. In places it does not: it drops São Paulo's change of
// February 2014, carries St John's summer time past 2037 an hour off, and
// ends Troll's summer time past 2037 at 03:00 UTC instead of 01:00.
bool zoneDataAgree(icaltimezone* zone, Instant at) {
    for (Instant t : {at - days{1}, at, at + days{1}}) {
        std::time_t utc = t.time_since_epoch().count();
        std::tm local{};
        localtime_r(&utc, &local);
        icaltimetype time = icaltime_from_timet_with_zone(utc, 0, icaltimezone_get_utc_timezone());
        int daylight = 0;
        if (icaltimezone_get_utc_offset_of_utc_time(zone, &time, &daylight) != local.tm_gmtoff) return false;
    }
    return true;
}

// A wall time, in a zone or floating, names an instant whose wall time is
// itself, or, when it does not exist, the first that does after it; and a
// zone's wall time names the same instant as the floating one read there.
void wallTimes(fuzz::Input& input, const char* localZone) {
    icaltimezone* zone = ek::vdir::builtinZone(localZone);
    icaltimetype floating = wallTime(input, false);
    if (!ek::vdir::isRealTime(floating)) return;
    icaltimetype zoned = floating;
    zoned.zone = zone;
    for (const icaltimetype& time : {floating, zoned}) {
        icaltimetype back = timeAt(instantOf(time), time);
        check(ek::vdir::isRealTime(back), "a wall time comes back as no real time");
        check(sameWallTime(timeAt(instantOf(back), back), back), "a wall time that exists does not come back");
        check(sameWallTime(back, time) || icaltime_compare(back, time) > 0, "a wall time that does not exist moves back");
    }
    // Both instants are looked at: past 2037 libical's copy of Troll's rules
    // changes the offset two hours after the system's, within the same day.
    if (zone && zoneDataAgree(zone, instantOf(floating)) && zoneDataAgree(zone, instantOf(zoned)))
        check(instantOf(zoned) == instantOf(floating), "the zone's wall time and the local one differ");
}

// A day starts at the first instant of the first day from it that exists.
void allDayStart(fuzz::Input& input) {
    icaltimetype day = wallTime(input, true);
    if (!ek::vdir::isRealTime(day)) return;
    Instant start = instantOf(day);
    check(icaltime_compare_date_only(timeAt(start, day), day) >= 0, "a day starts before it");
    check(icaltime_compare_date_only(timeAt(start - seconds{1}, day), day) < 0, "a day starts after its first instant");
}

// A new event reads back as written: a timed one exactly, an all-day one as
// the local days from its start's to its end's, an end at a local midnight
// after the start not adding its day.
void newEvent(fuzz::Input& input, bool allDay) {
    ek::Event event;
    event.allDay = allDay;
    event.startDate = instantBetween(input, 1950, 2100);
    event.endDate = *event.startDate + seconds{input.between(0, 40 * 86400)};
    if (input.byte() & 1) event.endDate = midnight(localDay(*event.endDate));  // ends on a midnight
    if (*event.endDate < *event.startDate) return;
    auto text = ek::vdir::newEventText(event, "uid");
    check(text.has_value(), "a new event cannot be written");
    std::vector<ek::Event> read;
    ek::vdir::readEvents(*text, collection, calendar, "account/calendar/uid", *event.startDate - days{3},
                         *event.endDate + days{3}, read);
    check(read.size() == 1 && read[0].allDay == allDay && read[0].eventIdentifier == "uid", "a new event does not read back");
    if (!allDay) {
        check(read[0].startDate == event.startDate && read[0].endDate == event.endDate, "a timed event moved");
        return;
    }
    sys_days first = localDay(*event.startDate), last = localDay(*event.endDate);
    if (*event.endDate > *event.startDate && midnight(last) == *event.endDate) last -= days{1};
    last = std::max(first, last);
    check(read[0].startDate == midnight(first), "an all-day event starts on another day");
    check(read[0].endDate == midnight(last + days{1}), "an all-day event ends on another day");
}

// A due date written reads back as the same day, time and zone.
void due(fuzz::Input& input, const char* localZone) {
    icaltimetype time = wallTime(input, false);
    ek::DateComponents due;
    due.year = time.year, due.month = time.month, due.day = time.day;
    if (input.byte() & 1) {
        due.hour = time.hour, due.minute = time.minute, due.second = time.second;
        unsigned kind = input.byte() % 3;
        due.timeZone = kind == 0 ? "" : kind == 1 ? "UTC" : localZone;
    }
    if (!ek::dateFromComponents(due)) return;
    ek::Reminder reminder;
    reminder.due = due;
    auto text = ek::vdir::newTodoText(reminder, "uid", Instant{});
    check(text.has_value(), "a new reminder cannot be written");
    auto read = ek::vdir::readReminder(*text, "account/list/uid", calendar);
    check(read && read->due, "a due date does not read back");
    const ek::DateComponents& back = *read->due;
    check(back.year == due.year && back.month == due.month && back.day == due.day && back.hour == due.hour &&
              back.minute == due.minute && back.second == due.second && back.timeZone == due.timeZone,
          "a due date reads back changed");
    if (due.hour && due.timeZone == localZone) {
        ek::DateComponents floating = due;
        floating.timeZone.clear();
        auto local = ek::dateFromComponents(floating);
        auto zoned = ek::dateFromComponents(due);
        if (icaltimezone* zone = ek::vdir::builtinZone(localZone);
            zone && zoneDataAgree(zone, *local) && zoneDataAgree(zone, *zoned))
            check(zoned == local, "a due time in the zone and the local one differ");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input input(data, size);
    const char* zone = fuzz::useLocalZone(input.byte());
    switch (input.byte() % 5) {
    case 0: wallTimes(input, zone); break;
    case 1: allDayStart(input); break;
    case 2: newEvent(input, false); break;
    case 3: newEvent(input, true); break;
    case 4: due(input, zone); break;
    }
    return 0;
}
