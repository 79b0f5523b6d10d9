/*
 * Resolves an attachment's texture and fills a VkAttachmentDescription from it: sample count from
 * the texture, load and store operations from the flag bits. No Vulkan command is recorded and no
 * state is kept between calls.
 */
#include "render/vulkan/resources/attachments.h"

#include "render/vulkan/resources/resource_payloads.h"

namespace korvalith::render::vulkan {

VkSampleCountFlagBits attachmentSamples(uint32_t samples) {
    // The cast works because each VK_SAMPLE_COUNT_n_BIT has the value n, so 4 becomes
    // VK_SAMPLE_COUNT_4_BIT.
    if (samples == 1 || samples == 2 || samples == 4 || samples == 8 || samples == 16)
        return static_cast<VkSampleCountFlagBits>(samples);
    backendServices().logger->log(QVRLogLevel_Error, enumLogCategory, "invalid sample count (%u)", samples);
    return VK_SAMPLE_COUNT_1_BIT;
}

namespace {

// Load wins over clear; neither is DONT_CARE.
VkAttachmentLoadOp loadOp(uint32_t flags, uint32_t load, uint32_t clear) {
    if (flags & load)
        return VK_ATTACHMENT_LOAD_OP_LOAD;
    return flags & clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
}

VkAttachmentStoreOp storeOp(uint32_t flags, uint32_t store) {
    return flags & store ? VK_ATTACHMENT_STORE_OP_STORE : VK_ATTACHMENT_STORE_OP_DONT_CARE;
}

} // namespace

bool attachmentDescription(const QVRVulkanDeviceState& state, const QVRVulkanAttachment& attachment,
                           VkImageLayout layout, VkAttachmentDescription& description) {
    auto* texture = findPayload<QVRVulkanTexture>(state, attachment.texture, QVRLayeredResourceType_Texture);
    if (!texture)
        return false;
    // A format of 0 in the attachment means the texture's own format.
    const uint32_t format = attachment.format ? attachment.format : texture->format;
    const uint32_t flags = attachment.flags;
    // On a layout other than depth-stencil the flag is logged and otherwise ignored: the
    // description is still built, with the layout as passed.
    if (flags & AttachmentFlag_ReadOnly) {
        if (layout == VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL)
            layout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL;
        else
            logVulkan(QVRLogLevel_Error,
                      "ReadOnly flag on a render pass attachment is only valid for depth stencil target");
    }
    // Cleared only after the texture was found, which keeps the caller's description intact on
    // failure.
    description = {};
    description.format = static_cast<VkFormat>(backendServices().pixelFormats->toVkFormat(format));
    description.samples = attachmentSamples(texture->samples);
    description.loadOp = loadOp(flags, AttachmentFlag_Load, AttachmentFlag_Clear);
    description.storeOp = storeOp(flags, AttachmentFlag_Store);
    description.stencilLoadOp = loadOp(flags, AttachmentFlag_StencilLoad, AttachmentFlag_StencilClear);
    description.stencilStoreOp = storeOp(flags, AttachmentFlag_StencilStore);
    // With equal initial and final layouts the render pass changes no layout itself, so the image
    // must already be in this layout when the pass begins.
    description.initialLayout = layout;
    description.finalLayout = layout;
    return true;
}

} // namespace korvalith::render::vulkan
