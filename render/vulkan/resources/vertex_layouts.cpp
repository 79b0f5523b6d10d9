/*
 * Turns vertex attribute descriptions and strides into Vulkan binding and attribute lists, and
 * keeps each result under an index that callers use in place of the data. A hash of the input is
 * looked up first; only on a miss is the input validated, the layout built and then stored in both
 * the array and the map. The two must stay in step, because the map's values are positions in the
 * array.
 */
#include "render/vulkan/resources/vertex_layouts.h"

#include "render/vulkan/growable_array.h"

#include <cstring>

namespace korvalith::render::vulkan {

namespace {

// The helper answers in bits: a format of three 32-bit floats has 96 and gives 12 bytes.
uint32_t attributeBytes(uint32_t format) { return backendServices().pixelFormats->formatBlockBits(format) / 8; }

// One binding per distinct binding number, in increasing order. A stride
// of 0 is the sum of the binding's attribute sizes.
void fillBindings(QVRVulkanVertexLayout& layout, const QVRVertexAttributeDesc* attributes, uint32_t attributeCount,
                  const uint32_t* strides, uint32_t strideCount) {
    // Walking the binding numbers rather than the attributes gives the increasing order and merges
    // attributes that share a binding.
    for (uint32_t binding = 0; binding < maxVertexBindings; ++binding) {
        bool used = false;
        bool perInstance = false;
        uint32_t packed = 0;
        for (uint32_t i = 0; i < attributeCount; ++i)
            if (attributes[i].binding == binding) {
                used = true;
                // Vulkan sets the input rate per binding, so one per-instance attribute makes its
                // whole binding advance per instance.
                perInstance |= attributes[i].perInstance != 0;
                packed += attributeBytes(attributes[i].format);
            }
        if (!used)
            continue;
        // The stride list may be shorter than the bindings; a missing entry counts as 0.
        // Attributes of 12 and 8 bytes then give a packed stride of 20.
        const uint32_t stride = binding < strideCount ? strides[binding] : 0;
        layout.bindings[layout.bindingCount++] = {
            binding, stride ? stride : packed, perInstance ? VK_VERTEX_INPUT_RATE_INSTANCE : VK_VERTEX_INPUT_RATE_VERTEX};
    }
}

} // namespace

uint64_t vertexLayoutIndex(QVRVulkanVertexLayouts& layouts, const QVRVertexAttributeDesc* attributes,
                           uint32_t attributeCount, const uint32_t* strides, uint32_t strideCount) {
    const IQVRHasher& hasher = *backendServices().hasher;
    // Hashes the raw bytes, so the order of the attributes counts: the same set in another order
    // is looked up as a different layout.
    const uint64_t key = hasher.hashBuffer64(attributes, uint64_t{attributeCount} * sizeof *attributes) ^
                         hasher.hashBuffer64(strides, uint64_t{strideCount} * sizeof *strides);
    const uint64_t found = findVertexLayout(layouts.map, key);
    if (found != noVertexLayout)
        return found;
    // fillBindings visits only numbers below the limit, so a higher one would leave an attribute
    // without its binding. Nothing is stored for a refused input, and repeating it logs again.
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
    // The count before appending is the position the new layout will take.
    const uint64_t index = arrayCount(layouts.layouts);
    // Space is reserved before the map is changed, so the map does not gain an index whose layout
    // could not be stored. If the insertion fails, the array has only spare capacity.
    if (!reserveArray(layouts.layouts, 1) || !insertVertexLayout(layouts.map, key, index))
        return noVertexLayout;
    appendToArray(layouts.layouts, layout);
    return index;
}

// Indices handed out earlier no longer refer to anything after this.
void releaseVertexLayouts(QVRVulkanVertexLayouts& layouts) {
    releaseArray(layouts.layouts);
    releaseVertexLayoutMap(layouts.map);
}

} // namespace korvalith::render::vulkan
