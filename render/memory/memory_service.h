// The memory service's tables. Its functions reach each other through the
// module's own IQVRMemory record (activeMemory), never through the
// registry, so they always use the variant chosen at load.
#pragma once

#include "korvalith/render/qvr_memory.h"

namespace korvalith::render {

extern const QVRAllocator normalAllocator;
extern const QVRAllocator debugAllocator;
extern const QVRVirtualMemory virtualMemoryTable;
extern const QVRStackArena normalStackArena;
extern const QVRStackArena debugStackArena;
extern const QVRLinearAllocatorFactory normalLinearAllocatorFactory;
extern const QVRLinearAllocatorFactory debugLinearAllocatorFactory;

// The variant chosen at the memory module's last load (normal before any).
const IQVRMemory& activeMemory();

// Alignment rules shared by both variants: 0 and non-powers of two are
// refused.
inline bool isUsableAlignment(uint64_t align) { return align != 0 && (align & (align - 1)) == 0; }

} // namespace korvalith::render
