/*
 * Defines the run's shared globals; the store and both formatters stay null until assigned.
 */
#include "ek/tool.h"

namespace ek {

const char* const disclaimedKey = "TOVRIN_EK_DISCLAIMED";
std::unique_ptr<Store> store;
const DateFormatter* iso = nullptr;
const DateFormatter* dayOnly = nullptr;
std::set<std::string> commands;
std::vector<std::string> args;

}  // namespace ek
