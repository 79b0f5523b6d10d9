// A debug block: its own reservation, the block placed so that it ends
// where a PROT_NONE guard page begins, and so that an overrun faults at
// once. With an alignment that does not divide the size the block ends up
// to alignment - 1 bytes before the guard page.
#pragma once

#include <cstdint>

namespace korvalith::render {

struct DebugBlock {
    void* pointer;
    void* reservation;
};

// align: a power of two up to the page size; {nullptr, nullptr} when the reservation fails or
// the size overflows.
DebugBlock makeDebugBlock(uint64_t size, uint64_t align);
// The bytes from pointer to the guard page, 0 for an unknown pointer.
uint64_t debugBlockCapacity(const void* pointer);
// Releases the reservation holding pointer; null and unknown pointers are
// ignored.
void releaseDebugBlock(void* pointer);

} // namespace korvalith::render
