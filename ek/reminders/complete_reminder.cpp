#include "ek/commands.h"
#include "ek/output.h"

namespace ek {

void completeReminder() { fail("tovrin-ek: complete-reminder is not available yet"); }

}  // namespace ek
