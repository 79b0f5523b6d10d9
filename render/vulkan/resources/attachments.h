// The attachment record of a render pass (colour, resolve or depth) and
// the Vulkan attachment description made of it: format, samples, and the
// load and store operations its flags ask for.
#pragma once

#include "korvalith/render/qvr_command_payloads.h"
#include "render/vulkan/devices/vulkan_state.h"
#include "render/vulkan/resources/resource_states.h"

namespace korvalith::render::vulkan {

enum : uint32_t {
    AttachmentFlag_Clear = 1u << 0,
    AttachmentFlag_Load = 1u << 1,
    AttachmentFlag_Store = 1u << 2,
    AttachmentFlag_StencilClear = 1u << 3,
    AttachmentFlag_StencilLoad = 1u << 4,
    AttachmentFlag_StencilStore = 1u << 5,
    AttachmentFlag_Resolve = 1u << 6,
    AttachmentFlag_ReadOnly = 1u << 7,
};

using QVRVulkanAttachment = QVRRenderPassAttachment;

// 1, 2, 4, 8 or 16 as given; any other count is logged ("invalid sample
// count (%u)", category EnumTranslatorVK) and becomes 1.
VkSampleCountFlagBits attachmentSamples(uint32_t samples);

// Initial and final layout are `layout`, made read-only for a read-only
// depth-stencil attachment. False (logged) when the texture does not
// resolve; the description is then untouched.
bool attachmentDescription(const QVRVulkanDeviceState& state, const QVRVulkanAttachment& attachment,
                           VkImageLayout layout, VkAttachmentDescription& description);

} // namespace korvalith::render::vulkan
