// Resource contexts: the pool, recording, and recycling after their
// submission has been executed.
#pragma once

#include "korvalith/render/qvr_renderer.h"

namespace korvalith::render {

// Context pool at the renderer's load and unload; false when the range
// cannot be reserved.
bool loadResourceContextPool();
void unloadResourceContextPool();

// A context the pool cannot supply (8191 in use) comes back null, logged.
void createResourceContexts(uint32_t count, QVRResourceContext** out);
// Releases its destroyed handles and returns it to the pool.
void recycleResourceContext(QVRResourceContext* context);

extern const IQVRResourceContextHelper resourceContextHelper;

// Bytes of initial data a texture starts with; false (logged) for an
// unknown format or a size beyond 2^48.
bool textureInitialDataSize(const QVRTextureDesc& desc, uint64_t& bytes);

// The recording operations that need staging memory or streams.
QVRStagingAllocator* contextStagingAllocator(QVRResourceOperationLists& lists);
void* allocateContextStaging(QVRResourceOperationLists& lists, uint64_t size, uint32_t persistent,
                             QVRStagingAllocation** out);
void* appendAlignedBytes(void* self, QVRAppendStream** stream, const void* source, uint32_t length,
                         uint32_t alignment);
uint32_t appendBindingEntry(void* self, QVRAppendStream** stream, uint32_t value, uint64_t value64);

// The linear allocator itself, for callers that keep the pointer: its
// leading words are a QVRAllocator (see its header).
inline const QVRAllocator* contextAllocatorRecord(const QVRResourceOperationLists& lists) {
    return static_cast<const QVRAllocator*>(static_cast<const void*>(&lists.allocator));
}

// The linear allocator's first four words, as a QVRAllocator value.
inline QVRAllocator contextAllocator(const QVRResourceOperationLists& lists) {
    const QVRLinearAllocator& linear = lists.allocator;
    return {linear.alloc, linear.realloc, linear.free, linear.userData};
}

} // namespace korvalith::render
