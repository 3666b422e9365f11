// Runs the built tovrin-ek on a temporary store, the way a script would.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tovrin::test {

struct Result {
    std::string out;
    std::string err;
    int status = -1;  // exit status, or -1 when the process did not exit normally
};

// Runs the program with exactly this environment (plus PATH), no standard input.
Result runProgram(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& environment);

std::string readFile(const std::filesystem::path& file);
void writeFile(const std::filesystem::path& file, const std::string& content);

// A temporary directory with a home and a store root below it, removed at the end.
class TempStore {
public:
    TempStore();
    ~TempStore();
    TempStore(const TempStore&) = delete;
    TempStore& operator=(const TempStore&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path root() const { return dir_ / "store"; }
    std::filesystem::path home() const { return dir_ / "home"; }

    // Makes <root>/<account>/<collection> with the given metadata files (name -> content).
    std::filesystem::path collection(const std::string& account, const std::string& collection,
                                     const std::map<std::string, std::string>& files = {});
    // Writes <root>/<account>/<name> (account metadata such as .displayname).
    void accountFile(const std::string& account, const std::string& name, const std::string& content);

    // The program run and the variables every run has besides these: a test
    // may run the build that takes a preloaded library, with one.
    std::string program = TOVRIN_EK_BIN;
    std::map<std::string, std::string> always;

    // Runs tovrin-ek with TOVRIN_EK_STORE=root, HOME=home and the zone given.
    Result run(const std::vector<std::string>& args, const std::string& tz = "UTC",
            std::map<std::string, std::string> environment = {}) const;
    std::map<std::string, std::string> environment(const std::string& tz) const;
    // Starts tovrin-ek (no input, output discarded) and kills it after
    // `delay`; true when it was killed before it ended.
    bool killDuring(const std::vector<std::string>& args, std::chrono::microseconds delay,
                    const std::string& tz = "UTC") const;

private:
    std::filesystem::path dir_;
};

}  // namespace tovrin::test
