// The payload records the backend keeps in its layer of the layered
// resource table, one per resource type (sizes: payload_sizes.h), and the
// one lookup every handler starts with. The table hands out payloads zeroed
// and 16-byte aligned, and frees them after the destroy handler ran.
#pragma once

#include "render/vulkan/devices/vulkan_state.h"
#include "render/vulkan/frames/frame_context.h"
#include "render/vulkan/growable_array.h"
#include "render/vulkan/resources/payload_sizes.h"

#include <cstddef>

namespace korvalith::render::vulkan {

// The buffer's dynamic-uniform descriptor sets, one per range size: open
// addressing over `capacity` slots, a key of all ones marks an empty slot.
// keys and sets share one block from the plain system allocator.
struct QVRVulkanDynamicUniformSets {
    uint64_t* keys;
    VkDescriptorSet* sets;
    uint32_t capacity;
    uint32_t count;
};
inline constexpr uint64_t emptyDynamicUniformKey = ~uint64_t{0};

enum : uint32_t { QVRVulkanResourceFlag_NotOwned = 1 };

// Keys of the views cached per buffer and texture.
struct QVRVulkanBufferViewDesc {
    uint64_t format; // QVRPixelFormat
    uint64_t offset;
    uint64_t range;
};
struct QVRVulkanTextureViewDesc {
    uint32_t words[7]; // format, view type, swizzle, base mip, mip count, base layer, layer count
};

struct QVRVulkanBuffer {
    VkBuffer buffer;
    VmaAllocation allocation;
    uint64_t size; // rounded up to the usage's alignment
    uint32_t usage; // VkBufferUsageFlags
    QVRVulkanBufferViewDesc* viewKeys; // growable arrays, parallel
    VkBufferView* views;
    uint8_t viewLock;
    uint32_t flags;
    QVRVulkanDynamicUniformSets dynamicUniformSets;
};

struct QVRVulkanTexture {
    VkImage image;
    VmaAllocation allocation;
    VkDeviceMemory memory; // separately allocated or imported; may be null
    uint32_t flags;
    uint32_t format; // QVRPixelFormat
    uint32_t width;
    uint32_t height;
    uint32_t depth;
    uint32_t mipCount;
    uint32_t layers; // six per cube
    uint32_t aspect; // VkImageAspectFlags
    uint32_t samples;
    void* sparse;
    uint8_t viewLock;
    QVRVulkanTextureViewDesc* viewKeys; // growable arrays, parallel
    VkImageView* views;
    uint32_t type; // 0 1D, 1 2D, 2 3D, 3 cube
    uint32_t usage;
    uint32_t layout; // VkImageLayout, written by transitions
};

struct QVRVulkanSampler {
    VkSampler sampler;
};

struct QVRVulkanSemaphore {
    VkSemaphore semaphore;
    uint32_t flags; // bit 0: external, not owned
};
enum : uint32_t { QVRVulkanSemaphoreFlag_External = 1 };

constexpr uint32_t payloadSizeOf(QVRLayeredResourceType type) {
    for (const QVRLayerPayloadSize& entry : payloadSizes)
        if (entry.type == type)
            return entry.byteSize;
    return 0;
}
static_assert(sizeof(QVRVulkanBuffer) == payloadSizeOf(QVRLayeredResourceType_Buffer));
static_assert(offsetof(QVRVulkanBuffer, flags) == 52 && offsetof(QVRVulkanBuffer, dynamicUniformSets) == 56);
static_assert(sizeof(QVRVulkanTexture) == payloadSizeOf(QVRLayeredResourceType_Texture));
static_assert(offsetof(QVRVulkanTexture, sparse) == 64 && offsetof(QVRVulkanTexture, type) == 96);
static_assert(offsetof(QVRVulkanTexture, layout) == 104);
static_assert(sizeof(QVRVulkanSampler) == payloadSizeOf(QVRLayeredResourceType_Sampler));
static_assert(sizeof(QVRVulkanSemaphore) == payloadSizeOf(QVRLayeredResourceType_Semaphore));

// The words of "Access to an invalid %s handle", in QVRLayeredResourceType
// order.
const char* resourceTypeWord(QVRLayeredResourceType type);

// The payload of a handle in the device's layer; null (logged) when the
// table has none.
void* findPayload(const QVRVulkanDeviceState& state, QVRResourceHandle handle, QVRLayeredResourceType type);

template <typename Payload>
Payload* findPayload(const QVRVulkanDeviceState& state, QVRResourceHandle handle, QVRLayeredResourceType type) {
    return static_cast<Payload*>(findPayload(state, handle, type));
}

// A destroyed resource's cached views go to the slot's deferred list; both
// view arrays are freed at once.
template <typename View, typename Key>
void deferCachedViews(QVRVulkanFrameContext* frame, QVRVulkanDeferredKind kind, View*& views, Key*& keys) {
    for (uint32_t i = 0; i < arrayCount(views); ++i)
        deferDestroy(frame, kind, reinterpret_cast<uint64_t>(views[i]));
    releaseArray(views);
    releaseArray(keys);
}

} // namespace korvalith::render::vulkan
