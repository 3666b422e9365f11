#include "ek/commands.h"
#include "ek/output.h"

namespace ek {

void reminders() { fail("tovrin-ek: reminders is not available yet"); }

void completed() { fail("tovrin-ek: completed is not available yet"); }

}  // namespace ek
