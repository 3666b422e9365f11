#include "ek/store/vdir_store.h"

namespace ek::vdir {

std::vector<Event> VdirStore::events(Instant, Instant) { return {}; }

bool VdirStore::saveEvent(Event&, std::optional<StoreError>& error) {
    error = StoreError{"TovrinStoreErrorDomain", 5, "Saving events is not available yet."};
    return false;
}

}  // namespace ek::vdir
