/*
 * Finishes a submission slot once the GPU is done with it. A caller polls isSubmissionComplete or
 * blocks in waitSubmission, both of which compare the slot's timeline semaphores with the values
 * noted for them, and then calls finishSubmission. That step first hands readback data to the
 * readback service, then recycles the frame context: pooled objects go back to the object pools,
 * deferred ones are destroyed and the lists are emptied. Neither finishSubmission nor
 * recycleFrameContext checks for completion, so calling them early would free objects the GPU
 * still uses.
 */
#include "render/vulkan/frames/submission_completion.h"

#include "render/vulkan/frames/frame_context.h"
#include "render/vulkan/growable_array.h"
#include "render/vulkan/memory/page_allocator.h"
#include "render/vulkan/resources/descriptor_pools.h"
#include "render/vulkan/resources/staging_allocator.h"

#include <cstring>
#include <vector>

namespace korvalith::render::vulkan {

namespace {

// Turns the 64-bit value kept in a deferred entry back into its Vulkan or VMA handle type.
template <typename Handle>
Handle as(uint64_t handle) {
    return reinterpret_cast<Handle>(handle);
}

// The kind alone decides how the handle is read, so a wrong kind would pass a handle to the wrong
// destroy call. Unknown kinds fall through to the default and are ignored.
void destroyDeferred(const QVRVulkanFrameContext* frame, const QVRVulkanDeferredDestroy& entry) {
    const VkDevice device = frame->device;
    const uint64_t h = entry.handle;
    switch (entry.kind) {
    case QVRVulkanDeferredKind_DeviceMemory: vkFreeMemory(device, as<VkDeviceMemory>(h), nullptr); break;
    // Memory that came from VMA must go back to VMA; only raw device memory takes the vkFreeMemory
    // path above.
    case QVRVulkanDeferredKind_Allocation: vmaFreeMemory(frame->allocator, as<VmaAllocation>(h)); break;
    case QVRVulkanDeferredKind_Buffer: vkDestroyBuffer(device, as<VkBuffer>(h), nullptr); break;
    case QVRVulkanDeferredKind_Image: vkDestroyImage(device, as<VkImage>(h), nullptr); break;
    case QVRVulkanDeferredKind_BufferView: vkDestroyBufferView(device, as<VkBufferView>(h), nullptr); break;
    case QVRVulkanDeferredKind_ImageView: vkDestroyImageView(device, as<VkImageView>(h), nullptr); break;
    case QVRVulkanDeferredKind_Sampler: vkDestroySampler(device, as<VkSampler>(h), nullptr); break;
    case QVRVulkanDeferredKind_Pipeline: vkDestroyPipeline(device, as<VkPipeline>(h), nullptr); break;
    case QVRVulkanDeferredKind_PipelineLayout: vkDestroyPipelineLayout(device, as<VkPipelineLayout>(h), nullptr); break;
    case QVRVulkanDeferredKind_DescriptorPool: vkDestroyDescriptorPool(device, as<VkDescriptorPool>(h), nullptr); break;
    case QVRVulkanDeferredKind_DescriptorSetLayout:
        vkDestroyDescriptorSetLayout(device, as<VkDescriptorSetLayout>(h), nullptr);
        break;
    case QVRVulkanDeferredKind_ShaderModule: vkDestroyShaderModule(device, as<VkShaderModule>(h), nullptr); break;
    case QVRVulkanDeferredKind_Semaphore: vkDestroySemaphore(device, as<VkSemaphore>(h), nullptr); break;
    case QVRVulkanDeferredKind_Fence: vkDestroyFence(device, as<VkFence>(h), nullptr); break;
    case QVRVulkanDeferredKind_Framebuffer: vkDestroyFramebuffer(device, as<VkFramebuffer>(h), nullptr); break;
    case QVRVulkanDeferredKind_RenderPass: vkDestroyRenderPass(device, as<VkRenderPass>(h), nullptr); break;
    // Extension objects exist only when their extension's entry points do.
    case QVRVulkanDeferredKind_Swapchain:
        if (vkDestroySwapchainKHR)
            vkDestroySwapchainKHR(device, as<VkSwapchainKHR>(h), nullptr);
        break;
    case QVRVulkanDeferredKind_Surface:
        // A surface belongs to the instance, not to the device.
        if (vkDestroySurfaceKHR)
            vkDestroySurfaceKHR(frame->instance, as<VkSurfaceKHR>(h), nullptr);
        break;
    case QVRVulkanDeferredKind_AccelerationStructure:
        if (vkDestroyAccelerationStructureKHR)
            vkDestroyAccelerationStructureKHR(device, as<VkAccelerationStructureKHR>(h), nullptr);
        break;
    default: break;
    }
}

// Timestamps: one u64 per query; transform-feedback streams: primitives
// written and primitives needed.
void deliverQueryResults(const QVRVulkanFrameContext* frame, uint32_t queryKind, QVRVulkanQueryPoolRecord& record) {
    // Query i belongs to destinations[i], so only the first count queries were handed out and only
    // those are read.
    const uint32_t count = std::min(arrayCount(record.destinations), record.capacity);
    if (!count)
        return;
    // Three stream queries give a stride of 16 and 6 values in all; the result of query 2 then
    // starts at element 4.
    const uint32_t stride = queryKind == QVRVulkanQueryKind_Timestamp ? 8 : 16;
    std::vector<uint64_t> results(uint64_t{count} * stride / 8);
    // There is no wait flag, so one unavailable query makes the call return something other than
    // VK_SUCCESS, and then no destination of this pool is written.
    if (vkGetQueryPoolResults(frame->device, record.pool, 0, count, results.size() * 8, results.data(), stride,
                              VK_QUERY_RESULT_64_BIT) != VK_SUCCESS)
        return;
    for (uint32_t i = 0; i < count; ++i)
        if (record.destinations[i])
            std::memcpy(record.destinations[i], results.data() + uint64_t{i} * stride / 8, stride);
}

// Retired blocks become available to other slots here, while dedicated ones are destroyed. The
// block still being filled is not touched, so it must have been retired before if it holds data.
void recycleStaging(QVRVulkanFrameContext* frame) {
    for (uint32_t i = 0; i < arrayCount(frame->retiredBlocks); ++i)
        returnStagingBlock(frame->pools, frame->retiredBlocks[i]);
    setArrayCount(frame->retiredBlocks, 0);
    for (uint32_t i = 0; i < arrayCount(frame->dedicatedBlocks); ++i)
        vmaDestroyBuffer(frame->allocator, frame->dedicatedBlocks[i].buffer, frame->dedicatedBlocks[i].allocation);
    setArrayCount(frame->dedicatedBlocks, 0);
}

void recycleCommandPools(QVRVulkanFrameContext* frame) {
    for (uint32_t kind = 0; kind < queueKindCount; ++kind) {
        QVRVulkanThreadCommandBuffers* list = frame->threadCommandBuffers[kind];
        for (uint32_t i = 0; i < arrayCount(list); ++i) {
            // The reset has to come first: returnCommandPool lists the used buffers as spare, and
            // the next holder expects to begin them afresh.
            vkResetCommandPool(frame->device, list[i].pool.pool, 0);
            returnCommandPool(frame->pools, kind, list[i].pool);
        }
        // The count is stored in the array's header, so emptying through the local pointer empties
        // the frame's own list.
        setArrayCount(list, 0);
    }
}

void recycleQueryPools(QVRVulkanFrameContext* frame) {
    for (uint32_t kind = 0; kind < queryKindCount; ++kind) {
        QVRVulkanQueryPoolRecord* list = frame->queryPools[kind];
        for (uint32_t i = 0; i < arrayCount(list); ++i) {
            // Results are read before the pool is returned, because the next taker resets its
            // queries.
            deliverQueryResults(frame, kind, list[i]);
            returnQueryPool(frame->pools, kind, list[i]);
        }
        setArrayCount(list, 0);
    }
}

// Each handler is checked on its own, so a test may replace one release and keep the default for
// the others. Sets go back before pool sets are released, since a set's entry can name a pool set
// from the second list.
void runReleases(QVRVulkanFrameContext* frame) {
    const QVRVulkanFrameReleaseHandlers& handlers = frameReleaseHandlers();
    for (uint32_t i = 0; i < arrayCount(frame->descriptorSetReleases); ++i) {
        const auto& entry = frame->descriptorSetReleases[i];
        if (handlers.releaseDescriptorSet)
            handlers.releaseDescriptorSet(entry.device, entry.layout, entry.poolSet, entry.set);
        else
            returnDescriptorSet(*entry.device, entry.layout, entry.poolSet, static_cast<VkDescriptorSet>(entry.set));
    }
    setArrayCount(frame->descriptorSetReleases, 0);
    for (uint32_t i = 0; i < arrayCount(frame->descriptorPoolSetReleases); ++i) {
        const auto& entry = frame->descriptorPoolSetReleases[i];
        if (handlers.releaseDescriptorPoolSet)
            handlers.releaseDescriptorPoolSet(entry.device, entry.poolSet);
        else
            releaseDescriptorPoolSet(*entry.device, entry.poolSet);
    }
    setArrayCount(frame->descriptorPoolSetReleases, 0);
    for (uint32_t i = 0; i < arrayCount(frame->stagingAllocatorReleases); ++i) {
        const auto& entry = frame->stagingAllocatorReleases[i];
        if (handlers.destroyStagingAllocator)
            handlers.destroyStagingAllocator(entry.device, entry.allocator);
        else
            destroyStagingAllocator(entry.allocator);
    }
    setArrayCount(frame->stagingAllocatorReleases, 0);
    for (uint32_t i = 0; i < arrayCount(frame->pageReleases); ++i) {
        const QVRVulkanPageRelease& entry = frame->pageReleases[i];
        entry.pages->freePages(entry.handle, entry.pageCount, nullptr);
    }
    setArrayCount(frame->pageReleases, 0);
}

// Frees the buffer kept in a request's backend area. It is called directly for a failed readback
// and passed as the release callback for a successful one.
void releaseReadbackBuffer(void* storage) {
    auto* buffer = static_cast<QVRVulkanReadbackBuffer*>(storage);
    if (buffer->allocator)
        vmaDestroyBuffer(buffer->allocator, buffer->buffer, buffer->allocation);
    // Clearing the allocator makes a repeated call do nothing.
    std::memset(buffer, 0, sizeof *buffer);
}

// Runs before the slot is recycled and without the frame's lock, so the readback service is not
// called while that lock is held.
void completeReadbacks(QVRVulkanDeviceState* state, QVRVulkanFrameContext* frame) {
    const IQVRReadbackDeviceInterface* readback = backendServices().readback;
    for (uint32_t i = 0; i < arrayCount(frame->readbacks); ++i) {
        const QVRVulkanReadbackRecord& record = frame->readbacks[i];
        auto* buffer = static_cast<QVRVulkanReadbackBuffer*>(
            readback->getReadbackRequest(record.requestId, readbackAreaSize, record.requestSlot));
        if (!buffer) {
            logVulkan(QVRLogLevel_Error, "Invalid readback request");
            continue;
        }
        if (record.failed) {
            // Nothing was copied: the buffer goes now, the client hears of a
            // failure.
            releaseReadbackBuffer(buffer);
            // The zeroed result carries a null data pointer, and no release callback is passed
            // because the buffer is already gone.
            const QVRReadbackResult failed{};
            readback->completeReadback(record.requestId, &failed, nullptr, state->deviceSlot);
            continue;
        }
        const VmaAllocationInfo& info = buffer->allocationInfo;
        // Memory that is not host-coherent must be invalidated before the CPU reads what the GPU
        // wrote, so this comes ahead of the completion call.
        if (buffer->allocator)
            invalidateMemoryRange(buffer->allocator, info.memoryType, info.deviceMemory, info.offset, info.size);
        const QVRReadbackResult result{info.pMappedData, record.size, record.rowPitch, record.requestSlot, 0};
        // From here the readback service decides when the buffer goes, through the callback; the
        // data pointer is valid only until then.
        readback->completeReadback(record.requestId, &result, releaseReadbackBuffer, state->deviceSlot);
    }
}

// Null for a missing device state, for one without frame contexts and for a slot out of range. The
// functions below treat such a slot as having nothing to wait for or finish.
QVRVulkanFrameContext* slotFrame(void* deviceState, uint32_t slot) {
    auto* state = static_cast<QVRVulkanDeviceState*>(deviceState);
    return state && state->frameContexts && slot < submissionSlotCount ? &state->frameContexts[slot] : nullptr;
}

} // namespace

QVRVulkanFrameReleaseHandlers& frameReleaseHandlers() {
    static QVRVulkanFrameReleaseHandlers handlers{};
    return handlers;
}

uint32_t isFrameComplete(QVRVulkanFrameContext* frame) {
    FrameLock guard(frame);
    const uint32_t count = arrayCount(frame->waitSemaphores);
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t value = 0;
        // A counter beyond the noted value also counts as reached: waiting for 8, a counter of 7
        // is too early, while 8 or 9 passes. An empty list is complete.
        if (vkGetSemaphoreCounterValueKHR(frame->device, frame->waitSemaphores[i], &value) == VK_SUCCESS &&
            value < frame->waitValues[i])
            return 0;
    }
    return 1;
}

// The KHR entry point: the core name is not there on a 1.1 instance.
void waitFrame(QVRVulkanFrameContext* frame) {
    FrameLock guard(frame);
    const uint32_t count = arrayCount(frame->waitSemaphores);
    if (!count)
        return;
    // The lists are copied so that the lock can be let go before blocking; otherwise recording
    // threads would spin for as long as the GPU works. Waits added after the copy are not covered
    // by this call.
    const std::vector<VkSemaphore> semaphores(frame->waitSemaphores, frame->waitSemaphores + count);
    const std::vector<uint64_t> values(frame->waitValues, frame->waitValues + count);
    guard.unlock();
    // Flags of 0 mean that all the semaphores must reach their values, not just one.
    const VkSemaphoreWaitInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO, nullptr, 0, count, semaphores.data(),
                                   values.data()};
    vkWaitSemaphoresKHR(frame->device, &info, UINT64_MAX);
}

void recycleFrameContext(QVRVulkanFrameContext* frame) {
    // The pools' lock is taken inside this one, so code that holds the pools' lock must not ask
    // for a frame's lock.
    FrameLock guard(frame);
    recycleStaging(frame);
    // Command buffers are reset before the objects they refer to are released or destroyed further
    // down.
    recycleCommandPools(frame);
    recycleQueryPools(frame);
    runReleases(frame);
    // Entries are destroyed in list order, which matters where one object must go before another.
    for (uint32_t i = 0; i < arrayCount(frame->deferred); ++i)
        destroyDeferred(frame, frame->deferred[i]);
    setArrayCount(frame->deferred, 0);
    setArrayCount(frame->readbacks, 0);
    setArrayCount(frame->layoutNotes, 0);
    // The two arrays are parallel and must be emptied together. After this the slot reads as
    // complete.
    setArrayCount(frame->waitSemaphores, 0);
    setArrayCount(frame->waitValues, 0);
}

uint32_t isSubmissionComplete(void* deviceState, uint32_t submissionSlot) {
    QVRVulkanFrameContext* frame = slotFrame(deviceState, submissionSlot);
    return frame ? isFrameComplete(frame) : 1;
}

void waitSubmission(void* deviceState, uint32_t submissionSlot) {
    if (QVRVulkanFrameContext* frame = slotFrame(deviceState, submissionSlot))
        waitFrame(frame);
}

void finishSubmission(void* deviceState, uint32_t submissionSlot) {
    QVRVulkanFrameContext* frame = slotFrame(deviceState, submissionSlot);
    if (!frame)
        return;
    // Recycling empties the readback list, so the readbacks have to be completed first.
    completeReadbacks(static_cast<QVRVulkanDeviceState*>(deviceState), frame);
    recycleFrameContext(frame);
}

} // namespace korvalith::render::vulkan
