// Acceleration structures: creation (resource operation 8) with the build
// of a bottom- or top-level structure, the in-place updates of both levels
// (15 bottom, 16 top), destruction (25), and the device addresses that
// builds and shader-binding-table records take. Every handler returns at
// once on a device that did not enable ray-tracing pipelines. Builds record
// into the execution's current command buffer; scratch buffers die with
// the submission's frame.
#pragma once

#include "render/vulkan/resources/execution_context.h"

#include <cstddef>

namespace korvalith::render::vulkan {

// The payload of an AccelerationStructure in the device's layer.
struct QVRVulkanAccelerationStructure {
    uint32_t buildFlags;    // VkBuildAccelerationStructureFlagsKHR; bit 0 ALLOW_UPDATE
    uint32_t instanceCount; // of the creation: the primitive count of top-level updates
    VkAccelerationStructureGeometryKHR* geometries; // growable arrays, parallel
    VkAccelerationStructureBuildRangeInfoKHR* ranges;
    const VkAccelerationStructureBuildRangeInfoKHR** rangePointers;
    VkAccelerationStructureKHR structure;
    VkBuffer buffer;
    VmaAllocation allocation;
    VkBuffer instanceBuffer; // top level only
    VmaAllocation instanceAllocation;
    VkAccelerationStructureBuildSizesInfoKHR sizes;
};
static_assert(offsetof(QVRVulkanAccelerationStructure, structure) == 32 &&
              offsetof(QVRVulkanAccelerationStructure, instanceBuffer) == 56 &&
              offsetof(QVRVulkanAccelerationStructure, sizes) == 72);

// The 64-byte geometry record of a bottom-level description. Boxes keep
// their buffer, offset and stride where triangles keep the index format,
// maximum vertex and vertex format.
struct QVRAccelerationTriangles {
    uint32_t kind; // 0
    uint32_t flags; // VkGeometryFlagsKHR
    uint32_t primitiveCount;
    uint32_t indexFormat; // 0 none, 2 16-bit, 4 32-bit
    uint32_t maxVertex;
    uint32_t vertexFormat; // QVRPixelFormat
    uint32_t vertexStride;
    QVRResourceHandle vertexBuffer;
    QVRResourceHandle indexBuffer;
    QVRResourceHandle transformBuffer;
    uint64_t vertexOffset;
    uint64_t indexOffset;
    uint64_t transformOffset;
};
struct QVRAccelerationBoxes {
    uint32_t kind; // 1
    uint32_t flags;
    uint32_t primitiveCount;
    QVRResourceHandle boxBuffer;
    uint64_t boxOffset;
    uint32_t boxStride;
};
static_assert(sizeof(QVRAccelerationTriangles) == QVRAccelerationRecordSize);
static_assert(offsetof(QVRAccelerationBoxes, boxOffset) == 16 && offsetof(QVRAccelerationBoxes, boxStride) == 24);

// The first 56 bytes of an instance or top-level update record are those
// of VkAccelerationStructureInstanceKHR; the last 8 name the bottom-level
// structure (and, in an update, the destination slot) and are replaced by
// its device address on the way to the GPU.
struct QVRAccelerationInstance {
    uint8_t instance[56];
    QVRResourceHandle bottomLevel;
    uint32_t slot; // updates only
};
static_assert(sizeof(QVRAccelerationInstance) == QVRAccelerationRecordSize);
static_assert(sizeof(VkAccelerationStructureInstanceKHR) == QVRAccelerationRecordSize);

// Copy regions of a top-level update are recorded this many at a time.
inline constexpr uint32_t instanceCopyBatch = 64;

void createAccelerationStructureHandler(void* context, const void* record, QVRResourceHandle handle);
void updateBottomLevelStructureHandler(void* context, const void* record, QVRResourceHandle handle);
void updateTopLevelStructureHandler(void* context, const void* record, QVRResourceHandle handle);
void destroyAccelerationStructureHandler(void* context, const void* record, QVRResourceHandle handle);

// The halves of creation, by level.
void buildBottomLevelStructure(QVRVulkanExecutionContext& context, const QVRAccelerationStructureDesc& desc,
                               QVRVulkanAccelerationStructure& structure);
void buildTopLevelStructure(QVRVulkanExecutionContext& context, const QVRAccelerationStructureDesc& desc,
                            QVRVulkanAccelerationStructure& structure);

// 0 for handle 0 and for a missing buffer (logged). A buffer whose address
// was given out is never moved by a defragmentation.
uint64_t bufferDeviceAddress(const QVRVulkanDeviceState& state, QVRResourceHandle buffer);

// For tests: the once-per-process messages may be logged again.
void resetAccelerationStructureLogOnce();

} // namespace korvalith::render::vulkan
