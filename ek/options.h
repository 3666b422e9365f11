// Named options and the two date forms that every date option accepts and
// every printed date is written in.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ek/store/store.h"

namespace ek {

// A text form of instants: reads a whole text or gives nothing, and writes.
struct DateFormatter {
    std::optional<Instant> (*dateFromString)(std::string_view text);
    std::string (*stringFromDate)(Instant date);
};

// Internet date-time with a zone designator; written in UTC with "Z".
extern const DateFormatter isoFormatter;
// A day, yyyy-MM-dd, in the local time zone.
extern const DateFormatter dayFormatter;

// The argument after the first one equal to "--" + name, or nothing.
std::optional<std::string> option(std::string_view name, const std::vector<std::string>& arguments);

// The instant a date text names (iso first, then a local day); fails the run otherwise.
Instant parseDate(const std::string& text);

// The first instant of a local day; nothing for an invalid date.
std::optional<Instant> localMidnight(int year, int month, int day);

// The instant a local wall time names, read as zoned times are: in a
// daylight-saving gap it moves forward, and of two it is the first.
Instant localTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

// The instant of a wall time (its fields counted in seconds as if it were
// UTC) in a zone whose UTC offset at each instant `offsetAt` gives, as RFC
// 5545 reads it: a time that occurs twice is the first of the two, and one
// that a change skips takes the offset from before the change, so that it
// moves forward.
Instant wallTimeInstant(long long wall, const std::function<long long(long long utc)>& offsetAt);

}  // namespace ek
