/*
 * Builds item texts for the reminder tests and reads results back from a run's output or the
 * store's files. As a completion time is not known beforehand, a test can take it from the written
 * item with completionStamp, put it into the expected text with golden, and compare the two whole.
 */
#include "support/items.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

namespace tovrin::test {
namespace fs = std::filesystem;

std::string todo(const std::vector<std::string>& lines, const std::string& eol, const std::string& before) {
    std::string text = "BEGIN:VCALENDAR" + eol + "VERSION:2.0" + eol + "PRODID:-//test//EN" + eol + before +
                       "BEGIN:VTODO" + eol;
    for (const std::string& line : lines) text += line + eol;
    return text + "END:VTODO" + eol + "END:VCALENDAR" + eol;
}

nlohmann::json parsed(const Result& run) {
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    // Parsing alone would accept a document without its final newline.
    EXPECT_TRUE(run.out.ends_with("}\n") || run.out.ends_with("]\n")) << run.out;
    return nlohmann::json::parse(run.out);
}

std::string lfOnly(const std::string& text) {
    return std::regex_replace(text, std::regex("\r\n"), "\n");
}

std::string completionStamp(const std::string& text) {
    std::smatch stamp;
    return std::regex_search(text, stamp, std::regex("COMPLETED:(\\d{8}T\\d{6}Z)")) ? stamp[1].str() : "";
}

std::string golden(const std::string& fixture, const std::string& stamp) {
    return std::regex_replace(fixture, std::regex("@NOW@"), stamp);
}

std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat info {};
        ::lstat(entry.path().c_str(), &info);
        // The mode from lstat holds the file type as well as the permissions, so a file replaced
        // by a directory shows up too.
        tree[fs::relative(entry.path(), root).string()] =
            std::to_string(info.st_mode) + ":" + (entry.is_regular_file() ? readFile(entry.path()) : "");
    }
    return tree;
}

}  // namespace tovrin::test
