// What the in-memory fuzz targets share: reading their parameters off the
// front of the input, and the time zones they are read in.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

namespace fuzz {

// Takes numbers off the front of the input; past its end every number is 0.
class Input {
public:
    Input(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

    unsigned byte() {
        if (rest_.empty()) return 0;
        unsigned value = static_cast<unsigned char>(rest_.front());
        rest_.remove_prefix(1);
        return value;
    }
    // A number in [low, high], from as many bytes as the range needs.
    long long between(long long low, long long high) {
        unsigned long long span = static_cast<unsigned long long>(high - low) + 1, value = 0;
        for (unsigned long long reach = 1; reach < span && reach != 0; reach <<= 8) value = value << 8 | byte();
        return low + static_cast<long long>(span == 0 ? value : value % span);
    }
    std::string rest() const { return std::string(rest_); }

private:
    std::string_view rest_;
};

// Zones whose rules try the conversions: daylight saving in both halves of
// the world, a half-hour change, midnight changes, a negative one, a skipped
// day, a jump of a whole day and offsets that are not whole hours.
inline constexpr const char* zones[] = {
    "UTC",           "Europe/Berlin",      "America/New_York", "Australia/Lord_Howe", "America/Sao_Paulo",
    "Pacific/Apia",  "Europe/Dublin",      "Asia/Kolkata",     "America/St_Johns",    "Africa/Casablanca",
    "Antarctica/Troll", "Pacific/Kiritimati", "America/Havana", "Asia/Kathmandu",
};
inline constexpr size_t zoneCount = sizeof zones / sizeof *zones;

// Sets the local time zone (TZ) to one of the zones and returns its name.
inline const char* useLocalZone(unsigned choice) {
    const char* zone = zones[choice % zoneCount];
    setenv("TZ", zone, 1);
    tzset();
    return zone;
}

// What `work` wrote to standard error, where a run that succeeds writes
// nothing. The sanitizers keep reporting to the real standard error.
template <typename Work>
std::string standardErrorOf(Work work) {
    static const int capture = fileno(std::tmpfile());
    static const int original = [] {
        int fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        if (__sanitizer_set_report_fd) __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
        return fd;
    }();
    if (capture < 0 || original < 0 || ftruncate(capture, 0) != 0 || lseek(capture, 0, SEEK_SET) != 0) std::abort();
    std::fflush(stderr);
    dup2(capture, STDERR_FILENO);
    work();
    std::fflush(stderr);
    dup2(original, STDERR_FILENO);
    std::string written(static_cast<size_t>(lseek(capture, 0, SEEK_END)), '\0');
    if (!written.empty() && pread(capture, written.data(), written.size(), 0) < 0) std::abort();
    return written;
}

}  // namespace fuzz
