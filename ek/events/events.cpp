#include "ek/commands.h"
#include "ek/output.h"

namespace ek {

void events() { fail("tovrin-ek: events is not available yet"); }

}  // namespace ek
