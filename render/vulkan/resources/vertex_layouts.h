// The distinct vertex input layouts of a device: pipelines are made per
// layout, and input assemblies with equal attributes and strides share one.
// Layouts are appended and never removed until the device goes; an
// open-addressing map from a 64-bit hash of attributes and strides to the
// layout's index finds them. Only the thread that executes submissions
// touches either, so neither is locked.
#pragma once

#include "render/vulkan/hash_map.h"

#include <volk.h>

#include <cstdint>

namespace korvalith::render::vulkan {

inline constexpr uint32_t maxVertexBindings = 16;
inline constexpr uint32_t maxVertexAttributes = 32;
inline constexpr uint64_t noVertexLayout = notInHashMap;

struct QVRVulkanVertexLayout {
    uint32_t bindingCount;
    VkVertexInputBindingDescription bindings[maxVertexBindings];
    uint32_t attributeCount;
    VkVertexInputAttributeDescription attributes[maxVertexAttributes];
};

using QVRVulkanVertexLayoutMap = QVRVulkanHashMap;

// A description's attribute: QVRPixelFormat and the rest as Vulkan has it.
struct QVRVertexAttributeDesc {
    uint32_t location;
    uint32_t binding;
    uint32_t format;
    uint32_t offset;
    uint32_t perInstance;
};
static_assert(sizeof(QVRVertexAttributeDesc) == 20);

struct QVRVulkanVertexLayouts {
    QVRVulkanVertexLayout* layouts; // growable array
    QVRVulkanVertexLayoutMap map;
};

// The index of the layout under `key`, or noVertexLayout.
inline uint64_t findVertexLayout(const QVRVulkanVertexLayoutMap& map, uint64_t key) { return findInHashMap(map, key); }
inline bool insertVertexLayout(QVRVulkanVertexLayoutMap& map, uint64_t key, uint64_t index) {
    return insertIntoHashMap(map, key, index);
}
inline void releaseVertexLayoutMap(QVRVulkanVertexLayoutMap& map) { releaseHashMap(map); }

// The index of the layout of these attributes and strides, made when new;
// noVertexLayout (logged) when an attribute names a binding beyond 15 or
// memory runs out.
uint64_t vertexLayoutIndex(QVRVulkanVertexLayouts& layouts, const QVRVertexAttributeDesc* attributes,
                           uint32_t attributeCount, const uint32_t* strides, uint32_t strideCount);
void releaseVertexLayouts(QVRVulkanVertexLayouts& layouts);

} // namespace korvalith::render::vulkan
