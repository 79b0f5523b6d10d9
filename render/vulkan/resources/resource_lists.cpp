/*
 * Gives each resource list one zeroed storage block, cut into sections by the descriptor totals of
 * its layout, and tears down both lists and layouts. Sizes are recomputed from the layout when a
 * list is created and must fit the storage size the layout recorded. On destruction, CPU memory is
 * freed at once, while Vulkan objects and descriptor sets are handed to the frame context for
 * later release.
 */
#include "render/vulkan/resources/resource_lists.h"

#include "render/vulkan/growable_array.h"
#include "render/vulkan/resources/resource_payloads.h"

#include <cstdlib>
#include <cstring>

namespace korvalith::render::vulkan {

// The resource table reserves payloads by the size table, so a record that changes size must
// change there too.
static_assert(sizeof(QVRVulkanResourceListLayout) == payloadSizeOf(QVRLayeredResourceType_ResourceListLayout));
static_assert(offsetof(QVRVulkanResourceListLayout, layout) == 56 &&
              offsetof(QVRVulkanResourceListLayout, poolSet) == 88);
static_assert(sizeof(QVRVulkanResourceList) == payloadSizeOf(QVRLayeredResourceType_ResourceList));
static_assert(offsetof(QVRVulkanResourceList, descriptorSet) == 88);

namespace {

// The first section pointer is the block itself and the others point into it, so only that one is
// freed. Clearing them all makes a second call harmless.
void freeStorage(QVRVulkanResourceList& list) {
    if (list.sections[0]) {
        const QVRAllocator& memory = backendAllocator();
        memory.free(memory.userData, list.sections[0]);
    }
    std::memset(list.sections, 0, sizeof list.sections);
}

} // namespace

// Combined image samplers fill two sections, one for samplers and one for images, so later types
// sit one section above their index. Totals of 2 for type 1 and 3 for type 6 give 32 bytes in
// section 1, 112 in section 2 and 120 in section 7. Widening comes before the multiplication, so
// the products cannot overflow 32 bits.
void resourceListSectionSizes(const QVRVulkanResourceListLayout& layout, uint64_t* sizes) {
    const uint32_t* totals = layout.descriptorTotals;
    const uint64_t entries[resourceListSectionCount] = {
        uint64_t{totals[0]} * samplerEntrySize, uint64_t{totals[1]} * samplerEntrySize,
        uint64_t{totals[1]} * imageEntrySize,   uint64_t{totals[2]} * imageEntrySize,
        uint64_t{totals[3]} * imageEntrySize,   uint64_t{totals[4]} * bufferEntrySize,
        uint64_t{totals[5]} * bufferEntrySize,  uint64_t{totals[6]} * bufferEntrySize,
        uint64_t{totals[7]} * bufferEntrySize,  uint64_t{totals[8]} * accelerationStructureEntrySize};
    std::memcpy(sizes, entries, sizeof entries);
}

void createResourceListHandler(void* contextPointer, const void* record, QVRResourceHandle handle) {
    auto& context = *static_cast<QVRVulkanExecutionContext*>(contextPointer);
    auto* list = findPayload<QVRVulkanResourceList>(*context.state, handle, QVRLayeredResourceType_ResourceList);
    if (!list || !record)
        return;
    QVRResourceHandle layoutHandle;
    // The record starts with the layout's handle; copying it out makes no demand on the record's
    // alignment.
    std::memcpy(&layoutHandle, record, sizeof layoutHandle);
    auto* layout = findPayload<QVRVulkanResourceListLayout>(*context.state, layoutHandle,
                                                            QVRLayeredResourceType_ResourceListLayout);
    if (!layout)
        return;
    uint64_t sizes[resourceListSectionCount];
    resourceListSectionSizes(*layout, sizes);
    uint64_t total = 0;
    for (uint64_t size : sizes)
        total += size; // at most ten times 2^32 x 56: no overflow
    // The sections must fit the block the layout sized; acceleration
    // structures take the rest.
    if (total > layout->storageSize) {
        logVulkan(QVRLogLevel_Error, "Resource list layout %u has a storage of %u bytes for %lu", layoutHandle,
                  layout->storageSize, static_cast<unsigned long>(total));
        return;
    }
    list->layout = layoutHandle;
    // Comes after the size check, so a rejected request keeps the previous storage. If the
    // allocation below fails, the sections stay null.
    freeStorage(*list);
    if (!layout->storageSize)
        return;
    const QVRAllocator& memory = backendAllocator();
    auto* block = static_cast<uint8_t*>(memory.alloc(memory.userData, layout->storageSize, 16));
    if (!block) {
        logVulkan(QVRLogLevel_Error, "out of memory for a resource list");
        return;
    }
    std::memset(block, 0, layout->storageSize);
    uint64_t offset = 0;
    for (uint32_t i = 0; i < resourceListSectionCount; ++i) {
        // An empty section gets the same address as the one after it, not null, so a non-null
        // pointer does not prove that the section has entries.
        list->sections[i] = block + offset;
        offset += sizes[i];
    }
}

void destroyResourceListHandler(void* contextPointer, const void*, QVRResourceHandle handle) {
    auto& context = *static_cast<QVRVulkanExecutionContext*>(contextPointer);
    auto* list = findPayload<QVRVulkanResourceList>(*context.state, handle, QVRLayeredResourceType_ResourceList);
    if (!list)
        return;
    // The set may still be bound by work in flight: it goes back to its
    // pool set when this slot is recycled.
    if (list->descriptorSet)
        addDescriptorSetRelease(context.frame, context.state, list->layout, list->descriptorSet);
    list->descriptorSet = nullptr;
    freeStorage(*list);
}

void destroyResourceListLayoutHandler(void* contextPointer, const void*, QVRResourceHandle handle) {
    auto& context = *static_cast<QVRVulkanExecutionContext*>(contextPointer);
    auto* layout = findPayload<QVRVulkanResourceListLayout>(*context.state, handle,
                                                            QVRLayeredResourceType_ResourceListLayout);
    if (!layout)
        return;
    // Descriptor set layout and pool set both go through the frame's deferred release, and their
    // fields are cleared so the payload no longer refers to them.
    deferDestroy(context.frame, QVRVulkanDeferredKind_DescriptorSetLayout, reinterpret_cast<uint64_t>(layout->layout));
    layout->layout = VK_NULL_HANDLE;
    if (layout->poolSet)
        addDescriptorPoolSetRelease(context.frame, context.state, layout->poolSet);
    layout->poolSet = 0;
    // The map comes from malloc in resizeMap, so it must go back through std::free and not the
    // backend allocator. The values lie in the same block.
    std::free(layout->mapKeys);
    layout->mapKeys = nullptr;
    layout->mapValues = nullptr;
    layout->mapCount = 0;
    layout->mapCapacity = 0;
    releaseArray(layout->bindings);
}

} // namespace korvalith::render::vulkan
