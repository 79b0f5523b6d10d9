#include "engine/core/fresh_pages.h"

#include <algorithm>
#include <cstdlib>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

namespace korvalith::engine {

namespace {

constexpr uintptr_t kSmallPageBytes = 4096;

} // namespace

void* allocateFreshBlock(uint64_t size, uint64_t alignment) {
    const bool huge = size >= kHugePageBytes;
    if (huge) alignment = std::max(alignment, kHugePageBytes);
    void* memory = nullptr;
    if (posix_memalign(&memory, alignment, size) != 0) return nullptr;
    // Advice only: where huge pages are off, the block is as good as any.
    if (huge) madvise(memory, size & ~(kHugePageBytes - 1), MADV_HUGEPAGE);
    return memory;
}

void* FreshBlockCache::take(uint64_t size, uint64_t alignment) {
    if (size < kHugePageBytes) return nullptr;
    std::lock_guard lock(mutex_);
    Entry* best = nullptr;
    for (Entry& entry : entries_) {
        if (entry.block == nullptr || entry.bytes < size || entry.bytes / 2 > size) continue;
        if ((reinterpret_cast<uintptr_t>(entry.block) & (alignment - 1)) != 0) continue;
        if (best == nullptr || entry.bytes < best->bytes) best = &entry;
    }
    if (best == nullptr) return nullptr;
    void* block = best->block;
    keptBytes_ -= best->bytes;
    *best = Entry{};
    return block;
}

void FreshBlockCache::give(void* block) {
    if (block == nullptr) return;
    const uint64_t bytes = malloc_usable_size(block);
    // Only huge-page blocks of allocateFreshBlock are 2 MiB aligned and
    // that large; anything bigger than the whole cache is not kept.
    if ((reinterpret_cast<uintptr_t>(block) & (kHugePageBytes - 1)) != 0 || bytes < kHugePageBytes ||
        bytes > kMaxBytes) {
        free(block);
        return;
    }
    void* evicted[kEntries] = {};
    uint32_t evictedCount = 0;
    {
        std::lock_guard lock(mutex_);
        for (;;) {
            Entry* empty = nullptr;
            Entry* oldest = nullptr;
            for (Entry& entry : entries_) {
                if (entry.block == nullptr) empty = &entry;
                else if (oldest == nullptr || entry.age < oldest->age) oldest = &entry;
            }
            if (empty != nullptr && keptBytes_ + bytes <= kMaxBytes) {
                *empty = Entry{block, bytes, ++gives_};
                keptBytes_ += bytes;
                break;
            }
            evicted[evictedCount++] = oldest->block;
            keptBytes_ -= oldest->bytes;
            *oldest = Entry{};
        }
    }
    for (uint32_t i = 0; i < evictedCount; ++i) free(evicted[i]);
}

void FreshBlockCache::clear() {
    Entry kept[kEntries];
    {
        std::lock_guard lock(mutex_);
        for (uint32_t i = 0; i < kEntries; ++i) {
            kept[i] = entries_[i];
            entries_[i] = Entry{};
        }
        keptBytes_ = 0;
    }
    for (const Entry& entry : kept) free(entry.block);
}

void prefaultForWriting(void* begin, uint64_t bytes) {
#ifdef MADV_POPULATE_WRITE
    const auto first = (reinterpret_cast<uintptr_t>(begin) + kSmallPageBytes - 1) & ~(kSmallPageBytes - 1);
    const auto end = (reinterpret_cast<uintptr_t>(begin) + bytes) & ~(kSmallPageBytes - 1);
    if (end <= first) return;
    unsigned char mapped = 0;
    if (mincore(reinterpret_cast<void*>(first), kSmallPageBytes, &mapped) != 0 || (mapped & 1) != 0) return;
    madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
#else
    (void)begin;
    (void)bytes;
#endif
}

} // namespace korvalith::engine
