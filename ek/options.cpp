#include "ek/options.h"

#include <algorithm>
#include <charconv>
#include <ctime>

#include "ek/output.h"

namespace ek {
namespace {

using namespace std::chrono;

// Reads exactly `count` decimal digits at `at`; the whole field or nothing.
std::optional<int> digits(std::string_view text, size_t at, size_t count) {
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

bool separatorAt(std::string_view text, size_t at, char separator) {
    return at < text.size() && text[at] == separator;
}

std::optional<year_month_day> dayAt(std::string_view text) {
    auto y = digits(text, 0, 4), m = digits(text, 5, 2), d = digits(text, 8, 2);
    if (!y || !m || !d || !separatorAt(text, 4, '-') || !separatorAt(text, 7, '-')) return std::nullopt;
    year_month_day day{year{*y}, month{unsigned(*m)}, std::chrono::day{unsigned(*d)}};
    if (!day.ok()) return std::nullopt;
    return day;
}

// yyyy-MM-ddTHH:mm:ss followed by Z or an offset ±HH:mm, and nothing else.
std::optional<Instant> isoDate(std::string_view text) {
    auto day = dayAt(text);
    if (!day || !separatorAt(text, 10, 'T')) return std::nullopt;
    auto h = digits(text, 11, 2), m = digits(text, 14, 2), s = digits(text, 17, 2);
    if (!h || !m || !s || !separatorAt(text, 13, ':') || !separatorAt(text, 16, ':')) return std::nullopt;
    if (*h > 23 || *m > 59 || *s > 59) return std::nullopt;
    Instant local = sys_days{*day} + hours{*h} + minutes{*m} + seconds{*s};
    std::string_view zone = text.substr(19);
    if (zone == "Z") return local;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
    auto zh = digits(zone, 1, 2), zm = digits(zone, 4, 2);
    if (!zh || !zm || *zh > 23 || *zm > 59) return std::nullopt;
    seconds offset = hours{*zh} + minutes{*zm};
    return zone[0] == '+' ? local - offset : local + offset;
}

// Appends the number as printf's "%0<width>d" writes it: the sign, then
// zeros up to `width` characters in all. A long answer writes three
// timestamps an event, which printf's generality makes a good part of its cost.
void appendNumber(std::string& text, long value, int width) {
    unsigned long magnitude = value < 0 ? 0ul - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    char digits[24];
    char* end = std::to_chars(digits, digits + sizeof digits, magnitude).ptr;
    if (value < 0) text += '-';
    text.append(size_t(std::max<long>(0, width - (value < 0) - (end - digits))), '0');
    text.append(digits, end);
}

std::string isoString(Instant date) {
    auto day = floor<days>(date);
    year_month_day ymd{day};
    hh_mm_ss time{date - day};
    if (int y = int(ymd.year()); y >= 0 && y <= 9999) {
        // The common case written in place, digit by digit.
        char text[] = "0000-00-00T00:00:00Z";
        auto put = [&text](size_t at, unsigned value, int width) {
            for (size_t i = at + size_t(width); i > at; value /= 10) text[--i] = char('0' + value % 10);
        };
        put(0, unsigned(y), 4);
        put(5, unsigned(ymd.month()), 2);
        put(8, unsigned(ymd.day()), 2);
        put(11, unsigned(time.hours().count()), 2);
        put(14, unsigned(time.minutes().count()), 2);
        put(17, unsigned(time.seconds().count()), 2);
        return std::string(text, sizeof text - 1);
    }
    std::string text;
    text.reserve(20);
    appendNumber(text, int(ymd.year()), 4);
    text += '-';
    appendNumber(text, long(unsigned(ymd.month())), 2);
    text += '-';
    appendNumber(text, long(unsigned(ymd.day())), 2);
    text += 'T';
    appendNumber(text, long(time.hours().count()), 2);
    text += ':';
    appendNumber(text, long(time.minutes().count()), 2);
    text += ':';
    appendNumber(text, long(time.seconds().count()), 2);
    text += 'Z';
    return text;
}

std::optional<Instant> dayDate(std::string_view text) {
    auto day = dayAt(text);
    if (!day || text.size() != 10) return std::nullopt;
    return localMidnight(int(day->year()), int(unsigned(day->month())), int(unsigned(day->day())));
}

std::string dayString(Instant date) {
    std::time_t t = date.time_since_epoch().count();
    std::tm local{};
    localtime_r(&t, &local);
    std::string text;
    text.reserve(10);
    appendNumber(text, long(local.tm_year) + 1900, 4);
    text += '-';
    appendNumber(text, local.tm_mon + 1, 2);
    text += '-';
    appendNumber(text, local.tm_mday, 2);
    return text;
}

}  // namespace

const DateFormatter isoFormatter{isoDate, isoString};
const DateFormatter dayFormatter{dayDate, dayString};

std::optional<std::string> option(std::string_view name, const std::vector<std::string>& arguments) {
    std::string key = "--" + std::string(name);
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] != key) continue;
        if (i + 1 == arguments.size()) return std::nullopt;
        return arguments[i + 1];
    }
    return std::nullopt;
}

Instant parseDate(const std::string& text) {
    if (auto date = isoFormatter.dateFromString(text)) return *date;
    if (auto date = dayFormatter.dateFromString(text)) return *date;
    fail("tovrin-ek: cannot parse date '" + text + "'");
}

std::optional<Instant> localMidnight(int year, int month, int day) {
    if (!year_month_day{std::chrono::year{year}, std::chrono::month{unsigned(month)}, std::chrono::day{unsigned(day)}}.ok())
        return std::nullopt;
    // A midnight that a change skips moves forward to the first instant that
    // exists, still on the same day; of two midnights the day starts at the first.
    return localTime(year, month, day);
}

Instant localTime(int year, int month, int day, int hour, int minute, int second) {
    // Fields out of range carry over, as mktime carries them. (mktime itself
    // gives the second of two times, and moves a time back over a change of
    // standard offset.)
    year_month first = std::chrono::year{year} / 1;
    first += months{month - 1};
    long long wall = (sys_days{first / 1} + days{day - 1}).time_since_epoch().count() * 86400LL + hour * 3600LL +
                     minute * 60LL + second;
    return wallTimeInstant(wall, [](long long utc) {
        std::time_t t = utc;
        std::tm local{};
        return localtime_r(&t, &local) ? (long long)local.tm_gmtoff : 0LL;
    });
}

Instant wallTimeInstant(long long wall, const std::function<long long(long long utc)>& offsetAt) {
    // The offsets a day either side of the wall time: a change between them
    // makes it occur twice, or not at all.
    long long before = offsetAt(wall - 86400), after = offsetAt(wall + 86400);
    long long early = wall - before, late = wall - after;
    if (before != after) {
        bool earlyHolds = offsetAt(early) == before, lateHolds = offsetAt(late) == after;
        if (earlyHolds && lateHolds) early = std::min(early, late);
        else if (lateHolds) early = late;
    }
    // In seconds throughout: the system clock's nanoseconds end in 2262.
    return Instant{seconds{early}};
}

}  // namespace ek
