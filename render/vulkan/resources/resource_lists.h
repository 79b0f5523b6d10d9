// The payloads of resource-list layouts and resource lists, and the
// handlers that make a list's storage and release lists and layouts. A
// list keeps its bound resources in one storage block of ten sections,
// one per kind of entry, each sized by the layout's descriptor total of
// that kind; layouts are filled by their own creation.
#pragma once

#include "render/vulkan/resources/execution_context.h"

#include <cstddef>

namespace korvalith::render::vulkan {

inline constexpr uint32_t descriptorTypeCount = 9; // sampler ... acceleration structure
inline constexpr uint32_t resourceListSectionCount = 10;

// Entry records of a list's sections, by byte size.
inline constexpr uint32_t samplerEntrySize = 16;
inline constexpr uint32_t imageEntrySize = 56;
inline constexpr uint32_t bufferEntrySize = 40;
inline constexpr uint32_t accelerationStructureEntrySize = 16;

struct QVRVulkanResourceListLayout {
    VkDescriptorSetLayoutBinding* bindings; // growable array
    uint32_t descriptorTotals[descriptorTypeCount];
    uint32_t descriptorTotal;
    uint32_t storageSize; // bytes of a list's storage block
    VkDescriptorSetLayout layout;
    // The key map: open addressing, keys and values in one block from the
    // plain system allocator.
    uint64_t* mapKeys;
    uint64_t* mapValues;
    uint32_t mapCount;
    uint32_t mapCapacity;
    uint32_t poolSet; // handle of the layout's descriptor-pool set
};

struct QVRVulkanResourceList {
    QVRResourceHandle layout;
    // Samplers, the samplers and the images of combined image samplers,
    // sampled images, storage images, uniform and storage texel buffers,
    // uniform and storage buffers, acceleration structures. The first is
    // the block itself (16-byte aligned, from IQVRMemory).
    uint8_t* sections[resourceListSectionCount];
    void* descriptorSet; // the current set's record; null before the first write
};

// The byte size of each section, in order, for a layout's totals.
void resourceListSectionSizes(const QVRVulkanResourceListLayout& layout, uint64_t* sizes);

// Resource operations 4 (create list), 21 (destroy list) and 20 (destroy
// layout).
void createResourceListHandler(void* context, const void* record, QVRResourceHandle handle);
void destroyResourceListHandler(void* context, const void* record, QVRResourceHandle handle);
void destroyResourceListLayoutHandler(void* context, const void* record, QVRResourceHandle handle);

} // namespace korvalith::render::vulkan
