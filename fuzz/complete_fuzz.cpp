// Completing a to-do in any text, in memory. The plain patch keeps every
// line of the text byte for byte but those a completion sets, which hold
// exactly its values, and reads back as the reminder completed at the moment
// given; the whole completion, repeating to-dos included, gives a text that
// reads back as a reminder, or refuses with the store's error; neither
// writes to standard error.
#include <array>
#include <cstdio>
#include <string_view>
#include <vector>

#include "ek/store/vdir/vdir_files.h"
#include "ek/store/vdir/vdir_item.h"
#include "ek/store/vdir/vdir_todo.h"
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

// The property name of a content line once unfolded, upper-cased, without
// the white space that libical drops at its end.
std::string nameOf(std::string_view line) {
    std::string name;
    for (size_t i = 0; i < line.size() && line[i] != ';' && line[i] != ':'; ++i) {
        if (line[i] == '\r' && i + 1 < line.size() && line[i + 1] == '\n') continue;
        if (line[i] == '\n') {
            ++i;  // with the fold's space or tab
            continue;
        }
        name += line[i] >= 'a' && line[i] <= 'z' ? char(line[i] - 'a' + 'A') : line[i];
    }
    name.erase(name.find_last_not_of(" \t\v\f\r") + 1);
    return name;
}

// Each line of the patch is the original's next line, or one the completion
// sets, standing in for an original line of its name or added.
void checkLinesKept(std::string_view text, std::string_view patched) {
    static const std::array<std::string, 5> set = {"STATUS:COMPLETED", "COMPLETED:20250314T083000Z", "PERCENT-COMPLETE:100",
                                                   "LAST-MODIFIED:20250314T083000Z", "DTSTAMP:20250314T083000Z"};
    std::vector<std::string_view> original = contentLines(text);
    size_t i = 0;
    for (std::string_view line : contentLines(patched)) {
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
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ek::Instant now = sys_days{2025y / 3 / 14} + hours{8} + minutes{30};
    fuzz::Input input(data, size);
    fuzz::useLocalZone(input.byte());
    std::string text = input.rest();
    const ek::Calendar list{"account/list", "List", ek::Source{"account", "Account"}, true};

    auto patched = ek::vdir::completedTodoText(text, now);
    if (patched) checkLinesKept(text, *patched);

    std::optional<ek::Reminder> before, plain, after;
    std::variant<std::string, ek::StoreError> completed;
    std::string noise = fuzz::standardErrorOf([&] {
        before = ek::vdir::readReminder(text, "account/list/item", list);
        if (patched) plain = ek::vdir::readReminder(*patched, "account/list/item", list);
        completed = ek::vdir::completedItemText(text, now);
        if (auto* changed = std::get_if<std::string>(&completed)) after = ek::vdir::readReminder(*changed, "account/list/item", list);
    });
    check(noise.empty(), "completing wrote to standard error");
    auto* refused = std::get_if<ek::StoreError>(&completed);
    if (!before) {
        check(refused && refused->code == ek::vdir::itemGone, "a text without a reminder is completed");
        return 0;
    }
    if (before->completed) {
        check(!refused && std::get<std::string>(completed) == text, "a completed reminder is changed");
        return 0;
    }
    check(patched.has_value(), "an open reminder gets no patch");
    check(plain && plain->completed && plain->completionDate == now, "the patched reminder is not completed now");
    check(!refused || refused->code == ek::vdir::invalidValue, "an open reminder is refused as gone");
    if (refused) return 0;
    // The to-do completed, or (repeating) on its next occurrence.
    check(after.has_value(), "the completed text does not read as a reminder");
    check(!after->completed || after->completionDate == now, "the reminder is completed at another time");
    check(after->title == before->title && after->notes == before->notes, "the completion changed a text");
    return 0;
}
