#include "ek/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace ek {
namespace {

// One logical write: repeated only where the kernel takes part of the bytes.
void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        bytes.remove_prefix(size_t(written));
    }
}

}  // namespace

void emit(const Value& value) {
    // nlohmann's default object keeps its keys in byte order at every depth.
    std::string document = value.dump(2, ' ', false, Value::error_handler_t::replace);
    writeAll(STDOUT_FILENO, document);
    writeAll(STDOUT_FILENO, "\n");
}

void fail(std::string_view message) {
    std::string line(message);
    line += '\n';
    writeAll(STDERR_FILENO, line);
    std::exit(1);
}

std::string validUtf8(std::string_view text) {
    // The JSON writer's own replacement is the one rule for ill-formed bytes.
    std::string quoted = Value(std::string(text)).dump(-1, ' ', false, Value::error_handler_t::replace);
    return Value::parse(quoted).get<std::string>();
}

}  // namespace ek
