// The completion of a to-do, patched into any text in memory. Whenever a
// patch comes back, every line of the text is still there byte for byte
// except the lines a completion sets, which hold exactly its values; and when
// the text holds an open reminder, the patch exists and reads back as that
// reminder completed at the moment given.
#include <array>
#include <cstdio>
#include <string_view>
#include <vector>

#include "ek/store/vdir_item.h"
#include "ek/store/vdir_todo.h"
#include "fuzz/fuzz_input.h"

namespace {

using namespace std::chrono;

void check(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
}

// Content lines as they stand: each physical line with its line end and the
// folded lines that continue it.
std::vector<std::string_view> contentLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (size_t at = 0; at < text.size(); ++at) {
        bool lineEnds = text[at] == '\n' && (at + 1 == text.size() || (text[at + 1] != ' ' && text[at + 1] != '\t'));
        if (lineEnds) {
            lines.push_back(text.substr(start, at + 1 - start));
            start = at + 1;
        }
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// The property name a content line starts with, upper-cased, without the
// white space that libical drops at its end.
std::string nameOf(std::string_view line) {
    std::string name;
    for (char c : line.substr(0, line.find_first_of(";:\n"))) name += c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
    name.erase(name.find_last_not_of(" \t\v\f\r") + 1);
    return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ek::Instant now = sys_days{2025y / 3 / 14} + hours{8} + minutes{30};
    const std::array<std::string, 5> set = {"STATUS:COMPLETED", "COMPLETED:20250314T083000Z", "PERCENT-COMPLETE:100",
                                            "LAST-MODIFIED:20250314T083000Z", "DTSTAMP:20250314T083000Z"};
    fuzz::Input input(data, size);
    fuzz::useLocalZone(input.byte());
    std::string text = input.rest();
    const ek::Calendar list{"account/list", "List", ek::Source{"account", "Account"}, true};

    auto patched = ek::vdir::completedTodoText(text, now);
    auto before = ek::vdir::readReminder(text, "account/list/item", list);
    if (before && !before->completed) {
        check(patched.has_value(), "an open reminder gets no patch");
        auto after = ek::vdir::readReminder(*patched, "account/list/item", list);
        check(after.has_value(), "the patched text does not read as a reminder");
        check(after->completed && after->completionDate == now, "the patched reminder is not completed now");
        check(after->title == before->title && after->notes == before->notes, "the patch changed a text");
        auto dueOf = [](const auto& reminder) { return reminder->due ? ek::dateFromComponents(*reminder->due) : std::nullopt; };
        check(after->due.has_value() == before->due.has_value() && dueOf(after) == dueOf(before), "the patch changed the due date");
    }
    if (!patched) return 0;

    // Walk both texts: each line of the patch is the original's next line, or
    // one the completion sets, standing in for an original line of its name
    // or added.
    std::vector<std::string_view> original = contentLines(text), changed = contentLines(*patched);
    size_t i = 0;
    for (std::string_view line : changed) {
        if (i < original.size() && line == original[i]) {
            ++i;
            continue;
        }
        std::string_view bare = line.substr(0, line.find_first_of("\r\n"));
        bool setByCompletion = false;
        for (const std::string& value : set) setByCompletion = setByCompletion || bare == value;
        check(setByCompletion, "the patch holds a line that is neither the original's nor the completion's");
        if (i < original.size() && nameOf(original[i]) == nameOf(line)) ++i;
    }
    check(i == original.size(), "the patch lost lines of the original");
    return 0;
}
