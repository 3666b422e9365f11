#include "ek/output.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

namespace ek {
namespace {

// One logical write: repeated only where the kernel takes part of the bytes.
// Gives 0, or the errno of the write that took none.
int writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return errno;
        if (written == 0) return EIO;
        bytes.remove_prefix(size_t(written));
    }
    return 0;
}

std::string dumped(const Value& value) {
    // nlohmann's default object keeps its keys in byte order at every depth.
    return value.dump(2, ' ', false, Value::error_handler_t::replace);
}

void writeOut(std::string_view bytes) {
    // A reader that went away is a failed write (EPIPE) like any other, not a
    // death by signal that a script could take for an answer.
    std::signal(SIGPIPE, SIG_IGN);
    if (int error = writeAll(STDOUT_FILENO, bytes))
        fail(std::string("tovrin-ek: cannot write output: ") + std::strerror(error));
}

void writeDocument(std::string& document) {
    document += '\n';
    writeOut(document);
}

}  // namespace

void emit(const Value& value) {
    std::string document = dumped(value);
    writeDocument(document);
}

Value Record::object() const {
    Value object = Value::object();
    for (const Field& field : fields_) {
        Value& value = object[field.key];
        if (field.kind == Kind::text) value = field.text;
        else if (field.kind == Kind::flag) value = field.flag;
        else value = *field.value;
    }
    return object;
}

void emitEach(size_t count, const std::function<Record(size_t)>& record) {
    // The bytes of a list dumped whole: each element one level in.
    if (count == 0) return emit(Value::array());
    constexpr size_t flushAt = 64 << 10;
    std::string document = "[\n";
    document.reserve(flushAt + (16 << 10));
    // The writer behind Value::dump, told where each value starts; a text of
    // plain printable ASCII comes out as it is, and is copied.
    nlohmann::detail::serializer<Value> writer(nlohmann::detail::output_adapter<char>(document), ' ',
                                               Value::error_handler_t::replace);
    auto plain = [](const std::string& text) {
        return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
    };
    for (size_t i = 0; i < count; ++i) {
        const Record element = record(i);
        document += element.fields_.empty() ? "  {}" : "  {\n";
        for (const Record::Field& field : element.fields_) {
            document += "    \"";
            document += field.key;
            document += "\": ";
            if (field.kind == Record::Kind::flag) {
                document += field.flag ? "true" : "false";
            } else if (field.kind == Record::Kind::value) {
                writer.dump(*field.value, true, false, 2, 4);
            } else if (plain(field.text)) {
                document += '"';
                document += field.text;
                document += '"';
            } else {
                writer.dump(Value(field.text), true, false, 2, 4);
            }
            document += &field == &element.fields_.back() ? "\n  }" : ",\n";
        }
        document += i + 1 < count ? ",\n" : "\n";
        // A long list goes out in pieces, so that it is never held whole.
        if (document.size() >= flushAt) {
            writeOut(document);
            document.clear();
        }
    }
    document += ']';
    writeDocument(document);
}

void fail(std::string_view message) {
    std::string line(message);
    line += '\n';
    std::signal(SIGPIPE, SIG_IGN);  // the status is 1 even when no one reads the line
    writeAll(STDERR_FILENO, line);
    std::exit(1);
}

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (unsigned char)c < 0x80; });
}

std::string validUtf8(std::string_view text) {
    if (isAscii(text)) return std::string(text);
    // The JSON writer's own replacement is the one rule for ill-formed bytes.
    std::string quoted = Value(std::string(text)).dump(-1, ' ', false, Value::error_handler_t::replace);
    return Value::parse(quoted).get<std::string>();
}

}  // namespace ek
