// The index maps a block's 64-bit hash to its id by open addressing with
// linear probing. Equal hashes are confirmed by comparing the pairs, so two
// different lists never share an id; the all-ones key marks an empty slot,
// so a hash of all ones is stored as its neighbour value (the comparison
// keeps that safe too).
#include "render/renderer/render_state_blocks.h"

#include "render/memory/qvr_array.h"
#include "render/renderer/renderer_services.h"
#include "render/services/spin_lock.h"

#include <algorithm>
#include <cstring>

namespace korvalith::render {
namespace {

constexpr uint64_t emptyKey = ~uint64_t{0};
constexpr uint32_t initialCapacity = 128;

// Guarded by lock.
struct BlockState {
    uint8_t lock = 0;
    uint64_t** blocks = nullptr; // QVRArray of QVRArrays of 8-byte pairs
    uint64_t* index = nullptr;   // capacity keys, then capacity ids
    uint32_t capacity = 0;
    uint32_t used = 0;
};

BlockState& state() {
    static auto* blocks = new BlockState();
    return *blocks;
}

const QVRAllocator& heap() { return *rendererServices().memory->allocator; }

uint64_t* ids(BlockState& s) { return s.index + s.capacity; }

bool samePairs(const uint64_t* block, const QVRRenderStatePairs& pairs) {
    const uint32_t count = block ? arrayHeader(block).count : 0;
    return count == pairs.count && (count == 0 || std::memcmp(block, pairs.pairs, uint64_t{count} * 8) == 0);
}

// The slot holding this list's id, or the empty slot that ends its probe.
uint32_t find(BlockState& s, uint64_t key, const QVRRenderStatePairs& pairs) {
    uint32_t slot = static_cast<uint32_t>(key) & (s.capacity - 1);
    while (s.index[slot] != emptyKey) {
        if (s.index[slot] == key && samePairs(s.blocks[ids(s)[slot]], pairs))
            return slot;
        slot = (slot + 1) & (s.capacity - 1);
    }
    return slot;
}

// The first empty slot of the key's probe; the table is never full.
uint32_t emptySlot(BlockState& s, uint64_t key) {
    uint32_t slot = static_cast<uint32_t>(key) & (s.capacity - 1);
    while (s.index[slot] != emptyKey)
        slot = (slot + 1) & (s.capacity - 1);
    return slot;
}

bool allocateIndex(BlockState& s, uint32_t capacity) {
    auto* index = static_cast<uint64_t*>(heap().alloc(heap().userData, uint64_t{capacity} * 16, 16));
    if (!index)
        return false;
    std::fill(index, index + capacity, emptyKey);
    s.index = index;
    s.capacity = capacity;
    return true;
}

bool growIndex(BlockState& s) {
    uint64_t* oldIndex = s.index;
    const uint32_t oldCapacity = s.capacity;
    if (!allocateIndex(s, oldCapacity ? oldCapacity * 2 : 8)) {
        s.index = oldIndex;
        s.capacity = oldCapacity;
        return false;
    }
    for (uint32_t slot = 0; slot < oldCapacity; ++slot)
        if (oldIndex[slot] != emptyKey) {
            const uint32_t target = emptySlot(s, oldIndex[slot]);
            s.index[target] = oldIndex[slot];
            ids(s)[target] = oldIndex[oldCapacity + slot];
        }
    if (oldIndex)
        heap().free(heap().userData, oldIndex);
    return true;
}

bool atThreshold(const BlockState& s) {
    return s.used >= static_cast<uint32_t>(static_cast<float>(s.capacity) * 0.7f);
}

// A new block holding a copy of the pairs (null for an empty list) and its
// id; 0 when memory runs out.
uint32_t addBlock(BlockState& s, const QVRRenderStatePairs& pairs) {
    uint64_t* block = nullptr;
    if (pairs.count && !resizeArray(heap(), block, pairs.count))
        return 0;
    if (block) {
        std::memcpy(block, pairs.pairs, uint64_t{pairs.count} * 8);
        arrayHeader(block).count = pairs.count;
    }
    const uint32_t id = arrayHeader(s.blocks).count;
    const uint32_t capacity = arrayHeader(s.blocks).capacity;
    if (id == capacity && !resizeArray(heap(), s.blocks, std::max(capacity * 2, id + 1))) {
        freeArray(heap(), block);
        return 0;
    }
    s.blocks[id] = block;
    arrayHeader(s.blocks).count = id + 1;
    return id;
}

} // namespace

bool loadRenderStateBlocks() {
    BlockState& s = state();
    SpinLockGuard guard(&s.lock);
    if (!resizeArray(heap(), s.blocks, 1) || !allocateIndex(s, initialCapacity))
        return false;
    s.blocks[0] = nullptr;
    arrayHeader(s.blocks).count = 1;
    s.used = 0;
    return true;
}

void releaseRenderStateBlocks() {
    BlockState& s = state();
    SpinLockGuard guard(&s.lock);
    if (s.blocks)
        for (uint32_t id = 0; id < arrayHeader(s.blocks).count; ++id)
            freeArray(heap(), s.blocks[id]);
    freeArray(heap(), s.blocks);
    if (s.index)
        heap().free(heap().userData, s.index);
    s.index = nullptr;
    s.capacity = 0;
    s.used = 0;
}

uint32_t internRenderStateBlock(const QVRRenderStatePairs* pairs) {
    const QVRRenderStatePairs list = pairs ? *pairs : QVRRenderStatePairs{0, nullptr};
    uint64_t key = rendererServices().hasher->hashBuffer64(list.pairs, uint64_t{list.count} * 8);
    if (key == emptyKey)
        key = emptyKey - 1;
    BlockState& s = state();
    SpinLockGuard guard(&s.lock);
    if (!s.blocks)
        return 0;
    if (s.capacity) {
        const uint32_t slot = find(s, key, list);
        if (s.index[slot] == key)
            return static_cast<uint32_t>(ids(s)[slot]);
    }
    if ((s.capacity == 0 || atThreshold(s)) && !growIndex(s)) {
        logError(rendererCategory, "Out of memory interning a render-state block");
        return 0;
    }
    const uint32_t id = addBlock(s, list);
    if (id == 0) {
        logError(rendererCategory, "Out of memory interning a render-state block");
        return 0;
    }
    const uint32_t slot = emptySlot(s, key);
    s.index[slot] = key;
    ids(s)[slot] = id;
    ++s.used;
    return id;
}

uint32_t renderStateIndexCapacity() {
    BlockState& s = state();
    SpinLockGuard guard(&s.lock);
    return s.capacity;
}

} // namespace korvalith::render

void qvrGetRenderStateBlock(uint32_t id, uint32_t* count, const uint32_t** pairs) {
    using namespace korvalith::render;
    BlockState& s = state();
    SpinLockGuard guard(&s.lock);
    const uint64_t* block = s.blocks && id < arrayHeader(s.blocks).count ? s.blocks[id] : nullptr;
    *count = block ? arrayHeader(block).count : 0;
    *pairs = block ? reinterpret_cast<const uint32_t*>(block) : nullptr;
}
