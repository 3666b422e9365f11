#include "ek/store/vdir_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <libical/ical.h>
#include <link.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <map>
#include <tuple>
#include <mutex>
#include <thread>

#include "ek/store/vdir_bytes.h"
#include "ek/store/vdir_index_file.h"
#include "ek/store/vdir_items.h"
#include "ek/store/vdir_store.h"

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

// Looking at or reading this many files or more is shared by two threads.
constexpr size_t sharedFrom = 1000;

constexpr int64_t nanosecondsPerSecond = 1'000'000'000;

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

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

std::string hex(uint64_t value) {
    static const char digits[] = "0123456789abcdef";
    std::string text(16, '0');
    for (int i = 15; i >= 0; --i, value >>= 4) text[size_t(i)] = digits[value & 15];
    return text;
}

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
    Span span;                          // the days its occurrences may touch, without recurrence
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
    scan.events = containsIgnoringCase(text, "VEVENT");
    scan.todo = containsIgnoringCase(text, "VTODO");
    int inZone = 0;
    bool unbounded = false;
    int32_t first = INT32_MAX, last = INT32_MIN;
    forEachLine(text, [&](std::string_view content) {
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
    if (unbounded || scan.series || first > last) scan.span = {INT32_MIN, INT32_MAX};
    else scan.span = {first - 2, last + 2};
    return scan;
}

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
        if (auto text = readWhole(file)) return hashBytes(*text, 1) | 1;
    }
    return hashBytes(tz ? tz : "", 2) | 1;  // never 0, the zone of nothing read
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

// Runs work(i) for every i below count, on two threads when there are many:
// looking up names and reading files is mostly the kernel's work, which two
// cores share well.
template <typename Work>
void shared(size_t count, Work work) {
    auto part = [&work](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) work(i);
    };
    if (count < sharedFrom) return part(0, count);
    std::thread other(part, count / 2, count);
    part(0, count / 2);
    other.join();
}

// The identity of each named file, or nothing where there is no regular file.
std::vector<std::optional<FileId>> identities(int dirFd, const std::vector<std::string>& names) {
    std::vector<std::optional<FileId>> ids(names.size());
    shared(names.size(), [&](size_t i) {
        struct stat info {};
        if (::fstatat(dirFd, names[i].c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
            ids[i] = idOf(info);
    });
    return ids;
}

std::string identifierOf(const Collection& collection, std::string_view name) {
    return collection.identifier() + "/" + std::string(name.substr(0, name.size() - 4));  // less ".ics"
}

// An item file as read: its identity, whether it could be read and its
// timestamps trusted, and its text. Nothing when it is no longer a regular file.
struct Read {
    FileId id;
    uint32_t flags = 0;
    std::string text;
};

std::optional<Read> readItemFile(int dirFd, const std::string& name) {
    Read read;
    int64_t seenAt = clockNow();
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

// The items whose files are no longer as the index saw them.
std::vector<std::string> changedOf(int dirFd, const std::vector<std::string>& names, const std::vector<FileId>& ids) {
    std::vector<std::optional<FileId>> now = identities(dirFd, names);
    std::vector<std::string> changed;
    for (size_t k = 0; k < names.size(); ++k) {
        if (now[k] != ids[k]) changed.push_back(names[k]);
    }
    return changed;
}

// Whether a record must keep its item's text: for what is still to be read,
// or read afresh at queries, in another zone or another horizon.
// A record's flags for keeping what is read in the zone given: what else it
// keeps from another zone falls back to being read again.
uint32_t rezoned(const Record& record, uint64_t zone) {
    if (!(record.flags & zoneDependent) || record.zone == zone) return record.flags;
    Events events = record.events() == Events::all || record.events() == Events::horizon ? Events::pending : record.events();
    Todo todo = record.todo() == Todo::kept ? Todo::pending : record.todo();
    return withStates(record.flags, events, todo);
}

bool needsText(uint32_t flags, Events events, Todo todo) {
    return (flags & (series | zoneDependent)) || events == Events::pending || events == Events::always ||
           todo == Todo::pending || todo == Todo::always;
}

}  // namespace

struct Index::Environment {
    uint64_t code = 0;    // this program and the libraries it runs with
    uint64_t tzdata = 0;  // the time zone database
    uint64_t zone = 0;    // the local time zone
    std::map<std::string, bool, std::less<>> knownZones;

    // Whether the zone database resolves the TZID, so that the time does not float.
    bool knowsZone(std::string_view tzid) {
        auto found = knownZones.find(tzid);
        if (found != knownZones.end()) return found->second;
        std::string name(tzid);
        bool known = icaltimezone_get_builtin_timezone(name.c_str()) || icaltimezone_get_builtin_timezone_from_tzid(name.c_str());
        knownZones.emplace(std::move(name), known);
        return known;
    }
    bool knowsZones(const std::vector<std::string>& zones) {
        return std::all_of(zones.begin(), zones.end(), [this](const std::string& zone) { return knowsZone(zone); });
    }
};

// One collection while a query runs: its directory and its index file.
struct Index::Place {
    const Collection* collection = nullptr;
    Fd dir;
    fs::path file;
    uint64_t path = 0, addresses = 0;
    std::unique_ptr<Mapped> map;
};

// A record read anew: its flags, span and blob replace the old ones.
struct Index::Update {
    uint32_t flags = 0;
    Span span;
    uint64_t zone = 0;
    int64_t horizonStart = 0, horizonEnd = 0;
    std::string events, todo;
};

// What a query included: the items whose files are looked at again before
// its answer stands; and what it read anew, to be kept.
struct Index::Included {
    const Mapped& map;
    std::vector<std::string> names;
    std::vector<FileId> ids;
    std::map<size_t, Update> updates;  // by record

    void add(const Record& record) {
        names.emplace_back(map.name(record));
        ids.push_back(record.id());
    }
};

namespace {

bool sameOrigin(const Header& header, const Index::Place& place, uint64_t code, uint64_t tzdata) {
    return header.code == code && header.tzdata == tzdata && header.path == place.path &&
           header.addresses == place.addresses;
}

bool sameDirectory(const Header& header, const struct stat& info) {
    return header.dirDev == uint64_t(info.st_dev) && header.dirIno == uint64_t(info.st_ino) &&
           header.dirMtime == nanoseconds(info.st_mtim) && header.dirCtime == nanoseconds(info.st_ctim);
}

// A file to write a new index file into, beside the old; removed unless published.
struct Temporary {
    std::string path;
    Fd fd;

    explicit Temporary(const fs::path& dir) : path((dir / ".tmp-XXXXXX").string()), fd(::mkostemp(path.data(), O_CLOEXEC)) {
        if (!fd) path.clear();
    }
    ~Temporary() {
        if (!path.empty()) ::unlink(path.c_str());
    }
    // Renames it into place; either way, the file written can be mapped.
    std::unique_ptr<Mapped> publish(const fs::path& file) {
        if (::rename(path.c_str(), file.c_str()) == 0) path.clear();
        return Mapped::open(std::move(fd));
    }
};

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
    // Never inside the store, which other programs sync.
    auto inStore = [&store](const fs::path& path) {
        return std::mismatch(store.begin(), store.end(), path.begin(), path.end()).first == store.end();
    };
    fs::path wanted = fs::weakly_canonical(fs::absolute(base, error), error);
    if (error || inStore(wanted)) return nullptr;
    // Private folders, made as far as they are missing.
    fs::path made;
    for (const fs::path& part : wanted) {
        made /= part;
        ::mkdir(made.c_str(), 0700);
    }
    fs::path real = fs::canonical(wanted, error);
    if (error || inStore(real)) return nullptr;
    fs::path dir = real / hex(hashBytes(store.native()));
    ::mkdir(dir.c_str(), 0700);
    return std::unique_ptr<Index>(new Index(dir, store));
}

Index::Index(fs::path dir, fs::path root) : dir_(std::move(dir)), root_(std::move(root)), environment_(new Environment) {
    Environment& env = *environment_;
    env.code = codeIdentity();
    env.tzdata = tzdataIdentity();
    env.zone = localZoneIdentity();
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
    bool fresh = header && sameOrigin(*header, *place, env.code, env.tzdata) && header->listingTrusted &&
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

namespace {

// What a refresh does with one item: keeps its record, or reads its file.
struct Plan {
    std::string name;
    const Record* old = nullptr;
    bool keep = false;
};

// One record of a file being written, before its tables are.
struct Built {
    Record record{};
    Span span;
};

// Writes the tables and the header after the blobs; the header starts from `header`.
bool finishFile(Sink& sink, Header header, const std::vector<std::string_view>& names, std::vector<Built>& built) {
    std::string records, spans, joined;
    header.items = built.size();
    header.racy = 0;
    for (size_t i = 0; i < built.size(); ++i) {
        Record& record = built[i].record;
        record.nameOffset = uint32_t(joined.size()), record.nameSize = uint32_t(names[i].size());
        seal(record, names[i]);
        joined += names[i];
        records.append(reinterpret_cast<const char*>(&record), sizeof record);
        spans.append(reinterpret_cast<const char*>(&built[i].span), sizeof(Span));
        header.racy += (record.flags & readable) && !(record.flags & trusted);
    }
    header.recordsOffset = sink.table(records, 8);
    header.spansOffset = sink.table(spans, 8);
    header.namesOffset = sink.table(joined, 1), header.namesSize = joined.size();
    header.size = sink.end();
    header.spansHash = hashBytes(spans);
    seal(header);
    return sink.finish(header);
}

Built copied(Sink& sink, const Mapped& map, const Record& record) {
    Built built{record, map.span(size_t(&record - &map.record(0)))};
    built.record.blobOffset = sink.copy(map.fd(), record.blobOffset, record.blobSize());
    return built;
}

}  // namespace

bool Index::refresh(Place& place, const std::vector<std::string>& changed) {
    Environment& env = *environment_;
    const Collection& collection = *place.collection;
    Temporary out(dir_);  // nothing is read when nothing can be written
    if (!out.fd) return false;

    const Mapped* old = place.map && sameOrigin(place.map->header(), place, env.code, env.tzdata) ? place.map.get() : nullptr;
    struct stat dirInfo {};
    if (::fstat(place.dir.get(), &dirInfo) != 0) return false;
    int64_t listedAt = clockNow();
    std::vector<Plan> plans;
    bool listed = true;
    // What to do with each item; false when the old index turns out damaged.
    auto planned = [&] {
        const Header* header = old ? &old->header() : nullptr;
        bool sameListing = header && header->listingTrusted && sameDirectory(*header, dirInfo);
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
        // Items keep their records, but those of a listing made anew, those
        // seen too recently, the unreadable and the ones found changed are
        // looked at again.
        std::vector<size_t> looked;
        std::vector<std::string> lookNames;
        for (size_t i = 0; i < plans.size(); ++i) {
            Plan& plan = plans[i];
            plan.old = old ? old->find(plan.name) : nullptr;
            if (!plan.old) continue;
            if (!old->whole(*plan.old)) return false;
            plan.keep = true;
            if (!sameListing || !(plan.old->flags & trusted) || !(plan.old->flags & readable) ||
                std::find(changed.begin(), changed.end(), plan.name) != changed.end()) {
                looked.push_back(i);
                lookNames.push_back(plan.name);
            }
        }
        std::vector<std::optional<FileId>> ids = identities(place.dir.get(), lookNames);
        for (size_t k = 0; k < looked.size(); ++k) {
            Plan& plan = plans[looked[k]];
            if (!ids[k]) plan.name.clear();  // gone, or no longer a regular file
            else if (*ids[k] != plan.old->id() || !(plan.old->flags & trusted)) plan.keep = false;
        }
        std::erase_if(plans, [](const Plan& plan) { return plan.name.empty(); });
        return true;
    };
    if (!planned()) {
        old = nullptr;
        planned();
    }
    if (!listed) return false;

    // Records kept are copied as they are; the other items are read and
    // scanned, on two threads when there are many, their texts kept to be
    // read into values when a query first needs them.
    Sink sink(out.fd.get());
    std::vector<Built> built(plans.size());
    std::vector<size_t> reading;
    for (size_t i = 0; i < plans.size(); ++i) {
        if (plans[i].keep) built[i] = copied(sink, *old, *plans[i].old);
        else reading.push_back(i);
    }
    std::vector<bool> gone(plans.size(), false);
    std::vector<std::vector<std::string>> zones(plans.size());
    std::mutex writing;
    shared(reading.size(), [&](size_t k) {
        size_t i = reading[k];
        auto read = readItemFile(place.dir.get(), plans[i].name);
        if (!read) {
            gone[i] = true;
            return;
        }
        Built& item = built[i];
        item.record.ino = read->id.ino, item.record.size = read->id.size;
        item.record.mtime = read->id.mtime, item.record.ctime = read->id.ctime;
        uint32_t flags = read->flags;
        Events events = Events::none;
        Todo todo = Todo::none;
        if (flags & readable) {
            Scan scan = scanText(read->text);
            if (scan.series) flags |= series;
            if (scan.floating) flags |= zoneDependent;
            if (scan.events) events = Events::pending;
            if (scan.todo) todo = Todo::pending;
            zones[i] = std::move(scan.zones);
            item.span = scan.span;
            item.record.earliestYear = scan.earliestYear;
        } else {
            read->text.clear();
        }
        item.record.flags = withStates(flags, events, todo);
        item.record.textSize = uint32_t(read->text.size());
        item.record.valuesHash = hashBytes({});
        item.record.textHash = hashBytes(read->text);
        std::lock_guard lock(writing);
        item.record.blobOffset = sink.append({}, {}, read->text);
    });
    for (size_t i : reading) {  // the zone database is looked up on this thread only
        if (!gone[i] && !env.knowsZones(zones[i])) built[i].record.flags |= zoneDependent;
    }

    std::vector<std::string_view> names;
    std::vector<Built> kept;
    for (size_t i = 0; i < plans.size(); ++i) {
        if (gone[i]) continue;
        names.push_back(plans[i].name);
        kept.push_back(built[i]);
    }
    std::string relative = collection.account->dir + "/" + collection.dir;
    Header header{};
    header.listingTrusted = settled(nanoseconds(dirInfo.st_mtim), nanoseconds(dirInfo.st_ctim), listedAt);
    header.code = env.code, header.tzdata = env.tzdata;
    header.addresses = place.addresses, header.path = place.path;
    header.dirDev = uint64_t(dirInfo.st_dev), header.dirIno = uint64_t(dirInfo.st_ino);
    header.dirMtime = nanoseconds(dirInfo.st_mtim), header.dirCtime = nanoseconds(dirInfo.st_ctim);
    header.collectionOffset = sink.table(relative, 1), header.collectionSize = relative.size();
    if (!finishFile(sink, header, names, kept)) return false;
    bool created = !place.map;
    place.map = out.publish(place.file);
    if (created && out.path.empty()) removeLeftovers();
    return place.map != nullptr;
}

bool Index::save(Place& place, const std::map<size_t, Update>& updates) {
    const Mapped& old = *place.map;
    Temporary out(dir_);
    if (!out.fd) return false;
    Sink sink(out.fd.get());
    std::vector<std::string_view> names;
    std::vector<Built> built;
    for (size_t i = 0; i < old.items(); ++i) {
        const Record& record = old.record(i);
        names.push_back(old.name(record));
        auto update = updates.find(i);
        if (update == updates.end()) {
            built.push_back(copied(sink, old, record));
            continue;
        }
        const Update& change = update->second;
        auto blob = old.blob(record, true);
        if (!blob) return false;
        Built item{record, change.span};
        item.record.flags = change.flags;
        item.record.zone = change.zone;
        item.record.horizonStart = change.horizonStart, item.record.horizonEnd = change.horizonEnd;
        Record& fresh = item.record;
        std::string_view text = needsText(fresh.flags, fresh.events(), fresh.todo()) ? blob->text : std::string_view();
        fresh.eventsSize = uint32_t(change.events.size());
        fresh.todoSize = uint32_t(change.todo.size());
        fresh.textSize = uint32_t(text.size());
        fresh.valuesHash = hashBytes(change.events + change.todo);
        fresh.textHash = hashBytes(text);
        fresh.blobOffset = sink.append(change.events, change.todo, text);
        built.push_back(item);
    }
    Header header = old.header();
    header.collectionOffset = sink.table(old.collection(), 1);
    if (!finishFile(sink, header, names, built)) return false;
    place.map = out.publish(place.file);
    return place.map != nullptr;
}

std::unique_ptr<Index::Place> Index::answer(const Collection& collection, const std::function<bool(Included&)>& query) {
    auto place = this->place(collection);
    if (!place) return nullptr;
    // Items found changed since they were indexed are read again, and a
    // damaged index is rebuilt; each at most once.
    for (int attempt = 0; attempt < 3; ++attempt) {
        Included included{*place->map, {}, {}, {}};
        if (!query(included)) {
            place->map.reset();
            if (!refresh(*place, {})) return nullptr;
            continue;
        }
        std::vector<std::string> changed = changedOf(place->dir.get(), included.names, included.ids);
        if (changed.empty()) {
            // What was read anew is kept for the next run, when it can be.
            if (!included.updates.empty()) save(*place, included.updates);
            return place;
        }
        if (!refresh(*place, changed)) return nullptr;
    }
    return nullptr;
}

bool Index::events(const Collection& collection, const Calendar& calendar, Instant start, Instant end,
                   std::vector<Event>& out) {
    Environment& env = *environment_;
    int32_t firstDay = dayOf(start), lastDay = dayOf(end);
    auto touches = [&](Span span, int32_t slack) {
        return int64_t(span.first) - slack <= lastDay && int64_t(span.last) + slack >= firstDay;
    };
    std::vector<Event> found;
    auto answered = answer(collection, [&](Included& included) {
        const Mapped& map = included.map;
        found.clear();
        for (size_t i = 0; i < map.items(); ++i) {
            const Record& record = map.record(i);
            Events state = record.events();
            bool unreadable = !(record.flags & readable);  // looked at again, in case it can be read now
            if (state == Events::none && !unreadable) continue;
            // Kept occurrences stand for another local zone only when no time of the item floats.
            bool sameZone = !(record.flags & zoneDependent) || record.zone == env.zone;
            bool inKept = start >= instant(record.horizonStart) && end <= instant(record.horizonEnd);
            bool use = (state == Events::all && sameZone) || (state == Events::horizon && sameZone && inKept);
            bool candidate = unreadable || state == Events::always || (state == Events::horizon && !use) ||
                             touches(map.span(i), state == Events::all && !sameZone ? 2 : 0);
            if (!candidate) continue;
            if (!map.whole(record)) return false;
            included.add(record);
            if (unreadable) continue;
            auto blob = map.blob(record, !use);
            if (!blob) return false;
            std::string identifier = identifierOf(collection, included.names.back());
            if (use) {
                if (!decodeEvents(blob->events, identifier, calendar, start, end, found)) return false;
                continue;
            }
            std::string text(blob->text);
            bool isSeries = record.flags & series;
            if (state == Events::always || (isSeries && (start < allTimeStart || end > allTimeEnd))) {
                readEvents(text, collection, calendar, identifier, start, end, found);
                continue;
            }
            // Read into values for the first time, or for this zone or these
            // days: every occurrence of a single event; of a series, those in
            // the months around every window asked for so far.
            Instant from = allTimeStart, to = allTimeEnd;
            if (isSeries) {
                std::tie(from, to) = monthsAround(start, end);
                if (state == Events::horizon && sameZone) {
                    from = std::min(from, instant(record.horizonStart));
                    to = std::max(to, instant(record.horizonEnd));
                }
            }
            std::vector<Event> events;
            readEvents(text, collection, Calendar{}, std::string(), from, to, events);
            Update update{rezoned(record, env.zone), Span{}, env.zone, 0, 0, {}, std::string(blob->todo)};
            bool walkedFar = isSeries && record.earliestYear < yearOf(from) - yearsWalkedBack;
            if (events.size() > keptOccurrences || walkedFar || !encodeEvents(events, update.events, update.span)) {
                update.events.clear();
                update.span = {INT32_MIN, INT32_MAX};
                update.flags = withStates(update.flags, Events::always, todoOf(update.flags));
                readEvents(text, collection, calendar, identifier, start, end, found);
            } else {
                update.flags = withStates(update.flags, isSeries ? Events::horizon : Events::all, todoOf(update.flags));
                if (isSeries) update.horizonStart = seconds(from), update.horizonEnd = seconds(to);
                if (!decodeEvents(update.events, identifier, calendar, start, end, found)) return false;
            }
            included.updates[i] = std::move(update);
        }
        return true;
    });
    if (answered) std::move(found.begin(), found.end(), std::back_inserter(out));
    return answered != nullptr;
}

bool Index::todos(const Collection& collection, std::vector<TodoItem>& out) {
    Environment& env = *environment_;
    std::vector<TodoItem> found;
    auto answered = answer(collection, [&](Included& included) {
        const Mapped& map = included.map;
        found.clear();
        for (size_t i = 0; i < map.items(); ++i) {
            const Record& record = map.record(i);
            Todo state = record.todo();
            bool unreadable = !(record.flags & readable);
            if (state == Todo::none && !unreadable) continue;
            if (!map.whole(record)) return false;
            included.add(record);
            if (unreadable) continue;
            bool sameZone = !(record.flags & zoneDependent) || record.zone == env.zone;
            auto blob = map.blob(record, state != Todo::kept || !sameZone);
            if (!blob) return false;
            TodoItem item{identifierOf(collection, included.names.back()), {}, {}};
            if (state == Todo::kept && sameZone) {
                item.encoded = blob->todo;
            } else if (state == Todo::always || (record.flags & series)) {
                item.text = blob->text;
                if (state != Todo::always) {
                    included.updates[i] = {withStates(record.flags, record.events(), Todo::always), map.span(i), record.zone,
                                           record.horizonStart, record.horizonEnd, std::string(blob->events), {}};
                }
            } else {
                // Read into values for the first time, or for this zone.
                auto encoded = encodedTodo(std::string(blob->text));
                uint32_t flags = rezoned(record, env.zone);
                included.updates[i] = {withStates(flags, eventsOf(flags), encoded ? Todo::kept : Todo::none),
                                       map.span(i), env.zone, record.horizonStart, record.horizonEnd,
                                       std::string(blob->events), encoded.value_or("")};
                if (!encoded) continue;
                item.encoded = std::move(*encoded);
            }
            found.push_back(std::move(item));
        }
        return true;
    });
    if (answered) std::move(found.begin(), found.end(), std::back_inserter(out));
    return answered != nullptr;
}

}  // namespace ek::vdir
