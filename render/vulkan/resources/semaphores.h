// Semaphore resources (timeline semaphores, or a caller's VkSemaphore used
// as is), their host waits and signals, and queue submission: each queue
// signals its own timeline semaphore once per submission, and the frame
// context of the slot waits for the values reached.
#pragma once

#include "render/vulkan/resources/execution_context.h"

namespace korvalith::render::vulkan {

// Resource operations 6 (QVRSemaphoreDesc) and 23.
void createSemaphoreHandler(void* context, const void* record, QVRResourceHandle handle);
void destroySemaphoreHandler(void* context, const void* record, QVRResourceHandle handle);

// QVRDevice operations 5 and 6. VK_ERROR_DEVICE_LOST marks the device lost.
VkResult waitSemaphoreValue(void* deviceState, QVRResourceHandle semaphore, uint64_t value);
VkResult signalSemaphoreValue(void* deviceState, QVRResourceHandle semaphore, uint64_t value);

// Ends the queue's open command buffer and submits it with the pending
// waits, signalling the queue's timeline with its next value (and the
// pending signal). A queue with nothing recorded, waited or signalled, and
// not used yet in this execution, is not submitted. A submission the queue
// refuses signals nothing: its commands are dropped (logged) with the
// readbacks whose copies it held, and neither the timeline value nor the
// queue's use in this execution counts it, so no completion wait and no
// later value waits for it.
VkResult submitQueue(QVRVulkanExecutionContext& context, QVRVulkanQueue& queue);

} // namespace korvalith::render::vulkan
