// Fresh memory and its first touch. A page the process has never written
// is mapped by a page fault on its first store, and the fault, not the
// store, is what such a store costs: on a 16 MiB output written once, four
// thousand 4 KiB faults outweigh the writes themselves. So large blocks of
// the engine's own (allocated with no host allocator set) are kept when
// they come back and serve the next request of their size, the first
// allocation asks for 2 MiB pages (one fault for 512 small ones), and
// whoever fills an output it did not allocate maps the pages of its own
// part first, in one call, in parallel with the other workers.
#pragma once

#include "korvalith/kept_blocks.h"

#include <cstdint>

namespace korvalith::engine {

constexpr uint64_t kHugePageBytes = uint64_t(2) << 20;

// posix_memalign(size, alignment); from kHugePageBytes on, aligned to a huge
// page with huge pages advised for its whole huge pages. Null on failure.
// The block is released with free(), as any other.
void* allocateFreshBlock(uint64_t size, uint64_t alignment);

// Large blocks from allocateFreshBlock that were given back, kept for the
// next allocation that fits (a host output buffer rendered again, an image
// of the same size): at most kEntries blocks and kMaxBytes in all, the
// oldest freed first. Blocks from kMinBytes on are kept, not only those on
// huge pages: an output of a megabyte given back to the C library is
// mapped anew, page by page, by every render whenever the library hands
// blocks of that size out as mappings of their own. Any thread; the mutex
// is a leaf of the engine's lock order.
class FreshBlockCache {
public:
    static constexpr uint32_t kEntries = 4;
    static constexpr uint64_t kMaxBytes = uint64_t(512) << 20;
    static constexpr uint64_t kMinBytes = uint64_t(256) << 10;

    FreshBlockCache() = default;
    FreshBlockCache(const FreshBlockCache&) = delete;
    FreshBlockCache& operator=(const FreshBlockCache&) = delete;

    // A kept block of at least size bytes (and at most twice as many),
    // aligned to alignment; null when none is.
    void* take(uint64_t size, uint64_t alignment);
    // Keeps a block of kMinBytes or more, freeing the oldest kept ones to
    // make room; frees a smaller block with free().
    void give(void* block);
    // Frees every kept block.
    void clear() { blocks_.clear(); }

private:
    KeptBlocks<kEntries, kMaxBytes> blocks_;
};

// Maps every page wholly inside [begin, begin + bytes) for writing, without
// changing a byte, when the first of them is not mapped yet (memory written
// before is left alone: asking again would walk its page tables for
// nothing). Does nothing where the system cannot.
void prefaultForWriting(void* begin, uint64_t bytes);

} // namespace korvalith::engine
