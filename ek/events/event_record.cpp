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
    Value record = Value::object();
    put(record, "all_day", event.allDay);
    put(record, "calendar", event.calendar ? event.calendar->title : "");
    put(record, "declined", declined(event));
    put(record, "end", timestamp(event.endDate));
    put(record, "event_id", event.eventIdentifier.value_or(""));
    put(record, "id", event.identifier);
    put(record, "location", event.location.value_or(""));
    put(record, "notes", firstCharacters(event.notes.value_or(""), notesLength));
    put(record, "occurrence", timestamp(event.occurrenceDate ? event.occurrenceDate : event.startDate));
    put(record, "organizer", organizer(event));
    put(record, "recurring", event.recurring);
    put(record, "source", event.calendar && event.calendar->source ? event.calendar->source->title : "");
    put(record, "start", timestamp(event.startDate));
    put(record, "title", event.title.value_or(""));
    return record;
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
