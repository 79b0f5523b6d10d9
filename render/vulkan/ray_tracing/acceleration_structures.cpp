/*
 * Creates, updates and destroys ray-tracing acceleration structures by recording commands into the
 * context's current command buffer. Creation runs from the description through a size query, a
 * buffer and structure of that size and a scratch buffer to the build command. What an update
 * needs later, such as flags, sizes, geometries and the instance buffer, stays in the resource's
 * payload, and updates work in place from it. A bottom-level structure must exist before an
 * instance refers to it, because its device address is copied into the instance record. GPU
 * objects are released through the frame's deferred lists.
 */
#include "render/vulkan/ray_tracing/acceleration_structures.h"

#include "render/vulkan/growable_array.h"
#include "render/vulkan/resources/resource_payloads.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace korvalith::render::vulkan {

// findPayload hands the resource's payload back as this struct, so the size listed for the
// resource type has to match.
static_assert(sizeof(QVRVulkanAccelerationStructure) ==
              payloadSizeOf(QVRLayeredResourceType_AccelerationStructure));

namespace {

// Log-once flags for the two update handlers. exchange(true) returns the old value, so of several
// threads only one prints, until resetAccelerationStructureLogOnce clears the flags.
std::atomic<bool> topLevelNotUpdatableLogged{false};
std::atomic<bool> bottomLevelNotUpdatableLogged{false};

constexpr VkBufferUsageFlags storageUsage =
    VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_STORAGE_BIT_KHR | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT; // 0x120000
constexpr VkBufferUsageFlags instanceUsage = VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                                             VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT |
                                             VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_BUILD_INPUT_READ_ONLY_BIT_KHR;
// Storage is 0x100000 + 0x20000; instances are 0x80000 + 0x20000 + 0x2.
static_assert(storageUsage == 0x120000 && instanceUsage == 0xA0002);

// The handlers receive their context as void*. Nothing checks the type, so the caller must pass a
// QVRVulkanExecutionContext.
QVRVulkanExecutionContext& contextOf(void* pointer) { return *static_cast<QVRVulkanExecutionContext*>(pointer); }

// One global memory barrier, no buffer or image barriers.
void globalBarrier(VkCommandBuffer commandBuffer, VkPipelineStageFlags sourceStages,
                   VkPipelineStageFlags destinationStages, VkAccessFlags sourceAccess, VkAccessFlags destinationAccess) {
    // A global barrier is not tied to a resource, so callers name only the stages and accesses on
    // either side of it.
    const VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, sourceAccess, destinationAccess};
    vkCmdPipelineBarrier(commandBuffer, sourceStages, destinationStages, 0, 1, &barrier, 0, nullptr, 0, nullptr);
}

// A device-local buffer; false (both outputs null) when it cannot be made.
bool createDeviceBuffer(const QVRVulkanDeviceState& state, uint64_t size, VkBufferUsageFlags usage, VkBuffer& buffer,
                        VmaAllocation& allocation) {
    buffer = VK_NULL_HANDLE;
    allocation = nullptr;
    // Vulkan does not allow a buffer of size 0, so an empty request counts as a failure.
    if (!size)
        return false;
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = size;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VmaAllocationCreateInfo createInfo{};
    createInfo.usage = VMA_MEMORY_USAGE_GPU_ONLY;
    if (vmaCreateBuffer(state.allocator, &info, &createInfo, &buffer, &allocation, nullptr) == VK_SUCCESS)
        return true;
    buffer = VK_NULL_HANDLE;
    allocation = nullptr;
    return false;
}

// A scratch buffer lives until this submission completes: it goes to the
// slot's deferred lists as soon as it is made. Its address, 0 without one.
VkDeviceAddress scratchBuffer(QVRVulkanExecutionContext& context, uint64_t size) {
    VkBuffer buffer;
    VmaAllocation allocation;
    if (!createDeviceBuffer(*context.state, size, storageUsage, buffer, allocation))
        return 0;
    // The GPU uses the scratch memory when the commands run, after this function has returned, so
    // it cannot be freed here. The buffer and its memory are two handles and need an entry each.
    deferDestroy(context.frame, QVRVulkanDeferredKind_Buffer, reinterpret_cast<uint64_t>(buffer));
    deferDestroy(context.frame, QVRVulkanDeferredKind_Allocation, reinterpret_cast<uint64_t>(allocation));
    const VkBufferDeviceAddressInfo info{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO, nullptr, buffer};
    return vkGetBufferDeviceAddressKHR(context.state->device, &info);
}

VkDeviceAddress addressOf(const QVRVulkanDeviceState& state, VkBuffer buffer) {
    if (!buffer)
        return 0;
    // The query requires a buffer made with the shader-device-address usage, which both usage sets
    // above include.
    const VkBufferDeviceAddressInfo info{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO, nullptr, buffer};
    return vkGetBufferDeviceAddressKHR(state.device, &info);
}

// The device address of a bottom-level structure; 0 for a missing handle
// (logged) or a structure that was never made.
VkDeviceAddress structureAddress(const QVRVulkanDeviceState& state, QVRResourceHandle handle) {
    const auto* bottom =
        findPayload<QVRVulkanAccelerationStructure>(state, handle, QVRLayeredResourceType_AccelerationStructure);
    // Zero is a usable answer: Vulkan treats an instance whose structure reference is 0 as
    // inactive, so a missing structure drops that instance and not the whole build.
    if (!bottom || !bottom->structure)
        return 0;
    const VkAccelerationStructureDeviceAddressInfoKHR info{
        VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_DEVICE_ADDRESS_INFO_KHR, nullptr, bottom->structure};
    return vkGetAccelerationStructureDeviceAddressKHR(state.device, &info);
}

// Copies an instance record's first 56 bytes and puts the bottom-level
// structure's address in the last 8.
void stageInstance(const QVRVulkanDeviceState& state, const QVRAccelerationInstance& record, uint8_t* destination) {
    // 56 + 8 = 64 bytes, the size of VkAccelerationStructureInstanceKHR, whose last field is the
    // 64-bit structure reference. The address is resolved now, so a structure made later is not
    // picked up by this record.
    std::memcpy(destination, record.instance, sizeof record.instance);
    const VkDeviceAddress address = structureAddress(state, record.bottomLevel);
    std::memcpy(destination + sizeof record.instance, &address, sizeof address);
}

void flushStaging(const QVRVulkanExecutionContext& context, const QVRVulkanStagingRange& range) {
    // Host-coherent memory shows CPU writes to the GPU without a flush; other memory must be
    // flushed before submission or the copy may read old bytes. The flush takes
    // range.memoryOffset, the position in the memory, while the copy commands take range.offset,
    // the position in the buffer.
    if (!(memoryTypeFlags(context.state->allocator, range.memoryType) & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT))
        flushMemoryRange(context.state->allocator, range.memoryType, range.memory, range.memoryOffset, range.size);
}

VkAccelerationStructureTypeKHR structureType(uint32_t type) {
    // 0 and 1 equal Vulkan's top-level and bottom-level values. Vulkan's generic type, 2, is
    // refused like the numbers above it.
    if (type <= 1)
        return static_cast<VkAccelerationStructureTypeKHR>(type);
    backendServices().logger->log(QVRLogLevel_Error, enumLogCategory, "invalid acceleeration structure type (%u)",
                                  type);
    return VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR;
}

VkIndexType indexType(uint32_t format) {
    // The accepted numbers match the index size in bytes: 2 for 16-bit, 4 for 32-bit and 0 for
    // geometry without indices. Others are logged and treated as 16-bit.
    switch (format) {
    case 0: return VK_INDEX_TYPE_NONE_KHR;
    case 2: return VK_INDEX_TYPE_UINT16;
    case 4: return VK_INDEX_TYPE_UINT32;
    default:
        backendServices().logger->log(QVRLogLevel_Error, enumLogCategory, "invalid index format (%u)", format);
        return VK_INDEX_TYPE_UINT16;
    }
}

// The description's leading words: type and build flags.
struct DescriptionHead {
    uint32_t type;
    uint32_t buildFlags;
};
// Copying the bytes avoids reading the opaque member through a foreign type, and the assertion
// keeps the two sizes equal.
DescriptionHead headOf(const QVRAccelerationStructureDesc& desc) {
    DescriptionHead head;
    static_assert(sizeof head == sizeof desc.opaque);
    std::memcpy(&head, desc.opaque, sizeof head);
    return head;
}

// Geometry i of a bottom-level build, with device addresses resolved.
// False (logged) for a kind that is neither triangles nor boxes.
bool translateGeometry(const QVRVulkanDeviceState& state, const uint8_t* record,
                       VkAccelerationStructureGeometryKHR& geometry) {
    // The record begins with its kind, which is read on its own before choosing the layout for the
    // rest.
    uint32_t kind;
    std::memcpy(&kind, record, sizeof kind);
    // Resets the whole slot, because the caller offers the same one again after a rejected record.
    geometry = {VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR};
    if (kind == 0) {
        QVRAccelerationTriangles triangles;
        std::memcpy(&triangles, record, sizeof triangles);
        geometry.flags = triangles.flags;
        geometry.geometryType = VK_GEOMETRY_TYPE_TRIANGLES_KHR;
        VkAccelerationStructureGeometryTrianglesDataKHR& data = geometry.geometry.triangles;
        data = {VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_TRIANGLES_DATA_KHR};
        data.vertexFormat = static_cast<VkFormat>(backendServices().pixelFormats->toVkFormat(triangles.vertexFormat));
        // The offset is added into the address, which is why the build ranges carry zero offsets.
        // The index, transform and box data follow the same scheme.
        data.vertexData.deviceAddress = bufferDeviceAddress(state, triangles.vertexBuffer) + triangles.vertexOffset;
        data.vertexStride = triangles.vertexStride;
        data.maxVertex = triangles.maxVertex;
        data.indexType = indexType(triangles.indexFormat);
        data.indexData.deviceAddress = bufferDeviceAddress(state, triangles.indexBuffer) + triangles.indexOffset;
        // Without a transform buffer and with a zero offset the sum is 0, which Vulkan takes as no
        // transform.
        data.transformData.deviceAddress =
            bufferDeviceAddress(state, triangles.transformBuffer) + triangles.transformOffset;
        return true;
    }
    if (kind == 1) {
        QVRAccelerationBoxes boxes;
        std::memcpy(&boxes, record, sizeof boxes);
        geometry.flags = boxes.flags;
        geometry.geometryType = VK_GEOMETRY_TYPE_AABBS_KHR;
        VkAccelerationStructureGeometryAabbsDataKHR& data = geometry.geometry.aabbs;
        data = {VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_AABBS_DATA_KHR};
        data.data.deviceAddress = bufferDeviceAddress(state, boxes.boxBuffer) + boxes.boxOffset;
        data.stride = boxes.boxStride;
        return true;
    }
    backendServices().logger->log(QVRLogLevel_Error, enumLogCategory, "invalid geometry kind (%u)", kind);
    return false;
}

// The payload's three arrays hold `count` elements, reusing their storage.
template <typename T>
bool sizeArray(T*& array, uint32_t count) {
    if (!count) {
        setArrayCount(array, 0);
        return true;
    }
    // Set to 0 before reserving, so a failed call leaves an empty array and not a count that the
    // storage cannot back.
    setArrayCount(array, 0);
    if (!reserveArray(array, count))
        return false;
    setArrayCount(array, count);
    return true;
}

// The structure's buffer, the structure in it, and its build sizes already
// in the payload; false (logged) when the buffer or structure cannot be made.
bool createStructure(const QVRVulkanDeviceState& state, QVRVulkanAccelerationStructure& structure,
                     VkAccelerationStructureTypeKHR type) {
    // Reads structure.sizes, so querySizes has to run first. If the later
    // vkCreateAccelerationStructureKHR fails, the buffer stays in the payload, and
    // destroyAccelerationStructureHandler queues it for release.
    if (!createDeviceBuffer(state, structure.sizes.accelerationStructureSize, storageUsage, structure.buffer,
                            structure.allocation)) {
        logVulkan(QVRLogLevel_Error, "Acceleration structure of %llu bytes cannot be allocated",
                  static_cast<unsigned long long>(structure.sizes.accelerationStructureSize));
        return false;
    }
    VkAccelerationStructureCreateInfoKHR info{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_CREATE_INFO_KHR};
    info.buffer = structure.buffer;
    info.size = structure.sizes.accelerationStructureSize;
    info.type = type;
    if (vkCreateAccelerationStructureKHR(state.device, &info, nullptr, &structure.structure) != VK_SUCCESS)
        structure.structure = VK_NULL_HANDLE;
    return structure.structure != VK_NULL_HANDLE;
}

void querySizes(const QVRVulkanDeviceState& state, const VkAccelerationStructureBuildGeometryInfoKHR& build,
                const uint32_t* maxPrimitiveCounts, QVRVulkanAccelerationStructure& structure) {
    // The size query ignores the source, destination and scratch members, so callers run it before
    // those exist. The result also holds updateScratchSize, which the update handlers use long
    // after creation.
    structure.sizes = {VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_SIZES_INFO_KHR};
    vkGetAccelerationStructureBuildSizesKHR(state.device, VK_ACCELERATION_STRUCTURE_BUILD_TYPE_DEVICE_KHR, &build,
                                            maxPrimitiveCounts, &structure.sizes);
}

// The one geometry of a top-level build: the instance buffer's records.
VkAccelerationStructureGeometryKHR instancesGeometry(const QVRVulkanDeviceState& state,
                                                    const QVRVulkanAccelerationStructure& structure) {
    // Creation and update both use this, so they describe the same buffer in the same way. With
    // arrayOfPointers false, the records themselves lie one after another at the address.
    VkAccelerationStructureGeometryKHR geometry{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR};
    geometry.geometryType = VK_GEOMETRY_TYPE_INSTANCES_KHR;
    geometry.geometry.instances = {VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_INSTANCES_DATA_KHR};
    geometry.geometry.instances.arrayOfPointers = VK_FALSE;
    geometry.geometry.instances.data.deviceAddress = addressOf(state, structure.instanceBuffer);
    return geometry;
}

} // namespace

uint64_t bufferDeviceAddress(const QVRVulkanDeviceState& state, QVRResourceHandle handle) {
    // A null handle stands for an absent input, such as geometry without a transform, and gives 0
    // without a lookup.
    if (!handle)
        return 0;
    const auto* buffer = findPayload<QVRVulkanBuffer>(state, handle, QVRLayeredResourceType_Buffer);
    if (!buffer)
        return 0;
    // Shader records and geometries keep the address for good: the buffer
    // must stay where it is.
    pinAllocation(state.allocator, buffer->allocation);
    return addressOf(state, buffer->buffer);
}

// Fills the payload of an already registered resource. Without ray-tracing support, a record or a
// payload it returns with nothing changed.
void createAccelerationStructureHandler(void* contextPointer, const void* record, QVRResourceHandle handle) {
    QVRVulkanExecutionContext& context = contextOf(contextPointer);
    if (!context.state->rayTracingPipeline || !record)
        return;
    auto* structure = findPayload<QVRVulkanAccelerationStructure>(*context.state, handle,
                                                                  QVRLayeredResourceType_AccelerationStructure);
    if (!structure)
        return;
    const auto& desc = *static_cast<const QVRAccelerationStructureDesc*>(record);
    const DescriptionHead head = headOf(desc);
    structure->buildFlags = head.buildFlags;
    structure->instanceCount = desc.countB;
    // Type 1 is bottom-level and everything else takes the top-level path, where structureType
    // logs a number that is neither: type 7 gives one error and a top-level structure.
    if (head.type == 1)
        buildBottomLevelStructure(context, desc, *structure);
    else
        buildTopLevelStructure(context, desc, *structure);
}

// Translates the geometry records, sizes and creates the structure, then records its build. The
// geometry and range arrays live in the payload and not on the stack, because
// updateBottomLevelStructureHandler passes them to Vulkan again.
void buildBottomLevelStructure(QVRVulkanExecutionContext& context, const QVRAccelerationStructureDesc& desc,
                               QVRVulkanAccelerationStructure& structure) {
    const QVRVulkanDeviceState& state = *context.state;
    // A null record array counts as no geometries, whatever countA says.
    const uint32_t recordCount = desc.recordsA ? desc.countA : 0;
    if (!sizeArray(structure.geometries, recordCount) || !sizeArray(structure.ranges, recordCount) ||
        !sizeArray(structure.rangePointers, recordCount)) {
        logVulkan(QVRLogLevel_Error, "Acceleration structure of %u geometries cannot be described", recordCount);
        return;
    }
    const QVRAllocator& memory = backendAllocator();
    // Only the size query reads these counts, so the array is temporary and is freed right after
    // that call.
    auto* maxCounts =
        recordCount ? static_cast<uint32_t*>(memory.alloc(memory.userData, sizeof(uint32_t) * recordCount, 4)) : nullptr;
    if (recordCount && !maxCounts)
        return;
    // Geometries of unknown kinds are left out: the build has `count`.
    uint32_t count = 0;
    const auto* records = static_cast<const uint8_t*>(desc.recordsA);
    for (uint32_t i = 0; i < recordCount; ++i) {
        // The product is computed in 64 bits, so a large index cannot wrap the offset.
        const uint8_t* record = records + uint64_t{i} * QVRAccelerationRecordSize;
        // count advances only on success, which keeps the accepted geometries packed. With kinds
        // 0, 5 and 1, records 0 and 2 fill slots 0 and 1 and count ends at 2.
        if (!translateGeometry(state, record, structure.geometries[count]))
            continue;
        uint32_t primitiveCount;
        // The primitive count is read 8 bytes into the record for both kinds. It serves as the
        // build's actual count and as the maximum for the size query.
        std::memcpy(&primitiveCount, record + 8, sizeof primitiveCount);
        structure.ranges[count] = {primitiveCount, 0, 0, 0};
        maxCounts[count] = primitiveCount;
        ++count;
    }
    // Shrunk to the accepted geometries, because the update handler takes its geometryCount from
    // the array.
    setArrayCount(structure.geometries, count);
    setArrayCount(structure.ranges, count);
    setArrayCount(structure.rangePointers, count);
    // Done once the arrays have their final size: the pointers lead into ranges, and moving that
    // array would break them. With one build, Vulkan reads the first pointer and takes count
    // consecutive ranges from there.
    for (uint32_t i = 0; i < count; ++i)
        structure.rangePointers[i] = &structure.ranges[i];

    VkAccelerationStructureBuildGeometryInfoKHR build{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR};
    build.type = VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR;
    build.flags = structure.buildFlags;
    build.mode = VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR;
    build.geometryCount = count;
    build.pGeometries = structure.geometries;
    // Needs the type, flags, mode and geometries set above; its result decides the size of both
    // the structure and the scratch buffer.
    querySizes(state, build, maxCounts, structure);
    if (maxCounts)
        memory.free(memory.userData, maxCounts);
    if (!createStructure(state, structure, VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR))
        return;
    const VkDeviceAddress scratch = scratchBuffer(context, structure.sizes.buildScratchSize);
    VkCommandBuffer commandBuffer = currentCommandBuffer(context);
    if (!commandBuffer)
        return;
    // These two members could not be filled in earlier, as the structure and the scratch buffer
    // were made from the queried sizes.
    build.dstAccelerationStructure = structure.structure;
    build.scratchData.deviceAddress = scratch;
    vkCmdBuildAccelerationStructuresKHR(commandBuffer, 1, &build, structure.rangePointers);
    // Top-level builds later in this command buffer read the result.
    globalBarrier(commandBuffer, VK_PIPELINE_STAGE_ACCELERATION_STRUCTURE_BUILD_BIT_KHR,
                  VK_PIPELINE_STAGE_ACCELERATION_STRUCTURE_BUILD_BIT_KHR,
                  VK_ACCESS_ACCELERATION_STRUCTURE_WRITE_BIT_KHR, VK_ACCESS_ACCELERATION_STRUCTURE_READ_BIT_KHR);
}

// Uploads the instance records through staging memory and builds one structure over them. The
// copy, the build and the barriers go into one command buffer, so their order here is the order
// the GPU has to respect.
void buildTopLevelStructure(QVRVulkanExecutionContext& context, const QVRAccelerationStructureDesc& desc,
                            QVRVulkanAccelerationStructure& structure) {
    const QVRVulkanDeviceState& state = *context.state;
    const VkAccelerationStructureTypeKHR type = structureType(headOf(desc).type);
    const uint32_t instanceCount = desc.recordsB ? desc.countB : 0;
    // Replaces the count the handler took from countB: it is 0 when there are no records. Later
    // updates check their slots against this number.
    structure.instanceCount = instanceCount;
    const uint64_t instanceBytes = uint64_t{instanceCount} * QVRAccelerationRecordSize;
    VkCommandBuffer commandBuffer = currentCommandBuffer(context);
    // Without instances no instance buffer or copy is made, and the build still goes ahead with an
    // empty range.
    if (instanceCount &&
        createDeviceBuffer(state, instanceBytes, instanceUsage, structure.instanceBuffer, structure.instanceAllocation)) {
        QVRVulkanStagingRange range;
        allocateStagingRange(context.frame, instanceBytes, 0, &range);
        if (range.mapped && commandBuffer) {
            const auto* instances = static_cast<const QVRAccelerationInstance*>(desc.recordsB);
            auto* staged = static_cast<uint8_t*>(range.mapped);
            for (uint32_t i = 0; i < instanceCount; ++i) {
                QVRAccelerationInstance instance;
                std::memcpy(&instance, instances + i, sizeof instance);
                stageInstance(state, instance, staged + uint64_t{i} * QVRAccelerationRecordSize);
            }
            flushStaging(context, range);
            const VkBufferCopy region{range.offset, 0, instanceBytes};
            vkCmdCopyBuffer(commandBuffer, range.buffer, structure.instanceBuffer, 1, &region);
            // The build reads the instance records, so it has to wait until the copy's writes are
            // visible to it.
            globalBarrier(commandBuffer, VK_PIPELINE_STAGE_TRANSFER_BIT,
                          VK_PIPELINE_STAGE_ACCELERATION_STRUCTURE_BUILD_BIT_KHR, VK_ACCESS_TRANSFER_WRITE_BIT,
                          VK_ACCESS_ACCELERATION_STRUCTURE_READ_BIT_KHR);
        }
    }
    const VkAccelerationStructureGeometryKHR geometry = instancesGeometry(state, structure);
    VkAccelerationStructureBuildGeometryInfoKHR build{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR};
    build.type = type;
    build.flags = structure.buildFlags;
    build.mode = VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR;
    build.geometryCount = 1;
    build.pGeometries = &geometry;
    // There is one geometry, so the instance count is the only entry in the array of maximum
    // counts.
    querySizes(state, build, &instanceCount, structure);
    if (!createStructure(state, structure, type))
        return;
    const VkDeviceAddress scratch = scratchBuffer(context, structure.sizes.buildScratchSize);
    if (!commandBuffer)
        return;
    build.dstAccelerationStructure = structure.structure;
    build.scratchData.deviceAddress = scratch;
    const VkAccelerationStructureBuildRangeInfoKHR range{instanceCount, 0, 0, 0};
    // The build command takes an array of pointers to range arrays; one build with one geometry
    // needs a single element of each. Locals are enough, because Vulkan reads them while the
    // command is recorded.
    const VkAccelerationStructureBuildRangeInfoKHR* ranges = &range;
    vkCmdBuildAccelerationStructuresKHR(commandBuffer, 1, &build, &ranges);
    // Rays traced by later commands must see the finished structure.
    globalBarrier(commandBuffer, VK_PIPELINE_STAGE_ACCELERATION_STRUCTURE_BUILD_BIT_KHR,
                  VK_PIPELINE_STAGE_RAY_TRACING_SHADER_BIT_KHR, VK_ACCESS_ACCELERATION_STRUCTURE_WRITE_BIT_KHR,
                  VK_ACCESS_ACCELERATION_STRUCTURE_READ_BIT_KHR);
}

// Refits a bottom-level structure in place. The geometry descriptions of the creation are reused
// with their device addresses, so changed vertices or boxes have to be in the same buffers when
// the command runs.
void updateBottomLevelStructureHandler(void* contextPointer, const void* record, QVRResourceHandle handle) {
    QVRVulkanExecutionContext& context = contextOf(contextPointer);
    if (!context.state->rayTracingPipeline)
        return;
    // The operation's record is the structure's handle.
    if (record)
        std::memcpy(&handle, record, sizeof handle);
    auto* structure = findPayload<QVRVulkanAccelerationStructure>(*context.state, handle,
                                                                  QVRLayeredResourceType_AccelerationStructure);
    if (!structure)
        return;
    // Vulkan updates a structure only if it was built with this flag. Otherwise the request is
    // dropped, and the message appears once and not at each attempt.
    if (!(structure->buildFlags & VK_BUILD_ACCELERATION_STRUCTURE_ALLOW_UPDATE_BIT_KHR)) {
        if (!bottomLevelNotUpdatableLogged.exchange(true))
            logVulkan(QVRLogLevel_Error, "BLAS is not updatable");
        return;
    }
    // Nothing to update when creation did not get as far as the structure, or after it was
    // destroyed.
    if (!structure->structure)
        return;
    // updateScratchSize comes from the size query at creation; an update can need a different
    // amount than a full build.
    const VkDeviceAddress scratch = scratchBuffer(context, structure->sizes.updateScratchSize);
    VkCommandBuffer commandBuffer = currentCommandBuffer(context);
    if (!commandBuffer)
        return;
    // Rays traced earlier must finish reading before the update overwrites the structure.
    globalBarrier(commandBuffer, VK_PIPELINE_STAGE_RAY_TRACING_SHADER_BIT_KHR,
                  VK_PIPELINE_STAGE_ACCELERATION_STRUCTURE_BUILD_BIT_KHR, VK_ACCESS_ACCELERATION_STRUCTURE_READ_BIT_KHR,
                  VK_ACCESS_ACCELERATION_STRUCTURE_WRITE_BIT_KHR);
    VkAccelerationStructureBuildGeometryInfoKHR build{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR};
    build.type = VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR;
    build.flags = structure->buildFlags;
    build.mode = VK_BUILD_ACCELERATION_STRUCTURE_MODE_UPDATE_KHR;
    // Source and destination are the same, so the structure keeps its device address, and instance
    // records that hold it need no change.
    build.srcAccelerationStructure = structure->structure;
    build.dstAccelerationStructure = structure->structure;
    build.geometryCount = arrayCount(structure->geometries);
    build.pGeometries = structure->geometries;
    build.scratchData.deviceAddress = scratch;
    // An update must keep the geometry and primitive counts of the original build, so the stored
    // ranges are passed again unchanged.
    vkCmdBuildAccelerationStructuresKHR(commandBuffer, 1, &build, structure->rangePointers);
    globalBarrier(commandBuffer, VK_PIPELINE_STAGE_ACCELERATION_STRUCTURE_BUILD_BIT_KHR,
                  VK_PIPELINE_STAGE_RAY_TRACING_SHADER_BIT_KHR, VK_ACCESS_ACCELERATION_STRUCTURE_WRITE_BIT_KHR,
                  VK_ACCESS_ACCELERATION_STRUCTURE_READ_BIT_KHR);
}

// The structure's handle comes from the record, and the handle parameter is ignored. The update is
// sparse: each record names the slot it replaces, and the other slots keep what they held.
void updateTopLevelStructureHandler(void* contextPointer, const void* record, QVRResourceHandle) {
    QVRVulkanExecutionContext& context = contextOf(contextPointer);
    if (!context.state->rayTracingPipeline || !record)
        return;
    const QVRVulkanDeviceState& state = *context.state;
    const auto& update = *static_cast<const QVRTopLevelUpdate*>(record);
    auto* structure = findPayload<QVRVulkanAccelerationStructure>(state, update.opaque,
                                                                  QVRLayeredResourceType_AccelerationStructure);
    if (!structure)
        return;
    if (!(structure->buildFlags & VK_BUILD_ACCELERATION_STRUCTURE_ALLOW_UPDATE_BIT_KHR)) {
        if (!topLevelNotUpdatableLogged.exchange(true))
            logVulkan(QVRLogLevel_Error, "TLAS is not updatable");
        return;
    }
    VkCommandBuffer commandBuffer = currentCommandBuffer(context);
    if (!structure->structure || !commandBuffer)
        return;
    // First of a chain of barriers: earlier traces finish, then the copy writes the instance
    // buffer, then the build reads it.
    globalBarrier(commandBuffer, VK_PIPELINE_STAGE_RAY_TRACING_SHADER_BIT_KHR, VK_PIPELINE_STAGE_TRANSFER_BIT,
                  VK_ACCESS_ACCELERATION_STRUCTURE_READ_BIT_KHR, VK_ACCESS_TRANSFER_WRITE_BIT);
    // With a null instance array no record is copied, but the structure is still updated from the
    // instance buffer as it stands.
    const uint32_t recordCount = update.instances ? update.instanceCount : 0;
    QVRVulkanStagingRange range{};
    allocateStagingRange(context.frame, uint64_t{recordCount} * QVRAccelerationRecordSize, 0, &range);
    if (range.mapped && structure->instanceBuffer) {
        const auto* records = static_cast<const QVRAccelerationInstance*>(update.instances);
        auto* staged = static_cast<uint8_t*>(range.mapped);
        // Regions are collected here so that up to instanceCopyBatch records share one copy
        // command.
        VkBufferCopy regions[instanceCopyBatch];
        uint32_t batched = 0;
        for (uint32_t i = 0; i < recordCount; ++i) {
            QVRAccelerationInstance instance;
            std::memcpy(&instance, records + i, sizeof instance);
            // A slot beyond the instances of the creation lies outside the
            // instance buffer.
            if (instance.slot >= structure->instanceCount) {
                logVulkan(QVRLogLevel_Error, "TLAS update record %u: instance slot %u is beyond the %u instances", i,
                          instance.slot, structure->instanceCount);
                continue;
            }
            // Staging is filled by record number, the instance buffer by slot. Records for slots
            // 5, 0 and 9 have staging positions 0, 1 and 2; in a structure of 8 instances the
            // first two are copied and the third is skipped, which leaves position 2 unused.
            const uint64_t offset = uint64_t{i} * QVRAccelerationRecordSize;
            stageInstance(state, instance, staged + offset);
            regions[batched++] = {range.offset + offset, uint64_t{instance.slot} * QVRAccelerationRecordSize,
                                  QVRAccelerationRecordSize};
            // The array can be reused at once, because vkCmdCopyBuffer reads its regions during
            // the call.
            if (batched == instanceCopyBatch) {
                vkCmdCopyBuffer(commandBuffer, range.buffer, structure->instanceBuffer, batched, regions);
                batched = 0;
            }
        }
        // Records what is left of the last batch. The test matters because Vulkan does not accept
        // a copy with zero regions.
        if (batched)
            vkCmdCopyBuffer(commandBuffer, range.buffer, structure->instanceBuffer, batched, regions);
        // Flushing after the copies are recorded is early enough, since they read the staging
        // memory only when the submission runs.
        flushStaging(context, range);
    }
    globalBarrier(commandBuffer, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_ACCELERATION_STRUCTURE_BUILD_BIT_KHR,
                  VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_ACCELERATION_STRUCTURE_READ_BIT_KHR);
    const VkDeviceAddress scratch = scratchBuffer(context, structure->sizes.updateScratchSize);
    // Separate from the copy's barrier, this one protects the structure itself, which earlier
    // shaders read and the update now writes.
    globalBarrier(commandBuffer, VK_PIPELINE_STAGE_RAY_TRACING_SHADER_BIT_KHR,
                  VK_PIPELINE_STAGE_ACCELERATION_STRUCTURE_BUILD_BIT_KHR, VK_ACCESS_ACCELERATION_STRUCTURE_READ_BIT_KHR,
                  VK_ACCESS_ACCELERATION_STRUCTURE_WRITE_BIT_KHR);
    const VkAccelerationStructureGeometryKHR geometry = instancesGeometry(state, *structure);
    VkAccelerationStructureBuildGeometryInfoKHR build{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR};
    build.type = VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR;
    build.flags = structure->buildFlags;
    build.mode = VK_BUILD_ACCELERATION_STRUCTURE_MODE_UPDATE_KHR;
    build.srcAccelerationStructure = structure->structure;
    build.dstAccelerationStructure = structure->structure;
    build.geometryCount = 1;
    build.pGeometries = &geometry;
    build.scratchData.deviceAddress = scratch;
    // The count from creation and not the number of records, since an update must keep the
    // original primitive count: 2 changed records in a structure of 8 instances still give 8.
    const VkAccelerationStructureBuildRangeInfoKHR buildRange{structure->instanceCount, 0, 0, 0};
    const VkAccelerationStructureBuildRangeInfoKHR* ranges = &buildRange;
    vkCmdBuildAccelerationStructuresKHR(commandBuffer, 1, &build, &ranges);
    globalBarrier(commandBuffer, VK_PIPELINE_STAGE_ACCELERATION_STRUCTURE_BUILD_BIT_KHR,
                  VK_PIPELINE_STAGE_RAY_TRACING_SHADER_BIT_KHR, VK_ACCESS_ACCELERATION_STRUCTURE_WRITE_BIT_KHR,
                  VK_ACCESS_ACCELERATION_STRUCTURE_READ_BIT_KHR);
}

// The GPU objects are only queued, because recorded or submitted commands may still use them. The
// arrays are released at once: Vulkan read them while the build was recorded.
void destroyAccelerationStructureHandler(void* contextPointer, const void*, QVRResourceHandle handle) {
    QVRVulkanExecutionContext& context = contextOf(contextPointer);
    if (!context.state->rayTracingPipeline)
        return;
    auto* structure = findPayload<QVRVulkanAccelerationStructure>(*context.state, handle,
                                                                  QVRLayeredResourceType_AccelerationStructure);
    if (!structure)
        return;
    QVRVulkanFrameContext* frame = context.frame;
    // The structure is queued ahead of the buffer it lives in, followed by that buffer's memory.
    deferDestroy(frame, QVRVulkanDeferredKind_AccelerationStructure, reinterpret_cast<uint64_t>(structure->structure));
    deferDestroy(frame, QVRVulkanDeferredKind_Buffer, reinterpret_cast<uint64_t>(structure->buffer));
    deferDestroy(frame, QVRVulkanDeferredKind_Allocation, reinterpret_cast<uint64_t>(structure->allocation));
    deferDestroy(frame, QVRVulkanDeferredKind_Buffer, reinterpret_cast<uint64_t>(structure->instanceBuffer));
    deferDestroy(frame, QVRVulkanDeferredKind_Allocation, reinterpret_cast<uint64_t>(structure->instanceAllocation));
    // Cleared handles keep the same objects from being queued twice, and the null structure makes
    // a later update return early.
    structure->structure = VK_NULL_HANDLE;
    structure->buffer = VK_NULL_HANDLE;
    structure->allocation = nullptr;
    structure->instanceBuffer = VK_NULL_HANDLE;
    structure->instanceAllocation = nullptr;
    releaseArray(structure->geometries);
    releaseArray(structure->ranges);
    releaseArray(structure->rangePointers);
}

// Lets each of the two messages be printed once more.
void resetAccelerationStructureLogOnce() {
    topLevelNotUpdatableLogged = false;
    bottomLevelNotUpdatableLogged = false;
}

} // namespace korvalith::render::vulkan
