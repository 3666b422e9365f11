#include "ek/commands.h"
#include "ek/output.h"

namespace ek {

void ensureList() { fail("tovrin-ek: ensure-list is not available yet"); }

}  // namespace ek
