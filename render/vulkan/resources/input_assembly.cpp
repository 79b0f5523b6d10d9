/*
 * Creation copies an input assembly's description into its payload, with buffers still as resource
 * handles, and resolves strides and attributes to a vertex layout index. Binding turns the handles
 * into Vulkan buffers and compares them with context.inputAssembly, the record of what the command
 * buffer has bound, so an unchanged index buffer or vertex set costs no bind call. The record has
 * to match the command buffer being recorded: a handle that does not resolve empties it, and the
 * next assembly then binds from scratch.
 */
#include "render/vulkan/resources/input_assembly.h"

#include "render/vulkan/resources/resource_payloads.h"

#include <cstring>

namespace korvalith::render::vulkan {

namespace {

// The leading fields of the description; strides and attributes follow.
struct InputAssemblyDescription {
    uint32_t indexFormat; // 0 none, 2 16-bit, 4 32-bit
    QVRResourceHandle indexBuffer;
    uint64_t indexOffset;
    uint32_t vertexBufferCount;
    QVRResourceHandle vertexBuffers[maxVertexBuffers];
    uint64_t vertexOffsets[maxVertexBuffers];
    uint32_t strides[maxVertexBuffers];
    uint32_t attributeCount;
    QVRVertexAttributeDesc attributes[maxVertexAttributes];
};
// The record is read in place through a cast, so field order and padding must match what its
// writer produced. The assert catches a change of size, not two swapped fields of equal size.
static_assert(sizeof(InputAssemblyDescription) == QVRInputAssemblyDescSize);

// An unknown format is logged and treated as 16-bit, so the payload still holds a valid
// VkIndexType.
uint32_t indexType(uint32_t format) {
    switch (format) {
    case 2: return VK_INDEX_TYPE_UINT16;
    case 4: return VK_INDEX_TYPE_UINT32;
    case 0: return VK_INDEX_TYPE_NONE_KHR;
    default:
        backendServices().logger->log(QVRLogLevel_Error, enumLogCategory, "invalid index format (%u)", format);
        return VK_INDEX_TYPE_UINT16;
    }
}

// Handle 0 means no buffer and is not a failure; a handle that does not resolve is. The flag is
// raised here but not cleared, so one variable can collect the outcome of many calls.
VkBuffer bufferOf(const QVRVulkanDeviceState& state, QVRResourceHandle handle, bool& failed) {
    if (!handle)
        return VK_NULL_HANDLE;
    auto* buffer = findPayload<QVRVulkanBuffer>(state, handle, QVRLayeredResourceType_Buffer);
    failed |= !buffer;
    return buffer ? buffer->buffer : VK_NULL_HANDLE;
}

// Binds [first, last] in runs of slots that have a buffer. A slot without
// one keeps what it had: a null vertex buffer needs the nullDescriptor
// feature, which the device does not enable, and no draw reads a slot its
// input assembly does not use.
void bindVertexRuns(VkCommandBuffer commandBuffer, const QVRVulkanBoundInputAssembly& bound, uint32_t first,
                    uint32_t last) {
    uint32_t slot = first;
    // With buffers in slots 0, 1 and 3 and last = 3, the first pass binds two slots from 0 and the
    // second binds one from 3. Trailing empty slots give end == slot, and no call.
    while (slot <= last) {
        while (slot <= last && !bound.vertexBuffers[slot])
            ++slot;
        uint32_t end = slot;
        while (end <= last && bound.vertexBuffers[end])
            ++end;
        if (end > slot)
            vkCmdBindVertexBuffers(commandBuffer, slot, end - slot, bound.vertexBuffers + slot,
                                   bound.vertexOffsets + slot);
        slot = end;
    }
}

} // namespace

void createInputAssemblyHandler(void* contextPointer, const void* record, QVRResourceHandle handle) {
    auto& context = *static_cast<QVRVulkanExecutionContext*>(contextPointer);
    const auto& desc = *static_cast<const InputAssemblyDescription*>(record);
    auto* assembly = findPayload<QVRVulkanInputAssembly>(*context.state, handle, QVRLayeredResourceType_InputAssembly);
    if (!assembly)
        return;
    assembly->indexType = indexType(desc.indexFormat);
    assembly->indexBuffer = desc.indexBuffer;
    assembly->indexOffset = desc.indexOffset;
    // The clamped count is also what the vertex layout lookup and the slot loops in
    // bindInputAssembly use, which keeps them inside the fixed arrays.
    assembly->vertexBufferCount = std::min(desc.vertexBufferCount, maxVertexBuffers);
    std::memcpy(assembly->vertexBuffers, desc.vertexBuffers, sizeof desc.vertexBuffers);
    std::memcpy(assembly->vertexOffsets, desc.vertexOffsets, sizeof desc.vertexOffsets);
    if (desc.attributeCount > maxVertexAttributes) {
        logVulkan(QVRLogLevel_Error, "Input assembly with %u vertex attributes", desc.attributeCount);
        assembly->vertexLayout = noVertexLayout;
        return;
    }
    assembly->vertexLayout = vertexLayoutIndex(context.state->vertexLayouts, desc.attributes, desc.attributeCount,
                                               desc.strides, assembly->vertexBufferCount);
}

void destroyInputAssemblyHandler(void* contextPointer, const void*, QVRResourceHandle handle) {
    auto& context = *static_cast<QVRVulkanExecutionContext*>(contextPointer);
    findPayload<QVRVulkanInputAssembly>(*context.state, handle, QVRLayeredResourceType_InputAssembly);
}

void bindInputAssembly(QVRVulkanExecutionContext& context, VkCommandBuffer commandBuffer, QVRResourceHandle handle) {
    QVRVulkanBoundInputAssembly& bound = context.inputAssembly;
    // Handle 0 must not take this exit, even when the record is empty: it goes on to the reset
    // below.
    if (handle && handle == bound.handle)
        return;
    const QVRVulkanDeviceState& state = *context.state;
    auto* assembly =
        handle ? findPayload<QVRVulkanInputAssembly>(state, handle, QVRLayeredResourceType_InputAssembly) : nullptr;
    bool failed = !assembly;
    // Every handle is resolved before the first bind call, so a bad one in the last slot still
    // leaves the command buffer untouched.
    VkBuffer vertexBuffers[maxVertexBuffers] = {};
    const VkBuffer indexBuffer = assembly ? bufferOf(state, assembly->indexBuffer, failed) : VK_NULL_HANDLE;
    for (uint32_t slot = 0; assembly && slot < assembly->vertexBufferCount; ++slot)
        vertexBuffers[slot] = bufferOf(state, assembly->vertexBuffers[slot], failed);
    if (failed) {
        bound = {};
        return;
    }
    if (indexBuffer && (indexBuffer != bound.indexBuffer || assembly->indexOffset != bound.indexOffset ||
                        assembly->indexType != bound.indexType)) {
        bound.indexBuffer = indexBuffer;
        bound.indexOffset = assembly->indexOffset;
        bound.indexType = assembly->indexType;
        vkCmdBindIndexBuffer(commandBuffer, indexBuffer, bound.indexOffset, static_cast<VkIndexType>(bound.indexType));
    }
    int32_t highest = -1;
    const uint32_t count = assembly->vertexBufferCount;
    // Slots the previous assembly used beyond this one's count are visited too and recorded as
    // empty. Going from three buffers to one clears slots 1 and 2, so a later assembly that uses
    // them sees a difference and binds them again.
    for (uint32_t slot = 0; slot < std::max(count, bound.vertexCount); ++slot) {
        const VkBuffer buffer = slot < count ? vertexBuffers[slot] : VK_NULL_HANDLE;
        const uint64_t offset = slot < count ? assembly->vertexOffsets[slot] : 0;
        if (buffer != bound.vertexBuffers[slot] || offset != bound.vertexOffsets[slot]) {
            bound.vertexBuffers[slot] = buffer;
            bound.vertexOffsets[slot] = offset;
            highest = static_cast<int32_t>(slot);
        }
    }
    bound.vertexCount = count;
    if (highest >= 0)
        bindVertexRuns(commandBuffer, bound, 0, static_cast<uint32_t>(highest));
    bound.handle = handle;
}

} // namespace korvalith::render::vulkan
