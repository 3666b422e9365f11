// The macOS calendar store: the system's own, EventKit, behind the Store
// interface. Each operation is the framework's call of the same name; this
// file converts between its objects and the interface's values, and makes
// up for what the framework does that the interface does not promise: a
// store made before the grant that sees nothing, a search cut at four years,
// due components that must be Gregorian, lists made twice by runs at once.
//
// One source for two builds: with ARC against the framework on macOS, and
// with manual reference counting against the GNU runtime, where the store is
// checked against a fake of the framework (tests/eventkit). So: objects made
// here are autoreleased (EK_AUTORELEASE) and live no longer than the call
// that made them, inside its @autoreleasepool; there is no C++ try/catch
// (the GNU runtime cannot catch C++ exceptions in Objective-C++); no object
// subscripting; and no C++ name `id`, which that runtime's nil uses.
#import <EventKit/EventKit.h>
#import <Foundation/Foundation.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <set>
#include <tuple>

#include "ek/options.h"
#include "ek/output.h"
#include "ek/store/store.h"

#if __has_feature(objc_arc)
#define EK_AUTORELEASE(object) (object)
#define EK_RELEASE(object) ((void)0)
#else
#define EK_AUTORELEASE(object) ([(object) autorelease])
#define EK_RELEASE(object) ([(object) release])
#endif

namespace ek {
namespace {

static_assert(int(EntityType::event) == EKEntityTypeEvent && int(EntityType::reminder) == EKEntityTypeReminder);
static_assert(int(SourceType::local) == EKSourceTypeLocal && int(SourceType::exchange) == EKSourceTypeExchange &&
              int(SourceType::caldav) == EKSourceTypeCalDAV && int(SourceType::mobileMe) == EKSourceTypeMobileMe &&
              int(SourceType::subscribed) == EKSourceTypeSubscribed && int(SourceType::birthdays) == EKSourceTypeBirthdays);
static_assert(int(ParticipantStatus::unknown) == EKParticipantStatusUnknown &&
              int(ParticipantStatus::declined) == EKParticipantStatusDeclined &&
              int(ParticipantStatus::inProcess) == EKParticipantStatusInProcess);

// Errors of this store's own making, named as the vdir store names its own.
constexpr const char* ownErrorDomain = "TovrinStoreErrorDomain";
enum OwnErrorCode { itemGone = 3, invalidValue = 7 };

// ---- texts, dates and date components ----

// Every UTF-16 unit as UTF-8: a lone surrogate, which UTF-8 cannot hold,
// becomes U+FFFD, and an embedded NUL stays, where UTF8String would give no
// text at all or end it there.
std::string text(NSString* string) {
    if (!string) return {};
    std::u16string units([string length], u'\0');
    [string getCharacters:reinterpret_cast<unichar*>(units.data()) range:NSMakeRange(0, units.size())];
    std::string bytes(units.size() * 3, '\0');  // at most three bytes for each unit
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8WithSub(bytes.data(), int32_t(bytes.size()), &length, units.data(), int32_t(units.size()), 0xFFFD, nullptr,
                       &status);
    bytes.resize(U_SUCCESS(status) ? size_t(length) : 0);
    return bytes;
}

std::optional<std::string> optionalText(NSString* string) {
    if (!string) return std::nullopt;
    return text(string);
}

NSString* string(const std::string& text) {
    // Ill-formed UTF-8 from the command line would make no string at all.
    std::string valid = validUtf8(text);
    return EK_AUTORELEASE([[NSString alloc] initWithBytes:valid.data() length:valid.size() encoding:NSUTF8StringEncoding]);
}

NSString* optionalString(const std::optional<std::string>& text) { return text ? string(*text) : nil; }

// The second a date falls in: rounded down, so that no date moves into the
// next second, also before 1970.
std::optional<Instant> instant(NSDate* date) {
    if (!date) return std::nullopt;
    double seconds = std::floor([date timeIntervalSince1970]);
    if (!(std::fabs(seconds) < 1e15)) return std::nullopt;  // no calendar's date, nor one an integer holds
    return Instant{std::chrono::seconds{static_cast<long long>(seconds)}};
}

NSDate* date(Instant instant) {
    return [NSDate dateWithTimeIntervalSince1970:static_cast<double>(instant.time_since_epoch().count())];
}

NSDate* optionalDate(const std::optional<Instant>& instant) { return instant ? date(*instant) : nil; }

std::optional<int> component(NSInteger value) {
    if (value == NSDateComponentUndefined) return std::nullopt;
    return static_cast<int>(value);
}

// A due date without a day is no due date.
std::optional<DateComponents> dateComponents(NSDateComponents* components) {
    if (!components) return std::nullopt;
    auto year = component([components year]), month = component([components month]), day = component([components day]);
    if (!year || !month || !day) return std::nullopt;
    DateComponents result;
    result.year = *year, result.month = *month, result.day = *day;
    result.hour = component([components hour]);
    result.minute = component([components minute]);
    result.second = component([components second]);
    if (NSTimeZone* zone = [components timeZone]) result.timeZone = text([zone name]);
    return result;
}

NSTimeZone* timeZone(const std::string& name) { return name.empty() ? nil : [NSTimeZone timeZoneWithName:string(name)]; }

// The framework's due components are Gregorian, and it raises on any other
// calendar (EKReminder, dueDateComponents), whichever the user has chosen
// for the Mac.
NSCalendar* gregorian() {
    return EK_AUTORELEASE([[NSCalendar alloc] initWithCalendarIdentifier:NSCalendarIdentifierGregorian]);
}

NSDateComponents* dateComponents(const DateComponents& components) {
    NSDateComponents* result = EK_AUTORELEASE([[NSDateComponents alloc] init]);
    [result setCalendar:gregorian()];
    [result setYear:components.year];
    [result setMonth:components.month];
    [result setDay:components.day];
    if (components.hour) [result setHour:*components.hour];
    if (components.minute) [result setMinute:*components.minute];
    if (components.second) [result setSecond:*components.second];
    if (NSTimeZone* zone = timeZone(components.timeZone)) [result setTimeZone:zone];
    return result;
}

// ---- the framework's objects as the interface's values ----

std::optional<Source> sourceOf(EKSource* source) {
    if (!source) return std::nullopt;
    return Source{text([source sourceIdentifier]), text([source title]), SourceType([source sourceType])};
}

std::optional<Calendar> calendarOf(EKCalendar* calendar) {
    if (!calendar) return std::nullopt;
    return Calendar{text([calendar calendarIdentifier]), text([calendar title]), sourceOf([calendar source]),
                    bool([calendar allowsContentModifications])};
}

Participant participantOf(EKParticipant* participant) {
    return {text([[participant URL] absoluteString]), bool([participant isCurrentUser]),
            ParticipantStatus([participant participantStatus])};
}

Event eventOf(EKEvent* event) {
    Event result;
    result.identifier = text([event calendarItemIdentifier]);
    result.eventIdentifier = optionalText([event eventIdentifier]);
    result.occurrenceDate = instant([event occurrenceDate]);
    result.startDate = instant([event startDate]);
    result.endDate = instant([event endDate]);
    result.allDay = [event isAllDay];
    result.recurring = [event hasRecurrenceRules];
    result.title = optionalText([event title]);
    result.location = optionalText([event location]);
    result.notes = optionalText([event notes]);
    result.calendar = calendarOf([event calendar]);
    if (NSArray<EKParticipant*>* attendees = [event attendees]) {
        result.attendees.emplace();
        for (EKParticipant* attendee in attendees) result.attendees->push_back(participantOf(attendee));
    }
    if (EKParticipant* organizer = [event organizer]) result.organizer = participantOf(organizer);
    return result;
}

Reminder reminderOf(EKReminder* reminder) {
    Reminder result;
    result.identifier = text([reminder calendarItemIdentifier]);
    result.title = optionalText([reminder title]);
    result.notes = optionalText([reminder notes]);
    result.due = dateComponents([reminder dueDateComponents]);
    result.completionDate = instant([reminder completionDate]);
    result.completed = [reminder isCompleted];
    result.calendar = calendarOf([reminder calendar]);
    return result;
}

StoreError storeError(NSError* error) {
    return {text([error domain]), static_cast<int>([error code]), text([error localizedDescription])};
}

// ---- runs that make a list take turns ----

// The user's cache folder for this tool, made as far as it is missing; empty
// when there is no home to put it in.
std::string cacheFolder() {
    std::string home;
    if (const char* set = std::getenv("HOME"); set && *set) home = set;
    else if (const passwd* user = ::getpwuid(::getuid()); user && user->pw_dir) home = user->pw_dir;
    if (home.empty()) return {};
    std::string folder = home;
    for (const char* part : {"/Library", "/Caches", "/tovrin-ek"}) {
        folder += part;
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
    }
    return folder;
}

// Held while a run looks for a list of a title and makes it, so that two
// runs ensuring one list make one, as the other store promises. The
// framework has no such lock: a file in the user's cache folder stands for
// one. Without it (no home, a folder that cannot be made) the run goes on
// unlocked rather than fail.
class ListLock {
public:
    ListLock() {
        std::string folder = cacheFolder();
        if (folder.empty()) return;
        fd_ = ::open((folder + "/ensure-list.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~ListLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    ListLock(const ListLock&) = delete;
    ListLock& operator=(const ListLock&) = delete;

private:
    int fd_ = -1;
};

// ---- exceptions at the seam ----

// The framework raises instead of answering on misuse. A save reports it as a
// failed save; any other call cannot answer at all, so the run ends.
[[noreturn]] void failRaised(NSException* exception) {
    fail("tovrin-ek: the calendar store failed: " + text([exception reason]) + " (" + text([exception name]) + ")");
}

template <typename Body>
auto guarded(Body body) -> decltype(body()) {
    @try {
        @autoreleasepool {
            return body();
        }
    } @catch (NSException* exception) {
        failRaised(exception);
    }
}

template <typename Body>
bool guardedSave(std::optional<StoreError>& error, Body body) {
    error = std::nullopt;
    @try {
        @autoreleasepool {
            NSError* failure = nil;
            if (body(&failure)) return true;
            if (failure) error = storeError(failure);
            return false;
        }
    } @catch (NSException* exception) {
        error = StoreError{text([exception name]), 0, text([exception reason])};
        return false;
    }
}

// Destroying the store does not wait for the framework's completions, which
// it cannot hurry: each holds only what it was given, on the heap, so one
// that comes later, or never, touches nothing freed.
class EventKitStore final : public Store {
public:
    EventKitStore() {
        @autoreleasepool {
            store_ = [[EKEventStore alloc] init];
        }
    }
    ~EventKitStore() override {
        @autoreleasepool {
            EK_RELEASE(store_);
        }
    }
    EventKitStore(const EventKitStore&) = delete;
    EventKitStore& operator=(const EventKitStore&) = delete;

    // macOS 14 asks for full access; earlier systems have only the older
    // request, which on them grants the same.
    void requestFullAccessToEvents(AccessCompletion completion) override {
        requestAccess(EKEntityTypeEvent, std::move(completion));
    }

    void requestFullAccessToReminders(AccessCompletion completion) override {
        requestAccess(EKEntityTypeReminder, std::move(completion));
    }

    std::vector<Calendar> calendars(EntityType type) override {
        settle();
        return guarded([&] {
            std::vector<Calendar> result;
            for (EKCalendar* each in [store_ calendarsForEntityType:EKEntityType(type)]) result.push_back(*calendarOf(each));
            return result;
        });
    }

    std::optional<Calendar> defaultCalendarForNewReminders() override {
        settle();
        return guarded([&] { return calendarOf([store_ defaultCalendarForNewReminders]); });
    }

    void refreshSourcesIfNecessary() override {
        settle();
        guarded([&] { [store_ refreshSourcesIfNecessary]; });
    }

    void reset() override {
        settle();
        guarded([&] { [store_ reset]; });
    }

    // The framework searches at most four years at a time, and shortens a
    // longer window to its first four years without a word
    // (predicateForEvents(withStart:end:calendars:)). A longer window is
    // asked for in spans of the shortest four years, 1460 days, one after
    // the other; an occurrence that reaches over from one span into the next
    // comes in both and is kept once, where it first came. A window that
    // ends before it starts goes to the framework as it is.
    std::vector<Event> events(Instant start, Instant end) override {
        settle();
        constexpr std::chrono::seconds span = std::chrono::days{1460};
        std::vector<Event> result;
        std::set<std::tuple<std::string, std::optional<Instant>, std::optional<Instant>>> seen;
        for (Instant from = start;;) {
            Instant to = end - from > span ? from + span : end;
            guarded([&] {
                NSPredicate* window = [store_ predicateForEventsWithStartDate:date(from) endDate:date(to) calendars:nil];
                for (EKEvent* each in [store_ eventsMatchingPredicate:window]) {
                    Event event = eventOf(each);
                    if ((from == start && to == end) ||
                        seen.emplace(event.identifier, event.occurrenceDate, event.startDate).second)
                        result.push_back(std::move(event));
                }
            });
            if (to == end) return result;
            from = to;
        }
    }

    void fetchIncompleteReminders(const Calendar& list, ReminderCompletion completion) override {
        settle();
        guarded([&] {
            NSArray<EKCalendar*>* lists = calendarsNamed(EKEntityTypeReminder, list.identifier);
            fetch([store_ predicateForIncompleteRemindersWithDueDateStarting:nil ending:nil calendars:lists],
                  std::move(completion));
        });
    }

    void fetchCompletedReminders(Instant start, Instant end, const Calendar& list, ReminderCompletion completion) override {
        settle();
        guarded([&] {
            NSArray<EKCalendar*>* lists = calendarsNamed(EKEntityTypeReminder, list.identifier);
            fetch([store_ predicateForCompletedRemindersWithCompletionDateStarting:date(start) ending:date(end) calendars:lists],
                  std::move(completion));
        });
    }

    std::optional<CalendarItem> calendarItem(const std::string& identifier) override {
        settle();
        return guarded([&]() -> std::optional<CalendarItem> {
            EKCalendarItem* item = [store_ calendarItemWithIdentifier:string(identifier)];
            if ([item isKindOfClass:[EKReminder class]]) return reminderOf((EKReminder*)item);
            if ([item isKindOfClass:[EKEvent class]]) return eventOf((EKEvent*)item);
            return std::nullopt;
        });
    }

    // A new reminder list, the only kind of calendar the tool makes. Under
    // the lock, the store is read afresh: a list of that title that another
    // run made since this one looked is the answer, and none is made.
    bool saveCalendar(Calendar& list, std::optional<StoreError>& error) override {
        settle();
        if (!list.identifier.empty()) return error = StoreError{ownErrorDomain, invalidValue, "Only new lists can be saved."}, false;
        ListLock turn;
        return guardedSave(error, [&](NSError** failure) {
            resetQuietly();
            std::string title = text(string(list.title));
            for (EKCalendar* each in [store_ calendarsForEntityType:EKEntityTypeReminder]) {
                if (text([each title]) != title) continue;
                list = *calendarOf(each);
                return true;
            }
            EKCalendar* made = [EKCalendar calendarForEntityType:EKEntityTypeReminder eventStore:store_];
            [made setTitle:string(list.title)];
            // An account the store no longer has leaves none, which the framework refuses.
            [made setSource:list.source ? sourceNamed(list.source->identifier) : nil];
            if (![store_ saveCalendar:made commit:YES error:failure]) return false;
            list = *calendarOf(made);
            return true;
        });
    }

    bool saveEvent(Event& made, std::optional<StoreError>& error) override {
        settle();
        if (!made.identifier.empty()) return error = StoreError{ownErrorDomain, itemGone, "Only new events can be saved."}, false;
        return guardedSave(error, [&](NSError** failure) {
            EKEvent* saved = [EKEvent eventWithEventStore:store_];
            [saved setCalendar:made.calendar ? [calendarsNamed(EKEntityTypeEvent, made.calendar->identifier) firstObject] : nil];
            [saved setTitle:optionalString(made.title)];
            [saved setAllDay:made.allDay];
            [saved setStartDate:optionalDate(made.startDate)];
            [saved setEndDate:optionalDate(made.endDate)];
            [saved setLocation:optionalString(made.location)];
            [saved setNotes:optionalString(made.notes)];
            if (![store_ saveEvent:saved span:EKSpanThisEvent commit:YES error:failure]) return false;
            made = eventOf(saved);
            return true;
        });
    }

    // A new reminder is saved whole; an existing one changes only by its
    // completion, the one change the tool makes to it.
    bool saveReminder(Reminder& changed, std::optional<StoreError>& error) override {
        settle();
        return guardedSave(error, [&](NSError** failure) {
            EKReminder* saved = nil;
            if (changed.identifier.empty()) {
                saved = [EKReminder reminderWithEventStore:store_];
                [saved setCalendar:changed.calendar ? [calendarsNamed(EKEntityTypeReminder, changed.calendar->identifier) firstObject] : nil];
                [saved setTitle:optionalString(changed.title)];
                [saved setNotes:optionalString(changed.notes)];
                if (changed.due) [saved setDueDateComponents:dateComponents(*changed.due)];
            } else {
                EKCalendarItem* item = [store_ calendarItemWithIdentifier:string(changed.identifier)];
                if (![item isKindOfClass:[EKReminder class]]) {
                    error = StoreError{ownErrorDomain, itemGone, "The reminder no longer exists."};
                    return false;
                }
                if (!changed.completed) {
                    // Anything else would write nothing and must not pass for done.
                    error = StoreError{ownErrorDomain, invalidValue, "Only a completion can be saved to an existing reminder."};
                    return false;
                }
                saved = (EKReminder*)item;
                [saved setCompleted:YES];
            }
            if (![store_ saveReminder:saved commit:YES error:failure]) return false;
            changed = reminderOf(saved);
            return true;
        });
    }

private:
    // The answer comes on the framework's thread, maybe after the store and
    // its caller's frame are gone: the handler holds only what it was given,
    // on the heap.
    void requestAccess(EKEntityType type, AccessCompletion completion) {
        auto shared = std::make_shared<AccessCompletion>(std::move(completion));
        std::shared_ptr<std::atomic<unsigned>> grants = grants_;
        unsigned kind = 1u << type;
        EKEventStoreRequestAccessCompletionHandler handler = ^(BOOL granted, NSError* error) {
            if (granted) grants->fetch_or(kind);
            std::optional<StoreError> failure;
            @try {
                @autoreleasepool {
                    if (error) failure = storeError(error);
                }
            } @catch (NSException* exception) {
                failRaised(exception);
            }
            (*shared)(granted, std::move(failure));
        };
        guarded([&] {
            if (@available(macOS 14.0, *)) {
                SEL full = type == EKEntityTypeEvent ? @selector(requestFullAccessToEventsWithCompletion:)
                                                     : @selector(requestFullAccessToRemindersWithCompletion:);
                if ([store_ respondsToSelector:full]) {
                    if (type == EKEntityTypeEvent) [store_ requestFullAccessToEventsWithCompletion:handler];
                    else [store_ requestFullAccessToRemindersWithCompletion:handler];
                    return;
                }
            }
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
            [store_ requestAccessToEntityType:type completion:handler];
#pragma clang diagnostic pop
        });
    }

    // The calendar the interface names, as the framework's object: the one
    // of that kind with the identifier, or none (an empty array).
    NSArray<EKCalendar*>* calendarsNamed(EKEntityType type, const std::string& identifier) {
        for (EKCalendar* each in [store_ calendarsForEntityType:type]) {
            if (text([each calendarIdentifier]) == identifier) return [NSArray arrayWithObject:each];
        }
        return [NSArray array];
    }

    // An account, found among those holding the reminder lists, where a new
    // list's account comes from.
    EKSource* sourceNamed(const std::string& identifier) {
        NSMutableArray<EKCalendar*>* lists = [NSMutableArray arrayWithArray:[store_ calendarsForEntityType:EKEntityTypeReminder]];
        if (EKCalendar* fallback = [store_ defaultCalendarForNewReminders]) [lists addObject:fallback];
        for (EKCalendar* each in lists) {
            if ([each source] && text([[each source] sourceIdentifier]) == identifier) return [each source];
        }
        return nil;
    }

    // The completion builds the interface's values on the framework's thread
    // and hands them over; a list that comes as nil comes as nothing. Like
    // the access handler, it holds only what it was given, on the heap.
    void fetch(NSPredicate* predicate, ReminderCompletion completion) {
        auto shared = std::make_shared<ReminderCompletion>(std::move(completion));
        [store_ fetchRemindersMatchingPredicate:predicate
                                     completion:^(NSArray<EKReminder*>* found) {
                                         std::optional<std::vector<Reminder>> reminders;
                                         @try {
                                             @autoreleasepool {
                                                 if (found) {
                                                     reminders.emplace();
                                                     for (EKReminder* each in found) reminders->push_back(reminderOf(each));
                                                 }
                                             }
                                         } @catch (NSException* exception) {
                                             failRaised(exception);
                                         }
                                         (*shared)(std::move(reminders));
                                     }];
    }

    // The framework keeps what a store saw when it was made: one made before
    // the user granted access goes on seeing no calendars, lists or items
    // until it is reset (reported for iOS 17 and 18 and for macOS 15). The
    // store is made at start-up, before the access request, so once both
    // answers have come granted it is reset, once, at its next call, on the
    // caller's thread.
    void settle() {
        if (settled_ || grants_->load() != (1u << EKEntityTypeEvent | 1u << EKEntityTypeReminder)) return;
        settled_ = true;
        resetQuietly();
    }

    // A reset of the store's own choosing: should it raise, the run goes on
    // with what the framework answers without it.
    void resetQuietly() {
        @try {
            @autoreleasepool {
                [store_ reset];
            }
        } @catch (NSException* exception) {
        }
    }

    EKEventStore* store_ = nil;
    // Kinds of access granted, one bit per entity type, written by the
    // framework's thread before the answer is handed on.
    std::shared_ptr<std::atomic<unsigned>> grants_ = std::make_shared<std::atomic<unsigned>>(0);
    bool settled_ = false;
};

}  // namespace

std::unique_ptr<Store> makeStore() { return std::make_unique<EventKitStore>(); }

// A due day (no hour, minute or second: an all-day reminder) is that day,
// from its local midnight, whatever zone its components carry: the
// framework sets "the system time zone" on them by default, and in that
// zone's midnight the day would be printed as the day before west of it. A
// due time is read with the Gregorian calendar, the framework's, in the
// components' own zone when they name one.
std::optional<Instant> dateFromComponents(const DateComponents& components) {
    if (!components.hour && !components.minute && !components.second)
        return localMidnight(components.year, components.month, components.day);
    return guarded([&] {
        NSCalendar* calendar = gregorian();
        if (NSTimeZone* zone = timeZone(components.timeZone)) [calendar setTimeZone:zone];
        return instant([calendar dateFromComponents:dateComponents(components)]);
    });
}

}  // namespace ek
