/*
 * Creates timeline semaphores or adopts a caller's, waits for and signals them from the host, and
 * submits a queue's recorded commands. submitQueue gathers what has piled up on the queue (open
 * command buffer, pending waits, an optional signal), adds the next value of the queue's own
 * timeline, and empties those fields whatever the outcome. That timeline value moves only when the
 * submission succeeds, and the sparse binding code advances the same counter.
 */
#include "render/vulkan/resources/semaphores.h"

#include "render/vulkan/resources/barriers.h"
#include "render/vulkan/resources/creation_extensions.h"
#include "render/vulkan/resources/resource_payloads.h"

namespace korvalith::render::vulkan {

namespace {

constexpr uint32_t interopRecordType = CreateExtension_Interop;
constexpr uint32_t interopKindSemaphore = 2;

// Overlaid on an extension record found by its type, so field order and size must match what the
// caller wrote; the assertion below pins the size.
struct SemaphoreInterop {
    QVRCreateExtension header;
    uint32_t kind;
    uint64_t value; // the VkSemaphore for kind 2
};
static_assert(sizeof(SemaphoreInterop) == 32);

// A view of QVRSemaphoreDesc with the extension chain as a typed pointer. The record is read
// through a cast, so the two layouts must stay equal.
struct SemaphoreDescription {
    uint64_t initialValue;
    const QVRCreateExtension* extensions;
};
static_assert(sizeof(SemaphoreDescription) == sizeof(QVRSemaphoreDesc));

VkResult markLoss(QVRVulkanDeviceState& state, VkResult result) {
    if (result == VK_ERROR_DEVICE_LOST)
        state.deviceLost = 1;
    return result;
}

} // namespace

void createSemaphoreHandler(void* contextPointer, const void* record, QVRResourceHandle handle) {
    auto& context = *static_cast<QVRVulkanExecutionContext*>(contextPointer);
    const auto& desc = *static_cast<const SemaphoreDescription*>(record);
    auto* semaphore = findPayload<QVRVulkanSemaphore>(*context.state, handle, QVRLayeredResourceType_Semaphore);
    if (!semaphore)
        return;
    // Cleared first so that an External flag is present only when this call adopts a handle;
    // destroySemaphoreHandler relies on it.
    semaphore->flags = 0;
    if (auto* interop = findExtension<SemaphoreInterop>(desc.extensions, interopRecordType)) {
        if (interop->kind != interopKindSemaphore) {
            logVulkan(QVRLogLevel_Error, "Selected interop resource type is not supported");
            return;
        }
        // The handle stays the caller's: the flag keeps destroySemaphoreHandler from queueing it.
        // Vulkan allows the host wait and signal below only on timeline semaphores, so an adopted
        // one must be of that type to be used there.
        semaphore->semaphore = reinterpret_cast<VkSemaphore>(interop->value);
        semaphore->flags = QVRVulkanSemaphoreFlag_External;
        return;
    }
    const VkSemaphoreTypeCreateInfo type{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO, nullptr,
                                         VK_SEMAPHORE_TYPE_TIMELINE, desc.initialValue};
    const VkSemaphoreCreateInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &type, 0};
    if (vkCreateSemaphore(context.state->device, &info, nullptr, &semaphore->semaphore) != VK_SUCCESS)
        semaphore->semaphore = VK_NULL_HANDLE;
}

void destroySemaphoreHandler(void* contextPointer, const void*, QVRResourceHandle handle) {
    auto& context = *static_cast<QVRVulkanExecutionContext*>(contextPointer);
    auto* semaphore = findPayload<QVRVulkanSemaphore>(*context.state, handle, QVRLayeredResourceType_Semaphore);
    if (semaphore && !(semaphore->flags & QVRVulkanSemaphoreFlag_External))
        deferDestroy(context.frame, QVRVulkanDeferredKind_Semaphore, reinterpret_cast<uint64_t>(semaphore->semaphore));
}

VkResult waitSemaphoreValue(void* deviceState, QVRResourceHandle handle, uint64_t value) {
    auto& state = *static_cast<QVRVulkanDeviceState*>(deviceState);
    auto* semaphore = findPayload<QVRVulkanSemaphore>(state, handle, QVRLayeredResourceType_Semaphore);
    if (!semaphore || !semaphore->semaphore)
        return VK_ERROR_UNKNOWN;
    const VkSemaphoreWaitInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO, nullptr, 0, 1, &semaphore->semaphore,
                                   &value};
    // There is no time limit: the calling thread blocks until the value is reached or Vulkan
    // reports an error.
    return markLoss(state, vkWaitSemaphoresKHR(state.device, &info, UINT64_MAX));
}

VkResult signalSemaphoreValue(void* deviceState, QVRResourceHandle handle, uint64_t value) {
    auto& state = *static_cast<QVRVulkanDeviceState*>(deviceState);
    auto* semaphore = findPayload<QVRVulkanSemaphore>(state, handle, QVRLayeredResourceType_Semaphore);
    if (!semaphore || !semaphore->semaphore)
        return VK_ERROR_UNKNOWN;
    // Vulkan requires the value to be greater than the semaphore's current one; nothing here
    // checks it.
    const VkSemaphoreSignalInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO, nullptr, semaphore->semaphore, value};
    return markLoss(state, vkSignalSemaphoreKHR(state.device, &info));
}

VkResult submitQueue(QVRVulkanExecutionContext& context, QVRVulkanQueue& queue) {
    // Bindings do not carry over from one command buffer to the next, so the record of what is
    // bound is dropped before anything else, even if no submission follows.
    forgetBoundState(context);
    // With no open command buffer the submission can still be needed, to carry waits or a signal.
    // If the queue was already submitted in this execution, an empty one still signals the next
    // timeline value.
    if (queue.openCommandBuffer)
        vkEndCommandBuffer(queue.openCommandBuffer);
    else if (!queue.pendingWaitCount && !queue.submitted && !queue.pendingSignalSemaphore)
        return VK_SUCCESS;
    VkPipelineStageFlags waitStages[maxQueueWaits];
    const uint32_t waitCount = std::min(queue.pendingWaitCount, maxQueueWaits);
    // A wait at the top of the pipe holds back the whole submission, whatever stages its commands
    // use.
    for (uint32_t i = 0; i < waitCount; ++i)
        waitStages[i] = VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT;
    // The queue's timeline always comes first, so signalCount alone decides whether the second
    // entry is read. After value 41 this submission signals 42.
    VkSemaphore signals[2] = {queue.timeline, queue.pendingSignalSemaphore};
    const uint64_t signalValues[2] = {queue.lastSignalledValue + 1, queue.pendingSignalValue};
    const uint32_t signalCount = queue.pendingSignalSemaphore ? 2 : 1;
    // Arrays of no elements are passed as null (the layer warns otherwise).
    const bool waits = waitCount != 0;
    const VkTimelineSemaphoreSubmitInfo values{VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO, nullptr, waitCount,
                                               waits ? queue.pendingWaitValues : nullptr, signalCount, signalValues};
    const VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO,
                              &values,
                              waitCount,
                              waits ? queue.pendingWaitSemaphores : nullptr,
                              waits ? waitStages : nullptr,
                              queue.openCommandBuffer ? 1u : 0u,
                              queue.openCommandBuffer ? &queue.openCommandBuffer : nullptr,
                              signalCount,
                              signals};
    const VkResult result = vkQueueSubmit(queue.queue, 1, &submit, VK_NULL_HANDLE);
    if (result == VK_SUCCESS) {
        queue.submitted = 1;
        queue.lastSignalledValue = signalValues[0];
    } else if (result != VK_ERROR_DEVICE_LOST) {
        // The refused commands never ran, so their readbacks fail and the layouts they would have
        // set are rolled back. Both calls identify the work by the command buffer and must precede
        // its clearing below. Device loss skips this and is only returned; submitBinds, for one,
        // sets deviceLost from it.
        logVulkan(QVRLogLevel_Error, "Queue submission failed (%d): its commands are dropped", result);
        failRecordedReadbacks(context.frame, queue.openCommandBuffer);
        rollBackTrackedLayouts(context, queue.openCommandBuffer);
    }
    // Cleared after a failure too, so dropped commands and their waits are not sent again with the
    // next submission.
    queue.openCommandBuffer = VK_NULL_HANDLE;
    queue.pendingSignalSemaphore = VK_NULL_HANDLE;
    queue.pendingWaitCount = 0;
    return result;
}

} // namespace korvalith::render::vulkan
