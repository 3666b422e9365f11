// The event record: one event occurrence as the flat JSON object that
// `events` prints.
#pragma once

#include "ek/output.h"
#include "ek/store/store.h"

namespace ek {

// The fourteen keys of one occurrence; only "organizer" can be null.
Record eventRecord(const Event& event);

// Whether the first attendee that is the current user declined.
bool declined(const Event& event);

// {"email", "current_user"} of the organizer, or null without one.
Value organizer(const Event& event);

}  // namespace ek
