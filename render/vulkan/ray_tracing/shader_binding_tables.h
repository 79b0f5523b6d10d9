// Shader binding tables: creation (resource operation 9) writes one
// buffer of ray-generation, miss and hit records, each the group handle of
// the pipeline's ray-tracing variant followed by the record's inline data,
// and keeps the regions TraceRays passes on; destruction (26) defers the
// buffer. Both return at once on a device without ray-tracing pipelines.
#pragma once

#include "render/vulkan/resources/execution_context.h"

namespace korvalith::render::vulkan {

enum QVRShaderBindingRegion : uint32_t {
    ShaderBindingRegion_RayGeneration = 0,
    ShaderBindingRegion_Miss = 1,
    ShaderBindingRegion_Hit = 2,
    ShaderBindingRegion_Callable = 3,
};

// The payload of a ShaderBindingTable in the device's layer. A region's
// size is its stride (one record); the callable region stays zero.
struct QVRVulkanShaderBindingTable {
    VkBuffer buffer;
    VmaAllocation allocation;
    VkStridedDeviceAddressRegionKHR regions[4];
};

// Where the three record regions lie in the table's buffer, from the
// adapter's group-handle size and its record and region alignments.
struct QVRShaderBindingTableLayout {
    uint64_t strides[3];
    uint64_t offsets[3];
    uint64_t total;
};

// recordCounts and largestInline by region (ray generation, miss, hit).
// A region's stride holds the handle and its largest inline data, aligned
// to handleAlignment (a region without records: the handle alone); its
// byte size, count × stride, is aligned to baseAlignment.
QVRShaderBindingTableLayout shaderBindingTableLayout(uint32_t handleSize, uint32_t handleAlignment,
                                                     uint32_t baseAlignment, const uint32_t recordCounts[3],
                                                     const uint32_t largestInline[3]);

// Bytes of inline data a record description carries: 0 for a null
// description or a null byte array.
uint32_t shaderRecordInlineSize(const QVRShaderRecordDesc* record);

// Copies the record's inline bytes to destination and writes each patch's
// buffer address plus addend at its offset. A patch whose 8 bytes do not
// lie within the inline bytes is logged and skipped.
void writeShaderRecords(QVRVulkanExecutionContext& context, uint8_t* destination, const QVRShaderRecordDesc* record);

void createShaderBindingTableHandler(void* context, const void* record, QVRResourceHandle handle);
void destroyShaderBindingTableHandler(void* context, const void* record, QVRResourceHandle handle);

} // namespace korvalith::render::vulkan
