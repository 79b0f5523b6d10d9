/*
 * Allocates large blocks on huge pages, keeps returned ones for reuse, and maps output pages ahead
 * of their first write. allocateFreshBlock does not look in the cache, so whoever wants a kept
 * block has to try take first.
 */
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
    // A kept block serves requests of half its size and more.
    if (size < kMinBytes / 2) return nullptr;
    uint64_t bytes = 0;
    return blocks_.take(size, alignment, bytes);
}

void FreshBlockCache::give(void* block) {
    if (block == nullptr) return;
    // The allocator's own figure is used, which may exceed the size once requested, so callers
    // pass no size.
    const uint64_t bytes = malloc_usable_size(block);
    if (bytes < kMinBytes) {
        free(block);
        return;
    }
    blocks_.keep(block, bytes);
}

void prefaultForWriting(void* begin, uint64_t bytes) {
#ifdef MADV_POPULATE_WRITE
    // Rounds inward, so pages shared with neighbouring data are left out: begin 0x1010 with 0x2FF0
    // bytes gives 0x2000 to 0x4000, two pages.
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
