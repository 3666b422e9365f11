// The process-wide values of a tovrin-ek run. Each is set once at start-up,
// in the order below, and lives until the process ends.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ek/options.h"
#include "ek/store/store.h"

namespace ek {

extern const char* const disclaimedKey;  // the relaunch marker variable
extern std::unique_ptr<Store> store;
extern const DateFormatter* iso;
extern const DateFormatter* dayOnly;
extern std::set<std::string> commands;
extern std::vector<std::string> args;  // the arguments without the program path

}  // namespace ek
