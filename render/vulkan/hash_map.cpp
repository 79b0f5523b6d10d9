/*
 * Lookup, insertion and erasure share one probe walk, slotOf, which stops at the key or at the
 * first empty slot. Insertion grows the table through rehash before it probes, so a new key has an
 * empty slot to land on. Erasure leaves no tombstones: it closes the gap by moving later keys
 * back, because an empty slot inside a probe chain would hide the keys behind it.
 */
#include "render/vulkan/hash_map.h"

#include <cstdlib>
#include <cstring>

namespace korvalith::render::vulkan {

namespace {

constexpr uint32_t firstMapCapacity = 8;
constexpr uint64_t emptyKey = ~uint64_t{0};

// Linear probing from the key modulo the capacity, wrapping.
uint64_t* slotOf(const QVRVulkanHashMap& map, uint64_t key) {
    const uint32_t mask = map.capacity - 1;
    for (uint32_t probe = 0, slot = static_cast<uint32_t>(key & mask); probe < map.capacity;
         ++probe, slot = (slot + 1) & mask)
        if (map.keys[slot] == key || map.keys[slot] == emptyKey)
            return &map.keys[slot];
    return nullptr;
}

// Allocates before touching the map, so a failure leaves it as it was. Every key is probed afresh
// because the mask changes: key 13 starts at slot 5 of 8, but at slot 13 of 16.
bool rehash(QVRVulkanHashMap& map, uint32_t capacity) {
    auto* block = static_cast<uint64_t*>(std::malloc(sizeof(uint64_t) * 2 * capacity));
    if (!block)
        return false;
    QVRVulkanHashMap grown{block, block + capacity, capacity, 0};
    std::memset(grown.keys, 0xFF, sizeof(uint64_t) * capacity);
    for (uint32_t i = 0; i < map.capacity; ++i)
        if (map.keys[i] != emptyKey) {
            uint64_t* slot = slotOf(grown, map.keys[i]);
            *slot = map.keys[i];
            grown.indices[slot - grown.keys] = map.indices[i];
            ++grown.count;
        }
    std::free(map.keys);
    map = grown;
    return true;
}

} // namespace

uint64_t findInHashMap(const QVRVulkanHashMap& map, uint64_t key) {
    if (!map.capacity || key == emptyKey)
        return notInHashMap;
    const uint64_t* slot = slotOf(map, key);
    return slot && *slot == key ? map.indices[slot - map.keys] : notInHashMap;
}

bool insertIntoHashMap(QVRVulkanHashMap& map, uint64_t key, uint64_t index) {
    if (key == emptyKey)
        return false;
    if (!map.capacity && !rehash(map, firstMapCapacity))
        return false;
    // With 8 slots the limit is 56 / 10 = 5, so a call that finds five keys doubles to 16 first,
    // even if it only replaces an index.
    if (map.count >= map.capacity * 7 / 10 && !rehash(map, map.capacity * 2))
        return false;
    uint64_t* slot = slotOf(map, key);
    if (*slot != key)
        ++map.count;
    *slot = key;
    map.indices[slot - map.keys] = index;
    return true;
}

bool eraseFromHashMap(QVRVulkanHashMap& map, uint64_t key) {
    if (!map.capacity || key == emptyKey)
        return false;
    uint64_t* found = slotOf(map, key);
    if (!found || *found != key)
        return false;
    const uint32_t mask = map.capacity - 1;
    auto hole = static_cast<uint32_t>(found - map.keys);
    // A key may fill the hole when its own slot does not lie cyclically in
    // (hole, next]: a lookup from its slot then passes the hole first.
    for (uint32_t next = (hole + 1) & mask; map.keys[next] != emptyKey; next = (next + 1) & mask) {
        const auto home = static_cast<uint32_t>(map.keys[next] & mask);
        // With mask 7, hole 2 and next 4, a key whose home is 3 has distance 1 < 2 and stays; one
        // whose home is 1 has distance 3 and moves back.
        if (((next - home) & mask) < ((next - hole) & mask))
            continue;
        map.keys[hole] = map.keys[next];
        map.indices[hole] = map.indices[next];
        hole = next;
    }
    map.keys[hole] = emptyKey;
    --map.count;
    return true;
}

void releaseHashMap(QVRVulkanHashMap& map) {
    std::free(map.keys);
    map = {};
}

} // namespace korvalith::render::vulkan
