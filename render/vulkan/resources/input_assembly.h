// Input assemblies: an index buffer and up to 16 vertex buffers with their
// offsets, created from a description (resource operation 7) and bound to
// a command buffer only where a binding changed.
#pragma once

#include "render/vulkan/resources/execution_context.h"

namespace korvalith::render::vulkan {

inline constexpr uint32_t maxVertexBuffers = maxVertexBindings;

struct QVRVulkanInputAssembly {
    uint32_t indexType; // VkIndexType
    QVRResourceHandle indexBuffer;
    uint64_t indexOffset;
    uint32_t vertexBufferCount;
    QVRResourceHandle vertexBuffers[maxVertexBuffers];
    uint64_t vertexOffsets[maxVertexBuffers];
    uint64_t vertexLayout; // index into the device's vertex layouts; noVertexLayout: none
};
static_assert(sizeof(QVRVulkanInputAssembly) == 224);

// Resource operation 7 (the 928-byte description), and its destruction
// (24), which releases nothing: vertex layouts live as long as the device.
void createInputAssemblyHandler(void* context, const void* record, QVRResourceHandle handle);
void destroyInputAssemblyHandler(void* context, const void* record, QVRResourceHandle handle);

// Handle 0, or one that does not resolve, forgets the bindings.
void bindInputAssembly(QVRVulkanExecutionContext& context, VkCommandBuffer commandBuffer, QVRResourceHandle handle);

} // namespace korvalith::render::vulkan
