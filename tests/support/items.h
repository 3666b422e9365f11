// Item texts and store snapshots shared by the reminder tests.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/run.h"

namespace tovrin::test {

// A store with one reminder list, "Tasks" (acct/tasks), holding only to-dos.
struct TasksStore : TempStore {
    std::filesystem::path tasks = collection("acct", "tasks", {{"displayname", "Tasks"}, {"components", "VTODO\n"}});
    void item(const std::string& name, const std::string& text) const { writeFile(tasks / name, text); }
};

// An item file holding one VTODO with these content lines (more VTODOs where
// the lines end one and begin another), after `before` (a VTIMEZONE).
std::string todo(const std::vector<std::string>& lines, const std::string& eol = "\r\n", const std::string& before = "");

// The JSON document of a run that must have succeeded.
nlohmann::json parsed(const Result& run);

// The text with its CRLF line ends made LF, as some CalDAV syncs write items.
std::string lfOnly(const std::string& text);

// The time of the first COMPLETED line in an item's text (20250301T080000Z), or "".
std::string completionStamp(const std::string& text);

// A golden file of a completion with "@NOW@", which stands for the
// completion time, set to the stamp.
std::string golden(const std::string& fixture, const std::string& stamp);

// Every path below the root with its content and mode, to show that a run changed nothing.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root);

}  // namespace tovrin::test
