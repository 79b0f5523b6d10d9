// Descriptor-pool sets: per descriptor-set layout that hands out sets, the
// pools made for it (each new pool twice the sets and descriptors of the
// one before) and the sets given back. A device keeps its pool sets in a
// table named by handles: index in bits 0-23 (0 never names a set) and a
// generation byte in bits 24-31 that advances when the slot is released,
// so a stale handle is refused. Also the two set layouts every device makes
// for pipeline layouts: the empty one and the dynamic-uniform-buffer one.
#pragma once

#include <volk.h>

#include <cstdint>

namespace korvalith::render::vulkan {

struct QVRVulkanDeviceState;

inline constexpr uint32_t maxDescriptorPoolSizes = 9;
inline constexpr uint32_t dynamicUniformFirstPoolSets = 1024;

struct QVRVulkanDescriptorPoolSet {
    QVRVulkanDeviceState* device;
    VkDescriptorSetLayout layout;
    uint32_t nextSetCount; // sets of the next pool
    uint32_t poolSizeCount;
    VkDescriptorPoolSize poolSizes[maxDescriptorPoolSizes]; // of the next pool
    uint8_t lock;
    VkDescriptorPool* pools;   // growable array, newest last
    VkDescriptorSet* freeSets; // growable array
    uint32_t setsLeft;         // in the newest pool
};

// Records are allocated one by one, so a record stays where it is while
// the table grows.
struct QVRVulkanPoolSetTable {
    QVRVulkanDescriptorPoolSet** records; // growable array; null: slot free
    uint8_t* generations;                 // growable array, parallel
    uint32_t* freeHandles;                // growable array, each with its advanced generation
};

// A handle for the layout's pool set; 0 when memory runs out. Pool sizes
// above 9 are not taken.
uint32_t createDescriptorPoolSet(QVRVulkanDeviceState& state, VkDescriptorSetLayout layout, uint32_t poolSizeCount,
                                 const VkDescriptorPoolSize* poolSizes, uint32_t firstSetCount);
// The record of a live handle; null otherwise (nothing logged).
QVRVulkanDescriptorPoolSet* findDescriptorPoolSet(const QVRVulkanDeviceState& state, uint32_t handle);
// The record, or null after "Access to an invalid descriptor pool handle"
// (once per process).
QVRVulkanDescriptorPoolSet* checkedDescriptorPoolSet(const QVRVulkanDeviceState& state, uint32_t handle);

// A free set, or one from the newest pool (a new pool when there is none or
// it has no set left; when allocation fails, once more from a new pool).
// Null after "Error while allocating descriptor set" (once per process).
VkDescriptorSet allocateDescriptorSet(QVRVulkanDescriptorPoolSet& poolSet);

// A set whose last user has finished goes back to its pool set's free
// list. layout: the ResourceListLayout whose pool set made it, or 0 with
// poolSet naming the pool set itself.
void returnDescriptorSet(QVRVulkanDeviceState& state, uint32_t layout, uint32_t poolSet, VkDescriptorSet set);
// Destroys the pools, frees the lists and frees the handle for reuse with
// the next generation.
void releaseDescriptorPoolSet(QVRVulkanDeviceState& state, uint32_t handle);
// Device teardown: every pool set still live, then the table.
void releasePoolSetTable(QVRVulkanDeviceState& state);

// The empty and the dynamic-uniform-buffer set layouts and the latter's
// pool set (first pool of 1024 sets). False when any fails.
bool createDefaultSetLayouts(QVRVulkanDeviceState& state);
void destroyDefaultSetLayouts(QVRVulkanDeviceState& state);

// Clears the once-per-process message flags (tests).
void resetDescriptorPoolLogOnce();

} // namespace korvalith::render::vulkan
