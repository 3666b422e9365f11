// The macOS store against the fake framework: every operation's conversion,
// both access requests, when reminder fetches answer, and what saves report;
// and first the framework's own behaviours, as the fake plays them.
#import "FakeEventKit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <semaphore>
#include <set>
#include <thread>

#include "ek/store/store.h"

using namespace std::chrono;
using testing::ElementsAre;

namespace {

ek::Instant at(long long seconds) { return ek::Instant{std::chrono::seconds{seconds}}; }

std::vector<std::string> calls() {
    std::vector<std::string> result;
    for (NSString* each in [FakeEventKit calls]) result.push_back([each UTF8String]);
    return result;
}

// Each test in a fresh world of its own, inside a pool of its own.
class Store : public testing::Test {
protected:
    void SetUp() override {
        pool_ = [NSAutoreleasePool new];
        [FakeEventKit loadWorld:world()];
        store_ = ek::makeStore();
    }
    void TearDown() override {
        store_.reset();
        [pool_ drain];
    }

    // A user who granted both kinds of access in an earlier run.
    static NSDictionary* world() {
        return @{
            @"status" : @{@"events" : @"full", @"reminders" : @"full"},
            @"sources" : @[
                @{@"id" : @"local", @"title" : @"On My Mac", @"type" : @0},
                @{@"id" : @"icloud", @"title" : @"iCloud", @"type" : @2},
            ],
            @"calendars" : @[
                @{@"id" : @"work", @"title" : @"Work", @"source" : @"icloud", @"entity" : @"event", @"writable" : @1},
                @{@"id" : @"holidays", @"title" : @"Holidays", @"source" : @"local", @"entity" : @"event", @"writable" : @0},
                @{@"id" : @"orphan", @"entity" : @"event", @"writable" : @1},
                @{@"id" : @"groceries", @"title" : @"Groceries", @"source" : @"icloud", @"entity" : @"reminder", @"writable" : @1},
                @{@"id" : @"chores", @"title" : @"Chores", @"source" : @"local", @"entity" : @"reminder", @"writable" : @1},
            ],
            @"defaultReminderList" : @"chores",
            @"events" : @[
                @{@"id" : @"standup-1", @"eventId" : @"standup", @"calendar" : @"work", @"title" : @"Standup",
                  @"location" : @"Room 4", @"notes" : @"Daily", @"start" : @1710403200, @"end" : @1710405000,
                  @"occurrence" : @1710403200, @"recurring" : @1,
                  @"organizer" : @{@"url" : @"mailto:boss@example.com", @"me" : @0, @"status" : @2},
                  @"attendees" : @[
                      @{@"url" : @"mailto:me@example.com", @"me" : @1, @"status" : @3},
                      @{@"url" : @"mailto:boss@example.com", @"me" : @0, @"status" : @2},
                  ]},
                @{@"id" : @"standup-2", @"eventId" : @"standup", @"calendar" : @"work", @"title" : @"Standup",
                  @"start" : @1710489600, @"end" : @1710491400, @"occurrence" : @1710489600, @"recurring" : @1},
                @{@"id" : @"bare", @"start" : @1710410400, @"end" : @1710414000, @"allDay" : @1},
                @{@"id" : @"later", @"calendar" : @"work", @"start" : @1720000000, @"end" : @1720003600},
            ],
            @"reminders" : @[
                @{@"id" : @"milk", @"calendar" : @"groceries", @"title" : @"Milk", @"notes" : @"2 litres",
                  @"due" : @{@"year" : @2024, @"month" : @3, @"day" : @15}},
                @{@"id" : @"call", @"calendar" : @"groceries", @"title" : @"Call",
                  @"due" : @{@"year" : @2024, @"month" : @3, @"day" : @16, @"hour" : @9, @"minute" : @30, @"zone" : @"Asia/Tokyo"}},
                @{@"id" : @"bread", @"calendar" : @"groceries", @"completed" : @1710403200},
                @{@"id" : @"sweep", @"calendar" : @"chores", @"title" : @"Sweep"},
            ],
        };
    }

    // Fetches and waits, with no time limit as the commands do.
    std::optional<std::vector<ek::Reminder>> fetch(bool completed, const std::string& list) {
        auto done = std::make_shared<std::binary_semaphore>(0);
        auto result = std::make_shared<std::optional<std::vector<ek::Reminder>>>();
        ek::ReminderCompletion completion = [done, result](std::optional<std::vector<ek::Reminder>> reminders) {
            *result = std::move(reminders);
            done->release();
        };
        ek::Calendar calendar{list, "", std::nullopt, true};
        if (completed) store_->fetchCompletedReminders(at(1710000000), at(1710500000), calendar, completion);
        else store_->fetchIncompleteReminders(calendar, completion);
        done->acquire();
        return *result;
    }

    std::pair<bool, std::optional<ek::StoreError>> access(bool reminders) {
        auto done = std::make_shared<std::binary_semaphore>(0);
        auto answer = std::make_shared<std::pair<bool, std::optional<ek::StoreError>>>();
        ek::AccessCompletion completion = [done, answer](bool granted, std::optional<ek::StoreError> error) {
            *answer = {granted, std::move(error)};
            done->release();
        };
        if (reminders) store_->requestFullAccessToReminders(completion);
        else store_->requestFullAccessToEvents(completion);
        done->acquire();
        return *answer;
    }

    NSAutoreleasePool* pool_ = nil;
    std::unique_ptr<ek::Store> store_;
};

// The framework's texts and dates as the interface's, both ways: one event
// per row, its title and start carrying the value.
TEST_F(Store, ConversionTable) {
    const unichar withNul[] = {'a', 0, 'b'};
    const unichar loneSurrogate[] = {'a', 0xD800, 'b'};
    struct Row {
        NSString* title;
        std::optional<std::string> text;
        NSNumber* start;
        std::optional<ek::Instant> instant;
    };
    std::vector<Row> rows = {
        {nil, std::nullopt, nil, std::nullopt},
        {@"", "", @0, at(0)},
        {@"Caf\u00e9 \U0001F389", "Caf\xc3\xa9 \xf0\x9f\x8e\x89", @1710403200, at(1710403200)},
        {@"Cafe\u0301", "Cafe\xcc\x81", @1710403200.999, at(1710403200)},  // no normalising; the second it falls in
        {[NSString stringWithCharacters:withNul length:3], std::string("a\0b", 3), @-0.5, at(-1)},
        {@"line\nbreak \"quoted\"", "line\nbreak \"quoted\"", @-2208988800, at(-2208988800)},
    };
    // Apple's Foundation holds a lone surrogate; GNUstep's makes no such string.
    if (NSString* lone = [NSString stringWithCharacters:loneSurrogate length:3])
        rows.push_back({lone, "a\xef\xbf\xbd" "b", @253402300799, at(253402300799)});
    else
        rows.push_back({@"9999", "9999", @253402300799, at(253402300799)});
    NSMutableArray* events = [NSMutableArray array];
    for (size_t i = 0; i < rows.size(); ++i) {
        NSMutableDictionary* event = [NSMutableDictionary dictionaryWithObject:[NSString stringWithFormat:@"row-%zu", i]
                                                                        forKey:@"id"];
        if (rows[i].title) [event setObject:rows[i].title forKey:@"title"];
        if (rows[i].start) [event setObject:rows[i].start forKey:@"start"];
        [event setObject:@253402300800 forKey:@"end"];
        [events addObject:event];
    }
    [FakeEventKit loadWorld:@{@"events" : events}];
    std::vector<ek::Event> found = store_->events(at(-4000000000), at(253402300801));
    ASSERT_EQ(found.size(), rows.size() - 1) << "the event without a start is in no window";
    for (size_t i = 0; i < found.size(); ++i) {
        const ek::Event& event = *std::find_if(found.begin(), found.end(), [&](const ek::Event& e) {
            return e.identifier == "row-" + std::to_string(i + 1);
        });
        EXPECT_EQ(event.title, rows[i + 1].text) << i + 1;
        EXPECT_EQ(event.startDate, rows[i + 1].instant) << i + 1;
    }
    auto none = store_->calendarItem("row-0");
    ASSERT_TRUE(none && std::holds_alternative<ek::Event>(*none));
    EXPECT_EQ(std::get<ek::Event>(*none).title, std::nullopt);
    EXPECT_EQ(std::get<ek::Event>(*none).startDate, std::nullopt);

    // The other way, through a saved event; ill-formed UTF-8 typed on a
    // command line becomes U+FFFD rather than no text at all.
    for (const auto& [typed, stored] : std::vector<std::pair<std::string, NSString*>>{
             {"Caf\xc3\xa9", @"Caf\u00e9"}, {"bad \xff byte", @"bad \ufffd byte"}, {"", @""}}) {
        [FakeEventKit loadWorld:world()];
        ek::Event made;
        made.calendar = ek::Calendar{"work", "Work", std::nullopt, true};
        made.title = typed;
        made.startDate = at(1710403200);
        made.endDate = at(1710406800);
        std::optional<ek::StoreError> error;
        ASSERT_TRUE(store_->saveEvent(made, error));
        EKEvent* saved = (EKEvent*)[FakeEventKit item:[NSString stringWithUTF8String:made.identifier.c_str()]];
        EXPECT_TRUE([[saved title] isEqualToString:stored]) << typed;
        EXPECT_EQ([[saved startDate] timeIntervalSince1970], 1710403200);
    }
}

TEST_F(Store, CalendarsOfEachKindWithTheirAccounts) {
    std::vector<ek::Calendar> events = store_->calendars(ek::EntityType::event);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].identifier, "work");
    EXPECT_EQ(events[0].title, "Work");
    ASSERT_TRUE(events[0].source);
    EXPECT_EQ(events[0].source->identifier, "icloud");
    EXPECT_EQ(events[0].source->title, "iCloud");
    EXPECT_EQ(events[0].source->type, ek::SourceType::caldav);
    EXPECT_TRUE(events[0].writable);
    EXPECT_FALSE(events[1].writable);
    EXPECT_EQ(events[1].source->type, ek::SourceType::local);
    EXPECT_EQ(events[2].title, "") << "a calendar without a title";
    EXPECT_EQ(events[2].source, std::nullopt) << "nor an account";

    std::vector<ek::Calendar> lists = store_->calendars(ek::EntityType::reminder);
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_EQ(lists[0].title, "Groceries");
    EXPECT_EQ(store_->defaultCalendarForNewReminders()->identifier, "chores");
    [FakeEventKit loadWorld:@{}];
    EXPECT_EQ(store_->defaultCalendarForNewReminders(), std::nullopt);
    EXPECT_TRUE(store_->calendars(ek::EntityType::reminder).empty());
}

TEST_F(Store, EventsOfAWindowOneOccurrenceEach) {
    store_->refreshSourcesIfNecessary();
    store_->reset();
    std::vector<ek::Event> found = store_->events(at(1710400000), at(1710500000));
    EXPECT_THAT(calls(), ElementsAre("refreshSourcesIfNecessary", "reset", "events 1710400000 1710500000 nil"));
    std::vector<std::string> order;
    for (const ek::Event& each : found) order.push_back(each.identifier);
    EXPECT_THAT(order, ElementsAre("standup-2", "bare", "standup-1")) << "the framework's order, latest first";

    const ek::Event& standup = found[2];
    EXPECT_EQ(standup.identifier, "standup-1");
    EXPECT_EQ(standup.eventIdentifier, "standup");
    EXPECT_EQ(standup.occurrenceDate, at(1710403200));
    EXPECT_EQ(standup.endDate, at(1710405000));
    EXPECT_TRUE(standup.recurring);
    EXPECT_FALSE(standup.allDay);
    EXPECT_EQ(standup.location, "Room 4");
    EXPECT_EQ(standup.notes, "Daily");
    EXPECT_EQ(standup.calendar->title, "Work");
    EXPECT_EQ(standup.calendar->source->title, "iCloud");
    ASSERT_TRUE(standup.organizer);
    EXPECT_EQ(standup.organizer->url, "mailto:boss@example.com");
    EXPECT_EQ(standup.organizer->status, ek::ParticipantStatus::accepted);
    ASSERT_TRUE(standup.attendees);
    ASSERT_EQ(standup.attendees->size(), 2u);
    EXPECT_TRUE((*standup.attendees)[0].isCurrentUser);
    EXPECT_EQ((*standup.attendees)[0].status, ek::ParticipantStatus::declined);
    EXPECT_FALSE((*standup.attendees)[1].isCurrentUser);

    EXPECT_EQ(found[0].eventIdentifier, "standup");
    EXPECT_EQ(found[0].occurrenceDate, at(1710489600));

    const ek::Event& bare = found[1];
    EXPECT_TRUE(bare.allDay);
    EXPECT_EQ(bare.eventIdentifier, std::nullopt);
    EXPECT_EQ(bare.occurrenceDate, std::nullopt);
    EXPECT_EQ(bare.calendar, std::nullopt);
    EXPECT_EQ(bare.attendees, std::nullopt);
    EXPECT_EQ(bare.organizer, std::nullopt);
    EXPECT_EQ(bare.location, std::nullopt);
}

TEST_F(Store, RemindersOfOneListOpenAndCompleted) {
    auto open = fetch(false, "groceries");
    ASSERT_TRUE(open);
    ASSERT_EQ(open->size(), 2u);
    const ek::Reminder& milk = (*open)[1];  // the framework's order, newest first
    EXPECT_EQ(milk.identifier, "milk");
    EXPECT_EQ(milk.title, "Milk");
    EXPECT_EQ(milk.notes, "2 litres");
    EXPECT_FALSE(milk.completed);
    EXPECT_EQ(milk.calendar->identifier, "groceries");
    ASSERT_TRUE(milk.due);
    EXPECT_EQ(std::tie(milk.due->year, milk.due->month, milk.due->day), std::make_tuple(2024, 3, 15));
    EXPECT_EQ(milk.due->hour, std::nullopt);
    EXPECT_EQ(milk.due->timeZone, "");
    const ek::Reminder& call = (*open)[0];
    EXPECT_EQ(call.notes, std::nullopt);
    EXPECT_EQ(call.due->hour, 9);
    EXPECT_EQ(call.due->minute, 30);
    EXPECT_EQ(call.due->second, std::nullopt);
    EXPECT_EQ(call.due->timeZone, "Asia/Tokyo");

    auto done = fetch(true, "groceries");
    ASSERT_TRUE(done);
    ASSERT_EQ(done->size(), 1u);
    EXPECT_EQ((*done)[0].title, std::nullopt);
    EXPECT_TRUE((*done)[0].completed);
    EXPECT_EQ((*done)[0].completionDate, at(1710403200));
    EXPECT_EQ((*done)[0].due, std::nullopt);

    EXPECT_THAT(calls(), ElementsAre("incomplete nil nil (groceries)", "completed 1710000000 1710500000 (groceries)"));
}

// The framework answers on a thread of its own, maybe at once, maybe much
// later, maybe never; the store's call returns at once in every case.
TEST_F(Store, ReminderFetchesAnswerWhenTheFrameworkDoes) {
    struct Answer {
        std::binary_semaphore done{0};
        std::thread::id thread;
        size_t count = 0;
    };
    auto fetchInto = [&](std::shared_ptr<Answer> answer) {
        store_->fetchIncompleteReminders({"chores", "", std::nullopt, true}, [answer](auto reminders) {
            answer->thread = std::this_thread::get_id();
            answer->count = reminders ? reminders->size() : 0;
            answer->done.release();
        });
    };

    [FakeEventKit setCompletion:FakeCompletionAtOnce];
    auto atOnce = std::make_shared<Answer>();
    fetchInto(atOnce);
    EXPECT_TRUE(atOnce->done.try_acquire()) << "answered inside the call";
    EXPECT_EQ(atOnce->thread, std::this_thread::get_id());

    [FakeEventKit setCompletion:FakeCompletionOnAnotherThread];
    auto later = std::make_shared<Answer>();
    fetchInto(later);
    later->done.acquire();
    EXPECT_NE(later->thread, std::this_thread::get_id());
    EXPECT_EQ(later->count, 1u);

    // Held until the store and the caller's frame are gone: the answer
    // touches only what it holds.
    [FakeEventKit setCompletion:FakeCompletionHeld];
    auto afterwards = std::make_shared<Answer>();
    fetchInto(afterwards);
    store_.reset();
    EXPECT_FALSE(afterwards->done.try_acquire());
    [FakeEventKit deliverHeld];
    afterwards->done.acquire();
    EXPECT_EQ(afterwards->count, 1u);

    [FakeEventKit setCompletion:FakeCompletionNever];
    store_ = ek::makeStore();
    auto never = std::make_shared<Answer>();
    NSUInteger before = [FakeEventKit delivered];
    fetchInto(never);
    store_.reset();
    EXPECT_EQ([FakeEventKit delivered], before);
    EXPECT_EQ(never.use_count(), 1) << "the dropped completion let go of what it held";
}

TEST_F(Store, AccessRequestsOfEachSystem) {
    struct Case {
        bool olderSystem;
        FakeAnswer events, reminders;
        std::vector<std::string> calls;
    };
    for (const Case& c : std::vector<Case>{
             {false, FakeAnswerGranted, FakeAnswerRefused,
              {"requestFullAccessToEventsWithCompletion:", "requestFullAccessToRemindersWithCompletion:"}},
             {true, FakeAnswerRefused, FakeAnswerGrantedWithError,
              {"requestAccessToEntityType:0", "requestAccessToEntityType:1"}},
         }) {
        [FakeEventKit loadWorld:world()];
        for (EKEntityType type : {EKEntityTypeEvent, EKEntityTypeReminder}) [FakeEventKit setStatus:FakeStatusNotDetermined forEntityType:type];
        [FakeEventKit setOlderSystem:c.olderSystem];
        [FakeEventKit setAnswer:c.events forEntityType:EKEntityTypeEvent];
        [FakeEventKit setAnswer:c.reminders forEntityType:EKEntityTypeReminder];
        for (bool reminders : {false, true}) {
            FakeAnswer expected = reminders ? c.reminders : c.events;
            auto [granted, error] = access(reminders);
            EXPECT_EQ(granted, expected != FakeAnswerRefused);
            EXPECT_EQ(error.has_value(), expected == FakeAnswerGrantedWithError);
            if (error) EXPECT_EQ(error->description(), "Error Domain=EKErrorDomain Code=5 \"The privacy system answered with a warning.\"");
        }
        EXPECT_EQ(calls(), c.calls);
    }
}

TEST_F(Store, CalendarItemsByIdentifier) {
    auto reminder = store_->calendarItem("milk");
    ASSERT_TRUE(reminder && std::holds_alternative<ek::Reminder>(*reminder));
    EXPECT_EQ(std::get<ek::Reminder>(*reminder).title, "Milk");
    auto event = store_->calendarItem("standup-2");
    ASSERT_TRUE(event && std::holds_alternative<ek::Event>(*event));
    EXPECT_EQ(std::get<ek::Event>(*event).occurrenceDate, at(1710489600));
    EXPECT_EQ(store_->calendarItem("no-such-item"), std::nullopt);
    EXPECT_EQ(store_->calendarItem(""), std::nullopt);
}

TEST_F(Store, NewItemsAreMadeWithTheStoreAndCommitted) {
    ek::Event event;
    event.calendar = store_->calendars(ek::EntityType::event)[0];
    event.title = "Dentist";
    event.allDay = true;
    event.startDate = at(1710460800);
    event.endDate = at(1710547200);
    event.notes = "";
    std::optional<ek::StoreError> error;
    ASSERT_TRUE(store_->saveEvent(event, error));
    EXPECT_EQ(error, std::nullopt);
    EXPECT_EQ(event.identifier, "new-1");
    EXPECT_EQ(event.eventIdentifier, "event-new-1");
    EKEvent* saved = (EKEvent*)[FakeEventKit item:@"new-1"];
    EXPECT_EQ([saved calendar], [FakeEventKit calendar:@"work"]);
    EXPECT_TRUE([saved isAllDay]);
    EXPECT_EQ([[saved endDate] timeIntervalSince1970], 1710547200);
    EXPECT_EQ([saved location], nil) << "none given, none set";
    EXPECT_TRUE([[saved notes] isEqualToString:@""]);

    ek::Reminder reminder;
    reminder.calendar = store_->calendars(ek::EntityType::reminder)[1];
    reminder.title = "Buy soap";
    reminder.due = ek::DateComponents{.year = 2024, .month = 5, .day = 1};
    ASSERT_TRUE(store_->saveReminder(reminder, error));
    EXPECT_EQ(reminder.identifier, "new-2");
    EKReminder* made = (EKReminder*)[FakeEventKit item:@"new-2"];
    EXPECT_EQ([made calendar], [FakeEventKit calendar:@"chores"]);
    EXPECT_EQ([made notes], nil);
    NSDateComponents* due = [made dueDateComponents];
    EXPECT_EQ([due year], 2024);
    EXPECT_EQ([due month], 5);
    EXPECT_EQ([due day], 1);
    EXPECT_EQ([due hour], NSDateComponentUndefined) << "a due day, not a due time";
    EXPECT_EQ([due timeZone], nil);

    ek::Calendar list;
    list.title = "Hardware";
    list.source = store_->calendars(ek::EntityType::reminder)[0].source;
    ASSERT_TRUE(store_->saveCalendar(list, error));
    EXPECT_EQ(list.identifier, "new-3");
    EXPECT_EQ(list.source->title, "iCloud");
    EXPECT_EQ(store_->calendars(ek::EntityType::reminder).back().title, "Hardware");

    EXPECT_THAT(calls(), ElementsAre("eventWithEventStore:", "saveEvent:span:0 commit:1", "reminderWithEventStore:",
                                     "saveReminder:commit:1", "reset", "calendarForEntityType:1",
                                     "saveCalendar:Hardware source:icloud commit:1"))
        << "a list is made after the lists are read afresh";
}

TEST_F(Store, CompletingTouchesNothingElse) {
    auto item = store_->calendarItem("milk");
    ek::Reminder milk = std::get<ek::Reminder>(*item);
    milk.title = "changed here, never saved";
    milk.completed = true;
    std::optional<ek::StoreError> error;
    ASSERT_TRUE(store_->saveReminder(milk, error));
    EKReminder* saved = (EKReminder*)[FakeEventKit item:@"milk"];
    EXPECT_TRUE([saved isCompleted]);
    EXPECT_TRUE([[saved title] isEqualToString:@"Milk"]);
    EXPECT_TRUE(milk.completionDate);
    EXPECT_EQ(milk.title, "Milk") << "as the store holds it after the save";

    ek::Reminder gone;
    gone.identifier = "no-such-item";
    gone.completed = true;
    EXPECT_FALSE(store_->saveReminder(gone, error));
    EXPECT_EQ(ek::describe(error), "Error Domain=TovrinStoreErrorDomain Code=3 \"The reminder no longer exists.\"");

    ek::Reminder reopened = std::get<ek::Reminder>(*store_->calendarItem("sweep"));
    reopened.title = "Sweep twice";
    EXPECT_FALSE(store_->saveReminder(reopened, error));
    EXPECT_EQ(ek::describe(error),
              "Error Domain=TovrinStoreErrorDomain Code=7 \"Only a completion can be saved to an existing reminder.\"");
    EXPECT_THAT(calls(), testing::Contains("saveReminder:commit:1").Times(1)) << "nothing but the completion saved";
}

// Every save, failing every way: with an error object, without one, or by
// raising, which reports as a failed save carrying the reason.
TEST_F(Store, FailedSavesReportWhatTheFrameworkSaid) {
    struct Case {
        FakeSave save;
        std::string described;
    };
    for (const Case& c : std::vector<Case>{
             {FakeSaveFailsWithError, "Error Domain=EKErrorDomain Code=4 \"The start date must be before the end date.\""},
             {FakeSaveFailsWithoutError, "unknown error"},
             {FakeSaveRaises, "Error Domain=NSInvalidArgumentException Code=0 \"That object belongs to a different store.\""},
         }) {
        for (int kind = 0; kind < 3; ++kind) {
            [FakeEventKit loadWorld:world()];
            [FakeEventKit setNextSave:c.save];
            std::optional<ek::StoreError> error;
            bool saved = true;
            if (kind == 0) {
                ek::Event event;
                event.calendar = store_->calendars(ek::EntityType::event)[0];
                saved = store_->saveEvent(event, error);
            } else if (kind == 1) {
                ek::Reminder reminder;
                reminder.calendar = store_->calendars(ek::EntityType::reminder)[0];
                saved = store_->saveReminder(reminder, error);
            } else {
                ek::Calendar list;
                list.source = store_->calendars(ek::EntityType::reminder)[0].source;
                saved = store_->saveCalendar(list, error);
            }
            EXPECT_FALSE(saved) << kind;
            EXPECT_EQ(ek::describe(error), c.described) << kind;
            EXPECT_EQ([FakeEventKit item:@"new-1"], nil) << kind;
        }
    }

    // What the framework refuses on its own: an account the store lacks.
    [FakeEventKit loadWorld:world()];
    ek::Calendar list;
    list.title = "Elsewhere";
    list.source = ek::Source{"gone", "Gone", ek::SourceType::caldav};
    std::optional<ek::StoreError> error;
    EXPECT_FALSE(store_->saveCalendar(list, error));
    EXPECT_EQ(ek::describe(error), "Error Domain=EKErrorDomain Code=14 \"The calendar has no source.\"");
}

// Any other call that raises cannot answer: the run ends as every failure does.
TEST_F(Store, ARaisingCallEndsTheRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* expected = "^tovrin-ek: the calendar store failed: The store is in no state for %s\\. "
                           "\\(NSInternalInconsistencyException\\)\n$";
    for (const char* selector : {"calendarsForEntityType:", "fetchRemindersMatchingPredicate:completion:"}) {
        char message[256];
        std::snprintf(message, sizeof message, expected, selector);
        EXPECT_EXIT(
            {
                [FakeEventKit raiseIn:[NSString stringWithUTF8String:selector]];
                if (selector[0] == 'c') store_->calendars(ek::EntityType::event);
                else fetch(false, "chores");
            },
            testing::ExitedWithCode(1), testing::ContainsRegex(message));
    }
}

// The framework's behaviours that this store must live with, each as the
// fake plays it and where Apple (or, where marked, public reports) says so.
// The completion of a reminder fetch (at once, later on another thread, or
// never) is ReminderFetchesAnswerWhenTheFrameworkDoes above.
TEST(Framework, BehavesAsDocumented) {
    NSAutoreleasePool* pool = [NSAutoreleasePool new];
    auto grantBoth = [](EKEventStore* store) {
        [FakeEventKit setCompletion:FakeCompletionAtOnce];
        [store requestFullAccessToEventsWithCompletion:^(BOOL, NSError*) {}];
        [store requestFullAccessToRemindersWithCompletion:^(BOOL, NSError*) {}];
    };
    auto count = [](EKEventStore* store, EKEntityType type) { return [[store calendarsForEntityType:type] count]; };
    auto window = [](EKEventStore* store, long long start, long long end) {
        std::vector<std::string> found;
        NSPredicate* predicate = [store predicateForEventsWithStartDate:[NSDate dateWithTimeIntervalSince1970:start]
                                                                endDate:[NSDate dateWithTimeIntervalSince1970:end]
                                                              calendars:nil];
        for (EKEvent* each in [store eventsMatchingPredicate:predicate]) found.push_back([[each calendarItemIdentifier] UTF8String]);
        return found;
    };
    auto due = [](NSString* calendar) {
        NSDateComponents* components = [[[NSDateComponents alloc] init] autorelease];
        [components setYear:2024];
        [components setMonth:3];
        [components setDay:15];
        if (calendar) [components setCalendar:[[[NSCalendar alloc] initWithCalendarIdentifier:calendar] autorelease]];
        return components;
    };
    NSDictionary* calendars = @{
        @"sources" : @[ @{@"id" : @"icloud", @"title" : @"iCloud", @"type" : @2} ],
        @"calendars" : @[ @{@"id" : @"work", @"title" : @"Work", @"source" : @"icloud", @"entity" : @"event", @"writable" : @1} ],
        @"events" : @[
            @{@"id" : @"early", @"calendar" : @"work", @"start" : @1710403200, @"end" : @1710406800},
            @{@"id" : @"late", @"calendar" : @"work", @"start" : @1710489600, @"end" : @1710493200},
            @{@"id" : @"years-later", @"calendar" : @"work", @"start" : @1900000000, @"end" : @1900003600},
        ],
    };
    struct Row {
        const char* behaviour;
        const char* page;
        std::function<void()> check;
    };
    const std::vector<Row> rows = {
        {"a store made before access is granted sees nothing until reset",
         "reported: ebarooni/capacitor-calendar#219 (iOS 17, 18), and for macOS 15",
         [&] {
             EKEventStore* early = [[[EKEventStore alloc] init] autorelease];
             grantBoth(early);
             EXPECT_EQ(count(early, EKEntityTypeEvent), 0u);
             [early reset];
             EXPECT_EQ(count(early, EKEntityTypeEvent), 1u);
             EXPECT_EQ(count([[[EKEventStore alloc] init] autorelease], EKEntityTypeEvent), 1u) << "a store made afterwards";
         }},
        {"the user is asked once; later requests get the standing answer",
         "requestFullAccessToEvents(completion:)",
         [&] {
             [FakeEventKit setAnswer:FakeAnswerRefused forEntityType:EKEntityTypeEvent];
             EKEventStore* store = [[[EKEventStore alloc] init] autorelease];
             grantBoth(store);
             EXPECT_EQ([FakeEventKit statusForEntityType:EKEntityTypeEvent], FakeStatusDenied);
             [FakeEventKit setAnswer:FakeAnswerGranted forEntityType:EKEntityTypeEvent];
             __block BOOL granted = YES;
             [store requestFullAccessToEventsWithCompletion:^(BOOL answer, NSError*) { granted = answer; }];
             EXPECT_FALSE(granted);
         }},
        {"write-only access reads nothing and is no full access",
         "Accessing the event store; EKAuthorizationStatus.writeOnly",
         [&] {
             [FakeEventKit setAnswer:FakeAnswerWriteOnly forEntityType:EKEntityTypeEvent];
             EKEventStore* store = [[[EKEventStore alloc] init] autorelease];
             __block BOOL granted = YES;
             [FakeEventKit setCompletion:FakeCompletionAtOnce];
             [store requestFullAccessToEventsWithCompletion:^(BOOL answer, NSError*) { granted = answer; }];
             EXPECT_FALSE(granted);
             [store reset];
             EXPECT_EQ(count(store, EKEntityTypeEvent), 0u);
             EXPECT_TRUE(window(store, 1710000000, 1711000000).empty());
         }},
        {"events come in no chronological order", "Retrieving events and reminders",
         [&] {
             [FakeEventKit setStatus:FakeStatusFullAccess forEntityType:EKEntityTypeEvent];
             EXPECT_THAT(window([[[EKEventStore alloc] init] autorelease], 1710000000, 1711000000), ElementsAre("late", "early"));
         }},
        {"a range over four years is shortened to its first four years", "predicateForEvents(withStart:end:calendars:)",
         [&] {
             [FakeEventKit setStatus:FakeStatusFullAccess forEntityType:EKEntityTypeEvent];
             EKEventStore* store = [[[EKEventStore alloc] init] autorelease];
             EXPECT_THAT(window(store, 1710000000, 1950000000), ElementsAre("late", "early"));
             EXPECT_THAT(window(store, 1850000000, 1950000000), ElementsAre("years-later"));
         }},
        {"due components must be Gregorian, or setting them raises", "EKReminder, dueDateComponents",
         [&] {
             EKReminder* reminder = [EKReminder reminderWithEventStore:[[[EKEventStore alloc] init] autorelease]];
             auto raises = [&](NSString* calendar) {
                 @try {
                     [reminder setDueDateComponents:due(calendar)];
                 } @catch (NSException* exception) {
                     return true;
                 }
                 return false;
             };
             EXPECT_TRUE(raises(NSCalendarIdentifierBuddhist));
             EXPECT_TRUE(raises(nil));
             EXPECT_FALSE(raises(NSCalendarIdentifierGregorian));
             EXPECT_EQ([[reminder dueDateComponents] year], 2024);
         }},
        {"the user's current calendar need not be Gregorian",
         "Date and Time Programming Guide: Calendars, Date Components, and Calendar Units",
         [&] {
             [FakeEventKit setCurrentCalendar:NSCalendarIdentifierBuddhist];
             NSDate* day = [[NSCalendar currentCalendar] dateFromComponents:due(nil)];
             NSCalendar* gregorian = [[[NSCalendar alloc] initWithCalendarIdentifier:NSCalendarIdentifierGregorian] autorelease];
             EXPECT_EQ([[gregorian components:NSCalendarUnitYear fromDate:day] year], 2024 - 543);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.behaviour) + " (" + row.page + ")");
        [FakeEventKit loadWorld:calendars];
        row.check();
    }
    [FakeEventKit loadWorld:@{}];
    [pool drain];
}

// Start-up makes the store before it asks for access: on the first run
// after the user grants it, that store must still show the user's data.
TEST_F(Store, TheFirstRunAfterTheGrantSeesTheUsersData) {
    for (bool resetRaises : {false, true}) {
        NSMutableDictionary* firstRun = [[world() mutableCopy] autorelease];
        [firstRun removeObjectForKey:@"status"];
        [FakeEventKit loadWorld:firstRun];
        if (resetRaises) [FakeEventKit raiseIn:@"reset"];
        store_ = ek::makeStore();
        EXPECT_TRUE(access(false).first);
        EXPECT_TRUE(access(true).first);
        if (resetRaises) {
            // The framework's answer stands, whatever it is; the run goes on.
            EXPECT_TRUE(store_->calendars(ek::EntityType::event).empty());
            continue;
        }
        EXPECT_EQ(store_->calendars(ek::EntityType::event).size(), 3u);
        EXPECT_EQ(store_->calendars(ek::EntityType::reminder).size(), 2u);
        EXPECT_TRUE(store_->defaultCalendarForNewReminders());
        EXPECT_EQ(fetch(false, "groceries")->size(), 2u);
        EXPECT_EQ(store_->events(at(1710400000), at(1710500000)).size(), 3u);
        EXPECT_TRUE(store_->calendarItem("milk"));
        EXPECT_THAT(calls(), testing::Contains("reset").Times(1)) << "once, after both answers";
    }
}

// The framework's due components are Gregorian, whatever calendar the user
// has chosen; a due day is that day, whatever zone its components carry.
TEST_F(Store, DueComponentsAreGregorianAndADueDayIsItsOwnDay) {
    [FakeEventKit setCurrentCalendar:NSCalendarIdentifierBuddhist];
    struct Case {
        ek::DateComponents components;
        ek::Instant instant;
    };
    for (const Case& c : std::vector<Case>{
             {{.year = 2024, .month = 3, .day = 15}, at(1710457200)},  // local midnight (Berlin)
             {{.year = 2024, .month = 3, .day = 15, .timeZone = "Pacific/Auckland"}, at(1710457200)},
             {{.year = 2024, .month = 3, .day = 15, .timeZone = "America/Los_Angeles"}, at(1710457200)},
             {{.year = 2024, .month = 3, .day = 16, .hour = 9, .minute = 30, .timeZone = "UTC"}, at(1710581400)},
         }) {
        EXPECT_EQ(ek::dateFromComponents(c.components), c.instant) << c.components.timeZone;
    }

    ek::Reminder reminder;
    reminder.calendar = store_->calendars(ek::EntityType::reminder)[0];
    reminder.title = "Buy soap";
    reminder.due = ek::DateComponents{.year = 2024, .month = 3, .day = 15};
    std::optional<ek::StoreError> error;
    ASSERT_TRUE(store_->saveReminder(reminder, error)) << ek::describe(error);
    NSDateComponents* written = [(EKReminder*)[FakeEventKit item:@"new-1"] dueDateComponents];
    EXPECT_TRUE([[[written calendar] calendarIdentifier] isEqual:NSCalendarIdentifierGregorian]);
    EXPECT_EQ(std::make_tuple([written year], [written month], [written day]), std::make_tuple(2024, 3, 15));
}

// The framework searches four years at a time: a longer window is asked for
// in spans, and an occurrence that two spans both hold comes once.
TEST_F(Store, EventsOfAWindowOverFourYearsComeWholeEachOnce) {
    NSMutableDictionary* decade = [[world() mutableCopy] autorelease];
    [decade setObject:@[
        @{@"id" : @"first", @"calendar" : @"work", @"start" : @1577840400, @"end" : @1577844000},
        @{@"id" : @"across", @"calendar" : @"work", @"start" : @1703970000, @"end" : @1703988000},
        @{@"id" : @"weekly", @"calendar" : @"work", @"start" : @1700000000, @"end" : @1700003600, @"occurrence" : @1700000000},
        @{@"id" : @"weekly", @"calendar" : @"work", @"start" : @1900000000, @"end" : @1900003600, @"occurrence" : @1900000000},
        @{@"id" : @"last", @"calendar" : @"work", @"start" : @1906934400, @"end" : @1906938000},
    ]
               forKey:@"events"];
    [FakeEventKit loadWorld:decade];
    const ek::Instant start = at(1577836800), end = at(1924992000);  // 2020-01-01 to 2031-01-01
    std::multiset<std::pair<std::string, long long>> found;
    for (const ek::Event& each : store_->events(start, end))
        found.emplace(each.identifier, each.startDate->time_since_epoch().count());
    EXPECT_EQ(found, (std::multiset<std::pair<std::string, long long>>{
                         {"across", 1703970000}, {"first", 1577840400}, {"last", 1906934400},
                         {"weekly", 1700000000}, {"weekly", 1900000000}}));

    // Spans that meet, none longer than the shortest four years.
    long long next = start.time_since_epoch().count();
    for (const std::string& call : calls()) {
        long long from = 0, to = 0;
        ASSERT_EQ(std::sscanf(call.c_str(), "events %lld %lld nil", &from, &to), 2) << call;
        EXPECT_EQ(from, next);
        EXPECT_LE(to - from, 1460LL * 86400);
        next = to;
    }
    EXPECT_EQ(next, end.time_since_epoch().count());
}

// Two runs that both found no list of a title and both go on to make it:
// the second is answered with the first one's list.
TEST_F(Store, TwoRunsEnsuringOneListMakeOne) {
    std::unique_ptr<ek::Store> other = ek::makeStore();
    ek::Calendar mine;
    mine.title = "Hardware";
    mine.source = store_->calendars(ek::EntityType::reminder)[0].source;
    ek::Calendar theirs = mine;
    std::optional<ek::StoreError> error;
    ASSERT_TRUE(store_->saveCalendar(mine, error));
    ASSERT_TRUE(other->saveCalendar(theirs, error));
    EXPECT_EQ(theirs.identifier, mine.identifier);
    EXPECT_EQ(theirs.title, "Hardware");
    size_t named = 0;
    for (const ek::Calendar& list : store_->calendars(ek::EntityType::reminder)) named += list.title == "Hardware";
    EXPECT_EQ(named, 1u);

    // Reading afresh is the store's own step: should it raise, the list is still made.
    [FakeEventKit raiseIn:@"reset"];
    ek::Calendar paint = mine;
    paint.identifier.clear();
    paint.title = "Paint";
    EXPECT_TRUE(store_->saveCalendar(paint, error)) << ek::describe(error);
}

// The user's calendar in the local zone (TZ is Europe/Berlin here), or in
// the zone the components name.
TEST(DateFromComponents, DaysAndTimesInTheirZones) {
    NSAutoreleasePool* pool = [NSAutoreleasePool new];
    struct Case {
        ek::DateComponents components;
        std::optional<ek::Instant> instant;
    };
    for (const Case& c : std::vector<Case>{
             {{.year = 2024, .month = 3, .day = 15}, at(1710457200)},  // 2024-03-14T23:00:00Z
             {{.year = 2024, .month = 7, .day = 1}, at(1719784800)},   // summer time: 22:00Z
             {{.year = 2024, .month = 3, .day = 16, .hour = 9, .minute = 30, .timeZone = "UTC"}, at(1710581400)},
             {{.year = 2024, .month = 3, .day = 16, .hour = 9, .minute = 30, .second = 15, .timeZone = "America/New_York"},
              at(1710595815)},  // 13:30:15Z
             {{.year = 2024, .month = 3, .day = 16, .hour = 9, .minute = 30, .timeZone = "Nowhere/Atlantis"},
              at(1710577800)},  // the local zone: 08:30Z
         }) {
        EXPECT_EQ(ek::dateFromComponents(c.components), c.instant)
            << c.components.year << "-" << c.components.month << "-" << c.components.day << " " << c.components.timeZone;
    }
    [pool drain];
}

}  // namespace
