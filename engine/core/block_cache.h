// A handle's cache of memory blocks in power-of-two size classes: freed
// image memory is kept and reused without a system call. Blocks stay
// charged to the handle's pool 0 while cached; trimming frees them. When a
// handle goes (released, or emptied by a cache transfer), its cached blocks
// move to its context's ReleasedBlocks, which the next handle's first
// images take before asking the allocator: memory that was written once
// does not come back as a page fault per page.
#pragma once

#include <cstdint>
#include <mutex>

struct KorvalithContext_;
struct KorvalithHandle_;

namespace korvalith::engine {

constexpr uint32_t kBlockSizeClasses = 33; // 2^0 .. 2^32 bytes

// Lies right before a block's payload. A block is allocated 64-byte aligned
// (or more when asked), with the payload at the first suitably aligned
// address after room for the header.
struct CachedBlockHeader {
    CachedBlockHeader* next;
    void* allocation;
    uint64_t totalSize; // charged bytes: 2^class + the cache's header size
    uint32_t age;       // while kept by a context's ReleasedBlocks: larger is newer
    uint8_t sizeClass;
    uint8_t alignmentLog2;
};
static_assert(sizeof(CachedBlockHeader) <= 32);

inline uint64_t blockAlignment(const CachedBlockHeader& header) { return uint64_t(1) << header.alignmentLog2; }

// The blocks of handles that are gone, kept by their context for the next
// handle: at most kMaxBytes (the charged sizes); when more arrive, the
// newest that fit are kept. Charged to no budget while kept; a handle that
// takes one is charged for it as for a new block. One list per size class,
// newest first, so that a take looks at its class alone. Any thread: the
// mutex is a leaf, and no block is freed under it. Freed when the context
// is released.
class ReleasedBlocks {
public:
    static constexpr uint64_t kMaxBytes = uint64_t(256) << 20;

    ReleasedBlocks() = default;
    ReleasedBlocks(const ReleasedBlocks&) = delete;
    ReleasedBlocks& operator=(const ReleasedBlocks&) = delete;

    // The newest kept block of the class, aligned at least as asked and
    // charged `totalSize` bytes (its payload and a header of the taker's
    // size); null when none is.
    CachedBlockHeader* take(uint32_t sizeClass, uint64_t alignment, uint64_t totalSize);
    // Keeps a chain of blocks (linked by their headers, newest first) as
    // newer than those kept already; returns the chain of the blocks that
    // no longer fit, for the caller to free. A chain block's class must be
    // below kBlockSizeClasses.
    CachedBlockHeader* keep(CachedBlockHeader* chain);
    // Empties the store; returns the chain of every kept block.
    CachedBlockHeader* takeAll();
    uint64_t keptBytes();

private:
    // With the lock held. Walks every kept block from the newest to the
    // oldest, across the classes; `visit` answers whether the block stays.
    // Returns the chain of the blocks that did not.
    template <typename Visit> CachedBlockHeader* walkNewestFirst(Visit visit);

    std::mutex mutex_;
    CachedBlockHeader* newest_[kBlockSizeClasses] = {}; // per class, newest first
    uint64_t bytes_ = 0;
    uint64_t count_ = 0;
    uint32_t nextAge_ = 0; // the age the next kept block gets
};

struct BlockCache {
    KorvalithHandle_* handle = nullptr;
    uint32_t headerSize = 32;
    std::mutex mutex; // worker threads release image memory too; lock order at KorvalithContext_
    CachedBlockHeader* lists[kBlockSizeClasses] = {};
};

// The header is at least 32 bytes (a request of 16 gets 32).
void initBlockCache(BlockCache& cache, KorvalithHandle_* handle, uint32_t headerSize);
// A block of at least size bytes aligned to alignment (and to at least 64):
// a cached one of the size's class, or a new one after reserving room in
// pool 0. Null when the host's allocator fails (nothing stays charged).
void* acquireCachedBlock(BlockCache& cache, uint64_t size, uint64_t alignment);
// Puts the block back on its class list; its memory stays charged.
void releaseCachedBlock(BlockCache& cache, void* block);
// Frees cached blocks class by class from the smallest; with stopAfterOne
// returns after the first. True when anything was freed.
bool trimBlockCache(BlockCache& cache, bool stopAfterOne);
// Empties the cache: its blocks leave the handle's budget and move to the
// context's ReleasedBlocks (those that do not fit there are freed).
void destroyBlockCache(BlockCache& cache);
// Frees every block of the context's ReleasedBlocks (context release).
void freeReleasedBlocks(KorvalithContext_& context);

// The size class of a byte count: log2 rounded up (0 and 1 give class 0).
uint32_t blockSizeClass(uint64_t size);

} // namespace korvalith::engine
