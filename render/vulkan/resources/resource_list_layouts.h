// Resource-list layouts: the framework's descriptor-set layouts, a list of
// bindings each named by a 64-bit key. A layout becomes a
// VkDescriptorSetLayout, a descriptor-pool set for its lists, and a key map
// from each binding's key to where its descriptors go.
#pragma once

#include "render/vulkan/resources/resource_lists.h"

namespace korvalith::render::vulkan {

// One binding of a layout description (24 bytes).
struct QVRResourceListLayoutEntry {
    uint64_t key;
    uint32_t parameterType; // 0-7 the Vulkan descriptor types sampler ... storage buffer, 8 acceleration structure
    uint32_t descriptorCount;
    uint32_t binding;
    uint32_t stageFlags;
};
static_assert(sizeof(QVRResourceListLayoutEntry) == QVRResourceListLayoutEntrySize);

// Where a key's descriptors go: the binding number, the type index (0-8)
// and the binding's first slot in the list's array of that type.
struct QVRResourceListSlot {
    uint32_t binding;
    uint32_t typeIndex;
    uint32_t firstSlot;
    uint32_t descriptorCount;
};

// Resource operation 3.
void createResourceListLayoutHandler(void* context, const void* record, QVRResourceHandle handle);

// False when the layout does not know the key.
bool findResourceListSlot(const QVRVulkanResourceListLayout& layout, uint64_t key, QVRResourceListSlot& slot);

VkDescriptorType descriptorTypeOf(uint32_t typeIndex);

} // namespace korvalith::render::vulkan
