/*
 * Hands out persistently mapped transfer-source buffers through a small function table, each
 * described by its own record. Automatic buffers are noted in the allocator's state and destroyed
 * together with it; manual ones are known only to the caller, who returns them through the release
 * handler, which queues their handles on the frame. The allocator that made a record is what later
 * tells the two kinds apart. The state's arrays carry no lock, so two threads must not allocate
 * from one allocator at once.
 */
#include "render/vulkan/resources/staging_allocator.h"

#include "render/vulkan/frames/frame_context.h"
#include "render/vulkan/growable_array.h"
#include "render/vulkan/resources/execution_context.h"

#include <atomic>
#include <cstring>

namespace korvalith::render::vulkan {

namespace {

struct StagingAllocatorState {
    QVRAllocator contextAllocator;
    VmaAllocator allocator;
    VkBuffer* buffers; // growable arrays, parallel: the automatically released
    VmaAllocation* allocations;
};

struct StagingAllocatorRecord {
    // Must stay the first member: callers hold only a pointer to this table, and
    // destroyStagingAllocator casts it back to the whole record.
    QVRStagingAllocator table;
    StagingAllocatorState state;
};

std::atomic<bool> autoReleaseLogged{false};

QVRStagingAllocation* allocateStaging(void* userData, uint64_t size, uint32_t manualRelease) {
    auto* state = static_cast<StagingAllocatorState*>(userData);
    // A manual record can outlive the context, so it comes from the backend allocator.
    // madeByBackendAllocator reads this choice back, which works only while the context allocator
    // differs from the backend's in alloc or userData.
    const QVRAllocator& recordAllocator = manualRelease ? backendAllocator() : state->contextAllocator;
    if (size == 0)
        return nullptr;
    auto* staging = static_cast<QVRStagingAllocation*>(
        recordAllocator.alloc(recordAllocator.userData, sizeof(QVRStagingAllocation), 16));
    if (!staging)
        return nullptr;
    *staging = {recordAllocator, size, VK_NULL_HANDLE, nullptr, {}};
    const VkBufferCreateInfo bufferInfo{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, nullptr, 0, size,
                                        VK_BUFFER_USAGE_TRANSFER_SRC_BIT, VK_SHARING_MODE_EXCLUSIVE, 0, nullptr};
    VmaAllocationCreateInfo createInfo{};
    createInfo.usage = VMA_MEMORY_USAGE_CPU_ONLY;
    // Keeps the memory mapped for its whole life, so info.pMappedData is filled at creation and
    // stagingPointer needs no map call.
    createInfo.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT;
    if (vmaCreateBufferWithAlignment(state->allocator, &bufferInfo, &createInfo, 16, &staging->buffer,
                                     &staging->allocation, &staging->info) != VK_SUCCESS) {
        recordAllocator.free(recordAllocator.userData, staging);
        return nullptr;
    }
    // Room in both arrays is secured before either grows, so buffers[i] and allocations[i] stay a
    // pair. If one reservation fails, the buffer and record just made are undone.
    if (!manualRelease &&
        (!reserveArray(state->buffers, 1) || !reserveArray(state->allocations, 1))) {
        vmaDestroyBuffer(state->allocator, staging->buffer, staging->allocation);
        recordAllocator.free(recordAllocator.userData, staging);
        return nullptr;
    }
    if (!manualRelease) {
        appendToArray(state->buffers, staging->buffer);
        appendToArray(state->allocations, staging->allocation);
    }
    return staging;
}

void* stagingPointer(QVRStagingAllocation* staging) { return staging ? staging->info.pMappedData : nullptr; }

bool madeByBackendAllocator(const QVRStagingAllocation& staging) {
    const QVRAllocator& memory = backendAllocator();
    return staging.allocator.alloc == memory.alloc && staging.allocator.userData == memory.userData;
}

} // namespace

QVRStagingAllocator* createStagingAllocator(void* deviceState, const QVRAllocator* contextAllocator) {
    auto* state = static_cast<QVRVulkanDeviceState*>(deviceState);
    if (!state || !contextAllocator || !state->allocator)
        return nullptr;
    const QVRAllocator& memory = backendAllocator();
    auto* record = static_cast<StagingAllocatorRecord*>(memory.alloc(memory.userData, sizeof(StagingAllocatorRecord), 16));
    if (!record)
        return nullptr;
    // The allocator struct is copied, so the caller's own copy may go away, but whatever its
    // userData points to must last as long as this record.
    record->state = {*contextAllocator, state->allocator, nullptr, nullptr};
    record->table = {allocateStaging, stagingPointer, &record->state};
    return &record->table;
}

void destroyStagingAllocator(QVRStagingAllocator* allocator) {
    if (!allocator)
        return;
    auto* record = reinterpret_cast<StagingAllocatorRecord*>(allocator);
    StagingAllocatorState& state = record->state;
    for (uint32_t i = 0; i < arrayCount(state.buffers); ++i)
        vmaDestroyBuffer(state.allocator, state.buffers[i], state.allocations[i]);
    releaseArray(state.buffers);
    releaseArray(state.allocations);
    const QVRAllocator& memory = backendAllocator();
    memory.free(memory.userData, record);
}

// Testing the offset first keeps the subtraction from wrapping, where offset + size could. With
// 256 bytes, offset 240 admits size 16 but not 17.
bool stagingHolds(const QVRStagingAllocation* staging, uint64_t offset, uint64_t size) {
    return staging && staging->buffer && offset <= staging->size && size <= staging->size - offset;
}

void releaseStagingAllocationHandler(void* contextPointer, const void* record, QVRResourceHandle) {
    auto& context = *static_cast<QVRVulkanExecutionContext*>(contextPointer);
    QVRStagingAllocation* staging;
    std::memcpy(&staging, record, sizeof staging);
    if (!staging)
        return;
    if (!madeByBackendAllocator(*staging)) {
        if (!autoReleaseLogged.exchange(true))
            logVulkan(QVRLogLevel_Error, "trying to delete an auto released staging allocation");
        return;
    }
    // Both handles are passed on by value, so the record can be freed at once while the buffer and
    // its memory wait for the frame.
    deferDestroy(context.frame, QVRVulkanDeferredKind_Buffer, reinterpret_cast<uint64_t>(staging->buffer));
    deferDestroy(context.frame, QVRVulkanDeferredKind_Allocation, reinterpret_cast<uint64_t>(staging->allocation));
    const QVRAllocator& memory = backendAllocator();
    memory.free(memory.userData, staging);
}

void resetStagingLogOnce() { autoReleaseLogged = false; }

} // namespace korvalith::render::vulkan
