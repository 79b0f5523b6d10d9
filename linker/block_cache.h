// Large heap blocks of the linker kept between links. A link of a large
// graph grows its record, code and layout buffers to megabytes and frees
// them at its end; the allocator hands the freed top of its heap back to
// the system, so the next link of that size meets every page again as a
// page fault. Blocks from kMinBytes on are kept here when freed and serve
// the next allocation of about their size, in any thread: at most kEntries
// blocks and kMaxBytes in all, the oldest freed first when a new one needs
// the room. What is kept is freed when the library is unloaded.
#pragma once

#include <cstdint>

namespace korvalith::linker::block_cache {

inline constexpr uint64_t kMinBytes = uint64_t(256) << 10;
inline constexpr uint64_t kMaxBytes = uint64_t(96) << 20;
inline constexpr uint32_t kEntries = 24;
inline constexpr uint64_t kAlignment = 64;
// From this size on a new block is aligned to it and advised to the system
// as huge pages, which a large link's walks miss the TLB far less on.
inline constexpr uint64_t kHugePageBytes = uint64_t(2) << 20;

// A block of at least `size` bytes aligned to kAlignment, with its usable
// size in `bytes`: a kept one of at most twice that size, else a new one of
// exactly `size`. Null when the allocation fails.
void* allocate(uint64_t size, uint64_t& bytes);
// Keeps a block from allocate() of `bytes` usable bytes, or frees it.
void release(void* block, uint64_t bytes);
// Frees every kept block; the next links allocate afresh.
void clear();
// The bytes kept now.
uint64_t keptBytes();

} // namespace korvalith::linker::block_cache
