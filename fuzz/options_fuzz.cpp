// Option lookup and both date forms on arbitrary arguments: no crash, and
// every date read back prints as a date that reads again to the same instant.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ek/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> arguments;
    for (size_t start = 0;;) {  // NUL separates the arguments
        size_t end = input.find('\0', start);
        arguments.push_back(input.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    for (const char* name : {"start", "end", "settle", "list", "title", "notes", "due", "id", "calendar", "all-day"}) {
        ek::option(name, arguments);
    }
    for (const std::string& text : arguments) {
        for (const ek::DateFormatter* form : {&ek::isoFormatter, &ek::dayFormatter}) {
            auto date = form->dateFromString(text);
            if (!date) continue;
            auto again = ek::isoFormatter.dateFromString(ek::isoFormatter.stringFromDate(*date));
            if (!again || *again != *date) std::abort();
        }
    }
    return 0;
}
