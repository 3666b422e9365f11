#include "ek/access.h"

#include <memory>
#include <semaphore>

#include "ek/output.h"
#include "ek/tool.h"

namespace ek {

void requestAccess() {
    // The answer is written by the store's thread before it signals and read
    // here only after the wait, so the semaphore orders the two.
    auto answered = std::make_shared<std::counting_semaphore<>>(0);
    auto events = std::make_shared<bool>(false);
    auto reminders = std::make_shared<bool>(false);

    store->requestFullAccessToEvents([answered, events](bool granted, std::optional<StoreError>) {
        *events = granted;
        answered->release();
    });
    answered->acquire();
    store->requestFullAccessToReminders([answered, reminders](bool granted, std::optional<StoreError>) {
        *reminders = granted;
        answered->release();
    });
    answered->acquire();

    if (!*events) fail("tovrin-ek: no Calendar access. Grant it in System Settings > Privacy & Security > Calendars.");
    if (!*reminders) fail("tovrin-ek: no Reminders access. Grant it in System Settings > Privacy & Security > Reminders.");
}

}  // namespace ek
