// The files the index keeps for one collection. The index file holds a
// header, the values read from the items, the collection's place in the
// store, then a record and an entry per item, the entries in chunks each
// summed up by the days its items touch, then the names, the items in name
// order, and the first items by name (Firsts):
//
//   header | values | collection | records | entries | chunks | names | order | firsts
//
// Items whose occurrences lie within a few weeks come first, by their first
// day, so that a window's items lie together and a query reads only the
// chunks that touch it; the others (series, unread, long) follow, and every
// query looks at them. Written whole beside the old file and renamed over
// it; read mapped, its structure checked at once and each part when used.
//
// The items' texts live apart, in a pack that only grows, so that a new
// index file leaves them where they are; a pack mostly of texts no longer
// kept is copied into a new one. Packs are named by a generation the index
// file gives, so that no run ever changes a pack another run reads.
// Private to the vdir store's index.
#pragma once

#include <sys/types.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ek/store/store.h"

namespace ek::vdir::indexfile {

inline constexpr uint32_t formatVersion = 8;

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Fd();
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// What tells one version of a file from another without reading it.
struct FileId {
    uint64_t ino = 0, size = 0;
    int64_t mtime = 0, ctime = 0;  // nanoseconds

    bool operator==(const FileId&) const = default;
};

// What the index holds of an item's events, and of its to-do.
enum class Events : uint32_t {
    none,     // the text holds no event
    pending,  // not read yet: the text, and the days it may touch as its lines tell
    all,      // every occurrence kept
    horizon,  // the occurrences within the record's horizon kept
    always,   // read from the text at every query (too many occurrences to keep)
};
enum class Todo : uint32_t {
    none,
    pending,
    kept,    // the to-do kept as encodedTodo() made it
    always,  // read from the text at every query (a repeating to-do)
};

enum Flag : uint32_t {
    trusted = 1,        // its timestamps were old enough when seen
    readable = 2,       // the file could be read
    series = 4,         // recurrence or overrides
    zoneDependent = 8,  // dates, floating times or unknown zones: read in the local time zone
    finished = 16,      // its to-do kept, completed or cancelled: in no listing of open ones
};
inline constexpr int eventsShift = 8;  // bits 8-10 of the flags: Events
inline constexpr int todoShift = 12;   // bits 12-13: Todo

inline Events eventsOf(uint32_t flags) { return Events(flags >> eventsShift & 7); }
inline Todo todoOf(uint32_t flags) { return Todo(flags >> todoShift & 3); }
uint32_t withStates(uint32_t flags, Events events, Todo todo);

struct Header {
    char magic[8];
    uint32_t version;
    uint32_t listingTrusted;  // the directory's times were old enough when it was listed
    uint64_t code, tzdata, addresses, path;
    uint64_t user;  // whose view of the files it holds: what that user could read
    uint64_t dirDev, dirIno;
    int64_t dirMtime, dirCtime;
    uint64_t items, racy, near;  // items [0, near) touch a few weeks at most, in day order
    uint64_t collectionOffset, collectionSize;  // "<account>/<collection>"
    uint64_t recordsOffset, entriesOffset, chunksOffset, chunks, namesOffset, namesSize, orderOffset, size;
    uint64_t chunksHash, orderHash;
    uint64_t firstOffset, firsts, firstHash;  // the First of the items that come first by name
    uint64_t pack, packLive;  // the texts' pack, by its generation, and how much of it is kept
    uint64_t check;           // of everything above
};

struct Record {
    uint64_t ino, size;
    int64_t mtime, ctime;
    uint64_t zone;                     // the local time zone its values were read in
    int64_t horizonStart, horizonEnd;  // the days a series keeps its occurrences for
    uint64_t textOffset, valuesOffset;  // the text in the pack, the values in the index file
    uint32_t textSize, eventsSize, todoSize;
    uint32_t nameOffset, nameSize;
    int32_t earliestYear;  // of any DTSTART: a series begun long ago is read afresh
    uint32_t held;         // the kinds a line of its text begins, by EntityType: 1 events, 2 to-dos
    uint32_t unused;
    uint64_t textHash, valuesHash;
    uint64_t check;  // of everything above and the name

    FileId id() const { return {ino, size, mtime, ctime}; }
};

// An item among the first by name, kept apart from the records: a
// collection's kinds are told from these, and their records lie anywhere in
// a large file. The name follows, padded to 8 bytes.
struct First {
    uint32_t item;  // its place in the file
    uint32_t held;  // as its record's
    uint64_t ino, size;
    int64_t mtime, ctime;
    uint64_t nameSize;

    FileId id() const { return {ino, size, mtime, ctime}; }
};

// What a query decides on before it looks at a record: the UTC days the
// item's occurrences touch (empty when first > last) and its flags.
struct Entry {
    int32_t first = INT32_MAX, last = INT32_MIN;
    uint32_t flags = 0;

    Events events() const { return eventsOf(flags); }
    Todo todo() const { return todoOf(flags); }
};

struct Chunk {
    int32_t first, last;   // the days its entries touch
    uint32_t begin, count;  // its entries
    uint64_t hash;          // of them
};
inline constexpr size_t chunkSize = 256;

// A pack of texts: a header naming its generation, then texts appended.
// What a run appends is kept only when an index file naming the pack is
// published; otherwise the pack is cut back, and one the run made removed.
class Pack {
public:
    // The pack of that generation in the folder open at `dir`, or nothing
    // when it is missing or not whole.
    static std::shared_ptr<Pack> open(int dir, const std::string& prefix, uint64_t generation);
    // A new, empty pack of a new generation, held for appending; nothing when
    // it cannot be written.
    static std::shared_ptr<Pack> create(int dir, const std::string& prefix);
    ~Pack();

    uint64_t generation() const { return generation_; }
    // Appending takes turns with other runs; offsets stay valid for good.
    // False when the pack cannot be had for appending, or has been removed.
    bool lock();
    // As lock(), but false at once when another run holds it.
    bool tryLock();
    // Keeps what was appended: an index file naming the pack is published.
    void keep();
    void unlock();
    uint64_t append(std::string_view text);
    bool flush();
    // A text of the pack, or nothing when it lies beyond its end.
    std::optional<std::string_view> read(uint64_t offset, uint64_t size);
    uint64_t size() const { return end_; }

private:
    Pack(Fd fd, int dir, std::string name, uint64_t generation, uint64_t end)
        : fd_(std::move(fd)), dir_(dir), name_(std::move(name)), generation_(generation), end_(end) {}
    bool locked(bool wait);

    Fd fd_;
    int dir_;  // the folder it lies in, open while the index is
    std::string name_;
    uint64_t generation_;
    uint64_t end_;  // where the next text goes
    bool held_ = false, made_ = false;
    uint64_t keptEnd_ = 0;  // what stays when what was appended is taken back
    std::string buffer_;
    const char* base_ = nullptr;  // mapped, as far as mappedSize_
    size_t mappedSize_ = 0;
    bool ok_ = true;
};

std::string packName(const std::string& prefix, uint64_t generation);

// An index file mapped into memory.
class Mapped {
public:
    // The file, or nothing when it is not a whole index file of this format.
    static std::unique_ptr<Mapped> open(Fd fd);
    // Its texts' pack, when the pack is found whole; texts read from it.
    void attach(std::shared_ptr<Pack> pack) { pack_ = std::move(pack); }
    const std::shared_ptr<Pack>& pack() const { return pack_; }
    ~Mapped();

    const Header& header() const { return *reinterpret_cast<const Header*>(base_); }
    size_t items() const { return header().items; }
    int fd() const { return fd_.get(); }
    std::string_view collection() const;
    size_t chunks() const { return header().chunks; }
    const Chunk& chunk(size_t c) const { return chunks_[c]; }
    // The entries of a chunk, or nothing when they are not as written.
    std::optional<std::pair<const Entry*, size_t>> entries(size_t c) const;
    // The record of an item whose entry is as written, when the record is too.
    const Record* record(size_t i) const;
    std::string_view name(const Record& record) const;
    std::optional<std::string_view> text(const Record& record) const;
    std::optional<std::string_view> events(const Record& record) const;
    std::optional<std::string_view> todo(const Record& record) const;
    // The index of the item that comes k-th by name.
    size_t byName(size_t k) const { return order_[k]; }
    bool orderWhole() const;
    // The first items by name (at most kindsReadFrom), each with its name, or
    // nothing when they are not as written.
    std::optional<std::vector<std::pair<const First*, std::string_view>>> firsts() const;
    // Lets the pages of a large file before `below` (a place within it) go
    // from this process's memory: read again, they come back from the page
    // cache. Read in order, a large file need not be resident whole.
    void release(const void* below) const;

private:
    Mapped(Fd fd, const char* base, size_t size) : fd_(std::move(fd)), base_(base), size_(size) {}
    bool whole();
    std::optional<std::string_view> values(const Record& record) const;

    Fd fd_;
    const char* base_;
    size_t size_;
    const Record* records_ = nullptr;
    const Entry* entries_ = nullptr;
    const Chunk* chunks_ = nullptr;
    const uint32_t* order_ = nullptr;
    std::shared_ptr<Pack> pack_;
};

// What a query read anew of an item, to be kept: its entry, the local time
// zone the values were read in, the days a series keeps its occurrences for,
// and the values.
struct Update {
    Entry entry;
    uint64_t zone = 0;
    int64_t horizonStart = 0, horizonEnd = 0;
    std::string events, todo;
};

// What reading an item file found, of which its record is made when written.
struct Found {
    FileId id;
    uint64_t textOffset = 0, textHash = 0;
    uint32_t textSize = 0;
    int32_t earliestYear = 0;
    uint32_t held = 0;
    uint32_t zones = 0;  // the set of zones its text names, as the reading numbers them
};

// In a pass over the items of `map` in its order, at the at-th: lets go of
// what lies before `place`, every so many items.
inline void releaseBehind(const Mapped* map, size_t at, const void* place) {
    constexpr size_t every = 1024;
    if (map && at % every == every - 1) map->release(place);
}

// One item of a file being written: an old record kept (with its values,
// unless updated), or what was found reading its file; the rest of the
// record is filled in when written. Between them, an item with neither is
// still to be read.
struct Item {
    std::string_view name;
    Entry entry = {};
    const Record* record = nullptr;
    Found* found = nullptr;
    const Update* update = nullptr;

    uint64_t textOffset() const { return record ? record->textOffset : found->textOffset; }
    uint32_t textSize() const { return record ? record->textSize : found->textSize; }
};

// Sorts names in byte order, as std::sort does.
void sortNames(std::vector<std::string_view>& names);

// Puts the items in the order of the file they are written to: near items
// by their first day, then the far ones; by name within a day. Gives the
// k-th name's place in it. Old records that stand keep their order, so a
// pass in the new order reads the old file in its own.
std::vector<uint32_t> arrange(std::vector<Item>& items);

// A new index file being written: the values in the file's order, the
// tables and the header.
class Writer {
public:
    explicit Writer(int fd);

    // Writes the items' values first, in the file's order as arrange() put
    // the items, those of old records copied from `old`; gives how much of
    // the pack the items' texts take.
    uint64_t values(const std::vector<Item>& items, const Mapped* old);
    // Writes the rest; false when anything failed to be written. The pages
    // of `old` are let go as they are done with.
    bool finish(Header header, std::string_view collection, const std::vector<Item>& items,
                const std::vector<uint32_t>& order, const Mapped* old);

private:
    uint64_t append(std::string_view bytes);
    uint64_t copy(int from, uint64_t offset, uint64_t size);
    uint64_t table(std::string_view bytes, size_t alignment);
    bool writeAt(const char* bytes, size_t size, uint64_t offset);
    void flushBuffer();
    void flushCopy();
    [[gnu::noinline]] ssize_t copyThroughMemory(int from, loff_t& in, loff_t& out, uint64_t left);

    struct Pending {
        int from = -1;
        uint64_t offset = 0, size = 0, to = 0;
    };
    int fd_;
    uint64_t end_;
    uint64_t valuesAt_ = 0;  // where the values begin
    std::string buffer_;
    Pending copy_;
    bool ok_ = true;
};

// Occurrences as bytes: each distinct event once, then every occurrence by
// its times and event. False when an occurrence has no times to keep.
bool encodeEvents(const std::vector<Event>& events, std::string& bytes, Entry& span);
// Appends the occurrences in [start, end); false when the bytes are damaged.
bool decodeEvents(std::string_view bytes, const std::string& identifier, const Calendar& calendar, Instant start,
                  Instant end, std::vector<Event>& out);

int32_t dayOf(Instant instant);

}  // namespace ek::vdir::indexfile
