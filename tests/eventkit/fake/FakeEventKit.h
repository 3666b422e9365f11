// The fake's controls: the tests (and a tovrin-ek built with the fake) set
// its world and its behaviour here, and read back what the store asked of it.
#ifndef TOVRIN_FAKE_EVENTKIT_H
#define TOVRIN_FAKE_EVENTKIT_H

#import <EventKit/EventKit.h>

NS_ASSUME_NONNULL_BEGIN

// When the access answers and fetched reminders arrive.
typedef NS_ENUM(NSInteger, FakeCompletion) {
    FakeCompletionAtOnce,          // inside the call, on the caller's thread
    FakeCompletionOnAnotherThread, // on a thread of its own, a moment later
    FakeCompletionHeld,            // on a thread of its own once +deliverHeld is called
    FakeCompletionNever,           // dropped
};

// What the user answers when the system asks for full access.
typedef NS_ENUM(NSInteger, FakeAnswer) {
    FakeAnswerGranted,
    FakeAnswerGrantedWithError,
    FakeAnswerRefused,
    FakeAnswerWriteOnly,  // events only: the store may add but not read
};

// The privacy system's standing answer for one kind of data, as
// EKAuthorizationStatus names it.
typedef NS_ENUM(NSInteger, FakeStatus) {
    FakeStatusNotDetermined,  // never asked: the next request asks the user
    FakeStatusDenied,
    FakeStatusFullAccess,
    FakeStatusWriteOnly,
};

typedef NS_ENUM(NSInteger, FakeSave) {
    FakeSaveSucceeds,
    FakeSaveFailsWithError,    // NO and an EKErrorDomain error
    FakeSaveFailsWithoutError, // NO and no error object
    FakeSaveRaises,            // an NSInvalidArgumentException
};

@interface FakeEventKit : NSObject

// Replaces the world and puts every behaviour back to its default (never
// asked, the user grants, on another thread, saves succeed, the macOS 14
// requests, the Gregorian calendar current). The world:
//   sources:   ({id; title; type})
//   calendars: ({id; title; source; entity = event|reminder; writable})
//   defaultReminderList: a calendar id
//   events:    ({id; eventId; calendar; title; location; notes; start; end;
//                occurrence; allDay; recurring; organizer; attendees}),
//              one per occurrence; a participant is {url; me; status}
//   reminders: ({id; calendar; title; notes; completed (a date);
//                due = {year; month; day; hour; minute; second; zone}})
//   access:    the user's answers when asked:
//              {events = granted|refused|granted-with-error|write-only; reminders = ...}
//   status:    the answers already given before the run:
//              {events = not-determined|denied|full|write-only; reminders = ...}
//   currentCalendar: the user's calendar, as NSCalendar names it (buddhist, japanese, ...)
//   save:      fails-with-error|fails-without-error|raises (the next save)
//   raise:     a selector, as for +raiseIn:
// Dates are seconds since 1970; a key left out is a property that is nil.
// A process started with FAKE_EVENTKIT_WORLD naming a property list file
// loads that world when its first store is made.
+ (void)loadWorld:(NSDictionary*)world;

+ (void)setCompletion:(FakeCompletion)completion;
+ (void)deliverHeld;
+ (void)setAnswer:(FakeAnswer)answer forEntityType:(EKEntityType)type;
+ (void)setStatus:(FakeStatus)status forEntityType:(EKEntityType)type;
+ (FakeStatus)statusForEntityType:(EKEntityType)type;
// The calendar +[NSCalendar currentCalendar] answers with, by identifier.
+ (void)setCurrentCalendar:(NSString*)identifier;
// A system before macOS 14: only the older access request exists.
+ (void)setOlderSystem:(BOOL)older;
+ (void)setNextSave:(FakeSave)save;
// The named call raises NSInternalInconsistencyException from then on.
+ (void)raiseIn:(nullable NSString*)selector;

// The store's calls in order, each with its arguments, such as
// "requestAccessToEntityType:1" or "saveEvent:span:0 commit:1".
+ (NSArray<NSString*>*)calls;
// Completions handed to the store so far.
+ (NSUInteger)delivered;
// An item of the world, as saved.
+ (nullable EKCalendarItem*)item:(NSString*)identifier;
+ (nullable EKCalendar*)calendar:(NSString*)identifier;

@end

NS_ASSUME_NONNULL_END

#endif
