// QVRVulkanResourceState: how the framework says a resource is used, as a
// bit set (only the low 32 bits count). Bits 1-3 name a queue kind
// (graphics, compute, transfer); every other bit names a use, which
// translates to pipeline stages, an access mask and an image layout.
#pragma once

#include <volk.h>

#include <iterator>

#include <cstdint>

namespace korvalith::render::vulkan {

using QVRVulkanResourceState = uint64_t;

enum : QVRVulkanResourceState {
    QVRResourceState_None = 1u << 0,
    QVRResourceState_Graphics = 1u << 1,
    QVRResourceState_Compute = 1u << 2,
    QVRResourceState_Transfer = 1u << 3,
    QVRResourceState_FragmentShader = 1u << 8,
    QVRResourceState_ComputeShader = 1u << 9,
    QVRResourceState_UniformRead = 1u << 13,
    QVRResourceState_ShaderRead = 1u << 14,
    QVRResourceState_ShaderWrite = 1u << 15,
    QVRResourceState_General = 1u << 16,
    QVRResourceState_CopySource = 1u << 17,
    QVRResourceState_CopyDest = 1u << 18,
    QVRResourceState_VertexBuffer = 1u << 20,
    QVRResourceState_ColorAttachment = 1u << 24,
    QVRResourceState_DepthWrite = 1u << 25,
    QVRResourceState_DepthStencilRead = 1u << 26,
    QVRResourceState_Present = 1u << 27,
};
inline constexpr QVRVulkanResourceState queueKindStateBits = 0xE;

struct QVRVulkanStateUse {
    VkPipelineStageFlags stages;
    VkAccessFlags access;
    VkImageLayout layout;
};

// Stages and access are the OR of the use bits' rows; the layout follows
// the accumulation rule: one layout, or shader read with depth-stencil read
// (DEPTH_STENCIL_READ_ONLY_OPTIMAL), else GENERAL. Use bits alone: stages
// may come out 0.
QVRVulkanStateUse translateState(QVRVulkanResourceState state);

// The queue kind a state names (its lowest of bits 1-3), or `current` when
// it names none.
uint32_t stateQueueKind(QVRVulkanResourceState state, uint32_t current);

// Vulkan refuses an empty stage mask on either side of a barrier: an empty
// source becomes TOP_OF_PIPE, an empty destination BOTTOM_OF_PIPE.
inline VkPipelineStageFlags sourceStages(VkPipelineStageFlags stages) {
    return stages ? stages : VkPipelineStageFlags{VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT};
}
inline VkPipelineStageFlags destinationStages(VkPipelineStageFlags stages) {
    return stages ? stages : VkPipelineStageFlags{VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT};
}

} // namespace korvalith::render::vulkan
