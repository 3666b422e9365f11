// A fake of the EventKit subset in include/EventKit/EventKit.h: one world in
// memory per process, whose objects answer as the framework's do. Plain
// Objective-C with manual reference counting, built the same way on the GNU
// runtime and on Apple's.
//
// Where Apple's documentation, or what developers report of the framework,
// says how it behaves, the fake behaves so, with the page named beside it:
// a fake that answered as this project's other store does would hide what a
// Mac shows. The pages are under developer.apple.com/documentation/eventkit/.
//
// The GNU runtime wants every instance variable in a class's public
// interface, and Apple's classes declare none: each object's properties live
// in a table beside it. Blocks are no objects there either: a completion kept
// for later is copied with Block_copy and released with Block_release.
#import "FakeEventKit.h"

#import <objc/runtime.h>

#include <Block.h>
#include <math.h>
#include <stdlib.h>
#include <time.h>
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
static FakeStatus statuses[2];
static NSString* currentCalendarIdentifier;
static IMP systemCurrentCalendar;
static BOOL olderSystem;
static FakeSave nextSave;
static NSString* raisingSelector;
static NSMutableArray* calls;
static NSUInteger delivered;
static unsigned long made;

// Foundation's +[NSCalendar currentCalendar] follows the user's settings,
// which may name a calendar that is not Gregorian (Buddhist, Japanese, ...):
// "Calendars, Date Components, and Calendar Units" (Date and Time
// Programming Guide). The fake stands in for those settings.
static id fakeCurrentCalendar(id self, SEL _cmd) {
    [lock lock];
    NSString* identifier = [[currentCalendarIdentifier retain] autorelease];
    [lock unlock];
    if (!identifier) return ((id (*)(id, SEL))systemCurrentCalendar)(self, _cmd);
    return [[[NSCalendar alloc] initWithCalendarIdentifier:identifier] autorelease];
}

static void installCurrentCalendar(void) {
    Class meta = object_getClass([NSCalendar class]);
    SEL selector = @selector(currentCalendar);
    systemCurrentCalendar = method_getImplementation(class_getClassMethod([NSCalendar class], selector));
    class_replaceMethod(meta, selector, (IMP)fakeCurrentCalendar, method_getTypeEncoding(class_getClassMethod([NSCalendar class], selector)));
}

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
    installCurrentCalendar();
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
// "If this property is set, the calendar must be set to NSGregorianCalendar;
// otherwise an exception is raised" (EKReminder, dueDateComponents). Read as
// written: components without a calendar are refused too.
- (void)setDueDateComponents:(NSDateComponents*)due {
    if (due && ![[[due calendar] calendarIdentifier] isEqual:NSCalendarIdentifierGregorian])
        [NSException raise:NSInvalidArgumentException format:@"Due date components must use the Gregorian calendar."];
    set(self, @"due", [[due copy] autorelease]);
}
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

static NSCalendar* gregorian(void) {
    return [[[NSCalendar alloc] initWithCalendarIdentifier:NSCalendarIdentifierGregorian] autorelease];
}

// The framework's due components are Gregorian (EKReminder,
// dueDateComponents); "by default, the due date is set to the system time
// zone", so even a due day may carry a zone.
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
    [due setCalendar:gregorian()];
    return due;
}

static FakeAnswer answerFrom(NSString* text) {
    if ([text isEqual:@"refused"]) return FakeAnswerRefused;
    if ([text isEqual:@"granted-with-error"]) return FakeAnswerGrantedWithError;
    if ([text isEqual:@"write-only"]) return FakeAnswerWriteOnly;
    return FakeAnswerGranted;
}

static FakeStatus statusFrom(NSString* text) {
    if ([text isEqual:@"denied"]) return FakeStatusDenied;
    if ([text isEqual:@"full"]) return FakeStatusFullAccess;
    if ([text isEqual:@"write-only"]) return FakeStatusWriteOnly;
    return FakeStatusNotDetermined;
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
    NSDictionary* status = [world objectForKey:@"status"];
    statuses[EKEntityTypeEvent] = statusFrom([status objectForKey:@"events"]);
    statuses[EKEntityTypeReminder] = statusFrom([status objectForKey:@"reminders"]);
    [currentCalendarIdentifier release];
    currentCalendarIdentifier = [[world objectForKey:@"currentCalendar"] copy];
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

+ (void)setStatus:(FakeStatus)status forEntityType:(EKEntityType)type {
    [lock lock];
    statuses[type] = status;
    [lock unlock];
}

+ (FakeStatus)statusForEntityType:(EKEntityType)type {
    [lock lock];
    FakeStatus status = statuses[type];
    [lock unlock];
    return status;
}

+ (void)setCurrentCalendar:(NSString*)identifier {
    setUp();
    [lock lock];
    [currentCalendarIdentifier release];
    currentCalendarIdentifier = [identifier copy];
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

// A store sees the kinds of data it may read as they were when it was made,
// until reset: a store made before the user grants access goes on seeing no
// calendars, reminders or events. Reported for iOS 17 and 18
// (ebarooni/capacitor-calendar#219, "EKEventStore created at init is stale")
// and for macOS 15, cured by -reset after the grant. Only full access reads:
// "To read events or reminders from the event store, your app needs full
// access"; write-only access "doesn't let it read any events or other
// calendar information" (Accessing the event store).
static void takeSnapshot(EKEventStore* store) {
    [lock lock];
    int readable = (statuses[EKEntityTypeEvent] == FakeStatusFullAccess ? 1 << EKEntityTypeEvent : 0) |
                   (statuses[EKEntityTypeReminder] == FakeStatusFullAccess ? 1 << EKEntityTypeReminder : 0);
    [lock unlock];
    set(store, @"readable", [NSNumber numberWithInt:readable]);
}

static BOOL reads(EKEventStore* store, EKEntityType type) {
    return ([get(store, @"readable") intValue] & (1 << type)) != 0;
}

- (id)init {
    setUp();
    loadFromEnvironment();
    if ((self = [super init])) takeSnapshot(self);
    return self;
}

- (void)dealloc {
    [lock lock];
    [properties removeObjectForKey:self];
    [lock unlock];
    [super dealloc];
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

// The user is asked once; later requests get the standing answer: "The
// operating system only prompts them the first time your app requests full
// access to events; any subsequent instantiations of EKEventStore uses
// existing permissions" (requestFullAccessToEvents(completion:)). The
// handler runs "on an arbitrary queue" (same page), which deliver() chooses.
- (void)answer:(EKEntityType)type to:(EKEventStoreRequestAccessCompletionHandler)completion {
    [lock lock];
    FakeAnswer answer = answers[type];
    if (statuses[type] == FakeStatusNotDetermined) {
        statuses[type] = answer == FakeAnswerRefused    ? FakeStatusDenied
                         : answer == FakeAnswerWriteOnly ? FakeStatusWriteOnly
                                                         : FakeStatusFullAccess;
    }
    BOOL granted = statuses[type] == FakeStatusFullAccess;
    [lock unlock];
    NSDictionary* reason = [NSDictionary dictionaryWithObject:@"The privacy system answered with a warning."
                                                       forKey:NSLocalizedDescriptionKey];
    NSError* error = answer == FakeAnswerGrantedWithError
        ? [[NSError alloc] initWithDomain:EKErrorDomain code:5 userInfo:reason]
        : nil;
    // The block copy does not retain what it captures here: the error is
    // released by the block, which runs once or never.
    deliver(^{
        completion(granted, error);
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
    if (!reads(self, entityType)) return found;
    [lock lock];
    for (EKCalendar* each in calendars) {
        if ([get(each, @"entity") isEqual:entity]) [found addObject:each];
    }
    [lock unlock];
    return found;
}

- (EKCalendar*)defaultCalendarForNewReminders {
    raiseIfAsked(_cmd);
    if (!reads(self, EKEntityTypeReminder)) return nil;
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
    takeSnapshot(self);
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

// "Retrieving events from the Calendar database does not necessarily return
// events in chronological order" (Retrieving events and reminders): the
// fake answers latest first, and reminders newest first, so that whatever
// relied on an order it was not given shows.
static NSComparisonResult latestFirst(id one, id other, void* unused) {
    (void)unused;
    NSComparisonResult byStart = [[other startDate] compare:[one startDate]];
    if (byStart != NSOrderedSame) return byStart;
    return [[other calendarItemIdentifier] compare:[one calendarItemIdentifier]];
}

// "For performance reasons, this method matches only those events within a
// four year time span. If the date range between startDate and endDate is
// greater than four years, it is shortened to the first four years"
// (predicateForEvents(withStart:end:calendars:)), silently.
// Counted in UTC with the C library: a calendar object set to UTC here
// could be one GNUstep shares with the rest of the process.
static NSDate* fourYearsAfter(NSDate* start) {
    time_t from = (time_t)floor([start timeIntervalSince1970]);
    struct tm civil;
    if (!gmtime_r(&from, &civil)) return [NSDate distantFuture];
    civil.tm_year += 4;
    return [NSDate dateWithTimeIntervalSince1970:(double)timegm(&civil)];
}

// Every occurrence overlapping the window, at most four years of it.
- (NSArray*)eventsMatchingPredicate:(NSPredicate*)predicate {
    raiseIfAsked(_cmd);
    NSDictionary* bounds = boundsOf(predicate);
    NSDate* start = [bounds objectForKey:@"start"];
    NSDate* end = [bounds objectForKey:@"end"];
    NSDate* limit = fourYearsAfter(start);
    if ([limit compare:end] == NSOrderedAscending) end = limit;
    NSMutableArray* found = [NSMutableArray array];
    if (!reads(self, EKEntityTypeEvent)) return found;
    [lock lock];
    for (EKCalendarItem* item in items) {
        if (![item isKindOfClass:[EKEvent class]] || !among(item, [bounds objectForKey:@"calendars"])) continue;
        EKEvent* event = (EKEvent*)item;
        if ([[event startDate] compare:end] == NSOrderedAscending && [[event endDate] compare:start] == NSOrderedDescending)
            [found addObject:event];
    }
    [lock unlock];
    return [found sortedArrayUsingFunction:latestFirst context:NULL];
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

// The reminders are chosen now and handed over when the completion runs,
// which may come at once, later on another thread, or never: the fetch is
// asynchronous and promises no thread (fetchReminders(matching:completion:))
// and, like the events predicate, no order.
- (id)fetchRemindersMatchingPredicate:(NSPredicate*)predicate completion:(void (^)(NSArray<EKReminder*>* reminders))completion {
    raiseIfAsked(_cmd);
    NSDictionary* bounds = boundsOf(predicate);
    BOOL completed = [[bounds objectForKey:@"kind"] isEqual:@"completed"];
    NSDate* start = [bounds objectForKey:@"start"];
    NSDate* end = [bounds objectForKey:@"end"];
    NSMutableArray* found = [NSMutableArray new];
    [lock lock];
    for (EKCalendarItem* item in reads(self, EKEntityTypeReminder) ? [items reverseObjectEnumerator] : nil) {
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
    EKCalendarItem* item = [FakeEventKit item:identifier];
    return reads(self, [item isKindOfClass:[EKEvent class]] ? EKEntityTypeEvent : EKEntityTypeReminder) ? item : nil;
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
