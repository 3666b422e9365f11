/*
 * Turns occurrences into compact bytes and back, streams them with their tables into an index
 * file, and reads such a file through a memory mapping checked in stages. A writer encodes events,
 * passes fresh blobs to Sink::append or takes stored ones over with Sink::copy, seals the records,
 * adds the tables, seals the header and calls finish. A reader opens the mapping, checks a record
 * with whole(record), takes its blob and decodes that. Both sides rely on the raw layout of the
 * structs and on the order of encoded fields, so changing either needs a new formatVersion.
 */
#include "ek/store/vdir_index_file.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "ek/store/vdir_bytes.h"
#include "ek/store/vdir_items.h"

namespace ek::vdir::indexfile {
namespace {

using std::chrono::seconds;

constexpr char magic[8] = {'T', 'O', 'V', 'R', 'I', 'N', 'I', 'X'};

// Hashes the raw bytes up to the last eight, which hold check itself. So check must stay the last
// member of Header and Record, with no padding after it.
template <typename T>
uint64_t hashOf(const T& value) {
    return hashBytes(std::string_view(reinterpret_cast<const char*>(&value), sizeof(T) - sizeof(uint64_t)));
}

// Must write the same fields in the same order as takeParticipant reads them, since the bytes
// carry no tags.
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

bool sameParticipant(const Participant& a, const Participant& b) {
    return a.url == b.url && a.isCurrentUser == b.isCurrentUser && a.status == b.status;
}

// Whether two occurrences share everything but their times.
bool samePart(const Event& a, const Event& b) {
    // An absent list and an empty one differ, and so do lists in another order.
    auto sameList = [](const auto& x, const auto& y) {
        return x.has_value() == y.has_value() &&
               (!x || std::equal(x->begin(), x->end(), y->begin(), y->end(), sameParticipant));
    };
    return a.eventIdentifier == b.eventIdentifier && a.allDay == b.allDay && a.recurring == b.recurring &&
           a.title == b.title && a.location == b.location && a.notes == b.notes && sameList(a.attendees, b.attendees) &&
           a.organizer.has_value() == b.organizer.has_value() &&
           (!a.organizer || sameParticipant(*a.organizer, *b.organizer));
}

}  // namespace

// A descriptor moved out by construction leaves -1, which closes nothing. Move assignment swaps,
// so the old descriptor is closed when the right-hand object dies.
Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

uint32_t withStates(uint32_t flags, Events events, Todo todo) {
    flags &= ~(7u << eventsShift | 3u << todoShift);
    return flags | uint32_t(events) << eventsShift | uint32_t(todo) << todoShift;
}

int32_t dayOf(Instant instant) {
    // Floor, not truncation: one second before the epoch is day -1, not day 0.
    auto day = std::chrono::floor<std::chrono::days>(instant).time_since_epoch().count();
    // Keeps real days off INT32_MIN and INT32_MAX, the values an empty Span starts from.
    return int32_t(std::clamp<int64_t>(day, INT32_MIN + 1, INT32_MAX - 1));
}

// ---- Mapped ------------------------------------------------------------

std::unique_ptr<Mapped> Mapped::open(Fd fd) {
    struct stat info {};
    // The size test also turns away an empty file and makes header() readable before its fields
    // are looked at.
    if (!fd || ::fstat(fd.get(), &info) != 0 || size_t(info.st_size) < sizeof(Header)) return nullptr;
    size_t size = size_t(info.st_size);
    void* base = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (base == MAP_FAILED) return nullptr;
    // From here the object owns descriptor and mapping, so a failed whole() releases both.
    std::unique_ptr<Mapped> mapped(new Mapped(std::move(fd), static_cast<const char*>(base), size));
    return mapped->whole() ? std::move(mapped) : nullptr;
}

Mapped::~Mapped() { ::munmap(const_cast<char*>(base_), size_); }

bool Mapped::whole() {
    const Header& h = header();
    // Comparing length with what is left after offset avoids the sum offset + length, which could
    // wrap around.
    auto within = [this](uint64_t offset, uint64_t length) { return offset <= size_ && length <= size_ - offset; };
    // The order matters: items is bounded by size_ / sizeof(Record) before it is multiplied, so
    // the table lengths cannot overflow. The offsets must be multiples of 8 and 4 because the
    // tables are read in place as structs.
    if (!std::equal(std::begin(magic), std::end(magic), h.magic) || h.version != formatVersion || h.check != hashOf(h) ||
        h.size != size_ || h.items > size_ / sizeof(Record) || h.recordsOffset % 8 || h.spansOffset % 4 ||
        !within(h.recordsOffset, h.items * sizeof(Record)) || !within(h.spansOffset, h.items * sizeof(Span)) ||
        !within(h.namesOffset, h.namesSize) || !within(h.collectionOffset, h.collectionSize))
        return false;
    records_ = reinterpret_cast<const Record*>(base_ + h.recordsOffset);
    spans_ = reinterpret_cast<const Span*>(base_ + h.spansOffset);
    // The spans have one hash for the whole table, checked here, so span(i) needs no check of its
    // own. Records are left to whole(record).
    return hashBytes(std::string_view(base_ + h.spansOffset, h.items * sizeof(Span))) == h.spansHash;
}

std::string_view Mapped::collection() const {
    return std::string_view(base_ + header().collectionOffset, header().collectionSize);
}

std::string_view Mapped::name(const Record& record) const {
    return std::string_view(base_ + header().namesOffset + record.nameOffset, record.nameSize);
}

bool Mapped::whole(const Record& record) const {
    // Widened to 64 bits, as two large 32-bit values could wrap to a small sum.
    if (uint64_t(record.nameOffset) + record.nameSize > header().namesSize) return false;
    if (record.blobOffset > size_ || record.blobSize() > size_ - record.blobOffset) return false;
    // The name is hashed together with the record, so a record pointing at another item's name
    // fails too.
    return hashBytes(name(record), hashOf(record)) == record.check;
}

// Does not test the blob's bounds itself: whole(record) has to accept the record first. The
// returned views point into the mapping and end with it.
std::optional<Blob> Mapped::blob(const Record& record, bool withText) const {
    std::string_view all(base_ + record.blobOffset, record.blobSize());
    std::string_view values = all.substr(0, record.eventsSize + record.todoSize);
    std::string_view text = all.substr(values.size());
    // The two hashes are separate so that a query needing only the values need not read the text.
    if (hashBytes(values) != record.valuesHash || (withText && hashBytes(text) != record.textHash)) return std::nullopt;
    return Blob{values.substr(0, record.eventsSize), values.substr(record.eventsSize), withText ? text : std::string_view()};
}

// Halves the range [low, high), which works only if the records were written in ascending byte
// order of their names.
const Record* Mapped::find(std::string_view name) const {
    size_t low = 0, high = items();
    while (low < high) {
        size_t middle = (low + high) / 2;
        std::string_view found = this->name(records_[middle]);
        if (found == name) return &records_[middle];
        if (found < name) low = middle + 1;
        else high = middle;
    }
    return nullptr;
}

// ---- Sink --------------------------------------------------------------

Sink::Sink(int fd) : fd_(fd), end_(sizeof(Header)) {}

// The pending copy goes out first. Otherwise a later copy() could be joined to it although these
// bytes lie between them in the new file.
uint64_t Sink::append(std::string_view events, std::string_view todo, std::string_view text) {
    flushCopy();
    uint64_t at = end_;
    for (std::string_view part : {events, todo, text}) {
        buffer_ += part;
        end_ += part.size();
    }
    if (buffer_.size() >= (1 << 20)) flushBuffer();
    return at;
}

uint64_t Sink::copy(int from, uint64_t offset, uint64_t size) {
    // Must run before end_ moves, because flushBuffer works out its place from end_.
    flushBuffer();
    // Joins only ranges that touch in the same source: 100 bytes at 200 followed by 50 at 300
    // become one copy of 150 bytes at 200.
    if (!(copy_.size && copy_.from == from && copy_.offset + copy_.size == offset)) {
        flushCopy();
        copy_ = {from, offset, 0, end_};
    }
    copy_.size += size;
    uint64_t at = end_;
    end_ += size;
    return at;
}

// Pads with zeros up to the alignment: with end_ at 205 and alignment 8, three zeros put the table
// at 208. A mapping starts on a page boundary, so file alignment holds in memory as well.
uint64_t Sink::table(std::string_view bytes, size_t alignment) {
    flushCopy();
    while (end_ % alignment) buffer_ += '\0', ++end_;
    uint64_t at = end_;
    buffer_ += bytes;
    end_ += bytes.size();
    return at;
}

// The header goes in last, over the space reserved at the start, and only if all earlier writes
// succeeded. It must already be sealed.
bool Sink::finish(const Header& header) {
    flushCopy();
    flushBuffer();
    return ok_ && writeAt(reinterpret_cast<const char*>(&header), sizeof header, 0);
}

bool Sink::writeAt(const char* bytes, size_t size, uint64_t offset) {
    while (size > 0) {
        ssize_t n = ::pwrite(fd_, bytes, size, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as failure, since retrying without progress could loop forever.
        if (n <= 0) return false;
        bytes += n, size -= size_t(n), offset += uint64_t(n);
    }
    return true;
}

void Sink::flushBuffer() {
    if (buffer_.empty()) return;
    // The buffer holds the last bytes before end_. After a failure ok_ stays false and writing
    // stops, while offsets are still handed out; finish reports it.
    ok_ = ok_ && writeAt(buffer_.data(), buffer_.size(), end_ - buffer_.size());
    buffer_.clear();
}

void Sink::flushCopy() {
    if (!copy_.size) return;
    loff_t in = loff_t(copy_.offset), out = loff_t(copy_.to);
    uint64_t left = copy_.size;
    while (ok_ && left > 0) {
        // The kernel advances in and out itself here; the fallback below has to move them by hand.
        ssize_t n = ::copy_file_range(copy_.from, &in, fd_, &out, left, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {  // no copying between these files in the kernel: through memory
            char chunk[65536];
            n = ::pread(copy_.from, chunk, std::min<uint64_t>(left, sizeof chunk), in);
            // A source that ends early gives n == 0 and fails the whole sink.
            ok_ = n > 0 && writeAt(chunk, size_t(n), uint64_t(out));
            in += n, out += n;
        }
        // A negative n would turn into a huge unsigned number, so it counts as zero.
        left -= uint64_t(std::max<ssize_t>(n, 0));
    }
    copy_ = {};
}

// Sets no sizes or offsets: the caller fills those in first, as check covers them. Mapped::whole()
// wants size to equal the file's length, so it must be end() after the last table.
void seal(Header& header) {
    std::copy(std::begin(magic), std::end(magic), header.magic);
    header.version = formatVersion;
    header.check = hashOf(header);
}

void seal(Record& record, std::string_view name) { record.check = hashBytes(name, hashOf(record)); }

// ---- Occurrences as bytes ----------------------------------------------

bool encodeEvents(const std::vector<Event>& events, std::string& bytes, Span& span) {
    std::vector<const Event*> parts;
    std::vector<uint32_t> partOf;
    for (const Event& event : events) {
        if (!event.startDate || !event.endDate) return false;
        // Searches from the newest part back, so runs of like occurrences match at once.
        auto found = std::find_if(parts.rbegin(), parts.rend(), [&](const Event* part) { return samePart(*part, event); });
        if (found == parts.rend()) {
            partOf.push_back(uint32_t(parts.size()));
            parts.push_back(&event);
        } else {
            // Turns the reverse position into a plain index: with three parts and a match on the
            // newest, 3 - 0 - 1 = 2.
            partOf.push_back(uint32_t(parts.rend() - found - 1));
        }
    }
    ByteWriter out;
    out.varint(parts.size());
    for (const Event* part : parts) {
        out.optionalText(part->eventIdentifier);
        // Bits 0 to 3, tested by decodeEvents as 1, 2, 4 and 8: an all-day event with an organizer
        // but no attendees gives 9.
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
    span = Span{};
    for (size_t i = 0; i < events.size(); ++i) {
        const Event& event = events[i];
        int64_t start = event.startDate->time_since_epoch().count();
        out.varint(partOf[i]);
        // Small differences keep the numbers short. Starts 1000 and 1600, each lasting 60, are
        // written as 1000, 60 and 600, 60. They are signed because the events need not be in
        // order.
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
        // An end exactly at midnight counts the day it begins, so the span may reach one day
        // further than the event.
        span.last = std::max(span.last, dayOf(*event.endDate));
    }
    bytes = std::move(out.bytes());
    return true;
}

bool decodeEvents(std::string_view bytes, const std::string& identifier, const Calendar& calendar, Instant start,
                  Instant end, std::vector<Event>& out) {
    ByteReader in(bytes);
    // A part takes at least one byte, so this cap leaves good data alone and keeps a damaged count
    // from asking for a huge allocation.
    std::vector<Event> parts(std::min<uint64_t>(in.varint(), bytes.size()));
    for (Event& part : parts) {
        part.eventIdentifier = in.optionalText();
        uint8_t flags = in.u8();
        part.allDay = flags & 1;
        part.recurring = flags & 2;
        part.title = in.optionalText();
        part.location = in.optionalText();
        part.notes = in.optionalText();
        if (flags & 4) {
            part.attendees.emplace(std::min<uint64_t>(in.varint(), bytes.size()));
            for (Participant& attendee : *part.attendees) attendee = takeParticipant(in);
        }
        if (flags & 8) part.organizer = takeParticipant(in);
        if (!in.ok()) return false;
    }
    uint64_t count = in.varint();
    int64_t previous = 0;
    for (uint64_t i = 0; i < count && in.ok(); ++i) {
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
        // Set before the window test, because the next start is relative to this one even if this
        // occurrence is skipped.
        previous = from.time_since_epoch().count();
        if (part >= parts.size()) return false;
        if (!inWindow(from, to, start, end)) continue;
        Event& event = out.emplace_back(parts[part]);
        event.identifier = identifier;
        event.calendar = calendar;
        event.startDate = from;
        event.endDate = to;
        event.occurrenceDate = slot;
    }
    // Leftover bytes count as damage. On false, out may already hold occurrences decoded before
    // the fault was met.
    return in.atEnd();
}

}  // namespace ek::vdir::indexfile
