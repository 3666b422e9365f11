// tovrin-ek: one command against the calendar store per run, answered with
// one JSON document on standard output or one line on standard error.
#include <string>

#include "ek/access.h"
#include "ek/commands.h"
#include "ek/output.h"
#include "ek/relaunch.h"
#include "ek/tool.h"

namespace ek {
namespace {

std::string usage() {
    std::string text = "usage: tovrin-ek <";
    for (const std::string& word : commands) {  // a std::set iterates in byte order
        if (&word != &*commands.begin()) text += '|';
        text += word;
    }
    return text + "> [options]";
}

void dispatch(const std::string& word) {
    for (const Command& command : commandTable) {
        if (word == command.word) return command.body();
    }
    fail("tovrin-ek: unknown command '" + word + "'");
}

}  // namespace
}  // namespace ek

int main(int argc, char** argv) {
    using namespace ek;
    disclaimResponsibility(argv);

    store = makeStore();
    iso = &isoFormatter;
    dayOnly = &dayFormatter;
    for (const Command& command : commandTable) commands.emplace(command.word);
    if (argc > 1) args.assign(argv + 1, argv + argc);

    if (args.empty()) fail(usage());
    if (!commands.contains(args[0])) fail("tovrin-ek: unknown command '" + args[0] + "'");

    requestAccess();
    dispatch(args[0]);
    return 0;
}
