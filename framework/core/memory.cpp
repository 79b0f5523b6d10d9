#include "framework/core/memory.h"

#include "framework/core/callbacks.h"

namespace Vantorel {

// With no instance installed (setInstance(nullptr)) every allocation fails
// and releases do nothing, rather than calling through a null pointer.
void* alignedMalloc(size_t size, size_t alignment) {
    GlobalCallbacks* callbacks = GlobalCallbacks::mInstance;
    return callbacks != nullptr ? callbacks->memoryAlloc(size, alignment) : nullptr;
}

void alignedFree(void* pointer) {
    if (GlobalCallbacks* callbacks = GlobalCallbacks::mInstance) callbacks->memoryFree(pointer);
}

void* alignedAllocate(size_t size, size_t alignment) {
    // A block of 0 bytes may come back null, which would read as a failure.
    void* block = alignedMalloc(size != 0 ? size : 1, alignment);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

} // namespace Vantorel
