// The VkPipeline variants of framework pipelines: one per pipeline, vertex
// layout, render-state block and compatible render pass, made when a
// command first binds that combination and kept for the device's life.
// Variants made during an execution stay in its local map until the
// execution publishes them to the device.
#pragma once

#include "render/vulkan/devices/vulkan_state.h"

namespace korvalith::render::vulkan {

// Device teardown: destroys every published variant and frees the map.
void releasePipelineVariants(QVRVulkanDeviceState& state);

} // namespace korvalith::render::vulkan
