/*
 * Turns a sampler description into a VkSampler and queues it for destruction later.
 * samplerCreateInfo passes the numeric fields through small converters that log a bad value and
 * substitute a usable one, so a bad enum never stops the creation. The two handlers receive an
 * execution context and a resource handle, and keep the Vulkan object in the handle's payload.
 */
#include "render/vulkan/resources/samplers.h"

#include "render/vulkan/resources/resource_payloads.h"

namespace korvalith::render::vulkan {

namespace {

void logEnum(const char* format, uint32_t value) {
    backendServices().logger->log(QVRLogLevel_Error, enumLogCategory, format, value);
}

VkFilter filter(uint32_t value) {
    // Cubic needs a case of its own: its Vulkan constant is an extension value, not 2, so a plain
    // cast as in mipFilter would not reach it.
    switch (value) {
    case 0: return VK_FILTER_NEAREST;
    case 1: return VK_FILTER_LINEAR;
    case 2: return VK_FILTER_CUBIC_IMG;
    default: logEnum("invalid texture filter (%u)", value); return VK_FILTER_NEAREST;
    }
}

VkSamplerMipmapMode mipFilter(uint32_t value) {
    if (value <= 1)
        return static_cast<VkSamplerMipmapMode>(value);
    logEnum("invalid mip filter (%u)", value);
    return VK_SAMPLER_MIPMAP_MODE_NEAREST;
}

VkSamplerAddressMode addressMode(uint32_t value) {
    if (value <= 4)
        return static_cast<VkSamplerAddressMode>(value);
    logEnum("invalid mip texture address mode (%u)", value);
    return VK_SAMPLER_ADDRESS_MODE_REPEAT;
}

VkBorderColor borderColour(uint32_t value) {
    if (value <= 5)
        return static_cast<VkBorderColor>(value);
    logEnum("invalid border color (%u)", value);
    return VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
}

// Mode 0: no comparison; 1-8: NEVER to ALWAYS.
VkCompareOp compareOp(uint32_t mode) {
    // Callers must handle mode 0 first, since mode - 1 would wrap. Mode 4 becomes 3,
    // VK_COMPARE_OP_LESS_OR_EQUAL.
    if (mode <= 8)
        return static_cast<VkCompareOp>(mode - 1);
    logEnum("invalid comparison mode (%u)", mode);
    return VK_COMPARE_OP_ALWAYS;
}

} // namespace

VkSamplerCreateInfo samplerCreateInfo(const QVRSamplerDesc& desc) {
    VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    info.minFilter = filter(desc.minFilter);
    info.magFilter = filter(desc.magFilter);
    info.mipmapMode = mipFilter(desc.mipmapMode);
    info.addressModeU = addressMode(desc.addressU);
    info.addressModeV = addressMode(desc.addressV);
    info.addressModeW = addressMode(desc.addressW);
    info.mipLodBias = desc.lodBias;
    info.minLod = desc.minLod;
    info.maxLod = desc.maxLod;
    // A maximum of 0 or 1 turns anisotropic filtering off, and Vulkan then ignores maxAnisotropy;
    // from 2 upwards it is on with that limit.
    info.anisotropyEnable = desc.maxAnisotropy > 1;
    info.maxAnisotropy = static_cast<float>(desc.maxAnisotropy);
    info.compareEnable = desc.compare != 0;
    // Mode 0 is kept away from compareOp; NEVER is a mere filler here, as compareEnable is then
    // false.
    info.compareOp = desc.compare ? compareOp(desc.compare) : VK_COMPARE_OP_NEVER;
    info.borderColor = borderColour(desc.borderColour);
    return info;
}

void createSamplerHandler(void* contextPointer, const void* record, QVRResourceHandle handle) {
    auto& context = *static_cast<QVRVulkanExecutionContext*>(contextPointer);
    auto* sampler = findPayload<QVRVulkanSampler>(*context.state, handle, QVRLayeredResourceType_Sampler);
    if (!sampler)
        return;
    const VkSamplerCreateInfo info = samplerCreateInfo(*static_cast<const QVRSamplerDesc*>(record));
    // The payload outlives a failed creation, so its handle is set to null for later readers to
    // test.
    if (vkCreateSampler(context.state->device, &info, nullptr, &sampler->sampler) != VK_SUCCESS)
        sampler->sampler = VK_NULL_HANDLE;
}

void destroySamplerHandler(void* contextPointer, const void*, QVRResourceHandle handle) {
    auto& context = *static_cast<QVRVulkanExecutionContext*>(contextPointer);
    // Submitted commands may still use the sampler, so it goes to the frame's deferred list
    // instead of being destroyed at once.
    if (auto* sampler = findPayload<QVRVulkanSampler>(*context.state, handle, QVRLayeredResourceType_Sampler))
        deferDestroy(context.frame, QVRVulkanDeferredKind_Sampler, reinterpret_cast<uint64_t>(sampler->sampler));
}

} // namespace korvalith::render::vulkan
