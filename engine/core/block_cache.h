// A handle's cache of memory blocks in power-of-two size classes: freed
// image memory is kept and reused without a system call. Blocks stay
// charged to the handle's pool 0 while cached; trimming frees them.
#pragma once

#include <cstdint>
#include <mutex>

struct KorvalithHandle_;

namespace korvalith::engine {

constexpr uint32_t kBlockSizeClasses = 33; // 2^0 .. 2^32 bytes

struct CachedBlockHeader;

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
void destroyBlockCache(BlockCache& cache);

// The size class of a byte count: log2 rounded up (0 and 1 give class 0).
uint32_t blockSizeClass(uint64_t size);

} // namespace korvalith::engine
