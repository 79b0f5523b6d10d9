#include "render/vulkan/resources/vertex_layouts.h"

#include "render/vulkan/growable_array.h"

#include <cstdlib>
#include <cstring>

namespace korvalith::render::vulkan {

namespace {

constexpr uint32_t firstMapCapacity = 8;
constexpr uint64_t emptyKey = ~uint64_t{0};

// Linear probing from the key modulo the capacity, wrapping.
uint64_t* slotOf(const QVRVulkanVertexLayoutMap& map, uint64_t key) {
    const uint32_t mask = map.capacity - 1;
    for (uint32_t probe = 0, slot = static_cast<uint32_t>(key & mask); probe < map.capacity;
         ++probe, slot = (slot + 1) & mask)
        if (map.keys[slot] == key || map.keys[slot] == emptyKey)
            return &map.keys[slot];
    return nullptr;
}

bool rehash(QVRVulkanVertexLayoutMap& map, uint32_t capacity) {
    auto* block = static_cast<uint64_t*>(std::malloc(sizeof(uint64_t) * 2 * capacity));
    if (!block)
        return false;
    QVRVulkanVertexLayoutMap grown{block, block + capacity, capacity, 0};
    std::memset(grown.keys, 0xFF, sizeof(uint64_t) * capacity);
    for (uint32_t i = 0; i < map.capacity; ++i)
        if (map.keys[i] != emptyKey) {
            uint64_t* slot = slotOf(grown, map.keys[i]);
            *slot = map.keys[i];
            grown.indices[slot - grown.keys] = map.indices[i];
            ++grown.count;
        }
    std::free(map.keys);
    map = grown;
    return true;
}

uint32_t attributeBytes(uint32_t format) { return backendServices().pixelFormats->formatBlockBits(format) / 8; }

// One binding per distinct binding number, in increasing order. A stride
// of 0 is the sum of the binding's attribute sizes.
void fillBindings(QVRVulkanVertexLayout& layout, const QVRVertexAttributeDesc* attributes, uint32_t attributeCount,
                  const uint32_t* strides, uint32_t strideCount) {
    for (uint32_t binding = 0; binding < maxVertexBindings; ++binding) {
        bool used = false;
        bool perInstance = false;
        uint32_t packed = 0;
        for (uint32_t i = 0; i < attributeCount; ++i)
            if (attributes[i].binding == binding) {
                used = true;
                perInstance |= attributes[i].perInstance != 0;
                packed += attributeBytes(attributes[i].format);
            }
        if (!used)
            continue;
        const uint32_t stride = binding < strideCount ? strides[binding] : 0;
        layout.bindings[layout.bindingCount++] = {
            binding, stride ? stride : packed, perInstance ? VK_VERTEX_INPUT_RATE_INSTANCE : VK_VERTEX_INPUT_RATE_VERTEX};
    }
}

} // namespace

uint64_t findVertexLayout(const QVRVulkanVertexLayoutMap& map, uint64_t key) {
    if (!map.capacity || key == emptyKey)
        return noVertexLayout;
    const uint64_t* slot = slotOf(map, key);
    return slot && *slot == key ? map.indices[slot - map.keys] : noVertexLayout;
}

bool insertVertexLayout(QVRVulkanVertexLayoutMap& map, uint64_t key, uint64_t index) {
    if (key == emptyKey)
        return false;
    if (!map.capacity && !rehash(map, firstMapCapacity))
        return false;
    if (map.count >= map.capacity * 7 / 10 && !rehash(map, map.capacity * 2))
        return false;
    uint64_t* slot = slotOf(map, key);
    if (*slot != key)
        ++map.count;
    *slot = key;
    map.indices[slot - map.keys] = index;
    return true;
}

void releaseVertexLayoutMap(QVRVulkanVertexLayoutMap& map) {
    std::free(map.keys);
    map = {};
}

uint64_t vertexLayoutIndex(QVRVulkanVertexLayouts& layouts, const QVRVertexAttributeDesc* attributes,
                           uint32_t attributeCount, const uint32_t* strides, uint32_t strideCount) {
    const IQVRHasher& hasher = *backendServices().hasher;
    const uint64_t key = hasher.hashBuffer64(attributes, uint64_t{attributeCount} * sizeof *attributes) ^
                         hasher.hashBuffer64(strides, uint64_t{strideCount} * sizeof *strides);
    const uint64_t found = findVertexLayout(layouts.map, key);
    if (found != noVertexLayout)
        return found;
    for (uint32_t i = 0; i < attributeCount; ++i)
        if (attributes[i].binding >= maxVertexBindings) {
            logVulkan(QVRLogLevel_Error, "Vertex attribute of binding %u beyond the last binding",
                      attributes[i].binding);
            return noVertexLayout;
        }
    QVRVulkanVertexLayout layout{};
    layout.attributeCount = attributeCount;
    for (uint32_t i = 0; i < attributeCount; ++i)
        layout.attributes[i] = {attributes[i].location, attributes[i].binding,
                                static_cast<VkFormat>(backendServices().pixelFormats->toVkFormat(attributes[i].format)),
                                attributes[i].offset};
    fillBindings(layout, attributes, attributeCount, strides, strideCount);
    const uint64_t index = arrayCount(layouts.layouts);
    if (!reserveArray(layouts.layouts, 1) || !insertVertexLayout(layouts.map, key, index))
        return noVertexLayout;
    appendToArray(layouts.layouts, layout);
    return index;
}

void releaseVertexLayouts(QVRVulkanVertexLayouts& layouts) {
    releaseArray(layouts.layouts);
    releaseVertexLayoutMap(layouts.map);
}

} // namespace korvalith::render::vulkan
