// Resource lists' bound resources and their descriptor sets. Every change
// of a list (SetResourceListBindings, UpdateResourceList) retires the
// list's set through the frame context and writes a fresh one, so a set is
// never rewritten while a queued command buffer may read it.
#pragma once

#include "render/vulkan/resources/resource_list_layouts.h"
#include "render/vulkan/resources/resource_payloads.h"

namespace korvalith::render::vulkan {

// The entries of the four kinds, as operation payloads and a list's
// sections hold them.
struct QVRResourceListSamplerEntry {
    uint64_t key;
    uint32_t arrayIndex;
    QVRResourceHandle sampler;
};
struct QVRResourceListImageEntry {
    uint64_t key;
    uint32_t arrayIndex;
    QVRResourceHandle texture;
    QVRVulkanTextureViewDesc view;
    uint64_t state; // QVRResourceState; 0: the binding type's usual layout
};
struct QVRResourceListBufferEntry {
    uint64_t key;
    uint32_t arrayIndex;
    QVRResourceHandle buffer;
    uint64_t offset;
    uint64_t range;
    uint32_t texelFormat; // QVRPixelFormat of a texel-buffer view
};
struct QVRResourceListAccelerationEntry {
    uint64_t key;
    uint32_t arrayIndex;
    QVRResourceHandle structure;
};
static_assert(sizeof(QVRResourceListSamplerEntry) == samplerEntrySize);
static_assert(sizeof(QVRResourceListImageEntry) == imageEntrySize);
static_assert(sizeof(QVRResourceListBufferEntry) == bufferEntrySize);
static_assert(sizeof(QVRResourceListAccelerationEntry) == accelerationStructureEntrySize);
static_assert(sizeof(QVRResourceListSamplerEntry) == QVRResourceListUpdateSizeC);
static_assert(sizeof(QVRResourceListImageEntry) == QVRResourceListUpdateSizeB);
static_assert(sizeof(QVRResourceListBufferEntry) == QVRResourceListUpdateSizeA);

// SetResourceListBindings' record: four singly linked lists of entries.
template <typename Entry>
struct QVRResourceListNode {
    const QVRResourceListNode* next;
    Entry entry;
};
struct QVRResourceListBindings {
    const QVRResourceListNode<QVRResourceListImageEntry>* images;
    const QVRResourceListNode<QVRResourceListBufferEntry>* buffers;
    const QVRResourceListNode<QVRResourceListSamplerEntry>* samplers;
    const QVRResourceListNode<QVRResourceListAccelerationEntry>* accelerationStructures;
};
static_assert(sizeof(QVRResourceListBindings) == QVRResourceListBindingsSize);

// A fresh set written with every entry whose resource is live and whose
// key the layout knows; null (logged) when the layout or its pool set is
// gone or no set can be had.
VkDescriptorSet writeResourceList(QVRVulkanDeviceState& state, const QVRVulkanResourceList& list);

// Resource operations 11 and 12.
void updateResourceListHandler(void* context, const void* record, QVRResourceHandle handle);
void setResourceListBindingsHandler(void* context, const void* record, QVRResourceHandle handle);

// After memory moved: every list of the device that has a set gets a fresh
// one.
void refreshResourceLists(QVRVulkanExecutionContext& context);

// Clears the once-per-process message flags (tests).
void resetDescriptorWriteLogOnce();

} // namespace korvalith::render::vulkan
