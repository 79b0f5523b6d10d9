/*
 * Builds the buffer that ray dispatches read to find their shaders, and queues it for destruction
 * later. Creation fetches the pipeline's group handles into a temporary array, sizes the regions
 * from the record counts and the largest inline data, and creates a GPU-only buffer. It then
 * writes the records into a staging range and records a copy and a barrier into the current
 * command buffer. The table payload in the device's layer carries the buffer, allocation and
 * region addresses from creation to destruction. The pipeline must exist before the table, and so
 * must each buffer that a patch names, because addresses are resolved while the records are
 * written.
 */
#include "render/vulkan/ray_tracing/shader_binding_tables.h"

#include "render/vulkan/growable_array.h"
#include "render/vulkan/pipelines/pipeline_variants.h"
#include "render/vulkan/ray_tracing/acceleration_structures.h"
#include "render/vulkan/resources/resource_payloads.h"

#include <algorithm>
#include <cstring>

namespace korvalith::render::vulkan {

// The payload lives in layer storage sized per resource type, so a field added to the struct must
// be matched there.
static_assert(sizeof(QVRVulkanShaderBindingTable) == payloadSizeOf(QVRLayeredResourceType_ShaderBindingTable));

namespace {

// The staging copy needs the transfer bit, the regions need the binding-table bit, and
// vkGetBufferDeviceAddressKHR is valid only for a buffer created with the device-address bit.
constexpr VkBufferUsageFlags tableUsage = VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                                          VK_BUFFER_USAGE_SHADER_BINDING_TABLE_BIT_KHR |
                                          VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
static_assert(tableUsage == 0x20402);

// Rounds up by division, so the alignment need not be a power of two: 52 at 32 gives (52 + 31) /
// 32 * 32 = 64. An alignment of 0 or 1 returns the value unchanged, which also avoids dividing by
// zero.
uint64_t alignUp(uint64_t value, uint32_t alignment) {
    return alignment > 1 ? (value + alignment - 1) / alignment * alignment : value;
}

// The description's records, region by region: a ray-generation or miss
// record is a pointer to its description, a hit record names its group.
struct TableRecords {
    uint32_t counts[3];
    const uint64_t* pointers[2];
    const QVRShaderHitRecord* hits;

    // Accepts regions 0 to 2 only, since pointers has no entry beyond the miss region. The result
    // may be null; both users of it treat that as a record without inline data.
    const QVRShaderRecordDesc* record(uint32_t region, uint32_t i) const {
        if (region == ShaderBindingRegion_Hit)
            return hits[i].record;
        return reinterpret_cast<const QVRShaderRecordDesc*>(static_cast<uintptr_t>(pointers[region][i]));
    }
};

// A null array counts as empty whatever its stated count, so later loops over counts never index a
// null pointer.
TableRecords recordsOf(const QVRShaderBindingTableDesc& desc) {
    TableRecords records{{desc.valuesA ? desc.countA : 0, desc.valuesB ? desc.countB : 0, desc.recordsC ? desc.countC : 0},
                         {desc.valuesA, desc.valuesB},
                         static_cast<const QVRShaderHitRecord*>(desc.recordsC)};
    return records;
}

// The pipeline's ray-tracing variant (no vertex input, state block 0, no
// render pass: what TraceRays binds) and its group handles.
bool fetchGroupHandles(QVRVulkanExecutionContext& context, QVRResourceHandle handle, const QVRVulkanPipeline& pipeline,
                       uint64_t bytes, uint8_t* handles) {
    // Group handles belong to one VkPipeline object, so these key values must stay the same as
    // those used when the pipeline is bound for tracing, or the table would hold handles of
    // another variant.
    const VkPipeline variant = getPipelineVariant(
        context, handle, pipeline, pipelineVariantHash(handle, 0, 0, VK_NULL_HANDLE), {VK_NULL_HANDLE, 0, 1});
    if (!variant) {
        logVulkan(QVRLogLevel_Error, "Shader binding table: pipeline %x has no ray-tracing variant", handle);
        return false;
    }
    if (bytes)
        vkGetRayTracingShaderGroupHandlesKHR(context.state->device, variant, 0, pipeline.groupCount, bytes, handles);
    return true;
}

// The group's handle, or zeros (logged) for a group the pipeline lacks.
void writeGroupHandle(uint8_t* destination, const uint8_t* handles, uint32_t group, uint32_t groupCount,
                      uint32_t handleSize) {
    // UINT32_MAX, passed for a wrapped hit group, can never be below groupCount and so takes the
    // zero path. The zeros matter because the staging bytes are not cleared beforehand.
    if (group < groupCount) {
        std::memcpy(destination, handles + uint64_t{group} * handleSize, handleSize);
        return;
    }
    std::memset(destination, 0, handleSize);
    logVulkan(QVRLogLevel_Error, "Shader binding table record names group %u of a pipeline with %u groups", group,
              groupCount);
}

// The records of all three regions into the staging bytes.
void writeRecords(QVRVulkanExecutionContext& context, const TableRecords& records,
                  const QVRShaderBindingTableLayout& layout, const uint8_t* handles, uint32_t groupCount,
                  uint32_t handleSize, uint8_t* staged) {
    // Groups are numbered across regions in the order ray generation, miss, hit. With one
    // ray-generation and two miss records, the misses take groups 1 and 2, and a hit record with
    // hitGroup 0 takes group 3. Several hit records may share a group.
    uint32_t firstGroup = 0;
    for (uint32_t region = 0; region < 3; ++region) {
        for (uint32_t i = 0; i < records.counts[region]; ++i) {
            uint8_t* destination = staged + layout.offsets[region] + i * layout.strides[region];
            // The sum is 32-bit: with firstGroup 3, a hitGroup of 0xFFFFFFFE would give 1, a
            // ray-generation or miss group. A sum below firstGroup reveals the wrap.
            const uint32_t group = firstGroup + (region == ShaderBindingRegion_Hit ? records.hits[i].hitGroup : i);
            // A hit group far out of range must not wrap onto a real group.
            const bool wrapped = region == ShaderBindingRegion_Hit && group < firstGroup;
            writeGroupHandle(destination, handles, wrapped ? UINT32_MAX : group, groupCount, handleSize);
            writeShaderRecords(context, destination + handleSize, records.record(region, i));
        }
        // Advances by records, not by pipeline groups, so the description has to list the
        // ray-generation and miss records in the pipeline's own group order.
        firstGroup += records.counts[region];
    }
}

} // namespace

QVRShaderBindingTableLayout shaderBindingTableLayout(uint32_t handleSize, uint32_t handleAlignment,
                                                     uint32_t baseAlignment, const uint32_t recordCounts[3],
                                                     const uint32_t largestInline[3]) {
    // With 32-byte handles, alignments 32 and 64, counts 1, 2, 3 and largest inline sizes 0, 8,
    // 40, the strides are 32, 64 and 96. The padded region sizes are 64, 128 and 320, so the
    // offsets are 0, 64 and 192 and the total is 512.
    QVRShaderBindingTableLayout layout{};
    for (uint32_t region = 0; region < 3; ++region) {
        layout.strides[region] = alignUp(uint64_t{handleSize} + largestInline[region], handleAlignment);
        layout.offsets[region] = layout.total;
        layout.total += alignUp(recordCounts[region] * layout.strides[region], baseAlignment);
    }
    return layout;
}

uint32_t shaderRecordInlineSize(const QVRShaderRecordDesc* record) {
    return record ? arrayCount(record->bytes) : 0;
}

void writeShaderRecords(QVRVulkanExecutionContext& context, uint8_t* destination, const QVRShaderRecordDesc* record) {
    if (!record)
        return;
    const uint32_t size = shaderRecordInlineSize(record);
    // The inline bytes go first because patches overwrite parts of them.
    if (size)
        std::memcpy(destination, record->bytes, size);
    for (uint32_t i = 0; i < arrayCount(record->patches); ++i) {
        const QVRShaderRecordPatch& patch = record->patches[i];
        // Widened to 64 bits so that an offset near UINT32_MAX cannot wrap past the test. With 16
        // inline bytes, offset 8 is the last accepted; offset 9 would end at 17.
        if (uint64_t{patch.offset} + sizeof(uint64_t) > size) {
            logVulkan(QVRLogLevel_Error, "Shader record patch at byte %u lies outside its %u bytes", patch.offset,
                      size);
            continue;
        }
        const uint64_t address = bufferDeviceAddress(*context.state, patch.buffer) + patch.addend;
        // Copied bytewise, since a patch offset need not be a multiple of 8.
        std::memcpy(destination + patch.offset, &address, sizeof address);
    }
}

void createShaderBindingTableHandler(void* contextPointer, const void* record, QVRResourceHandle handle) {
    auto& context = *static_cast<QVRVulkanExecutionContext*>(contextPointer);
    const QVRVulkanDeviceState& state = *context.state;
    if (!state.rayTracingPipeline || !record)
        return;
    const auto& desc = *static_cast<const QVRShaderBindingTableDesc*>(record);
    auto* table = findPayload<QVRVulkanShaderBindingTable>(state, handle, QVRLayeredResourceType_ShaderBindingTable);
    if (!table)
        return;
    const auto* pipeline = findPayload<QVRVulkanPipeline>(state, desc.opaque, QVRLayeredResourceType_Pipeline);
    if (!pipeline)
        return;
    const VkPhysicalDeviceRayTracingPipelinePropertiesKHR& properties = state.adapter->rayTracingProperties;
    const uint32_t handleSize = properties.shaderGroupHandleSize;
    const uint32_t groupCount = pipeline->groupCount;
    const uint64_t handleBytes = uint64_t{groupCount} * handleSize;
    const QVRAllocator& memory = backendAllocator();
    // A pipeline without groups leaves handles null without counting as a failed allocation.
    auto* handles = handleBytes ? static_cast<uint8_t*>(memory.alloc(memory.userData, handleBytes, 16)) : nullptr;
    if (handleBytes && !handles)
        return;
    // Frees the handle array on every return below; the array has to last until writeRecords has
    // copied from it.
    struct HandleRelease {
        const QVRAllocator& memory;
        uint8_t* handles;
        ~HandleRelease() {
            if (handles)
                memory.free(memory.userData, handles);
        }
    } const release{memory, handles};
    if (!fetchGroupHandles(context, desc.opaque, *pipeline, handleBytes, handles))
        return;

    const TableRecords records = recordsOf(desc);
    uint32_t largestInline[3] = {0, 0, 0};
    // All records of a region share one stride, so its largest inline block sets the size for each
    // of them.
    for (uint32_t region = 0; region < 3; ++region)
        for (uint32_t i = 0; i < records.counts[region]; ++i)
            largestInline[region] = std::max(largestInline[region], shaderRecordInlineSize(records.record(region, i)));
    const QVRShaderBindingTableLayout layout = shaderBindingTableLayout(
        handleSize, properties.shaderGroupHandleAlignment, properties.shaderGroupBaseAlignment, records.counts,
        largestInline);
    // Without any records there is nothing to store, and Vulkan forbids a buffer of size zero.
    if (!layout.total)
        return;

    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = layout.total;
    info.usage = tableUsage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VmaAllocationCreateInfo createInfo{};
    createInfo.usage = VMA_MEMORY_USAGE_GPU_ONLY;
    if (vmaCreateBuffer(state.allocator, &info, &createInfo, &table->buffer, &table->allocation, nullptr) !=
        VK_SUCCESS) {
        // Leaves the payload with null handles after a failure, so no later use sees a
        // half-created buffer.
        table->buffer = VK_NULL_HANDLE;
        table->allocation = nullptr;
        logVulkan(QVRLogLevel_Error, "Shader binding table of %llu bytes cannot be allocated",
                  static_cast<unsigned long long>(layout.total));
        return;
    }
    const VkBufferDeviceAddressInfo addressInfo{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO, nullptr, table->buffer};
    const VkDeviceAddress address = vkGetBufferDeviceAddressKHR(state.device, &addressInfo);
    // The order in each entry is device address, stride, size. The callable entry, index 3, is not
    // touched here.
    for (uint32_t region = 0; region < 3; ++region)
        table->regions[region] = {address + layout.offsets[region], layout.strides[region], layout.strides[region]};

    QVRVulkanStagingRange range{};
    allocateStagingRange(context.frame, layout.total, 1, &range);
    VkCommandBuffer commandBuffer = currentCommandBuffer(context);
    if (!range.mapped || !commandBuffer)
        return;
    writeRecords(context, records, layout, handles, groupCount, handleSize, static_cast<uint8_t*>(range.mapped));
    // Host writes to non-coherent memory reach the device only after a flush, which therefore has
    // to follow writeRecords.
    if (!(memoryTypeFlags(state.allocator, range.memoryType) & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT))
        flushMemoryRange(state.allocator, range.memoryType, range.memory, range.memoryOffset, range.size);
    const VkBufferCopy region{range.offset, 0, layout.total};
    vkCmdCopyBuffer(commandBuffer, range.buffer, table->buffer, 1, &region);
    // Makes the copied bytes visible to later trace commands, whose binding-table fetches count as
    // shader reads in the ray-tracing stage.
    const VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_TRANSFER_WRITE_BIT,
                                  VK_ACCESS_SHADER_READ_BIT};
    vkCmdPipelineBarrier(commandBuffer, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_RAY_TRACING_SHADER_BIT_KHR, 0,
                         1, &barrier, 0, nullptr, 0, nullptr);
}

void destroyShaderBindingTableHandler(void* contextPointer, const void*, QVRResourceHandle handle) {
    auto& context = *static_cast<QVRVulkanExecutionContext*>(contextPointer);
    if (!context.state->rayTracingPipeline)
        return;
    auto* table =
        findPayload<QVRVulkanShaderBindingTable>(*context.state, handle, QVRLayeredResourceType_ShaderBindingTable);
    if (!table)
        return;
    // Frames already submitted may still read the table, so the buffer and its memory are handed
    // to the frame's deferred list instead of being destroyed here.
    deferDestroy(context.frame, QVRVulkanDeferredKind_Buffer, reinterpret_cast<uint64_t>(table->buffer));
    deferDestroy(context.frame, QVRVulkanDeferredKind_Allocation, reinterpret_cast<uint64_t>(table->allocation));
    // Ownership has passed to the deferred list; clearing the fields keeps the payload from naming
    // handles that are about to die.
    table->buffer = VK_NULL_HANDLE;
    table->allocation = nullptr;
}

} // namespace korvalith::render::vulkan
