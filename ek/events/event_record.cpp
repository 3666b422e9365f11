/*
 * Flattens one event occurrence into a record for printing, where absent texts and dates become
 * empty strings so that their keys stay present. eventRecord takes plain fields straight from the
 * event and leaves the two answers about people to declined and organizer. Dates go through the
 * process-wide iso formatter, which must be set before the first call.
 */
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

Record eventRecord(const Event& event) {
    // Keys are added in byte order, because emitEach writes fields in the order held and its bytes
    // must match a dumped object.
    Record record;
    record.flag("all_day", event.allDay);
    record.text("calendar", event.calendar ? event.calendar->title : "");
    record.flag("declined", declined(event));
    record.text("end", timestamp(event.endDate));
    record.text("event_id", event.eventIdentifier.value_or(""));
    record.text("id", event.identifier);
    record.text("location", event.location.value_or(""));
    record.text("notes", firstCharacters(event.notes.value_or(""), notesLength));
    // Without an occurrence date the start stands in for it.
    record.text("occurrence", timestamp(event.occurrenceDate ? event.occurrenceDate : event.startDate));
    record.value("organizer", organizer(event));
    record.flag("recurring", event.recurring);
    record.text("source", event.calendar && event.calendar->source ? event.calendar->source->title : "");
    record.text("start", timestamp(event.startDate));
    record.text("title", event.title.value_or(""));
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
