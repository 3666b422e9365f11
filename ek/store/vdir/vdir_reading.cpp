// The table of the module the Linux program loads (vdir_reading.h).
#include "ek/store/vdir/vdir_reading.h"

using namespace ek;
using namespace ek::vdir;

extern "C" [[gnu::visibility("default")]] const Reading* tovrin_ek_reading() {
    static const Reading table{sizeof(Reading), &readEvents, &mayHoldEvents, &newEventText, &eventIdentity,
                               &storable, &readReminder, &todoOf, &completedText, &newTodoText,
                               &knowsZone, &componentsInstant, &composed, &charactersEnd};
    return &table;
}
