#include "engine/core/block_cache.h"

#include "engine/core/backend_hooks.h"
#include "engine/core/context.h"
#include "engine/core/handle.h"

#include <algorithm>
#include <bit>

namespace korvalith::engine {

// Lies right before a block's payload. A block is allocated 64-byte aligned
// (or more when asked), with the payload at the first suitably aligned
// address after room for the header.
struct CachedBlockHeader {
    CachedBlockHeader* next;
    void* allocation;
    uint64_t totalSize; // charged bytes: 2^class + the cache's header size
    uint32_t sizeClass;
    uint32_t alignment;
};
static_assert(sizeof(CachedBlockHeader) <= 32);

namespace {

CachedBlockHeader* headerOf(void* block) { return static_cast<CachedBlockHeader*>(block) - 1; }

} // namespace

uint32_t blockSizeClass(uint64_t size) { return size <= 1 ? 0 : 64 - std::countl_zero(size - 1); }

void initBlockCache(BlockCache& cache, KorvalithHandle_* handle, uint32_t headerSize) {
    cache.handle = handle;
    cache.headerSize = std::max<uint32_t>(headerSize, 32);
    for (auto& list : cache.lists) list = nullptr;
}

void* acquireCachedBlock(BlockCache& cache, uint64_t size, uint64_t alignment) {
    const uint32_t sizeClass = blockSizeClass(size);
    if (sizeClass >= kBlockSizeClasses) return nullptr;
    alignment = std::max<uint64_t>(alignment, 64);
    {
        std::lock_guard lock(cache.mutex);
        // A cached block serves when it is aligned at least as asked.
        for (CachedBlockHeader** link = &cache.lists[sizeClass]; *link != nullptr; link = &(*link)->next) {
            CachedBlockHeader* header = *link;
            if (header->alignment < alignment) continue;
            *link = header->next;
            return header + 1;
        }
    }
    KorvalithHandle_& handle = *cache.handle;
    const uint64_t payload = uint64_t(1) << sizeClass;
    const uint64_t total = payload + cache.headerSize;
    reserveBudget(handle.caches.budget, BudgetPool_Cpu, total);
    if (CachedBlockHeader* kept = handle.context->releasedBlocks.take(sizeClass, alignment, total)) {
        kept->next = nullptr;
        chargeBudget(handle.caches.budget, BudgetPool_Cpu, total);
        return kept + 1;
    }
    const uint64_t prefix = (cache.headerSize + alignment - 1) & ~(alignment - 1);
    void* memory = hostMalloc(*handle.context, prefix + payload, alignment);
    if (memory == nullptr) return nullptr;
    auto* block = static_cast<uint8_t*>(memory) + prefix;
    CachedBlockHeader* header = headerOf(block);
    header->next = nullptr;
    header->allocation = memory;
    header->totalSize = total;
    header->sizeClass = sizeClass;
    header->alignment = static_cast<uint32_t>(alignment);
    chargeBudget(handle.caches.budget, BudgetPool_Cpu, total);
    return block;
}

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
                if (header == nullptr) break;
                cache.lists[sizeClass] = header->next;
            }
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
        for (CachedBlockHeader*& list : cache.lists) {
            while (list != nullptr) {
                CachedBlockHeader* header = list;
                list = header->next;
                header->next = chain;
                chain = header;
            }
        }
    }
    for (const CachedBlockHeader* header = chain; header != nullptr; header = header->next)
        releaseBudget(handle.caches.budget, BudgetPool_Cpu, header->totalSize);
    freeChain(*handle.context, handle.context->releasedBlocks.keep(chain));
}

void freeReleasedBlocks(KorvalithContext_& context) { freeChain(context, context.releasedBlocks.takeAll()); }

CachedBlockHeader* ReleasedBlocks::take(uint32_t sizeClass, uint64_t alignment, uint64_t totalSize) {
    std::lock_guard lock(mutex_);
    for (CachedBlockHeader** link = &newest_; *link != nullptr; link = &(*link)->next) {
        CachedBlockHeader* header = *link;
        if (header->sizeClass != sizeClass || header->alignment < alignment || header->totalSize != totalSize) continue;
        *link = header->next;
        bytes_ -= header->totalSize;
        return header;
    }
    return nullptr;
}

CachedBlockHeader* ReleasedBlocks::keep(CachedBlockHeader* chain) {
    if (chain == nullptr) return nullptr;
    std::lock_guard lock(mutex_);
    CachedBlockHeader* last = chain;
    while (last->next != nullptr) last = last->next;
    last->next = newest_;
    newest_ = chain;
    // From the newest on, each block that still fits stays; the others go.
    uint64_t kept = 0;
    CachedBlockHeader* dropped = nullptr;
    for (CachedBlockHeader** link = &newest_; *link != nullptr;) {
        CachedBlockHeader* header = *link;
        if (kept + header->totalSize <= kMaxBytes) {
            kept += header->totalSize;
            link = &header->next;
            continue;
        }
        *link = header->next;
        header->next = dropped;
        dropped = header;
    }
    bytes_ = kept;
    return dropped;
}

CachedBlockHeader* ReleasedBlocks::takeAll() {
    std::lock_guard lock(mutex_);
    CachedBlockHeader* all = newest_;
    newest_ = nullptr;
    bytes_ = 0;
    return all;
}

uint64_t ReleasedBlocks::keptBytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
}

} // namespace korvalith::engine
