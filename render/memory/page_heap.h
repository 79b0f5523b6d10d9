// The page heaps: per-tag page blocks for linear allocators and arenas.
// The normal variant is a buddy heap over one reservation; the debug
// variant gives every block its own reservation ending at a guard page.
#pragma once

#include "korvalith/render/qvr_memory.h"

#include <cstdint>
#include <vector>

namespace korvalith::render {

// Blocks are 4 MiB << order.
inline constexpr uint64_t pageBlockBytes = uint64_t{1} << 22;
inline constexpr uint64_t defaultPageHeapReservation = uint64_t{1} << 37;

extern const QVRPageHeap normalPageHeap;
extern const QVRPageHeap debugPageHeap;

// A debug page block honouring an alignment up to the page size (the debug
// arena and linear allocator, whose callers pass one).
void* debugAllocAlignedPages(uint64_t tag, uint64_t size, uint32_t align);

uint64_t newPageTag();
uint32_t pageHeapBlockSize();

// The size of the next reservation: a power of two from 4 MiB to 128 GiB
// (128 GiB by default; tests and valgrind runs use a small one). Returns
// false, changing nothing, for any other size.
bool setPageHeapReservation(uint64_t bytes);

// Releases the buddy heap's reservation and every debug page block, and
// forgets every block, record and tag: the next allocation starts a fresh
// heap. Runs at the memory module's unload.
void resetPageHeap();

// The buddy heap's free blocks as (order, offset), by order then offset.
struct FreePageBlock {
    uint32_t order;
    uint64_t offset;
    bool operator==(const FreePageBlock&) const = default;
};
std::vector<FreePageBlock> pageHeapFreeBlocks();
// Start of the buddy heap's reservation, null before the first allocation.
const char* pageHeapBase();

} // namespace korvalith::render
