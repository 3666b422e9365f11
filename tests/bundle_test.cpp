// The identity tovrin-ek shows the privacy system: its property list, as the
// build makes it from ek/bundle, and its entitlements.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/run.h"

using namespace tovrin::test;
namespace fs = std::filesystem;

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// The keys of a property list's one dictionary with their values, in file
// order; a boolean reads as <true/> or <false/>. Anything else in the
// dictionary, or around it, fails the test.
Entries dictionary(const fs::path& file) {
    const std::string text = readFile(file);
    const std::string head =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n";
    const std::string tail = "</dict>\n</plist>\n";
    EXPECT_TRUE(text.starts_with(head) && text.ends_with(tail) && text.size() >= head.size() + tail.size())
        << file << ":\n" << text;
    if (text.size() < head.size() + tail.size()) return {};
    const std::string body = text.substr(head.size(), text.size() - head.size() - tail.size());

    static const std::regex entry(R"(\s*<key>([^<&]*)</key>\s*(?:<string>([^<&]*)</string>|(<true/>|<false/>)))");
    Entries entries;
    auto at = body.cbegin();
    for (std::smatch match; std::regex_search(at, body.cend(), match, entry, std::regex_constants::match_continuous);
         at = match[0].second) {
        entries.emplace_back(match[1], match[2].matched ? match[2] : match[3]);
    }
    EXPECT_TRUE(std::all_of(at, body.cend(), [](unsigned char c) { return std::isspace(c); }))
        << "not a key with a string or boolean: " << std::string(at, body.cend());
    return entries;
}

TEST(Bundle, InfoPlistHasTheFourKeysInOrder) {
    // The build writes it beside its other outputs, with the identifier's domain filled in.
    const Entries entries = dictionary(fs::path(TOVRIN_EK_BIN).parent_path() / "ek/bundle/Info.plist");
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].first, "CFBundleIdentifier");
    EXPECT_TRUE(std::regex_match(entries[0].second, std::regex(R"([A-Za-z0-9-]+(\.[A-Za-z0-9-]+)*\.tovrin-ek)")))
        << entries[0].second;
    EXPECT_EQ(entries[1], (std::pair<std::string, std::string>{"CFBundleName", "tovrin-ek"}));
    EXPECT_EQ(entries[2], (std::pair<std::string, std::string>{
                              "NSCalendarsFullAccessUsageDescription",
                              "Tovrin reads your calendars for the morning brief."}));
    EXPECT_EQ(entries[3], (std::pair<std::string, std::string>{
                              "NSRemindersFullAccessUsageDescription",
                              "Tovrin adds shopping items and TODOs to Reminders."}));
}

TEST(Bundle, EntitlementsHoldCalendarsAlone) {
    EXPECT_EQ(dictionary(fs::path(TOVRIN_SOURCE_DIR) / "ek/bundle/tovrin-ek.entitlements"),
              (Entries{{"com.apple.security.personal-information.calendars", "<true/>"}}));
}

}  // namespace
