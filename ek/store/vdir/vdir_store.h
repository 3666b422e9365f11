// The Linux calendar store: a vdir tree of iCalendar files, as vdirsyncer
// syncs it and khal and todoman read and write it.
//
//   <root>/<account>/.displayname .type .addresses
//   <root>/<account>/<collection>/displayname components readonly <item>.ics
//
// Calendars are identified as "<account>/<collection>", items as
// "<account>/<collection>/<file name without .ics>".
#pragma once

#include <array>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ek/store/store.h"

namespace ek::vdir {

class Index;

struct Account {
    std::string dir;
    std::string title;
    SourceType type = SourceType::local;
    std::vector<std::string> addresses;  // the owner's mail addresses, percent-decoded
};

struct Collection {
    const Account* account = nullptr;
    std::string dir;
    std::string title;
    std::filesystem::path path{};
    bool writable = true;
    // The kinds its `components` file names, by EntityType; unset when the
    // file is absent or names neither, and then the items decide.
    std::optional<std::array<bool, 2>> declared{};
    mutable std::optional<std::array<bool, 2>> held{};  // heldKinds(path), read on the first question

    std::string identifier() const { return account->dir + "/" + dir; }
    // Whether it is an event calendar, a reminder list.
    bool events() const { return serves(EntityType::event); }
    bool todos() const { return serves(EntityType::reminder); }
    bool serves(EntityType type) const;
};

// The kinds of item (by EntityType) among the first items, by name, of the
// collection in `dir`: it stops once both are found or kindsReadFrom items
// are read, and an item that cannot be read counts as both, as it might be
// either.
std::array<bool, 2> heldKinds(const std::filesystem::path& dir);
inline constexpr size_t kindsReadFrom = 64;

// Whether the text has a line "BEGIN:<name>", in any letter case as
// iCalendar names are; `name` is in upper case.
bool beginsComponent(std::string_view text, std::string_view name);

// Where the store lives: TOVRIN_EK_STORE, else $XDG_DATA_HOME/calendars.
std::filesystem::path storeRoot();

// Tells dateFromComponents() the instant of a due date, as it found it for
// the index before.
void rememberDue(const DateComponents& due, std::optional<Instant> at);

// The environment variable's value; empty when it is not set.
std::string environment(const char* name);

// Puts the items in the order given (order[j] is the item that comes j-th),
// each moved once, along the order's cycles. Events and reminders are large:
// a long answer is sorted by their places, then arranged so.
template <typename T>
void arrange(std::vector<T>& items, std::vector<size_t> order) {
    for (size_t i = 0; i < order.size(); ++i) {
        if (order[i] == i) continue;
        T held = std::move(items[i]);
        size_t j = i;
        for (; order[j] != i; j = std::exchange(order[j], j)) items[j] = std::move(items[order[j]]);
        items[j] = std::move(held);
        order[j] = j;
    }
}

class VdirStore final : public Store {
public:
    explicit VdirStore(std::filesystem::path root);
    ~VdirStore() override;

    void requestFullAccessToEvents(AccessCompletion completion) override;
    void requestFullAccessToReminders(AccessCompletion completion) override;
    std::vector<Calendar> calendars(EntityType type) override;
    std::optional<Calendar> defaultCalendarForNewReminders() override;
    void refreshSourcesIfNecessary() override;
    void reset() override;
    std::vector<Event> events(Instant start, Instant end) override;
    void fetchIncompleteReminders(const Calendar& list, ReminderCompletion completion) override;
    void fetchCompletedReminders(Instant start, Instant end, const Calendar& list, ReminderCompletion completion) override;
    std::optional<CalendarItem> calendarItem(const std::string& identifier) override;
    bool saveCalendar(Calendar& calendar, std::optional<StoreError>& error) override;
    bool saveEvent(Event& event, std::optional<StoreError>& error) override;
    bool saveReminder(Reminder& reminder, std::optional<StoreError>& error) override;

    const std::filesystem::path& root() const { return root_; }

    // The accounts and collections in the store's order, read once until reset().
    const std::vector<Collection>& collections();
    const Collection* collection(const std::string& identifier);
    Calendar calendarOf(const Collection& collection) const;
    std::filesystem::path directoryOf(const Collection& collection) const;

    // The names of a collection's item files (regular *.ics files, no
    // dot-files), sorted as bytes; a large calendar has tens of thousands,
    // so each becomes a path only when its file is read.
    std::vector<std::string> itemNames(const Collection& collection) const;
    std::string itemIdentifier(const Collection& collection, const std::filesystem::path& file) const;
    // The collection and file an item identifier names, or nothing: only three
    // plain names naming a regular file inside the store count.
    std::optional<std::pair<const Collection*, std::filesystem::path>> itemFile(const std::string& identifier);

    // The index of the store's items, opened on first use; nothing when it is off.
    Index* index() const;

private:
    // Runs work on the store's own thread, started at the first call, in the
    // order given; what is still to run when the store ends runs before it does.
    void answerLater(std::function<void()> work);
    void serve(std::stop_token stop);
    bool grantAccess();

    std::filesystem::path root_;
    std::optional<bool> granted_;
    std::vector<Account> accounts_;
    std::vector<Collection> collections_;
    bool scanned_ = false;
    mutable std::unique_ptr<Index> index_;
    mutable bool indexOpened_ = false;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<std::function<void()>> pending_;
    std::jthread thread_;  // last: stopped and joined before what its work uses goes
};

}  // namespace ek::vdir
