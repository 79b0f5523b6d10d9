// The backend's open-addressing maps from a 64-bit key (a hash) to a
// 64-bit index into a list kept beside the map: vertex layouts, pipeline
// variants. Linear probing from the key masked by capacity - 1; the first
// map has 8 slots and it doubles before an insertion once its count reaches
// 70 % of its capacity.
#pragma once

#include <cstdint>

namespace korvalith::render::vulkan {

inline constexpr uint64_t notInHashMap = ~uint64_t{0};

// Keys of all ones mark empty slots. The capacity is 0 or a power of two;
// keys and indices share one block from the plain system allocator.
struct QVRVulkanHashMap {
    uint64_t* keys;
    uint64_t* indices;
    uint32_t capacity;
    uint32_t count;
};

// The index under `key`, or notInHashMap.
uint64_t findInHashMap(const QVRVulkanHashMap& map, uint64_t key);
// An existing key takes the new index. False when memory runs out or the
// key is all ones.
bool insertIntoHashMap(QVRVulkanHashMap& map, uint64_t key, uint64_t index);
// Forgets `key`; the keys probed past it move back, so every key left is
// still found from its own slot. False when the key is not in the map.
bool eraseFromHashMap(QVRVulkanHashMap& map, uint64_t key);
void releaseHashMap(QVRVulkanHashMap& map);

} // namespace korvalith::render::vulkan
