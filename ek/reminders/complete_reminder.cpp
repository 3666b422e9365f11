#include <variant>

#include "ek/commands.h"
#include "ek/output.h"
#include "ek/tool.h"

namespace ek {

void completeReminder() {
    const char* noReminder = "tovrin-ek: no reminder with that id";
    auto id = option("id", args);
    if (!id) fail(noReminder);
    auto item = store->calendarItem(*id);
    Reminder* reminder = item ? std::get_if<Reminder>(&*item) : nullptr;
    if (!reminder) fail(noReminder);

    // Whether it was completed before is not looked at: completing again succeeds again.
    reminder->completed = true;
    std::optional<StoreError> error;
    if (!store->saveReminder(*reminder, error))
        fail("tovrin-ek: could not complete reminder: " + describe(error));
    emit({{"completed", *id}, {"title", reminder->title.value_or("")}});
}

}  // namespace ek
