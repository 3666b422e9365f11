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

// What a run does to the store.
enum class Effect { reads, adds, changes };

struct Command {
    std::string_view word;
    void (*body)();
    // The options the body reads, without "--", separated by spaces; those
    // that a run may leave out in brackets.
    std::string_view options;
    // How the command is offered to a model as a tool (tovrin-mcp).
    std::string_view title;
    std::string_view description;
    Effect effect;
    bool idempotent;  // a second run with the same options changes nothing more
};

// The dispatch order. The command set, the usage text, the shell
// completions (dist/completions) and the tools of tovrin-mcp all come from here.
inline constexpr Command commandTable[] = {
    {"calendars", calendars, "", "List calendars",
     "Lists the user's event calendars, each with its id, title, source (the account it belongs to) and whether "
     "it is writable. Use it to find the exact title of a writable calendar for add-event.",
     Effect::reads, true},
    {"events", events, "start end [settle]", "List events",
     "Lists every event occurrence that overlaps a window, from all calendars: start included, end excluded. A "
     "repeating event gives one record per occurrence, all with the same event_id. Times come in UTC. For the "
     "local day of 1 March 2025, give start 2025-03-01 and end 2025-03-02. Give settle \"0\" unless new data "
     "from the store's refresh must be waited for: without it the command waits 8 seconds before reading.",
     Effect::reads, true},
    {"reminder-lists", reminderLists, "", "List reminder lists",
     "Lists the user's reminder lists, each with its id, title, source (the account it belongs to) and whether "
     "it is writable. Use it to find the exact title that the other reminder tools take as list.",
     Effect::reads, true},
    {"reminders", reminders, "list", "List open reminders",
     "Lists the open (not completed) reminders of one list, each with its id, title, notes and, when it has "
     "one, its due day (YYYY-MM-DD). Its ids are what complete-reminder takes.",
     Effect::reads, true},
    {"ensure-list", ensureList, "list", "Make sure a reminder list exists",
     "Gives the reminder list with exactly this title, creating it first when there is none. Safe to repeat.",
     Effect::adds, true},
    {"add-reminder", addReminder, "list title [notes] [due]", "Add a reminder",
     "Adds a reminder to the list with exactly this title and gives the new reminder's id. Every call adds "
     "one more reminder: do not repeat a call that succeeded.",
     Effect::adds, false},
    {"complete-reminder", completeReminder, "id", "Complete a reminder",
     "Marks a reminder completed, named by the id that the reminders tool gave. Completing it again succeeds "
     "again.",
     Effect::changes, true},
    {"completed", completed, "list start end", "List completed reminders",
     "Lists the reminders of one list that were completed within a window (start included, end excluded), "
     "each with its title and the time it was completed (UTC).",
     Effect::reads, true},
    {"add-event", addEvent, "calendar title start end [all-day] [location] [notes]", "Add an event",
     "Adds an event to the first writable calendar with exactly this title and gives the new event's "
     "event_id. Every call adds one more event: do not repeat a call that succeeded.",
     Effect::adds, false},
};

// What each option's value is, for a model that calls the commands as tools.
struct OptionText {
    std::string_view name;
    std::string_view description;
    bool date;  // read as a date: an instant or a local day
};

inline constexpr OptionText optionTable[] = {
    {"start", "The start.", true},
    {"end", "The end, excluded.", true},
    {"settle",
     "Seconds to wait, after starting the store's refresh, before reading: a decimal number such as \"0\" or "
     "\"0.5\". Left out, or any other text, it is 8.",
     false},
    {"list",
     "The title of a reminder list, exactly as reminder-lists gives it: letter case counts, nothing is trimmed.",
     false},
    {"title", "The title: any text.", false},
    {"notes", "Notes: any text.", false},
    {"due", "The due day: of the date given, only its local day is kept.", true},
    {"id", "The id of a reminder, as the reminders tool gives it.", false},
    {"calendar", "The title of a writable event calendar, exactly as calendars gives it: letter case counts.",
     false},
    {"all-day",
     "\"1\" makes an all-day event over the local days from the start's to the end's, where an end at local "
     "midnight adds no day; any other text, or none, a timed event.",
     false},
    {"location", "The location: any text.", false},
};

// Calls visit(name, required) for each option of a command's options text.
template <typename Visit>
constexpr void forEachOption(std::string_view options, Visit visit) {
    while (!options.empty()) {
        std::string_view name = options.substr(0, options.find(' '));
        options.remove_prefix(name.size() == options.size() ? name.size() : name.size() + 1);
        bool optional = name.starts_with('[');
        visit(optional ? name.substr(1, name.size() - 2) : name, !optional);
    }
}

// Every option that a command reads has its text.
consteval bool everyOptionHasText() {
    bool all = true;
    for (const Command& command : commandTable) {
        forEachOption(command.options, [&all](std::string_view name, bool) {
            bool found = false;
            for (const OptionText& option : optionTable) found = found || option.name == name;
            all = all && found;
        });
    }
    return all;
}
static_assert(everyOptionHasText());

}  // namespace ek
