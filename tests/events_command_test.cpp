// The event record, events and add-event driven through the store double,
// for what no file can produce, and the message order of both commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ek/commands.h"
#include "ek/events/event_record.h"
#include "ek/events/events.h"
#include "ek/tool.h"
#include "support/memory_store.h"

using namespace tovrin::test;
using nlohmann::json;
using testing::ExitedWithCode;

namespace {

// The parse result is dereferenced unchecked, so the text must be a date that the formatter
// accepts.
ek::Instant at(const std::string& text) { return *ek::isoFormatter.dateFromString(text); }

std::string repeated(const std::string& text, size_t count) {
    std::string result;
    for (size_t i = 0; i < count; ++i) result += text;
    return result;
}

// Only the two dates are set, so the expected text shows what each other key falls back to: an
// empty text, false, null for the organizer, and the start for the occurrence.
TEST(EventRecord, BareEventHasAllFourteenKeysAndFallsBackToStart) {
    MemoryStore& memory = useMemoryStore({"events", "--start", "2025-03-14", "--end", "2025-03-15", "--settle", "0"});
    ek::Event event;
    event.startDate = at("2025-03-14T09:00:00Z");
    event.endDate = at("2025-03-14T10:00:00Z");
    // No calendar is a case the store never gives; the keys stay texts. The
    // bytes as written: each key once, in byte order.
    memory.events_ = {event};
    // The comparison is of the printed text, not of parsed JSON, so it also fixes the indentation,
    // the key order and the final newline.
    EXPECT_EQ(captureEmit(ek::events), R"([
  {
    "all_day": false,
    "calendar": "",
    "declined": false,
    "end": "2025-03-14T10:00:00Z",
    "event_id": "",
    "id": "",
    "location": "",
    "notes": "",
    "occurrence": "2025-03-14T09:00:00Z",
    "organizer": null,
    "recurring": false,
    "source": "",
    "start": "2025-03-14T09:00:00Z",
    "title": ""
  }
]
)");
    // The occurrence is set a day before the start, so a record that still fell back to the start
    // would fail here.
    event.occurrenceDate = at("2025-03-13T09:00:00Z");
    event.calendar = calendar("Work", "iCloud");
    json record = ek::eventRecord(event).object();
    EXPECT_EQ(record["occurrence"], "2025-03-13T09:00:00Z");
    EXPECT_EQ(record["calendar"], "Work");
    EXPECT_EQ(record["source"], "iCloud");
}

// A character is what a reader sees as one, not a byte or a code point. The last case has 600
// thumbs with a skin tone, which are 1200 code points and 4800 bytes, and must come back uncut.
TEST(EventRecord, NotesAreCutAfter600Characters) {
    useMemoryStore({});
    // Three emoji held together by two joiners: 18 bytes and five code points that must be kept or
    // dropped as a whole. As the 600th character it stays, and the "y" after it goes.
    const std::string family = "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7";  // one character
    const std::string accented = "e\xcc\x81";                                                                // one character
    struct Case { std::string notes, expected; };
    for (const Case& c : std::vector<Case>{
             {repeated("x", 600), repeated("x", 600)},
             {repeated("x", 601), repeated("x", 600)},
             {repeated("x", 599) + family + "y", repeated("x", 599) + family},
             {repeated(accented, 601), repeated(accented, 600)},
             {repeated("\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", 600), repeated("\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", 600)},
         }) {
        ek::Event event;
        event.notes = c.notes;
        // The size in bytes is printed on failure because it tells the cases apart without
        // printing the long texts.
        EXPECT_EQ(ek::eventRecord(event).object()["notes"], c.expected) << c.notes.size();
    }
}

// The scheme is matched in any case while the address keeps its own, and percent escapes are
// decoded. A cut-off escape (50%), one that is not hexadecimal (%zz) and one that decodes to
// invalid UTF-8 (%FF) each give an empty email.
TEST(EventRecord, OrganizerEmailFromMailUrlsOnly) {
    struct Case { std::string url, email; };
    for (const Case& c : std::vector<Case>{
             {"mailto:alice@example.org", "alice@example.org"},
             {"mailto:alice%40example.org", "alice@example.org"},
             {"mailto:a+b@example.org", "a+b@example.org"},
             {"MAILTO:Alice@Example.org", "Alice@Example.org"},
             {"MailTo:j%C3%BCrgen@example.de", "j\xc3\xbcrgen@example.de"},
             {"mailto:", ""},
             {"mailto:50%", ""},
             {"mailto:bad%zzescape", ""},
             {"mailto:%FF@example.org", ""},
             {"https://example.org/alice", ""},
             {"urn:uuid:5e4b2f5a", ""},
             {"alice@example.org", ""},
             {"", ""},
         }) {
        ek::Event event;
        event.organizer = ek::Participant{c.url, true, ek::ParticipantStatus::accepted};
        // The whole object is compared, so an organizer without a usable address still appears,
        // with current_user kept.
        EXPECT_EQ(ek::organizer(event), json({{"email", c.email}, {"current_user", true}})) << c.url;
    }
}

// The first attendee marked as the current user decides and later ones are ignored: tentative then
// declined gives false, declined then accepted gives true.
TEST(EventRecord, DeclinedIsTheFirstCurrentUserAttendeesAnswer) {
    using S = ek::ParticipantStatus;
    // Everyone shares one address, so the flag is the one thing that can tell the user from the
    // others.
    auto person = [](bool me, S status) { return ek::Participant{"mailto:x@example.org", me, status}; };
    struct Case { std::optional<std::vector<ek::Participant>> attendees; bool declined; };
    for (const Case& c : std::vector<Case>{
             {std::nullopt, false},
             {std::vector<ek::Participant>{}, false},
             {std::vector{person(false, S::declined)}, false},
             {std::vector{person(false, S::accepted), person(true, S::declined)}, true},
             {std::vector{person(true, S::tentative), person(true, S::declined)}, false},
             {std::vector{person(true, S::declined), person(true, S::accepted)}, true},
         }) {
        ek::Event event;
        // No attendee list and an empty one are separate cases, and both mean not declined.
        event.attendees = c.attendees;
        // The organizer is never consulted.
        event.organizer = person(true, S::declined);
        EXPECT_EQ(ek::declined(event), c.declined);
    }
}

// A text counts only if the whole of it is a finite number, otherwise the default of 8 seconds
// holds. Leading space is refused although strtod itself skips it. 1e999 overflows and gives 8,
// 1e-999 underflows and is taken as 0, and a negative number comes back unchanged.
TEST(EventsCommand, SettleTextsFollowStrtodWholeOrDefault) {
    struct Case { std::optional<std::string> text; double seconds; };
    for (const Case& c : std::vector<Case>{
             {std::nullopt, 8}, {"0", 0}, {"0.25", 0.25}, {"1e1", 10}, {"+2", 2}, {"-3", -3}, {".5", 0.5},
             {"0x10", 16}, {"", 8}, {" 1", 8}, {"\t1", 8}, {"1 ", 8}, {"1s", 8}, {"abc", 8}, {"1,5", 8},
             {"inf", 8}, {"-infinity", 8}, {"nan", 8}, {"1e999", 8}, {"1e-999", 0},
         }) {
        // Exact comparison of doubles works here because each expected value has an exact binary
        // form.
        EXPECT_EQ(ek::settleTime(c.text), c.seconds) << c.text.value_or("(none)");
    }
}

// A failing run reports at exit what it asked of the store, after its message.
MemoryStore* observed = nullptr;
// An exit handler takes no arguments, which is why the store is reached through the global
// pointer.
void reportStore() { std::fprintf(stderr, "refreshes=%d resets=%d\n", observed->refreshes, observed->resets); }

// Meant to be run inside EXPECT_EXIT, whose statement runs in a child process: the pointer and the
// exit handler set here do not reach the other tests. The pointer is set before the handler is
// registered, so the handler finds a store.
void runObserved(const std::vector<std::string>& args, void (*body)()) {
    observed = &useMemoryStore(args);
    std::atexit(reportStore);
    body();
}

// An option that comes last without a value counts as missing, and the form --start=2025-03-01 is
// not read as --start. The last case also has an unreadable end, so the missing option must be
// reported before any date is parsed.
TEST(EventsCommand, MissingWindowFailsBeforeTheStoreIsAsked) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"events"}, {"events", "--start", "2025-03-01"}, {"events", "--end", "2025-03-01"},
             {"events", "--start", "2025-03-01", "--end"}, {"events", "--start=2025-03-01", "--end", "x"}}) {
        // The pattern is anchored at both ends, so any further output on standard error fails the
        // test; the zero counts show that the store was not yet refreshed or reset.
        EXPECT_EXIT(runObserved(args, ek::events), ExitedWithCode(1),
                    "^events needs --start and --end\nrefreshes=0 resets=0\n$");
    }
}

// The window runs backwards and its options come in reverse order, and the store must still be
// given start and end as they were typed, not swapped.
TEST(EventsCommand, PassesTheWindowUnchangedAndPrintsInTheStoresOrder) {
    MemoryStore& memory = useMemoryStore({"events", "--end", "2025-03-01T00:00:00Z", "--start", "2025-03-02T10:00:00+01:00",
                                          "--settle", "0"});
    ek::Event later, declined;
    later.title = "Later";
    later.startDate = later.endDate = at("2025-03-05T00:00:00Z");
    declined.title = "Declined";
    declined.startDate = declined.endDate = at("2025-03-01T00:00:00Z");
    declined.attendees = std::vector{ek::Participant{"mailto:me@example.org", true, ek::ParticipantStatus::declined}};
    // The later event comes first and the declined one second, so sorting by date or leaving out
    // declined events would show.
    memory.events_ = {later, declined};
    json records = json::parse(captureEmit(ek::events));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["title"], "Later");
    EXPECT_EQ(records[1]["declined"], true);
    // The start 10:00+01:00 is the instant 09:00Z; the comparison is of instants, not of texts.
    EXPECT_EQ(memory.window, std::make_pair(at("2025-03-02T09:00:00Z"), at("2025-03-01T00:00:00Z")));
    EXPECT_EQ(memory.refreshes, 1);
    EXPECT_EQ(memory.resets, 1);
}

// The start is parsed before the end, so with both bad the start is named. An empty end counts as
// given: it fails as a date, not as a missing option. Settling for 0 seconds avoids the default
// wait.
TEST(EventsCommand, BadDatesFailAfterRefreshAndReset) {
    for (const auto& [start, end, named] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"tomorrow", "2025-03-01", "tomorrow"}, {"2025-03-01", "", ""}, {"bad", "worse", "bad"}}) {
        EXPECT_EXIT(runObserved({"events", "--start", start, "--end", end, "--settle", "0"}, ek::events), ExitedWithCode(1),
                    "^tovrin-ek: cannot parse date '" + named + "'\nrefreshes=1 resets=1\n$");
    }
}

// add-event's failures, in the order they are checked.
TEST(AddEvent, MessagesInOrder) {
    struct Case { std::vector<std::string> args; std::string message; };
    // Unlike the other messages this one has no program name in front, and it is the same
    // whichever of the three options is missing.
    const std::string noTitle = "^needs --title, --start and --end\n$";
    for (const Case& c : std::vector<Case>{
             {{"add-event", "--start", "2025-03-01"}, "^tovrin-ek: no writable calendar named ''\n$"},
             {{"add-event", "--calendar"}, "^tovrin-ek: no writable calendar named ''\n$"},
             {{"add-event", "--calendar", "work", "--title", "T"}, "^tovrin-ek: no writable calendar named 'work'\n$"},
             {{"add-event", "--calendar", "Archive"}, "^tovrin-ek: no writable calendar named 'Archive'\n$"},
             {{"add-event", "--calendar", "Work"}, noTitle},
             {{"add-event", "--calendar", "Work", "--title", "T", "--start", "2025-03-01"}, noTitle},
             {{"add-event", "--calendar", "Work", "--start", "x", "--end", "y"}, noTitle},
             {{"add-event", "--calendar", "Work", "--title", "T", "--start", "x", "--end", "y"},
              "^tovrin-ek: cannot parse date 'x'\n$"},
             {{"add-event", "--calendar", "Work", "--title", "T", "--start", "2025-03-01", "--end", "2025-03-32"},
              "^tovrin-ek: cannot parse date '2025-03-32'\n$"},
         }) {
        // The store is set up inside the lambda so that this happens in the child process,
        // together with the command that uses it.
        auto run = [&] {
            MemoryStore& memory = useMemoryStore(c.args);
            // Archive is there but not writable and must fail just like an unknown name; work
            // fails because case counts in the match.
            memory.eventCalendars = {calendar("Archive", "Local", false), calendar("Work")};
            ek::addEvent();
        };
        EXPECT_EXIT(run(), ExitedWithCode(1), c.message);
    }
}

// The end lies before the start, yet the command does not object itself: the dates go to the
// store, and the store's refusal is what gets reported. Without an error object the message ends
// in "unknown error".
TEST(AddEvent, RefusedSavesNameTheStoresError) {
    for (const auto& [error, message] : std::vector<std::pair<std::optional<ek::StoreError>, std::string>>{
             {ek::StoreError{"TovrinStoreErrorDomain", 1, "The start date must be before the end date."},
              "^tovrin-ek: could not save event: Error Domain=TovrinStoreErrorDomain Code=1 \"The start date must be "
              "before the end date.\"\n$"},
             {std::nullopt, "^tovrin-ek: could not save event: unknown error\n$"}}) {
        auto run = [&] {
            MemoryStore& memory = useMemoryStore({"add-event", "--calendar", "Work", "--title", "T", "--start",
                                                  "2025-03-02", "--end", "2025-03-01"});
            memory.eventCalendars = {calendar("Work")};
            // This switch makes the double refuse, and saveError supplies the reason, which may be
            // absent.
            memory.refuseSaves = true;
            memory.saveError = error;
            ek::addEvent();
        };
        EXPECT_EXIT(run(), ExitedWithCode(1), message);
    }
}

// The name is typed with a separate accent but must match the title with the composed letter, as
// the two are canonically equivalent. Of the four calendars the first differs in case, B is not
// writable, and C is taken before D.
TEST(AddEvent, FirstWritableCalendarOfTheExactTitle) {
    const std::string composed = "Caf\xc3\xa9", decomposed = "Cafe\xcc\x81";
    MemoryStore& memory = useMemoryStore({"add-event", "--calendar", decomposed, "--title", "Lunch", "--start",
                                          "2025-03-01T12:00:00Z", "--end", "2025-03-01T13:00:00+01:00"});
    memory.eventCalendars = {calendar("caf\xc3\xa9", "A"), calendar(composed, "B", false), calendar(composed, "C"),
                             calendar(composed, "D")};
    // The receipt repeats the name as typed, not the calendar's own spelling.
    EXPECT_EQ(json::parse(captureEmit(ek::addEvent)),
              json({{"calendar", decomposed}, {"event_id", "uid-0"}, {"title", "Lunch"}}));
    ASSERT_EQ(memory.savedEvents.size(), 1u);
    const ek::Event& saved = memory.savedEvents[0];
    // The identifier begins with the source name, which tells C from D although their titles are
    // equal.
    EXPECT_EQ(saved.calendar->identifier, "C/" + composed);
    EXPECT_EQ(saved.startDate, at("2025-03-01T12:00:00Z"));
    // The end 13:00+01:00 is 12:00Z, the same instant as the start, so an event of no length is
    // passed on as given.
    EXPECT_EQ(saved.endDate, at("2025-03-01T12:00:00Z"));
    EXPECT_FALSE(saved.allDay);
    // Options that were not given stay unset, which is different from the empty texts in the next
    // test.
    EXPECT_EQ(saved.location, std::nullopt);
    EXPECT_EQ(saved.notes, std::nullopt);
}

// Exactly "1" turns the flag on; "true", "01" and " 1" do not.
TEST(AddEvent, AllDayOnlyForOneAndEmptyTextsAreSet) {
    struct Case { std::vector<std::string> extra; bool allDay; };
    for (const Case& c : std::vector<Case>{
             {{"--all-day", "1"}, true}, {{"--all-day", "true"}, false}, {{"--all-day", "yes"}, false},
             {{"--all-day", "0"}, false}, {{"--all-day", " 1"}, false}, {{"--all-day", "01"}, false},
             {{"--all-day"}, false}, {{}, false}}) {
        // Title, location and notes are given as empty texts: the title must pass the check for
        // missing options, and the other two must reach the store as "" rather than unset.
        std::vector<std::string> args{"add-event", "--calendar", "Work", "--title", "", "--location", "", "--notes", "",
                                      "--start", "2025-03-01", "--end", "2025-03-01"};
        // The extra words go last, so a lone --all-day has nothing after it that could be taken
        // for its value.
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        MemoryStore& memory = useMemoryStore(args);
        memory.eventCalendars = {calendar("Work")};
        EXPECT_EQ(json::parse(captureEmit(ek::addEvent))["title"], "");
        ASSERT_EQ(memory.savedEvents.size(), 1u);
        // The case with a lone --all-day and the one with no extra words have no second word, so
        // the failure text checks the size before reading it.
        EXPECT_EQ(memory.savedEvents[0].allDay, c.allDay) << (c.extra.size() > 1 ? c.extra[1] : "(none)");
        EXPECT_EQ(memory.savedEvents[0].location, "");
        EXPECT_EQ(memory.savedEvents[0].notes, "");
    }
}

}  // namespace
