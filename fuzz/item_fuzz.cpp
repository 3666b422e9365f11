// The vdir store reading one item file of arbitrary bytes: every query on it
// returns (no crash, no hang) and the file is left exactly as it was.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <semaphore>
#include <sstream>
#include <string>

#include "ek/options.h"
#include "ek/store/vdir/vdir_store.h"

namespace {

namespace fs = std::filesystem;

const fs::path& root() {
    // Never destroyed: the handler that removes the folder runs at exit,
    // after a static path's destructor would have run.
    static const fs::path& dir = *new fs::path([] {
        std::string pattern = (fs::temp_directory_path() / "tovrin-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        fs::create_directories(fs::path(pattern) / "account" / "calendar");
        std::atexit([] {
            fs::remove_all(root());
            fs::remove_all(root().string() + ".index");
        });
        return fs::path(pattern);
    }());
    return dir;
}

void waitFor(auto fetch) {
    std::counting_semaphore<> done(0);
    fetch([&done](std::optional<std::vector<ek::Reminder>>) { done.release(); });
    done.acquire();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setenv("TZ", "Europe/Berlin", 1);
    setenv("TOVRIN_EK_INDEX", (root().string() + ".index").c_str(), 1);  // beside the store, never the user's cache
    std::string bytes(reinterpret_cast<const char*>(data), size);
    fs::path item = root() / "account" / "calendar" / "item.ics";
    std::ofstream(item, std::ios::binary | std::ios::trunc) << bytes;

    ek::vdir::VdirStore store(root());
    ek::Instant start = *ek::isoFormatter.dateFromString("2025-01-01T00:00:00Z");
    ek::Instant end = *ek::isoFormatter.dateFromString("2025-01-02T00:00:00Z");
    store.events(start, end);
    auto lists = store.calendars(ek::EntityType::reminder);
    if (!lists.empty()) {
        waitFor([&](auto completion) { store.fetchIncompleteReminders(lists[0], completion); });
        waitFor([&](auto completion) { store.fetchCompletedReminders(start, end, lists[0], completion); });
    }
    store.calendarItem("account/calendar/item");

    std::ifstream in(item, std::ios::binary);
    std::ostringstream after;
    after << in.rdbuf();
    if (after.str() != bytes) std::abort();
    return 0;
}
