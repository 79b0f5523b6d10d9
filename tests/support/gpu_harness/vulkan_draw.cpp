/*
 * Runs a fragment shader over one off-screen float target with Vulkan and copies the pixels back
 * to the host. drawOnce makes a Draw, which carries the handles from step to step; buildDraw
 * creates the layouts, pass, target, pipeline, uniform block, textures and descriptors in the
 * order they depend on each other, and recordAndRun records, submits and waits. Steps that create
 * an object register its destruction with the Draw's Cleanup, so an early return needs no
 * unwinding code. Most helpers return a message, where an empty string means success.
 */
#include "tests/support/gpu_harness/vulkan_draw.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace korvalith::testing::gpu {

using korvalith::linker::unexpected;

namespace {

// Four 32-bit floats, 16 bytes a texel. The size of the readback buffer in makeTarget and the copy
// in drawOnce both rely on this layout, so a change of format has to reach them too.
constexpr VkFormat kTargetFormat = VK_FORMAT_R32G32B32A32_SFLOAT;
// A 16 x 16 draw takes milliseconds; this only stops a hung driver.
constexpr uint64_t kDrawDeadlineNs = 60'000'000'000;

// Undoes, in reverse order, what one draw created.
class Cleanup {
public:
    // Reverse order lets a view go before its image and an image before its memory. The actions
    // hold device and handles by value, so they do not depend on the fields of the Draw that owns
    // them.
    ~Cleanup() {
        for (auto action = actions_.rbegin(); action != actions_.rend(); ++action) (*action)();
    }
    void add(std::function<void()> action) { actions_.push_back(std::move(action)); }
    // For a draw that never finished: its objects may still be in use, so
    // they are left alive rather than destroyed under the device.
    void abandon() { actions_.clear(); }

private:
    std::vector<std::function<void()>> actions_;
};

// Plain handles without ownership: the Cleanup destroys the buffer and frees its memory. `mapped`
// is valid until that memory is freed, which also unmaps it.
struct Buffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    void* mapped = nullptr;
};

// `staging` holds the texels on the host side. The device reads it when the recorded copy runs,
// not when it is recorded, so it has to live until the fence has signalled.
struct Texture {
    VkImage image = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkSampler sampler = VK_NULL_HANDLE;
    Buffer staging;
};

// State of a single draw. drawOnce fills the first three members by position, so their order
// matters, and the rest start null or empty until their step has run. When the Draw goes out of
// scope its Cleanup destroys what was made.
struct Draw {
    VulkanState& vk;
    uint32_t width;
    uint32_t height;
    Cleanup cleanup;
    VkDescriptorSetLayout setLayouts[2] = {}; // set 0 the textures, set 1 the uniform block
    VkPipelineLayout pipelineLayout = VK_NULL_HANDLE;
    VkRenderPass renderPass = VK_NULL_HANDLE;
    VkImage target = VK_NULL_HANDLE;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    Buffer block;
    Buffer readback;
    std::vector<Texture> textures;
    VkDescriptorSet sets[2] = {};
    VkCommandBuffer commands = VK_NULL_HANDLE;
};

// Returns the first type that is both allowed by the resource and has all the wanted properties.
// With `allowed` 6 (binary 110) and `wanted` 0, type 0 is skipped because 6 & 1 is 0, and type 1
// is returned because 6 & 2 is not 0.
Expected<uint32_t, std::string> memoryType(const VulkanState& vk, uint32_t allowed, VkMemoryPropertyFlags wanted) {
    for (uint32_t type = 0; type < vk.memory.memoryTypeCount; ++type)
        if ((allowed & (1u << type)) != 0 && (vk.memory.memoryTypes[type].propertyFlags & wanted) == wanted)
            return type;
    return unexpected(std::string("no memory type with the properties a draw needs"));
}

// Registers the freeing of the memory before the caller registers the destruction of its buffer or
// image. Run in reverse, the resource goes first and the memory bound to it last.
Expected<VkDeviceMemory, std::string> allocate(Draw& draw, const VkMemoryRequirements& requirements,
                                               VkMemoryPropertyFlags wanted) {
    auto type = memoryType(draw.vk, requirements.memoryTypeBits, wanted);
    if (!type) return unexpected(type.error());
    VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    info.allocationSize = requirements.size;
    info.memoryTypeIndex = *type;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    if (VkResult result = vkAllocateMemory(draw.vk.device, &info, nullptr, &memory); result != VK_SUCCESS)
        return unexpected(vulkanFailure(result, "vkAllocateMemory"));
    draw.cleanup.add([device = draw.vk.device, memory] { vkFreeMemory(device, memory, nullptr); });
    return memory;
}

// A host-visible, coherent buffer, mapped for its lifetime.
std::string makeBuffer(Draw& draw, VkDeviceSize size, VkBufferUsageFlags usage, Buffer& buffer) {
    // Create, allocate, bind, map: the memory requirements exist only once the buffer does, and
    // the buffer may not be used by the device before memory is bound to it.
    VkDevice device = draw.vk.device;
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = size;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (VkResult result = vkCreateBuffer(device, &info, nullptr, &buffer.buffer); result != VK_SUCCESS)
        return vulkanFailure(result, "vkCreateBuffer");
    VkMemoryRequirements requirements;
    vkGetBufferMemoryRequirements(device, buffer.buffer, &requirements);
    auto memory =
        allocate(draw, requirements, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    // Registered before the result of allocate is looked at, so the buffer is destroyed even when
    // there was no memory for it.
    draw.cleanup.add([device, handle = buffer.buffer] { vkDestroyBuffer(device, handle, nullptr); });
    if (!memory) return memory.error();
    if (VkResult result = vkBindBufferMemory(device, buffer.buffer, *memory, 0); result != VK_SUCCESS)
        return vulkanFailure(result, "vkBindBufferMemory");
    // Coherent memory needs no flush after host writes and no invalidate before host reads, so the
    // callers use plain memcpy on this pointer.
    if (VkResult result = vkMapMemory(device, *memory, 0, VK_WHOLE_SIZE, 0, &buffer.mapped); result != VK_SUCCESS)
        return vulkanFailure(result, "vkMapMemory");
    // Gives bytes that are not written later a fixed value, such as the padding between uniforms
    // in the block of fillBlock.
    std::memset(buffer.mapped, 0, size);
    return {};
}

std::string makeImage(Draw& draw, uint32_t width, uint32_t height, VkFormat format, VkImageUsageFlags usage,
                      VkImage& image, VkImageView& view) {
    // Makes an image of one mip level and one layer, with its memory and a view of the whole. It
    // starts in the undefined layout, so a barrier or a render pass has to move it to a usable
    // layout before it is read or written.
    VkDevice device = draw.vk.device;
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {width, height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (VkResult result = vkCreateImage(device, &info, nullptr, &image); result != VK_SUCCESS)
        return vulkanFailure(result, "vkCreateImage");
    VkMemoryRequirements requirements;
    vkGetImageMemoryRequirements(device, image, &requirements);
    // No property is asked for, so the first type the image allows will do. The host does not map
    // this memory; texels go in and out through buffers from makeBuffer.
    auto memory = allocate(draw, requirements, 0);
    draw.cleanup.add([device, image] { vkDestroyImage(device, image, nullptr); });
    if (!memory) return memory.error();
    if (VkResult result = vkBindImageMemory(device, image, *memory, 0); result != VK_SUCCESS)
        return vulkanFailure(result, "vkBindImageMemory");
    VkImageViewCreateInfo viewInfo{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    viewInfo.image = image;
    viewInfo.viewType = VK_IMAGE_VIEW_TYPE_2D;
    viewInfo.format = format;
    viewInfo.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (VkResult result = vkCreateImageView(device, &viewInfo, nullptr, &view); result != VK_SUCCESS)
        return vulkanFailure(result, "vkCreateImageView");
    draw.cleanup.add([device, view] { vkDestroyImageView(device, view, nullptr); });
    return {};
}

std::string makeSetLayouts(Draw& draw, size_t textureCount) {
    VkDevice device = draw.vk.device;
    // The texture at index i gets binding i of set 0, so the shader must declare its samplers in
    // the order of program.textures.
    std::vector<VkDescriptorSetLayoutBinding> samplers(textureCount);
    for (uint32_t index = 0; index < textureCount; ++index)
        samplers[index] = {index, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
    const VkDescriptorSetLayoutBinding block = {0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_FRAGMENT_BIT,
                                                nullptr};
    const std::pair<const VkDescriptorSetLayoutBinding*, uint32_t> bindings[2] = {
        {samplers.data(), static_cast<uint32_t>(samplers.size())}, {&block, 1}};
    // Set 0 is made even without textures, with no bindings in it, so that the uniform block keeps
    // its place as set 1.
    for (int set = 0; set < 2; ++set) {
        VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
        info.bindingCount = bindings[set].second;
        info.pBindings = bindings[set].first;
        if (VkResult result = vkCreateDescriptorSetLayout(device, &info, nullptr, &draw.setLayouts[set]);
            result != VK_SUCCESS)
            return vulkanFailure(result, "vkCreateDescriptorSetLayout");
        draw.cleanup.add(
            [device, layout = draw.setLayouts[set]] { vkDestroyDescriptorSetLayout(device, layout, nullptr); });
    }
    VkPipelineLayoutCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    info.setLayoutCount = 2;
    // The position in this array is the set number the shader names.
    info.pSetLayouts = draw.setLayouts;
    if (VkResult result = vkCreatePipelineLayout(device, &info, nullptr, &draw.pipelineLayout); result != VK_SUCCESS)
        return vulkanFailure(result, "vkCreatePipelineLayout");
    draw.cleanup.add([device, layout = draw.pipelineLayout] { vkDestroyPipelineLayout(device, layout, nullptr); });
    return {};
}

// One subpass that clears and writes the target, which ends ready to be
// copied out.
std::string makeRenderPass(Draw& draw) {
    VkDevice device = draw.vk.device;
    // The old contents are not wanted, so the initial layout is undefined and the load clears. The
    // store is needed because the copy reads the image after the pass has ended.
    VkAttachmentDescription colour{};
    colour.format = kTargetFormat;
    colour.samples = VK_SAMPLE_COUNT_1_BIT;
    colour.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    colour.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    colour.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    colour.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    // The pass itself moves the image to the layout that vkCmdCopyImageToBuffer names in
    // recordPassAndCopy, so no separate barrier is recorded for it. The two must agree.
    colour.finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    const VkAttachmentReference reference{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &reference;
    // Makes the copy after the pass wait until the colour writes are finished and visible to
    // transfer reads. Without it the copy could read texels that are not yet written.
    VkSubpassDependency toCopy{};
    toCopy.srcSubpass = 0;
    toCopy.dstSubpass = VK_SUBPASS_EXTERNAL;
    toCopy.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    toCopy.dstStageMask = VK_PIPELINE_STAGE_TRANSFER_BIT;
    toCopy.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    toCopy.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    VkRenderPassCreateInfo info{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
    info.attachmentCount = 1;
    info.pAttachments = &colour;
    info.subpassCount = 1;
    info.pSubpasses = &subpass;
    info.dependencyCount = 1;
    info.pDependencies = &toCopy;
    if (VkResult result = vkCreateRenderPass(device, &info, nullptr, &draw.renderPass); result != VK_SUCCESS)
        return vulkanFailure(result, "vkCreateRenderPass");
    draw.cleanup.add([device, pass = draw.renderPass] { vkDestroyRenderPass(device, pass, nullptr); });
    return {};
}

std::string makeTarget(Draw& draw) {
    // The view can be a local because the framebuffer refers to it by handle, and makeImage has
    // already registered its destruction. The render pass must exist by now, as the framebuffer is
    // made for it.
    VkImageView view = VK_NULL_HANDLE;
    std::string fault =
        makeImage(draw, draw.width, draw.height, kTargetFormat,
                  VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT, draw.target, view);
    if (!fault.empty()) return fault;
    VkDevice device = draw.vk.device;
    VkFramebufferCreateInfo info{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    info.renderPass = draw.renderPass;
    info.attachmentCount = 1;
    info.pAttachments = &view;
    info.width = draw.width;
    info.height = draw.height;
    info.layers = 1;
    if (VkResult result = vkCreateFramebuffer(device, &info, nullptr, &draw.framebuffer); result != VK_SUCCESS)
        return vulkanFailure(result, "vkCreateFramebuffer");
    draw.cleanup.add([device, framebuffer = draw.framebuffer] { vkDestroyFramebuffer(device, framebuffer, nullptr); });
    // 16 bytes a texel, so a 16 x 16 target takes 4096 bytes. The width is widened first, which
    // keeps the product from wrapping at 32 bits.
    return makeBuffer(draw, VkDeviceSize{draw.width} * draw.height * 16, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                      draw.readback);
}

std::string makePipeline(Draw& draw, VkShaderModule fragment) {
    VkPipelineShaderStageCreateInfo stages[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                                 {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    // The vertex module belongs to the VulkanState and is shared between draws, so it is not
    // registered for cleanup here. The fragment module comes from drawOnce.
    stages[0].module = draw.vk.vertexModule;
    stages[0].pName = "main";
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = fragment;
    stages[1].pName = "main";
    // Left empty: no vertex buffers or attributes are bound, so the vertex shader has to work out
    // its positions without them.
    VkPipelineVertexInputStateCreateInfo vertexInput{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    // Viewport and scissor are fixed in the pipeline at the full target size, so the command
    // buffer has no call to set them.
    const VkViewport viewport{0, 0, static_cast<float>(draw.width), static_cast<float>(draw.height), 0, 1};
    const VkRect2D scissor{{0, 0}, {draw.width, draw.height}};
    VkPipelineViewportStateCreateInfo viewportState{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    viewportState.viewportCount = 1;
    viewportState.pViewports = &viewport;
    viewportState.scissorCount = 1;
    viewportState.pScissors = &scissor;
    VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    // Without culling the winding of the triangle does not matter.
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    // Blending stays off through the zero initialisation, so the shader's output is stored as it
    // is. The write mask has to be set, because a zero mask would leave every channel unwritten.
    VkPipelineColorBlendAttachmentState blend{};
    blend.colorWriteMask =
        VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
    VkPipelineColorBlendStateCreateInfo blendState{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    blendState.attachmentCount = 1;
    blendState.pAttachments = &blend;
    // No depth or stencil state is given, which is allowed because the render pass has no such
    // attachment.
    VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &vertexInput;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewportState;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pColorBlendState = &blendState;
    info.layout = draw.pipelineLayout;
    info.renderPass = draw.renderPass;
    VkDevice device = draw.vk.device;
    if (VkResult result = vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &draw.pipeline);
        result != VK_SUCCESS)
        return vulkanFailure(result, "vkCreateGraphicsPipelines");
    draw.cleanup.add([device, pipeline = draw.pipeline] { vkDestroyPipeline(device, pipeline, nullptr); });
    return {};
}

std::string makeTexture(Draw& draw, const TextureInput& input, Texture& texture) {
    // Makes the image, a staging buffer filled with the texels, and the sampler. The image itself
    // holds nothing yet; recordUploads records the copy into it.
    const bool isFloat = input.format == TexelFormat::Rgba32Float;
    const VkFormat format = isFloat ? VK_FORMAT_R32G32B32A32_SFLOAT : VK_FORMAT_R8G8B8A8_UNORM;
    VkFormatProperties properties;
    vkGetPhysicalDeviceFormatProperties(draw.vk.physicalDevice, format, &properties);
    // Linear filtering of 32-bit float formats is optional in Vulkan, so it is asked for first and
    // its absence becomes a message.
    if (input.filter == TextureFilter::Bilinear &&
        (properties.optimalTilingFeatures & VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT) == 0)
        return "the device cannot filter this texture format bilinearly";
    std::string fault =
        makeImage(draw, input.width, input.height, format, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                  texture.image, texture.view);
    if (!fault.empty()) return fault;
    // Four channels of 4 bytes or of 1 byte: a 4 x 4 texture takes 256 bytes as floats and 64 as
    // bytes. The vector chosen by the format below must hold at least that many.
    const size_t bytes = size_t{input.width} * input.height * 4 * (isFloat ? sizeof(float) : 1);
    fault = makeBuffer(draw, bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, texture.staging);
    if (!fault.empty()) return fault;
    std::memcpy(texture.staging.mapped, isFloat ? static_cast<const void*>(input.floats.data()) : input.bytes.data(),
                bytes);
    VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    info.magFilter = info.minFilter = input.filter == TextureFilter::Nearest ? VK_FILTER_NEAREST : VK_FILTER_LINEAR;
    // The image has a single mip level, so there is nothing to blend between levels.
    info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    info.addressModeU = info.addressModeV = info.addressModeW =
        input.address == TextureAddress::Wrap ? VK_SAMPLER_ADDRESS_MODE_REPEAT : VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    VkDevice device = draw.vk.device;
    if (VkResult result = vkCreateSampler(device, &info, nullptr, &texture.sampler); result != VK_SUCCESS)
        return vulkanFailure(result, "vkCreateSampler");
    draw.cleanup.add([device, sampler = texture.sampler] { vkDestroySampler(device, sampler, nullptr); });
    return {};
}

std::string fillBlock(Draw& draw, const FragmentProgram& program) {
    // The block size comes from uniformBlockBytes here and again in makeDescriptors, which keeps
    // the buffer and the range bound to the shader equal. Each uniform's blockOffset plus 4 bytes
    // a lane must stay within it; three lanes at offset 16 fill bytes 16 to 27.
    const uint32_t size = uniformBlockBytes(program);
    std::string fault = makeBuffer(draw, size, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, draw.block);
    if (!fault.empty()) return fault;
    // std140 stores every scalar, a bool too, as one 32-bit word.
    for (const UniformValue& uniform : program.uniforms)
        std::memcpy(static_cast<uint8_t*>(draw.block.mapped) + uniform.blockOffset, uniform.words.data(),
                    4 * uniform.lanes);
    return {};
}

std::string makeDescriptors(Draw& draw, const FragmentProgram& program) {
    VkDevice device = draw.vk.device;
    const auto textureCount = static_cast<uint32_t>(draw.textures.size());
    // A pool size of zero descriptors is not allowed, so a program without textures still reserves
    // one sampler.
    const VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, std::max(textureCount, 1u)},
                                           {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1}};
    VkDescriptorPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    poolInfo.maxSets = 2;
    poolInfo.poolSizeCount = 2;
    poolInfo.pPoolSizes = sizes;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    if (VkResult result = vkCreateDescriptorPool(device, &poolInfo, nullptr, &pool); result != VK_SUCCESS)
        return vulkanFailure(result, "vkCreateDescriptorPool");
    // Destroying the pool frees both sets with it, so they need no cleanup of their own.
    draw.cleanup.add([device, pool] { vkDestroyDescriptorPool(device, pool, nullptr); });
    VkDescriptorSetAllocateInfo allocation{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    allocation.descriptorPool = pool;
    allocation.descriptorSetCount = 2;
    allocation.pSetLayouts = draw.setLayouts;
    if (VkResult result = vkAllocateDescriptorSets(device, &allocation, draw.sets); result != VK_SUCCESS)
        return vulkanFailure(result, "vkAllocateDescriptorSets");
    // Sized in full before the loop, because each write keeps a pointer to its element until
    // vkUpdateDescriptorSets; growing the vector on the way could move the elements.
    std::vector<VkDescriptorImageInfo> images(textureCount);
    std::vector<VkWriteDescriptorSet> writes;
    for (uint32_t index = 0; index < textureCount; ++index) {
        images[index] = {draw.textures[index].sampler, draw.textures[index].view,
                         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
        VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        write.dstSet = draw.sets[0];
        write.dstBinding = index;
        write.descriptorCount = 1;
        write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        write.pImageInfo = &images[index];
        writes.push_back(write);
    }
    // Must stay alive until the update below, since the write points to it.
    const VkDescriptorBufferInfo block{draw.block.buffer, 0, uniformBlockBytes(program)};
    VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstSet = draw.sets[1];
    write.dstBinding = 0;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    write.pBufferInfo = &block;
    writes.push_back(write);
    vkUpdateDescriptorSets(device, static_cast<uint32_t>(writes.size()), writes.data(), 0, nullptr);
    return {};
}

// Records a layout change of the whole image together with the ordering it needs: work in
// `targetStage` waits for `sourceStage`, and the writes in `sourceAccess` become visible to
// `targetAccess`. The queue family does not change, so no ownership is transferred.
void imageBarrier(VkCommandBuffer commands, VkImage image, VkImageLayout from, VkImageLayout to,
                  VkPipelineStageFlags sourceStage, VkAccessFlags sourceAccess, VkPipelineStageFlags targetStage,
                  VkAccessFlags targetAccess) {
    VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    barrier.srcAccessMask = sourceAccess;
    barrier.dstAccessMask = targetAccess;
    barrier.oldLayout = from;
    barrier.newLayout = to;
    barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(commands, sourceStage, targetStage, 0, 0, nullptr, 0, nullptr, 1, &barrier);
}

// Relies on draw.textures and program.textures having the same order and length, which buildDraw
// sees to. It is recorded before the render pass, as copies are not allowed inside one.
void recordUploads(Draw& draw, const FragmentProgram& program) {
    for (size_t index = 0; index < draw.textures.size(); ++index) {
        const Texture& texture = draw.textures[index];
        const TextureInput& input = program.textures[index];
        // Starting from the undefined layout discards the old contents, which is fine because the
        // copy overwrites the whole image. There is no earlier work to wait for, hence the top of
        // the pipe and no source access.
        imageBarrier(draw.commands, texture.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                     VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0, VK_PIPELINE_STAGE_TRANSFER_BIT,
                     VK_ACCESS_TRANSFER_WRITE_BIT);
        // Row length and image height stay 0, which tells Vulkan that the rows are tightly packed,
        // just as makeTexture copied them.
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {input.width, input.height, 1};
        vkCmdCopyBufferToImage(draw.commands, texture.staging.buffer, texture.image,
                               VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
        // Holds back the fragment shader until the copy has landed, and moves the image to the
        // layout it is sampled in.
        imageBarrier(draw.commands, texture.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                     VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
                     VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT);
    }
}

void recordPassAndCopy(Draw& draw) {
    // All zero, so a pixel the shader discards reads back as 0, 0, 0, 0.
    VkClearValue clear{};
    VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    begin.renderPass = draw.renderPass;
    begin.framebuffer = draw.framebuffer;
    begin.renderArea = {{0, 0}, {draw.width, draw.height}};
    begin.clearValueCount = 1;
    begin.pClearValues = &clear;
    vkCmdBeginRenderPass(draw.commands, &begin, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdBindPipeline(draw.commands, VK_PIPELINE_BIND_POINT_GRAPHICS, draw.pipeline);
    // Binds both sets at once from set 0; the layout must be the one the pipeline was made with.
    vkCmdBindDescriptorSets(draw.commands, VK_PIPELINE_BIND_POINT_GRAPHICS, draw.pipelineLayout, 0, 2, draw.sets, 0,
                            nullptr);
    // One triangle with no vertex buffer behind it.
    vkCmdDraw(draw.commands, 3, 1, 0, 0);
    vkCmdEndRenderPass(draw.commands);
    // Rows are tightly packed again, so the readback buffer has the same layout as the vector of
    // floats drawOnce returns.
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {draw.width, draw.height, 1};
    vkCmdCopyImageToBuffer(draw.commands, draw.target, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, draw.readback.buffer, 1,
                           &region);
    // Makes the copied bytes visible to host reads. The fence tells the host that the work is
    // over, but it does not by itself make device writes visible to the host.
    VkBufferMemoryBarrier toHost{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
    toHost.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    toHost.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    toHost.srcQueueFamilyIndex = toHost.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    toHost.buffer = draw.readback.buffer;
    toHost.size = VK_WHOLE_SIZE;
    vkCmdPipelineBarrier(draw.commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr, 1,
                         &toHost, 0, nullptr);
}

std::string recordAndRun(Draw& draw, const FragmentProgram& program) {
    // The command pool and the queue come from the shared VulkanState, and Vulkan wants each used
    // by one thread at a time, so draws on the same state must take turns.
    VkDevice device = draw.vk.device;
    VkCommandBufferAllocateInfo allocation{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    allocation.commandPool = draw.vk.commandPool;
    allocation.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocation.commandBufferCount = 1;
    if (VkResult result = vkAllocateCommandBuffers(device, &allocation, &draw.commands); result != VK_SUCCESS)
        return vulkanFailure(result, "vkAllocateCommandBuffers");
    // Only this buffer is given back; the pool lives on with the VulkanState.
    draw.cleanup.add([device, pool = draw.vk.commandPool, commands = draw.commands] {
        vkFreeCommandBuffers(device, pool, 1, &commands);
    });
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (VkResult result = vkBeginCommandBuffer(draw.commands, &begin); result != VK_SUCCESS)
        return vulkanFailure(result, "vkBeginCommandBuffer");
    // The uploads come first because the pass samples the textures they fill.
    recordUploads(draw, program);
    recordPassAndCopy(draw);
    if (VkResult result = vkEndCommandBuffer(draw.commands); result != VK_SUCCESS)
        return vulkanFailure(result, "vkEndCommandBuffer");

    // Created unsignalled and passed to the submit, so it signals once the whole command buffer
    // has run.
    VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    VkFence fence = VK_NULL_HANDLE;
    if (VkResult result = vkCreateFence(device, &fenceInfo, nullptr, &fence); result != VK_SUCCESS)
        return vulkanFailure(result, "vkCreateFence");
    draw.cleanup.add([device, fence] { vkDestroyFence(device, fence, nullptr); });
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &draw.commands;
    if (VkResult result = vkQueueSubmit(draw.vk.queue, 1, &submit, fence); result != VK_SUCCESS)
        return vulkanFailure(result, "vkQueueSubmit");
    // Success here is what makes it right for the Cleanup to destroy the objects and for drawOnce
    // to read the mapped buffer.
    if (VkResult result = vkWaitForFences(device, 1, &fence, VK_TRUE, kDrawDeadlineNs); result != VK_SUCCESS) {
        // Applies to any result but success, not just the timeout, because the device may then
        // still be using the objects. The message's 60 s repeats kDrawDeadlineNs and has to change
        // with it.
        draw.cleanup.abandon();
        return result == VK_TIMEOUT ? "the draw did not finish within 60 s" : vulkanFailure(result, "vkWaitForFences");
    }
    return {};
}

std::string buildDraw(Draw& draw, const FragmentProgram& program, VkShaderModule fragment) {
    // A combined image sampler counts against both the sampler and the sampled-image limit, so the
    // texture count must fit the smaller one.
    const auto& limits = draw.vk.limits;
    if (program.textures.size() > limits.maxPerStageDescriptorSamplers ||
        program.textures.size() > limits.maxPerStageDescriptorSampledImages)
        return std::to_string(program.textures.size()) + " textures are more than the device binds in one stage";
    if (draw.width > limits.maxFramebufferWidth || draw.height > limits.maxFramebufferHeight)
        return "the target is larger than the device's framebuffers";
    // Each step runs only while `fault` is empty, so the first message is the one returned. The
    // layouts and the pass come first because the framebuffer and the pipeline are built from
    // them.
    std::string fault = makeSetLayouts(draw, program.textures.size());
    if (fault.empty()) fault = makeRenderPass(draw);
    if (fault.empty()) fault = makeTarget(draw);
    if (fault.empty()) fault = makePipeline(draw, fragment);
    if (fault.empty()) fault = fillBlock(draw, program);
    // Sized once before the loop, so each texture fills its own slot by reference and the index
    // also serves as its binding number.
    draw.textures.resize(program.textures.size());
    for (size_t index = 0; fault.empty() && index < program.textures.size(); ++index)
        fault = makeTexture(draw, program.textures[index], draw.textures[index]);
    // Comes last because the descriptors refer to the uniform buffer and to each texture's view
    // and sampler.
    if (fault.empty()) fault = makeDescriptors(draw, program);
    return fault;
}

} // namespace

Expected<std::vector<float>, std::string> drawOnce(VulkanState& vk, const FragmentProgram& program,
                                                   const std::vector<uint32_t>& spirv, uint32_t width,
                                                   uint32_t height) {
    // Owns the objects of this draw: on every return below, its destructor runs the Cleanup after
    // the result has been built.
    Draw draw{vk, width, height};
    auto fragment = createModule(vk.device, spirv);
    if (!fragment) return unexpected(fragment.error());
    // Registered first and so destroyed last, after the pipeline made from it.
    draw.cleanup.add([device = vk.device, module = *fragment] { vkDestroyShaderModule(device, module, nullptr); });
    if (std::string fault = buildDraw(draw, program, *fragment); !fault.empty()) return unexpected(fault);
    if (std::string fault = recordAndRun(draw, program); !fault.empty()) return unexpected(fault);
    // Copies the pixels out while the readback memory is still mapped. Four floats a pixel, row by
    // row: at width 16, pixel x = 3 of row 2 starts at float 4 * (2 * 16 + 3) = 140.
    std::vector<float> pixels(size_t{width} * height * 4);
    std::memcpy(pixels.data(), draw.readback.mapped, pixels.size() * sizeof(float));
    return pixels;
}

} // namespace korvalith::testing::gpu
