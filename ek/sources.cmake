# tovrin-ek's sources, relative to the top of the tree: those of every
# platform, then each platform's own store and system calls as whole files.
# The entry point, ek/main.cpp, is not among them, so that tests link the
# same code. Read by the build and by the macOS store's check (tests/eventkit).
set(EK_SOURCES
  ek/access.cpp
  ek/options.cpp
  ek/output.cpp
  ek/relaunch.cpp
  ek/text.cpp
  ek/tool.cpp
  ek/store/store.cpp
  ek/events/add_event.cpp
  ek/events/calendars.cpp
  ek/events/event_record.cpp
  ek/events/events.cpp
  ek/reminders/add_reminder.cpp
  ek/reminders/complete_reminder.cpp
  ek/reminders/ensure_list.cpp
  ek/reminders/reminder_lists.cpp
  ek/reminders/reminders.cpp
)
# What calls ICU, on every platform.
set(EK_UNICODE_SOURCES
  ek/unicode.cpp
)
set(EK_MACOS_SOURCES
  ek/relaunch_macos.cpp
  ek/store/eventkit/eventkit_store.mm
)
set(EK_LINUX_SOURCES
  ek/relaunch_linux.cpp
  ek/store/vdir/vdir_events.cpp
  ek/store/vdir/vdir_files.cpp
  ek/store/vdir/vdir_index.cpp
  ek/store/vdir/vdir_index_file.cpp
  ek/store/vdir/vdir_reminders.cpp
  ek/store/vdir/vdir_store.cpp
)
# The vdir store's reading and writing of iCalendar, the code that calls
# libical: with the Unicode sources, what the Linux program loads as a module
# when a run first needs it (ek/store/vdir/vdir_reading.h).
set(EK_LINUX_READING_SOURCES
  ek/store/vdir/vdir_event_read.cpp
  ek/store/vdir/vdir_ical.cpp
  ek/store/vdir/vdir_todo.cpp
  ek/store/vdir/vdir_todo_read.cpp
)
