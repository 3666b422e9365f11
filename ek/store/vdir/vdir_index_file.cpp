/*
 * Keeps a collection's index on disk as two files: an index file mapped whole for reading, and a
 * pack of item texts that is appended to under a lock. Writing starts with arrange(), which puts
 * the items in file order; Writer::values() then lays down their encoded events and to-dos, and
 * Writer::finish() adds the tables and, last of all, the header. Reading goes through
 * Mapped::open(), which checks the header and chunk table, while entries, records, texts and
 * values are hashed when they are asked for. Records point into the pack by offset, so its texts
 * have to be appended and flushed before an index naming them counts. encodeEvents() and
 * decodeEvents() turn occurrences into the value bytes and back.
 */
#include "ek/store/vdir/vdir_index_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <numeric>
#include <random>
#include <cstring>
#include <thread>

#include "ek/store/vdir/vdir_bytes.h"
#include "ek/store/vdir/vdir_item.h"
#include "ek/store/vdir/vdir_store.h"

namespace ek::vdir::indexfile {
namespace {

using std::chrono::seconds;

constexpr char magic[8] = {'T', 'O', 'V', 'R', 'I', 'N', 'I', 'X'};
constexpr char packMagic[8] = {'T', 'O', 'V', 'R', 'I', 'N', 'T', 'X'};
constexpr size_t packHeaderSize = 16;  // the magic and the generation
constexpr size_t flushAt = 256 << 10;  // what is gathered before it is written

// Items whose occurrences span more days than this join the far ones.
constexpr int32_t nearDays = 62;

// The view is of the values' own memory and lasts no longer than they do. Files and hashes both
// take these bytes, in the machine's own layout.
template <typename T>
std::string_view bytesOf(const T* values, size_t count) {
    return std::string_view(reinterpret_cast<const char*>(values), count * sizeof(T));
}

// The hash of a fixed-size structure less its last field, the hash itself.
template <typename T>
uint64_t hashOf(const T& value) {
    // The last field must be a 64-bit hash for this to leave out exactly that field. Whatever lies
    // before it counts, so it has to be filled in before the hash is taken.
    return hashBytes(std::string_view(reinterpret_cast<const char*>(&value), sizeof(T) - sizeof(uint64_t)));
}

// One text and two bytes, in this order: takeParticipant() reads them back and skipPart() passes
// over them by the same layout, so the three change together.
void putParticipant(ByteWriter& out, const Participant& participant) {
    out.text(participant.url);
    out.u8(participant.isCurrentUser);
    out.u8(uint8_t(participant.status));
}

Participant takeParticipant(ByteReader& in) {
    Participant participant;
    participant.url = in.text();
    participant.isCurrentUser = in.u8() != 0;
    participant.status = ParticipantStatus(in.u8());
    return participant;
}

// Passes over a distinct event of the bytes, as decodeEvents() takes it.
void skipPart(ByteReader& in) {
    // Has to step over exactly what encodeEvents() writes for a part: an optional text is a
    // presence byte and then the text, and the flags tell whether attendees and an organizer
    // follow.
    bool identified = in.u8();
    if (identified) in.textView();
    uint8_t flags = in.u8();
    for (int text = 0; text < 3; ++text) {
        if (in.u8()) in.textView();
    }
    // Attendees and organizer are laid out alike, so they are passed over as one run: flags 12
    // with two attendees make three participants. The check of in.ok() ends the loop when a
    // damaged count runs past the bytes.
    uint64_t participants = (flags & 4 ? in.varint() : 0) + (flags & 8 ? 1 : 0);
    for (uint64_t k = 0; k < participants && in.ok(); ++k) in.textView(), in.u8(), in.u8();
}

bool sameParticipant(const Participant& a, const Participant& b) {
    return a.url == b.url && a.isCurrentUser == b.isCurrentUser && a.status == b.status;
}

// Whether two occurrences share everything but their times. Every field of
// an event is compared here and kept by encodeEvents() but the identifier and
// calendar, which come from where the item lies: a field added to Event
// stops this from compiling until it is kept too.
bool samePart(const Event& a, const Event& b) {
    [[maybe_unused]] const auto& [identifier, eventIdentifier, occurrenceDate, startDate, endDate, allDay, recurring,
                                  title, location, notes, calendar, attendees, organizer] = a;
    // A list that is absent differs from one that is empty, and the order of the attendees counts.
    auto sameList = [](const auto& x, const auto& y) {
        return x.has_value() == y.has_value() &&
               (!x || std::equal(x->begin(), x->end(), y->begin(), y->end(), sameParticipant));
    };
    return a.eventIdentifier == b.eventIdentifier && a.allDay == b.allDay && a.recurring == b.recurring &&
           a.title == b.title && a.location == b.location && a.notes == b.notes && sameList(a.attendees, b.attendees) &&
           a.organizer.has_value() == b.organizer.has_value() &&
           (!a.organizer || sameParticipant(*a.organizer, *b.organizer));
}

// Whether a query finds the item by its days: a readable single event whose
// occurrences, if any, lie within a few weeks.
bool isNear(const Entry& entry) {
    Events events = entry.events();
    if (!(entry.flags & readable) || (entry.flags & series) || events == Events::horizon || events == Events::always)
        return false;
    // A first day above the last is the span of an item without occurrences, which counts as near.
    // Days 20000 to 20062 are near, 20000 to 20063 are not; the difference is taken in 64 bits
    // because the ends may lie too far apart for 32.
    return entry.first > entry.last || (entry.first != INT32_MIN && int64_t(entry.last) - entry.first <= nearDays);
}

// The record of an item as written, but for where its values and name lie.
Record recordOf(const Item& item) {
    // An item brings either its record from the old file or what was just found by reading it, and
    // an update replaces the zone, horizon and values of both. A copied record still carries the
    // old file's offsets and check, which finish() overwrites.
    Record record{};
    if (item.record) {
        record = *item.record;
    } else {
        const Found& found = *item.found;
        record.ino = found.id.ino, record.size = found.id.size;
        record.mtime = found.id.mtime, record.ctime = found.id.ctime;
        record.textOffset = found.textOffset, record.textSize = found.textSize, record.textHash = found.textHash;
        record.earliestYear = found.earliestYear;
        record.held = found.held;
    }
    if (const Update* update = item.update) {
        record.zone = update->zone;
        record.horizonStart = update->horizonStart, record.horizonEnd = update->horizonEnd;
        record.eventsSize = uint32_t(update->events.size()), record.todoSize = uint32_t(update->todo.size());
        // One hash over the events and the to-do joined, because they lie next to each other in
        // the file and Mapped::values() checks them as one range.
        record.valuesHash = hashBytes(update->events + update->todo);
    } else if (!item.record) {
        // An item read without values has zero sizes, and the hash of nothing makes
        // Mapped::values() accept its empty range.
        record.valuesHash = hashBytes({});
    }
    return record;
}

// Sorts stably by a 64-bit key, a byte at a time from the lowest, skipping
// the bytes that every key has alike: on large directories a comparison sort
// spends most of a refresh's own time mispredicting its branches.
template <typename T, typename Key>
void sortByKey(std::vector<T>& values, Key key) {
    std::vector<T> other(values.size());
    for (int shift = 0; shift < 64; shift += 8) {
        // A byte b is counted in slot b + 1, so that after the partial sums slot b holds where its
        // values start. For the bytes 5, 3, 5 slot 3 becomes 0 and slot 5 becomes 1: the 3 goes to
        // place 0, the fives to 1 and 2 in the order they came. Later passes rely on that
        // stability.
        std::array<size_t, 257> count{};
        for (const T& value : values) ++count[(key(value) >> shift & 255) + 1];
        // One slot holding all the values means the byte is the same in every key, and the pass
        // would only copy them. An empty list ends here too, its counts all being zero.
        if (std::find(count.begin() + 1, count.end(), values.size()) != count.end()) continue;
        std::partial_sum(count.begin(), count.end(), count.begin());
        for (const T& value : values) other[count[key(value) >> shift & 255]++] = value;
        values.swap(other);
    }
}

// A name's first eight bytes as a number that orders as they do; a shorter
// name is padded with zeros, which no name holds, and so comes first.
uint64_t prefixOf(std::string_view name) {
    // "ab" becomes 0x6162000000000000, below "abc" with 0x6162630000000000. The bytes are taken as
    // unsigned, as string_view compares them, so that names with bytes above 127 keep the same
    // order here.
    uint64_t key = 0;
    for (size_t i = 0; i < 8; ++i) key = key << 8 | (i < name.size() ? uint8_t(name[i]) : 0);
    return key;
}

}  // namespace

void sortNames(std::vector<std::string_view>& names) {
    // Only the key and the name's number are moved about by the sort; the names are put in their
    // places once, afterwards.
    std::vector<std::pair<uint64_t, uint32_t>> keyed(names.size());
    for (size_t i = 0; i < names.size(); ++i) keyed[i] = {prefixOf(names[i]), uint32_t(i)};
    sortByKey(keyed, [](const auto& pair) { return pair.first; });
    std::vector<std::string_view> sorted(names.size());
    for (size_t i = 0; i < keyed.size(); ++i) sorted[i] = names[keyed[i].second];
    // Names alike in their first eight bytes, by the rest.
    for (size_t from = 0, to; from < keyed.size(); from = to) {
        // Finds the end of the run of equal keys. The stable sort left such a run in its incoming
        // order, so it takes a full comparison, while runs of one name are done.
        for (to = from + 1; to < keyed.size() && keyed[to].first == keyed[from].first;) ++to;
        if (to - from > 1) std::sort(sorted.begin() + ptrdiff_t(from), sorted.begin() + ptrdiff_t(to));
    }
    names.swap(sorted);
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

uint32_t withStates(uint32_t flags, Events events, Todo todo) {
    // Both fields are emptied first, three bits for the events' state and two for the to-do's,
    // since or-ing onto old bits would mix two states. The other flags stay as they are.
    flags &= ~(7u << eventsShift | 3u << todoShift);
    return flags | uint32_t(events) << eventsShift | uint32_t(todo) << todoShift;
}

int32_t dayOf(Instant instant) {
    // Rounded down rather than towards zero, so that one second before the epoch falls on day -1
    // and not on day 0.
    auto day = std::chrono::floor<std::chrono::days>(instant).time_since_epoch().count();
    // The two outermost values are kept free: an empty span is written as INT32_MAX to INT32_MIN,
    // and isNear() treats a first day of INT32_MIN as far.
    return int32_t(std::clamp<int64_t>(day, INT32_MIN + 1, INT32_MAX - 1));
}

// ---- Pack --------------------------------------------------------------

std::string packName(const std::string& prefix, uint64_t generation) { return prefix + "-" + hex(generation) + ".texts"; }

std::shared_ptr<Pack> Pack::open(int dir, const std::string& prefix, uint64_t generation) {
    std::string name = packName(prefix, generation);
    Fd fd(::openat(dir, name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    // A pack that may not be written can still be read, so a second try asks for reading only.
    if (!fd) fd = Fd(::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    char header[packHeaderSize];
    struct stat info {};
    if (!fd || ::pread(fd.get(), header, sizeof header, 0) != ssize_t(sizeof header) ||
        !std::equal(std::begin(packMagic), std::end(packMagic), header) || ::fstat(fd.get(), &info) != 0 ||
        !S_ISREG(info.st_mode))
        return nullptr;
    uint64_t named = 0;
    std::memcpy(&named, header + 8, 8);
    // The generation stands in the name and in the header, and both have to agree: a pack lying
    // under another's name would answer offsets meant for that other one.
    if (named != generation) return nullptr;
    return std::shared_ptr<Pack>(new Pack(std::move(fd), dir, std::move(name), generation, uint64_t(info.st_size)));
}

std::shared_ptr<Pack> Pack::create(int dir, const std::string& prefix) {
    std::random_device random;
    for (int attempt = 0; attempt < 4; ++attempt) {
        // Two draws of 32 bits make the 64-bit generation. Should its name exist already, O_EXCL
        // refuses it and another is drawn, four times at most.
        uint64_t generation = uint64_t(random()) << 32 | random();
        std::string name = packName(prefix, generation);
        Fd fd(::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd) {
            if (errno == EEXIST) continue;
            return nullptr;
        }
        std::shared_ptr<Pack> pack(new Pack(std::move(fd), dir, std::move(name), generation, packHeaderSize));
        // Until keep() clears this mark, unlock() removes the file, so a pack given up halfway
        // leaves nothing behind.
        pack->made_ = true;
        // Held from the start: a run clearing away packs that no index file
        // names takes only those no one holds. One that took it first has
        // removed it.
        if (!pack->tryLock()) continue;
        char header[packHeaderSize];
        std::copy(std::begin(packMagic), std::end(packMagic), header);
        std::memcpy(header + 8, &generation, 8);
        pack->keptEnd_ = 0;  // not even its header stays unless it is kept
        // On failure the last pointer to the pack goes away here, and its destructor removes the
        // file and lets go of the lock.
        if (::pwrite(pack->fd_.get(), header, sizeof header, 0) != ssize_t(sizeof header)) return nullptr;
        // Texts start after the header, so an offset below 16 never names one, and read() refuses
        // it.
        pack->end_ = packHeaderSize;
        return pack;
    }
    return nullptr;
}

Pack::~Pack() {
    // Comes while the descriptor is still open, as the members are destroyed only after this body:
    // taking back what was not kept and releasing the lock both need it.
    unlock();
    if (base_) ::munmap(const_cast<char*>(base_), mappedSize_);
}

bool Pack::lock() { return locked(true); }

bool Pack::tryLock() { return locked(false); }

bool Pack::locked(bool wait) {
    // A lock already held is not taken again, which would set keptEnd_ to the present size and so
    // keep texts flushed since but not yet confirmed.
    if (held_) return true;
    // Another run holds it while it reads the items it appends; one that is
    // stopped or far slower holds this run up for two seconds at most, which
    // then goes without the index.
    for (int waited = 0; ::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0; ++waited) {
        // Only a lock held elsewhere or an interrupted call is worth another try; other errors end
        // the wait at once, and tryLock() gives up after the first attempt.
        if ((errno != EWOULDBLOCK && errno != EINTR) || waited == 2000 || !wait) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Another run may have appended meanwhile, or removed it as no index
    // file names it any more.
    struct stat info {};
    // A file without links has lost its name, and what is appended to it could not be opened by a
    // later run.
    if (::fstat(fd_.get(), &info) != 0 || info.st_nlink == 0) {
        ::flock(fd_.get(), LOCK_UN);
        return false;
    }
    // The two ends differ only for a file shorter than its header: a new one has size 0, so
    // appending starts at 16 while unlock() knows that nothing was kept.
    end_ = std::max<uint64_t>(uint64_t(info.st_size), packHeaderSize);
    keptEnd_ = uint64_t(info.st_size);
    held_ = true;
    return true;
}

void Pack::keep() {
    made_ = false;
    // Counts the buffered texts as kept, but unlock() drops the buffer: flush() has to have
    // succeeded before the lock is let go, or offsets would point at texts never written.
    keptEnd_ = end_ + buffer_.size();
}

void Pack::unlock() {
    if (!held_) return;
    // What no index file names is taken back while it is still held: no
    // other run has seen it.
    buffer_.clear();
    // If a pack was 5000 bytes long when locked and 700 more were flushed without keep(), it is
    // cut back to 5000. This comes before the lock is released, since another run may append right
    // after.
    if (made_) ::unlinkat(dir_, name_.c_str(), 0);
    else if (end_ > keptEnd_ && ::ftruncate(fd_.get(), off_t(keptEnd_)) == 0) end_ = std::max<uint64_t>(keptEnd_, packHeaderSize);
    ::flock(fd_.get(), LOCK_UN);
    held_ = false;
}

uint64_t Pack::append(std::string_view text) {
    // The offset holds already while the text waits in the buffer: with end_ at 4096 and 100 bytes
    // gathered, the next text will lie at 4196. A failed write does not show here but in the
    // result of flush().
    uint64_t at = end_ + buffer_.size();
    buffer_ += text;
    if (buffer_.size() >= flushAt) flush();
    return at;
}

bool Pack::flush() {
    // A write may take only part of the bytes, so it goes on from where it stopped. Once one has
    // failed, ok_ stays false and nothing more is written.
    for (size_t done = 0; ok_ && done < buffer_.size();) {
        ssize_t n = ::pwrite(fd_.get(), buffer_.data() + done, buffer_.size() - done, off_t(end_ + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok_ = false;
        else done += size_t(n);
    }
    // Moves on even after a failure, so that offsets given out later do not overlap earlier ones;
    // the result tells the caller not to keep them.
    end_ += buffer_.size();
    buffer_.clear();
    return ok_;
}

std::optional<std::string_view> Pack::read(uint64_t offset, uint64_t size) {
    // The second test keeps offset + size from wrapping round to a small number that would pass
    // the checks below.
    if (offset < packHeaderSize || offset > UINT64_MAX - size) return std::nullopt;
    if (offset + size > mappedSize_) {
        // The pack only grows: map it again as far as it goes now.
        struct stat info {};
        // The size is checked before mapping because touching a mapped page beyond the file's end
        // raises a signal instead of an error. Text still in the buffer is not in the file yet and
        // is not found.
        if (::fstat(fd_.get(), &info) != 0 || uint64_t(info.st_size) < offset + size) return std::nullopt;
        void* base = ::mmap(nullptr, size_t(info.st_size), PROT_READ, MAP_SHARED, fd_.get(), 0);
        if (base == MAP_FAILED) return std::nullopt;
        // The old range goes only once the new one stands, so a failed mapping leaves the pack
        // readable as before. Views handed out earlier end here and must not be used after a read
        // that maps again.
        if (base_) ::munmap(const_cast<char*>(base_), mappedSize_);
        base_ = static_cast<const char*>(base);
        mappedSize_ = size_t(info.st_size);
    }
    return std::string_view(base_ + offset, size);
}

// ---- Mapped ------------------------------------------------------------

std::unique_ptr<Mapped> Mapped::open(Fd fd) {
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0 || size_t(info.st_size) < sizeof(Header)) return nullptr;
    size_t size = size_t(info.st_size);
    void* base = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (base == MAP_FAILED) return nullptr;
    std::unique_ptr<Mapped> mapped(new Mapped(std::move(fd), static_cast<const char*>(base), size));
    // When the checks fail, the object going out of scope unmaps the file and closes it.
    return mapped->whole() ? std::move(mapped) : nullptr;
}

Mapped::~Mapped() { ::munmap(const_cast<char*>(base_), size_); }

bool Mapped::whole() {
    // Only the header and the chunk table are hashed here, so opening a large file touches few of
    // its pages. The other tables are merely checked to lie within the file, and their contents
    // are checked on use.
    const Header& h = header();
    auto within = [this](uint64_t offset, uint64_t count, uint64_t size, uint64_t alignment) {
        // Divides what is left instead of multiplying the count, which could overflow. In a file
        // of 1000 bytes, a table at 904 with elements of 8 bytes may hold 12 of them, as 96 / 8
        // tells.
        return offset % alignment == 0 && offset <= size_ && count <= (size_ - offset) / size;
    };
    if (!std::equal(std::begin(magic), std::end(magic), h.magic) || h.version != formatVersion || h.check != hashOf(h) ||
        h.size != size_ || h.near > h.items || !within(h.recordsOffset, h.items, sizeof(Record), 8) ||
        !within(h.entriesOffset, h.items, sizeof(Entry), 4) || !within(h.chunksOffset, h.chunks, sizeof(Chunk), 8) ||
        !within(h.orderOffset, h.items, sizeof(uint32_t), 4) || !within(h.namesOffset, h.namesSize, 1, 1) ||
        !within(h.collectionOffset, h.collectionSize, 1, 1))
        return false;
    records_ = reinterpret_cast<const Record*>(base_ + h.recordsOffset);
    entries_ = reinterpret_cast<const Entry*>(base_ + h.entriesOffset);
    chunks_ = reinterpret_cast<const Chunk*>(base_ + h.chunksOffset);
    order_ = reinterpret_cast<const uint32_t*>(base_ + h.orderOffset);
    if (hashBytes(bytesOf(chunks_, h.chunks)) != h.chunksHash) return false;
    // The chunks cover the items in order, none across the two groups.
    uint64_t next = 0;
    for (size_t c = 0; c < h.chunks; ++c) {
        const Chunk& chunk = chunks_[c];
        // With ten items of which four are near, chunks of 4 and 6 pass, while one that begins at
        // 2 with four items reaches over the border and is refused. As next never exceeds the item
        // count, the subtraction cannot wrap.
        if (chunk.begin != next || chunk.count == 0 || chunk.count > h.items - next ||
            (chunk.begin < h.near && chunk.begin + chunk.count > h.near))
            return false;
        next += chunk.count;
    }
    return next == h.items;
}

std::string_view Mapped::collection() const {
    return std::string_view(base_ + header().collectionOffset, header().collectionSize);
}

std::optional<std::pair<const Entry*, size_t>> Mapped::entries(size_t c) const {
    // The number must be below the header's count of chunks; it is not checked here. Hashing goes
    // by chunk, so the pages of the others are left alone.
    const Chunk& chunk = chunks_[c];
    if (hashBytes(bytesOf(entries_ + chunk.begin, chunk.count)) != chunk.hash) return std::nullopt;
    return std::pair{entries_ + chunk.begin, size_t(chunk.count)};
}

const Record* Mapped::record(size_t i) const {
    if (i >= items()) return nullptr;
    const Record& record = records_[i];
    // The name's range is checked before the hash below reads it, with the sum taken in 64 bits.
    if (uint64_t(record.nameOffset) + record.nameSize > header().namesSize) return nullptr;
    // The check binds the record to its name: a sound record that points at another item's name
    // fails as well.
    return hashBytes(name(record), hashOf(record)) == record.check ? &record : nullptr;
}

std::string_view Mapped::name(const Record& record) const {
    return std::string_view(base_ + header().namesOffset + record.nameOffset, record.nameSize);
}

std::optional<std::string_view> Mapped::text(const Record& record) const {
    std::optional<std::string_view> text;
    // An item without text needs no pack and yields an empty view, which is something other than
    // nothing: nothing means the text cannot be had and the item has to be read again.
    if (!record.textSize) text = std::string_view();
    else if (pack_) text = pack_->read(record.textOffset, record.textSize);
    if (!text || hashBytes(*text) != record.textHash) return std::nullopt;
    return text;
}

std::optional<std::string_view> Mapped::values(const Record& record) const {
    uint64_t size = uint64_t(record.eventsSize) + record.todoSize;
    // Compares with what is left after the offset, as the sum of offset and size could overflow.
    if (record.valuesOffset > size_ || size > size_ - record.valuesOffset) return std::nullopt;
    std::string_view values(base_ + record.valuesOffset, size);
    if (hashBytes(values) != record.valuesHash) return std::nullopt;
    return values;
}

std::optional<std::string_view> Mapped::events(const Record& record) const {
    auto all = values(record);
    if (!all) return std::nullopt;
    // The one hash covers events and to-do together, so asking for either part reads and checks
    // both.
    return all->substr(0, record.eventsSize);
}

std::optional<std::string_view> Mapped::todo(const Record& record) const {
    auto all = values(record);
    if (!all) return std::nullopt;
    return all->substr(record.eventsSize);
}

std::optional<std::vector<std::pair<const First*, std::string_view>>> Mapped::firsts() const {
    const Header& h = header();
    std::vector<std::pair<const First*, std::string_view>> firsts;
    uint64_t at = h.firstOffset;
    for (uint64_t k = 0; k < h.firsts; ++k) {
        // The table's hash can only be taken once its end is known, and that depends on the name
        // sizes inside it. Each step is therefore checked against the file's bounds before it is
        // read.
        if (at % 8 || at > size_ || size_ - at < sizeof(First)) return std::nullopt;
        const First* first = reinterpret_cast<const First*>(base_ + at);
        at += sizeof(First);
        if (first->nameSize > size_ - at || first->item >= items()) return std::nullopt;
        firsts.emplace_back(first, std::string_view(base_ + at, first->nameSize));
        // Names are padded so that the next structure lies aligned: one of 13 bytes takes up 16.
        // The padding of the last may reach past the end of the file, which the test after the
        // loop catches.
        at += (first->nameSize + 7) / 8 * 8;
    }
    if (at > size_ || hashBytes(std::string_view(base_ + h.firstOffset, at - h.firstOffset)) != h.firstHash)
        return std::nullopt;
    return firsts;
}

void Mapped::release(const void* below) const {
    // Pages let go are read again at a page fault each, which costs more
    // than a file of this size takes to hold.
    constexpr size_t heldWhole = 16 << 20;
    // Compared as integers, since the pointer may belong to other memory than this mapping; such a
    // one releases nothing.
    auto at = reinterpret_cast<uintptr_t>(below), base = reinterpret_cast<uintptr_t>(base_);
    if (size_ < heldWhole || at < base || at > base + size_) return;
    // Rounded down to whole pages, so the page that holds the pointer stays: with pages of 4096
    // bytes, a distance of 10000 releases 8192.
    size_t pages = (at - base) & ~(size_t(::sysconf(_SC_PAGESIZE)) - 1);
    // The mapping is read-only and backed by the file, so a page let go is read from it again when
    // next touched.
    if (pages) ::madvise(const_cast<char*>(base_), pages, MADV_DONTNEED);
}

bool Mapped::orderWhole() const {
    // Opening does not look at this table, so whoever goes by name order has to ask here first.
    // Beyond the hash, each number is checked to be an item's, since it is used as an index.
    if (hashBytes(bytesOf(order_, items())) != header().orderHash) return false;
    return std::all_of(order_, order_ + items(), [this](uint32_t i) { return i < items(); });
}

// ---- Writer ------------------------------------------------------------

Writer::Writer(int fd) : fd_(fd), end_(sizeof(Header)) {}

// Puts near items first, by first day and then by name, and the far ones after them by name. The
// table returned leads from a name's rank to the item's place in the file, which finish() writes
// out for lookups by name.
std::vector<uint32_t> arrange(std::vector<Item>& items) {
    // Names are compared once: the items mostly come in name order already.
    std::vector<uint32_t> byName(items.size());
    std::iota(byName.begin(), byName.end(), 0u);
    auto nameOrder = [&](uint32_t a, uint32_t b) { return items[a].name < items[b].name; };
    if (!std::is_sorted(byName.begin(), byName.end(), nameOrder)) std::sort(byName.begin(), byName.end(), nameOrder);
    // Each item's place as one number, its day above its rank by name: one
    // comparison of integers apiece. A near item's first day lies above
    // INT32_MIN, so below the far items' mark.
    constexpr uint64_t far = UINT32_MAX;
    std::vector<uint64_t> places(items.size());
    for (size_t k = 0; k < byName.size(); ++k) {
        const Entry& entry = items[byName[k]].entry;
        // Shifts the days so that the lowest is 0: day 0 becomes 2147483647. An item without
        // occurrences has INT32_MAX as its first day and becomes 4294967294, just below the mark
        // of the far ones, so it ends up last among the near.
        uint64_t day = isNear(entry) ? uint64_t(int64_t(entry.first) - INT32_MIN - 1) : far;
        places[k] = day << 32 | k;
    }
    sortByKey(places, [](uint64_t place) { return place; });
    // The k-th name's place in the file, and the item at each place.
    std::vector<uint32_t> order(items.size());
    std::vector<uint32_t> sorted(items.size());
    for (size_t at = 0; at < places.size(); ++at) {
        // The cast keeps the low half, the rank by name. For a on day 20010, b on day 20005 and a
        // far c, the places run b, a, c, and the order becomes 1, 0, 2.
        uint32_t k = uint32_t(places[at]);
        order[k] = uint32_t(at);
        sorted[at] = byName[k];
    }
    // Exchanging with an empty vector gives the memory back at once, which clear() would not do.
    std::vector<uint64_t>().swap(places);
    std::vector<uint32_t>().swap(byName);
    // The items put in the file's order, each moved once, along the cycles of
    // the permutation: in name order, each of the writer's passes would go to and fro.
    for (size_t at = 0; at < sorted.size(); ++at) {
        if (sorted[at] == at) continue;
        Item first = items[at];
        size_t to = at;
        // Each place takes the item meant for it and is then marked as done by its own number. For
        // sorted = 2, 0, 1 item 0 is set aside, place 0 takes item 2, place 2 takes item 1, and
        // place 1 gets the one set aside.
        for (size_t from; (from = std::exchange(sorted[to], uint32_t(to))) != at; to = from) items[to] = items[from];
        items[to] = first;
    }
    return order;
}

uint64_t Writer::values(const std::vector<Item>& items, const Mapped* old) {
    // finish() works out each item's offset from here by adding up sizes, so both calls need the
    // same items in the same order, with nothing written between them.
    valuesAt_ = end_;
    uint64_t live = 0;
    for (size_t at = 0; at < items.size(); ++at) {
        const Item& item = items[at];
        if (item.record) releaseBehind(old, at, item.record);
        live += item.textSize();
        if (item.record && !item.update) {  // as in the old file
            const Record& record = *item.record;
            copy(old ? old->fd() : -1, record.valuesOffset, uint64_t(record.eventsSize) + record.todoSize);
        } else if (item.update) {
            // The events come before the to-do, as Mapped splits them at eventsSize. An item with
            // neither an old record nor an update writes nothing, which agrees with the zero sizes
            // recordOf() gives it.
            append(item.update->events);
            append(item.update->todo);
        }
    }
    // The sum of the items' text sizes, which is what this index still uses of the pack.
    return live;
}

bool Writer::finish(Header header, std::string_view collection, const std::vector<Item>& items,
                    const std::vector<uint32_t>& order, const Mapped* old) {
    header.items = items.size();
    header.near = 0;
    header.racy = 0;
    uint64_t valuesAt = valuesAt_, namesSize = 0;
    for (const Item& item : items) {
        namesSize += item.name.size();
        header.near += isNear(item.entry);
        header.racy += (item.entry.flags & readable) && !(item.entry.flags & trusted);
    }
    std::vector<Chunk> chunks;
    for (size_t begin = 0; begin < items.size();) {
        // A chunk ends at the border between near and far even when it is not full, since whole()
        // refuses one that crosses it. Were chunkSize 64, with 100 near items the chunks would
        // cover 64 and 36 items and start anew at 100.
        size_t groupEnd = begin < header.near ? header.near : items.size();
        size_t count = std::min(chunkSize, groupEnd - begin);
        // The bounds start out reversed so that the first item sets both. An item without
        // occurrences has the same reversed span and leaves them unchanged.
        Chunk chunk{INT32_MAX, INT32_MIN, uint32_t(begin), uint32_t(count), 0};
        // The entries lie scattered among the items; gathered here they form the bytes that
        // Mapped::entries() will hash.
        std::array<Entry, chunkSize> entries;
        for (size_t i = 0; i < count; ++i) {
            entries[i] = items[begin + i].entry;
            chunk.first = std::min(chunk.first, entries[i].first);
            chunk.last = std::max(chunk.last, entries[i].last);
        }
        chunk.hash = hashBytes(bytesOf(entries.data(), count));
        chunks.push_back(chunk);
        begin += count;
    }

    header.collectionOffset = table(collection, 1), header.collectionSize = collection.size();
    // An empty table only aligns the end and tells its offset; the records then follow one by one,
    // without being gathered in memory first.
    header.recordsOffset = table({}, 8);
    uint64_t nameAt = 0;
    for (size_t at = 0; at < items.size(); ++at) {
        const Item& item = items[at];
        if (item.record) releaseBehind(old, at, item.record);
        Record record = recordOf(item);
        // Values lie end to end in item order whether copied or new, so a running sum finds them
        // again without a list of offsets kept from values().
        record.valuesOffset = valuesAt;
        valuesAt += uint64_t(record.eventsSize) + record.todoSize;
        record.nameOffset = uint32_t(nameAt), record.nameSize = uint32_t(item.name.size());
        nameAt += item.name.size();
        // Comes after the offsets and sizes are set, as the hash covers them too.
        record.check = hashBytes(item.name, hashOf(record));
        append(bytesOf(&record, 1));
    }
    header.entriesOffset = table({}, 8);
    for (const Item& item : items) append(bytesOf(&item.entry, 1));
    header.chunksOffset = table(bytesOf(chunks.data(), chunks.size()), 8), header.chunks = chunks.size();
    header.namesOffset = table({}, 1), header.namesSize = namesSize;
    for (size_t at = 0; at < items.size(); ++at) {
        releaseBehind(old, at, items[at].name.data());
        append(items[at].name);
    }
    header.orderOffset = table(bytesOf(order.data(), order.size()), 8);
    std::string firsts;
    // Repeats the identity of the first items by name in one small table, so that firsts() can
    // hand them out without going through the order table and the records.
    for (size_t k = 0; k < items.size() && k < kindsReadFrom; ++k) {
        const Item& item = items[order[k]];
        Record record = recordOf(item);
        First first{order[k], record.held, record.ino, record.size, record.mtime, record.ctime, item.name.size()};
        firsts.append(reinterpret_cast<const char*>(&first), sizeof first);
        firsts += item.name;
        firsts.resize((firsts.size() + 7) / 8 * 8, '\0');
    }
    header.firstOffset = table(firsts, 8), header.firsts = std::min(items.size(), kindsReadFrom);
    header.firstHash = hashBytes(firsts);
    // The end is final only after the last table. The check below comes after every other field of
    // the header, all of which it covers.
    header.size = end_;
    header.chunksHash = hashBytes(bytesOf(chunks.data(), chunks.size()));
    header.orderHash = hashBytes(bytesOf(order.data(), order.size()));
    std::copy(std::begin(magic), std::end(magic), header.magic);
    header.version = formatVersion;
    header.check = hashOf(header);
    flushCopy();
    flushBuffer();
    // The header goes in last, into the room left for it at the start, and only if all else was
    // written: a file broken off earlier has no magic and is not opened.
    return ok_ && writeAt(reinterpret_cast<const char*>(&header), sizeof header, 0);
}

uint64_t Writer::append(std::string_view bytes) {
    // Either a copy or buffered bytes may be waiting, not both: append() settles the copy first,
    // and copy() the buffer. That is why the buffer's place can be told from end_ alone.
    flushCopy();
    uint64_t at = end_;
    buffer_ += bytes;
    end_ += bytes.size();
    if (buffer_.size() >= flushAt) flushBuffer();
    return at;
}

uint64_t Writer::copy(int from, uint64_t offset, uint64_t size) {
    flushBuffer();
    // Ranges that follow one another in the same old file are joined: 100 bytes from 500 and then
    // 40 from 600 become a single copy of 140. Their targets adjoin as well, because any append in
    // between would have ended the copy.
    if (!(copy_.size && copy_.from == from && copy_.offset + copy_.size == offset)) {
        flushCopy();
        copy_ = {from, offset, 0, end_};
    }
    copy_.size += size;
    uint64_t at = end_;
    end_ += size;
    return at;
}

uint64_t Writer::table(std::string_view bytes, size_t alignment) {
    // Has to come before the padding, which goes straight into the buffer and would otherwise
    // stand there beside a waiting copy.
    flushCopy();
    while (end_ % alignment) buffer_ += '\0', ++end_;
    return append(bytes);
}

bool Writer::writeAt(const char* bytes, size_t size, uint64_t offset) {
    while (size > 0) {
        ssize_t n = ::pwrite(fd_, bytes, size, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        // A write of nothing counts as a failure too, since trying again could go on for ever.
        if (n <= 0) return false;
        bytes += n, size -= size_t(n), offset += uint64_t(n);
    }
    return true;
}

void Writer::flushBuffer() {
    if (buffer_.empty()) return;
    // After a failure the buffer is dropped and end_ goes on counting, so callers need no checks
    // of their own: ok_ brings the error to finish().
    ok_ = ok_ && writeAt(buffer_.data(), buffer_.size(), end_ - buffer_.size());
    buffer_.clear();
}

void Writer::flushCopy() {
    if (!copy_.size) return;
    loff_t in = loff_t(copy_.offset), out = loff_t(copy_.to);
    uint64_t left = copy_.size;
    while (ok_ && left > 0) {
        // The kernel moves both offsets on by what it copied, so only the count left is kept here.
        ssize_t n = ::copy_file_range(copy_.from, &in, fd_, &out, left, 0);
        if (n < 0 && errno == EINTR) continue;
        // Nothing copied may also mean that the old file ended early; reading it through memory
        // then finds no bytes either, and ok_ ends the loop.
        if (n <= 0) n = copyThroughMemory(copy_.from, in, out, left);  // no copying between these files in the kernel
        // A failed read gives -1, which must not raise the count left.
        left -= uint64_t(std::max<ssize_t>(n, 0));
    }
    copy_ = {};
}

// Apart from flushCopy(), which every append calls: a frame this large is
// probed page by page on each entry.
ssize_t Writer::copyThroughMemory(int from, loff_t& in, loff_t& out, uint64_t left) {
    char chunk[65536];
    ssize_t n = ::pread(from, chunk, std::min<uint64_t>(left, sizeof chunk), in);
    ok_ = n > 0 && writeAt(chunk, size_t(n), uint64_t(out));
    in += n, out += n;
    return n;
}

// ---- Occurrences as bytes ----------------------------------------------

bool encodeEvents(const std::vector<Event>& events, std::string& bytes, Entry& span) {
    std::vector<const Event*> parts;
    std::vector<uint32_t> partOf;
    for (const Event& event : events) {
        // An occurrence without both its times cannot be kept. The caller's bytes and span are
        // still untouched at this point.
        if (!event.startDate || !event.endDate) return false;
        // Looks from the newest part back, so that a run of like occurrences is matched at the
        // first comparison.
        auto found = std::find_if(parts.rbegin(), parts.rend(), [&](const Event* part) { return samePart(*part, event); });
        if (found == parts.rend()) {
            partOf.push_back(uint32_t(parts.size()));
            parts.push_back(&event);
        } else {
            // Turns the position from the back into one from the front: with three parts, a match
            // at the newest gives 3 - 0 - 1 = 2.
            partOf.push_back(uint32_t(parts.rend() - found - 1));
        }
    }
    ByteWriter out;
    out.varint(parts.size());
    for (const Event* part : parts) {
        out.optionalText(part->eventIdentifier);
        // The bits are 1 for all-day, 2 for repeating, 4 for attendees and 8 for an organizer, so
        // an all-day event with an organizer has 9. skipPart() and decodeEvents() test the same
        // bits.
        out.u8(uint8_t(part->allDay | part->recurring << 1 | part->attendees.has_value() << 2 |
                       part->organizer.has_value() << 3));
        out.optionalText(part->title);
        out.optionalText(part->location);
        out.optionalText(part->notes);
        if (part->attendees) {
            out.varint(part->attendees->size());
            for (const Participant& attendee : *part->attendees) putParticipant(out, attendee);
        }
        if (part->organizer) putParticipant(out, *part->organizer);
    }
    out.varint(events.size());
    int64_t previous = 0;
    // Without events the first day stays above the last, which isNear() and the chunks' bounds
    // take for no occurrences.
    span.first = INT32_MAX, span.last = INT32_MIN;
    for (size_t i = 0; i < events.size(); ++i) {
        const Event& event = events[i];
        int64_t start = event.startDate->time_since_epoch().count();
        out.varint(partOf[i]);
        // Starts are kept as steps from the one before and ends as lengths, which makes small
        // numbers: starts at 1000000 and 1604800 are written as 1000000 and 604800. The steps are
        // signed because occurrences need not come in order.
        out.signedVarint(start - previous);
        out.signedVarint(event.endDate->time_since_epoch().count() - start);
        // The slot in the series: none, the start itself, or elsewhere.
        if (!event.occurrenceDate) {
            out.u8(0);
        } else if (*event.occurrenceDate == *event.startDate) {
            out.u8(1);
        } else {
            out.u8(2);
            out.signedVarint(event.occurrenceDate->time_since_epoch().count() - start);
        }
        previous = start;
        span.first = std::min(span.first, dayOf(*event.startDate));
        span.last = std::max(span.last, dayOf(*event.endDate));
    }
    bytes = std::move(out.bytes());
    return true;
}

bool decodeEvents(std::string_view bytes, const std::string& identifier, const Calendar& calendar, Instant start,
                  Instant end, std::vector<Event>& out) {
    ByteReader in(bytes);
    // Each part takes at least one byte, so a count above the number of bytes is wrong; limiting
    // it keeps damaged bytes from asking for huge lists below.
    uint64_t count = std::min<uint64_t>(in.varint(), bytes.size());
    // The occurrences in the window first: of most items a query looks at,
    // none lies in it, and no event need be made.
    ByteReader partsAt = in;
    for (uint64_t i = 0; i < count && in.ok(); ++i) skipPart(in);
    struct Occurrence {
        uint64_t part;
        Instant from, to;
        std::optional<Instant> slot;
    };
    std::vector<Occurrence> found;
    std::vector<uint64_t> uses(count);
    uint64_t occurrences = in.varint();
    int64_t previous = 0;
    for (uint64_t i = 0; i < occurrences && in.ok(); ++i) {
        uint64_t part = in.varint();
        Instant from{seconds{previous + in.signedVarint()}};
        Instant to = from + seconds{in.signedVarint()};
        std::optional<Instant> slot;
        switch (in.u8()) {
        case 0: break;
        case 1: slot = from; break;
        case 2: slot = from + seconds{in.signedVarint()}; break;
        default: return false;
        }
        // Set before the window is looked at, because the next start counts from this one even
        // when this occurrence is left out.
        previous = from.time_since_epoch().count();
        // Checked before the number is used as an index into the uses and the parts.
        if (part >= count) return false;
        if (!inWindow(from, to, start, end)) continue;
        found.push_back({part, from, to, slot});
        ++uses[part];
    }
    // Bytes left over or cut short mean that the value is not what encodeEvents() wrote. Nothing
    // has been added to the output yet, so a refusal leaves it as it was.
    if (!in.atEnd()) return false;
    if (found.empty()) return true;
    std::vector<Event> parts(count);
    for (Event& part : parts) {
        part.eventIdentifier = partsAt.optionalText();
        uint8_t flags = partsAt.u8();
        part.allDay = flags & 1;
        part.recurring = flags & 2;
        part.title = partsAt.optionalText();
        part.location = partsAt.optionalText();
        part.notes = partsAt.optionalText();
        if (flags & 4) {
            // The count is limited by the bytes there are, as that of the parts is, before the
            // list is made.
            part.attendees.emplace(std::min<uint64_t>(partsAt.varint(), bytes.size()));
            for (Participant& attendee : *part.attendees) attendee = takeParticipant(partsAt);
        }
        if (flags & 8) part.organizer = takeParticipant(partsAt);
        if (!partsAt.ok()) return false;
    }
    // An event for each occurrence: a part gives its values away to the last
    // of its occurrences, copies to the others.
    for (const auto& [part, from, to, slot] : found) {
        // A part used three times counts down to 2 and 1 for the copies and to 0 for the last,
        // which takes its strings over. After that no occurrence refers to the emptied part.
        Event& event = --uses[part] == 0 ? out.emplace_back(std::move(parts[part])) : out.emplace_back(parts[part]);
        // These two are not among the bytes, so samePart() leaves them out and the caller supplies
        // them for each event.
        event.identifier = identifier;
        event.calendar = calendar;
        event.startDate = from;
        event.endDate = to;
        event.occurrenceDate = slot;
    }
    return true;
}

}  // namespace ek::vdir::indexfile
