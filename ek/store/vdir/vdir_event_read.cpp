// Events read from an item file's text: every occurrence of a window,
// expanded by hand (libical's own expansion mishandles overrides and zoned
// RDATEs); and new events written the way the peers write them.
#include <algorithm>
#include <climits>
#include <map>
#include <numeric>
#include <tuple>
#include <unordered_map>

#include "ek/output.h"
#include "ek/store/vdir/vdir_files.h"
#include "ek/store/vdir/vdir_ical.h"
#include "ek/store/vdir/vdir_item.h"
#include "ek/store/vdir/vdir_store.h"
#include "ek/text.h"

namespace ek::vdir {
namespace {

using std::chrono::seconds;
constexpr seconds oneDay{86400};

// A rule may take this many steps before the window to reach it: enough for
// centuries of any sane rule, while a rule with a COUNT must be walked from
// its start, and a pathological one is cut off here.
constexpr int stepsBeforeWindow = 200'000;
// A series gives at most this many occurrences in one window, the earliest,
// and an item file no more series once it has given that many: far more than
// any real calendar holds, while a rule such as every second for months, from
// a stranger's invitation, would otherwise fill the memory.
constexpr size_t occurrencesPerSeries = 100'000;
// Days of a DURATION beyond any calendar (some ten thousand years).
constexpr long long longestDuration = 3'650'000;

struct Window {
    Instant start, end;

    bool overlaps(Instant from, Instant to) const { return inWindow(from, to, start, end); }
};

ParticipantStatus statusOf(icalproperty* property) {
    icalparameter* parameter = icalproperty_get_first_parameter(property, ICAL_PARTSTAT_PARAMETER);
    switch (parameter ? icalparameter_get_partstat(parameter) : ICAL_PARTSTAT_NONE) {
    case ICAL_PARTSTAT_NEEDSACTION: return ParticipantStatus::pending;
    case ICAL_PARTSTAT_ACCEPTED: return ParticipantStatus::accepted;
    case ICAL_PARTSTAT_DECLINED: return ParticipantStatus::declined;
    case ICAL_PARTSTAT_TENTATIVE: return ParticipantStatus::tentative;
    case ICAL_PARTSTAT_DELEGATED: return ParticipantStatus::delegated;
    case ICAL_PARTSTAT_COMPLETED: return ParticipantStatus::completed;
    case ICAL_PARTSTAT_INPROCESS: return ParticipantStatus::inProcess;
    default: return ParticipantStatus::unknown;
    }
}

Participant participantOf(icalproperty* property, const Account& account) {
    const char* value = icalproperty_get_value_as_string(property);
    Participant participant{validUtf8(value ? value : ""), false, statusOf(property)};
    if (auto address = mailAddress(participant.url)) {
        participant.isCurrentUser = std::any_of(account.addresses.begin(), account.addresses.end(),
                                                [&](const std::string& own) { return equalIgnoringAsciiCase(own, *address); });
    }
    return participant;
}

// How an occurrence's end follows from its start, added as RFC 5545 adds a
// duration (3.3.6): whole days on the wall clock first (an all-day DTEND, the
// weeks and days of a DURATION), so that days stay days across a
// daylight-saving change, then exact time (a timed DTEND, the rest of a
// DURATION).
struct Length {
    int days = 0;
    seconds exact{0};

    Instant endFrom(const icaltimetype& start, Instant from) const {
        Instant end = from;
        if (days) {
            icaltimetype later = start;
            icaltime_adjust(&later, days, 0, 0, 0);
            end = instantOf(later);
        }
        return std::max(end + exact, from);
    }
    // How far before the window an occurrence may start and still reach into it.
    seconds reach() const { return days * oneDay + exact; }
};

Length lengthOf(icalcomponent* event, const icaltimetype& start, icalcomponent* calendar) {
    if (auto end = timeProperty(event, ICAL_DTEND_PROPERTY, calendar)) {
        // An all-day event lasts a day at least, whatever its DTEND says.
        if (start.is_date) return {std::max(dayNumber(*end) - dayNumber(start), 1)};
        return {0, std::max(instantOf(*end) - instantOf(start), seconds{0})};
    }
    if (icalproperty* property = icalcomponent_get_first_property(event, ICAL_DURATION_PROPERTY)) {
        icaldurationtype duration = icalproperty_get_duration(property);
        if (!duration.is_neg && !icaldurationtype_is_bad_duration(duration)) {
            long long days = std::min(7LL * duration.weeks + duration.days, longestDuration);
            return {int(days), seconds{3600LL * duration.hours + 60LL * duration.minutes + duration.seconds}};
        }
    }
    return {start.is_date ? 1 : 0};
}

// One VEVENT of a series with what every occurrence of it shares.
struct Part {
    icalcomponent* component;
    icaltimetype start;
    Length length;
    int sequence = 0;
    std::optional<Instant> stamp;  // DTSTAMP
};

// Of two versions of one component (a series, or an override of one
// occurrence), the one that stands: the higher SEQUENCE (RFC 5545 3.8.7.4),
// then the later DTSTAMP; of two alike in both, the one whose text sorts
// last. Where each lies in the file, which RFC 5545 gives no meaning, counts
// for nothing.
bool supersedes(const Part& a, const Part& b) {
    if (std::tie(a.sequence, a.stamp) != std::tie(b.sequence, b.stamp))
        return std::tie(a.sequence, a.stamp) > std::tie(b.sequence, b.stamp);
    return serialized(a.component) > serialized(b.component);
}

// A VEVENT with a RECURRENCE-ID: it replaces one occurrence of its series,
// and with RANGE=THISANDFUTURE the later ones too.
struct Override {
    Part part;
    icaltimetype original;  // the RECURRENCE-ID
    bool andFuture = false;
};

struct Occurrence {
    const Part* part;
    Instant start, end;
    std::optional<Instant> original;  // the slot in the series it fills
};

// Where a series' occurrences start, each with its wall time; an RDATE
// with a period brings its own end.
struct Start {
    icaltimetype time;
    std::optional<Instant> end;
};

// The slot that a RECURRENCE-ID or EXDATE names: its instant, or in a series
// of dates the date it names, whatever its time and zone (Outlook writes a
// moved all-day occurrence's RECURRENCE-ID as a zoned midnight).
Instant slotOf(icaltimetype time, const Part* master) {
    if (master && master->start.is_date && !time.is_date) {
        time.is_date = 1;
        time.hour = time.minute = time.second = 0;
        time.zone = nullptr;
    }
    return instantOf(time);
}

// The rule's start, as a wall time of no zone, moved on by whole periods of
// its wall clock to just before `from`; the series from there on is the same.
// Months and years differ in length, so those rules start where they start (a
// few steps a year).
icaltimetype startNear(const icalrecurrencetype& rule, const icaltimetype& start, Instant from) {
    icaltimetype wall = start;
    wall.zone = nullptr;
    auto has = [](const short* part) { return part[0] != ICAL_RECURRENCE_ARRAY_MAX; };
    // libical enters a rule with BY parts at the first time they accept from
    // the start it is given, which off the start's time of day or weekday
    // need not lie on the rule's steps (FREQ=MINUTELY;INTERVAL=7;BYHOUR=23
    // would land on other minutes): such a rule moves by whole days, or
    // whole weeks for BYDAY, and one with filters by month, day of the month
    // or year, week or set position is walked from its start.
    if (has(rule.by_month) || has(rule.by_month_day) || has(rule.by_year_day) || has(rule.by_week_no) || has(rule.by_set_pos))
        return wall;
    long long align = has(rule.by_day) ? 7 * 86400 : has(rule.by_hour) || has(rule.by_minute) || has(rule.by_second) ? 86400 : 1;
    long long unit = 0;
    switch (rule.freq) {
    case ICAL_SECONDLY_RECURRENCE: unit = 1; break;
    case ICAL_MINUTELY_RECURRENCE: unit = 60; break;
    case ICAL_HOURLY_RECURRENCE: unit = 3600; break;
    case ICAL_DAILY_RECURRENCE: unit = 86400; break;
    case ICAL_WEEKLY_RECURRENCE: unit = 7 * 86400; break;
    default: return wall;
    }
    long long period = std::lcm(unit * std::max<long long>(rule.interval, 1), align);
    long long elapsed = wallClock(timeAt(from, start)) - wallClock(start);
    if (elapsed <= period) return wall;
    long long shift = elapsed / period * period;
    icaltime_adjust(&wall, int(shift / 86400), 0, 0, int(shift % 86400));
    return wall;
}

bool repeats(const Part& master) {
    return icalcomponent_get_first_property(master.component, ICAL_RRULE_PROPERTY) ||
           icalcomponent_get_first_property(master.component, ICAL_RDATE_PROPERTY);
}

// The occurrence each slot of a series holds. An override of this and the
// later occurrences (RANGE=THISANDFUTURE) moves each later slot as far on the
// series' wall clock as it moved its own, and gives it its length and texts,
// until the next such override; so slots outside the window may hold
// occurrences inside it.
struct Expansion {
    const Part& master;
    Window window;
    bool recurring = repeats(master);
    std::map<Instant, const Override*> movers;  // by the slot each moved first
    Window slots = window;                      // the slots whose occurrences may reach into the window

    Expansion(const Part& master, const std::map<Instant, const Override*>& overrides, Window window)
        : master(master), window(window) {
        for (const auto& [slot, mover] : overrides) {
            if (!mover->andFuture) continue;
            movers.emplace(slot, mover);
            seconds shift = instantOf(mover->part.start) - slot;
            slots.start = std::min(slots.start, window.start - shift - mover->part.length.reach() - oneDay);
            slots.end = std::max(slots.end, window.end - shift + oneDay);
        }
    }

    Occurrence at(Instant slot, const Start& start) const {
        auto next = movers.upper_bound(slot);
        if (next == movers.begin()) {
            Instant end = start.end ? std::max(*start.end, slot) : master.length.endFrom(start.time, slot);
            return {&master, slot, end, recurring ? std::optional(slot) : std::nullopt};
        }
        const auto& [moverSlot, mover] = *std::prev(next);
        long long shift = wallClock(timeAt(slot, master.start)) - wallClock(timeAt(moverSlot, master.start));
        icaltimetype time = mover->part.start;
        icaltime_adjust(&time, int(shift / 86400), 0, 0, int(shift % 86400));
        Instant moved = instantOf(time);
        return {&mover->part, moved, mover->part.length.endFrom(time, moved), slot};
    }

    bool reaches(Instant slot, const Start& start) const {
        Occurrence occurrence = at(slot, start);
        return window.overlaps(occurrence.start, occurrence.end);
    }
};

// How far the wall clock of a time's zone (the local one for a floating
// time) jumps around an instant: zero where it does not change within two
// days.
seconds clockChangeNear(const icaltimetype& frame, Instant at) {
    auto offset = [&](Instant t) { return wallClock(timeAt(t, frame)) - t.time_since_epoch().count(); };
    return seconds{std::abs(offset(at + 2 * oneDay) - offset(at - 2 * oneDay))};
}

// A rule's occurrences near the window. libical steps a zoned start through
// UTC, so an hourly rule drifts by the daylight-saving hour and a start in a
// skipped hour stays an hour late for good; here the rule is stepped on the
// wall clock of its zone, as RFC 5545 means it, and each wall time is read in
// the zone for itself. `walked` grows to the steps taken, if more.
void addRule(icalproperty* property, const Expansion& series, std::map<Instant, Start>& starts, int& walked) {
    const Part& master = series.master;
    icalrecurrencetype rule = icalproperty_get_rrule(property);
    if (rule.freq == ICAL_NO_RECURRENCE || filtersDaysBeneathADay(rule)) return;
    // A skipped wall time is read as the same time after the change, so wall
    // times close together can come out of order by as much as a change
    // moves the clock: the rule is walked that much beyond the window's ends
    // where the clock changes near them. Dates need two days' margin for the
    // zones they are read in, times a few hours for wall-clock lengths.
    auto disorder = [&](Instant at) { return master.start.is_date ? seconds{0} : clockChangeNear(master.start, at); };
    Instant earliest = series.slots.start - master.length.reach();
    Instant from = earliest - (master.start.is_date ? 2 * oneDay : seconds{3 * 3600}) - disorder(earliest);
    Instant to = series.slots.end + disorder(series.slots.end);
    // On the wall clock an UNTIL would be read in no zone: a zoned series
    // compares it as an instant instead.
    bool bounded = !icaltime_is_null_time(rule.until);
    std::optional<Instant> until;
    if (bounded && master.start.zone) {
        until = untilOf(rule.until, master.start);
        rule.until = icaltime_null_time();
    }
    if (rule.count == 0 && bounded && (until ? *until : instantOf(rule.until)) < from) return;
    icaltimetype first = master.start;
    first.zone = nullptr;
    if (rule.count == 0) first = startNear(rule, master.start, from);
    icalrecur_iterator* iterator = icalrecur_iterator_new(rule, first);
    if (!iterator) return;  // an impossible rule, such as 30 February
    Instant last = until ? *until + disorder(*until) : to;
    int skipped = 0, steps = 0;
    for (icaltimetype time = icalrecur_iterator_next(iterator); !icaltime_is_null_time(time);
         time = icalrecur_iterator_next(iterator)) {
        ++steps;
        time.zone = master.start.zone;
        Instant start = instantOf(time);
        if (start >= to || start > last) break;
        if (Start at{time, std::nullopt}; (!until || start <= *until) && series.reaches(start, at)) {
            starts.emplace(start, at);
            if (starts.size() > occurrencesPerSeries) break;
        } else if (++skipped > stepsBeforeWindow) {
            break;
        }
    }
    icalrecur_iterator_free(iterator);
    walked = std::max(walked, steps);
}

void addDates(const Part& master, icalcomponent* calendar, std::map<Instant, Start>& starts) {
    for (icalproperty* property = icalcomponent_get_first_property(master.component, ICAL_RDATE_PROPERTY); property;
         property = icalcomponent_get_next_property(master.component, ICAL_RDATE_PROPERTY)) {
        icaltimetype time = timeOf(property, calendar);
        if (icaltime_is_null_time(time) || !isRealTime(time)) continue;
        Start start{time, std::nullopt};
        icaldatetimeperiodtype value = icalproperty_get_rdate(property);
        if (!icalperiodtype_is_null_period(value.period)) {
            if (!icaltime_is_null_time(value.period.end)) {
                icaltimetype end = value.period.end;
                if (!icaltime_is_utc(end) && time.zone) end = icaltime_set_timezone(&end, const_cast<icaltimezone*>(time.zone));
                start.end = instantOf(end);
            } else {
                start.end = instantOf(icaltime_add(time, value.period.duration));
            }
        }
        starts.emplace(instantOf(time), start);
    }
}

void removeExceptions(const Part& master, icalcomponent* calendar, std::map<Instant, Start>& starts) {
    for (icalproperty* property = icalcomponent_get_first_property(master.component, ICAL_EXDATE_PROPERTY); property;
         property = icalcomponent_get_next_property(master.component, ICAL_EXDATE_PROPERTY)) {
        icaltimetype time = timeOf(property, calendar);
        if (icaltime_is_null_time(time)) continue;
        if (time.is_date && !master.start.is_date) {  // a whole day off a timed series
            std::erase_if(starts, [&](const auto& entry) { return dayNumber(entry.second.time) == dayNumber(time); });
        } else {
            starts.erase(slotOf(time, &master));
        }
    }
}

// The occurrences of one series (its standing master and overrides, each
// override by the slot it fills) in the window.
void expand(const Part* master, const std::map<Instant, const Override*>& overrides, icalcomponent* calendar,
            Window window, std::vector<Occurrence>& out, int& walked) {
    if (master) {
        Expansion series(*master, overrides, window);
        std::map<Instant, Start> starts;
        starts.emplace(instantOf(master->start), Start{master->start, std::nullopt});  // the first occurrence, even off the rule
        for (icalproperty* property = icalcomponent_get_first_property(master->component, ICAL_RRULE_PROPERTY); property;
             property = icalcomponent_get_next_property(master->component, ICAL_RRULE_PROPERTY)) {
            addRule(property, series, starts, walked);
        }
        addDates(*master, calendar, starts);
        removeExceptions(*master, calendar, starts);
        for (const auto& [slot, override] : overrides) starts.erase(slot);
        for (const auto& [slot, at] : starts) {
            if (out.size() == occurrencesPerSeries) break;
            Occurrence occurrence = series.at(slot, at);
            if (window.overlaps(occurrence.start, occurrence.end)) out.push_back(occurrence);
        }
    }
    for (const auto& [slot, override] : overrides) {
        Instant start = instantOf(override->part.start);
        Instant end = override->part.length.endFrom(override->part.start, start);
        if (window.overlaps(start, end)) out.push_back({&override->part, start, end, slot});
    }
}

// What every occurrence of one VEVENT shares.
Event eventOf(icalcomponent* component, const std::optional<std::string>& uid, const Calendar& calendar,
              const Account& account, const std::string& identifier, bool allDay, bool recurring) {
    Event event;
    event.identifier = identifier;
    event.eventIdentifier = uid;
    event.allDay = allDay;
    event.recurring = recurring;
    event.title = textProperty(component, ICAL_SUMMARY_PROPERTY);
    event.location = textProperty(component, ICAL_LOCATION_PROPERTY);
    event.notes = textProperty(component, ICAL_DESCRIPTION_PROPERTY);
    event.calendar = calendar;
    for (icalproperty* property = icalcomponent_get_first_property(component, ICAL_ATTENDEE_PROPERTY); property;
         property = icalcomponent_get_next_property(component, ICAL_ATTENDEE_PROPERTY)) {
        if (!event.attendees) event.attendees.emplace();
        event.attendees->push_back(participantOf(property, account));
    }
    if (icalproperty* property = icalcomponent_get_first_property(component, ICAL_ORGANIZER_PROPERTY)) {
        event.organizer = participantOf(property, account);
    }
    return event;
}

// The VEVENTs of one UID: every version of the series an export may carry,
// and every override.
struct Series {
    std::optional<std::string> uid;
    std::vector<Part> masters;
    std::vector<Override> overrides;

    // The version of the series that stands.
    const Part* master() const {
        const Part* standing = nullptr;
        for (const Part& one : masters) {
            if (!standing || supersedes(one, *standing)) standing = &one;
        }
        return standing;
    }

    // The overrides of the series, the standing one of each slot: each
    // belongs to the version of the series that stands, wherever it lies.
    std::map<Instant, const Override*> overridesOf(const Part* standing) const {
        std::map<Instant, const Override*> bySlot;
        for (const Override& one : overrides) {
            auto [entry, added] = bySlot.try_emplace(slotOf(one.original, standing), &one);
            if (!added && supersedes(one.part, entry->second->part)) entry->second = &one;
        }
        return bySlot;
    }
};

bool movesTheFuture(icalcomponent* component) {
    icalproperty* property = icalcomponent_get_first_property(component, ICAL_RECURRENCEID_PROPERTY);
    icalparameter* range = property ? icalproperty_get_first_parameter(property, ICAL_RANGE_PARAMETER) : nullptr;
    return range && icalparameter_get_range(range) == ICAL_RANGE_THISANDFUTURE;
}

// The occurrences of every series in one item file.
void readItem(const std::string& text, const Collection& collection, const Calendar& calendar,
              const std::string& identifier, Window window, std::vector<Event>& out, int& walked) {
    Component root = parseCalendar(text);
    if (!root) return;
    icalcomponent* vcalendar = root.get();

    std::vector<Series> series;
    std::unordered_map<std::string, size_t> seriesOfUid;  // a whole calendar exported into one file has thousands
    for (icalcomponent* component = icalcomponent_get_first_component(vcalendar, ICAL_VEVENT_COMPONENT); component;
         component = icalcomponent_get_next_component(vcalendar, ICAL_VEVENT_COMPONENT)) {
        auto start = timeProperty(component, ICAL_DTSTART_PROPERTY, vcalendar);
        auto original = timeProperty(component, ICAL_RECURRENCEID_PROPERTY, vcalendar);
        if (!start) start = original;  // an override without its own start stays in its slot
        if (!start) continue;
        auto uid = textProperty(component, ICAL_UID_PROPERTY);
        // Without a UID nothing ties two VEVENTs together: each is a series of its own.
        auto [found, added] = uid ? seriesOfUid.try_emplace(*uid, series.size()) : std::pair{seriesOfUid.end(), true};
        Series& one = added ? series.emplace_back(Series{uid, {}, {}}) : series[found->second];
        auto stamp = timeProperty(component, ICAL_DTSTAMP_PROPERTY, vcalendar);
        Part part{component, *start, lengthOf(component, *start, vcalendar), icalcomponent_get_sequence(component),
                  stamp ? std::optional(instantOf(*stamp)) : std::nullopt};
        if (original) {
            one.overrides.push_back({part, *original, movesTheFuture(component)});
        } else {
            one.masters.push_back(part);
        }
    }

    // Series of one start come out in the order of their UIDs, not of the file.
    std::stable_sort(series.begin(), series.end(), [](const Series& a, const Series& b) { return a.uid < b.uid; });
    std::vector<Occurrence> occurrences;
    const size_t first = out.size();
    for (const Series& one : series) {
        if (out.size() - first >= occurrencesPerSeries) break;  // one item holds one series, or should
        occurrences.clear();
        const Part* master = one.master();
        expand(master, one.overridesOf(master), vcalendar, window, occurrences, walked);
        if (occurrences.empty()) continue;
        // Overrides without their master still stand for a repeating event.
        bool recurring = !master || repeats(*master);
        std::unordered_map<const Part*, Event> shared;
        for (const Occurrence& occurrence : occurrences) {
            auto [entry, made] = shared.try_emplace(occurrence.part);
            if (made) {
                entry->second = eventOf(occurrence.part->component, one.uid, calendar, *collection.account, identifier,
                                        occurrence.part->start.is_date, recurring);
            }
            Event& event = out.emplace_back(entry->second);
            event.startDate = occurrence.start;
            event.endDate = occurrence.end;
            event.occurrenceDate = occurrence.original;
        }
    }
}

bool namedAs(std::string_view line, std::string_view name) {
    // libical reads "RRULE :" as an RRULE.
    size_t end = std::min(line.find_first_not_of(" \t", name.size()), line.size());
    if (end == line.size() || (line[end] != ':' && line[end] != ';')) return false;
    return equalIgnoringAsciiCase(line.substr(0, name.size()), name);
}

// The day of a DATE or DATE-TIME value's date part, or nothing when the
// value is not plainly one.
std::optional<int> dayOfValue(std::string_view value) {
    if (value.size() < 8 || (value.size() > 8 && value[8] != 'T' && value[8] != 't')) return std::nullopt;
    int digits[8];
    for (int i = 0; i < 8; ++i) {
        if (value[i] < '0' || value[i] > '9') return std::nullopt;
        digits[i] = value[i] - '0';
    }
    icaltimetype date = icaltime_null_date();
    date.year = digits[0] * 1000 + digits[1] * 100 + digits[2] * 10 + digits[3];
    date.month = digits[4] * 10 + digits[5];
    date.day = digits[6] * 10 + digits[7];
    if (!isRealTime(date)) return std::nullopt;
    return dayNumber(date);
}

// Whether an item may hold an occurrence in the window, judged from its text:
// parsing costs far more than reading, and most items of a long calendar lie
// far from any one window. Only an item without recurrence or DURATION whose
// every start and end lies days away from the window is passed over; anything
// unusual is parsed.
bool mayOverlap(std::string_view text, Window window) {
    using std::chrono::days;
    int first = INT_MAX, last = INT_MIN;
    bool inZone = false;
    for (size_t at = 0; at < text.size();) {
        size_t end = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (namedAs(line, "BEGIN") || namedAs(line, "END")) {
            bool zone = equalIgnoringAsciiCase(line.substr(line.find(':') + 1), "VTIMEZONE");
            if (zone) inZone = namedAs(line, "BEGIN");
            continue;
        }
        if (inZone) continue;
        if (namedAs(line, "RRULE") || namedAs(line, "RDATE") || namedAs(line, "DURATION")) return true;
        if (!namedAs(line, "DTSTART") && !namedAs(line, "DTEND")) continue;
        if (at < text.size() && (text[at] == ' ' || text[at] == '\t')) return true;  // folded: leave it to the parser
        auto day = dayOfValue(line.substr(line.rfind(':') + 1));
        if (!day) return true;
        first = std::min(first, *day);
        last = std::max(last, *day);
    }
    if (first > last) return true;
    // Local days lie within two days of the UTC day, in any zone.
    int windowFirst = int(std::chrono::floor<days>(window.start).time_since_epoch().count());
    int windowLast = int(std::chrono::floor<days>(window.end).time_since_epoch().count());
    return last + 2 >= windowFirst && first - 2 <= windowLast;
}

}  // namespace

void readEvents(const std::string& text, const Collection& collection, const Calendar& calendar,
                const std::string& identifier, Instant start, Instant end, std::vector<Event>& out, bool* within) {
    int walked = 0;
    readItem(text, collection, calendar, identifier, Window{start, end}, out, walked);
    if (within) *within = walked <= stepsBeforeWindow;
}

bool mayHoldEvents(std::string_view text, Instant start, Instant end) {
    return mayOverlap(text, Window{start, end});
}

namespace {

icaltimetype utcTime(Instant instant) {
    return icaltime_from_timet_with_zone(instant.time_since_epoch().count(), 0, icaltimezone_get_utc_timezone());
}

icaltimetype localDay(Instant instant) {
    return timeAt(instant, icaltime_null_date());
}

// The days an all-day event covers: from the start's local day through the
// end's, where an end at a local midnight after the start does not add its day.
std::pair<icaltimetype, icaltimetype> allDaySpan(Instant start, Instant end) {
    icaltimetype first = localDay(start);
    icaltimetype last = localDay(end);
    if (end > start && instantOf(last) == end) icaltime_adjust(&last, -1, 0, 0, 0);
    if (icaltime_compare_date_only(last, first) < 0) last = first;
    icaltime_adjust(&last, 1, 0, 0, 0);
    return {first, last};
}

}  // namespace

std::optional<std::string> newEventText(const Event& event, const std::string& uid) {
    Component calendar = newCalendar();
    icalcomponent* vevent = calendar ? icalcomponent_new(ICAL_VEVENT_COMPONENT) : nullptr;
    if (!vevent) return std::nullopt;
    icalcomponent_add_component(calendar.get(), vevent);
    Instant now = std::chrono::floor<seconds>(std::chrono::system_clock::now());
    // Instants are stored in UTC: exact, and every peer shows them in its own zone.
    auto [start, end] = event.allDay ? allDaySpan(*event.startDate, *event.endDate)
                                     : std::pair{utcTime(*event.startDate), utcTime(*event.endDate)};
    bool whole = added(vevent, icalproperty_new_uid(uid.c_str())) && added(vevent, icalproperty_new_dtstamp(utcTime(now))) &&
                 added(vevent, icalproperty_new_dtstart(start)) && added(vevent, icalproperty_new_dtend(end));
    // libical drops an empty value when it reads one back: an empty text is stored as none.
    for (auto [text, property] : {std::pair{&event.title, &icalproperty_new_summary},
                                  {&event.location, &icalproperty_new_location}, {&event.notes, &icalproperty_new_description}}) {
        if (whole && *text && !(*text)->empty()) whole = added(vevent, property((*text)->c_str()));
    }
    if (!whole) return std::nullopt;
    return serialized(calendar.get());
}

std::optional<Event> eventIdentity(const std::string& text) {
    Component calendar = parseCalendar(text);
    icalcomponent* vevent = calendar ? icalcomponent_get_first_component(calendar.get(), ICAL_VEVENT_COMPONENT) : nullptr;
    if (!vevent) return std::nullopt;
    Event event;
    event.eventIdentifier = textProperty(vevent, ICAL_UID_PROPERTY);
    event.title = textProperty(vevent, ICAL_SUMMARY_PROPERTY);
    return event;
}

}  // namespace ek::vdir
