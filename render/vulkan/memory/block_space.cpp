/*
 * Keeps the free ranges in two indexes that insertFree and eraseFree change together: by offset to
 * find neighbours, by size to find the best fit. allocate cuts a range into padding, result and
 * rest and puts the outer pieces back; free joins the returned range with the free ranges that
 * touch it, so no two free ranges stay adjacent.
 */
#include "render/vulkan/memory/block_space.h"

namespace korvalith::render::vulkan {

BlockSpace::BlockSpace(uint64_t size) : size_(size) {
    if (size)
        insertFree(0, size);
}

void BlockSpace::insertFree(uint64_t offset, uint64_t size) {
    byOffset_.emplace(offset, size);
    bySize_.emplace(size, offset);
}

void BlockSpace::eraseFree(std::map<uint64_t, uint64_t>::iterator range) {
    bySize_.erase({range->second, range->first});
    byOffset_.erase(range);
}

// Best fit: the smallest free range that holds the request after aligning
// its start.
std::optional<uint64_t> BlockSpace::allocate(uint64_t size, uint64_t alignment) {
    const uint64_t mask = (alignment ? alignment : 1) - 1;
    for (auto candidate = bySize_.lower_bound({size, 0}); candidate != bySize_.end(); ++candidate) {
        const auto [rangeSize, rangeOffset] = *candidate;
        // For size 100, alignment 64 and a free range of 200 bytes at 10, the padding is 54: the
        // result starts at 64, while 54 bytes at 10 and 46 at 164 stay free.
        const uint64_t padding = ((rangeOffset + mask) & ~mask) - rangeOffset;
        if (padding > rangeSize || rangeSize - padding < size)
            continue;
        eraseFree(byOffset_.find(rangeOffset));
        const uint64_t offset = rangeOffset + padding;
        if (padding)
            insertFree(rangeOffset, padding);
        if (const uint64_t rest = rangeSize - padding - size)
            insertFree(offset + size, rest);
        used_ += size;
        return offset;
    }
    return std::nullopt;
}

void BlockSpace::free(uint64_t offset, uint64_t size) {
    used_ -= size;
    auto next = byOffset_.lower_bound(offset);
    if (next != byOffset_.end() && next->first == offset + size) {
        size += next->second;
        // Taken before eraseFree invalidates next; it is still the right place to look back from
        // for the previous range.
        auto after = std::next(next);
        eraseFree(next);
        next = after;
    }
    if (next != byOffset_.begin()) {
        auto previous = std::prev(next);
        if (previous->first + previous->second == offset) {
            offset = previous->first;
            size += previous->second;
            eraseFree(previous);
        }
    }
    insertFree(offset, size);
}

} // namespace korvalith::render::vulkan
