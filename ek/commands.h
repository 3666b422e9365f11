// The bodies of the nine commands. Each works from the process-wide values,
// ends with one emit, or fails the run.
#pragma once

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

}  // namespace ek
