// What the in-memory fuzz targets share: reading their parameters off the
// front of the input, and the time zones they are read in.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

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

}  // namespace fuzz
