/*
 * Hands out descriptor sets of one layout from a growing list of Vulkan pools, and names each such
 * pool set by a handle in a per-device table. allocateDescriptorSet prefers a returned set, then
 * the newest pool, then a new and larger pool; returnDescriptorSet puts sets on the free list.
 * Single sets are not given back to Vulkan: they go when releaseDescriptorPoolSet or
 * releasePoolSetTable destroys their pools. A per-record spin lock guards the pools and free list
 * during allocation and return.
 */
#include "render/vulkan/resources/descriptor_pools.h"

#include "render/vulkan/devices/vulkan_state.h"
#include "render/vulkan/growable_array.h"
#include "render/vulkan/resources/resource_lists.h"
#include "render/vulkan/resources/resource_payloads.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace korvalith::render::vulkan {
namespace {

// A handle is a 24-bit table index with an 8-bit generation above it: 0x02000005 is index 5,
// generation 2.
constexpr uint32_t indexMask = 0xFFFFFF;
// Adding this raises the generation by one. Past 255 the carry falls off the 32-bit handle and
// leaves the index alone, just as the uint8_t in the table wraps.
constexpr uint32_t generationStep = 0x1000000;

std::atomic<bool> invalidHandleLogged{false};
std::atomic<bool> allocationFailureLogged{false};

// Holds the pool set's spin lock for a scope. It cannot be copied, as a second destructor would
// unlock again. It points into the record, so it must end before the record is freed.
class PoolSetLock {
public:
    explicit PoolSetLock(QVRVulkanDescriptorPoolSet& poolSet) : lock_(&poolSet.lock) {
        backendServices().spinLock->lockSpinLock(lock_);
    }
    ~PoolSetLock() { backendServices().spinLock->unlockSpinLock(lock_); }
    PoolSetLock(const PoolSetLock&) = delete;
    PoolSetLock& operator=(const PoolSetLock&) = delete;

private:
    uint8_t* lock_;
};

// Stops at UINT32_MAX instead of wrapping to a small count.
uint32_t doubled(uint32_t count) { return count > UINT32_MAX / 2 ? UINT32_MAX : count * 2; }

// The next pool holds twice the sets and descriptors of this one.
bool addPool(QVRVulkanDescriptorPoolSet& poolSet) {
    // Room is reserved before the Vulkan call, so that a pool once created can be stored and is
    // not lost.
    if (!reserveArray(poolSet.pools, 1))
        return false;
    // No flag for freeing single sets is given, which is why returned sets are kept in a free
    // list.
    VkDescriptorPoolCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    info.maxSets = poolSet.nextSetCount;
    info.poolSizeCount = poolSet.poolSizeCount;
    info.pPoolSizes = poolSet.poolSizes;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    if (vkCreateDescriptorPool(poolSet.device->device, &info, nullptr, &pool) != VK_SUCCESS)
        return false;
    appendToArray(poolSet.pools, pool);
    // Counts the newest pool only. Sizes double after success alone: a first count of 16 gives
    // pools of 16, 32 and 64 sets, and a failed creation leaves the next size as it was.
    poolSet.setsLeft = poolSet.nextSetCount;
    poolSet.nextSetCount = doubled(poolSet.nextSetCount);
    for (uint32_t i = 0; i < poolSet.poolSizeCount; ++i)
        poolSet.poolSizes[i].descriptorCount = doubled(poolSet.poolSizes[i].descriptorCount);
    return true;
}

bool allocateFromNewest(QVRVulkanDescriptorPoolSet& poolSet, VkDescriptorSet& set) {
    const uint32_t count = arrayCount(poolSet.pools);
    if (!count)
        return false;
    VkDescriptorSetAllocateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    info.descriptorPool = poolSet.pools[count - 1];
    info.descriptorSetCount = 1;
    info.pSetLayouts = &poolSet.layout;
    if (vkAllocateDescriptorSets(poolSet.device->device, &info, &set) != VK_SUCCESS)
        return false;
    // Stays at 0 instead of wrapping if an allocation succeeds after the count ran out.
    if (poolSet.setsLeft)
        --poolSet.setsLeft;
    return true;
}

void destroyPools(QVRVulkanDescriptorPoolSet& poolSet) {
    for (uint32_t i = 0; i < arrayCount(poolSet.pools); ++i)
        vkDestroyDescriptorPool(poolSet.device->device, poolSet.pools[i], nullptr);
    // Destroying a pool frees its sets, so the free list now holds dead handles and is dropped
    // with it.
    releaseArray(poolSet.pools);
    releaseArray(poolSet.freeSets);
}

void freeRecord(QVRVulkanDescriptorPoolSet* record) {
    const QVRAllocator& memory = backendAllocator();
    memory.free(memory.userData, record);
}

bool createSetLayout(const QVRVulkanDeviceState& state, uint32_t bindingCount,
                     const VkDescriptorSetLayoutBinding* bindings, VkDescriptorSetLayout& layout) {
    VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    info.bindingCount = bindingCount;
    info.pBindings = bindings;
    if (vkCreateDescriptorSetLayout(state.device, &info, nullptr, &layout) == VK_SUCCESS)
        return true;
    // A null handle can be passed to vkDestroyDescriptorSetLayout, so destroyDefaultSetLayouts
    // also works after a partial failure.
    layout = VK_NULL_HANDLE;
    return false;
}

} // namespace

uint32_t createDescriptorPoolSet(QVRVulkanDeviceState& state, VkDescriptorSetLayout layout, uint32_t poolSizeCount,
                                 const VkDescriptorPoolSize* poolSizes, uint32_t firstSetCount) {
    QVRVulkanPoolSetTable& table = state.poolSets;
    const QVRAllocator& memory = backendAllocator();
    auto* record = static_cast<QVRVulkanDescriptorPoolSet*>(
        memory.alloc(memory.userData, sizeof(QVRVulkanDescriptorPoolSet), alignof(QVRVulkanDescriptorPoolSet)));
    if (!record)
        return 0;
    std::memset(record, 0, sizeof *record);
    record->device = &state;
    record->layout = layout;
    // Vulkan requires maxSets above 0, so a request for 0 starts with 1.
    record->nextSetCount = std::max(firstSetCount, 1u);
    record->poolSizeCount = std::min(poolSizeCount, maxDescriptorPoolSizes);
    std::copy_n(poolSizes, record->poolSizeCount, record->poolSizes);
    backendServices().spinLock->initSpinLock(&record->lock);

    uint32_t handle;
    const uint32_t freeCount = arrayCount(table.freeHandles);
    if (freeCount) {
        // Handles on this list already carry the raised generation and can be given out as they
        // are.
        handle = table.freeHandles[freeCount - 1];
        setArrayCount(table.freeHandles, freeCount - 1);
    } else {
        // Index 0 never names a set: the first slot is skipped.
        const uint32_t count = arrayCount(table.records);
        // The first call adds slots 0 and 1 and returns handle 1; the next finds count 2, adds one
        // slot and returns 2. Both arrays get their room before either grows, so records and
        // generations keep the same length.
        const uint32_t added = count == 0 ? 2 : 1;
        if (count + added > indexMask || !reserveArray(table.records, added) ||
            !reserveArray(table.generations, added)) {
            freeRecord(record);
            return 0;
        }
        for (uint32_t i = 0; i < added; ++i) {
            appendToArray(table.records, static_cast<QVRVulkanDescriptorPoolSet*>(nullptr));
            appendToArray(table.generations, uint8_t{0});
        }
        handle = count + added - 1;
    }
    table.records[handle & indexMask] = record;
    return handle;
}

QVRVulkanDescriptorPoolSet* findDescriptorPoolSet(const QVRVulkanDeviceState& state, uint32_t handle) {
    const QVRVulkanPoolSetTable& table = state.poolSets;
    const uint32_t index = handle & indexMask;
    // The bounds test comes first, as it protects the read of generations. After handle 0x00000005
    // is released the slot has generation 1, so the old handle fails here while 0x01000005 can
    // match.
    if (index == 0 || index >= arrayCount(table.records) || table.generations[index] != handle >> 24)
        return nullptr;
    return table.records[index];
}

QVRVulkanDescriptorPoolSet* checkedDescriptorPoolSet(const QVRVulkanDeviceState& state, uint32_t handle) {
    QVRVulkanDescriptorPoolSet* poolSet = findDescriptorPoolSet(state, handle);
    if (!poolSet && !invalidHandleLogged.exchange(true))
        logVulkan(QVRLogLevel_Error, "Access to an invalid descriptor pool handle");
    return poolSet;
}

VkDescriptorSet allocateDescriptorSet(QVRVulkanDescriptorPoolSet& poolSet) {
    PoolSetLock lock(poolSet);
    const uint32_t freeCount = arrayCount(poolSet.freeSets);
    if (freeCount) {
        // Lowering the count leaves the element in the array's memory, and the lock keeps others
        // from overwriting it before the read. A reused set still has the descriptors of its last
        // use, so the caller must write it anew.
        setArrayCount(poolSet.freeSets, freeCount - 1);
        return poolSet.freeSets[freeCount - 1];
    }
    // The result can be ignored: without a usable pool allocateFromNewest fails and the retry
    // below decides.
    if (!arrayCount(poolSet.pools) || poolSet.setsLeft == 0)
        addPool(poolSet);
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (allocateFromNewest(poolSet, set))
        return set;
    // The newest pool may be out of descriptors of some type before its
    // set count runs out: one retry from a fresh, larger pool.
    if (addPool(poolSet) && allocateFromNewest(poolSet, set))
        return set;
    if (!allocationFailureLogged.exchange(true))
        logVulkan(QVRLogLevel_Error, "Error while allocating descriptor set");
    return VK_NULL_HANDLE;
}

void returnDescriptorSet(QVRVulkanDeviceState& state, uint32_t layoutHandle, uint32_t poolSetHandle,
                         VkDescriptorSet set) {
    if (!set)
        return;
    if (layoutHandle) {
        // A destroyed layout released its pool set and every set with it.
        auto* layout = static_cast<QVRVulkanResourceListLayout*>(backendServices().resourceTable->getResourcePayload(
            layoutHandle, QVRLayeredResourceType_ResourceListLayout, state.deviceSlot));
        if (!layout)
            return;
        // A layout handle takes precedence over the pool set handle passed in. Either way, the GPU
        // must be done with the set, because the next allocation may hand it out at once.
        poolSetHandle = layout->poolSet;
    }
    QVRVulkanDescriptorPoolSet* poolSet = checkedDescriptorPoolSet(state, poolSetHandle);
    if (!poolSet)
        return;
    PoolSetLock lock(*poolSet);
    // A set that cannot be listed is not reused, but it is still freed with its pool.
    if (!appendToArray(poolSet->freeSets, set))
        logVulkan(QVRLogLevel_Error, "out of memory for a free descriptor set");
}

void releaseDescriptorPoolSet(QVRVulkanDeviceState& state, uint32_t handle) {
    QVRVulkanDescriptorPoolSet* poolSet = checkedDescriptorPoolSet(state, handle);
    if (!poolSet)
        return;
    {
        // The inner scope unlocks before freeRecord releases the memory that holds the lock.
        PoolSetLock lock(*poolSet);
        destroyPools(*poolSet);
    }
    QVRVulkanPoolSetTable& table = state.poolSets;
    const uint32_t index = handle & indexMask;
    // The slot is emptied and its generation raised before the handle is offered for reuse, so
    // that stale handles no longer resolve. The raise here and generationStep below must stay in
    // step.
    table.records[index] = nullptr;
    ++table.generations[index];
    freeRecord(poolSet);
    // Without room the slot is never reused, which only costs the slot.
    appendToArray(table.freeHandles, handle + generationStep);
}

void releasePoolSetTable(QVRVulkanDeviceState& state) {
    QVRVulkanPoolSetTable& table = state.poolSets;
    // Slot 0 and released slots are null and skipped. No lock is taken, so no other thread may
    // still use the device's pool sets.
    for (uint32_t i = 0; i < arrayCount(table.records); ++i)
        if (table.records[i]) {
            destroyPools(*table.records[i]);
            freeRecord(table.records[i]);
        }
    releaseArray(table.records);
    releaseArray(table.generations);
    releaseArray(table.freeHandles);
}

bool createDefaultSetLayouts(QVRVulkanDeviceState& state) {
    const VkDescriptorSetLayoutBinding dynamicUniform{0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1,
                                                      VK_SHADER_STAGE_ALL, nullptr};
    // If the second layout fails, the first stays in the state for destroyDefaultSetLayouts to
    // destroy.
    if (!createSetLayout(state, 0, nullptr, state.emptySetLayout) ||
        !createSetLayout(state, 1, &dynamicUniform, state.dynamicUniformSetLayout))
        return false;
    const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1};
    state.dynamicUniformPoolSet =
        createDescriptorPoolSet(state, state.dynamicUniformSetLayout, 1, &size, dynamicUniformFirstPoolSets);
    // Handle 0 is createDescriptorPoolSet's failure value.
    return state.dynamicUniformPoolSet != 0;
}

void destroyDefaultSetLayouts(QVRVulkanDeviceState& state) {
    if (!state.device)
        return;
    vkDestroyDescriptorSetLayout(state.device, state.emptySetLayout, nullptr);
    vkDestroyDescriptorSetLayout(state.device, state.dynamicUniformSetLayout, nullptr);
    // Cleared so that a repeated call destroys nulls, which Vulkan ignores. The dynamic-uniform
    // pool set is not released here; releasePoolSetTable covers it.
    state.emptySetLayout = VK_NULL_HANDLE;
    state.dynamicUniformSetLayout = VK_NULL_HANDLE;
}

void resetDescriptorPoolLogOnce() {
    invalidHandleLogged = false;
    allocationFailureLogged = false;
}

} // namespace korvalith::render::vulkan
