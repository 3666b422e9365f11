// The bodies of the nine commands and the table that names them. Each body
// works from the process-wide values, ends with one emit, or fails the run.
#pragma once

#include <string_view>

namespace ek {

void calendars();         // ek/events/calendars.cpp
void events();            // ek/events/events.cpp
void reminderLists();     // ek/reminders/reminder_lists.cpp
void reminders();         // ek/reminders/reminders.cpp
void ensureList();        // ek/reminders/ensure_list.cpp
void addReminder();       // ek/reminders/add_reminder.cpp
void completeReminder();  // ek/reminders/complete_reminder.cpp
void completed();         // ek/reminders/reminders.cpp
void addEvent();          // ek/events/add_event.cpp

struct Command {
    std::string_view word;
    void (*body)();
    std::string_view options;  // the options the body reads, without "--", separated by spaces
};

// The dispatch order. The command set, the usage text and the shell
// completions (dist/completions) all come from here.
inline constexpr Command commandTable[] = {
    {"calendars", calendars, ""},
    {"events", events, "start end settle"},
    {"reminder-lists", reminderLists, ""},
    {"reminders", reminders, "list"},
    {"ensure-list", ensureList, "list"},
    {"add-reminder", addReminder, "list title notes due"},
    {"complete-reminder", completeReminder, "id"},
    {"completed", completed, "list start end"},
    {"add-event", addEvent, "calendar title start end all-day location notes"},
};

}  // namespace ek
