// Transform-feedback stream queries (primitives written and needed),
// opened and closed on the current queue's command buffer by key. Up to 64
// may overlap; their results reach the destination when the submission
// slot is recycled. Nothing happens on an adapter without transform
// feedback.
#pragma once

#include "render/vulkan/resources/execution_context.h"

namespace korvalith::render::vulkan {

void beginQuery(QVRVulkanExecutionContext& context, uint64_t key, void* destination);
void endQuery(QVRVulkanExecutionContext& context, uint64_t key);

// For tests: the once-per-process messages may be logged again.
void resetQueryLogOnce();

} // namespace korvalith::render::vulkan
