#include "support/answers.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_set>

namespace tovrin::test {

void keepAnswer(const std::vector<std::string>& args, const Result& result) {
    const char* folder = std::getenv("TOVRIN_ANSWERS");
    // Only the two shapes that a run ends in: a run that was killed has neither.
    if (!folder || (result.status != 0 && result.status != 1)) return;
    nlohmann::json answer = {{"command", args.empty() ? "" : args[0]}, {"status", result.status},
                             {"out", result.out}, {"err", result.err}};
    std::string line = answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + '\n';

    static std::mutex writing;  // tests may run the tool from several threads
    static std::unordered_set<size_t> kept;  // a test that asks the same again gives no new answer to check
    std::lock_guard lock(writing);
    if (!kept.insert(std::hash<std::string>()(line)).second) return;
    // A test may limit the size of the files it writes, to make the tool's fail.
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    rlimit unlimited{limit.rlim_max, limit.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &unlimited);
    std::ofstream(std::string(folder) + "/" + std::to_string(::getpid()) + ".jsonl", std::ios::app) << line;
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

}  // namespace tovrin::test
