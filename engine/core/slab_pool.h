// Fixed-size records in blocks from the host's allocator. Not locked: a
// pool is used from one thread at a time.
#pragma once

#include <cstdint>

struct KorvalithContext_;

namespace korvalith::engine {

struct SlabBlock;

struct SlabPool {
    SlabBlock* blocks = nullptr; // newest first
    uint32_t recordSize = 0;
    uint32_t recordsPerBlock = 0;
};

void initSlabPool(SlabPool& pool, uint32_t recordSize, uint32_t recordsPerBlock);
// A free record (16-byte aligned payload); null when a new block cannot be
// allocated.
void* acquireSlab(SlabPool& pool, KorvalithContext_& context);
// Returns a record; a block whose last record comes back is freed unless it
// is the pool's only block. A pointer outside every block is ignored.
void releaseSlab(SlabPool& pool, KorvalithContext_& context, void* record);
void destroySlabPool(SlabPool& pool, KorvalithContext_& context);
uint32_t slabBlockCount(const SlabPool& pool);

} // namespace korvalith::engine
