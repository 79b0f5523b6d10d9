// A standard allocator over the blocks the linker keeps between links (see
// block_cache.h), for the link's large arrays: a link of a large graph
// meets them again without a page fault, and a small array stays on the
// ordinary heap.
#pragma once

#include "linker/block_cache.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvalith::linker {

template <typename T>
class KeptAllocator {
    static_assert(alignof(T) <= block_cache::kAlignment);

public:
    using value_type = T;

    KeptAllocator() = default;
    template <typename U>
    KeptAllocator(const KeptAllocator<U>&) noexcept {}

    T* allocate(size_t count) {
        if (count > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
        uint64_t usable = 0;
        void* block = block_cache::allocate(uint64_t(count) * sizeof(T), usable);
        if (block == nullptr) throw std::bad_alloc();
        return static_cast<T*>(block);
    }

    // The store learns the size asked for, which the block holds at least:
    // a kept block may be larger than what it served.
    void deallocate(T* block, size_t count) noexcept { block_cache::release(block, usableBytes(count)); }

    template <typename U>
    bool operator==(const KeptAllocator<U>&) const noexcept {
        return true;
    }

private:
    static uint64_t usableBytes(size_t count) {
        const uint64_t bytes = uint64_t(count) * sizeof(T);
        return (bytes + block_cache::kAlignment - 1) & ~(block_cache::kAlignment - 1);
    }
};

// A vector whose large arrays come from the kept blocks.
template <typename T>
using KeptVector = std::vector<T, KeptAllocator<T>>;

// A KeptAllocator whose resize() leaves new elements of a trivial type
// uninitialised, for arrays each element of which is written before it is
// read: a large link does not zero them to no purpose.
template <typename T>
class KeptScratchAllocator : public KeptAllocator<T> {
public:
    KeptScratchAllocator() = default;
    template <typename U>
    KeptScratchAllocator(const KeptScratchAllocator<U>&) noexcept {}

    template <typename U, typename... Args>
    void construct(U* at, Args&&... args) {
        if constexpr (sizeof...(Args) == 0 && std::is_trivially_default_constructible_v<U>)
            ::new (static_cast<void*>(at)) U;
        else
            ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};

template <typename T>
using KeptScratchVector = std::vector<T, KeptScratchAllocator<T>>;

} // namespace korvalith::linker
