// Samplers: creation from a QVRSamplerDesc (resource operation 2) and
// deferred destruction (19). Values out of their ranges are logged and
// replaced by the first valid one (ALWAYS for comparisons).
#pragma once

#include "render/vulkan/resources/execution_context.h"

namespace korvalith::render::vulkan {

VkSamplerCreateInfo samplerCreateInfo(const QVRSamplerDesc& desc);

void createSamplerHandler(void* context, const void* record, QVRResourceHandle handle);
void destroySamplerHandler(void* context, const void* record, QVRResourceHandle handle);

} // namespace korvalith::render::vulkan
