#include "ek/events/event_record.h"

#include "ek/text.h"
#include "ek/tool.h"

namespace ek {
namespace {

constexpr size_t notesLength = 600;  // user-perceived characters

std::string timestamp(const std::optional<Instant>& date) {
    return date ? iso->stringFromDate(*date) : "";
}

}  // namespace

Value eventRecord(const Event& event) {
    return {
        {"id", event.identifier},
        {"event_id", event.eventIdentifier.value_or("")},
        {"occurrence", timestamp(event.occurrenceDate ? event.occurrenceDate : event.startDate)},
        {"declined", declined(event)},
        {"title", event.title.value_or("")},
        {"start", timestamp(event.startDate)},
        {"end", timestamp(event.endDate)},
        {"all_day", event.allDay},
        {"recurring", event.recurring},
        {"location", event.location.value_or("")},
        {"notes", firstCharacters(event.notes.value_or(""), notesLength)},
        {"calendar", event.calendar ? event.calendar->title : ""},
        {"source", event.calendar && event.calendar->source ? event.calendar->source->title : ""},
        {"organizer", organizer(event)},
    };
}

bool declined(const Event& event) {
    if (!event.attendees) return false;
    for (const Participant& attendee : *event.attendees) {
        if (attendee.isCurrentUser) return attendee.status == ParticipantStatus::declined;
    }
    return false;
}

Value organizer(const Event& event) {
    if (!event.organizer) return nullptr;
    return {{"email", mailAddress(event.organizer->url).value_or("")}, {"current_user", event.organizer->isCurrentUser}};
}

}  // namespace ek
