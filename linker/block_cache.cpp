#include "linker/block_cache.h"

#include "korvalith/kept_blocks.h"

#include <cstdlib>
#include <sys/mman.h>

namespace korvalith::linker::block_cache {
namespace {

// The one process-wide store. Its destructor runs when the library is
// unloaded; a block released after that is freed at once.
constinit KeptBlocks<kEntries, kMaxBytes> store;

} // namespace

void* allocate(uint64_t size, uint64_t& bytes) {
    if (size >= kMinBytes && size <= kMaxBytes) {
        if (void* block = store.take(size, kAlignment, bytes)) return block;
    }
    const uint64_t rounded = (size + kAlignment - 1) & ~(kAlignment - 1);
    if (rounded < size || rounded > SIZE_MAX) return nullptr;
    const bool huge = rounded >= kHugePageBytes;
    void* block = nullptr;
    if (posix_memalign(&block, size_t(huge ? kHugePageBytes : kAlignment), size_t(rounded)) != 0) block = nullptr;
    // Advice only: where huge pages are off, the block is as good as any.
    if (block != nullptr && huge) madvise(block, size_t(rounded & ~(kHugePageBytes - 1)), MADV_HUGEPAGE);
    bytes = block != nullptr ? rounded : 0;
    return block;
}

void release(void* block, uint64_t bytes) {
    if (block == nullptr) return;
    if (bytes < kMinBytes) {
        std::free(block);
        return;
    }
    store.keep(block, bytes);
}

void clear() { store.clear(); }

uint64_t keptBytes() { return store.keptBytes(); }

} // namespace korvalith::linker::block_cache
