/*
 * Turns a list of keyed bindings into a Vulkan descriptor set layout, a descriptor-pool set and a
 * hash map from key to packed slot. Creation runs in a fixed order: the map is allocated, the
 * bindings fill it and the per-type totals, the set layout is made from the bindings, and the pool
 * sizes come from the totals. The same totals give the storage size that resource lists allocate
 * later. Lookups by key read the map and then the bindings array.
 */
#include "render/vulkan/resources/resource_list_layouts.h"

#include "render/vulkan/devices/device_extensions.h"
#include "render/vulkan/growable_array.h"
#include "render/vulkan/resources/descriptor_pools.h"
#include "render/vulkan/resources/resource_payloads.h"

#include <cstdlib>
#include <cstring>

namespace korvalith::render::vulkan {
namespace {

constexpr uint64_t emptySlotValue = ~uint64_t{0};
constexpr uint32_t accelerationStructureType = 8;
// Far above any real layout; keeps every section size and slot in 32 bits.
constexpr uint64_t maxDescriptorsPerType = 1u << 20;

// The binding takes bits 0-27, the type index bits 28-31 and the first slot the upper half:
// binding 3, type 6, first slot 5 gives 0x560000003. Types end at 8 and first slots at 2^20, so no
// packed value equals emptySlotValue.
uint64_t packSlot(uint32_t binding, uint32_t typeIndex, uint32_t firstSlot) {
    return uint64_t{firstSlot} << 32 | uint64_t{typeIndex} << 28 | (binding & 0xFFFFFFF);
}

// Linear probing that returns the key's slot or the empty slot where it would go. The mask needs a
// power-of-two capacity, and the loop needs an empty slot to end on. With capacity 8, key 13
// starts at slot 5 and goes on to 6, 7 and 0 while other keys are in the way. Emptiness is judged
// by the value, so every 64-bit key is allowed.
uint32_t mapSlotOf(const QVRVulkanResourceListLayout& layout, uint64_t key) {
    const uint32_t mask = layout.mapCapacity - 1;
    uint32_t slot = static_cast<uint32_t>(key & mask);
    while (layout.mapValues[slot] != emptySlotValue && layout.mapKeys[slot] != key)
        slot = (slot + 1) & mask;
    return slot;
}

// Also makes the first map, from capacity 0. If the allocation fails, the old map stays as it was.
bool resizeMap(QVRVulkanResourceListLayout& layout, uint32_t capacity) {
    auto* block = static_cast<uint64_t*>(std::malloc(sizeof(uint64_t) * 2 * capacity));
    if (!block)
        return false;
    QVRVulkanResourceListLayout grown{};
    grown.mapKeys = block;
    grown.mapValues = block + capacity;
    grown.mapCapacity = capacity;
    // Only the values are initialised; the probe tests a slot's value before its key, so the key
    // of an empty slot is not read.
    std::memset(grown.mapValues, 0xFF, sizeof(uint64_t) * capacity);
    for (uint32_t i = 0; i < layout.mapCapacity; ++i)
        if (layout.mapValues[i] != emptySlotValue) {
            // Entries are probed afresh because the wider mask can move a key: key 13 starts at
            // slot 5 of 8 but at slot 13 of 16.
            const uint32_t slot = mapSlotOf(grown, layout.mapKeys[i]);
            grown.mapKeys[slot] = layout.mapKeys[i];
            grown.mapValues[slot] = layout.mapValues[i];
            ++grown.mapCount;
        }
    // Keys and values share one block, so this one call releases both arrays.
    std::free(layout.mapKeys);
    layout.mapKeys = grown.mapKeys;
    layout.mapValues = grown.mapValues;
    layout.mapCapacity = grown.mapCapacity;
    layout.mapCount = grown.mapCount;
    return true;
}

// Needs a map that resizeMap has already made. Growing at 70 percent keeps empty slots for the
// probe: capacity 8 doubles once it holds 5 entries. A key that is already present gets the new
// value and leaves the count alone.
bool mapKey(QVRVulkanResourceListLayout& layout, uint64_t key, uint64_t value) {
    if (layout.mapCount >= layout.mapCapacity * 7 / 10 && !resizeMap(layout, layout.mapCapacity * 2))
        return false;
    const uint32_t slot = mapSlotOf(layout, key);
    if (layout.mapValues[slot] == emptySlotValue)
        ++layout.mapCount;
    layout.mapKeys[slot] = key;
    layout.mapValues[slot] = value;
    return true;
}

// Partially bound arrays need the descriptor-indexing extension on the
// device and both features on the adapter.
bool partiallyBoundArrays(const QVRVulkanDeviceState& state) {
    bool extension = false;
    for (uint32_t i = 0; i < arrayCount(state.enabledExtensions); ++i)
        extension |= std::strcmp(state.enabledExtensions[i], VK_EXT_DESCRIPTOR_INDEXING_EXTENSION_NAME) == 0;
    const VkPhysicalDeviceDescriptorIndexingFeaturesEXT& features = state.adapter->descriptorIndexingFeatures;
    return extension && features.descriptorBindingPartiallyBound && features.runtimeDescriptorArray;
}

// Runs before a layout is filled and after a failed attempt. descriptorTotal has to return to zero
// because addBindings adds to it, and a zero mapCapacity makes findResourceListSlot report each
// key as unknown.
void resetLayout(QVRVulkanResourceListLayout& layout) {
    setArrayCount(layout.bindings, 0);
    std::memset(layout.descriptorTotals, 0, sizeof layout.descriptorTotals);
    layout.descriptorTotal = 0;
    layout.storageSize = 0;
    std::free(layout.mapKeys);
    layout.mapKeys = nullptr;
    layout.mapValues = nullptr;
    layout.mapCount = 0;
    layout.mapCapacity = 0;
}

// A false return can leave bindings and keys half filled; the caller then resets the layout.
bool addBindings(const QVRVulkanDeviceState& state, QVRVulkanResourceListLayout& layout,
                 const QVRResourceListLayoutEntry* entries, uint32_t count) {
    uint64_t totals[descriptorTypeCount] = {};
    for (uint32_t i = 0; i < count; ++i) {
        const QVRResourceListLayoutEntry& entry = entries[i];
        uint32_t type = entry.parameterType;
        if (type > accelerationStructureType) {
            backendServices().logger->log(QVRLogLevel_Error, enumLogCategory, "Invalid root signature param type");
            type = 0;
        }
        // Without ray tracing the binding is left out entirely, so its key stays unknown to
        // lookups.
        if (type == accelerationStructureType && !state.rayTracingPipeline)
            continue;
        // The sum is 64-bit, so even a huge descriptorCount cannot wrap past the limit.
        if (totals[type] + entry.descriptorCount > maxDescriptorsPerType)
            return false;
        // The running total of the type is the binding's first slot: uniform buffer bindings of 4
        // and then 1 descriptors start at slots 0 and 4 and leave a total of 5.
        if (!mapKey(layout, entry.key, packSlot(entry.binding, type, static_cast<uint32_t>(totals[type]))))
            return false;
        totals[type] += entry.descriptorCount;
        const VkDescriptorSetLayoutBinding binding{entry.binding, descriptorTypeOf(type), entry.descriptorCount,
                                                   entry.stageFlags, nullptr};
        if (!appendToArray(layout.bindings, binding))
            return false;
    }
    uint64_t storage = 0;
    for (uint32_t type = 0; type < descriptorTypeCount; ++type) {
        layout.descriptorTotals[type] = static_cast<uint32_t>(totals[type]);
        layout.descriptorTotal += static_cast<uint32_t>(totals[type]);
    }
    uint64_t sizes[resourceListSectionCount];
    // Reads descriptorTotals, so the totals must be stored first.
    resourceListSectionSizes(layout, sizes);
    for (uint64_t size : sizes)
        storage += size;
    // Fits in 32 bits: with every type at its limit of 2^20 descriptors, the sections add up to
    // 376 bytes times 2^20, about 394 million.
    layout.storageSize = static_cast<uint32_t>(storage);
    return true;
}

bool createSetLayout(const QVRVulkanDeviceState& state, QVRVulkanResourceListLayout& layout) {
    const uint32_t count = arrayCount(layout.bindings);
    VkDescriptorBindingFlagsEXT flags[64];
    VkDescriptorSetLayoutBindingFlagsCreateInfoEXT flagInfo{
        VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_BINDING_FLAGS_CREATE_INFO_EXT};
    VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    info.bindingCount = count;
    info.pBindings = layout.bindings;
    // Flags for up to 64 bindings; a larger layout goes without them.
    if (partiallyBoundArrays(state) && count <= std::size(flags)) {
        // Arrays may have descriptors that are not written; a single descriptor gets no flag.
        for (uint32_t i = 0; i < count; ++i)
            flags[i] = layout.bindings[i].descriptorCount > 1 ? VK_DESCRIPTOR_BINDING_PARTIALLY_BOUND_BIT_EXT : 0;
        flagInfo.bindingCount = count;
        flagInfo.pBindingFlags = flags;
        info.pNext = &flagInfo;
    }
    if (vkCreateDescriptorSetLayout(state.device, &info, nullptr, &layout.layout) == VK_SUCCESS)
        return true;
    layout.layout = VK_NULL_HANDLE;
    return false;
}

} // namespace

// The order is the type index shared by layout entries, totals and packed slots. An index out of
// range yields the sampler type.
VkDescriptorType descriptorTypeOf(uint32_t typeIndex) {
    static constexpr VkDescriptorType types[descriptorTypeCount] = {
        VK_DESCRIPTOR_TYPE_SAMPLER,          VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
        VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE,    VK_DESCRIPTOR_TYPE_STORAGE_IMAGE,
        VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER,
        VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER,   VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
        VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR};
    return types[typeIndex < descriptorTypeCount ? typeIndex : 0];
}

bool findResourceListSlot(const QVRVulkanResourceListLayout& layout, uint64_t key, QVRResourceListSlot& slot) {
    if (!layout.mapCapacity)
        return false;
    const uint64_t value = layout.mapValues[mapSlotOf(layout, key)];
    if (value == emptySlotValue)
        return false;
    // The packed value has no room for the descriptor count, so it is looked up by binding number
    // and type below and stays 0 if nothing matches.
    slot = {static_cast<uint32_t>(value & 0xFFFFFFF), static_cast<uint32_t>(value >> 28 & 0xF),
            static_cast<uint32_t>(value >> 32), 0};
    const VkDescriptorType type = descriptorTypeOf(slot.typeIndex);
    for (uint32_t i = 0; i < arrayCount(layout.bindings); ++i)
        if (layout.bindings[i].binding == slot.binding && layout.bindings[i].descriptorType == type)
            slot.descriptorCount = layout.bindings[i].descriptorCount;
    return true;
}

void createResourceListLayoutHandler(void* contextPointer, const void* record, QVRResourceHandle handle) {
    auto& context = *static_cast<QVRVulkanExecutionContext*>(contextPointer);
    QVRVulkanDeviceState& state = *context.state;
    auto* layout =
        findPayload<QVRVulkanResourceListLayout>(state, handle, QVRLayeredResourceType_ResourceListLayout);
    if (!layout || !record)
        return;
    const auto& desc = *static_cast<const QVRResourceListLayoutDesc*>(record);
    const auto* entries = static_cast<const QVRResourceListLayoutEntry*>(desc.entries);
    resetLayout(*layout);
    // At least twice the entry count, as a power of two: 5 entries give 16. That stays below the
    // growth threshold while the entries are added.
    uint32_t capacity = 8;
    while (capacity < 2 * uint64_t{desc.entryCount} && capacity < (1u << 30))
        capacity *= 2;
    // The order matters: mapKey needs the map's capacity, and the set layout needs the finished
    // bindings. A null entry pointer is accepted for a count of zero.
    if ((desc.entryCount && !entries) || !resizeMap(*layout, capacity) ||
        !addBindings(state, *layout, entries, desc.entryCount) || !createSetLayout(state, *layout)) {
        logVulkan(QVRLogLevel_Error, "Error while creating descriptor set layout");
        resetLayout(*layout);
        return;
    }
    VkDescriptorPoolSize sizes[descriptorTypeCount];
    uint32_t sizeCount = 0;
    // Types without descriptors are skipped because Vulkan requires a pool size's count to be
    // above zero.
    for (uint32_t type = 0; type < descriptorTypeCount; ++type)
        if (layout->descriptorTotals[type])
            sizes[sizeCount++] = {descriptorTypeOf(type), layout->descriptorTotals[type]};
    // A pool needs one size at least; sets of a layout without descriptors
    // take none of it.
    if (!sizeCount)
        sizes[sizeCount++] = {VK_DESCRIPTOR_TYPE_SAMPLER, 1};
    layout->poolSet = createDescriptorPoolSet(state, layout->layout, sizeCount, sizes, 1);
}

} // namespace korvalith::render::vulkan
