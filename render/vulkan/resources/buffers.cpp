/*
 * Creates buffers from recorded descriptions, fills them with initial data and retires them.
 * createBufferHandler turns usage flags into Vulkan usage and an alignment, rounds the size up,
 * stores both in the payload, then gets memory and finally uploads; the upload relies on the
 * stored size and on a valid VkBuffer. Copies go into the current command buffer, and their later
 * readers are added to the context's accumulated masks. destroyBufferHandler hands the Vulkan
 * objects to the frame's deferred destruction instead of destroying them at once.
 */
#include "render/vulkan/resources/buffers.h"

#include "render/vulkan/growable_array.h"
#include "render/vulkan/resources/barriers.h"
#include "render/vulkan/resources/creation_extensions.h"
#include "render/vulkan/resources/resource_payloads.h"
#include "render/vulkan/resources/staging_allocator.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace korvalith::render::vulkan {

namespace {

std::atomic<bool> poolSetLogged{false};

// The member pointer selects which device limit gives the alignment, so one table serves every
// adapter.
struct UsageRow {
    uint32_t flag;
    VkBufferUsageFlags usage;
    uint64_t VkPhysicalDeviceLimits::*alignment; // null: no alignment
};

// Row order matters: bufferUsage lets a later matching row replace the alignment of an earlier
// one. Flags 0x4 and 0x8 together end with the storage-buffer alignment, while the usage bits of
// both are kept.
constexpr UsageRow usageRows[] = {
    {0x4, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, &VkPhysicalDeviceLimits::minUniformBufferOffsetAlignment},
    {0x1, VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT, &VkPhysicalDeviceLimits::minTexelBufferOffsetAlignment},
    {0x2, VK_BUFFER_USAGE_STORAGE_TEXEL_BUFFER_BIT, &VkPhysicalDeviceLimits::minTexelBufferOffsetAlignment},
    {0x8, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, &VkPhysicalDeviceLimits::minStorageBufferOffsetAlignment},
    {0x20, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, nullptr},
    {0x10, VK_BUFFER_USAGE_INDEX_BUFFER_BIT, nullptr},
    {0x40, VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT, nullptr},
};

// The flags are the first bytes of the opaque block; memcpy reads them without asking for
// alignment or breaking aliasing rules.
uint32_t usageFlagsOf(const QVRBufferDesc& desc) {
    uint32_t flags;
    std::memcpy(&flags, desc.opaque, sizeof flags);
    return flags;
}

// One region from the staging range (or allocation) to the new buffer.
struct BufferUpload {
    VkBuffer source;
    uint64_t sourceOffset;
    uint64_t size;
    // The resource state in which the data is read next, passed on to accumulateUpdateState.
    uint64_t after;
};

// Types 0 and 1 are copied into a staging range of the frame; a type-0
// entry shorter or longer than the buffer copies what both hold.
bool stageInitialData(QVRVulkanExecutionContext& context, const QVRBufferDesc& desc, uint64_t alignedSize,
                      BufferUpload& upload) {
    // The kinds are tried in a fixed order and the first one present decides. If its data is
    // unusable the result is false, without a look at the other kinds.
    const QVRCreateExtension* chain = desc.extensions;
    QVRVulkanStagingRange range;
    if (auto* plain = findExtension<QVRInitialDataExtension>(chain, CreateExtension_InitialData)) {
        const uint64_t size = std::min(plain->size, desc.size);
        if (!size || !plain->data)
            return false;
        // The range has the buffer's aligned size, which is at least desc.size, so the clipped
        // copy below fits in it.
        allocateStagingRange(context.frame, alignedSize, 0, &range);
        if (!range.mapped)
            return false;
        std::memcpy(range.mapped, plain->data, size);
        upload = {range.buffer, range.offset, size, plain->after};
        return true;
    }
    if (auto* rows = findExtension<QVRStridedInitialDataExtension>(chain, CreateExtension_StridedInitialData)) {
        // Widened to 64 bits before multiplying, since two 32-bit factors can overflow. Unlike
        // plain data, rows that exceed the buffer are refused, not clipped.
        const uint64_t size = uint64_t{rows->rowCount} * rows->rowSize;
        if (!size || size > desc.size || !rows->data)
            return false;
        allocateStagingRange(context.frame, alignedSize, 0, &range);
        if (!range.mapped)
            return false;
        // Source rows lie rowStride apart, while the staging copy is packed. With rowSize 12,
        // rowStride 16 and 3 rows, the reads start at 0, 16 and 32 past the offset, the writes at
        // 0, 12 and 24, and the size is 36. The stride is signed: a negative one walks backwards
        // from the first row.
        const auto* source = static_cast<const uint8_t*>(rows->data) + rows->offset;
        for (uint32_t row = 0; row < rows->rowCount; ++row)
            std::memcpy(static_cast<uint8_t*>(range.mapped) + uint64_t{row} * rows->rowSize,
                        source + int64_t{row} * rows->rowStride, rows->rowSize);
        upload = {range.buffer, range.offset, size, rows->after};
        return true;
    }
    // This data already lies in staging memory, so nothing is copied on the CPU; the region points
    // at it, and value carries the state after the upload.
    if (auto* staged = findExtension<QVRInitialData>(chain, CreateExtension_StagedInitialData)) {
        const uint64_t size = std::min(staged->size, desc.size);
        if (!size || !stagingHolds(staged->staging, staged->offset, size))
            return false;
        upload = {staged->staging->buffer, staged->offset, size, staged->value};
        return true;
    }
    return false;
}

// Asked separately from stageInitialData so that a buffer without initial data stays silent, while
// data that is present but unusable is logged.
bool hasInitialData(const QVRCreateExtension* chain) {
    return findExtension(chain, CreateExtension_InitialData) ||
           findExtension(chain, CreateExtension_StridedInitialData) ||
           findExtension(chain, CreateExtension_StagedInitialData);
}

void uploadInitialData(QVRVulkanExecutionContext& context, const QVRBufferDesc& desc, QVRVulkanBuffer& buffer) {
    if (!hasInitialData(desc.extensions))
        return;
    BufferUpload upload;
    // On failure the buffer itself stays valid, with undefined contents.
    if (!stageInitialData(context, desc, buffer.size, upload)) {
        logVulkan(QVRLogLevel_Error, "unexpected buffer data");
        return;
    }
    VkCommandBuffer commandBuffer = currentCommandBuffer(context);
    if (!commandBuffer)
        return;
    accumulateUpdateState(context, upload.after);
    const VkBufferCopy region{upload.sourceOffset, 0, upload.size};
    vkCmdCopyBuffer(commandBuffer, upload.source, buffer.buffer, 1, &region);
}

bool createBufferMemory(QVRVulkanExecutionContext& context, const QVRBufferDesc& desc,
                        const VkBufferCreateInfo& info, QVRVulkanBuffer& buffer) {
    const QVRCreateExtension* chain = desc.extensions;
    // An imported VkBuffer is adopted without any allocation. NotOwned makes destroyBufferHandler
    // leave it to its owner.
    if (auto* interop = findExtension<QVRInteropExtension>(chain, CreateExtension_Interop)) {
        if (interop->kind != 0) {
            logVulkan(QVRLogLevel_Error, "Selected interop resource type is not supported");
            return false;
        }
        buffer.buffer = reinterpret_cast<VkBuffer>(interop->object);
        buffer.flags |= QVRVulkanResourceFlag_NotOwned;
        return true;
    }
    auto* host = findExtension<QVRHostAccessExtension>(chain, CreateExtension_HostAccess);
    static constexpr VmaMemoryUsage hostUsages[] = {VMA_MEMORY_USAGE_CPU_ONLY, VMA_MEMORY_USAGE_CPU_TO_GPU,
                                                    VMA_MEMORY_USAGE_GPU_TO_CPU};
    // A missing extension or a mode past the table gives GPU-only, unmapped memory; mode 1, for
    // example, gives CPU_TO_GPU memory that stays mapped.
    const bool mapped = host && host->mode < std::size(hostUsages);
    VmaAllocationCreateInfo createInfo{};
    createInfo.usage = mapped ? hostUsages[host->mode] : VMA_MEMORY_USAGE_GPU_ONLY;
    createInfo.flags = mapped ? VmaAllocationCreateFlags{VMA_ALLOCATION_CREATE_MAPPED_BIT} : 0u;
    VmaAllocationInfo allocationInfo;
    if (vmaCreateBuffer(context.state->allocator, &info, &createInfo, &buffer.buffer, &buffer.allocation,
                        &allocationInfo) != VK_SUCCESS) {
        // Both handles are reset so that the payload keeps nothing from the failed call.
        buffer.buffer = VK_NULL_HANDLE;
        buffer.allocation = nullptr;
        logVulkan(QVRLogLevel_Error, "Buffer creation failed");
        return false;
    }
    // Links the allocation back to its payload. destroyBufferHandler clears the link, because the
    // allocation outlives the payload until its deferred destruction.
    vmaSetAllocationUserData(context.state->allocator, buffer.allocation, &buffer);
    const uint32_t slot = context.state->deviceSlot;
    if (mapped && slot < QVRMaxDevices && host->mapped[slot])
        *host->mapped[slot] = allocationInfo.pMappedData;
    return true;
}

} // namespace

// Sets of the buffer's dynamic-uniform map go back to their pool set only
// once the slot's submissions are finished: a set handed out again sooner
// could be rewritten while this submission still reads it.
void releaseDynamicUniformSets(QVRVulkanExecutionContext& context, QVRVulkanBuffer& buffer) {
    QVRVulkanDynamicUniformSets& map = buffer.dynamicUniformSets;
    if (!map.keys)
        return;
    const uint32_t poolSet = context.state->dynamicUniformPoolSet;
    // The low 24 bits are the pool set's index, and index 0 names none; then there is nowhere to
    // return the sets, and just the map is dropped.
    if (poolSet & 0xFFFFFF) {
        for (uint32_t i = 0; i < map.capacity; ++i)
            if (map.keys[i] != emptyDynamicUniformKey)
                addPoolSetDescriptorRelease(context.frame, context.state, poolSet, map.sets[i]);
    } else if (!poolSetLogged.exchange(true)) {
        logVulkan(QVRLogLevel_Error, "Access to an invalid descriptor pool handle");
    }
    std::free(map.keys);
    // With keys null again, a second call returns at once.
    map = {};
}

QVRVulkanBufferUsage bufferUsage(const QVRVulkanDeviceState& state, uint32_t flags) {
    // Both transfer usages are set whatever the flags, as uploads and buffer updates copy into the
    // buffer. Alignment 1 leaves the size unchanged.
    QVRVulkanBufferUsage result{VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, 1};
    const VkPhysicalDeviceLimits& limits = state.adapter->properties.properties.limits;
    for (const UsageRow& row : usageRows) {
        if (!(flags & row.flag))
            continue;
        result.usage |= row.usage;
        // At least 1, because createBufferHandler divides by the alignment.
        if (row.alignment)
            result.alignment = std::max<uint64_t>(limits.*row.alignment, 1);
    }
    // 0x30 joins the vertex and index flags; either is enough to make the buffer usable as
    // acceleration structure input.
    if (flags & 0x30 && state.rayTracingPipeline)
        result.usage |= VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT |
                        VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_BUILD_INPUT_READ_ONLY_BIT_KHR;
    // Transform-feedback usage exists only with its extension.
    if (state.capabilities.transformFeedback) {
        if (flags & 0x80)
            result.usage |= VK_BUFFER_USAGE_TRANSFORM_FEEDBACK_BUFFER_BIT_EXT;
        if (flags & 0x100)
            result.usage |= VK_BUFFER_USAGE_TRANSFORM_FEEDBACK_COUNTER_BUFFER_BIT_EXT;
    }
    return result;
}

void createBufferHandler(void* contextPointer, const void* record, QVRResourceHandle handle) {
    auto& context = *static_cast<QVRVulkanExecutionContext*>(contextPointer);
    const auto& desc = *static_cast<const QVRBufferDesc*>(record);
    auto* buffer = findPayload<QVRVulkanBuffer>(*context.state, handle, QVRLayeredResourceType_Buffer);
    if (!buffer)
        return;
    const QVRVulkanBufferUsage usage = bufferUsage(*context.state, usageFlagsOf(desc));
    // Refuses sizes for which adding alignment - 1 below would wrap around.
    if (desc.size == 0 || desc.size > UINT64_MAX - (usage.alignment - 1)) {
        logVulkan(QVRLogLevel_Error, "Buffer creation failed");
        return;
    }
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    // Rounds up to a multiple of the alignment: 100 bytes with alignment 64 give (100 + 63) / 64 =
    // 1, that is 2 after the integer division of 163, thus 128.
    info.size = (desc.size + usage.alignment - 1) / usage.alignment * usage.alignment;
    info.usage = usage.usage;
    // With several queue families the buffer is shared concurrently, so it needs no ownership
    // transfers; the ones in transitionTexture are for images.
    info.sharingMode = context.state->familyCount > 1 ? VK_SHARING_MODE_CONCURRENT : VK_SHARING_MODE_EXCLUSIVE;
    info.queueFamilyIndexCount = context.state->familyCount > 1 ? context.state->familyCount : 0;
    info.pQueueFamilyIndices = context.state->familyCount > 1 ? context.state->families : nullptr;
    // The rounded size is stored before the upload, which sizes its staging range by it.
    // updateBufferHandler checks its bounds against it too.
    buffer->size = info.size;
    buffer->usage = info.usage;
    if (createBufferMemory(context, desc, info, *buffer))
        uploadInitialData(context, desc, *buffer);
}

void destroyBufferHandler(void* contextPointer, const void*, QVRResourceHandle handle) {
    auto& context = *static_cast<QVRVulkanExecutionContext*>(contextPointer);
    auto* buffer = findPayload<QVRVulkanBuffer>(*context.state, handle, QVRLayeredResourceType_Buffer);
    if (!buffer)
        return;
    // Views and dynamic-uniform sets were made for this buffer even when the VkBuffer is imported,
    // so they are released ahead of the NotOwned check.
    deferCachedViews(context.frame, QVRVulkanDeferredKind_BufferView, buffer->views, buffer->viewKeys);
    releaseDynamicUniformSets(context, *buffer);
    if (buffer->flags & QVRVulkanResourceFlag_NotOwned)
        return;
    deferDestroy(context.frame, QVRVulkanDeferredKind_Buffer, reinterpret_cast<uint64_t>(buffer->buffer));
    if (buffer->allocation) {
        vmaSetAllocationUserData(context.state->allocator, buffer->allocation, nullptr);
        deferDestroy(context.frame, QVRVulkanDeferredKind_Allocation, reinterpret_cast<uint64_t>(buffer->allocation));
    }
}

void resetBufferLogOnce() { poolSetLogged = false; }

} // namespace korvalith::render::vulkan
