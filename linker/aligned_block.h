// A 64-byte aligned byte block: the buffers of files and package entries
// the linker keeps while pushed assemblies may refer into them.
#pragma once

#include "linker/block_cache.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

namespace korvalith::linker {

class AlignedBlock {
public:
    static constexpr size_t kAlignment = 64;

    AlignedBlock() = default;
    explicit AlignedBlock(uint64_t size) { resize(size); }
    AlignedBlock(const AlignedBlock&) = delete;
    AlignedBlock& operator=(const AlignedBlock&) = delete;
    AlignedBlock(AlignedBlock&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
          mapped_(std::exchange(other.mapped_, 0)), allocated_(std::exchange(other.allocated_, 0)) {}
    AlignedBlock& operator=(AlignedBlock&& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(mapped_, other.mapped_);
        std::swap(allocated_, other.allocated_);
        return *this;
    }
    ~AlignedBlock() { release(); }

    // Address space for `capacity` bytes of which none is usable yet:
    // extend() makes it usable front to back without moving it, so a block
    // that grows as its bytes arrive is never copied, and holds no more
    // memory than it has been extended to.
    static AlignedBlock reserve(uint64_t capacity) {
        AlignedBlock block;
        if (capacity == 0) return block;
        const uint64_t length = pageRounded(capacity);
        void* address = mmap(nullptr, size_t(length), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (address == MAP_FAILED) throw std::bad_alloc();
        block.data_ = static_cast<uint8_t*>(address);
        block.mapped_ = length;
        return block;
    }

    // The first `size` bytes of a reserved block become usable; what they
    // held is kept and new bytes are 0.
    void extend(uint64_t size) {
        if (size <= size_) return;
        if (size > mapped_) throw std::bad_alloc();
        if (mprotect(data_, size_t(pageRounded(size)), PROT_READ | PROT_WRITE) != 0) throw std::bad_alloc();
        size_ = size;
    }

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    uint64_t size() const { return size_; }
    std::span<const uint8_t> bytes() const { return {data_, size_t(size_)}; }
    std::span<uint8_t> bytes() { return {data_, size_t(size_)}; }

    // A fresh block of `size` bytes (none for 0); old contents are dropped.
    // Large blocks may come back from an earlier link (see block_cache.h),
    // so no byte of a new block is defined.
    void resize(uint64_t size) {
        release();
        if (size == 0) return;
        uint64_t bytes = 0;
        data_ = static_cast<uint8_t*>(block_cache::allocate(size, bytes));
        if (data_ == nullptr) throw std::bad_alloc();
        size_ = size;
        allocated_ = bytes;
    }

    // Grows the block to `size` bytes, keeping its contents; the bytes
    // beyond the old size are undefined. Nothing happens when it is already
    // that large, and nothing moves while the allocation holds it.
    void grow(uint64_t size) {
        if (size <= size_) return;
        if (mapped_ == 0 && size <= allocated_) {
            size_ = size;
            return;
        }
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
    static uint64_t pageRounded(uint64_t size) {
        const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
        const uint64_t rounded = (size + page - 1) / page * page;
        if (rounded < size || rounded > SIZE_MAX) throw std::bad_alloc();
        return rounded;
    }

    void release() {
        if (mapped_ != 0) munmap(data_, size_t(mapped_));
        else block_cache::release(data_, allocated_);
        data_ = nullptr;
        size_ = 0;
        mapped_ = 0;
        allocated_ = 0;
    }

    uint8_t* data_ = nullptr;
    uint64_t size_ = 0;
    uint64_t mapped_ = 0; // bytes of address space of a reserved block; 0 for a heap block
    uint64_t allocated_ = 0; // usable bytes of a heap block, size_ or more
};

} // namespace korvalith::linker
