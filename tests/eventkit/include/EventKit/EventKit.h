// The part of Apple's EventKit that the macOS store calls, and nothing more,
// declared as Apple's documentation declares it. It stands in for the SDK's
// header where there is no SDK (Linux) and wherever the store is built
// against the fake (fake/FakeEventKit.m) instead of the framework: a call
// the store makes outside this subset does not compile there.
//
// Raw enumeration values are those of the SDK; the store checks its own
// copies of them against whichever header it is built with.
#ifndef TOVRIN_EVENTKIT_SUBSET_H
#define TOVRIN_EVENTKIT_SUBSET_H

#import <Foundation/Foundation.h>

#ifndef API_AVAILABLE
// Where the system headers do not define the availability macros, they expand to nothing and the
// declarations below stay plain.
#define API_AVAILABLE(...)
#endif
#ifndef API_DEPRECATED
// It must take a variable number of arguments: the use below passes a message and a version range.
#define API_DEPRECATED(...)
#endif

#ifdef __cplusplus
// C linkage lets Objective-C++ code name the same symbol that an Objective-C source defines.
#define EVENTKIT_EXTERN extern "C"
#else
#define EVENTKIT_EXTERN extern
#endif

// From here to the end a pointer without a mark of its own is nonnull; the exceptions are written
// out as nullable or null_unspecified.
NS_ASSUME_NONNULL_BEGIN

@class EKCalendar, EKEventStore;

// Events are 0 and reminders 1, so a recorded call "requestAccessToEntityType:1" asks for
// reminders. The type is unsigned, unlike the other enumerations here.
typedef NS_ENUM(NSUInteger, EKEntityType) {
    EKEntityTypeEvent,
    EKEntityTypeReminder,
};

// A save with span 0 touches one occurrence of a recurring event; span 1 also reaches the later
// ones.
typedef NS_ENUM(NSInteger, EKSpan) {
    EKSpanThisEvent,
    EKSpanFutureEvents,
};

// The values follow from the order, Local being 0 and Birthdays 5, so an entry put in between
// would shift those after it.
typedef NS_ENUM(NSInteger, EKSourceType) {
    EKSourceTypeLocal,
    EKSourceTypeExchange,
    EKSourceTypeCalDAV,
    EKSourceTypeMobileMe,
    EKSourceTypeSubscribed,
    EKSourceTypeBirthdays,
};

// Counted from Unknown as 0, which makes Accepted 2 and Declined 3; the order must stay as it is.
typedef NS_ENUM(NSInteger, EKParticipantStatus) {
    EKParticipantStatusUnknown,
    EKParticipantStatusPending,
    EKParticipantStatusAccepted,
    EKParticipantStatusDeclined,
    EKParticipantStatusTentative,
    EKParticipantStatusDelegated,
    EKParticipantStatusCompleted,
    EKParticipantStatusInProcess,
};

// This only declares the constant; the definition comes from whatever is linked, the framework or
// the fake.
EVENTKIT_EXTERN NSString* const EKErrorDomain;

@interface EKObject : NSObject
@end

@interface EKSource : EKObject
@property(nonatomic, readonly) NSString* sourceIdentifier;
@property(nonatomic, readonly) EKSourceType sourceType;
@property(nonatomic, readonly) NSString* title;
@end

@interface EKCalendar : EKObject
+ (EKCalendar*)calendarForEntityType:(EKEntityType)entityType eventStore:(EKEventStore*)eventStore;
// null_unspecified makes no promise about nil and draws no compiler warning, so the caller has to
// allow for nil itself.
@property(null_unspecified, nonatomic, strong) EKSource* source;
@property(nonatomic, readonly) NSString* calendarIdentifier;
@property(null_unspecified, nonatomic, copy) NSString* title;
// NO marks a calendar whose items cannot be changed, so it is no target for a save.
@property(nonatomic, readonly) BOOL allowsContentModifications;
@end

@interface EKParticipant : EKObject
@property(nonatomic, readonly) NSURL* URL;
@property(nonatomic, readonly) EKParticipantStatus participantStatus;
// The getter has a name of its own: the property is currentUser, the message sent is
// isCurrentUser.
@property(nonatomic, readonly, getter=isCurrentUser) BOOL currentUser;
@end

@interface EKCalendarItem : EKObject
@property(null_unspecified, nonatomic, strong) EKCalendar* calendar;
@property(nonatomic, readonly) NSString* calendarItemIdentifier;
@property(null_unspecified, nonatomic, copy) NSString* title;
// Nil and the empty string are different values here, and code that copies the text has to decide
// what nil becomes.
@property(nullable, nonatomic, copy) NSString* location;
@property(nullable, nonatomic, copy) NSString* notes;
@property(nonatomic, readonly) BOOL hasRecurrenceRules;
// Both nil and an empty array are possible, so nil must be handled before the attendees are
// counted or read.
@property(nullable, nonatomic, readonly) NSArray<EKParticipant*>* attendees;
@end

@interface EKEvent : EKCalendarItem
+ (EKEvent*)eventWithEventStore:(EKEventStore*)eventStore;
// It is read-only because the store assigns it; code that makes an event cannot choose it.
@property(null_unspecified, nonatomic, readonly) NSString* eventIdentifier;
@property(nonatomic, getter=isAllDay) BOOL allDay;
@property(null_unspecified, nonatomic, copy) NSDate* startDate;
@property(null_unspecified, nonatomic, copy) NSDate* endDate;
// For an occurrence of a recurring event that was moved, this keeps the date it first had, while
// startDate gives the new one.
@property(null_unspecified, nonatomic, readonly) NSDate* occurrenceDate;
@property(nullable, nonatomic, readonly) EKParticipant* organizer;
@end

@interface EKReminder : EKCalendarItem
+ (EKReminder*)reminderWithEventStore:(EKEventStore*)eventStore;
// Components rather than a date, so a due day can be given without an hour, and a zone can be
// absent.
@property(nullable, nonatomic, copy) NSDateComponents* dueDateComponents;
@property(nonatomic, getter=isCompleted) BOOL completed;
@property(nullable, nonatomic, copy) NSDate* completionDate;
@end

typedef void (^EKEventStoreRequestAccessCompletionHandler)(BOOL granted, NSError* _Nullable error);

// Access is requested first, and the answer arrives in a block that may run on another thread.
// Queries take a predicate made by this same store: events are returned directly, reminders are
// handed to a completion block. A save reports failure by returning NO, with details through the
// error pointer.
@interface EKEventStore : NSObject
- (id)init;

- (void)requestFullAccessToEventsWithCompletion:(EKEventStoreRequestAccessCompletionHandler)completion
    API_AVAILABLE(macos(14.0));
- (void)requestFullAccessToRemindersWithCompletion:(EKEventStoreRequestAccessCompletionHandler)completion
    API_AVAILABLE(macos(14.0));
- (void)requestAccessToEntityType:(EKEntityType)entityType
                       completion:(EKEventStoreRequestAccessCompletionHandler)completion
    API_DEPRECATED("Use -requestFullAccessToEventsWithCompletion: or -requestFullAccessToRemindersWithCompletion:",
                   macos(10.9, 14.0));

- (NSArray<EKCalendar*>*)calendarsForEntityType:(EKEntityType)entityType;
// Nil where there is no default list, so a reminder cannot count on getting a calendar from here.
@property(nullable, nonatomic, readonly) EKCalendar* defaultCalendarForNewReminders;

- (void)refreshSourcesIfNecessary;
- (void)reset;

- (NSPredicate*)predicateForEventsWithStartDate:(NSDate*)startDate
                                        endDate:(NSDate*)endDate
                                      calendars:(nullable NSArray<EKCalendar*>*)calendars;
- (NSArray<EKEvent*>*)eventsMatchingPredicate:(NSPredicate*)predicate;

- (NSPredicate*)predicateForIncompleteRemindersWithDueDateStarting:(nullable NSDate*)dueDateStarting
                                                            ending:(nullable NSDate*)dueDateEnding
                                                         calendars:(nullable NSArray<EKCalendar*>*)calendars;
- (NSPredicate*)predicateForCompletedRemindersWithCompletionDateStarting:(nullable NSDate*)completionDateStarting
                                                                  ending:(nullable NSDate*)completionDateEnding
                                                               calendars:(nullable NSArray<EKCalendar*>*)calendars;
- (id)fetchRemindersMatchingPredicate:(NSPredicate*)predicate
                           completion:(void (^)(NSArray<EKReminder*>* _Nullable reminders))completion;

- (nullable EKCalendarItem*)calendarItemWithIdentifier:(NSString*)identifier;

- (BOOL)saveCalendar:(EKCalendar*)calendar commit:(BOOL)commit error:(NSError**)error;
- (BOOL)saveEvent:(EKEvent*)event span:(EKSpan)span commit:(BOOL)commit error:(NSError**)error;
- (BOOL)saveReminder:(EKReminder*)reminder commit:(BOOL)commit error:(NSError**)error;
@end

NS_ASSUME_NONNULL_END

#endif
