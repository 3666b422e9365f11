// The functions that call libical and ICU, loaded from the program's module
// when a run first calls one (vdir_reading.h). The module lies beside the
// program in the build tree, and in the library folder once installed.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ek/store/vdir/vdir_bytes.h"
#include "ek/store/vdir/vdir_reading.h"

namespace ek::vdir {
namespace {

constexpr const char* moduleName = "tovrin-ek-reading.so";

// The module's places, most likely first: installed, from the program's own
// folder (TOVRIN_READING_FROM_BIN), and beside the program.
std::array<std::string, 2> modulePlaces() {
    std::string self(4096, '\0');
    ssize_t size = ::readlink("/proc/self/exe", self.data(), self.size());
    self.resize(size > 0 ? size_t(size) : 0);
    std::string folder = self.substr(0, self.rfind('/') + 1);
    return {folder + TOVRIN_READING_FROM_BIN, folder + moduleName};
}

struct Module {
    const Reading* table = nullptr;
    const void* base = nullptr;  // where it lies in memory
};
Module module;

// A module that cannot be loaded leaves no answer: the run ends on the
// message, at once and from whichever thread, as nothing is written yet.
[[noreturn]] void unloadable(const std::string& why) {
    std::string line = "tovrin-ek: cannot load " + why + "\n";
    [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    std::_Exit(1);
}

const Reading& loaded() {
    static const Reading* table = [] {
        std::string why;
        for (const std::string& place : modulePlaces()) {
            void* handle = ::dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!handle) {
                if (const char* error = ::dlerror(); why.empty() && ::access(place.c_str(), F_OK) == 0) why = error;
                continue;
            }
            auto get = reinterpret_cast<const Reading* (*)()>(::dlsym(handle, "tovrin_ek_reading"));
            link_map* map = nullptr;
            if (!get || get()->size != sizeof(Reading) || ::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0) {
                unloadable(place + ": not the module of this build");
            }
            module.base = reinterpret_cast<const void*>(map->l_addr);
            return module.table = get();
        }
        unloadable(why.empty() ? std::string(moduleName) + ": not found" : why);
    }();
    return *table;
}

void hashFile(const char* path, uint64_t& hash) {
    struct stat info {};
    if (::stat(path, &info) != 0) return;
    for (int64_t value : {int64_t(info.st_dev), int64_t(info.st_ino), int64_t(info.st_size), int64_t(info.st_mtim.tv_sec),
                          int64_t(info.st_mtim.tv_nsec), int64_t(info.st_ctim.tv_sec), int64_t(info.st_ctim.tv_nsec)}) {
        hash = hashBytes(std::string_view(reinterpret_cast<const char*>(&value), sizeof value), hash);
    }
}

}  // namespace

uint64_t readingIdentity() {
    // Without loading it: the module file that would be loaded, and what
    // the dynamic loader finds its libraries by. A package manager that
    // installs or upgrades a library rebuilds the loader's cache.
    uint64_t hash = 0;
    for (const std::string& place : modulePlaces()) {
        if (::access(place.c_str(), F_OK) != 0) continue;
        hash = hashBytes(place, hash);
        hashFile(place.c_str(), hash);
        break;
    }
    hashFile("/etc/ld.so.cache", hash);
    const char* paths = std::getenv("LD_LIBRARY_PATH");
    return hashBytes(paths ? paths : "", hash);
}

bool cameWithReading(const dl_phdr_info& object) {
    return module.table && reinterpret_cast<const void*>(object.dlpi_addr) == module.base;
}

void readEvents(const std::string& text, const Collection& collection, const Calendar& calendar,
                const std::string& identifier, Instant start, Instant end, std::vector<Event>& out, bool* within) {
    loaded().readEvents(text, collection, calendar, identifier, start, end, out, within);
}

bool mayHoldEvents(std::string_view text, Instant start, Instant end) { return loaded().mayHoldEvents(text, start, end); }

std::optional<std::string> newEventText(const Event& event, const std::string& uid) {
    return loaded().newEventText(event, uid);
}

std::optional<Event> eventIdentity(const std::string& text) { return loaded().eventIdentity(text); }

std::optional<std::string> storable(const std::optional<std::string>& text) { return loaded().storable(text); }

std::optional<Reminder> readReminder(const std::string& text, std::string identifier, const Calendar& list) {
    return loaded().readReminder(text, std::move(identifier), list);
}

std::optional<Todo> todoOf(const std::string& text, std::string identifier, const Calendar& list) {
    return loaded().todoOf(text, std::move(identifier), list);
}

std::variant<std::string, StoreError> completedText(const Todo& todo, const std::string& original, Instant at) {
    return loaded().completedText(todo, original, at);
}

std::optional<std::string> newTodoText(const Reminder& reminder, const std::string& uid, Instant now) {
    return loaded().newTodoText(reminder, uid, now);
}

bool knowsZone(std::string_view tzid) { return loaded().knowsZone(tzid); }

std::optional<Instant> componentsInstant(const DateComponents& components) {
    return loaded().componentsInstant(components);
}

}  // namespace ek::vdir

namespace ek {

std::string composed(std::string_view text) { return vdir::loaded().composed(text); }

size_t charactersEnd(std::string_view text, size_t count) { return vdir::loaded().charactersEnd(text, count); }

}  // namespace ek
