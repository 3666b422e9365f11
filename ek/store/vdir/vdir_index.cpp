#include "ek/store/vdir/vdir_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <link.h>
#include <malloc.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "ek/store/vdir/vdir_bytes.h"
#include "ek/store/vdir/vdir_files.h"
#include "ek/store/vdir/vdir_index_file.h"
#include "ek/store/vdir/vdir_item.h"
#include "ek/store/vdir/vdir_store.h"

namespace ek::vdir {
namespace fs = std::filesystem;
using namespace indexfile;

namespace {

// A timestamp is trusted only once it lies this far before the moment it was
// seen: a change within the same clock tick leaves it as it was, and some
// file systems keep whole seconds, or two.
constexpr int64_t racyNanoseconds = 2'000'000'000;

// An item with more occurrences than this is read afresh at every query.
constexpr size_t keptOccurrences = 4000;

// The reader walks a series from its start up to a fixed number of steps
// before a window, so a series begun centuries before the horizon may give a
// window inside it other occurrences than the horizon: it is read afresh.
constexpr int yearsWalkedBack = 250;

// Looking at or reading this many files or more is shared by threads, one for each so many.
constexpr size_t sharedFrom = 500;

constexpr int64_t nanosecondsPerSecond = 1'000'000'000;

int64_t nanoseconds(const timespec& time) { return int64_t(time.tv_sec) * nanosecondsPerSecond + time.tv_nsec; }

int64_t clockNow() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds(now);
}

FileId idOf(const struct stat& info) {
    return {uint64_t(info.st_ino), uint64_t(info.st_size), nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)};
}

// Whether timestamps seen at `seenAt` are old enough that any later change must move them.
bool settled(int64_t mtime, int64_t ctime, int64_t seenAt) { return std::max(mtime, ctime) < seenAt - racyNanoseconds; }

int64_t seconds(Instant instant) { return instant.time_since_epoch().count(); }
Instant instant(int64_t seconds) { return Instant{std::chrono::seconds{seconds}}; }

Instant startOfYear(int year) {
    using namespace std::chrono;
    return Instant{sys_days{std::chrono::year{year} / January / 1}.time_since_epoch()};
}

// The window that holds every occurrence of a single event.
const Instant allTimeStart = startOfYear(1);
const Instant allTimeEnd = startOfYear(10000);

int yearOf(Instant instant) {
    return int(std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(instant)}.year());
}

// The whole months around a window, a month before and two after: the days
// for which a series keeps its occurrences, so that the windows near it
// (the next week, the rest of the month) find them too.
std::pair<Instant, Instant> monthsAround(Instant start, Instant end) {
    using namespace std::chrono;
    auto month = [](Instant at) {
        year_month_day day{floor<days>(at)};
        return day.year() / day.month();
    };
    auto first = [](year_month month) { return Instant{sys_days{month / 1}.time_since_epoch()}; };
    return {std::max(first(month(start) - months{1}), allTimeStart), std::min(first(month(end) + months{3}), allTimeEnd)};
}

// ---- What an item's text holds, judged from its lines ------------------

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

bool oneOf(std::string_view name, std::initializer_list<std::string_view> names) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view one) { return equalIgnoringCase(name, one); });
}

// Calls `each` with every content line, unfolded, without its line end.
template <typename Each>
void forEachLine(std::string_view text, Each each) {
    // A line ends in CR LF, LF or a lone CR, as libical reads them.
    auto physical = [&text](size_t at) {
        size_t end = std::min(text.find_first_of("\r\n", at), text.size());
        std::string_view line = text.substr(at, end - at);
        size_t next = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
        return std::pair{line, next};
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
    std::string_view name = line.substr(0, nameEnd);
    while (name.ends_with(' ') || name.ends_with('\t')) name.remove_suffix(1);  // libical reads "RRULE :" as an RRULE
    bool quoted = false;
    size_t colon = nameEnd;
    for (; colon < line.size(); ++colon) {
        if (line[colon] == '"') quoted = !quoted;
        else if (line[colon] == ':' && !quoted) break;
    }
    return {name, line.substr(nameEnd, colon - nameEnd),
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

// Properties whose values are text, never times.
bool isTextProperty(std::string_view name) {
    return oneOf(name, {"SUMMARY", "DESCRIPTION", "LOCATION", "COMMENT", "CONTACT", "CATEGORIES", "RESOURCES", "UID", "URL",
                        "ATTENDEE", "ORGANIZER", "RELATED-TO", "ATTACH", "PRODID", "VERSION", "STATUS", "CLASS",
                        "TRANSP", "SEQUENCE", "PRIORITY", "PERCENT-COMPLETE", "GEO", "REQUEST-STATUS", "DURATION",
                        "BEGIN", "END"});
}

// The UTC day of a value's leading date, or nothing when it does not start with one.
std::optional<int32_t> dayOfValue(std::string_view value) {
    using namespace std::chrono;
    if (value.size() < 8 || !std::all_of(value.begin(), value.begin() + 8, isDigit)) return std::nullopt;
    auto number = [&](size_t at, size_t size) { return std::stoi(std::string(value.substr(at, size))); };
    year_month_day date{year{number(0, 4)}, month{unsigned(number(4, 2))}, day{unsigned(number(6, 2))}};
    if (!date.ok()) return std::nullopt;
    return int32_t(sys_days{date}.time_since_epoch().count());
}

// What an item's text holds, judged from its lines without reading it into
// values: conservative, so that where it errs, it errs towards reading.
struct Scan {
    bool events = false, todo = false;  // may hold a VEVENT, a VTODO
    bool series = false;                // recurrence rules, dates or overrides
    bool floating = false;              // a date, or a date-time neither in UTC nor with a zone
    std::vector<std::string> zones;     // the TZIDs of its date-times, to be looked up
    int32_t first = INT32_MIN, last = INT32_MAX;  // the UTC days it may touch, without recurrence
    int earliestYear = 10000;           // of any DTSTART
};

// Adds the dates of a time value to the scan: whether one floats, and which zones they name.
void scanTimes(const Line& line, Scan& scan) {
    std::string_view value = line.value;
    for (size_t at = 0; at < value.size(); ++at) {
        if (!isDigit(value[at]) || (at > 0 && isDigit(value[at - 1]))) continue;
        size_t digits = 0;
        while (at + digits < value.size() && isDigit(value[at + digits])) ++digits;
        size_t after = at + digits;
        at = after;
        // The extended form (2025-03-01, 2025-03-01T10:00:00), which libical
        // also reads, is taken as floating whatever follows.
        if (digits == 4 && after + 1 < value.size() && value[after] == '-' && isDigit(value[after + 1])) scan.floating = true;
        if (digits != 8) continue;
        bool time = after + 7 <= value.size() && (value[after] == 'T' || value[after] == 't') &&
                    std::all_of(value.begin() + after + 1, value.begin() + after + 7, isDigit);
        if (!time) {  // a date: local midnight
            scan.floating = true;
            continue;
        }
        at = after + 7;
        if (at < value.size() && (value[at] == 'Z' || value[at] == 'z')) continue;
        std::string_view tzid = parameter(line.parameters, "TZID");
        if (tzid.empty()) scan.floating = true;
        else if (std::find(scan.zones.begin(), scan.zones.end(), tzid) == scan.zones.end()) scan.zones.emplace_back(tzid);
    }
}

Scan scanText(std::string_view text) {
    Scan scan;
    int inZone = 0;
    bool unbounded = false;
    int32_t first = INT32_MAX, last = INT32_MIN;
    forEachLine(text, [&](std::string_view content) {
        // Any line naming a component may begin it, folded anywhere.
        scan.events = scan.events || containsIgnoringCase(content, "VEVENT");
        scan.todo = scan.todo || containsIgnoringCase(content, "VTODO");
        Line line = split(content);
        bool begin = equalIgnoringCase(line.name, "BEGIN"), end = equalIgnoringCase(line.name, "END");
        if ((begin || end) && equalIgnoringCase(line.value, "VTIMEZONE")) inZone += begin ? 1 : -1;
        if (inZone > 0) return;
        if (oneOf(line.name, {"RRULE", "RDATE", "EXRULE", "EXDATE", "RECURRENCE-ID"})) scan.series = true;
        if (equalIgnoringCase(line.name, "DURATION")) unbounded = true;
        bool start = equalIgnoringCase(line.name, "DTSTART");
        if (start || equalIgnoringCase(line.name, "DTEND")) {
            if (auto day = dayOfValue(line.value)) {
                first = std::min(first, *day);
                last = std::max(last, *day);
                if (start) scan.earliestYear = std::min(scan.earliestYear, std::stoi(std::string(line.value.substr(0, 4))));
            } else {
                unbounded = true;
            }
        }
        if (!isTextProperty(line.name)) scanTimes(line, scan);
    });
    // Local days lie within two days of UTC days in any zone.
    if (!unbounded && !scan.series && first <= last) scan.first = first - 2, scan.last = last + 2;
    return scan;
}

// ---- Identities of the program and the time zones ----------------------

// The build IDs of the program and every library it runs with, and what
// tells the code that reads items and its libraries where the program loads
// them only when needed: a new build or an upgraded library reads items afresh.
uint64_t codeIdentity() {
    uint64_t hash = formatVersion;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            if (cameWithReading(*info)) return 1;  // it and what follows it came with the module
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
    return hashBytes(std::to_string(readingIdentity()), hash);
}

// Follows links, unlike the store's own reads: /etc/localtime is one.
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

// Whether the C library takes the bytes for a zone file: the checks its
// reader makes before it takes one. Were these laxer than its own, two zones
// it reads from TZ could look like one; stricter, one zone would merely look
// like two.
bool isZoneFile(std::string_view bytes) {
    constexpr uint64_t headerSize = 44;  // "TZif", a version, 15 bytes unused, six counts
    struct Counts {
        uint64_t isUt, isStd, leaps, times, types, chars;
    };
    auto header = [&bytes](uint64_t at) -> std::optional<Counts> {
        if (at > bytes.size() || bytes.size() - at < headerSize || bytes.substr(at, 4) != "TZif") return std::nullopt;
        auto count = [&](int i) {
            const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at + 20 + 4 * i);
            return uint64_t(p[0]) << 24 | uint64_t(p[1]) << 16 | uint64_t(p[2]) << 8 | uint64_t(p[3]);
        };
        Counts counts{count(0), count(1), count(2), count(3), count(4), count(5)};
        if (counts.isUt > counts.types || counts.isStd > counts.types) return std::nullopt;
        return counts;
    };
    auto counts = header(0);
    if (!counts) return false;
    uint64_t at = headerSize, width = 4;
    if (bytes[4] != '\0') {  // from version 2, the data with 64-bit times follows the 32-bit
        at += counts->times * 5 + counts->types * 6 + counts->chars + counts->leaps * 8 + counts->isStd + counts->isUt;
        counts = header(at);
        if (!counts) return false;
        at += headerSize, width = 8;
    }
    const Counts& c = *counts;
    uint64_t data = c.times * (width + 1) + c.types * 6 + c.chars, rest = bytes.size() - at;
    uint64_t needed = data + c.leaps * (width + 4) + c.isStd + c.isUt + (width == 8 ? 2 : 0);  // and a rule after a newline
    if (c.types == 0 || rest < needed) return false;
    const auto* indices = reinterpret_cast<const unsigned char*>(bytes.data() + at + c.times * width);
    for (uint64_t i = 0; i < c.times; ++i) {
        if (indices[i] >= c.types) return false;
    }
    const unsigned char* types = indices + c.times;
    for (uint64_t i = 0; i < c.types; ++i) {
        if (types[6 * i + 4] > 1 || types[6 * i + 5] > c.chars) return false;  // daylight flag, name
    }
    return true;
}

// The local time zone by what it is, not what it is called: the contents of
// the zone file TZ names (or /etc/localtime), as the C library finds it. Where
// that is no zone file, the library reads TZ as a POSIX rule (UTC when there
// is none), which takes its daylight-saving changes from the posixrules file
// when it names no dates of its own: the rule and that file are the zone.
uint64_t localZoneIdentity() {
    const char* tz = std::getenv("TZ");
    std::string name = !tz ? "/etc/localtime" : *tz ? tz : "Universal";
    if (name.starts_with(':')) name.erase(0, 1);
    auto inZoneFolder = [](const std::string& file) {
        if (file.starts_with('/')) return file;
        std::string dir = environment("TZDIR");
        return (dir.empty() ? std::string("/usr/share/zoneinfo") : dir) + "/" + file;
    };
    auto text = name.empty() ? std::nullopt : readWhole(inZoneFolder(name));
    if (text && isZoneFile(*text)) return hashBytes(*text, 1) | 1;
    std::string rules = readWhole(inZoneFolder("posixrules")).value_or("");
    return hashBytes(tz ? name : std::string(), hashBytes(rules, 2)) | 1;  // never 0, the zone of nothing read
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

// ---- The index's folders ----------------------------------------------

// Says on standard error why a run goes without the index, when
// TOVRIN_EK_INDEX_DEBUG asks: a run that succeeds says nothing there otherwise.
void explain(const std::string& why) {
    static const bool asked = !environment("TOVRIN_EK_INDEX_DEBUG").empty();
    if (!asked) return;
    std::string line = "tovrin-ek: index: " + why + "\n";
    [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

// Opens a folder of the index, `name` in the folder open at `at`, when it is
// one the index may live in: a real directory (a link is not followed), this
// user's own, that neither group nor others may change.
Fd openFolder(int at, const std::string& name, const std::string& shown) {
    Fd fd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    int error = errno;
    struct stat info {};
    if (!fd) {
        bool found = ::fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
        explain(shown + ": " + (found && S_ISLNK(info.st_mode)  ? "a symbolic link"
                                : found && !S_ISDIR(info.st_mode) ? "not a folder"
                                                                  : std::strerror(error)));
        return {};
    }
    if (::fstat(fd.get(), &info) != 0) return {};
    if (info.st_uid != ::geteuid()) {
        explain(shown + ": owned by user " + std::to_string(info.st_uid) + ", not by this one (" +
                std::to_string(::geteuid()) + ")");
        return {};
    }
    if (info.st_mode & (S_IWGRP | S_IWOTH)) {
        explain(shown + ": writable by group or others");
        return {};
    }
    return fd;
}

bool isHex(std::string_view text) {
    return text.size() == 16 &&
           std::all_of(text.begin(), text.end(), [](char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); });
}

// What the index makes in a store's folder, told by the name.
enum class Made { nothing, index, pack, temporary, store, zones };

Made madeOf(std::string_view name) {
    auto alphanumeric = [](char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (name == "store") return Made::store;
    if (name == "zones") return Made::zones;
    if (name.size() == 22 && name.ends_with(".index") && isHex(name.substr(0, 16))) return Made::index;
    if (name.size() == 39 && name.ends_with(".texts") && isHex(name.substr(0, 16)) && name[16] == '-' &&
        isHex(name.substr(17, 16)))
        return Made::pack;
    if (name.size() == 11 && name.starts_with(".tmp-") && std::all_of(name.begin() + 5, name.end(), alphanumeric))
        return Made::temporary;
    return Made::nothing;
}

// Whether the named entry of the folder open at `dir` is a regular file of this user's.
bool ownFile(int dir, const std::string& name, struct stat& info) {
    return ::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
           info.st_uid == ::geteuid();
}

std::vector<std::string> namesIn(int dir) {
    std::vector<std::string> names;
    int listed = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return names;
    DIR* listing = ::fdopendir(listed);
    if (!listing) {
        ::close(listed);
        return names;
    }
    while (const dirent* entry = ::readdir(listing)) names.emplace_back(entry->d_name);
    ::closedir(listing);
    return names;
}

// A small file of the index's, not through a link.
std::optional<std::string> readAt(int dir, const char* name) {
    Fd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    char buffer[4096];
    ssize_t n = fd ? ::read(fd.get(), buffer, sizeof buffer) : -1;
    if (n < 0) return std::nullopt;
    return std::string(buffer, size_t(n));
}

// ---- Item files --------------------------------------------------------

// The item files of a directory as the store reads them: regular files named
// *.ics, no dot-files; in byte order.
struct Listing {
    std::vector<char> bytes;  // the names, each ended by a NUL; moved, a vector keeps its place
    std::vector<std::string_view> names;  // into bytes
};

std::optional<Listing> listItems(int dirFd) {
    Listing listing;
    // The directory's size bounds its names on most file systems: room made
    // once, where growing would leave copies behind in a large directory.
    struct stat info {};
    if (::fstat(dirFd, &info) == 0) listing.bytes.reserve(size_t(std::clamp<off_t>(info.st_size, 0, 64 << 20)));
    size_t count = 0;
    bool listed = forEachItemName(dirFd, [&](std::string_view name) {
        listing.bytes.insert(listing.bytes.end(), name.begin(), name.end());
        listing.bytes.push_back('\0');
        ++count;
    });
    if (!listed) return std::nullopt;
    listing.names.reserve(count);
    for (size_t at = 0; at < listing.bytes.size(); at += listing.names.back().size() + 1)
        listing.names.emplace_back(listing.bytes.data() + at);
    sortNames(listing.names);
    return listing;
}

// Runs work(dir, i) for every i below count, `dir` open at the folder
// `dirFd` is: on more threads when there are many, as looking up names and
// reading files is mostly the kernel's work, which the cores share well. A
// thread for every so many files, as far as the machine has cores (two at
// least), eight at most: a thread costs what a few hundred lookups do, and
// beyond eight they mostly wait on each other in the file system. Each thread
// opens the folder for itself: threads that share one open folder contend
// for it at every lookup. This thread does `first` before it joins in.
template <typename Work, typename First = void (*)()>
void shared(int dirFd, size_t count, Work work, First first = [] {}) {
    constexpr size_t block = 64, most = 8;
    std::atomic<size_t> next = 0;
    auto part = [&](int dir) {
        for (size_t from; (from = next.fetch_add(block)) < count;) {
            for (size_t i = from; i < std::min(from + block, count); ++i) work(dir, i);
        }
    };
    size_t threads = 1;
    if (count >= sharedFrom) {
        static const size_t cores = std::thread::hardware_concurrency();  // reads a file: asked once, and only here
        threads = std::clamp(count / sharedFrom, size_t(2), std::max(size_t(2), std::min(cores, most)));
    }
    std::vector<std::jthread> others;
    others.reserve(threads - 1);
    while (others.size() < threads - 1) {
        others.emplace_back([&] {
            Fd own(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            part(own ? own.get() : dirFd);
        });
    }
    first();
    part(dirFd);
}

// The identity of the named file, or nothing where there is no regular file.
std::optional<FileId> identity(int dirFd, std::string_view name) {
    char file[NAME_MAX + 1] = {};  // a longer name names no file
    if (name.size() <= NAME_MAX) std::copy(name.begin(), name.end(), file);
    struct stat info {};
    if (::fstatat(dirFd, file, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return idOf(info);
}

// Whether the named file can be opened for reading now.
bool opens(int dirFd, std::string_view name) {
    return bool(Fd(::openat(dirFd, std::string(name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)));
}

// An item's identifier from its collection's, with the slash (`prefix`).
std::string identifierOf(std::string_view prefix, std::string_view name) {
    std::string identifier;
    identifier.reserve(prefix.size() + name.size() - 4);
    identifier.append(prefix).append(name.substr(0, name.size() - 4));  // less ".ics"
    return identifier;
}

// An item file as read: its identity, whether it could be read and its
// timestamps trusted, and its text. Nothing when it is no longer a regular file.
struct Read {
    FileId id;
    uint32_t flags = 0;
    std::string text;
};

std::optional<Read> readItemFile(int dirFd, std::string_view file) {
    Read read;
    int64_t seenAt = clockNow();
    std::string name(file);  // as the kernel takes it
    Fd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat before {}, after {};
    if (!fd) {
        // A file that cannot be opened is no item, but stays listed, looked at again on every run.
        if (::fstatat(dirFd, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(before.st_mode))
            return std::nullopt;
        read.id = idOf(before);
        return read;
    }
    if (::fstat(fd.get(), &before) != 0 || !S_ISREG(before.st_mode)) return std::nullopt;
    read.text.reserve(size_t(before.st_size));
    char buffer[65536];
    bool ok = true;
    for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        read.text.append(buffer, size_t(n));
    }
    read.id = idOf(before);
    bool steady = ::fstat(fd.get(), &after) == 0 && idOf(after) == read.id;
    if (ok) read.flags |= readable;
    if (steady && settled(read.id.mtime, read.id.ctime, seenAt)) read.flags |= trusted;
    return read;
}

// Whether an item must keep its text: for what is still to be read, or read
// afresh at queries, in another zone or for other days.
bool needsText(uint32_t flags) {
    Events events = eventsOf(flags);
    Todo todo = todoOf(flags);
    return (flags & (series | zoneDependent)) || events == Events::pending || events == Events::always ||
           todo == Todo::pending || todo == Todo::always;
}

// The values an item keeps from another local zone are read again.
uint32_t rezoned(uint32_t flags, uint64_t recordZone, uint64_t zone) {
    if (!(flags & zoneDependent) || recordZone == zone) return flags;
    Events events = eventsOf(flags) == Events::all || eventsOf(flags) == Events::horizon ? Events::pending : eventsOf(flags);
    return withStates(flags, events, todoOf(flags) == Todo::kept ? Todo::pending : todoOf(flags));
}

// What the index holds of a to-do, by what encodedTodo() made of it.
Todo todoState(const std::optional<std::string>& encoded) {
    return !encoded ? Todo::none : encoded->empty() ? Todo::always : Todo::kept;
}

// The flags of an item whose to-do encodedTodo() has just made.
uint32_t withTodo(uint32_t flags, const std::optional<std::string>& encoded) {
    flags = withStates(flags, eventsOf(flags), todoState(encoded)) & ~uint32_t(finished);
    return todoOf(flags) == Todo::kept && encodedTodoFinished(*encoded) ? flags | finished : flags;
}

bool touches(const Entry& entry, int32_t firstDay, int32_t lastDay, int32_t slack) {
    return int64_t(entry.first) - slack <= lastDay && int64_t(entry.last) + slack >= firstDay;
}

}  // namespace

struct Index::Environment {
    uint64_t code = 0;    // this program and the libraries it runs with
    uint64_t tzdata = 0;  // the time zone database
    uint64_t zone = 0;    // the local time zone
    // Which zone names the reader knows, as knowsZone() told this run or the
    // file "zones" tells of earlier runs of the same program and zone database.
    std::map<std::string, bool, std::less<>> zones;
    std::string zonesFile;  // as read
    bool zonesRead = false, zonesAdded = false;
};

// What a query asks for; a refresh reads into values at once what it needs.
struct Index::Want {
    enum Need { events, todos, kinds } need = events;  // the events in [start, end), the to-dos, or neither
    Instant start, end;
};

// One collection while a query runs: its directory and its index file.
struct Index::Place {
    const Collection* collection = nullptr;
    Fd dir;
    std::string file;  // its index file's name
    uint64_t path = 0, addresses = 0;
    std::unique_ptr<Mapped> map;
};

// What a query included: the items whose files are looked at again before
// its answer stands; and what it read anew, to be kept.
struct Index::Included {
    explicit Included(const Mapped& map) : map(map) {}

    const Mapped& map;
    struct Look {
        size_t item;
        std::string_view name;  // in the map
        FileId id;
        bool unreadable = false;  // could not be read: it counts as changed once it can be
    };
    std::vector<Look> looks;
    std::map<size_t, Update> updates;  // by item
    // Has the files of the items included so far looked at on the other
    // thread while `rest` of the query runs on this one; gives what rest gives.
    std::function<bool(const std::function<bool()>& rest)> lookWhile;
    // The looks that `rest` found to add nothing to the answer after all, as
    // it finds them: their files need not be looked at.
    std::unique_ptr<std::atomic<bool>[]> drops;
    size_t dropsCount = 0;

    size_t add(size_t item, const Record& record, bool unreadable) {
        looks.push_back({item, map.name(record), record.id(), unreadable});
        return looks.size() - 1;
    }
    void drop(size_t look) {
        if (look < dropsCount) drops[look].store(true, std::memory_order_relaxed);
    }
    bool dropped(size_t look) const { return look < dropsCount && drops[look].load(std::memory_order_relaxed); }
};

namespace {

bool sameOrigin(const Header& header, const Index::Place& place, uint64_t code, uint64_t tzdata) {
    return header.code == code && header.tzdata == tzdata && header.path == place.path &&
           header.addresses == place.addresses && header.user == uint64_t(::geteuid());
}

bool sameDirectory(const Header& header, const struct stat& info) {
    return header.dirDev == uint64_t(info.st_dev) && header.dirIno == uint64_t(info.st_ino) &&
           header.dirMtime == nanoseconds(info.st_mtim) && header.dirCtime == nanoseconds(info.st_ctim);
}


// An item's events read into values for a window: every occurrence of a
// single event; of a series, those in the months around the window and
// around every window before (`kept`).
struct EventsRead {
    Update update;
    bool kept = false;  // false: too many to keep, read the text at every query
};

EventsRead readEventsFor(const std::string& text, const Collection& collection, uint32_t flags, int32_t earliestYear,
                         std::optional<std::pair<Instant, Instant>> kept, Instant start, Instant end, uint64_t zone) {
    bool isSeries = flags & series;
    Instant from = allTimeStart, to = allTimeEnd;
    if (isSeries) {
        std::tie(from, to) = monthsAround(start, end);
        if (kept) from = std::min(from, kept->first), to = std::max(to, kept->second);
    }
    std::vector<Event> events;
    bool within = true;
    readEvents(text, collection, Calendar{}, std::string(), from, to, events, &within);
    EventsRead read;
    Update& update = read.update;
    update.zone = zone;
    bool walkedFar = !within || (isSeries && earliestYear < yearOf(from) - yearsWalkedBack);
    read.kept = events.size() <= keptOccurrences && !walkedFar && encodeEvents(events, update.events, update.entry);
    if (!read.kept) {
        update.events.clear();
        update.entry.first = INT32_MIN, update.entry.last = INT32_MAX;
        update.entry.flags = withStates(flags, Events::always, todoOf(flags));
    } else {
        update.entry.flags = withStates(flags, isSeries ? Events::horizon : Events::all, todoOf(flags));
        if (isSeries) update.horizonStart = seconds(from), update.horizonEnd = seconds(to);
    }
    return read;
}

// Whether a series can keep occurrences for the window at all.
bool keepable(uint32_t flags, Instant start, Instant end) {
    return !(flags & series) || (start >= allTimeStart && end <= allTimeEnd);
}

// Every item of a directory in name order, as a refresh finds it: its old
// record where that stands, else to be read. Their names lie in the old index
// or in the listing's bytes, when the directory was listed.
struct Plans {
    std::vector<Item> items;
    std::optional<Listing> listing;

    void listed() { std::vector<std::string_view>().swap(listing->names); }  // the bytes serve
};

// A directory listed anew: every item to be read.
std::optional<Plans> planAnew(int dirFd) {
    Plans plans;
    plans.listing = listItems(dirFd);
    if (!plans.listing) return std::nullopt;
    plans.items.resize(plans.listing->names.size());
    for (size_t i = 0; i < plans.items.size(); ++i) plans.items[i].name = plans.listing->names[i];
    plans.listed();
    return plans;
}

// The items of an old index file by their place in it, each record checked
// once, in the file's order: a large file's pages can go as soon as they are
// read, as the writer reads them again in that order. The entries are
// copied whole.
struct OldItems {
    const Mapped& map;
    std::vector<Entry> entries;
    std::vector<const Record*> records;
    std::vector<std::string_view> names;

    explicit OldItems(const Mapped& map) : map(map), entries(map.items()), records(map.items()), names(map.items()) {}
    // False when a chunk of entries is damaged.
    bool readEntries() {
        for (size_t c = 0; c < map.chunks(); ++c) {
            auto chunk = map.entries(c);
            if (!chunk) return false;
            std::copy(chunk->first, chunk->first + chunk->second, entries.begin() + map.chunk(c).begin);
        }
        return true;
    }
    // False when the record of the item at i in the file is damaged.
    bool check(size_t i) {
        records[i] = map.record(i);
        if (!records[i]) return false;
        names[i] = map.name(*records[i]);
        releaseBehind(&map, i, records[i]);
        return true;
    }
    Item item(size_t i) const { return Item{names[i], entries[i], records[i]}; }
};

// A listing that stands keeps its items, but those seen too recently, the
// unreadable and the ones found `changed` are looked at again. Nothing when
// the old index is damaged.
std::optional<Plans> planStanding(OldItems& old, int dirFd, const std::vector<std::string>& changed) {
    if (!old.map.orderWhole() || !old.readEntries()) return std::nullopt;
    for (size_t i = 0; i < old.map.items(); ++i) {
        if (!old.check(i)) return std::nullopt;
    }
    Plans plans;
    std::vector<size_t> looked;
    for (size_t k = 0; k < old.map.items(); ++k) {
        const Item& item = plans.items.emplace_back(old.item(old.map.byName(k)));
        if (!(item.entry.flags & trusted) || !(item.entry.flags & readable) ||
            std::find(changed.begin(), changed.end(), item.name) != changed.end())
            looked.push_back(plans.items.size() - 1);
    }
    std::vector<std::optional<FileId>> ids(looked.size());
    shared(dirFd, looked.size(), [&](int dir, size_t j) { ids[j] = identity(dir, plans.items[looked[j]].name); });
    for (size_t j = 0; j < looked.size(); ++j) {
        Item& item = plans.items[looked[j]];
        if (!ids[j]) item.name = {};  // gone, or no longer a regular file
        else if (*ids[j] != item.record->id() || !(item.entry.flags & trusted)) item.record = nullptr;
    }
    std::erase_if(plans.items, [](const Item& item) { return item.name.empty(); });
    return plans;
}

// A listing made anew: every old item is looked at again, on the other
// thread while this one lists the directory, which then tells the items that
// are still there. Nothing when the old index is damaged or the directory
// cannot be listed.
std::optional<Plans> planRelisted(OldItems& old, int dirFd) {
    if (!old.map.orderWhole()) return std::nullopt;
    size_t count = old.map.items();
    // Each file as found: gone (or no longer a regular file), changed or the same;
    // told while its record is at hand.
    enum Seen : uint8_t { gone, changed, same };
    std::vector<Seen> seen(count);
    bool whole = false;
    Plans plans;
    shared(
        dirFd, count,
        [&](int dir, size_t i) {
            if (!old.check(i)) return;
            auto id = identity(dir, old.names[i]);
            seen[i] = !id ? gone : *id == old.records[i]->id() ? same : changed;
        },
        [&] { whole = old.readEntries(), plans.listing = listItems(dirFd); });
    if (!whole || std::find(old.records.begin(), old.records.end(), nullptr) != old.records.end()) return std::nullopt;
    if (!plans.listing) return std::nullopt;
    plans.items.reserve(plans.listing->names.size());
    size_t k = 0;  // in the old items' name order
    for (std::string_view name : plans.listing->names) {
        while (k < count && old.names[old.map.byName(k)] < name) ++k;
        size_t i = k < count ? old.map.byName(k) : 0;
        if (k == count || old.names[i] != name) {
            plans.items.push_back(Item{name});
        } else if (seen[i] != gone) {
            Item& item = plans.items.emplace_back(old.item(i));
            if (seen[i] != same || !(item.entry.flags & trusted)) item.record = nullptr;
        }
    }
    plans.listed();
    return plans;
}

}  // namespace

// A file to write a new index file into, beside the old; removed unless published.
struct Index::Temporary {
    int dir;
    std::string name;
    Fd fd;

    explicit Temporary(int dir) : dir(dir) {
        static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        std::random_device random;
        for (int attempt = 0; attempt < 4 && !fd; ++attempt) {
            name = ".tmp-";
            for (int i = 0; i < 6; ++i) name += letters[random() % (sizeof letters - 1)];
            fd = Fd(::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!fd && errno != EEXIST) break;
        }
        if (!fd) name.clear();
    }
    ~Temporary() {
        if (!name.empty()) ::unlinkat(dir, name.c_str(), 0);
    }
    // Renames it into place.
    bool publish(const std::string& file) {
        if (::renameat(dir, name.c_str(), dir, file.c_str()) != 0) return false;
        name.clear();
        return true;
    }
};

// ---- The index ---------------------------------------------------------

// The file's prefix in its folder: the name of its packs begins so.
std::string Index::prefixOf(const std::string& file) { return file.substr(0, file.rfind('.')); }

std::unique_ptr<Mapped> Index::open(const std::string& file) const {
    // Without its texts the index is no use. A run that replaced the file
    // since it was opened may have removed the pack it named: it is opened
    // again, once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto map = Mapped::open(Fd(::openat(dir_.get(), file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)));
        if (!map) return nullptr;
        if (auto pack = Pack::open(dir_.get(), prefixOf(file), map->header().pack)) {
            map->attach(std::move(pack));
            return map;
        }
    }
    return nullptr;
}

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
            if (home.empty()) {
                explain("no home folder to keep it in");
                return nullptr;
            }
            cache = home + "/.cache";
        }
        base = fs::path(cache) / "tovrin-ek";
    }
    std::error_code error;
    fs::path store = fs::canonical(root, error);
    if (error) return nullptr;
    // Never inside the store, which other programs sync.
    auto inStore = [&store](const fs::path& path) {
        return std::mismatch(store.begin(), store.end(), path.begin(), path.end()).first == store.end();
    };
    // Links above the folder are followed (a cache folder kept on another
    // disk), the folder's own is not.
    fs::path absolute = fs::absolute(base, error).lexically_normal();
    if (!absolute.has_filename()) absolute = absolute.parent_path();
    fs::path wanted = fs::weakly_canonical(absolute.parent_path(), error) / absolute.filename();
    if (error || inStore(wanted)) {
        explain(base.string() + ": inside the store");
        return nullptr;
    }
    // Private folders, made as far as they are missing.
    fs::path made;
    for (const fs::path& part : wanted) {
        made /= part;
        ::mkdir(made.c_str(), 0700);
    }
    fs::path real = fs::canonical(wanted, error);
    if (error || inStore(real)) {
        explain(wanted.string() + ": " + (error ? error.message() : "inside the store"));
        return nullptr;
    }
    Fd baseFolder = openFolder(AT_FDCWD, wanted.string(), wanted.string());
    if (!baseFolder) return nullptr;
    std::string name = hex(hashBytes(store.native()));
    ::mkdirat(baseFolder.get(), name.c_str(), 0700);
    std::string shown = (wanted / name).string();
    Fd dir = openFolder(baseFolder.get(), name, shown);
    if (!dir) return nullptr;
    // The folder's time tells when its store was last used, within a day:
    // the runs of other stores remove the folders unused for long.
    struct stat info {};
    constexpr int64_t day = 86400 * nanosecondsPerSecond;
    if (::fstat(dir.get(), &info) == 0 && nanoseconds(info.st_mtim) < clockNow() - day) ::futimens(dir.get(), nullptr);
    return std::unique_ptr<Index>(new Index(std::move(baseFolder), std::move(dir), shown, store));
}

Index::Index(Fd base, Fd dir, std::string folder, fs::path root)
    : base_(std::move(base)), dir_(std::move(dir)), folder_(std::move(folder)), root_(std::move(root)),
      environment_(new Environment) {
    Environment& env = *environment_;
    env.code = codeIdentity();
    env.tzdata = tzdataIdentity();
    env.zone = localZoneIdentity();
}

Index::~Index() = default;

std::string Index::fileOf(const Collection& collection) const {
    return hex(hashBytes(collection.account->dir + "/" + collection.dir)) + ".index";
}

std::unique_ptr<Index::Place> Index::place(const Collection& collection, const Want& want) {
    auto place = std::make_unique<Place>();
    place->collection = &collection;
    fs::path directory = root_ / collection.account->dir / collection.dir;
    place->dir = Fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!place->dir) return nullptr;
    std::string relative = collection.account->dir + "/" + collection.dir;
    place->file = fileOf(collection);
    place->path = hashBytes(relative, hashBytes(root_.native()));
    std::string addresses;
    for (const std::string& address : collection.account->addresses) addresses += address + '\n';
    place->addresses = hashBytes(addresses);

    place->map = open(place->file);
    const Environment& env = *environment_;
    struct stat info {};
    if (::fstat(place->dir.get(), &info) != 0) return nullptr;
    const Header* header = place->map ? &place->map->header() : nullptr;
    // Timestamps too recent to trust are for later runs to look at again;
    // this run trusts what it saw itself, while the directory stays so.
    bool seenNow = header && seen_.contains(place->file) && seen_[place->file] == header->check;
    bool fresh = header && sameOrigin(*header, *place, env.code, env.tzdata) && sameDirectory(*header, info) &&
                 ((header->listingTrusted && header->racy == 0) || seenNow);
    if (!fresh && !refresh(*place, {}, want)) return nullptr;
    seen_[place->file] = place->map->header().check;
    return place;
}

void Index::removeLeftovers() {
    // Index files of collections gone (or renamed); then packs that no index
    // file names and no run holds, and temporary files a killed run left, an
    // hour old. Only what the index makes, by its name, and nothing else.
    int dir = dir_.get();
    std::vector<std::string> names = namesIn(dir);
    std::stable_partition(names.begin(), names.end(), [](std::string_view name) { return name.ends_with(".index"); });
    int64_t hourAgo = clockNow() - 3600 * nanosecondsPerSecond;
    for (const std::string& name : names) {
        Made made = madeOf(name);
        struct stat info {};
        if (made == Made::nothing || made == Made::store || made == Made::zones || !ownFile(dir, name, info)) continue;
        if (made == Made::temporary) {
            if (nanoseconds(info.st_mtim) < hourAgo) ::unlinkat(dir, name.c_str(), 0);
        } else if (made == Made::index) {
            auto map = Mapped::open(Fd(::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)));
            if (!map || ::lstat((root_ / map->collection()).c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
                ::unlinkat(dir, name.c_str(), 0);
        } else {
            std::string prefix = name.substr(0, 16);
            uint64_t generation = 0;
            std::from_chars(name.data() + 17, name.data() + 33, generation, 16);
            // A run writing a pack holds it until an index file names it; one
            // not whole is being begun, or was left by a killed run.
            auto pack = Pack::open(dir, prefix, generation);
            if (pack ? !pack->tryLock() : nanoseconds(info.st_mtim) >= hourAgo) continue;
            auto owner = Mapped::open(Fd(::openat(dir, (prefix + ".index").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)));
            if (!owner || owner->header().pack != generation) ::unlinkat(dir, name.c_str(), 0);
        }
    }
}

// The file "zones": a first line that ties it to the program, the zone
// database and the rest of its bytes, then a line for each zone name, "1 "
// or "0 " before it as the reader knows it or not. Within one page: past
// that, names are asked again on every run.
constexpr size_t zonesMost = 4096;

std::string Index::zonesHead(std::string_view rest) const {
    const Environment& env = *environment_;
    return "zones " + hex(env.code) + " " + hex(env.tzdata) + " " + hex(hashBytes(rest)) + "\n";
}

bool Index::knows(const std::string& zone) {
    Environment& env = *environment_;
    if (!env.zonesRead) {
        env.zonesRead = true;
        std::string& text = env.zonesFile = readAt(dir_.get(), "zones").value_or("");
        size_t head = text.find('\n') + 1;  // none: 0
        if (head > 0 && text.substr(0, head) == zonesHead(std::string_view(text).substr(head))) {
            for (std::string_view rest = std::string_view(text).substr(head); !rest.empty();) {
                std::string_view line = rest.substr(0, rest.find('\n'));
                rest.remove_prefix(std::min(rest.size(), line.size() + 1));
                if (line.size() > 2 && (line[0] == '0' || line[0] == '1') && line[1] == ' ')
                    env.zones.emplace(line.substr(2), line[0] == '1');
            }
        }
    }
    if (auto at = env.zones.find(zone); at != env.zones.end()) return at->second;
    bool known = knowsZone(zone);
    // A name that would not read back as one line is asked again each time.
    if (std::none_of(zone.begin(), zone.end(), [](char c) { return c == '\n' || c == '\r'; })) {
        env.zones.emplace(zone, known);
        env.zonesAdded = true;
    }
    return known;
}

void Index::keepZones() {
    Environment& env = *environment_;
    if (!env.zonesAdded) return;
    env.zonesAdded = false;
    std::string rest;
    for (const auto& [zone, known] : env.zones) {
        std::string line = (known ? "1 " : "0 ") + zone + "\n";
        if (rest.size() + line.size() + 64 > zonesMost) break;  // the first line takes 57
        rest += line;
    }
    std::string content = zonesHead(rest) + rest;
    if (content == env.zonesFile) return;  // names past the page, asked again
    Temporary out(dir_.get());
    if (out.fd && ::write(out.fd.get(), content.data(), content.size()) == ssize_t(content.size()) && out.publish("zones"))
        env.zonesFile = std::move(content);
}

void Index::recordStore() {
    std::string content = root_.native() + "\n";
    if (readAt(dir_.get(), "store") == content) return;
    Temporary out(dir_.get());
    if (out.fd && ::write(out.fd.get(), content.data(), content.size()) == ssize_t(content.size())) out.publish("store");
}

void Index::removeOtherStores() {
    // A folder is used within a day of every run of its store (make()).
    constexpr int64_t unused = int64_t(30) * 86400 * nanosecondsPerSecond;
    int64_t now = clockNow();
    std::string own = fs::path(folder_).filename().string();
    for (const std::string& name : namesIn(base_.get())) {
        struct stat info {};
        if (name == own || !isHex(name) || ::fstatat(base_.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
            continue;
        Fd dir(::openat(base_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir) continue;
        std::string store = readAt(dir.get(), "store").value_or("");
        if (store.ends_with('\n')) store.pop_back();
        struct stat storeInfo {};
        bool gone = !store.empty() && (::stat(store.c_str(), &storeInfo) != 0 ? errno == ENOENT || errno == ENOTDIR
                                                                              : !S_ISDIR(storeInfo.st_mode));
        if (!gone && nanoseconds(info.st_mtim) >= now - unused) continue;
        for (const std::string& file : namesIn(dir.get())) {
            struct stat fileInfo {};
            if (madeOf(file) != Made::nothing && ownFile(dir.get(), file, fileInfo)) ::unlinkat(dir.get(), file.c_str(), 0);
        }
        ::unlinkat(base_.get(), name.c_str(), AT_REMOVEDIR);
    }
}

bool Index::refresh(Place& place, const std::vector<std::string>& changed, const Want& want) {
    // What a large directory took is given back before the query runs, when
    // all else held for it has gone.
    struct Trim {
        ~Trim() { ::malloc_trim(0); }
    } trim;
    Environment& env = *environment_;
    const Collection& collection = *place.collection;
    Temporary out(dir_.get());  // nothing is read when nothing can be written
    if (!out.fd) {
        explain(folder_ + ": " + std::strerror(errno));
        return false;
    }

    const Mapped* old = place.map && sameOrigin(place.map->header(), place, env.code, env.tzdata) ? place.map.get() : nullptr;
    struct stat dirInfo {};
    if (::fstat(place.dir.get(), &dirInfo) != 0) return false;
    int64_t listedAt = clockNow();

    std::optional<Plans> planned;
    if (old) {
        OldItems items(*old);
        planned = old->header().listingTrusted && sameDirectory(old->header(), dirInfo)
                      ? planStanding(items, place.dir.get(), changed)
                      : planRelisted(items, place.dir.get());
    }
    if (!planned) {
        old = nullptr;  // damaged, or the directory could not be listed: as if there were none
        planned = planAnew(place.dir.get());
    }
    if (!planned) return false;
    std::vector<Item>& items = planned->items;

    // Records kept are copied as they are, their texts left in their pack;
    // the other items are read and scanned, on two threads when there are
    // many, and their texts added to the pack.
    std::shared_ptr<Pack> pack = old ? old->pack() : Pack::create(dir_.get(), prefixOf(place.file));
    if (!pack || !pack->lock()) {
        explain(folder_ + ": cannot write a pack of texts: " + std::strerror(errno));
        return false;
    }
    std::vector<uint32_t> reading;
    reading.reserve(std::count_if(items.begin(), items.end(), [](const Item& item) { return !item.record; }));
    for (size_t i = 0; i < items.size(); ++i) {
        if (!items[i].record) reading.push_back(uint32_t(i));
    }
    // By their place in `reading`: what was found reading the items, and what
    // the query reads of them now; an item gone since it was listed loses its
    // name. The sets of zones the items name, each set and zone looked up once.
    std::vector<Found> found(reading.size());
    struct Wanted {
        std::string text;
        Update update;
    };
    std::map<size_t, Wanted> wanted;
    std::map<std::vector<std::string>, uint32_t> zoneSets;
    int32_t firstDay = dayOf(want.start), lastDay = dayOf(want.end);
    std::mutex writing;
    shared(place.dir.get(), reading.size(), [&](int dir, size_t k) {
        size_t i = reading[k];
        auto read = readItemFile(dir, items[i].name);
        if (!read) {
            items[i].name = {};
            return;
        }
        Item& item = items[i];
        item.entry = {};  // what an old record said of it no longer holds
        Found& file = found[k];
        item.found = &file;
        file.id = read->id;
        uint32_t flags = read->flags;
        Events events = Events::none;
        Todo todo = Todo::none;
        std::vector<std::string> named;
        if (flags & readable) {
            Scan scan = scanText(read->text);
            if (scan.series) flags |= series;
            if (scan.floating) flags |= zoneDependent;
            if (scan.events) events = Events::pending;
            if (scan.todo) todo = Todo::pending;
            named = std::move(scan.zones);
            item.entry.first = scan.first, item.entry.last = scan.last;
            file.earliestYear = scan.earliestYear;
            file.held = (beginsComponent(read->text, "VEVENT") ? 1 : 0) | (beginsComponent(read->text, "VTODO") ? 2 : 0);
        } else {
            read->text.clear();
            file.held = 3;  // it might be either
        }
        item.entry.flags = withStates(flags, events, todo);
        file.textSize = uint32_t(read->text.size());
        file.textHash = hashBytes(read->text);
        // As far as a query looks: two days out, where an item in floating time may fall in another zone.
        bool wants = want.need == Want::events ? events == Events::pending && touches(item.entry, firstDay, lastDay, 2)
                                               : want.need == Want::todos && todo == Todo::pending;
        std::lock_guard lock(writing);
        file.textOffset = pack->append(read->text);
        file.zones = zoneSets.try_emplace(std::move(named), zoneSets.size()).first->second;
        if (wants) wanted[k].text = std::move(read->text);
    });
    // On this thread alone, as libical allows: the zones looked up, and the
    // items the query needs read into values. Which zones the reader knows
    // is kept for later runs: asking loads the reader and the zone, which
    // costs a run that reads a few changed items more than reading them.
    std::vector<bool> known(zoneSets.size());
    for (const auto& [names, set] : zoneSets) {
        known[set] = std::all_of(names.begin(), names.end(), [this](const std::string& zone) { return knows(zone); });
    }
    keepZones();
    for (size_t k = 0; k < reading.size(); ++k) {
        Item& item = items[reading[k]];
        if (item.name.empty()) continue;
        Found& file = found[k];
        if (!known[file.zones]) item.entry.flags |= zoneDependent;
        auto read = wanted.find(k);
        if (read != wanted.end() && want.need == Want::events && keepable(item.entry.flags, want.start, want.end)) {
            Update& update = read->second.update;
            update = readEventsFor(read->second.text, collection, item.entry.flags, file.earliestYear, std::nullopt,
                                   want.start, want.end, env.zone)
                         .update;
            item.entry = update.entry;
            item.update = &update;
        } else if (read != wanted.end() && want.need == Want::todos) {
            Update& update = read->second.update;
            auto encoded = item.entry.flags & series ? std::optional<std::string>("") : encodedTodo(read->second.text);
            item.entry.flags = withTodo(item.entry.flags, encoded);
            update.entry = item.entry;
            update.zone = env.zone;
            update.todo = encoded.value_or("");
            item.update = &update;
        }
        if (read != wanted.end()) std::string().swap(read->second.text);  // what was read of it is kept
        if (!needsText(item.entry.flags)) file.textSize = 0, file.textHash = hashBytes({});
    }
    std::erase_if(items, [](const Item& item) { return item.name.empty(); });
    Header header{};
    header.listingTrusted = settled(nanoseconds(dirInfo.st_mtim), nanoseconds(dirInfo.st_ctim), listedAt);
    header.code = env.code, header.tzdata = env.tzdata, header.user = uint64_t(::geteuid());
    header.addresses = place.addresses, header.path = place.path;
    header.dirDev = uint64_t(dirInfo.st_dev), header.dirIno = uint64_t(dirInfo.st_ino);
    header.dirMtime = nanoseconds(dirInfo.st_mtim), header.dirCtime = nanoseconds(dirInfo.st_ctim);
    std::string relative = collection.account->dir + "/" + collection.dir;
    return write(place, out, header, relative, items, pack, old);
}

// Writes the new index file, its texts in the pack first, the pack itself
// copied first when it holds mostly texts no longer kept. Other runs wait for
// a pack only while this one appends to it, and what this one leaves behind
// is cleared away after.
bool Index::write(Place& place, Temporary& out, Header header, std::string_view collection, std::vector<Item>& items,
                  std::shared_ptr<Pack> pack, const Mapped* old) {
    std::shared_ptr<Pack> appended = pack;  // and, after a copy, `pack`
    bool written = [&] {
        std::vector<uint32_t> order = arrange(items);
        Writer writer(out.fd.get());
        uint64_t live = writer.values(items, old);
        std::deque<Record> repacked;  // the records whose texts move to a new pack
        if (!pack->flush()) return false;
        if (pack->size() > 2 * live + (8 << 20)) {
            auto fresh = Pack::create(dir_.get(), prefixOf(place.file));
            if (!fresh || !fresh->lock()) return false;
            for (Item& item : items) {
                if (!item.textSize()) continue;
                auto text = pack->read(item.textOffset(), item.textSize());
                if (!text) return false;
                uint64_t at = fresh->append(*text);
                if (item.found) {
                    item.found->textOffset = at;
                    continue;
                }
                Record& moved = repacked.emplace_back(*item.record);
                moved.textOffset = at;
                item.record = &moved;
            }
            if (!fresh->flush()) return false;
            pack = fresh;
        }
        header.pack = pack->generation(), header.packLive = live;
        if (!writer.finish(header, collection, items, order, old) || !out.publish(place.file)) return false;
        pack->keep();
        // The file replaced goes at its last close, which evicts its pages
        // and frees its blocks: milliseconds for a large one once written
        // back. That is done on a thread of its own while the query goes on;
        // the process, as it ends, waits for it.
        std::unique_ptr<Mapped> replaced = std::exchange(place.map, Mapped::open(std::move(out.fd)));
        try {
            if (replaced) std::thread([replaced = std::move(replaced)] {}).detach();
        } catch (const std::system_error&) {  // no thread to be had: closed here
        }
        if (place.map) place.map->attach(pack);
        return place.map != nullptr;
    }();
    if (!written) explain(folder_ + ": cannot write the index of " + std::string(collection) + ": " + std::strerror(errno));
    // What was appended to a pack that no index file names is taken back.
    appended->unlock();
    pack->unlock();
    if (!written) return false;
    removeLeftovers();
    if (!tidied_) {
        tidied_ = true;
        recordStore();
        removeOtherStores();
    }
    return true;
}

bool Index::save(Place& place, const std::map<size_t, Update>& updates) {
    const Mapped& old = *place.map;
    Temporary out(dir_.get());
    if (!out.fd || !old.pack() || !old.pack()->lock()) return false;
    std::vector<Item> items;
    items.reserve(old.items());
    std::deque<Record> changes;  // records whose texts are no longer kept
    for (size_t c = 0; c < old.chunks(); ++c) {
        auto chunk = old.entries(c);
        if (!chunk) return false;
        for (size_t k = 0; k < chunk->second; ++k) {
            size_t i = old.chunk(c).begin + k;
            const Record* record = old.record(i);
            if (!record) return false;
            releaseBehind(&old, i, record);
            Item& item = items.emplace_back(Item{old.name(*record), chunk->first[k], record});
            if (auto update = updates.find(i); update != updates.end()) {
                item.update = &update->second;
                item.entry = item.update->entry;
            }
            if (!record->textSize || needsText(item.entry.flags)) continue;
            Record& changed = changes.emplace_back(*record);  // its text no longer kept
            changed.textSize = 0, changed.textHash = hashBytes({});
            item.record = &changed;
        }
    }
    return write(place, out, old.header(), old.collection(), items, old.pack(), &old);
}

bool Index::answer(const Collection& collection, const Want& want, const std::function<bool(Included&)>& query) {
    auto place = this->place(collection, want);
    if (!place) return false;
    // Items found changed since they were indexed are read again, and a
    // damaged index is rebuilt; each at most once.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const Mapped& map = *place->map;
        Included included(map);
        // The identities of the included items' files now: after the query,
        // or while it reads them (lookWhile).
        int dir = place->dir.get();
        std::vector<std::optional<FileId>> now;
        auto look = [&](int in, size_t k) {
            if (!included.dropped(k)) now[k] = identity(in, included.looks[k].name);
        };
        included.lookWhile = [&](const std::function<bool()>& rest) {
            now.resize(included.looks.size());
            included.drops = std::make_unique<std::atomic<bool>[]>(now.size());
            included.dropsCount = now.size();
            bool done = false;
            shared(dir, now.size(), look, [&] { done = rest(); });
            return done;
        };
        bool answered = query(included);
        if (answered && now.size() < included.looks.size()) {
            size_t from = now.size();
            now.resize(included.looks.size());
            shared(dir, now.size() - from, [&](int in, size_t k) { look(in, from + k); });
        }
        if (!answered) {
            place->map.reset();
            if (!refresh(*place, {}, want)) return false;
            continue;
        }
        std::vector<std::string> changed;
        for (size_t k = 0; k < included.looks.size(); ++k) {
            const auto& look = included.looks[k];
            if (included.dropped(k)) continue;
            // The user may have been let read an item since, its file unchanged (a group joined).
            if (now[k] != look.id || (look.unreadable && opens(dir, look.name))) changed.emplace_back(look.name);
        }
        if (changed.empty()) {
            // What was read anew is kept for the next run, when it can be.
            if (!included.updates.empty()) save(*place, included.updates);
            seen_[place->file] = place->map->header().check;
            return true;
        }
        if (!refresh(*place, changed, want)) return false;
    }
    return false;
}

bool Index::events(const Collection& collection, const Calendar& calendar, Instant start, Instant end,
                   std::vector<Event>& out) {
    // Single events are kept for these years only: a window beyond them is read from the files.
    if (start < allTimeStart || end > allTimeEnd) return false;
    Environment& env = *environment_;
    int32_t firstDay = dayOf(start), lastDay = dayOf(end);
    size_t before = out.size();  // a query run again, or one that fails, takes back what it added
    bool answered = answer(collection, Want{Want::events, start, end}, [&](Included& included) {
        const Mapped& map = included.map;
        out.erase(out.begin() + ptrdiff_t(before), out.end());
        // The items the answer includes, then their events, room made for them at once.
        struct Hit {
            size_t i, look;
            const Entry* entry;
            const Record* record;
            bool sameZone, use;
        };
        std::vector<Hit> hits;
        for (size_t c = 0; c < map.chunks(); ++c) {
            const Chunk& chunk = map.chunk(c);
            bool near = chunk.begin < map.header().near;
            // Occurrences kept in another zone may lie two days off.
            if (near && (int64_t(chunk.last) + 2 < firstDay || int64_t(chunk.first) - 2 > lastDay)) continue;
            auto entries = map.entries(c);
            if (!entries) return false;
            for (size_t k = 0; k < entries->second; ++k) {
                const Entry& entry = entries->first[k];
                Events state = entry.events();
                bool unreadable = !(entry.flags & readable);  // looked at again, in case it can be read now
                if (state == Events::none && !unreadable) continue;
                bool zoned = entry.flags & zoneDependent;
                if (!unreadable && state != Events::always && state != Events::horizon &&
                    !touches(entry, firstDay, lastDay, zoned ? 2 : 0))
                    continue;
                const Record* record = map.record(chunk.begin + k);
                if (!record) return false;
                // Kept occurrences stand for another local zone only when no time of the item floats.
                bool sameZone = !zoned || record->zone == env.zone;
                bool inKept = start >= instant(record->horizonStart) && end <= instant(record->horizonEnd);
                bool use = sameZone && (state == Events::all || (state == Events::horizon && inKept));
                if (use && !touches(entry, firstDay, lastDay, 0)) continue;
                size_t look = included.add(chunk.begin + k, *record, unreadable);
                if (!unreadable) hits.push_back(Hit{chunk.begin + k, look, &entry, record, sameZone, use});
            }
        }
        // The included files are looked at while their events are read.
        std::string prefix = collection.identifier() + "/";
        return included.lookWhile([&] {
            out.reserve(out.size() + hits.size());
            for (const auto& [i, look, entry, record, sameZone, use] : hits) {
                if (use) {
                    // An item whose days touch the window may have no
                    // occurrence in it (a series; an event earlier that day):
                    // then it is not in the answer, and needs no identifier.
                    size_t had = out.size();
                    auto events = map.events(*record);
                    if (!events || !decodeEvents(*events, std::string(), calendar, start, end, out)) return false;
                    if (out.size() == had) {
                        included.drop(look);
                        continue;
                    }
                    std::string identifier = identifierOf(prefix, map.name(*record));
                    for (size_t e = had; e < out.size(); ++e) out[e].identifier = identifier;
                    continue;
                }
                std::string identifier = identifierOf(prefix, map.name(*record));
                auto text = map.text(*record);
                if (!text || text->empty()) return false;
                Events state = entry->events();
                if (state == Events::always) {
                    readEvents(std::string(*text), collection, calendar, identifier, start, end, out);
                    continue;
                }
                // Read into values for the first time, or for this zone or these days.
                std::optional<std::pair<Instant, Instant>> kept;
                if (state == Events::horizon && sameZone)
                    kept = {instant(record->horizonStart), instant(record->horizonEnd)};
                uint32_t flags = rezoned(entry->flags, record->zone, env.zone);
                EventsRead read = readEventsFor(std::string(*text), collection, flags, record->earliestYear, kept, start,
                                                end, env.zone);
                if (read.kept) {
                    if (!decodeEvents(read.update.events, identifier, calendar, start, end, out)) return false;
                } else {
                    readEvents(std::string(*text), collection, calendar, identifier, start, end, out);
                }
                auto todo = map.todo(*record);
                if (!todo) return false;
                read.update.todo = *todo;
                included.updates[i] = std::move(read.update);
            }
            return true;
        });
    });
    if (!answered) out.erase(out.begin() + ptrdiff_t(before), out.end());
    return answered;
}

bool Index::todos(const Collection& collection, bool openOnly, const std::function<void(size_t count)>& begin,
                  const std::function<void(TodoItem& item)>& each, const std::function<void()>& end) {
    Environment& env = *environment_;
    return answer(collection, Want{Want::todos, {}, {}}, [&](Included& included) {
        const Mapped& map = included.map;
        // The items the answer includes, then their to-dos, handed over while
        // their files are looked at.
        struct Hit {
            size_t i;
            const Entry* entry;
            const Record* record;
        };
        std::vector<Hit> hits;
        hits.reserve(map.items());
        included.looks.reserve(map.items());
        for (size_t c = 0; c < map.chunks(); ++c) {
            const Chunk& chunk = map.chunk(c);
            auto entries = map.entries(c);
            if (!entries) return false;
            for (size_t k = 0; k < entries->second; ++k) {
                const Entry& entry = entries->first[k];
                Todo state = entry.todo();
                bool unreadable = !(entry.flags & readable);
                if (state == Todo::none && !unreadable) continue;
                // Whether a to-do is finished holds in any local zone.
                if (openOnly && state == Todo::kept && (entry.flags & finished)) continue;
                const Record* record = map.record(chunk.begin + k);
                if (!record) return false;
                included.add(chunk.begin + k, *record, unreadable);
                if (!unreadable) hits.push_back(Hit{chunk.begin + k, &entry, record});
            }
        }
        std::string prefix = collection.identifier() + "/";
        return included.lookWhile([&] {
            begin(hits.size());
            for (const auto& [i, entry, record] : hits) {
                Todo state = entry->todo();
                TodoItem item{identifierOf(prefix, map.name(*record)), {}, {}};
                bool sameZone = !(entry->flags & zoneDependent) || record->zone == env.zone;
                if (state == Todo::kept && sameZone) {
                    auto todo = map.todo(*record);
                    if (!todo) return false;
                    item.encoded = *todo;
                    each(item);
                    continue;
                }
                auto text = map.text(*record);
                auto values = map.events(*record);
                if (!text || text->empty() || !values) return false;
                // Read into values for the first time, or for this zone.
                auto encoded = state == Todo::always || (entry->flags & series) ? std::optional<std::string>("")
                                                                                 : encodedTodo(std::string(*text));
                bool repeating = encoded && encoded->empty();
                if (state != Todo::always) {
                    // Now of this zone, the item's events kept from another are to be read again.
                    uint32_t flags = rezoned(entry->flags, record->zone, env.zone);
                    Update& update = included.updates[i];
                    update.entry = *entry;
                    update.entry.flags = withTodo(flags, encoded);
                    update.zone = env.zone;
                    update.horizonStart = record->horizonStart, update.horizonEnd = record->horizonEnd;
                    if (eventsOf(flags) == entry->events()) update.events = *values;
                    else update.entry.first = INT32_MIN, update.entry.last = INT32_MAX;  // whatever the window
                    update.todo = encoded.value_or("");
                }
                if (repeating) item.text = *text;
                else if (encoded) item.encoded = *encoded;
                else continue;
                each(item);
            }
            end();
            return true;
        });
    });
}

void Index::expectEvents(Instant start, Instant end) { expected_ = std::make_unique<Want>(Want{Want::events, start, end}); }

void Index::expectTodos() { expected_ = std::make_unique<Want>(Want{Want::todos, {}, {}}); }

std::optional<std::array<bool, 2>> Index::kinds(const Collection& collection) {
    // A collection never indexed yet is told by reading a few of its files.
    struct stat info {};
    if (::fstatat(dir_.get(), fileOf(collection).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    std::array<bool, 2> held{};
    bool answered = answer(collection, expected_ ? *expected_ : Want{Want::kinds, {}, {}}, [&](Included& included) {
        const Mapped& map = included.map;
        held = {};
        auto firsts = map.firsts();
        if (!firsts) return false;
        for (size_t k = 0; k < firsts->size() && !(held[0] && held[1]); ++k) {
            const auto& [first, name] = (*firsts)[k];
            included.looks.push_back({first->item, name, first->id()});
            held[0] = held[0] || (first->held & 1);
            held[1] = held[1] || (first->held & 2);
        }
        return true;
    });
    if (!answered) return std::nullopt;
    return held;
}

}  // namespace ek::vdir
