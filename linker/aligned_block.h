// A 64-byte aligned byte block: the buffers of files and package entries
// the linker keeps while pushed assemblies may refer into them.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <utility>

namespace Zyn::Linker::Detail {

class AlignedBlock {
public:
    static constexpr size_t kAlignment = 64;

    AlignedBlock() = default;
    explicit AlignedBlock(uint64_t size) { resize(size); }
    AlignedBlock(const AlignedBlock&) = delete;
    AlignedBlock& operator=(const AlignedBlock&) = delete;
    AlignedBlock(AlignedBlock&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    AlignedBlock& operator=(AlignedBlock&& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        return *this;
    }
    ~AlignedBlock() { std::free(data_); }

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    uint64_t size() const { return size_; }
    std::span<const uint8_t> bytes() const { return {data_, size_t(size_)}; }

    // A fresh block of `size` bytes (none for 0); old contents are dropped.
    void resize(uint64_t size) {
        std::free(std::exchange(data_, nullptr));
        size_ = 0;
        if (size == 0) return;
        const uint64_t rounded = (size + kAlignment - 1) & ~uint64_t(kAlignment - 1);
        if (rounded < size || rounded > SIZE_MAX) throw std::bad_alloc();
        data_ = static_cast<uint8_t*>(std::aligned_alloc(kAlignment, size_t(rounded)));
        if (data_ == nullptr) throw std::bad_alloc();
        size_ = size;
    }

    // Grows the block to `size` bytes, keeping its contents; the bytes
    // beyond the old size are undefined. Nothing happens when it is already
    // that large.
    void grow(uint64_t size) {
        if (size <= size_) return;
        AlignedBlock larger(size);
        if (size_ != 0) std::memcpy(larger.data_, data_, size_t(size_));
        *this = std::move(larger);
    }

    // Records a smaller size; the allocation stays as it is.
    void shrink(uint64_t size) {
        if (size < size_) size_ = size;
    }

    void assign(std::span<const uint8_t> bytes) {
        resize(bytes.size());
        if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
    }

private:
    uint8_t* data_ = nullptr;
    uint64_t size_ = 0;
};

} // namespace Zyn::Linker::Detail
