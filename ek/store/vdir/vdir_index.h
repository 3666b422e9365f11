// The index of a vdir store: what the item files of each collection hold,
// kept outside the store (in the user's cache folder), so that a run reads
// only the items that changed since the last one.
//
// One file per collection holds, for each item file: its name and stat
// identity (inode, size, modification and change times), the occurrences of
// its events and its to-do as the store's own readers produced them, and the
// item's text where a later run may have to read it again (repeating events
// for windows far from today, items in floating time or all-day for another
// local time zone). A run checks the collection directory's identity and
// times: when they are as recorded, the recorded list of items stands;
// otherwise the directory is listed again and every item's identity looked
// at, and new or changed items are read. Items that an answer includes are
// looked at again on every run, which catches a program rewriting a file in
// place. Timestamps too close to the moment they were seen to be trusted (a
// change within the same clock tick keeps them) are checked again on the next
// run, as git does for its own index.
//
// Files are replaced whole (written beside, then renamed), checked by hashes
// when read, and tied to the program build, the time zone database and the
// account's addresses: anything else is not trusted and rebuilt. Each item
// keeps the local time zone its values were read in; those that depend on
// it (floating times, dates) are read again in another, when a query needs
// them. When the index cannot be written, the store reads the files.
//
// It lives only in folders that are real directories (no link followed),
// the running user's own, that neither group nor others may change; what
// lies in them is opened relative to the folder, never through a link, and
// only what the index made is ever removed. TOVRIN_EK_INDEX_DEBUG has a run
// say on standard error why it goes without the index.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ek/store/store.h"
#include "ek/store/vdir/vdir_index_file.h"

namespace ek::vdir {

struct Collection;

class Index {
public:
    // The index of the store at `root`, or nothing when it is turned off
    // (TOVRIN_EK_NO_INDEX) or has no place outside the store to live.
    static std::unique_ptr<Index> make(const std::filesystem::path& root);
    ~Index();

    // Appends the occurrences in [start, end) of the collection's items; false
    // when the index cannot answer for the collection (its files are then
    // read as without an index).
    bool events(const Collection& collection, const Calendar& calendar, Instant start, Instant end,
                std::vector<Event>& out);

    // A to-do item as the index kept it: the bytes of encodedTodo(), or else
    // the text to read it from; both valid during the call that hands it over.
    struct TodoItem {
        std::string identifier;
        std::string_view encoded, text;
    };
    // Hands every to-do item of the collection to `each` while their files are
    // looked at, after `begin` is told how many there may be, and calls `end`
    // after the last, while they may still be looked at. When the answer has
    // to be taken again, `begin` is called again: what was handed over before
    // it is not to be kept. False as for events(), with nothing to keep. With
    // `openOnly`, the to-dos kept as completed or cancelled are neither handed
    // over nor looked at: a listing of open ones does not include them.
    bool todos(const Collection& collection, bool openOnly, const std::function<void(size_t count)>& begin,
               const std::function<void(TodoItem& item)>& each, const std::function<void()>& end);

    // What the collection's items hold, as heldKinds() tells from the files;
    // nothing when the index has not seen the collection yet.
    std::optional<std::array<bool, 2>> kinds(const Collection& collection);

    // What this run asks next. A collection's kinds are told first, and a
    // refresh made for them then reads at once what that query needs, which
    // the query would otherwise read and keep with a second write.
    void expectEvents(Instant start, Instant end);
    void expectTodos();

    // The parts of a query, opaque outside the index.
    struct Place;
    struct Want;
    using Update = indexfile::Update;
    struct Included;

private:
    struct Environment;
    Index(indexfile::Fd base, indexfile::Fd dir, std::string folder, std::filesystem::path root);
    // The name of the collection's index file in the store's folder.
    std::string fileOf(const Collection& collection) const;
    // The collection's index, brought up to date with its directory.
    std::unique_ptr<Place> place(const Collection& collection, const Want& want);
    // Lists the directory again where needed, and reads new and changed items;
    // those the query wants are read into values at once.
    bool refresh(Place& place, const std::vector<std::string>& changed, const Want& want);
    // Keeps what a query read anew.
    bool save(Place& place, const std::map<size_t, Update>& updates);
    struct Temporary;
    bool write(Place& place, Temporary& out, indexfile::Header header, std::string_view collection,
               std::vector<indexfile::Item>& items, std::shared_ptr<indexfile::Pack> pack, const indexfile::Mapped* old);
    std::unique_ptr<indexfile::Mapped> open(const std::string& file) const;
    static std::string prefixOf(const std::string& file);
    void removeLeftovers();
    // Removes the folders of other stores that are gone or long unused.
    void removeOtherStores();
    // Records which store the folder is of, for the runs of other stores.
    void recordStore();
    // Whether the reader knows the zone, as it told this run or an earlier
    // one; keepZones() keeps what it told this run for the next.
    bool knows(const std::string& zone);
    void keepZones();
    std::string zonesHead(std::string_view rest) const;
    // Runs the query on the collection's index; false when the index cannot answer.
    bool answer(const Collection& collection, const Want& want, const std::function<bool(Included&)>& query);

    std::unique_ptr<Want> expected_;           // what refreshes for kinds read at once
    std::map<std::string, uint64_t> seen_;  // the index files this run brought up to date, by their checks
    indexfile::Fd base_;  // the folder of every store's index
    indexfile::Fd dir_;   // this store's folder in it
    std::string folder_;  // this store's folder, as a path to show
    std::filesystem::path root_;  // the store, as opened
    bool tidied_ = false;  // the folders of other stores looked at
    std::unique_ptr<Environment> environment_;
};

}  // namespace ek::vdir
