// The file the index keeps for one collection: a header, the blobs of the
// items, then a record and a span per item, in name order, and the names.
// Written whole beside the old one and renamed over it; read mapped, its
// structure checked at once and each record and blob when used. Private to
// the vdir store's index.
#pragma once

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

inline constexpr uint32_t formatVersion = 3;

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
    pending,  // not read yet: the text and the days it may touch, judged from its lines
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
};
inline constexpr int eventsShift = 8;  // bits 8-10 of the flags: Events
inline constexpr int todoShift = 12;   // bits 12-13: Todo

inline Events eventsOf(uint32_t flags) { return Events(flags >> eventsShift & 7); }
inline Todo todoOf(uint32_t flags) { return Todo(flags >> todoShift & 3); }

struct Header {
    char magic[8];
    uint32_t version;
    uint32_t listingTrusted;  // the directory's times were old enough when it was listed
    uint64_t code, tzdata, addresses, path;
    uint64_t dirDev, dirIno;
    int64_t dirMtime, dirCtime;
    uint64_t items, racy;
    uint64_t collectionOffset, collectionSize;  // "<account>/<collection>"
    uint64_t recordsOffset, spansOffset, namesOffset, namesSize, size;
    uint64_t spansHash;
    uint64_t check;  // of everything above
};

struct Record {
    uint64_t ino, size;
    int64_t mtime, ctime;
    uint64_t zone;                      // the local time zone what is kept was read in
    int64_t horizonStart, horizonEnd;   // of kept series occurrences
    uint64_t blobOffset;
    uint32_t eventsSize, todoSize, textSize;
    uint32_t nameOffset, nameSize;
    uint32_t flags;
    int32_t earliestYear;  // of any DTSTART: a series begun long ago is read afresh
    uint64_t valuesHash;   // of the events and the to-do
    uint64_t textHash;
    uint64_t check;  // of everything above and the name

    FileId id() const { return {ino, size, mtime, ctime}; }
    uint64_t blobSize() const { return uint64_t(eventsSize) + todoSize + textSize; }
    Events events() const { return eventsOf(flags); }
    Todo todo() const { return todoOf(flags); }
};

// The UTC days an item's occurrences touch; empty when first > last.
struct Span {
    int32_t first = INT32_MAX, last = INT32_MIN;
};

uint32_t withStates(uint32_t flags, Events events, Todo todo);

struct Blob {
    std::string_view events, todo, text;
};

// An index file mapped into memory.
class Mapped {
public:
    // The file, or nothing when it is not a whole index file of this format.
    static std::unique_ptr<Mapped> open(Fd fd);
    ~Mapped();

    const Header& header() const { return *reinterpret_cast<const Header*>(base_); }
    size_t items() const { return header().items; }
    const Record& record(size_t i) const { return records_[i]; }
    Span span(size_t i) const { return spans_[i]; }
    int fd() const { return fd_.get(); }
    std::string_view collection() const;
    std::string_view name(const Record& record) const;
    // Whether the record is as written, its name included.
    bool whole(const Record& record) const;
    // The record's blob (its text only when asked for), or nothing when it is
    // not as written.
    std::optional<Blob> blob(const Record& record, bool withText) const;
    // The record of the item named so, or nothing.
    const Record* find(std::string_view name) const;

private:
    Mapped(Fd fd, const char* base, size_t size) : fd_(std::move(fd)), base_(base), size_(size) {}
    bool whole();

    Fd fd_;
    const char* base_;
    size_t size_;
    const Record* records_ = nullptr;
    const Span* spans_ = nullptr;
};

// A new index file being written: blobs as they come, then the tables, then
// the header over the start.
class Sink {
public:
    explicit Sink(int fd);

    // Appends one item's blob; its offset.
    uint64_t append(std::string_view events, std::string_view todo, std::string_view text);
    // Copies a blob of another index file; its offset. Neighbouring copies are joined.
    uint64_t copy(int from, uint64_t offset, uint64_t size);
    // Appends raw bytes aligned so; their offset.
    uint64_t table(std::string_view bytes, size_t alignment);
    uint64_t end() const { return end_; }
    // Writes the header; false when anything failed to be written.
    bool finish(const Header& header);

private:
    bool writeAt(const char* bytes, size_t size, uint64_t offset);
    void flushBuffer();
    void flushCopy();

    struct Pending {
        int from = -1;
        uint64_t offset = 0, size = 0, to = 0;
    };
    int fd_;
    uint64_t end_;
    std::string buffer_;
    Pending copy_;
    bool ok_ = true;
};

// Fills in the header's magic, version, sizes and checks.
void seal(Header& header);
void seal(Record& record, std::string_view name);

// Occurrences as bytes: each distinct event once, then every occurrence by
// its times and event. False when an occurrence has no times to keep.
bool encodeEvents(const std::vector<Event>& events, std::string& bytes, Span& span);
// Appends the occurrences in [start, end); false when the bytes are damaged.
bool decodeEvents(std::string_view bytes, const std::string& identifier, const Calendar& calendar, Instant start,
                  Instant end, std::vector<Event>& out);

int32_t dayOf(Instant instant);

}  // namespace ek::vdir::indexfile
