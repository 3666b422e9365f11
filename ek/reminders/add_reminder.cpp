#include "ek/commands.h"
#include "ek/output.h"

namespace ek {

void addReminder() { fail("tovrin-ek: add-reminder is not available yet"); }

}  // namespace ek
