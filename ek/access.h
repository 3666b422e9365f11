#pragma once

namespace ek {

// Obtains full access to events, then reminders; fails the run when either is refused.
void requestAccess();

}  // namespace ek
