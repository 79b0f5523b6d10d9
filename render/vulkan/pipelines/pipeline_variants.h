// The VkPipeline variants of framework pipelines: one per pipeline, vertex
// layout, render-state block and compatible render pass, made when a
// command first binds that combination and kept until the pipeline is
// destroyed. Variants made during an execution stay in its local map until
// the execution publishes them to the device.
#pragma once

#include "render/vulkan/pipelines/pipelines.h"

namespace korvalith::render::vulkan {

// The 64-bit hash of the variant key {pipeline, vertex-input key, state
// block, 0, compatible render pass}.
uint64_t pipelineVariantHash(QVRResourceHandle pipeline, uint32_t vertexInputKey, uint32_t stateBlock,
                             VkRenderPass compatible);

// The variant under `hash` (the device's, then this execution's), or a new
// one built from the pipeline's stages and state block patched with the
// execution's bound state block, kept as a variant of the pipeline
// `handle`. Null when it cannot be made: a graphics pipeline outside a
// render pass ("BindPipeline failed: no active render pass", once per
// process), a ray-tracing pipeline without ray-tracing pipelines, or a
// failing creation (silent).
VkPipeline getPipelineVariant(QVRVulkanExecutionContext& context, QVRResourceHandle handle,
                              const QVRVulkanPipeline& pipeline, uint64_t hash, const QVRVulkanPipelineTarget& target);

// A pipeline's destruction: its variants leave the device's map and this
// execution's, and are destroyed when the slot finishes, with the
// pipeline's layout and shader modules. A handle of the resource table comes
// back with an 8-bit generation, so a variant left behind would be found by
// a pipeline made on the same handle 256 destructions later.
void releaseVariantsOf(QVRVulkanExecutionContext& context, QVRResourceHandle handle);

// The end of an execution: its variants join the device's list and map.
void publishPipelineVariants(QVRVulkanExecutionContext& context);

// Device teardown: destroys every published variant and frees the lists
// and the map.
void releasePipelineVariants(QVRVulkanDeviceState& state);

// Clears the once-per-process message flags (tests).
void resetPipelineVariantLogOnce();

} // namespace korvalith::render::vulkan
