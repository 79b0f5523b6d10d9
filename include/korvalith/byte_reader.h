// Bounds-checked little-endian reads of untrusted bytes (packages,
// assemblies, engine binaries, images, requests). Every read either
// succeeds entirely inside the span or fails without touching memory
// outside it; offsets and lengths are checked without overflow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

namespace korvalith {

class ByteReader {
public:
    ByteReader() = default;
    ByteReader(const void* data, size_t size) : data_(static_cast<const uint8_t*>(data)), size_(size) {}
    explicit ByteReader(std::span<const uint8_t> bytes) : data_(bytes.data()), size_(bytes.size()) {}

    size_t size() const { return size_; }
    const uint8_t* data() const { return data_; }

    // True when [offset, offset + length) lies inside the span.
    bool contains(uint64_t offset, uint64_t length) const {
        return offset <= size_ && length <= size_ - offset;
    }

    // A value of trivially copyable type T at offset; nullopt when it does
    // not fit. Alignment of the source is not required.
    template <typename T>
    std::optional<T> read(uint64_t offset) const {
        static_assert(std::is_trivially_copyable_v<T>);
        if (!contains(offset, sizeof(T))) return std::nullopt;
        T value;
        std::memcpy(&value, data_ + offset, sizeof(T));
        return value;
    }

    std::optional<uint8_t> u8(uint64_t offset) const { return read<uint8_t>(offset); }
    std::optional<uint16_t> u16(uint64_t offset) const { return read<uint16_t>(offset); }
    std::optional<uint32_t> u32(uint64_t offset) const { return read<uint32_t>(offset); }
    std::optional<uint64_t> u64(uint64_t offset) const { return read<uint64_t>(offset); }
    std::optional<int32_t> i32(uint64_t offset) const { return read<int32_t>(offset); }
    std::optional<float> f32(uint64_t offset) const { return read<float>(offset); }

    // The bytes [offset, offset + length) as a span; nullopt when out of range.
    std::optional<std::span<const uint8_t>> bytes(uint64_t offset, uint64_t length) const {
        if (!contains(offset, length)) return std::nullopt;
        return std::span<const uint8_t>(data_ + offset, static_cast<size_t>(length));
    }

    // A reader over [offset, offset + length); nullopt when out of range.
    std::optional<ByteReader> sub(uint64_t offset, uint64_t length) const {
        if (!contains(offset, length)) return std::nullopt;
        return ByteReader(data_ + offset, static_cast<size_t>(length));
    }

    // A reader from offset to the end; nullopt when offset is past the end.
    std::optional<ByteReader> from(uint64_t offset) const {
        if (offset > size_) return std::nullopt;
        return ByteReader(data_ + offset, size_ - static_cast<size_t>(offset));
    }

    // The zero-terminated text starting at offset, without its terminator;
    // nullopt when no terminator lies inside the span.
    std::optional<std::string_view> cstring(uint64_t offset) const {
        if (offset >= size_) return std::nullopt;
        const void* end = std::memchr(data_ + offset, 0, size_ - static_cast<size_t>(offset));
        if (end == nullptr) return std::nullopt;
        return std::string_view(reinterpret_cast<const char*>(data_ + offset),
                                static_cast<const uint8_t*>(end) - (data_ + offset));
    }

private:
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// Sequential reads over a ByteReader; a failed read leaves the cursor
// unchanged and sets the sticky failure flag.
class ByteCursor {
public:
    explicit ByteCursor(ByteReader reader, uint64_t offset = 0) : reader_(reader), offset_(offset) {}

    template <typename T>
    bool next(T& out) {
        auto value = reader_.read<T>(offset_);
        if (!value) return fail();
        out = *value;
        offset_ += sizeof(T);
        return true;
    }
    bool skip(uint64_t length) {
        if (!reader_.contains(offset_, length)) return fail();
        offset_ += length;
        return true;
    }
    std::optional<std::span<const uint8_t>> take(uint64_t length) {
        auto span = reader_.bytes(offset_, length);
        if (!span) {
            fail();
            return std::nullopt;
        }
        offset_ += length;
        return span;
    }
    uint64_t offset() const { return offset_; }
    uint64_t remaining() const { return offset_ <= reader_.size() ? reader_.size() - offset_ : 0; }
    bool failed() const { return failed_; }

private:
    bool fail() {
        failed_ = true;
        return false;
    }
    ByteReader reader_;
    uint64_t offset_;
    bool failed_ = false;
};

} // namespace korvalith
