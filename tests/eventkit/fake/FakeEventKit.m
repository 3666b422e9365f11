// A fake of the EventKit subset in include/EventKit/EventKit.h: one world in
// memory per process, whose objects answer as the framework's do. Plain
// Objective-C with manual reference counting, built the same way on the GNU
// runtime and on Apple's.
//
// The GNU runtime wants every instance variable in a class's public
// interface, and Apple's classes declare none: each object's properties live
// in a table beside it. Blocks are no objects there either: a completion kept
// for later is copied with Block_copy and released with Block_release.
#import "FakeEventKit.h"

#include <Block.h>
#include <stdlib.h>
#include <unistd.h>

NSString* const EKErrorDomain = @"EKErrorDomain";

static NSRecursiveLock* lock;
static NSMapTable* properties;  // object (not retained) -> its NSMutableDictionary

static NSMutableArray* sources;
static NSMutableArray* calendars;
static NSMutableArray* items;
static EKCalendar* defaultReminderList;

static FakeCompletion completionMode;
static NSMutableArray* held;
static FakeAnswer answers[2];
static BOOL olderSystem;
static FakeSave nextSave;
static NSString* raisingSelector;
static NSMutableArray* calls;
static NSUInteger delivered;
static unsigned long made;

static void setUp(void) {
    static BOOL done;
    if (done) return;
    done = YES;
    lock = [NSRecursiveLock new];
    properties = [[NSMapTable alloc] initWithKeyOptions:NSPointerFunctionsOpaqueMemory | NSPointerFunctionsOpaquePersonality
                                           valueOptions:NSPointerFunctionsStrongMemory | NSPointerFunctionsObjectPersonality
                                               capacity:64];
    sources = [NSMutableArray new];
    calendars = [NSMutableArray new];
    items = [NSMutableArray new];
    held = [NSMutableArray new];
    calls = [NSMutableArray new];
    completionMode = FakeCompletionOnAnotherThread;
}

static NSMutableDictionary* propertiesOf(id object) {
    [lock lock];
    NSMutableDictionary* found = [properties objectForKey:object];
    if (!found) {
        found = [NSMutableDictionary dictionary];
        [properties setObject:found forKey:object];
    }
    [[found retain] autorelease];
    [lock unlock];
    return found;
}

static id get(id object, NSString* key) {
    [lock lock];
    id value = [[[propertiesOf(object) objectForKey:key] retain] autorelease];
    [lock unlock];
    return value;
}

static void set(id object, NSString* key, id value) {
    [lock lock];
    if (value) [propertiesOf(object) setObject:value forKey:key];
    else [propertiesOf(object) removeObjectForKey:key];
    [lock unlock];
}

static void note(NSString* call) {
    [lock lock];
    [calls addObject:call];
    [lock unlock];
}

static void raiseIfAsked(SEL selector) {
    [lock lock];
    BOOL raise = raisingSelector && [raisingSelector isEqualToString:NSStringFromSelector(selector)];
    [lock unlock];
    if (raise) [NSException raise:NSInternalInconsistencyException format:@"The store is in no state for %@.", NSStringFromSelector(selector)];
}

static NSString* newIdentifier(void) {
    [lock lock];
    NSString* identifier = [NSString stringWithFormat:@"new-%lu", ++made];
    [lock unlock];
    return identifier;
}

static NSString* describeDate(NSDate* date) {
    return date ? [NSString stringWithFormat:@"%.0f", [date timeIntervalSince1970]] : @"nil";
}

static NSString* describeCalendars(NSArray* list) {
    if (!list) return @"nil";
    NSMutableArray* names = [NSMutableArray array];
    for (EKCalendar* each in list) [names addObject:[each calendarIdentifier]];
    return [NSString stringWithFormat:@"(%@)", [names componentsJoinedByString:@","]];
}

// ---- completions ----

@interface FakeDelivery : NSObject {
    void (^block)(void);
    BOOL pause;
}
- (id)initWithBlock:(void (^)(void))aBlock pause:(BOOL)shouldPause;
- (void)run:(id)unused;
@end

@implementation FakeDelivery
- (id)initWithBlock:(void (^)(void))aBlock pause:(BOOL)shouldPause {
    if ((self = [super init])) {
        block = Block_copy(aBlock);
        pause = shouldPause;
    }
    return self;
}
- (void)run:(id)unused {
    NSAutoreleasePool* pool = [NSAutoreleasePool new];
    if (pause) usleep(20000);
    [lock lock];
    delivered++;  // before the call: the caller may be gone once it has run
    [lock unlock];
    block();
    [pool drain];
}
- (void)dealloc {
    Block_release(block);
    [super dealloc];
}
@end

// The block owns what it captured: it is run once, or never.
static void deliver(void (^block)(void)) {
    [lock lock];
    FakeCompletion mode = completionMode;
    [lock unlock];
    if (mode == FakeCompletionAtOnce) {
        [lock lock];
        delivered++;
        [lock unlock];
        block();
    } else if (mode == FakeCompletionOnAnotherThread || mode == FakeCompletionHeld) {
        FakeDelivery* delivery = [[[FakeDelivery alloc] initWithBlock:block pause:mode == FakeCompletionOnAnotherThread] autorelease];
        if (mode == FakeCompletionHeld) {
            [lock lock];
            [held addObject:delivery];
            [lock unlock];
        } else {
            [NSThread detachNewThreadSelector:@selector(run:) toTarget:delivery withObject:nil];
        }
    }
}

// What a predicate asks for: its kind, its dates and its calendars.
@interface FakePredicate : NSPredicate {
@public
    NSDictionary* bounds;
}
- (id)initWithBounds:(NSDictionary*)someBounds;
@end

@implementation FakePredicate
- (id)initWithBounds:(NSDictionary*)someBounds {
    if ((self = [super init])) bounds = [someBounds copy];
    return self;
}
- (NSString*)predicateFormat { return [bounds objectForKey:@"kind"]; }
- (void)dealloc {
    [bounds release];
    [super dealloc];
}
@end

// ---- the model ----

@implementation EKObject
- (void)dealloc {
    [lock lock];
    [properties removeObjectForKey:self];
    [lock unlock];
    [super dealloc];
}
@end

@implementation EKSource
- (NSString*)sourceIdentifier { return get(self, @"id"); }
- (EKSourceType)sourceType { return (EKSourceType)[get(self, @"type") integerValue]; }
- (NSString*)title { return get(self, @"title"); }
@end

@implementation EKCalendar
+ (EKCalendar*)calendarForEntityType:(EKEntityType)entityType eventStore:(EKEventStore*)eventStore {
    note([NSString stringWithFormat:@"calendarForEntityType:%lu", (unsigned long)entityType]);
    EKCalendar* calendar = [[[EKCalendar alloc] init] autorelease];
    set(calendar, @"entity", entityType == EKEntityTypeEvent ? @"event" : @"reminder");
    set(calendar, @"writable", @"1");
    return calendar;
}
- (EKSource*)source { return get(self, @"source"); }
- (void)setSource:(EKSource*)source { set(self, @"source", source); }
- (NSString*)calendarIdentifier { return get(self, @"id"); }
- (NSString*)title { return get(self, @"title"); }
- (void)setTitle:(NSString*)title { set(self, @"title", [[title copy] autorelease]); }
- (BOOL)allowsContentModifications { return [get(self, @"writable") boolValue]; }
@end

@implementation EKParticipant
- (NSURL*)URL { return get(self, @"url"); }
- (EKParticipantStatus)participantStatus { return (EKParticipantStatus)[get(self, @"status") integerValue]; }
- (BOOL)isCurrentUser { return [get(self, @"me") boolValue]; }
@end

@implementation EKCalendarItem
- (EKCalendar*)calendar { return get(self, @"calendar"); }
- (void)setCalendar:(EKCalendar*)calendar { set(self, @"calendar", calendar); }
- (NSString*)calendarItemIdentifier { return get(self, @"id"); }
- (NSString*)title { return get(self, @"title"); }
- (void)setTitle:(NSString*)title { set(self, @"title", [[title copy] autorelease]); }
- (NSString*)location { return get(self, @"location"); }
- (void)setLocation:(NSString*)location { set(self, @"location", [[location copy] autorelease]); }
- (NSString*)notes { return get(self, @"notes"); }
- (void)setNotes:(NSString*)notes { set(self, @"notes", [[notes copy] autorelease]); }
- (BOOL)hasRecurrenceRules { return [get(self, @"recurring") boolValue]; }
- (NSArray*)attendees { return get(self, @"attendees"); }
@end

@implementation EKEvent
+ (EKEvent*)eventWithEventStore:(EKEventStore*)eventStore {
    note(@"eventWithEventStore:");
    return [[[EKEvent alloc] init] autorelease];
}
- (NSString*)eventIdentifier { return get(self, @"eventId"); }
- (BOOL)isAllDay { return [get(self, @"allDay") boolValue]; }
- (void)setAllDay:(BOOL)allDay { set(self, @"allDay", allDay ? @"1" : @"0"); }
- (NSDate*)startDate { return get(self, @"start"); }
- (void)setStartDate:(NSDate*)date { set(self, @"start", date); }
- (NSDate*)endDate { return get(self, @"end"); }
- (void)setEndDate:(NSDate*)date { set(self, @"end", date); }
- (NSDate*)occurrenceDate { return get(self, @"occurrence"); }
- (EKParticipant*)organizer { return get(self, @"organizer"); }
@end

@implementation EKReminder
+ (EKReminder*)reminderWithEventStore:(EKEventStore*)eventStore {
    note(@"reminderWithEventStore:");
    return [[[EKReminder alloc] init] autorelease];
}
- (NSDateComponents*)dueDateComponents { return get(self, @"due"); }
- (void)setDueDateComponents:(NSDateComponents*)due { set(self, @"due", [[due copy] autorelease]); }
- (BOOL)isCompleted { return get(self, @"completed") != nil; }
// As the framework does: completing stamps the time, reopening clears it.
- (void)setCompleted:(BOOL)completed { set(self, @"completed", completed ? [NSDate date] : nil); }
- (NSDate*)completionDate { return get(self, @"completed"); }
- (void)setCompletionDate:(NSDate*)date { set(self, @"completed", date); }
@end

// ---- the world ----

static NSDate* dateFrom(id value) { return value ? [NSDate dateWithTimeIntervalSince1970:[value doubleValue]] : nil; }

static id findIn(NSArray* list, NSString* identifier, NSString* key) {
    if (!identifier) return nil;
    for (id each in list) {
        if ([[get(each, key) description] isEqual:identifier]) return each;
    }
    return nil;
}

static EKParticipant* participantFrom(NSDictionary* entry) {
    if (!entry) return nil;
    EKParticipant* participant = [[[EKParticipant alloc] init] autorelease];
    set(participant, @"url", [NSURL URLWithString:[entry objectForKey:@"url"]]);
    set(participant, @"me", [entry objectForKey:@"me"]);
    set(participant, @"status", [entry objectForKey:@"status"]);
    return participant;
}

static NSDateComponents* componentsFrom(NSDictionary* entry) {
    if (!entry) return nil;
    NSDateComponents* due = [[[NSDateComponents alloc] init] autorelease];
    [due setYear:[[entry objectForKey:@"year"] integerValue]];
    [due setMonth:[[entry objectForKey:@"month"] integerValue]];
    [due setDay:[[entry objectForKey:@"day"] integerValue]];
    if ([entry objectForKey:@"hour"]) [due setHour:[[entry objectForKey:@"hour"] integerValue]];
    if ([entry objectForKey:@"minute"]) [due setMinute:[[entry objectForKey:@"minute"] integerValue]];
    if ([entry objectForKey:@"second"]) [due setSecond:[[entry objectForKey:@"second"] integerValue]];
    if ([entry objectForKey:@"zone"]) [due setTimeZone:[NSTimeZone timeZoneWithName:[entry objectForKey:@"zone"]]];
    return due;
}

static FakeAnswer answerFrom(NSString* text) {
    if ([text isEqual:@"refused"]) return FakeAnswerRefused;
    if ([text isEqual:@"granted-with-error"]) return FakeAnswerGrantedWithError;
    return FakeAnswerGranted;
}

static FakeSave saveFrom(NSString* text) {
    if ([text isEqual:@"fails-with-error"]) return FakeSaveFailsWithError;
    if ([text isEqual:@"fails-without-error"]) return FakeSaveFailsWithoutError;
    if ([text isEqual:@"raises"]) return FakeSaveRaises;
    return FakeSaveSucceeds;
}

static void loadItem(EKCalendarItem* item, NSDictionary* entry, NSArray* keys) {
    set(item, @"id", [entry objectForKey:@"id"]);
    set(item, @"calendar", findIn(calendars, [entry objectForKey:@"calendar"], @"id"));
    for (NSString* key in keys) set(item, key, [entry objectForKey:key]);
    [items addObject:item];
}

static void loadFromEnvironment(void) {
    static BOOL done;
    if (done) return;
    done = YES;
    const char* file = getenv("FAKE_EVENTKIT_WORLD");
    if (!file) return;
    NSDictionary* world = [NSDictionary dictionaryWithContentsOfFile:[NSString stringWithUTF8String:file]];
    if (!world) {
        fprintf(stderr, "fake EventKit: cannot read the world in %s\n", file);
        exit(2);
    }
    [FakeEventKit loadWorld:world];
}

@implementation FakeEventKit

+ (void)loadWorld:(NSDictionary*)world {
    setUp();
    [lock lock];
    [sources removeAllObjects];
    [calendars removeAllObjects];
    [items removeAllObjects];
    [held removeAllObjects];
    [calls removeAllObjects];
    made = 0;
    [defaultReminderList release];
    defaultReminderList = nil;
    completionMode = FakeCompletionOnAnotherThread;
    NSDictionary* access = [world objectForKey:@"access"];
    answers[EKEntityTypeEvent] = answerFrom([access objectForKey:@"events"]);
    answers[EKEntityTypeReminder] = answerFrom([access objectForKey:@"reminders"]);
    olderSystem = NO;
    nextSave = saveFrom([world objectForKey:@"save"]);
    [raisingSelector release];
    raisingSelector = [[world objectForKey:@"raise"] copy];
    delivered = 0;

    for (NSDictionary* entry in [world objectForKey:@"sources"]) {
        EKSource* source = [[[EKSource alloc] init] autorelease];
        for (NSString* key in @[ @"id", @"title", @"type" ]) set(source, key, [entry objectForKey:key]);
        [sources addObject:source];
    }
    for (NSDictionary* entry in [world objectForKey:@"calendars"]) {
        EKCalendar* calendar = [[[EKCalendar alloc] init] autorelease];
        for (NSString* key in @[ @"id", @"title", @"entity", @"writable" ]) set(calendar, key, [entry objectForKey:key]);
        set(calendar, @"source", findIn(sources, [entry objectForKey:@"source"], @"id"));
        [calendars addObject:calendar];
    }
    defaultReminderList = [findIn(calendars, [world objectForKey:@"defaultReminderList"], @"id") retain];
    for (NSDictionary* entry in [world objectForKey:@"events"]) {
        EKEvent* event = [[[EKEvent alloc] init] autorelease];
        loadItem(event, entry, @[ @"eventId", @"title", @"location", @"notes", @"allDay", @"recurring" ]);
        set(event, @"start", dateFrom([entry objectForKey:@"start"]));
        set(event, @"end", dateFrom([entry objectForKey:@"end"]));
        set(event, @"occurrence", dateFrom([entry objectForKey:@"occurrence"]));
        set(event, @"organizer", participantFrom([entry objectForKey:@"organizer"]));
        if ([entry objectForKey:@"attendees"]) {
            NSMutableArray* attendees = [NSMutableArray array];
            for (NSDictionary* each in [entry objectForKey:@"attendees"]) [attendees addObject:participantFrom(each)];
            set(event, @"attendees", attendees);
        }
    }
    for (NSDictionary* entry in [world objectForKey:@"reminders"]) {
        EKReminder* reminder = [[[EKReminder alloc] init] autorelease];
        loadItem(reminder, entry, @[ @"title", @"notes" ]);
        set(reminder, @"due", componentsFrom([entry objectForKey:@"due"]));
        set(reminder, @"completed", dateFrom([entry objectForKey:@"completed"]));
    }
    [lock unlock];
}

+ (void)setCompletion:(FakeCompletion)completion {
    [lock lock];
    completionMode = completion;
    [lock unlock];
}

+ (void)deliverHeld {
    [lock lock];
    NSArray* waiting = [[held copy] autorelease];
    [held removeAllObjects];
    [lock unlock];
    for (FakeDelivery* delivery in waiting) [NSThread detachNewThreadSelector:@selector(run:) toTarget:delivery withObject:nil];
}

+ (void)setAnswer:(FakeAnswer)answer forEntityType:(EKEntityType)type {
    [lock lock];
    answers[type] = answer;
    [lock unlock];
}

+ (void)setOlderSystem:(BOOL)older {
    [lock lock];
    olderSystem = older;
    [lock unlock];
}

+ (void)setNextSave:(FakeSave)save {
    [lock lock];
    nextSave = save;
    [lock unlock];
}

+ (void)raiseIn:(NSString*)selector {
    [lock lock];
    [raisingSelector release];
    raisingSelector = [selector copy];
    [lock unlock];
}

+ (NSArray*)calls {
    [lock lock];
    NSArray* copy = [[calls copy] autorelease];
    [lock unlock];
    return copy;
}

+ (NSUInteger)delivered {
    [lock lock];
    NSUInteger count = delivered;
    [lock unlock];
    return count;
}

+ (EKCalendarItem*)item:(NSString*)identifier {
    [lock lock];
    EKCalendarItem* found = [[findIn(items, identifier, @"id") retain] autorelease];
    [lock unlock];
    return found;
}

+ (EKCalendar*)calendar:(NSString*)identifier {
    [lock lock];
    EKCalendar* found = [[findIn(calendars, identifier, @"id") retain] autorelease];
    [lock unlock];
    return found;
}

@end

// ---- the store ----

@implementation EKEventStore

- (id)init {
    setUp();
    loadFromEnvironment();
    return [super init];
}

- (BOOL)respondsToSelector:(SEL)selector {
    [lock lock];
    BOOL older = olderSystem;
    [lock unlock];
    if (older && (sel_isEqual(selector, @selector(requestFullAccessToEventsWithCompletion:)) ||
                  sel_isEqual(selector, @selector(requestFullAccessToRemindersWithCompletion:))))
        return NO;
    return [super respondsToSelector:selector];
}

- (void)answer:(EKEntityType)type to:(EKEventStoreRequestAccessCompletionHandler)completion {
    [lock lock];
    FakeAnswer answer = answers[type];
    [lock unlock];
    NSDictionary* reason = [NSDictionary dictionaryWithObject:@"The privacy system answered with a warning."
                                                       forKey:NSLocalizedDescriptionKey];
    NSError* error = answer == FakeAnswerGrantedWithError
        ? [[NSError alloc] initWithDomain:EKErrorDomain code:5 userInfo:reason]
        : nil;
    // The block copy does not retain what it captures here: the error is
    // released by the block, which runs once or never.
    deliver(^{
        completion(answer != FakeAnswerRefused, error);
        [error release];
    });
}

- (void)requestFullAccessToEventsWithCompletion:(EKEventStoreRequestAccessCompletionHandler)completion {
    note(@"requestFullAccessToEventsWithCompletion:");
    raiseIfAsked(_cmd);
    [self answer:EKEntityTypeEvent to:completion];
}

- (void)requestFullAccessToRemindersWithCompletion:(EKEventStoreRequestAccessCompletionHandler)completion {
    note(@"requestFullAccessToRemindersWithCompletion:");
    raiseIfAsked(_cmd);
    [self answer:EKEntityTypeReminder to:completion];
}

- (void)requestAccessToEntityType:(EKEntityType)entityType completion:(EKEventStoreRequestAccessCompletionHandler)completion {
    note([NSString stringWithFormat:@"requestAccessToEntityType:%lu", (unsigned long)entityType]);
    raiseIfAsked(_cmd);
    [self answer:entityType to:completion];
}

- (NSArray*)calendarsForEntityType:(EKEntityType)entityType {
    raiseIfAsked(_cmd);
    NSString* entity = entityType == EKEntityTypeEvent ? @"event" : @"reminder";
    NSMutableArray* found = [NSMutableArray array];
    [lock lock];
    for (EKCalendar* each in calendars) {
        if ([get(each, @"entity") isEqual:entity]) [found addObject:each];
    }
    [lock unlock];
    return found;
}

- (EKCalendar*)defaultCalendarForNewReminders {
    raiseIfAsked(_cmd);
    [lock lock];
    EKCalendar* found = [[defaultReminderList retain] autorelease];
    [lock unlock];
    return found;
}

- (void)refreshSourcesIfNecessary {
    note(@"refreshSourcesIfNecessary");
    raiseIfAsked(_cmd);
}

- (void)reset {
    note(@"reset");
    raiseIfAsked(_cmd);
}

- (NSPredicate*)predicate:(NSString*)kind from:(NSDate*)start to:(NSDate*)end calendars:(NSArray*)list {
    note([NSString stringWithFormat:@"%@ %@ %@ %@", kind, describeDate(start), describeDate(end), describeCalendars(list)]);
    NSMutableDictionary* bounds = [NSMutableDictionary dictionaryWithObject:kind forKey:@"kind"];
    if (start) [bounds setObject:start forKey:@"start"];
    if (end) [bounds setObject:end forKey:@"end"];
    if (list) [bounds setObject:list forKey:@"calendars"];
    return [[[FakePredicate alloc] initWithBounds:bounds] autorelease];
}

static NSDictionary* boundsOf(NSPredicate* predicate) { return ((FakePredicate*)predicate)->bounds; }

- (NSPredicate*)predicateForEventsWithStartDate:(NSDate*)startDate endDate:(NSDate*)endDate calendars:(NSArray*)list {
    raiseIfAsked(_cmd);
    return [self predicate:@"events" from:startDate to:endDate calendars:list];
}

static BOOL among(EKCalendarItem* item, NSArray* list) {
    return !list || [list indexOfObjectIdenticalTo:[item calendar]] != NSNotFound;
}

// Every occurrence overlapping the window, in the world's order.
- (NSArray*)eventsMatchingPredicate:(NSPredicate*)predicate {
    raiseIfAsked(_cmd);
    NSDictionary* bounds = boundsOf(predicate);
    NSDate* start = [bounds objectForKey:@"start"];
    NSDate* end = [bounds objectForKey:@"end"];
    NSMutableArray* found = [NSMutableArray array];
    [lock lock];
    for (EKCalendarItem* item in items) {
        if (![item isKindOfClass:[EKEvent class]] || !among(item, [bounds objectForKey:@"calendars"])) continue;
        EKEvent* event = (EKEvent*)item;
        if ([[event startDate] compare:end] == NSOrderedAscending && [[event endDate] compare:start] == NSOrderedDescending)
            [found addObject:event];
    }
    [lock unlock];
    return found;
}

- (NSPredicate*)predicateForIncompleteRemindersWithDueDateStarting:(NSDate*)dueDateStarting
                                                            ending:(NSDate*)dueDateEnding
                                                         calendars:(NSArray*)list {
    raiseIfAsked(_cmd);
    return [self predicate:@"incomplete" from:dueDateStarting to:dueDateEnding calendars:list];
}

- (NSPredicate*)predicateForCompletedRemindersWithCompletionDateStarting:(NSDate*)completionDateStarting
                                                                  ending:(NSDate*)completionDateEnding
                                                               calendars:(NSArray*)list {
    raiseIfAsked(_cmd);
    return [self predicate:@"completed" from:completionDateStarting to:completionDateEnding calendars:list];
}

// The reminders are chosen now and handed over when the completion runs.
- (id)fetchRemindersMatchingPredicate:(NSPredicate*)predicate completion:(void (^)(NSArray<EKReminder*>* reminders))completion {
    raiseIfAsked(_cmd);
    NSDictionary* bounds = boundsOf(predicate);
    BOOL completed = [[bounds objectForKey:@"kind"] isEqual:@"completed"];
    NSDate* start = [bounds objectForKey:@"start"];
    NSDate* end = [bounds objectForKey:@"end"];
    NSMutableArray* found = [NSMutableArray new];
    [lock lock];
    for (EKCalendarItem* item in items) {
        if (![item isKindOfClass:[EKReminder class]] || !among(item, [bounds objectForKey:@"calendars"])) continue;
        EKReminder* reminder = (EKReminder*)item;
        if ([reminder isCompleted] != completed) continue;
        NSDate* done = [reminder completionDate];
        if (completed && ((start && [done compare:start] == NSOrderedAscending) || (end && [done compare:end] == NSOrderedDescending)))
            continue;
        [found addObject:reminder];
    }
    [lock unlock];
    deliver(^{
        completion(found);
        [found release];
    });
    return [[NSObject new] autorelease];
}

- (EKCalendarItem*)calendarItemWithIdentifier:(NSString*)identifier {
    note([NSString stringWithFormat:@"calendarItemWithIdentifier:%@", identifier]);
    raiseIfAsked(_cmd);
    return [FakeEventKit item:identifier];
}

// Whether this save goes through; NO with the error as the fake is told.
static BOOL saving(NSError** error) {
    [lock lock];
    FakeSave save = nextSave;
    nextSave = FakeSaveSucceeds;
    [lock unlock];
    if (save == FakeSaveRaises)
        [NSException raise:NSInvalidArgumentException format:@"That object belongs to a different store."];
    if (save == FakeSaveFailsWithError && error) {
        NSDictionary* reason = [NSDictionary dictionaryWithObject:@"The start date must be before the end date."
                                                           forKey:NSLocalizedDescriptionKey];
        *error = [NSError errorWithDomain:EKErrorDomain code:4 userInfo:reason];
    }
    return save == FakeSaveSucceeds;
}

static BOOL refuse(NSError** error, NSInteger code, NSString* message) {
    if (error)
        *error = [NSError errorWithDomain:EKErrorDomain
                                     code:code
                                 userInfo:[NSDictionary dictionaryWithObject:message forKey:NSLocalizedDescriptionKey]];
    return NO;
}

- (BOOL)saveCalendar:(EKCalendar*)calendar commit:(BOOL)commit error:(NSError**)error {
    EKSource* source = [calendar source];
    note([NSString stringWithFormat:@"saveCalendar:%@ source:%@ commit:%d", [calendar title],
                                    source ? [source sourceIdentifier] : @"none", commit]);
    if (!saving(error)) return NO;
    if (![calendar source]) return refuse(error, 14, @"The calendar has no source.");
    if (![calendar calendarIdentifier]) set(calendar, @"id", newIdentifier());
    [lock lock];
    if (![calendars containsObject:calendar]) [calendars addObject:calendar];
    [lock unlock];
    return YES;
}

- (BOOL)saveItem:(EKCalendarItem*)item error:(NSError**)error {
    if (!saving(error)) return NO;
    if (![item calendar]) return refuse(error, 1, @"No calendar has been set.");
    if (![[item calendar] allowsContentModifications]) return refuse(error, 6, @"The calendar is read-only.");
    if (![item calendarItemIdentifier]) set(item, @"id", newIdentifier());
    [lock lock];
    if (![items containsObject:item]) [items addObject:item];
    [lock unlock];
    return YES;
}

- (BOOL)saveEvent:(EKEvent*)event span:(EKSpan)span commit:(BOOL)commit error:(NSError**)error {
    note([NSString stringWithFormat:@"saveEvent:span:%ld commit:%d", (long)span, commit]);
    if (![self saveItem:event error:error]) return NO;
    if (![event eventIdentifier]) set(event, @"eventId", [@"event-" stringByAppendingString:[event calendarItemIdentifier]]);
    return YES;
}

- (BOOL)saveReminder:(EKReminder*)reminder commit:(BOOL)commit error:(NSError**)error {
    note([NSString stringWithFormat:@"saveReminder:commit:%d", commit]);
    return [self saveItem:reminder error:error];
}

@end
