// Binding a framework pipeline for a draw, dispatch or trace, and binding
// the command's resource lists and dynamic uniform buffers. Repeated binds
// of the same variant, the same descriptor sets and the same buffers and
// offsets record nothing.
#pragma once

#include "korvalith/render/qvr_command_payloads.h"
#include "render/vulkan/pipelines/pipeline_variants.h"
#include "render/vulkan/resources/resource_payloads.h"

namespace korvalith::render::vulkan {

// One resource-list entry of a command: the list, the dynamic uniform
// buffer and its offset (qvr_command_payloads.h).
using QVRResourceListEntry = ::QVRResourceListEntry;
static_assert(sizeof(QVRResourceListEntry) == QVRBindingSize);

// Binds the variant for (pipeline, vertex layout, state block, target's
// compatible pass). False when the command must record nothing further: a
// missing or invalid pipeline, shader inputs other than the command's
// entry count (checked on every command), or no variant.
bool bindPipeline(QVRVulkanExecutionContext& context, VkCommandBuffer commandBuffer, QVRResourceHandle pipeline,
                  uint32_t vertexInputKey, uint32_t stateBlock, uint32_t providedInputs,
                  const QVRVulkanPipelineTarget& target);

// After a successful bindPipeline: entry i serves shader input i. False
// (logged) when a list, its descriptor set, a dynamic buffer or its set is
// missing: the command is then skipped.
bool bindResourceLists(QVRVulkanExecutionContext& context, VkCommandBuffer commandBuffer, uint32_t entryCount,
                       const QVRResourceListEntry* entries);

// The buffer's dynamic-uniform set for a range size; VK_NULL_HANDLE when
// the map has none. Insert: false when memory runs out.
VkDescriptorSet findDynamicUniformSet(const QVRVulkanDynamicUniformSets& map, uint64_t rangeSize);
bool insertDynamicUniformSet(QVRVulkanDynamicUniformSets& map, uint64_t rangeSize, VkDescriptorSet set);

// Clears the once-per-process message flags (tests).
void resetPipelineBindingLogOnce();

} // namespace korvalith::render::vulkan
