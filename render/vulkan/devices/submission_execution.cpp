// executeSubmission: what the resource contexts of a submission record is
// created, updated and bound, the sorted commands of its lists are recorded
// queue by queue, every queue that recorded is submitted, and releases go
// onto the slot's deferred lists with the contexts' staging allocators.
#include "render/vulkan/devices/device_renderer.h"
#include "render/vulkan/commands/command_execution.h"
#include "render/vulkan/commands/render_passes.h"
#include "render/vulkan/devices/backend_state.h"
#include "render/vulkan/devices/defragmentation.h"
#include "render/vulkan/devices/swapchain.h"
#include "render/vulkan/growable_array.h"
#include "render/vulkan/frames/submission_completion.h"
#include "render/vulkan/pipelines/pipeline_variants.h"
#include "render/vulkan/ray_tracing/acceleration_structures.h"
#include "render/vulkan/resources/barriers.h"
#include "render/vulkan/resources/buffers.h"
#include "render/vulkan/resources/descriptor_writes.h"
#include "render/vulkan/resources/input_assembly.h"
#include "render/vulkan/resources/resource_lists.h"
#include "render/vulkan/resources/samplers.h"
#include "render/vulkan/resources/semaphores.h"
#include "render/vulkan/resources/sparse_textures.h"
#include "render/vulkan/ray_tracing/shader_binding_tables.h"
#include "render/vulkan/resources/staging_allocator.h"
#include "render/vulkan/resources/textures.h"

#include <atomic>

namespace korvalith::render::vulkan {

namespace {

std::atomic<bool> invalidQueueLogged{false};

struct ContextSet {
    uint32_t count;
    QVRResourceContext* const* contexts;
};

void runOperations(QVRVulkanExecutionContext& context, const ContextSet& set, QVRResourceOpKind kind,
                   QVRResourceOpCallback handler) {
    backendServices().contextHelper->forEachResourceOperation(set.count, set.contexts, kind,
                                                              1u << context.state->deviceSlot, &context, handler);
}

void runCreationsAndUpdates(QVRVulkanExecutionContext& context, const ContextSet& set) {
    runOperations(context, set, QVRResourceOpKind_CreateBuffer, createBufferHandler);
    runOperations(context, set, QVRResourceOpKind_CreateTexture, createTextureHandler);
    runOperations(context, set, QVRResourceOpKind_CreateSampler, createSamplerHandler);
    runOperations(context, set, QVRResourceOpKind_BindSparseTexturePages, bindSparseTexturePagesHandler);
    VkCommandBuffer commandBuffer = currentCommandBuffer(context);
    if (commandBuffer)
        transferBarrier(commandBuffer, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
    runOperations(context, set, QVRResourceOpKind_UpdateBuffer, updateBufferHandler);
    runOperations(context, set, QVRResourceOpKind_UpdateTexture, updateTextureHandler);
    if (commandBuffer)
        transferBarrier(commandBuffer, context.accumulatedStages | VK_PIPELINE_STAGE_TRANSFER_BIT,
                        context.accumulatedAccess | VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT);
    context.accumulatedStages = 0;
    context.accumulatedAccess = 0;
    runOperations(context, set, QVRResourceOpKind_CreateAccelerationStructure, createAccelerationStructureHandler);
    runOperations(context, set, QVRResourceOpKind_CreateResourceListLayout, createResourceListLayoutHandler);
    runOperations(context, set, QVRResourceOpKind_CreateResourceList, createResourceListHandler);
    runOperations(context, set, QVRResourceOpKind_CreatePipeline, createPipelineHandler);
    runOperations(context, set, QVRResourceOpKind_CreateSemaphore, createSemaphoreHandler);
    runOperations(context, set, QVRResourceOpKind_CreateInputAssembly, createInputAssemblyHandler);
    runOperations(context, set, QVRResourceOpKind_CreateShaderBindingTable, createShaderBindingTableHandler);
    runOperations(context, set, QVRResourceOpKind_UpdateResourceList, updateResourceListHandler);
    runOperations(context, set, QVRResourceOpKind_SetResourceListBindings, setResourceListBindingsHandler);
    runOperations(context, set, QVRResourceOpKind_UpdateBottomLevelAccelerationStructure,
                  updateBottomLevelStructureHandler);
    runOperations(context, set, QVRResourceOpKind_UpdateTopLevelAccelerationStructure, updateTopLevelStructureHandler);
}

// The sorter's order, in the module's scratch (only the completion thread
// executes). Null when there is nothing to run.
const QVRCommandEntry* sortedCommands(uint32_t listCount, QVRCommandList* const* lists, uint32_t& count) {
    const BackendServices& services = backendServices();
    uint32_t sizes[2] = {0, 0}; // entries, scratch bytes
    services.commandSorter->getSortScratchSize(listCount, lists, sizes);
    count = sizes[0];
    uint8_t*& scratch = backendState().sortScratch;
    if (!count || !reserveArray(scratch, sizes[1]))
        return nullptr;
    return services.commandSorter->sortCommands(listCount, lists, sizes[1], scratch);
}

// A run of entries with one target word checks its queue once. Entries
// for other devices are passed over without changing the queue; a queue
// the device does not have ends the commands of this call.
void runCommands(QVRVulkanExecutionContext& context, uint32_t listCount, QVRCommandList* const* lists) {
    uint32_t count = 0;
    const QVRCommandEntry* entries = sortedCommands(listCount, lists, count);
    if (!entries)
        return;
    QVRVulkanDeviceState& state = *context.state;
    const uint32_t deviceBit = 1u << state.deviceSlot;
    uint32_t previous = ~0u;
    for (uint32_t i = 0; i < count && !state.deviceLost; ++i) {
        const QVRCommandEntry& entry = entries[i];
        if (entry.target != previous) {
            if (!(qvrTargetDeviceMask(entry.target) & deviceBit))
                continue;
            const QVRQueueKind kind = qvrTargetQueueKind(entry.target);
            const uint32_t index = qvrTargetQueueIndex(entry.target);
            if (kind >= queueKindCount || index >= state.queueKinds[kind].count) {
                if (!invalidQueueLogged.exchange(true))
                    logVulkan(QVRLogLevel_Error, "Invalid queue");
                break;
            }
            if (kind != context.queueKind || index != context.queueIndex) {
                closeOpenRenderPass(context);
                forgetBoundState(context);
                context.queueKind = kind;
                context.queueIndex = index;
            }
            previous = entry.target;
        }
        executeCommand(context, entry.kind, entry.payload);
    }
    closeOpenRenderPass(context);
}

// Graphics, compute, transfer, each in queue order. False when the device
// was lost.
bool submitQueues(QVRVulkanExecutionContext& context) {
    QVRVulkanDeviceState& state = *context.state;
    for (uint32_t kind = 0; kind < queueKindCount; ++kind)
        for (uint32_t index = 0; index < state.queueKinds[kind].count; ++index)
            if (submitQueue(context, state.queueKinds[kind].queues[index]) == VK_ERROR_DEVICE_LOST) {
                state.deviceLost = 1;
                return false;
            }
    for (uint32_t kind = 0; kind < queueKindCount; ++kind)
        for (uint32_t index = 0; index < state.queueKinds[kind].count; ++index) {
            QVRVulkanQueue& queue = state.queueKinds[kind].queues[index];
            if (queue.submitted)
                addCompletionWait(context.frame, queue.timeline, queue.lastSignalledValue);
            queue.submitted = 0;
        }
    return true;
}

// When the device is lost during the call, nothing more is submitted, but
// what the call holds is still released: the releases put their objects on
// the slot's deferred lists and the contexts' staging allocators go to the
// slot, as after a submission that went through. Recycling the slot then
// destroys them (a lost device's completion waits count as reached, and
// Vulkan objects of a lost device may still be destroyed), so a lost device
// leaks nothing the framework has let go of. The command buffers left open
// on queues that were never submitted belong to the slot's pools, which
// reset them; the queues forget them and their pending waits and signals.
void forgetUnsubmittedWork(QVRVulkanDeviceState& state) {
    for (uint32_t kind = 0; kind < queueKindCount; ++kind)
        for (uint32_t index = 0; index < state.queueKinds[kind].count; ++index) {
            QVRVulkanQueue& queue = state.queueKinds[kind].queues[index];
            queue.openCommandBuffer = VK_NULL_HANDLE;
            queue.pendingWaitCount = 0;
            queue.pendingSignalSemaphore = VK_NULL_HANDLE;
            queue.submitted = 0;
        }
}

void runReleases(QVRVulkanExecutionContext& context, const ContextSet& set) {
    runOperations(context, set, QVRResourceOpKind_ReleaseStagingAllocation, releaseStagingAllocationHandler);
    runOperations(context, set, QVRResourceOpKind_DestroyBuffer, destroyBufferHandler);
    runOperations(context, set, QVRResourceOpKind_DestroyTexture, destroyTextureHandler);
    runOperations(context, set, QVRResourceOpKind_DestroySampler, destroySamplerHandler);
    runOperations(context, set, QVRResourceOpKind_DestroyResourceList, destroyResourceListHandler);
    runOperations(context, set, QVRResourceOpKind_DestroyResourceListLayout, destroyResourceListLayoutHandler);
    runOperations(context, set, QVRResourceOpKind_DestroyPipeline, destroyPipelineHandler);
    runOperations(context, set, QVRResourceOpKind_DestroySemaphore, destroySemaphoreHandler);
    runOperations(context, set, QVRResourceOpKind_DestroyInputAssembly, destroyInputAssemblyHandler);
    runOperations(context, set, QVRResourceOpKind_DestroyAccelerationStructure, destroyAccelerationStructureHandler);
    runOperations(context, set, QVRResourceOpKind_DestroyShaderBindingTable, destroyShaderBindingTableHandler);
}

// The GPU may still read a context's staging buffers: they live until the
// slot is recycled.
void handOverStagingAllocators(QVRVulkanExecutionContext& context, const ContextSet& set) {
    const uint32_t slot = context.state->deviceSlot;
    for (uint32_t i = 0; i < set.count; ++i) {
        QVRResourceContext* resourceContext = set.contexts[i];
        QVRResourceOperationLists* lists = resourceContext->getOperationLists(resourceContext->userData);
        if (lists && slot < QVRMaxDevices && lists->stagingAllocators[slot])
            addStagingAllocatorRelease(context.frame, context.state, lists->stagingAllocators[slot]);
    }
}

} // namespace

void executeSubmission(void* userData, uint32_t submissionSlot, uint64_t listCount, QVRCommandList* const* lists,
                       uint64_t contextCount, QVRResourceContext* const* contexts) {
    auto* state = static_cast<QVRVulkanDeviceState*>(userData);
    if (!state || state->deviceLost || !state->frameContexts || submissionSlot >= submissionSlotCount ||
        state->deviceSlot >= QVRMaxDevices || !state->queueKinds[QueueKind_Graphics].count)
        return;
    QVRVulkanExecutionContext context{state, &state->frameContexts[submissionSlot], 0, 0, QueueKind_Graphics, 0};
    const ContextSet set{static_cast<uint32_t>(std::min<uint64_t>(contextCount, UINT32_MAX)), contexts};
    noteCompletionThread(*state);
    runDefragmentation(context);
    runCreationsAndUpdates(context, set);
    createPendingBackBufferTextures(context);
    runCommands(context, static_cast<uint32_t>(std::min<uint64_t>(listCount, UINT32_MAX)), lists);
    if (state->deviceLost || !submitQueues(context))
        forgetUnsubmittedWork(*state);
    runReleases(context, set);
    handOverStagingAllocators(context, set);
    publishPipelineVariants(context);
    retireStagingBlocks(context.frame);
}

void resetSubmissionLogOnce() { invalidQueueLogged = false; }

} // namespace korvalith::render::vulkan
