// The event side of the vdir store: every occurrence of a window, expanded
// from the item files by hand (libical's own expansion mishandles overrides
// and zoned RDATEs), and new events written the way the peers write them.
#include <algorithm>
#include <climits>
#include <map>
#include <unordered_map>

#include "ek/output.h"
#include "ek/store/vdir_files.h"
#include "ek/store/vdir_ical.h"
#include "ek/store/vdir_store.h"
#include "ek/text.h"

namespace ek::vdir {
namespace {

using std::chrono::seconds;

// A rule may take this many steps before the window to reach it: enough for
// centuries of any sane rule, while a rule with a COUNT must be walked from
// its start, and a pathological one is cut off here.
constexpr int stepsBeforeWindow = 200'000;
// A series gives at most this many occurrences in one window, the earliest,
// and an item file no more series once it has given that many: far more than
// any real calendar holds, while a rule such as every second for months, from
// a stranger's invitation, would otherwise fill the memory.
constexpr size_t occurrencesPerSeries = 100'000;

struct Window {
    Instant start, end;

    // Half-open, with an event of no length counted at the window's start.
    bool overlaps(Instant from, Instant to) const {
        return from < end && (to > start || (to == from && from >= start));
    }
};

bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [&](char x, char y) { return lower(x) == lower(y); });
}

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

// How an occurrence's end follows from its start. A timed DTEND keeps its
// exact length; an all-day DTEND and a DURATION are added on the wall clock,
// so that days stay days across a daylight-saving change.
struct Length {
    std::optional<icaldurationtype> nominal;
    seconds exact{0};

    Instant endFrom(const icaltimetype& start, Instant from) const {
        if (!nominal) return from + exact;
        return std::max(instantOf(icaltime_add(start, *nominal)), from);
    }
    // How far before the window an occurrence may start and still reach into it.
    seconds reach() const { return nominal ? seconds{icaldurationtype_as_int(*nominal)} : exact; }
};

icaldurationtype days(int count) {
    icaldurationtype duration = icaldurationtype_null_duration();
    duration.days = unsigned(count);
    return duration;
}

Length lengthOf(icalcomponent* event, const icaltimetype& start, icalcomponent* calendar) {
    if (auto end = timeProperty(event, ICAL_DTEND_PROPERTY, calendar)) {
        // An all-day event lasts a day at least, whatever its DTEND says.
        if (start.is_date) return {days(std::max(dayNumber(*end) - dayNumber(start), 1))};
        return {std::nullopt, std::max(instantOf(*end) - instantOf(start), seconds{0})};
    }
    if (icalproperty* property = icalcomponent_get_first_property(event, ICAL_DURATION_PROPERTY)) {
        icaldurationtype duration = icalproperty_get_duration(property);
        if (!duration.is_neg && !icaldurationtype_is_bad_duration(duration)) return {duration};
    }
    return start.is_date ? Length{days(1)} : Length{};
}

// One VEVENT of a series with what every occurrence of it shares.
struct Part {
    icalcomponent* component;
    icaltimetype start;
    Length length;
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

// The rule's start moved on by whole periods to just before `from`; the
// series from there on is the same. Months and years differ in length, so
// those rules start where they start (a few steps a year).
icaltimetype startNear(const icalrecurrencetype& rule, const icaltimetype& start, Instant from) {
    long long unit = 0;
    switch (rule.freq) {
    case ICAL_SECONDLY_RECURRENCE: unit = 1; break;
    case ICAL_MINUTELY_RECURRENCE: unit = 60; break;
    case ICAL_HOURLY_RECURRENCE: unit = 3600; break;
    case ICAL_DAILY_RECURRENCE: unit = 86400; break;
    case ICAL_WEEKLY_RECURRENCE: unit = 7 * 86400; break;
    default: return start;
    }
    long long period = unit * std::max<long long>(rule.interval, 1);
    long long elapsed = (from - instantOf(start)).count();
    if (elapsed <= period) return start;
    // Whole periods on the wall clock, as the rule counts them.
    long long shift = elapsed / period * period;
    icaltimetype moved = start;
    icaltime_adjust(&moved, int(shift / 86400), 0, 0, int(shift % 86400));
    return moved;
}

void addRule(icalproperty* property, const Part& master, Window window, std::map<Instant, Start>& starts) {
    icalrecurrencetype rule = icalproperty_get_rrule(property);
    if (rule.freq == ICAL_NO_RECURRENCE || filtersDaysBeneathADay(rule)) return;
    // Without a COUNT the rule can be entered close to the window: early by
    // the longest length, and a few hours more, as a wall-clock length or
    // a daylight-saving change can stretch it.
    Instant from = window.start - master.length.reach() - (master.start.is_date ? seconds{2 * 86400} : seconds{3 * 3600});
    if (rule.count == 0 && !icaltime_is_null_time(rule.until) && instantOf(rule.until) < from) return;
    icaltimetype first = rule.count == 0 ? startNear(rule, master.start, from) : master.start;
    icalrecur_iterator* iterator = icalrecur_iterator_new(rule, first);
    if (!iterator) return;  // an impossible rule, such as 30 February
    int skipped = 0;
    for (icaltimetype time = icalrecur_iterator_next(iterator); !icaltime_is_null_time(time);
         time = icalrecur_iterator_next(iterator)) {
        Instant start = instantOf(time);
        if (start >= window.end) break;
        if (window.overlaps(start, master.length.endFrom(time, start))) {
            starts.emplace(start, Start{time, std::nullopt});
            if (starts.size() > occurrencesPerSeries) break;
        } else if (++skipped > stepsBeforeWindow) {
            break;
        }
    }
    icalrecur_iterator_free(iterator);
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
            starts.erase(instantOf(time));
        }
    }
}

bool repeats(const Part& master) {
    return icalcomponent_get_first_property(master.component, ICAL_RRULE_PROPERTY) ||
           icalcomponent_get_first_property(master.component, ICAL_RDATE_PROPERTY);
}

// The occurrences of one series (the VEVENTs of one UID) in the window.
void expand(const Part* master, const std::vector<std::pair<Instant, Part>>& overrides, icalcomponent* calendar,
            Window window, std::vector<Occurrence>& out) {
    if (master) {
        bool recurring = repeats(*master);
        Instant first = instantOf(master->start);
        std::map<Instant, Start> starts;
        starts.emplace(first, Start{master->start, std::nullopt});  // the first occurrence, even off the rule
        for (icalproperty* property = icalcomponent_get_first_property(master->component, ICAL_RRULE_PROPERTY); property;
             property = icalcomponent_get_next_property(master->component, ICAL_RRULE_PROPERTY)) {
            addRule(property, *master, window, starts);
        }
        addDates(*master, calendar, starts);
        removeExceptions(*master, calendar, starts);
        for (const auto& [original, part] : overrides) starts.erase(original);
        for (const auto& [start, at] : starts) {
            if (out.size() == occurrencesPerSeries) break;
            Instant end = at.end ? std::max(*at.end, start) : master->length.endFrom(at.time, start);
            if (!window.overlaps(start, end)) continue;
            out.push_back({master, start, end, recurring ? std::optional(start) : std::nullopt});
        }
    }
    for (const auto& [original, part] : overrides) {
        Instant start = instantOf(part.start);
        Instant end = part.length.endFrom(part.start, start);
        if (window.overlaps(start, end)) out.push_back({&part, start, end, original});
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

// The occurrences of every series in one item file.
void readItem(const std::string& text, const Collection& collection, const Calendar& calendar,
              const std::string& identifier, Window window, std::vector<Event>& out) {
    Component root = parseCalendar(text);
    if (!root) return;
    icalcomponent* vcalendar = root.get();

    struct Series {
        std::optional<std::string> uid;
        std::optional<Part> master;
        std::vector<std::pair<Instant, Part>> overrides;  // by the slot they fill
    };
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
        Series& one = added ? series.emplace_back(Series{uid, std::nullopt, {}}) : series[found->second];
        Part part{component, *start, lengthOf(component, *start, vcalendar)};
        if (original) {
            one.overrides.emplace_back(instantOf(*original), part);
        } else if (!one.master) {
            one.master = part;
        }
    }

    std::vector<Occurrence> occurrences;
    const size_t first = out.size();
    for (const Series& one : series) {
        if (out.size() - first >= occurrencesPerSeries) break;  // one item holds one series, or should
        occurrences.clear();
        expand(one.master ? &*one.master : nullptr, one.overrides, vcalendar, window, occurrences);
        if (occurrences.empty()) continue;
        // Overrides without their master still stand for a repeating event.
        bool recurring = !one.master || repeats(*one.master);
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
    if (line.size() <= name.size() || (line[name.size()] != ':' && line[name.size()] != ';')) return false;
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

std::vector<Event> VdirStore::events(Instant start, Instant end) {
    std::vector<Event> result;
    if (start > end) return result;
    Window window{start, end};
    for (const Collection& collection : collections()) {
        if (!collection.events()) continue;
        Calendar calendar = calendarOf(collection);
        for (const std::filesystem::path& file : itemFiles(collection)) {
            // Files that cannot be read or parsed are not items: skipped, never touched.
            auto text = readSmallFile(file);
            if (text && mayOverlap(*text, window)) readItem(*text, collection, calendar, itemIdentifier(collection, file), window, result);
        }
    }
    std::stable_sort(result.begin(), result.end(), [](const Event& a, const Event& b) {
        if (a.startDate != b.startDate) return a.startDate < b.startDate;
        return a.identifier < b.identifier;
    });
    return result;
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

std::string newItem(const Event& event, const std::string& uid) {
    Component calendar(icalcomponent_vanew(ICAL_VCALENDAR_COMPONENT, icalproperty_new_version("2.0"),
                                           icalproperty_new_prodid("-//tovrin//tovrin-ek//EN"), (void*)nullptr));
    icalcomponent* vevent = icalcomponent_new(ICAL_VEVENT_COMPONENT);
    icalcomponent_add_component(calendar.get(), vevent);
    icalcomponent_add_property(vevent, icalproperty_new_uid(uid.c_str()));
    icalcomponent_add_property(vevent, icalproperty_new_dtstamp(utcTime(std::chrono::time_point_cast<seconds>(std::chrono::system_clock::now()))));
    // Instants are stored in UTC: exact, and every peer shows them in its own zone.
    auto [start, end] = event.allDay ? allDaySpan(*event.startDate, *event.endDate)
                                     : std::pair{utcTime(*event.startDate), utcTime(*event.endDate)};
    icalcomponent_add_property(vevent, icalproperty_new_dtstart(start));
    icalcomponent_add_property(vevent, icalproperty_new_dtend(end));
    // libical drops an empty value when it reads one back: an empty text is stored as none.
    if (event.title && !event.title->empty()) icalcomponent_add_property(vevent, icalproperty_new_summary(event.title->c_str()));
    if (event.location && !event.location->empty()) icalcomponent_add_property(vevent, icalproperty_new_location(event.location->c_str()));
    if (event.notes && !event.notes->empty()) icalcomponent_add_property(vevent, icalproperty_new_description(event.notes->c_str()));
    return serialized(calendar.get());
}

}  // namespace

bool VdirStore::saveEvent(Event& event, std::optional<StoreError>& error) {
    auto refuse = [&](StoreError reason) { return error = std::move(reason), false; };
    if (!event.identifier.empty()) return refuse(storeError(itemGone, "Only new events can be saved."));
    const Collection* target = event.calendar ? collection(event.calendar->identifier) : nullptr;
    if (!target || !target->events()) return refuse(storeError(noCalendar, "The event has no calendar."));
    if (!target->writable) return refuse(storeError(calendarReadOnly, "The calendar is read-only."));
    if (!event.startDate || !event.endDate) return refuse(storeError(datesInverted, "The event has no start or end date."));
    if (*event.endDate < *event.startDate) return refuse(storeError(datesInverted, "The start date must be before the end date."));

    event.title = storable(event.title);
    event.location = storable(event.location);
    event.notes = storable(event.notes);
    std::string uid = newUuid();
    if (auto failure = writeNewFile(directoryOf(*target), uid + ".ics", newItem(event, uid))) return refuse(*failure);
    event.identifier = target->identifier() + "/" + uid;
    event.eventIdentifier = uid;
    return true;
}

}  // namespace ek::vdir
