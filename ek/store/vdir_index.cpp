#include "ek/store/vdir_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <libical/ical.h>
#include <link.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <map>
#include <thread>
#include <utility>

#include "ek/store/vdir_bytes.h"
#include "ek/store/vdir_items.h"
#include "ek/store/vdir_store.h"

namespace ek::vdir {
namespace fs = std::filesystem;

namespace {

using std::chrono::seconds;

constexpr char magic[8] = {'T', 'O', 'V', 'R', 'I', 'N', 'I', 'X'};
constexpr uint32_t formatVersion = 1;

// A timestamp is trusted only once it lies this far before the moment it was
// seen: a change within the same clock tick leaves it as it was, and some
// file systems keep whole seconds, or two.
constexpr int64_t racyNanoseconds = 2'000'000'000;

// An item with more occurrences than this in the horizon is read afresh at every query.
constexpr size_t keptOccurrences = 4000;

// The reader walks a series from its start up to a fixed number of steps
// before a window, so a series begun centuries before the horizon may give
// a window other occurrences than the horizon around it: it is read afresh.
constexpr int yearsWalkedBack = 250;

// Work on this many items or more is shared with a second process.
constexpr size_t sharedFrom = 1000;

constexpr int64_t nanosecondsPerSecond = 1'000'000'000;

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

int64_t nanoseconds(const timespec& time) { return int64_t(time.tv_sec) * nanosecondsPerSecond + time.tv_nsec; }

int64_t clockNow() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds(now);
}

// What tells one version of a file from another without reading it.
struct FileId {
    uint64_t ino = 0, size = 0;
    int64_t mtime = 0, ctime = 0;

    bool operator==(const FileId&) const = default;
};

FileId idOf(const struct stat& info) {
    return {uint64_t(info.st_ino), uint64_t(info.st_size), nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)};
}

// Whether timestamps seen at `seenAt` are old enough that any later change must move them.
bool settled(int64_t mtime, int64_t ctime, int64_t seenAt) { return std::max(mtime, ctime) < seenAt - racyNanoseconds; }

std::string hex(uint64_t value) {
    static const char digits[] = "0123456789abcdef";
    std::string text(16, '0');
    for (int i = 15; i >= 0; --i, value >>= 4) text[i] = digits[value & 15];
    return text;
}

// ---- What an item's text holds, judged from its lines -------------------

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool containsIgnoringCase(std::string_view text, std::string_view word) {
    for (size_t at = 0; at + word.size() <= text.size(); ++at) {
        if (equalIgnoringCase(text.substr(at, word.size()), word)) return true;
    }
    return false;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Calls `each` with every content line, unfolded, without its line end.
template <typename Each>
void forEachLine(std::string_view text, Each each) {
    auto physical = [&text](size_t at) {
        size_t end = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, end - at);
        if (line.ends_with('\r')) line.remove_suffix(1);
        return std::pair{line, end + 1};
    };
    auto continues = [&text](size_t at) { return at < text.size() && (text[at] == ' ' || text[at] == '\t'); };
    std::string joined;
    for (size_t at = 0; at < text.size();) {
        auto [line, next] = physical(at);
        if (continues(next)) {
            joined.assign(line);
            while (continues(next)) {
                auto [more, after] = physical(next + 1);
                joined += more;
                next = after;
            }
            line = joined;
        }
        each(line);
        at = next;
    }
}

struct Line {
    std::string_view name, parameters, value;
};

Line split(std::string_view line) {
    size_t nameEnd = std::min(line.find_first_of(";:"), line.size());
    bool quoted = false;
    size_t colon = nameEnd;
    for (; colon < line.size(); ++colon) {
        if (line[colon] == '"') quoted = !quoted;
        else if (line[colon] == ':' && !quoted) break;
    }
    return {line.substr(0, nameEnd), line.substr(nameEnd, colon - nameEnd),
            colon < line.size() ? line.substr(colon + 1) : std::string_view()};
}

// The value of a parameter, without quotes; empty when absent.
std::string_view parameter(std::string_view parameters, std::string_view name) {
    for (size_t at = 0; at < parameters.size(); ++at) {
        if (parameters[at] != ';') continue;
        std::string_view rest = parameters.substr(at + 1);
        if (rest.size() <= name.size() || rest[name.size()] != '=' || !equalIgnoringCase(rest.substr(0, name.size()), name))
            continue;
        rest.remove_prefix(name.size() + 1);
        if (rest.starts_with('"')) return rest.substr(1, rest.find('"', 1) - 1);
        return rest.substr(0, rest.find(';'));
    }
    return {};
}

struct Traits {
    bool events = false, todo = false;  // may hold a VEVENT, a VTODO
    bool series = false;                // recurrence rules, dates or overrides
    bool zoneDependent = false;         // a date, floating time or unknown zone: read in the local time zone
    int earliestYear = INT_MAX;         // of any DTSTART
};

bool oneOf(std::string_view name, std::initializer_list<std::string_view> names) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view one) { return equalIgnoringCase(name, one); });
}

// Properties whose values are text, never times.
bool isTextProperty(std::string_view name) {
    return oneOf(name, {"SUMMARY", "DESCRIPTION", "LOCATION", "COMMENT", "CONTACT", "CATEGORIES", "RESOURCES", "UID", "URL",
                        "ATTENDEE", "ORGANIZER", "RELATED-TO", "ATTACH", "PRODID", "VERSION", "STATUS", "CLASS",
                        "TRANSP", "SEQUENCE", "PRIORITY", "PERCENT-COMPLETE", "GEO", "REQUEST-STATUS", "DURATION",
                        "BEGIN", "END"});
}

}  // namespace

struct Index::Environment {
    uint64_t code = 0;    // this program and the libraries it runs with
    uint64_t tzdata = 0;  // the time zone database
    uint64_t zone = 0;    // the local time zone
    Instant horizonStart, horizonEnd;
    int horizonYear = 0;  // of its start
    std::map<std::string, bool, std::less<>> knownZones;

    // Whether the zone database resolves the TZID (so that the time does not float).
    bool knowsZone(std::string_view tzid) {
        auto found = knownZones.find(tzid);
        if (found != knownZones.end()) return found->second;
        std::string name(tzid);
        bool known = icaltimezone_get_builtin_timezone(name.c_str()) || icaltimezone_get_builtin_timezone_from_tzid(name.c_str());
        knownZones.emplace(std::move(name), known);
        return known;
    }

    // Whether the value holds a date, or a date-time neither in UTC nor in a known zone.
    bool floats(const Line& line) {
        std::string_view value = line.value;
        for (size_t at = 0; at < value.size(); ++at) {
            if (!isDigit(value[at]) || (at > 0 && isDigit(value[at - 1]))) continue;
            size_t digits = 0;
            while (at + digits < value.size() && isDigit(value[at + digits])) ++digits;
            size_t after = at + digits;
            at = after;
            if (digits != 8) continue;
            bool time = after + 7 <= value.size() && (value[after] == 'T' || value[after] == 't') &&
                        std::all_of(value.begin() + after + 1, value.begin() + after + 7, isDigit);
            if (!time) return true;  // a date: local midnight
            at = after + 7;
            if (at < value.size() && (value[at] == 'Z' || value[at] == 'z')) continue;
            std::string_view tzid = parameter(line.parameters, "TZID");
            if (tzid.empty() || !knowsZone(tzid)) return true;
        }
        return false;
    }

    Traits traitsOf(std::string_view text) {
        Traits traits;
        traits.events = containsIgnoringCase(text, "VEVENT");
        traits.todo = containsIgnoringCase(text, "VTODO");
        int inZone = 0;
        forEachLine(text, [&](std::string_view content) {
            Line line = split(content);
            bool begin = equalIgnoringCase(line.name, "BEGIN"), end = equalIgnoringCase(line.name, "END");
            if ((begin || end) && equalIgnoringCase(line.value, "VTIMEZONE")) inZone += begin ? 1 : -1;
            if (inZone > 0) return;
            if (oneOf(line.name, {"RRULE", "RDATE", "EXRULE", "EXDATE", "RECURRENCE-ID"})) traits.series = true;
            if (equalIgnoringCase(line.name, "DTSTART") && line.value.size() >= 4 &&
                std::all_of(line.value.begin(), line.value.begin() + 4, isDigit)) {
                int year = std::stoi(std::string(line.value.substr(0, 4)));
                traits.earliestYear = std::min(traits.earliestYear, year);
            }
            if (!traits.zoneDependent && !isTextProperty(line.name) && floats(line)) traits.zoneDependent = true;
        });
        return traits;
    }
};

namespace {

// ---- Identities of the program and the time zones ----------------------

// The build IDs of the program and every library it runs with: a new build
// or an upgraded library reads items afresh.
uint64_t codeIdentity() {
    uint64_t hash = formatVersion;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            uint64_t& hash = *static_cast<uint64_t*>(data);
            bool found = false;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& segment = info->dlpi_phdr[i];
                if (segment.p_type != PT_NOTE) continue;
                const char* at = reinterpret_cast<const char*>(info->dlpi_addr + segment.p_vaddr);
                const char* end = at + segment.p_memsz;
                while (at + sizeof(ElfW(Nhdr)) <= end) {
                    const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(at);
                    const char* name = at + sizeof(ElfW(Nhdr));
                    const char* desc = name + ((note->n_namesz + 3) & ~3u);
                    if (desc + note->n_descsz > end) break;
                    if (note->n_type == NT_GNU_BUILD_ID) {
                        hash = hashBytes(std::string_view(desc, note->n_descsz), hash);
                        found = true;
                    }
                    at = desc + ((note->n_descsz + 3) & ~3u);
                }
            }
            if (!found) hash = hashBytes(info->dlpi_name ? info->dlpi_name : "", hash);
            return 0;
        },
        &hash);
    return hash;
}

std::optional<std::string> readWhole(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string text;
    char buffer[16384];
    for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        text.append(buffer, size_t(n));
    }
    return text;
}

// The local time zone by what it is, not what it is called: the contents of
// the zone file TZ names (or /etc/localtime), else the TZ rule itself.
uint64_t localZoneIdentity() {
    const char* tz = std::getenv("TZ");
    std::string file;
    if (!tz) {
        file = "/etc/localtime";
    } else {
        std::string_view name = tz;
        if (name.starts_with(':')) name.remove_prefix(1);
        if (name.starts_with('/')) {
            file = name;
        } else if (!name.empty()) {
            std::string dir = environment("TZDIR");
            file = (dir.empty() ? std::string("/usr/share/zoneinfo") : dir) + "/" + std::string(name);
        }
    }
    if (!file.empty()) {
        if (auto text = readWhole(file)) return hashBytes(*text, 1);
    }
    return hashBytes(tz ? tz : "", 2);
}

// The time zone database the zoned times are read with.
uint64_t tzdataIdentity() {
    for (const char* file : {"/usr/share/zoneinfo/tzdata.zi", "/usr/share/zoneinfo/zone1970.tab", "/usr/share/zoneinfo/zone.tab"}) {
        struct stat info {};
        if (::stat(file, &info) != 0) continue;
        FileId id = idOf(info);
        return hashBytes(std::string_view(reinterpret_cast<const char*>(&id), sizeof id), 3);
    }
    return 0;
}

Instant startOfYear(int year) {
    using namespace std::chrono;
    return Instant{sys_days{std::chrono::year{year} / January / 1}.time_since_epoch()};
}

int currentYear() {
    using namespace std::chrono;
    return int(year_month_day{floor<days>(system_clock::now())}.year());
}

// Windows for items without recurrence: all of their occurrences.
const Instant allTimeStart = startOfYear(1);
const Instant allTimeEnd = startOfYear(10000);

int32_t dayOf(Instant instant) {
    auto day = std::chrono::floor<std::chrono::days>(instant).time_since_epoch().count();
    return int32_t(std::clamp<int64_t>(day, INT32_MIN + 1, INT32_MAX - 1));
}

// ---- Occurrences as bytes ----------------------------------------------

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
    auto sameList = [](const auto& x, const auto& y) {
        return x.has_value() == y.has_value() &&
               (!x || std::equal(x->begin(), x->end(), y->begin(), y->end(), sameParticipant));
    };
    return a.eventIdentifier == b.eventIdentifier && a.allDay == b.allDay && a.recurring == b.recurring &&
           a.title == b.title && a.location == b.location && a.notes == b.notes && sameList(a.attendees, b.attendees) &&
           a.organizer.has_value() == b.organizer.has_value() &&
           (!a.organizer || sameParticipant(*a.organizer, *b.organizer));
}

struct Span {
    int32_t first = INT32_MAX, last = INT32_MIN;  // UTC days; empty when first > last
};

// The occurrences as bytes: each distinct event once, then every occurrence
// by its times and event. False when an occurrence has no times to keep.
bool encodeEvents(const std::vector<Event>& events, std::string& bytes, Span& span) {
    std::vector<const Event*> parts;
    std::vector<uint32_t> partOf;
    for (const Event& event : events) {
        if (!event.startDate || !event.endDate) return false;
        auto found = std::find_if(parts.rbegin(), parts.rend(), [&](const Event* part) { return samePart(*part, event); });
        if (found == parts.rend()) {
            partOf.push_back(uint32_t(parts.size()));
            parts.push_back(&event);
        } else {
            partOf.push_back(uint32_t(parts.rend() - found - 1));
        }
    }
    ByteWriter out;
    out.varint(parts.size());
    for (const Event* part : parts) {
        out.optionalText(part->eventIdentifier);
        out.u8(uint8_t(part->allDay | part->recurring << 1 | part->attendees.has_value() << 2 | part->organizer.has_value() << 3));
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
    for (size_t i = 0; i < events.size(); ++i) {
        const Event& event = events[i];
        int64_t start = event.startDate->time_since_epoch().count();
        out.varint(partOf[i]);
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

// Appends the kept occurrences that belong in the window; false when the bytes are damaged.
bool decodeEvents(std::string_view bytes, const std::string& identifier, const Calendar& calendar, Instant start,
                  Instant end, std::vector<Event>& out) {
    ByteReader in(bytes);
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
    return in.atEnd();
}

// ---- The index file of one collection ---------------------------------

enum Flag : uint32_t {
    trusted = 1,          // its timestamps were old enough when seen
    readable = 2,         // the file could be read
    eventsAll = 4,        // every occurrence kept
    eventsHorizon = 8,    // the occurrences within the horizon kept; other windows read the text
    eventsText = 16,      // read from the text at every query
    todoKept = 32,        // the to-do kept
    todoText = 64,        // the to-do read from the text at every query
    zoneDependent = 128,  // what is kept holds the local time zone
};

struct Header {
    char magic[8];
    uint32_t version;
    uint32_t listingTrusted;
    uint64_t code, tzdata, zone, addresses, path;
    uint64_t dirDev, dirIno;
    int64_t dirMtime, dirCtime;
    int64_t horizonStart, horizonEnd;
    uint64_t items, racy;
    uint64_t collectionOffset, collectionSize;  // "<account>/<collection>"
    uint64_t recordsOffset, spansOffset, namesOffset, namesSize, size;
    uint64_t spansHash;
    uint64_t check;  // of everything above
};

struct Record {
    uint64_t ino, size;
    int64_t mtime, ctime;
    uint64_t blobOffset;
    uint32_t eventsSize, todoSize, textSize;
    uint32_t nameOffset, nameSize;
    uint32_t flags;
    uint64_t blobHash;
    uint64_t check;  // of everything above and the name

    FileId id() const { return {ino, size, mtime, ctime}; }
    uint64_t blobSize() const { return uint64_t(eventsSize) + todoSize + textSize; }
};

template <typename T>
uint64_t hashOf(const T& value, size_t size = sizeof(T) - 8) {
    return hashBytes(std::string_view(reinterpret_cast<const char*>(&value), size));
}

struct Blob {
    std::string_view events, todo, text;
};

// An index file mapped into memory, its structure checked; each record and
// blob is checked when used.
class Mapped {
public:
    static std::unique_ptr<Mapped> open(Fd fd) {
        struct stat info {};
        if (!fd || ::fstat(fd.get(), &info) != 0 || size_t(info.st_size) < sizeof(Header)) return nullptr;
        size_t size = size_t(info.st_size);
        void* base = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
        if (base == MAP_FAILED) return nullptr;
        std::unique_ptr<Mapped> mapped(new Mapped(std::move(fd), static_cast<const char*>(base), size));
        return mapped->whole() ? std::move(mapped) : nullptr;
    }
    ~Mapped() { ::munmap(const_cast<char*>(base_), size_); }

    const Header& header() const { return *reinterpret_cast<const Header*>(base_); }
    size_t items() const { return header().items; }
    const Record& record(size_t i) const { return records_[i]; }
    Span span(size_t i) const { return spans_[i]; }
    int fd() const { return fd_.get(); }
    std::string_view collection() const {
        return std::string_view(base_ + header().collectionOffset, header().collectionSize);
    }

    std::string_view name(const Record& record) const {
        return std::string_view(base_ + header().namesOffset + record.nameOffset, record.nameSize);
    }
    // Whether the record is as it was written (its name included).
    bool whole(const Record& record) const {
        if (uint64_t(record.nameOffset) + record.nameSize > header().namesSize) return false;
        if (record.blobOffset > size_ || record.blobSize() > size_ - record.blobOffset) return false;
        return hashBytes(name(record), hashOf(record)) == record.check;
    }
    std::optional<Blob> blob(const Record& record) const {
        std::string_view all(base_ + record.blobOffset, record.blobSize());
        if (hashBytes(all) != record.blobHash) return std::nullopt;
        return Blob{all.substr(0, record.eventsSize), all.substr(record.eventsSize, record.todoSize),
                    all.substr(record.eventsSize + record.todoSize)};
    }
    // The record of the item named so, or nothing (records are in name order).
    const Record* find(std::string_view name) const {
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

private:
    Mapped(Fd fd, const char* base, size_t size) : fd_(std::move(fd)), base_(base), size_(size) {}

    bool whole() {
        const Header& h = header();
        auto within = [this](uint64_t offset, uint64_t length) { return offset <= size_ && length <= size_ - offset; };
        if (!std::equal(std::begin(magic), std::end(magic), h.magic) || h.version != formatVersion ||
            h.check != hashOf(h) || h.size != size_ || h.items > size_ / sizeof(Record) || h.recordsOffset % 8 ||
            h.spansOffset % 4 || !within(h.recordsOffset, h.items * sizeof(Record)) ||
            !within(h.spansOffset, h.items * sizeof(Span)) || !within(h.namesOffset, h.namesSize) ||
            !within(h.collectionOffset, h.collectionSize))
            return false;
        records_ = reinterpret_cast<const Record*>(base_ + h.recordsOffset);
        spans_ = reinterpret_cast<const Span*>(base_ + h.spansOffset);
        return hashBytes(std::string_view(base_ + h.spansOffset, h.items * sizeof(Span))) == h.spansHash;
    }

    Fd fd_;
    const char* base_;
    size_t size_;
    const Record* records_ = nullptr;
    const Span* spans_ = nullptr;
};

// A new index file being written: blobs first, tables last, the header
// written over the start once everything else is in place.
class Sink {
public:
    explicit Sink(int fd) : fd_(fd), end_(sizeof(Header)) {}

    uint64_t append(const std::string& events, const std::string& todo, const std::string& text) {
        flushCopy();
        uint64_t at = end_;
        for (const std::string* part : {&events, &todo, &text}) {
            buffer_ += *part;
            end_ += part->size();
        }
        if (buffer_.size() >= (1 << 20)) flushBuffer();
        return at;
    }
    // Copies bytes of another file, joining runs of neighbouring copies.
    uint64_t copy(int from, uint64_t offset, uint64_t size) {
        flushBuffer();
        if (!(copy_.size && copy_.from == from && copy_.offset + copy_.size == offset)) {
            flushCopy();
            copy_ = {from, offset, 0, end_};
        }
        copy_.size += size;
        uint64_t at = end_;
        end_ += size;
        return at;
    }
    // Appends raw bytes at an offset aligned to `alignment`.
    uint64_t table(std::string_view bytes, size_t alignment) {
        flushCopy();
        while (end_ % alignment) buffer_ += '\0', ++end_;
        uint64_t at = end_;
        buffer_ += bytes;
        end_ += bytes.size();
        return at;
    }
    bool finish(const Header& header) {
        flushCopy();
        flushBuffer();
        return ok_ && writeAt(reinterpret_cast<const char*>(&header), sizeof header, 0);
    }
    uint64_t end() const { return end_; }

private:
    bool writeAt(const char* bytes, size_t size, uint64_t offset) {
        while (size > 0) {
            ssize_t n = ::pwrite(fd_, bytes, size, off_t(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            bytes += n, size -= size_t(n), offset += uint64_t(n);
        }
        return true;
    }
    void flushBuffer() {
        if (buffer_.empty()) return;
        ok_ = ok_ && writeAt(buffer_.data(), buffer_.size(), end_ - buffer_.size());
        buffer_.clear();
    }
    void flushCopy() {
        if (!copy_.size) return;
        loff_t in = loff_t(copy_.offset), out = loff_t(copy_.to);
        uint64_t left = copy_.size;
        while (ok_ && left > 0) {
            ssize_t n = ::copy_file_range(copy_.from, &in, fd_, &out, left, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {  // no copy between these files: through memory
                char chunk[65536];
                ssize_t got = ::pread(copy_.from, chunk, std::min<uint64_t>(left, sizeof chunk), in);
                ok_ = got > 0 && writeAt(chunk, size_t(got), uint64_t(out));
                if (ok_) in += got, out += got, n = got;
                else break;
            }
            left -= uint64_t(n);
        }
        copy_ = {};
    }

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

// ---- Item files --------------------------------------------------------

// The item files of a directory as the store reads them: regular files named
// *.ics, no dot-files; in byte order.
std::optional<std::vector<std::string>> listItems(int dirFd) {
    int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!dir) {
        if (fd >= 0) ::close(fd);
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name.starts_with('.') || !name.ends_with(".ics")) continue;
        struct stat info {};
        if (entry->d_type == DT_REG ||
            (entry->d_type == DT_UNKNOWN && ::fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
             S_ISREG(info.st_mode)))
            names.emplace_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// The identity of each named file, or nothing where there is no regular file;
// on two threads when there are many (looking up names is most of the cost).
std::vector<std::optional<FileId>> identities(int dirFd, const std::vector<const std::string*>& names) {
    std::vector<std::optional<FileId>> ids(names.size());
    auto look = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            struct stat info {};
            if (::fstatat(dirFd, names[i]->c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
                ids[i] = idOf(info);
        }
    };
    if (names.size() < sharedFrom) {
        look(0, names.size());
        return ids;
    }
    std::thread other(look, names.size() / 2, names.size());
    look(0, names.size() / 2);
    other.join();
    return ids;
}

// The items whose files are no longer as the index saw them.
std::vector<std::string> changedOf(int dirFd, const std::vector<std::string>& names, const std::vector<FileId>& ids) {
    std::vector<const std::string*> looked;
    for (const std::string& name : names) looked.push_back(&name);
    std::vector<std::optional<FileId>> now = identities(dirFd, looked);
    std::vector<std::string> changed;
    for (size_t k = 0; k < names.size(); ++k) {
        if (now[k] != ids[k]) changed.push_back(names[k]);
    }
    return changed;
}

std::string identifierOf(const Collection& collection, std::string_view name) {
    return collection.identifier() + "/" + std::string(name.substr(0, name.size() - 4));  // less ".ics"
}

// What a refresh does with one item.
struct Plan {
    std::string name;
    const Record* old = nullptr;
    enum How { keep, fromFile, fromText } how = fromFile;
};

// What was read from one item.
struct Derived {
    FileId id;
    uint32_t flags = 0;
    Span span;
    std::string events, todo, text;
};

// A derived item in a stream between the two processes of a refresh.
struct Passed {
    FileId id;
    uint32_t flags;
    Span span;
    uint32_t eventsSize, todoSize, textSize;
};

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(size_t(n));
    }
    return true;
}

bool readExactly(int fd, char* into, size_t size, uint64_t& offset) {
    while (size > 0) {
        ssize_t n = ::pread(fd, into, size, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        into += n, size -= size_t(n), offset += uint64_t(n);
    }
    return true;
}

}  // namespace

// One collection while a query runs: its directory and its index file.
struct Index::Place {
    const Collection* collection = nullptr;
    Fd dir;
    fs::path file;
    uint64_t path = 0, addresses = 0;
    std::unique_ptr<Mapped> map;
};

namespace {

// Whether what the file keeps was read by this program, with this zone
// database, for this collection and account.
bool sameOrigin(const Header& header, const Index::Place& place, uint64_t code, uint64_t tzdata) {
    return header.code == code && header.tzdata == tzdata && header.path == place.path &&
           header.addresses == place.addresses;
}

bool sameDirectory(const Header& header, const struct stat& info) {
    return header.dirDev == uint64_t(info.st_dev) && header.dirIno == uint64_t(info.st_ino) &&
           header.dirMtime == nanoseconds(info.st_mtim) && header.dirCtime == nanoseconds(info.st_ctim);
}

// Reads an item file into what the index keeps of it; false when it is no
// longer a regular file.
bool readItemFile(int dirFd, const std::string& name, Derived& derived, std::string& text) {
    int64_t seenAt = clockNow();
    Fd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat before {}, after {};
    if (!fd) {
        // A file that cannot be opened is no item, but stays listed, looked at again on every run.
        if (::fstatat(dirFd, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(before.st_mode)) return false;
        derived.id = idOf(before);
        derived.flags = 0;
        return true;
    }
    if (::fstat(fd.get(), &before) != 0 || !S_ISREG(before.st_mode)) return false;
    text.clear();
    text.reserve(size_t(before.st_size));
    char buffer[65536];
    bool ok = true;
    for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        text.append(buffer, size_t(n));
    }
    derived.id = idOf(before);
    bool steady = ::fstat(fd.get(), &after) == 0 && idOf(after) == derived.id;
    derived.flags = (ok ? uint32_t(readable) : 0) | (steady && settled(derived.id.mtime, derived.id.ctime, seenAt) ? uint32_t(trusted) : 0);
    return true;
}

}  // namespace

// ---- The index ---------------------------------------------------------

std::unique_ptr<Index> Index::make(const fs::path& root) {
    if (!environment("TOVRIN_EK_NO_INDEX").empty()) return nullptr;
    fs::path base = environment("TOVRIN_EK_INDEX");
    if (base.empty()) {
        std::string cache = environment("XDG_CACHE_HOME");
        if (cache.empty() || cache[0] != '/') {
            std::string home = environment("HOME");
            if (home.empty()) {
                if (const passwd* user = ::getpwuid(::getuid())) home = user->pw_dir;
            }
            if (home.empty()) return nullptr;
            cache = home + "/.cache";
        }
        base = fs::path(cache) / "tovrin-ek";
    }
    std::error_code error;
    fs::path store = fs::canonical(root, error);
    if (error) return nullptr;
    // Private folders, made as far as they are missing.
    fs::path made;
    for (const fs::path& part : fs::absolute(base, error)) {
        made /= part;
        ::mkdir(made.c_str(), 0700);
    }
    fs::path real = fs::canonical(base, error);
    if (error) return nullptr;
    // Never inside the store, which other programs sync.
    auto [differs, rest] = std::mismatch(store.begin(), store.end(), real.begin(), real.end());
    if (differs == store.end()) return nullptr;
    fs::path dir = real / hex(hashBytes(store.native()));
    ::mkdir(dir.c_str(), 0700);
    return std::unique_ptr<Index>(new Index(dir, store));
}

Index::Index(fs::path dir, fs::path root) : dir_(std::move(dir)), root_(std::move(root)), environment_(new Environment) {
    Environment& env = *environment_;
    env.code = codeIdentity();
    env.tzdata = tzdataIdentity();
    env.zone = localZoneIdentity();
    // Series keep their occurrences from two years back to five ahead: the
    // windows asked for almost always lie there, and a new year moves it.
    int year = currentYear();
    env.horizonYear = year - 2;
    env.horizonStart = startOfYear(year - 2);
    env.horizonEnd = startOfYear(year + 5);
}

Index::~Index() = default;

std::unique_ptr<Index::Place> Index::place(const Collection& collection) {
    auto place = std::make_unique<Place>();
    place->collection = &collection;
    fs::path directory = root_ / collection.account->dir / collection.dir;
    place->dir = Fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!place->dir) return nullptr;
    std::string relative = collection.account->dir + "/" + collection.dir;
    place->file = dir_ / (hex(hashBytes(relative)) + ".index");
    place->path = hashBytes(relative, hashBytes(root_.native()));
    std::string addresses;
    for (const std::string& address : collection.account->addresses) addresses += address + '\n';
    place->addresses = hashBytes(addresses);

    place->map = Mapped::open(Fd(::open(place->file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)));
    const Environment& env = *environment_;
    struct stat info {};
    if (::fstat(place->dir.get(), &info) != 0) return nullptr;
    const Header* header = place->map ? &place->map->header() : nullptr;
    bool fresh = header && sameOrigin(*header, *place, env.code, env.tzdata) && header->zone == env.zone &&
                 header->horizonStart == env.horizonStart.time_since_epoch().count() &&
                 header->horizonEnd == env.horizonEnd.time_since_epoch().count() && header->listingTrusted &&
                 sameDirectory(*header, info) && header->racy == 0;
    if (!fresh && !refresh(*place, {})) return nullptr;
    return place;
}

void Index::removeLeftovers() {
    // Index files of collections gone (or renamed), and temporary files of
    // runs killed while writing, an hour old.
    DIR* dir = ::opendir(dir_.c_str());
    if (!dir) return;
    int64_t hourAgo = clockNow() - 3600 * nanosecondsPerSecond;
    while (const dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        fs::path file = dir_ / entry->d_name;
        struct stat info {};
        if (name.starts_with(".tmp-")) {
            if (::lstat(file.c_str(), &info) == 0 && nanoseconds(info.st_mtim) < hourAgo) ::unlink(file.c_str());
        } else if (name.ends_with(".index")) {
            auto map = Mapped::open(Fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)));
            if (!map || ::lstat((root_ / map->collection()).c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
                ::unlink(file.c_str());
        }
    }
    ::closedir(dir);
}

bool Index::refresh(Place& place, const std::vector<std::string>& changed) {
    Environment& env = *environment_;
    const Collection& collection = *place.collection;
    // Nothing is read when nothing can be written.
    std::string temporary = (dir_ / ".tmp-XXXXXX").string();
    Fd out(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!out) return false;
    struct Unlink {
        std::string path;
        ~Unlink() { ::unlink(path.c_str()); }
    } unlinkTemporary{temporary};

    const Mapped* old = place.map && sameOrigin(place.map->header(), place, env.code, env.tzdata) ? place.map.get() : nullptr;
    struct stat dirInfo {};
    if (::fstat(place.dir.get(), &dirInfo) != 0) return false;
    int64_t listedAt = clockNow();
    std::vector<Plan> plans;
    bool sameZone = false, sameHorizon = false, listed = true;
    // What to do with each item; false when the old index turns out damaged.
    auto planned = [&] {
        const Header* header = old ? &old->header() : nullptr;
        bool sameListing = header && header->listingTrusted && sameDirectory(*header, dirInfo);
        sameZone = header && header->zone == env.zone;
        sameHorizon = header && header->horizonStart == env.horizonStart.time_since_epoch().count() &&
                      header->horizonEnd == env.horizonEnd.time_since_epoch().count();
        plans.clear();
        if (sameListing) {
            plans.resize(old->items());
            for (size_t i = 0; i < plans.size(); ++i) {
                const Record& record = old->record(i);
                if (!old->whole(record)) return false;
                plans[i].name = old->name(record);
            }
        } else {
            auto names = listItems(place.dir.get());
            if (!names) return listed = false, true;
            plans.resize(names->size());
            for (size_t i = 0; i < plans.size(); ++i) plans[i].name = std::move((*names)[i]);
        }
        // Items keep what the index holds of them, but those of a listing
        // made anew, those seen too recently, the unreadable and the ones
        // found changed are looked at again.
        std::vector<size_t> looked;
        std::vector<const std::string*> lookNames;
        for (size_t i = 0; i < plans.size(); ++i) {
            Plan& plan = plans[i];
            plan.old = old ? old->find(plan.name) : nullptr;
            if (!plan.old) continue;
            if (!old->whole(*plan.old)) return false;
            plan.how = Plan::keep;
            if (!sameListing || !(plan.old->flags & trusted) || !(plan.old->flags & readable) ||
                std::find(changed.begin(), changed.end(), plan.name) != changed.end()) {
                looked.push_back(i);
                lookNames.push_back(&plan.name);
            }
        }
        std::vector<std::optional<FileId>> ids = identities(place.dir.get(), lookNames);
        for (size_t k = 0; k < looked.size(); ++k) {
            Plan& plan = plans[looked[k]];
            if (!ids[k]) plan.name.clear();  // gone, or no longer a regular file
            else if (*ids[k] != plan.old->id() || !(plan.old->flags & trusted)) plan.how = Plan::fromFile;
        }
        std::erase_if(plans, [](const Plan& plan) { return plan.name.empty(); });
        return true;
    };
    if (!planned()) {
        old = nullptr;
        planned();
    }
    if (!listed) return false;
    for (Plan& plan : plans) {
        if (plan.how != Plan::keep) continue;
        bool rezone = !sameZone && (plan.old->flags & zoneDependent);
        bool rehorizon = !sameHorizon && (plan.old->flags & (eventsHorizon | eventsText));
        if (rezone || rehorizon) plan.how = plan.old->textSize ? Plan::fromText : Plan::fromFile;
    }

    // Blobs of the items kept are copied as they are; the others are read, on two processes when there are many.
    Sink sink(out.get());
    struct Built {
        FileId id;
        uint32_t flags = 0;
        Span span;
        uint64_t offset = 0;
        uint32_t eventsSize = 0, todoSize = 0, textSize = 0;
        uint64_t blobHash = 0;
    };
    std::vector<Built> built(plans.size());
    std::vector<size_t> work;
    for (size_t i = 0; i < plans.size(); ++i) {
        const Plan& plan = plans[i];
        if (plan.how != Plan::keep) {
            work.push_back(i);
            continue;
        }
        const Record& record = *plan.old;
        built[i] = {record.id(),       record.flags,      old->span(size_t(&record - &old->record(0))),
                    sink.copy(old->fd(), record.blobOffset, record.blobSize()),
                    record.eventsSize, record.todoSize,   record.textSize,
                    record.blobHash};
    }

    auto derive = [&](size_t i, Derived& derived) {
        const Plan& plan = plans[i];
        std::string text;
        if (plan.how == Plan::fromText) {
            auto blob = old->blob(*plan.old);
            if (blob) {
                text = blob->text;
                derived.id = plan.old->id();
                derived.flags = plan.old->flags & (trusted | readable);
            }
            if (!blob && !readItemFile(place.dir.get(), plan.name, derived, text)) return false;
        } else if (!readItemFile(place.dir.get(), plan.name, derived, text)) {
            return false;
        }
        if (!(derived.flags & readable)) return true;
        Traits traits = env.traitsOf(text);
        bool keepText = traits.zoneDependent || traits.series;
        if (traits.zoneDependent) derived.flags |= zoneDependent;
        if (traits.events) {
            std::vector<Event> events;
            readEvents(text, collection, Calendar{}, std::string(), traits.series ? env.horizonStart : allTimeStart,
                       traits.series ? env.horizonEnd : allTimeEnd, events);
            bool walkedFar = traits.series && traits.earliestYear < env.horizonYear - yearsWalkedBack;
            if (events.size() > keptOccurrences || walkedFar || !encodeEvents(events, derived.events, derived.span)) {
                derived.events.clear();
                derived.span = {INT32_MIN, INT32_MAX};
                derived.flags |= eventsText;
                keepText = true;
            } else if (traits.series) {
                derived.flags |= eventsHorizon;
            } else if (!events.empty()) {
                derived.flags |= eventsAll;
            }
        }
        if (traits.todo) {
            if (traits.series) {
                derived.flags |= todoText;
                keepText = true;
            } else if (auto todo = encodedTodo(text)) {
                derived.flags |= todoKept;
                derived.todo = std::move(*todo);
            }
        }
        if (keepText) derived.text = std::move(text);
        return true;
    };
    auto put = [&](size_t i, const Derived& derived) {
        Built& item = built[i];
        item = {derived.id, derived.flags, derived.span, sink.append(derived.events, derived.todo, derived.text),
                uint32_t(derived.events.size()), uint32_t(derived.todo.size()), uint32_t(derived.text.size()),
                hashBytes(derived.events + derived.todo + derived.text)};
    };
    std::vector<bool> gone(plans.size(), false);

    // The second half goes to a child process, which passes back what it
    // read through an anonymous file; the first half is read here meanwhile.
    size_t shared = work.size() >= sharedFrom ? work.size() / 2 : work.size();
    Fd passing;
    pid_t child = -1;
    if (shared < work.size()) {
        passing = Fd(::memfd_create("tovrin-index", MFD_CLOEXEC));
        if (passing) child = ::fork();
        if (child == 0) {
            std::string buffer;
            bool ok = true;
            for (size_t k = shared; k < work.size() && ok; ++k) {
                Derived derived;
                bool present = derive(work[k], derived);
                Passed passed{derived.id, present ? derived.flags : UINT32_MAX, derived.span, uint32_t(derived.events.size()),
                              uint32_t(derived.todo.size()), uint32_t(derived.text.size())};
                buffer.append(reinterpret_cast<const char*>(&passed), sizeof passed);
                buffer += derived.events + derived.todo + derived.text;
                if (buffer.size() >= (1 << 20)) ok = writeAll(passing.get(), buffer), buffer.clear();
            }
            ok = ok && writeAll(passing.get(), buffer);
            ::_exit(ok ? 0 : 1);
        }
        if (child < 0) shared = work.size();
    }
    for (size_t k = 0; k < shared; ++k) {
        Derived derived;
        if (derive(work[k], derived)) put(work[k], derived);
        else gone[work[k]] = true;
    }
    if (child > 0) {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        uint64_t offset = 0;
        size_t k = shared;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            for (; k < work.size(); ++k) {
                Passed passed{};
                if (!readExactly(passing.get(), reinterpret_cast<char*>(&passed), sizeof passed, offset)) break;
                Derived derived;
                derived.id = passed.id, derived.flags = passed.flags, derived.span = passed.span;
                derived.events.resize(passed.eventsSize);
                derived.todo.resize(passed.todoSize);
                derived.text.resize(passed.textSize);
                if (!readExactly(passing.get(), derived.events.data(), passed.eventsSize, offset) ||
                    !readExactly(passing.get(), derived.todo.data(), passed.todoSize, offset) ||
                    !readExactly(passing.get(), derived.text.data(), passed.textSize, offset))
                    break;
                if (passed.flags == UINT32_MAX) gone[work[k]] = true;
                else put(work[k], derived);
            }
        }
        for (; k < work.size(); ++k) {  // whatever the child did not finish
            Derived derived;
            if (derive(work[k], derived)) put(work[k], derived);
            else gone[work[k]] = true;
        }
    }

    // The tables, in name order.
    std::string records, spans, names;
    uint64_t racy = 0, count = 0;
    for (size_t i = 0; i < plans.size(); ++i) {
        if (gone[i]) continue;
        const Built& item = built[i];
        Record record{};
        record.ino = item.id.ino, record.size = item.id.size, record.mtime = item.id.mtime, record.ctime = item.id.ctime;
        record.blobOffset = item.offset;
        record.eventsSize = item.eventsSize, record.todoSize = item.todoSize, record.textSize = item.textSize;
        record.nameOffset = uint32_t(names.size()), record.nameSize = uint32_t(plans[i].name.size());
        record.flags = item.flags;
        record.blobHash = item.blobHash;
        record.check = hashBytes(plans[i].name, hashOf(record));
        names += plans[i].name;
        records.append(reinterpret_cast<const char*>(&record), sizeof record);
        spans.append(reinterpret_cast<const char*>(&item.span), sizeof item.span);
        racy += (item.flags & readable) && !(item.flags & trusted);
        ++count;
    }
    std::string relative = collection.account->dir + "/" + collection.dir;
    Header fresh{};
    std::copy(std::begin(magic), std::end(magic), fresh.magic);
    fresh.version = formatVersion;
    fresh.listingTrusted = settled(nanoseconds(dirInfo.st_mtim), nanoseconds(dirInfo.st_ctim), listedAt);
    fresh.code = env.code, fresh.tzdata = env.tzdata, fresh.zone = env.zone;
    fresh.addresses = place.addresses, fresh.path = place.path;
    fresh.dirDev = uint64_t(dirInfo.st_dev), fresh.dirIno = uint64_t(dirInfo.st_ino);
    fresh.dirMtime = nanoseconds(dirInfo.st_mtim), fresh.dirCtime = nanoseconds(dirInfo.st_ctim);
    fresh.horizonStart = env.horizonStart.time_since_epoch().count();
    fresh.horizonEnd = env.horizonEnd.time_since_epoch().count();
    fresh.items = count, fresh.racy = racy;
    fresh.collectionOffset = sink.table(relative, 1), fresh.collectionSize = relative.size();
    fresh.recordsOffset = sink.table(records, 8);
    fresh.spansOffset = sink.table(spans, 8);
    fresh.namesOffset = sink.table(names, 1), fresh.namesSize = names.size();
    fresh.size = sink.end();
    fresh.spansHash = hashBytes(spans);
    fresh.check = hashOf(fresh);
    if (!sink.finish(fresh)) return false;

    bool created = !place.map;
    if (::rename(temporary.c_str(), place.file.c_str()) == 0) {
        unlinkTemporary.path.clear();
        if (created) removeLeftovers();
    }
    place.map = Mapped::open(std::move(out));
    return place.map != nullptr;
}

// What a query included: the items whose files are looked at again before its answer stands.
struct Index::Included {
    const Mapped& map;
    std::vector<std::string> names;
    std::vector<FileId> ids;

    void add(const Record& record) {
        names.emplace_back(map.name(record));
        ids.push_back(record.id());
    }
};

bool Index::answer(const Collection& collection, const std::function<bool(Included&)>& query) {
    auto place = this->place(collection);
    if (!place) return false;
    // Items found changed since they were indexed are read again, and a
    // damaged index is rebuilt; each at most once.
    for (int attempt = 0; attempt < 3; ++attempt) {
        Included included{*place->map, {}, {}};
        if (!query(included)) {
            if (!rebuild(*place)) return false;
            continue;
        }
        std::vector<std::string> changed = changedOf(place->dir.get(), included.names, included.ids);
        if (changed.empty()) return true;
        if (!refresh(*place, changed)) return false;
    }
    return false;
}

bool Index::events(const Collection& collection, const Calendar& calendar, Instant start, Instant end,
                   std::vector<Event>& out) {
    const Environment& env = *environment_;
    bool inHorizon = start >= env.horizonStart && end <= env.horizonEnd;
    int32_t firstDay = dayOf(start), lastDay = dayOf(end);
    std::vector<Event> found;
    bool answered = answer(collection, [&](Included& included) {
        const Mapped& map = included.map;
        found.clear();
        for (size_t i = 0; i < map.items(); ++i) {
            const Record& record = map.record(i);
            Span span = map.span(i);
            bool kept = (record.flags & eventsAll) || ((record.flags & eventsHorizon) && inHorizon);
            bool read = (record.flags & eventsText) || ((record.flags & eventsHorizon) && !inHorizon);
            bool unreadable = !(record.flags & readable);  // looked at again, in case it can be read now
            if (!unreadable && !read && !(kept && span.first <= lastDay && span.last >= firstDay)) continue;
            if (!map.whole(record)) return false;
            included.add(record);
            if (unreadable) continue;
            auto blob = map.blob(record);
            if (!blob) return false;
            std::string identifier = identifierOf(collection, included.names.back());
            if (read) readEvents(std::string(blob->text), collection, calendar, identifier, start, end, found);
            else if (!decodeEvents(blob->events, identifier, calendar, start, end, found)) return false;
        }
        return true;
    });
    if (answered) std::move(found.begin(), found.end(), std::back_inserter(out));
    return answered;
}

bool Index::todos(const Collection& collection, std::vector<TodoItem>& out) {
    std::vector<TodoItem> found;
    bool answered = answer(collection, [&](Included& included) {
        const Mapped& map = included.map;
        found.clear();
        for (size_t i = 0; i < map.items(); ++i) {
            const Record& record = map.record(i);
            bool unreadable = !(record.flags & readable);
            if (!unreadable && !(record.flags & (todoKept | todoText))) continue;
            if (!map.whole(record)) return false;
            included.add(record);
            if (unreadable) continue;
            auto blob = map.blob(record);
            if (!blob) return false;
            TodoItem& item = found.emplace_back();
            item.identifier = identifierOf(collection, included.names.back());
            if (record.flags & todoKept) item.encoded = blob->todo;
            else item.text = blob->text;
        }
        return true;
    });
    if (answered) std::move(found.begin(), found.end(), std::back_inserter(out));
    return answered;
}

bool Index::rebuild(Place& place) {
    place.map.reset();
    return refresh(place, {});
}

}  // namespace ek::vdir
