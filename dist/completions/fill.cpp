// Writes a shell completion script: its template with "@COMMANDS@" replaced
// by the command table of tovrin-ek, one command a line: the command word,
// then "--" and the name of each option its body reads.
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "ek/commands.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: fill <template> <output>\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    std::string table;
    for (const ek::Command& command : ek::commandTable) {
        if (!table.empty()) table += '\n';
        table += command.word;
        ek::forEachOption(command.options, [&table](std::string_view name, bool) {
            table += " --";
            table += name;
        });
    }

    constexpr std::string_view placeholder = "@COMMANDS@";
    size_t at = text.find(placeholder);
    if (!in || at == std::string::npos) {
        std::cerr << "fill: no " << placeholder << " in " << argv[1] << '\n';
        return 1;
    }
    text.replace(at, placeholder.size(), table);
    std::ofstream out(argv[2], std::ios::binary);
    out << text;
    return out.flush() ? 0 : 1;
}
