// Values as bytes and back, for the index the vdir store keeps of its items.
// Reading never goes past the end: a damaged index reads as a failure, never
// as memory it does not own.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ek::vdir {

// The value as sixteen hex digits, as the index's files are named.
inline std::string hex(uint64_t value) {
    static const char digits[] = "0123456789abcdef";
    std::string text(16, '0');
    for (int i = 15; i >= 0; --i, value >>= 4) text[size_t(i)] = digits[value & 15];
    return text;
}

// A 64-bit hash of bytes (not for security: it tells damaged bytes from whole ones).
inline uint64_t hashBytes(std::string_view bytes, uint64_t seed = 0) {
    constexpr uint64_t multiplier = 0x9e3779b97f4a7c15ull;
    uint64_t hash = seed ^ (bytes.size() * multiplier);
    auto mix = [&hash](uint64_t word) {
        hash ^= word * 0xff51afd7ed558ccdull;
        hash = (hash << 29 | hash >> 35) * multiplier;
    };
    size_t at = 0;
    for (; at + 8 <= bytes.size(); at += 8) {
        uint64_t word;
        std::memcpy(&word, bytes.data() + at, 8);
        mix(word);
    }
    uint64_t tail = 0;
    if (at < bytes.size()) std::memcpy(&tail, bytes.data() + at, bytes.size() - at);  // an empty view may have no data
    mix(tail ^ 0x80);
    hash ^= hash >> 31;
    hash *= 0xbf58476d1ce4e5b9ull;
    return hash ^ hash >> 29;
}

class ByteWriter {
public:
    void u8(uint8_t value) { bytes_.push_back(char(value)); }
    void u32(uint32_t value) { raw(&value, 4); }
    void u64(uint64_t value) { raw(&value, 8); }
    void i64(int64_t value) { raw(&value, 8); }
    void varint(uint64_t value) {
        for (; value >= 0x80; value >>= 7) u8(uint8_t(value | 0x80));
        u8(uint8_t(value));
    }
    void signedVarint(int64_t value) { varint(uint64_t(value) << 1 ^ uint64_t(value >> 63)); }
    void text(std::string_view value) {
        u32(uint32_t(value.size()));
        bytes_.append(value);
    }
    void optionalText(const std::optional<std::string>& value) {
        u8(value.has_value());
        if (value) text(*value);
    }
    std::string& bytes() { return bytes_; }

private:
    void raw(const void* value, size_t size) { bytes_.append(static_cast<const char*>(value), size); }
    std::string bytes_;
};

class ByteReader {
public:
    explicit ByteReader(std::string_view bytes) : rest_(bytes) {}

    uint8_t u8() { return take<uint8_t>(); }
    uint32_t u32() { return take<uint32_t>(); }
    uint64_t u64() { return take<uint64_t>(); }
    int64_t i64() { return take<int64_t>(); }
    uint64_t varint() {
        uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            uint8_t byte = u8();
            value |= uint64_t(byte & 0x7f) << shift;
            if (!(byte & 0x80)) return value;
        }
        return fail(), 0;
    }
    int64_t signedVarint() {
        uint64_t value = varint();
        return int64_t(value >> 1 ^ (~(value & 1) + 1));
    }
    std::string_view textView() {
        uint32_t size = u32();
        if (size > rest_.size()) return fail(), std::string_view();
        std::string_view value = rest_.substr(0, size);
        rest_.remove_prefix(size);
        return value;
    }
    std::string text() { return std::string(textView()); }
    std::optional<std::string> optionalText() {
        if (!u8()) return std::nullopt;
        return text();
    }
    // Whether every read so far found its bytes.
    bool ok() const { return ok_; }
    bool atEnd() const { return ok_ && rest_.empty(); }
    // A count about to be read item by item, capped by what the bytes can hold.
    uint32_t count(size_t leastItemSize) {
        uint32_t n = u32();
        if (leastItemSize && n > rest_.size() / leastItemSize) return fail(), 0;
        return n;
    }

private:
    void fail() {
        ok_ = false;
        rest_ = {};
    }
    template <typename T>
    T take() {
        T value{};
        if (rest_.size() < sizeof value) return fail(), value;
        std::memcpy(&value, rest_.data(), sizeof value);
        rest_.remove_prefix(sizeof value);
        return value;
    }
    std::string_view rest_;
    bool ok_ = true;
};

}  // namespace ek::vdir
