#include "render/memory/memory_service.h"

#include "render/memory/page_heap.h"
#include "render/memory/virtual_memory.h"
#include "render/registry/module_lifecycle.h"

#include <cstdlib>

namespace korvalith::render {

const QVRVirtualMemory virtualMemoryTable = {reserveMemory, commitMemory, releaseMemory};

namespace {

constexpr IQVRMemory normalMemory = {&normalAllocator, &virtualMemoryTable, &normalStackArena,
                                     &normalLinearAllocatorFactory, &normalPageHeap};
constexpr IQVRMemory debugMemory = {&debugAllocator, &virtualMemoryTable, &debugStackArena,
                                    &debugLinearAllocatorFactory, &debugPageHeap};

// Written only at load, on the registry's thread, before any user exists.
IQVRMemory active = normalMemory;

} // namespace

const IQVRMemory& activeMemory() { return active; }

void qvrMemoryModuleEntry(const IQVRInterfaceRegistry* registry, QVRModuleReason reason) {
    if (reason == QVRModuleReason_Load) {
        // Set to anything, an empty value too, selects the debug variant.
        active = std::getenv(QVR_DEBUG_ALLOCATOR_VARIABLE) ? debugMemory : normalMemory;
        registry->registerInterface("IQVRMemory", sizeof active, &active);
    } else if (reason == QVRModuleReason_Unload) {
        registry->unregisterInterface("IQVRMemory", sizeof active);
        resetPageHeap();
    }
}

} // namespace korvalith::render
