#include "ek/store/vdir/vdir_store.h"

#include <fcntl.h>
#include <malloc.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <tuple>

#include "ek/options.h"
#include "ek/output.h"
#include "ek/store/vdir/vdir_files.h"
#include "ek/store/vdir/vdir_item.h"
#include "ek/store/vdir/vdir_index.h"
#include "ek/text.h"

namespace ek {

namespace {

// An answer from a large store is thousands of small values built on the
// store's thread, and on this machine kind the page faults of a heap growing
// 4 KB at a time cost as much as building them. One heap for both threads,
// grown in large steps and on huge pages where the kernel grants them on
// request, halves such runs and leaves small ones as they were.
void useLargeHeap() {
    constexpr size_t step = 64 << 20, huge = 2 << 20;
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_TOP_PAD, int(step));
    mallopt(M_MMAP_THRESHOLD, int(step));
    // Grows the heap by a step. malloc writes only at the chunk's two ends,
    // and a huge page is granted only where nothing was touched before: the
    // far end lies in the step's last huge page, which is left out.
    void* probe = std::malloc(step - huge);
    if (!probe) return;
    auto at = reinterpret_cast<uintptr_t>(probe);
    std::free(probe);  // the heap keeps a step
    auto begin = (at + huge - 1) & ~(huge - 1);
    auto end = std::min(reinterpret_cast<uintptr_t>(sbrk(0)), at + step - huge) & ~(huge - 1);
    if (end <= begin || madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE) != 0) return;
    // Below the first huge page the heap is served 4 KB at a time. A small
    // run's few values stay in its last 128 KB; the rest is taken once and
    // never touched, so never resident, and a large run starts on huge pages.
    constexpr size_t small = 128 << 10;
    size_t below = begin - at;
    [[maybe_unused]] static void* volatile head = nullptr;  // volatile: an unused malloc may be left out
    if (below > small + 64) head = std::malloc(below - small - 16);
}

// The instants of due dates that the index kept, each as dateFromComponents()
// found it when the item was read (in this local zone, with this zone
// database, as the index is only trusted then). A list of reminders read
// from the index then needs no zone rules, whose first use costs a run more
// than the rest of its work. Used as dateFromComponents() is: by one thread
// at a time.
auto keyOf(const DateComponents& due) {
    return std::tie(due.year, due.month, due.day, due.hour, due.minute, due.second, due.timeZone);
}
struct DueOrder {
    bool operator()(const DateComponents& a, const DateComponents& b) const { return keyOf(a) < keyOf(b); }
};
std::map<DateComponents, std::optional<Instant>, DueOrder> knownDues;

}  // namespace

std::unique_ptr<Store> makeStore() {
    useLargeHeap();
    knownDues.clear();  // found in the local zone of another store's time
    return std::make_unique<vdir::VdirStore>(vdir::storeRoot());
}

void vdir::rememberDue(const DateComponents& due, std::optional<Instant> at) { knownDues.try_emplace(due, at); }

std::optional<Instant> dateFromComponents(const DateComponents& components) {
    if (auto known = knownDues.find(components); known != knownDues.end()) return known->second;
    return vdir::componentsInstant(components);
}

}  // namespace ek

namespace ek::vdir {
namespace fs = std::filesystem;

namespace {

std::string asciiLower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return text;
}

// A metadata file's value: its text less one trailing line end; empty counts as absent.
std::optional<std::string> metadata(const fs::path& file) {
    auto text = readSmallFile(file);
    if (!text) return std::nullopt;
    if (text->ends_with("\r\n")) text->resize(text->size() - 2);
    else if (text->ends_with("\n")) text->pop_back();
    if (text->empty()) return std::nullopt;
    return validUtf8(*text);
}

// The text's words, split at white space as the C locale has it.
std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> result;
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    for (auto at = text.begin(); at != text.end();) {
        auto begin = std::find_if_not(at, text.end(), space);
        at = std::find_if(begin, text.end(), space);
        if (begin != at) result.emplace_back(begin, at);
    }
    return result;
}

SourceType sourceType(const std::optional<std::string>& text) {
    std::string word = text ? asciiLower(*text) : "";
    while (!word.empty() && std::isspace(static_cast<unsigned char>(word.back()))) word.pop_back();
    if (word == "caldav") return SourceType::caldav;
    if (word == "exchange") return SourceType::exchange;
    if (word == "subscribed") return SourceType::subscribed;
    if (word == "birthdays") return SourceType::birthdays;
    return SourceType::local;
}

std::vector<std::string> ownerAddresses(const std::optional<std::string>& text) {
    std::vector<std::string> result;
    if (!text) return result;
    for (const std::string& line : words(*text)) {
        if (auto address = mailAddress(line)) {
            result.push_back(*address);
        } else if (line.find(':') == std::string::npos) {
            result.push_back(line);  // a bare mail address
        }
    }
    return result;
}

// Plain directories directly below `dir`, without dot-names, in byte order.
std::vector<std::string> subdirectories(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.starts_with(".")) continue;
        std::error_code status;
        if (it->symlink_status(status).type() == fs::file_type::directory) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool isPlainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// The root without a trailing "/" or "/.", so that its parent is the folder
// it is made in.
fs::path plainPath(const fs::path& path) {
    fs::path normal = path.lexically_normal();
    return normal.has_filename() || normal.parent_path() == normal ? normal : normal.parent_path();
}

// A new computer comes with one calendar and one reminder list; so does a new
// store. The default place is made with its parents, as a new account lacks
// ~/.local/share; a store named by TOVRIN_EK_STORE only in a folder that
// exists, so that a mistyped path fails rather than answer from a new, empty
// store in folders made up on the way.
void createFreshStore(const fs::path& root) {
    std::error_code ec;
    if (environment("TOVRIN_EK_STORE").empty()) fs::create_directories(root.parent_path(), ec);
    fs::path staging = makeStagingDirectory(root.parent_path(), "." + root.filename().string());
    if (staging.empty()) return;
    fs::path account = staging / "local";
    bool ok = ::mkdir(account.c_str(), 0700) == 0 &&
              writeSmallFile(account / ".displayname", "On My Computer") &&
              ::mkdir((account / "calendar").c_str(), 0700) == 0 &&
              writeSmallFile(account / "calendar" / "displayname", "Calendar") &&
              writeSmallFile(account / "calendar" / "components", "VEVENT\n") &&
              ::mkdir((account / "reminders").c_str(), 0700) == 0 &&
              writeSmallFile(account / "reminders" / "displayname", "Reminders") &&
              writeSmallFile(account / "reminders" / "components", "VTODO\n");
    // Another run may have made the store meanwhile: then its store stands.
    if (!ok || ::rename(staging.c_str(), root.c_str()) != 0) fs::remove_all(staging, ec);
    syncDirectory(root.parent_path());
}

}  // namespace

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

fs::path storeRoot() {
    if (std::string root = environment("TOVRIN_EK_STORE"); !root.empty()) return plainPath(root);
    std::string data = environment("XDG_DATA_HOME");
    if (data.empty()) {
        std::string home = environment("HOME");
        if (home.empty()) {
            if (const passwd* user = ::getpwuid(::getuid())) home = user->pw_dir;
        }
        data = home + "/.local/share";
    }
    return fs::path(data) / "calendars";
}

VdirStore::VdirStore(fs::path root) : root_(std::move(root)) {
    // A write beyond the limit on file sizes (ulimit -f) fails with EFBIG, as
    // any failed write does, and leaves nothing behind; the signal would end
    // the run half-way, a temporary file left beside the items.
    std::signal(SIGXFSZ, SIG_IGN);
}

VdirStore::~VdirStore() = default;

void VdirStore::answerLater(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(work));
    }
    // One thread serves every answer: starting a thread is a good part of a short run.
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    else wake_.notify_one();
}

void VdirStore::serve(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // Asked to stop, it still runs what it was given.
    while (wake_.wait(lock, stop, [this] { return !pending_.empty(); })) {
        std::function<void()> work = std::move(pending_.front());
        pending_.pop_front();
        lock.unlock();
        work();
        lock.lock();
    }
}

bool VdirStore::grantAccess() {
    if (!granted_) {
        struct stat info {};
        if (::lstat(root_.c_str(), &info) != 0 && errno == ENOENT) createFreshStore(root_);
        granted_ = ::stat(root_.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && ::access(root_.c_str(), R_OK | X_OK) == 0;
    }
    return *granted_;
}

void VdirStore::requestFullAccessToEvents(AccessCompletion completion) {
    answerLater([this, completion] { completion(grantAccess(), std::nullopt); });
}

void VdirStore::requestFullAccessToReminders(AccessCompletion completion) {
    answerLater([this, completion] { completion(grantAccess(), std::nullopt); });
}

const std::vector<Collection>& VdirStore::collections() {
    if (scanned_) return collections_;
    scanned_ = true;
    for (const std::string& dir : subdirectories(root_)) {
        fs::path path = root_ / dir;
        accounts_.push_back({dir, metadata(path / ".displayname").value_or(validUtf8(dir)),
                             sourceType(metadata(path / ".type")), ownerAddresses(metadata(path / ".addresses"))});
    }
    for (const Account& account : accounts_) {
        bool readOnlyAccount = account.type == SourceType::subscribed || account.type == SourceType::birthdays;
        for (const std::string& dir : subdirectories(root_ / account.dir)) {
            fs::path path = root_ / account.dir / dir;
            Collection collection{&account, dir, metadata(path / "displayname").value_or(validUtf8(dir)), path};
            if (auto components = metadata(path / "components")) {
                bool events = false, todos = false;
                for (const std::string& word : words(*components)) {
                    events = events || asciiLower(word) == "vevent";
                    todos = todos || asciiLower(word) == "vtodo";
                }
                if (events || todos) collection.declared = {events, todos};
            }
            // The index knows what the items hold, once it has seen them.
            if (!collection.declared && index()) collection.held = index()->kinds(collection);
            std::error_code ec;
            collection.writable = !readOnlyAccount && !fs::exists(fs::symlink_status(path / "readonly", ec)) &&
                                  ::access(path.c_str(), W_OK) == 0;
            collections_.push_back(std::move(collection));
        }
    }
    return collections_;
}

bool beginsComponent(std::string_view text, std::string_view name) {
    auto upper = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; };
    auto is = [&](std::string_view part, std::string_view word) {
        return std::equal(part.begin(), part.end(), word.begin(), word.end(), [&](char a, char b) { return upper(a) == b; });
    };
    for (size_t at = 0; at < text.size();) {
        size_t end = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, end - at);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.size() == 6 + name.size() && is(line.substr(0, 6), "BEGIN:") && is(line.substr(6), name)) return true;
        at = end + 1;
    }
    return false;
}

std::array<bool, 2> heldKinds(const fs::path& dir) {
    // Servers keep events and to-dos apart, or mix them freely: the first
    // items by name tell which, without reading a large calendar whole. Only
    // the first names are kept while the directory is listed, the last of
    // them on top of a heap.
    std::vector<std::string> names;
    if (int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
        forEachItemName(fd, [&names](std::string_view name) {
            if (names.size() == kindsReadFrom) {
                if (name >= names.front()) return;
                std::pop_heap(names.begin(), names.end());
                names.pop_back();
            }
            names.emplace_back(name);
            std::push_heap(names.begin(), names.end());
        });
        ::close(fd);
    }
    std::sort_heap(names.begin(), names.end());
    std::array<bool, 2> held{};
    auto& [events, todos] = held;
    for (size_t read = 0; read < names.size() && read < kindsReadFrom && !(events && todos); ++read) {
        fs::path item = dir / names[read];
        std::error_code status;
        if (auto text = readSmallFile(item)) {
            events = events || beginsComponent(*text, "VEVENT");
            todos = todos || beginsComponent(*text, "VTODO");
        } else if (fs::exists(fs::symlink_status(item, status))) {
            events = todos = true;  // unreadable; one that has just gone (a sync removed it) is none
        }
    }
    return held;
}

// A collection is an event calendar when it holds events, a reminder list when
// it holds to-dos; one that holds neither (a new, empty one) serves as both.
bool Collection::serves(EntityType type) const {
    if (declared) return (*declared)[size_t(type)];
    if (!held) held = heldKinds(path);
    auto [events, todos] = *held;
    return events == todos || (type == EntityType::event ? events : todos);
}

const Collection* VdirStore::collection(const std::string& identifier) {
    for (const Collection& collection : collections()) {
        if (collection.identifier() == identifier) return &collection;
    }
    return nullptr;
}

Calendar VdirStore::calendarOf(const Collection& collection) const {
    const Account& account = *collection.account;
    return {collection.identifier(), collection.title, Source{account.dir, account.title, account.type}, collection.writable};
}

fs::path VdirStore::directoryOf(const Collection& collection) const {
    return collection.path;
}

std::vector<Calendar> VdirStore::calendars(EntityType type) {
    std::vector<Calendar> result;
    // A list is looked up to read its to-dos.
    if (type == EntityType::reminder && index()) index()->expectTodos();
    for (const Collection& collection : collections()) {
        if (collection.serves(type)) result.push_back(calendarOf(collection));
    }
    return result;
}

std::optional<Calendar> VdirStore::defaultCalendarForNewReminders() {
    for (const Collection& collection : collections()) {
        if (collection.writable && collection.todos()) return calendarOf(collection);
    }
    return std::nullopt;
}

void VdirStore::reset() {
    scanned_ = false;
    collections_.clear();
    accounts_.clear();
}

std::vector<std::string> VdirStore::itemNames(const Collection& collection) const {
    std::vector<std::string> names;
    if (int fd = ::open(directoryOf(collection).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
        forEachItemName(fd, [&names](std::string_view name) { names.emplace_back(name); });
        ::close(fd);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string VdirStore::itemIdentifier(const Collection& collection, const fs::path& file) const {
    return collection.identifier() + "/" + file.stem().string();
}

std::optional<std::pair<const Collection*, fs::path>> VdirStore::itemFile(const std::string& identifier) {
    size_t first = identifier.find('/');
    size_t second = first == std::string::npos ? first : identifier.find('/', first + 1);
    if (second == std::string::npos) return std::nullopt;
    std::string account = identifier.substr(0, first);
    std::string dir = identifier.substr(first + 1, second - first - 1);
    std::string name = identifier.substr(second + 1);
    if (!isPlainName(account) || !isPlainName(dir) || !isPlainName(name) || name.starts_with(".")) return std::nullopt;
    const Collection* found = collection(account + "/" + dir);
    if (!found) return std::nullopt;
    fs::path file = directoryOf(*found) / (name + ".ics");
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return std::make_pair(found, file);
}

Index* VdirStore::index() const {
    if (!indexOpened_) {
        indexOpened_ = true;
        index_ = Index::make(root_);
    }
    return index_.get();
}

void VdirStore::refreshSourcesIfNecessary() {
    fs::path hook = root_ / ".hooks" / "refresh";
    if (isTrustedProgram(hook)) startDetached(hook);
}

}  // namespace ek::vdir
