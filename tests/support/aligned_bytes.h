// An owned byte buffer at a 64-byte aligned address, exactly as long as
// asked for, so AddressSanitizer reports any read past its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>

namespace korvalith::testing {

class AlignedBytes {
public:
    AlignedBytes() = default;
    explicit AlignedBytes(size_t size) : size_(size) {
        if (size_ == 0) return;
        data_.reset(static_cast<uint8_t*>(::operator new(size_, std::align_val_t(64))));
        std::memset(data_.get(), 0, size_);
    }
    explicit AlignedBytes(std::span<const uint8_t> bytes) : AlignedBytes(bytes.size()) {
        if (!bytes.empty()) std::memcpy(data_.get(), bytes.data(), bytes.size());
    }
    AlignedBytes(const AlignedBytes& other) : AlignedBytes(other.span()) {}
    AlignedBytes& operator=(const AlignedBytes& other) {
        if (this != &other) *this = AlignedBytes(other.span());
        return *this;
    }
    AlignedBytes(AlignedBytes&&) noexcept = default;
    AlignedBytes& operator=(AlignedBytes&&) noexcept = default;

    uint8_t* data() { return data_.get(); }
    const uint8_t* data() const { return data_.get(); }
    size_t size() const { return size_; }
    std::span<const uint8_t> span() const { return {data_.get(), size_}; }

    // A copy of the first count bytes.
    AlignedBytes prefix(size_t count) const { return AlignedBytes(span().first(count < size_ ? count : size_)); }

    // Unaligned little-endian access for tests that patch fields.
    template <typename T>
    T read(size_t offset) const {
        T value;
        std::memcpy(&value, data_.get() + offset, sizeof(T));
        return value;
    }
    template <typename T>
    void write(size_t offset, const T& value) {
        std::memcpy(data_.get() + offset, &value, sizeof(T));
    }

private:
    struct Release {
        void operator()(uint8_t* bytes) const { ::operator delete(bytes, std::align_val_t(64)); }
    };
    std::unique_ptr<uint8_t, Release> data_;
    size_t size_ = 0;
};

} // namespace korvalith::testing
