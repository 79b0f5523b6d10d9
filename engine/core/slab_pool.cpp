/*
 * Hands out equal-sized records carved from larger host allocations. acquireSlab takes the head of
 * the first block that has a free record and allocates a block only when all are full. releaseSlab
 * finds the owning block by address range and pushes the record back on that block's own free
 * list. The header in front of each payload carries the link and the in-use mark that make both
 * steps possible.
 */
#include "engine/core/slab_pool.h"

#include "engine/core/context.h"

namespace korvalith::engine {

// Each record is a 16-byte header (next free record, in-use word) followed
// by its payload, so payloads stay 16-byte aligned.
struct SlabRecordHeader {
    // Meaningful only while the record is free; acquireSlab leaves the old link in place.
    SlabRecordHeader* nextFree;
    uint64_t inUse;
};
static_assert(sizeof(SlabRecordHeader) == 16);

struct SlabBlock {
    SlabBlock* next;
    uint8_t* records;
    SlabRecordHeader* freeList;
    uint64_t stride;
    uint32_t recordCount;
    uint32_t used;
};
static_assert(sizeof(SlabBlock) <= 48);

namespace {

// A multiple of 16 that is at least sizeof(SlabBlock), so the first record after it keeps the
// allocation's 16-byte alignment.
constexpr uint64_t kBlockHeaderBytes = 48;

SlabBlock* newBlock(SlabPool& pool, KorvalithContext_& context) {
    // The payload is rounded up to 16 bytes: a record size of 20 becomes 32, and with the header
    // the stride is 48.
    const uint64_t stride = sizeof(SlabRecordHeader) + ((uint64_t(pool.recordSize) + 15) & ~uint64_t(15));
    void* memory = hostMalloc(context, kBlockHeaderBytes + stride * pool.recordsPerBlock, 16);
    if (memory == nullptr) return nullptr;
    auto* block = static_cast<SlabBlock*>(memory);
    block->records = static_cast<uint8_t*>(memory) + kBlockHeaderBytes;
    block->stride = stride;
    block->recordCount = pool.recordsPerBlock;
    block->used = 0;
    block->freeList = nullptr;
    // Chain the records in address order.
    for (uint32_t i = pool.recordsPerBlock; i-- > 0;) {
        auto* header = reinterpret_cast<SlabRecordHeader*>(block->records + i * stride);
        header->inUse = 0;
        header->nextFree = block->freeList;
        block->freeList = header;
    }
    block->next = pool.blocks;
    pool.blocks = block;
    return block;
}

} // namespace

void initSlabPool(SlabPool& pool, uint32_t recordSize, uint32_t recordsPerBlock) {
    pool.blocks = nullptr;
    pool.recordSize = recordSize;
    // A block without records would leave acquireSlab with an empty free list to read from, hence
    // at least 1.
    pool.recordsPerBlock = recordsPerBlock > 0 ? recordsPerBlock : 1;
}

void* acquireSlab(SlabPool& pool, KorvalithContext_& context) {
    SlabBlock* block = pool.blocks;
    while (block != nullptr && block->freeList == nullptr) block = block->next;
    if (block == nullptr) block = newBlock(pool, context);
    if (block == nullptr) return nullptr;
    SlabRecordHeader* header = block->freeList;
    block->freeList = header->nextFree;
    header->inUse = 1;
    ++block->used;
    // The payload starts right after the header and is not cleared, so a reused record still holds
    // old bytes.
    return header + 1;
}

void releaseSlab(SlabPool& pool, KorvalithContext_& context, void* record) {
    if (record == nullptr) return;
    auto* header = static_cast<SlabRecordHeader*>(record) - 1;
    const auto* address = reinterpret_cast<const uint8_t*>(header);
    // Trails the walk as the pointer that leads to the current block, so a block can be unlinked
    // without a second search.
    SlabBlock** link = &pool.blocks;
    for (SlabBlock* block = pool.blocks; block != nullptr; link = &block->next, block = block->next) {
        const uint8_t* end = block->records + block->stride * block->recordCount;
        if (address < block->records || address >= end) continue;
        // The offset test comes first, so inUse is read only from a real header: with stride 48,
        // offset 96 is record 2 and offset 100 is ignored. A record released twice is ignored too,
        // which keeps the free list free of cycles.
        if ((address - block->records) % block->stride != 0 || header->inUse == 0) return;
        header->inUse = 0;
        header->nextFree = block->freeList;
        block->freeList = header;
        if (--block->used == 0 && !(pool.blocks == block && block->next == nullptr)) {
            *link = block->next;
            hostFree(context, block);
        }
        return;
    }
}

// Frees the blocks even if records are still out, so their pointers end here. The sizes stay set
// and the list is empty, so acquireSlab can start the pool again.
void destroySlabPool(SlabPool& pool, KorvalithContext_& context) {
    while (SlabBlock* block = pool.blocks) {
        pool.blocks = block->next;
        hostFree(context, block);
    }
}

uint32_t slabBlockCount(const SlabPool& pool) {
    uint32_t count = 0;
    for (const SlabBlock* block = pool.blocks; block != nullptr; block = block->next) ++count;
    return count;
}

} // namespace korvalith::engine
