#include "support/answers.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

namespace tovrin::test {

void keepAnswer(const std::vector<std::string>& args, const Result& result) {
    const char* folder = std::getenv("TOVRIN_ANSWERS");
    // Only the two shapes that a run ends in: a run that was killed has neither.
    if (!folder || (result.status != 0 && result.status != 1)) return;
    nlohmann::json line = {{"command", args.empty() ? "" : args[0]}, {"status", result.status},
                           {"out", result.out}, {"err", result.err}};
    static std::mutex writing;  // tests may run the tool from several threads
    std::lock_guard lock(writing);
    std::ofstream(std::string(folder) + "/" + std::to_string(::getpid()) + ".jsonl", std::ios::app)
        << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
}

}  // namespace tovrin::test
