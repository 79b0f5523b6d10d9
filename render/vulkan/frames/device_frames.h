// What a device holds for its submissions: the object pools, the sparse
// page sub-allocator and the 64 frame contexts, made after the device's
// allocator and queues and destroyed before the allocator.
#pragma once

#include "render/vulkan/frames/object_pools.h"

namespace korvalith::render::vulkan {

// False when a record cannot be allocated; what was made stays for
// destroyDeviceFrames, and the frame contexts are made only with the rest.
bool createDeviceFrames(QVRVulkanDeviceState& state, QVRVulkanPoolFeatures features);
// The device is idle: every slot is recycled (its deferred objects
// destroyed, its blocks and pools given back), then everything is freed.
void destroyDeviceFrames(QVRVulkanDeviceState& state);

} // namespace korvalith::render::vulkan
