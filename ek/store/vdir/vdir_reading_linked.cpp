// The functions that call libical and ICU, linked in (vdir_reading.h).
#include "ek/store/vdir/vdir_reading.h"

namespace ek::vdir {

uint64_t readingIdentity() { return 0; }

bool cameWithReading(const dl_phdr_info&) { return false; }

}  // namespace ek::vdir
