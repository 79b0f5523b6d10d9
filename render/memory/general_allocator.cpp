// The general allocators: the C library heap, and the debug variant's one
// guarded reservation per block.
#include "render/memory/debug_block.h"
#include "render/memory/memory_service.h"

#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace korvalith::render {
namespace {

constexpr uint64_t defaultAlignment = alignof(std::max_align_t);
constexpr uint64_t largestKeptAlignment = 4096;

// The alignment a block's address shows, up to a page: what a reallocation
// keeps.
uint64_t addressAlignment(const void* pointer) {
    const auto address = reinterpret_cast<uint64_t>(pointer);
    return std::min(address & (~address + 1), largestKeptAlignment);
}

void* heapAlloc(void*, uint64_t size, uint32_t align) {
    if (align == 1)
        return std::malloc(size);
    if (!isUsableAlignment(align))
        return nullptr;
    void* block = nullptr;
    if (posix_memalign(&block, std::max<uint64_t>(align, sizeof(void*)), size) != 0)
        return nullptr;
    return block;
}

// Keeps the block's alignment: a block aligned beyond what the C library's
// realloc guarantees moves to a block of the same alignment.
void* heapRealloc(void*, void* pointer, uint64_t oldSize, uint64_t newSize) {
    if (pointer && newSize == 0) {
        std::free(pointer);
        return nullptr;
    }
    const uint64_t align = pointer ? addressAlignment(pointer) : 1;
    if (align <= defaultAlignment)
        return std::realloc(pointer, newSize);
    void* block = nullptr;
    if (posix_memalign(&block, align, newSize) != 0)
        return nullptr;
    std::memcpy(block, pointer, std::min({oldSize, newSize, static_cast<uint64_t>(malloc_usable_size(pointer))}));
    std::free(pointer);
    return block;
}

void heapFree(void*, void* pointer) { std::free(pointer); }

void* debugAlloc(void*, uint64_t size, uint32_t align) {
    if (!isUsableAlignment(align))
        return nullptr;
    return makeDebugBlock(size, align).pointer;
}

void* debugRealloc(void*, void* pointer, uint64_t oldSize, uint64_t newSize) {
    if (!pointer)
        return makeDebugBlock(newSize, defaultAlignment).pointer;
    if (newSize == 0) {
        releaseDebugBlock(pointer);
        return nullptr;
    }
    void* block = makeDebugBlock(newSize, addressAlignment(pointer)).pointer;
    if (!block)
        return nullptr;
    std::memcpy(block, pointer, std::min({oldSize, newSize, debugBlockCapacity(pointer)}));
    releaseDebugBlock(pointer);
    return block;
}

void debugFree(void*, void* pointer) { releaseDebugBlock(pointer); }

} // namespace

const QVRAllocator normalAllocator = {heapAlloc, heapRealloc, heapFree, nullptr};
const QVRAllocator debugAllocator = {debugAlloc, debugRealloc, debugFree, nullptr};

} // namespace korvalith::render
