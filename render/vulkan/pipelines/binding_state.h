// What an execution keeps of pipeline binding: the bind cache (the last
// pipeline, vertex layout, state block and compatible render pass, and the
// record bound for them), the descriptor sets and dynamic uniform buffers
// bound per set index since that bind, and the variants the execution made
// (its local map, published to the device when the execution ends).
#pragma once

#include "korvalith/render/qvr_resource_table.h"
#include "render/vulkan/hash_map.h"

#include <volk.h>

#include <cstdint>

namespace korvalith::render::vulkan {

struct QVRVulkanPipeline;

inline constexpr uint32_t maxBoundSets = 64;
// The vertex-input key of commands without an input assembly.
inline constexpr uint32_t noVertexInput = UINT32_MAX;

// The render pass a graphics variant is built for: its compatible pass
// (null outside a pass), colour-attachment count and sample count.
struct QVRVulkanPipelineTarget {
    VkRenderPass compatible;
    uint32_t colourAttachmentCount;
    uint32_t samples;
};

// Beside each variant of a list: the hash it is found by and the pipeline
// it was built from, whose destruction takes the variant with it.
struct QVRVulkanVariantOwner {
    uint64_t hash;
    QVRResourceHandle pipeline;
};

struct QVRVulkanBoundDynamicUniform {
    QVRResourceHandle buffer;
    uint32_t offset;
};

struct QVRVulkanBindingState {
    QVRResourceHandle pipeline;
    uint32_t vertexInputKey;
    uint32_t stateBlock;
    VkRenderPass renderPass;
    uint64_t variantHash;
    QVRVulkanPipeline* bound; // null: nothing bound (or the last bind failed)
    uint32_t bindPoint;
    VkDescriptorSet sets[maxBoundSets];
    QVRVulkanBoundDynamicUniform dynamicUniforms[maxBoundSets]; // buffer 0: none
    QVRVulkanHashMap localMap;
    VkPipeline* localPipelines; // growable array, indexed by the map
    QVRVulkanVariantOwner* localOwners; // growable array beside localPipelines
};

} // namespace korvalith::render::vulkan
