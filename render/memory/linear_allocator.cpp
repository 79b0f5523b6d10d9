// Linear allocators: bump allocation from page-heap blocks of the
// allocator's own tag; free does nothing and reset returns every block.
#include "render/memory/memory_service.h"
#include "render/memory/page_heap.h"

#include <algorithm>
#include <cstring>

namespace korvalith::render {
namespace {

// The normal variant's state words behind userData.
struct LinearState {
    char* current; // null before the first allocation
    uint64_t tag;
    uint64_t bytesLeft; // in the current block
};
static_assert(sizeof(LinearState) == sizeof(QVRLinearAllocator::state));

LinearState& stateOf(void* userData) { return *static_cast<LinearState*>(userData); }

uint64_t roundUp(uint64_t value, uint64_t multiple) { return (value + multiple - 1) / multiple * multiple; }

// Room for size bytes at any alignment up to align, in a fresh block when
// the current one is short. The test adds the whole alignment, not the gap.
bool ensureRoom(LinearState& state, uint64_t size, uint64_t align) {
    if (size > (uint64_t{1} << 62))
        return false;
    if (state.current && size + align <= state.bytesLeft)
        return true;
    const QVRPageHeap& pages = *activeMemory().pageHeap;
    const uint64_t blockBytes = roundUp(size + align, pages.pageHeapBlockSize());
    auto* block = static_cast<char*>(pages.allocTaggedPages(state.tag, blockBytes));
    if (!block)
        return false;
    state.current = block;
    state.bytesLeft = blockBytes;
    return true;
}

void* serve(LinearState& state, uint64_t size, uint64_t align) {
    const auto at = reinterpret_cast<uint64_t>(state.current);
    char* result = reinterpret_cast<char*>(roundUp(at, align));
    state.bytesLeft -= static_cast<uint64_t>(result - state.current) + size;
    state.current = result + size;
    return result;
}

void* linearAlloc(void* userData, uint64_t size, uint32_t align) {
    if (!isUsableAlignment(align))
        return nullptr;
    LinearState& state = stateOf(userData);
    return ensureRoom(state, size, align) ? serve(state, size, align) : nullptr;
}

void* linearRealloc(void* userData, void* pointer, uint64_t oldSize, uint64_t newSize) {
    LinearState& state = stateOf(userData);
    if (!pointer)
        return linearAlloc(userData, newSize, 16);
    auto* block = static_cast<char*>(pointer);
    const bool isLast = state.current && block + oldSize == state.current;
    if (newSize < oldSize) {
        if (isLast) {
            state.current -= oldSize - newSize;
            state.bytesLeft += oldSize - newSize;
        }
        return newSize == 0 ? nullptr : pointer;
    }
    if (isLast && newSize - oldSize <= state.bytesLeft) {
        state.current += newSize - oldSize;
        state.bytesLeft -= newSize - oldSize;
        return pointer;
    }
    if (!ensureRoom(state, newSize, 16))
        return nullptr;
    void* moved = serve(state, newSize, 16);
    std::memcpy(moved, pointer, oldSize);
    return moved;
}

void linearFree(void*, void*) {}

void resetLinear(QVRLinearAllocator* allocator) {
    LinearState& state = stateOf(allocator->userData);
    activeMemory().pageHeap->freeTaggedPages(state.tag);
    state.current = nullptr;
    state.bytesLeft = 0;
}

// Both variants: free does nothing, userData points to the state words.
void install(QVRLinearAllocator* storage, decltype(QVRLinearAllocator::alloc) alloc,
             decltype(QVRLinearAllocator::realloc) realloc, decltype(QVRLinearAllocator::resetLinearAllocator) reset) {
    storage->alloc = alloc;
    storage->realloc = realloc;
    storage->free = linearFree;
    storage->userData = storage->state;
    storage->resetLinearAllocator = reset;
}

void initLinear(QVRLinearAllocator* storage) {
    install(storage, linearAlloc, linearRealloc, resetLinear);
    stateOf(storage->state) = {nullptr, newPageTag(), 0};
}

// Debug variant: state[0] is the tag; every allocation is its own guarded
// block, kept until reset.
uint64_t debugTag(void* userData) { return *static_cast<uint64_t*>(userData); }

void* debugLinearAlloc(void* userData, uint64_t size, uint32_t align) {
    if (!isUsableAlignment(align))
        return nullptr;
    return debugAllocAlignedPages(debugTag(userData), size, align);
}

void* debugLinearRealloc(void* userData, void* pointer, uint64_t oldSize, uint64_t newSize) {
    void* block = debugAllocAlignedPages(debugTag(userData), newSize, 16);
    if (block && pointer)
        std::memcpy(block, pointer, std::min(oldSize, newSize));
    return block;
}

void debugResetLinear(QVRLinearAllocator* allocator) { debugPageHeap.freeTaggedPages(debugTag(allocator->userData)); }

void initDebugLinear(QVRLinearAllocator* storage) {
    install(storage, debugLinearAlloc, debugLinearRealloc, debugResetLinear);
    storage->state[0] = newPageTag();
}

} // namespace

const QVRLinearAllocatorFactory normalLinearAllocatorFactory = {initLinear};
const QVRLinearAllocatorFactory debugLinearAllocatorFactory = {initDebugLinear};

} // namespace korvalith::render
