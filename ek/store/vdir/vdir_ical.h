// libical behind one wall: parsing items, reading times and texts. Only the
// vdir store includes this header.
#pragma once

#include <libical/ical.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ek/store/store.h"

namespace ek::vdir {

struct ComponentFree {
    void operator()(icalcomponent* component) const { icalcomponent_free(component); }
};
using Component = std::unique_ptr<icalcomponent, ComponentFree>;

// The VCALENDAR in an item file's text, or nothing when it is not iCalendar.
// Read as the peers read it: texts keep the spaces and tabs at their ends,
// and a date written with a stray "Z" is that date.
Component parseCalendar(const std::string& text);

// Names as iCalendar compares them: ASCII letters in either case.
bool equalIgnoringAsciiCase(std::string_view a, std::string_view b);

// A property's text value, unescaped, as valid UTF-8; nothing when absent.
std::optional<std::string> textProperty(icalcomponent* component, icalproperty_kind kind);

// The zone of the system's zone database of that name, or nothing. libical
// opens the file of that name below the database's directory, so only a
// plain zone name is looked up: "../../../../dev/stdin" in a stranger's TZID
// would read whatever lies outside, or block the run.
icaltimezone* builtinZone(std::string_view name);

// The zone a property's TZID names: the system's zone database first, then
// the item's own VTIMEZONE when it defines the zone, then the zone a Windows
// name or a prefixed zone database name stands for; nothing for UTC,
// floating, DATE or unknown zones.
icaltimezone* zoneOf(icalproperty* property, icalcomponent* calendar);

// The zone a TZID names as zoneOf() finds it without the item's VTIMEZONE,
// or nothing: a time so named never floats.
icaltimezone* zoneNamed(std::string_view tzid);

// A date or date-time property's value with its zone attached (libical's
// property getters leave it off).
icaltimetype timeOf(icalproperty* property, icalcomponent* calendar);

// A component's date or date-time property, as timeOf reads it; nothing when
// absent or not a real time.
std::optional<icaltimetype> timeProperty(icalcomponent* component, icalproperty_kind kind, icalcomponent* calendar);

// The days from 1970-01-01 to a value's calendar day.
int dayNumber(const icaltimetype& time);

// The instant a time names: exact for UTC, as RFC 5545 reads zoned times
// (the first of a time that occurs twice; a skipped time with the offset
// from before the change); floating times and DATE values in the local time
// zone (TZ).
Instant instantOf(const icaltimetype& time);

// A time's wall-clock reading in seconds, counted as if the clock were UTC:
// differences are durations on that wall clock.
long long wallClock(const icaltimetype& time);

// The wall-clock time at an instant in the frame of `like`: its zone, or the
// local time zone when it floats; a date when `like` is one.
icaltimetype timeAt(Instant instant, const icaltimetype& like);

// Whether the fields name a real day and time: libical takes month 13 or day
// 45 without complaint.
bool isRealTime(const icaltimetype& time);

// libical steps a rule finer than a day through every second, minute or hour
// that its month, month-day, year-day or week filters reject, all inside one
// call: FREQ=SECONDLY;BYMONTH=2;BYMONTHDAY=30 never returns, and a filter
// that matches once a year costs millions of steps. No calendar program
// writes such rules; an item carrying one keeps its other occurrences only.
bool filtersDaysBeneathADay(const icalrecurrencetype& rule);

// Steps a rule from the series' first start, on the wall clock of that
// start's zone, handing each start in order to `each` until it returns false
// or the rule ends; false when `steps` starts were handed without either.
// A rule that cannot be stepped (30 February, a filter beneath a day) has no
// start.
// The UNTIL of a zoned series as its writer meant it: a UTC time exactly; a
// floating time or a date on the series' wall clock (a date from its midnight).
Instant untilOf(icaltimetype until, const icaltimetype& start);

bool stepRule(const icalrecurrencetype& rule, const icaltimetype& first, int steps,
              const std::function<bool(const icaltimetype&)>& each);

// A VCALENDAR as every new item starts: VERSION 2.0 and the tool's PRODID;
// nothing when libical cannot make one.
Component newCalendar();

// Adds a property libical has made; false when it made none (it gives none
// when memory runs out), so that no item is written short of a property.
bool added(icalcomponent* component, icalproperty* property);

// The whole text of a component, as libical writes it: CRLF, folded lines;
// nothing when libical cannot write it.
std::optional<std::string> serialized(icalcomponent* component);

}  // namespace ek::vdir
