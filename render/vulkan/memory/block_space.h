// The free space of one device-memory block: best-fit placement of aligned
// ranges, and merging of freed ranges with their free neighbours. Pure
// bookkeeping, no device.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>

namespace korvalith::render::vulkan {

class BlockSpace {
public:
    explicit BlockSpace(uint64_t size);

    // The offset of a new range of size bytes aligned to alignment (a power
    // of two), or nothing when no free range holds it. size must be > 0.
    std::optional<uint64_t> allocate(uint64_t size, uint64_t alignment);
    // Gives back a range that allocate returned, with the same size.
    void free(uint64_t offset, uint64_t size);

    uint64_t size() const { return size_; }
    uint64_t usedBytes() const { return used_; }
    bool empty() const { return used_ == 0; }
    uint32_t freeRangeCount() const { return uint32_t(byOffset_.size()); }
    uint64_t largestFreeRange() const { return bySize_.empty() ? 0 : bySize_.rbegin()->first; }
    uint64_t smallestFreeRange() const { return bySize_.empty() ? 0 : bySize_.begin()->first; }

private:
    void insertFree(uint64_t offset, uint64_t size);
    void eraseFree(std::map<uint64_t, uint64_t>::iterator range);

    uint64_t size_;
    uint64_t used_ = 0;
    // Free ranges: offset -> size, and the same ranges ordered by size.
    std::map<uint64_t, uint64_t> byOffset_;
    std::set<std::pair<uint64_t, uint64_t>> bySize_;
};

} // namespace korvalith::render::vulkan
