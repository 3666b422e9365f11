#include "ek/commands.h"
#include "ek/output.h"

namespace ek {

void addEvent() { fail("tovrin-ek: add-event is not available yet"); }

}  // namespace ek
