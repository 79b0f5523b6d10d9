/*
 * Recycles power-of-two memory blocks at two levels: a list per size class in each handle's cache,
 * and a store in the context for blocks whose handle has gone. A request looks in the handle's
 * lists, then in the context's store, and only then asks the host allocator. The header in front
 * of each payload carries the list link, class, alignment and charged size, so a block can be
 * filed, charged or freed from its address alone. Each level has its own mutex, and host frees
 * happen after that mutex is released, on blocks already unlinked.
 */
#include "engine/core/block_cache.h"

#include "engine/core/backend_hooks.h"
#include "engine/core/context.h"
#include "engine/core/handle.h"

#include <algorithm>
#include <bit>

namespace korvalith::engine {

namespace {

CachedBlockHeader* headerOf(void* block) { return static_cast<CachedBlockHeader*>(block) - 1; }

} // namespace

// The bit width of size - 1 rounds up without moving exact powers: 4096 gives 4095, which has 12
// bits, so class 12, while 4097 gives class 13.
uint32_t blockSizeClass(uint64_t size) { return size <= 1 ? 0 : 64 - std::countl_zero(size - 1); }

// Overwrites the list heads without freeing anything, so the cache must hold no blocks when this
// runs. The minimum of 32 keeps room for CachedBlockHeader, whose size is asserted to be at most
// that.
void initBlockCache(BlockCache& cache, KorvalithHandle_* handle, uint32_t headerSize) {
    cache.handle = handle;
    cache.headerSize = std::max<uint32_t>(headerSize, 32);
    for (auto& list : cache.lists) list = nullptr;
}

void* acquireCachedBlock(BlockCache& cache, uint64_t size, uint64_t alignment) {
    const uint32_t sizeClass = blockSizeClass(size);
    // Sizes above 2^32 land in class 33 or higher, which has no list. The alignment limit also
    // keeps std::bit_ceil below within its representable range.
    if (sizeClass >= kBlockSizeClasses || alignment > (uint64_t(1) << 32)) return nullptr;
    // A power of two: the payload's offset is rounded up to it.
    alignment = std::bit_ceil(std::max<uint64_t>(alignment, 64));
    {
        std::lock_guard lock(cache.mutex);
        // A cached block serves when it is aligned at least as asked.
        for (CachedBlockHeader** link = &cache.lists[sizeClass]; *link != nullptr; link = &(*link)->next) {
            CachedBlockHeader* header = *link;
            if (blockAlignment(*header) < alignment) continue;
            *link = header->next;
            // No charge here: a cached block never left the handle's budget.
            return header + 1;
        }
    }
    KorvalithHandle_& handle = *cache.handle;
    const uint64_t payload = uint64_t(1) << sizeClass;
    const uint64_t total = payload + cache.headerSize;
    // The cache mutex is already released at this point, so code that locks it, such as
    // trimBlockCache, can run from here on without deadlock.
    reserveBudget(handle.caches.budget, BudgetPool_Cpu, total);
    if (CachedBlockHeader* kept = handle.context->releasedBlocks.take(sizeClass, alignment, total)) {
        kept->next = nullptr;
        chargeBudget(handle.caches.budget, BudgetPool_Cpu, total);
        return kept + 1;
    }
    // The header size rounded up to the alignment, so the payload is aligned and the header fits
    // right before it. With a 32-byte header and alignment 64 the prefix is 64: the payload starts
    // at byte 64 of the allocation and the header at byte 32.
    const uint64_t prefix = (cache.headerSize + alignment - 1) & ~(alignment - 1);
    void* memory = hostMalloc(*handle.context, prefix + payload, alignment);
    if (memory == nullptr) return nullptr;
    auto* block = static_cast<uint8_t*>(memory) + prefix;
    CachedBlockHeader* header = headerOf(block);
    header->next = nullptr;
    // The host must get back the address it returned, which differs from both the header's and the
    // payload's.
    header->allocation = memory;
    header->totalSize = total;
    header->age = 0;
    header->sizeClass = static_cast<uint8_t>(sizeClass);
    header->alignmentLog2 = static_cast<uint8_t>(std::countr_zero(alignment));
    chargeBudget(handle.caches.budget, BudgetPool_Cpu, total);
    return block;
}

// The class comes from the header, so callers need not remember the size. Pushing at the front
// makes the block released last the first one tried again.
void releaseCachedBlock(BlockCache& cache, void* block) {
    if (block == nullptr) return;
    CachedBlockHeader* header = headerOf(block);
    std::lock_guard lock(cache.mutex);
    header->next = cache.lists[header->sizeClass];
    cache.lists[header->sizeClass] = header;
}

bool trimBlockCache(BlockCache& cache, bool stopAfterOne) {
    bool freed = false;
    KorvalithHandle_& handle = *cache.handle;
    for (uint32_t sizeClass = 0; sizeClass < kBlockSizeClasses; ++sizeClass) {
        for (;;) {
            CachedBlockHeader* header;
            {
                std::lock_guard lock(cache.mutex);
                header = cache.lists[sizeClass];
                // Leaves the inner loop, not just the locked scope: this class is empty and the
                // next one follows.
                if (header == nullptr) break;
                cache.lists[sizeClass] = header->next;
            }
            // Must come before hostFree, since the header lies inside the allocation being freed.
            releaseBudget(handle.caches.budget, BudgetPool_Cpu, header->totalSize);
            hostFree(*handle.context, header->allocation);
            freed = true;
            if (stopAfterOne) return true;
        }
    }
    return freed;
}

namespace {

void freeChain(KorvalithContext_& context, CachedBlockHeader* chain) {
    while (chain != nullptr) {
        // Read before the free, which takes the header with it.
        CachedBlockHeader* next = chain->next;
        hostFree(context, chain->allocation);
        chain = next;
    }
}

} // namespace

void destroyBlockCache(BlockCache& cache) {
    KorvalithHandle_& handle = *cache.handle;
    CachedBlockHeader* chain = nullptr;
    {
        std::lock_guard lock(cache.mutex);
        // Each block is pushed at the front, so the chain begins with the largest class.
        // ReleasedBlocks::keep takes that end as the newest, and so prefers large blocks when not
        // all fit.
        for (CachedBlockHeader*& list : cache.lists) {
            while (list != nullptr) {
                CachedBlockHeader* header = list;
                list = header->next;
                header->next = chain;
                chain = header;
            }
        }
    }
    // Has to run before keep: once the blocks are in the context's store, another handle may take
    // them and relink their headers.
    for (const CachedBlockHeader* header = chain; header != nullptr; header = header->next)
        releaseBudget(handle.caches.budget, BudgetPool_Cpu, header->totalSize);
    freeChain(*handle.context, handle.context->releasedBlocks.keep(chain));
}

void freeReleasedBlocks(KorvalithContext_& context) { freeChain(context, context.releasedBlocks.takeAll()); }

CachedBlockHeader* ReleasedBlocks::take(uint32_t sizeClass, uint64_t alignment, uint64_t totalSize) {
    if (sizeClass >= kBlockSizeClasses) return nullptr;
    std::lock_guard lock(mutex_);
    // Blocks of a class differ only in alignment and header size, which
    // the handles of one context share: the newest one serves.
    for (CachedBlockHeader** link = &newest_[sizeClass]; *link != nullptr; link = &(*link)->next) {
        CachedBlockHeader* header = *link;
        // An equal totalSize within a class means an equal header size, so the taker is charged
        // exactly what the header records and will later release.
        if (blockAlignment(*header) < alignment || header->totalSize != totalSize) continue;
        *link = header->next;
        bytes_ -= header->totalSize;
        --count_;
        return header;
    }
    return nullptr;
}

// Leaves bytes_ and count_ alone; a caller that drops blocks must set them itself.
template <typename Visit> CachedBlockHeader* ReleasedBlocks::walkNewestFirst(Visit visit) {
    // Each class list is newest first: the next block in age order is the
    // newest of the lists' current blocks.
    CachedBlockHeader** at[kBlockSizeClasses];
    for (uint32_t sizeClass = 0; sizeClass < kBlockSizeClasses; ++sizeClass) at[sizeClass] = &newest_[sizeClass];
    CachedBlockHeader* dropped = nullptr;
    for (;;) {
        CachedBlockHeader** newest = nullptr;
        for (CachedBlockHeader** link : at)
            if (*link != nullptr && (newest == nullptr || (*link)->age > (*newest)->age)) newest = link;
        if (newest == nullptr) return dropped;
        CachedBlockHeader* header = *newest;
        const uint32_t sizeClass = header->sizeClass;
        if (visit(*header)) {
            // The cursor moves past a block that stays. For a dropped block it stands still,
            // because the link it points to then holds the next block.
            at[sizeClass] = &header->next;
            continue;
        }
        *newest = header->next;
        header->next = dropped;
        dropped = header;
    }
}

CachedBlockHeader* ReleasedBlocks::keep(CachedBlockHeader* chain) {
    if (chain == nullptr) return nullptr;
    uint64_t chainCount = 0;
    for (const CachedBlockHeader* header = chain; header != nullptr; header = header->next) ++chainCount;
    std::lock_guard lock(mutex_);
    if (count_ + chainCount > UINT32_MAX) {
        // More blocks than ages (more than 4G blocks of over 32 bytes each,
        // not met in practice): the chain is handed back to be freed.
        return chain;
    }
    if (uint64_t(nextAge_) + chainCount > UINT32_MAX) {
        // The ages ran out: the kept blocks are numbered again from 0, in
        // their order.
        uint32_t age = uint32_t(count_);
        // The visitor may overwrite ages during the walk, since a visited block is not compared
        // again. Three kept blocks get 2, 1 and 0, and nextAge_ becomes 3.
        walkNewestFirst([&](CachedBlockHeader& header) {
            header.age = --age;
            return true;
        });
        nextAge_ = uint32_t(count_);
    }
    // The chain's first block is its newest: it gets the largest age. Each
    // class's blocks of the chain go, in their order, before the older ones.
    CachedBlockHeader* first[kBlockSizeClasses] = {};
    CachedBlockHeader* last[kBlockSizeClasses] = {};
    // With nextAge_ 5 and a chain of three, the blocks get ages 7, 6 and 5, and nextAge_ becomes
    // 8.
    uint32_t age = nextAge_ + uint32_t(chainCount);
    nextAge_ = age;
    for (CachedBlockHeader* header = chain; header != nullptr;) {
        CachedBlockHeader* next = header->next;
        const uint32_t sizeClass = header->sizeClass;
        header->age = --age;
        header->next = nullptr;
        if (last[sizeClass] != nullptr)
            last[sizeClass]->next = header;
        else
            first[sizeClass] = header;
        last[sizeClass] = header;
        bytes_ += header->totalSize;
        header = next;
    }
    count_ += chainCount;
    for (uint32_t sizeClass = 0; sizeClass < kBlockSizeClasses; ++sizeClass) {
        if (first[sizeClass] == nullptr) continue;
        // The chain's blocks are all newer than the kept ones, so joining them in front keeps the
        // list newest first, as walkNewestFirst requires.
        last[sizeClass]->next = newest_[sizeClass];
        newest_[sizeClass] = first[sizeClass];
    }
    if (bytes_ <= kMaxBytes) return nullptr;
    // From the newest on, each block that still fits stays; the others go.
    uint64_t kept = 0, keptCount = 0;
    // A block that does not fit is skipped without ending the walk, so a smaller, older one may
    // still stay. A class 28 block never fits, as its payload alone is 256 MiB and the header
    // comes on top.
    CachedBlockHeader* dropped = walkNewestFirst([&](const CachedBlockHeader& header) {
        if (kept + header.totalSize > kMaxBytes) return false;
        kept += header.totalSize;
        ++keptCount;
        return true;
    });
    bytes_ = kept;
    count_ = keptCount;
    return dropped;
}

// Only unlinks, so that freeReleasedBlocks can free the chain after the lock is gone.
CachedBlockHeader* ReleasedBlocks::takeAll() {
    std::lock_guard lock(mutex_);
    CachedBlockHeader* all = nullptr;
    for (CachedBlockHeader*& list : newest_) {
        while (list != nullptr) {
            CachedBlockHeader* header = list;
            list = header->next;
            header->next = all;
            all = header;
        }
    }
    bytes_ = 0;
    count_ = 0;
    return all;
}

uint64_t ReleasedBlocks::keptBytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
}

} // namespace korvalith::engine
