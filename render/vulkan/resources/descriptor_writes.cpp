/*
 * Turns the entries stored in resource lists into Vulkan descriptor sets. The two handlers copy
 * entries from an operation record into the list's per-kind sections. writeResourceList then walks
 * those sections, resolves live handles to Vulkan objects and passes the gathered writes to a
 * single vkUpdateDescriptorSets call. Both handlers go through changeList, which gives up the old
 * set, applies the entries and stores the new set in that order. The entries stay in the list
 * afterwards, so refreshResourceLists can build fresh sets from them without a new record.
 */
#include "render/vulkan/resources/descriptor_writes.h"

#include "render/vulkan/ray_tracing/acceleration_structures.h"
#include "render/vulkan/resources/descriptor_pools.h"
#include "render/vulkan/resources/resource_payloads.h"
#include "render/vulkan/resources/resource_states.h"
#include "render/vulkan/resources/resource_views.h"

#include <atomic>
#include <cstring>
#include <vector>

namespace korvalith::render::vulkan {
namespace {

// The values index unknownKeyLogged and entrySizes, so a new or moved kind needs the same change
// in both.
enum EntryKind : uint32_t { EntryKind_Buffer, EntryKind_Image, EntryKind_Sampler, EntryKind_Acceleration };
std::atomic<bool> unknownKeyLogged[4];

// The sections of a list by type index: samplers of type 0 and 1, images
// of types 1-3, buffers of types 4-7, acceleration structures of type 8.
enum Section : uint32_t {
    Section_Samplers = 0,
    Section_CombinedSamplers = 1,
    Section_CombinedImages = 2,
    Section_SampledImages = 3,
    Section_StorageImages = 4,
    Section_FirstBuffers = 5,
    Section_Acceleration = 9,
};

// The result is untyped: the cast at each call has to match the resource type passed here.
void* payloadIn(const QVRVulkanDeviceState& state, QVRResourceHandle handle, QVRLayeredResourceType type) {
    return backendServices().resourceTable->getResourcePayload(handle, type, state.deviceSlot);
}

// The section an entry of this kind goes to for a type index, or -1 when
// the kinds do not match.
int sectionFor(EntryKind kind, uint32_t type) {
    // Type 1 owns two sections, one for its samplers and one for its images, so from type 2 on the
    // section is the type plus one: image type 3 goes to 2 + 3 - 1 = 4, buffer type 4 to 5 + 4 - 4
    // = 5. Type 1 is therefore the one type that accepts two entry kinds.
    switch (kind) {
    case EntryKind_Sampler:
        return type <= 1 ? static_cast<int>(type) : -1;
    case EntryKind_Image:
        return type >= 1 && type <= 3 ? static_cast<int>(Section_CombinedImages + type - 1) : -1;
    case EntryKind_Buffer:
        return type >= 4 && type <= 7 ? static_cast<int>(Section_FirstBuffers + type - 4) : -1;
    case EntryKind_Acceleration:
        return type == 8 ? static_cast<int>(Section_Acceleration) : -1;
    }
    return -1;
}

// In EntryKind order; each size is the stride of the sections that hold that kind.
constexpr uint32_t entrySizes[] = {bufferEntrySize, imageEntrySize, samplerEntrySize, accelerationStructureEntrySize};

// Copies one entry into the list's section slot of its key; keys the
// layout does not know are logged once per entry kind.
template <typename Entry>
void storeEntry(const QVRVulkanResourceListLayout& layout, QVRVulkanResourceList& list, EntryKind kind,
                const Entry& entry) {
    QVRResourceListSlot slot;
    if (!findResourceListSlot(layout, entry.key, slot)) {
        // exchange returns the previous flag, so when several threads meet an unknown key at once,
        // one of them logs it.
        if (!unknownKeyLogged[kind].exchange(true))
            logVulkan(QVRLogLevel_Error, "Error while updating descriptor");
        return;
    }
    // A kind that does not fit the key's type, an array index past the binding's count or a
    // section without storage drops the entry silently. The index check also keeps the copy below
    // from running into the next binding's slots.
    const int section = sectionFor(kind, slot.typeIndex);
    if (section < 0 || entry.arrayIndex >= slot.descriptorCount || !list.sections[section])
        return;
    // Slots count entries across the whole section: with firstSlot 4 and arrayIndex 2 the entry
    // lands at 6 times the entry size. A later entry with the same key and array index overwrites
    // the earlier one.
    std::memcpy(list.sections[section] + uint64_t{slot.firstSlot + entry.arrayIndex} * entrySizes[kind], &entry,
                sizeof entry);
}

VkImageLayout imageLayoutOf(uint64_t stateBits, uint32_t type) {
    // State 0 means the entry names no state. Type 3, the storage images, then gets the general
    // layout, and the other image types the read-only one.
    if (!stateBits)
        return type == 3 ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    return translateState(stateBits).layout;
}

// The writes of one list, with the image and buffer records they point to
// (reserved up front, so the pointers stay put).
class WriteBatch {
public:
    // Each descriptor adds at most one element to each vector, so a capacity of the list's
    // descriptor total is enough. Adding more than that would reallocate and leave earlier writes
    // pointing at freed records.
    WriteBatch(VkDescriptorSet set, uint32_t descriptors) : set_(set) {
        writes_.reserve(descriptors);
        images_.reserve(descriptors);
        buffers_.reserve(descriptors);
        views_.reserve(descriptors);
        structures_.reserve(descriptors);
        structureWrites_.reserve(descriptors);
    }

    void image(const QVRResourceListSlot& slot, uint32_t arrayIndex, VkSampler sampler, VkImageView view,
               VkImageLayout layout) {
        images_.push_back({sampler, view, layout});
        add(slot, arrayIndex).pImageInfo = &images_.back();
    }
    void buffer(const QVRResourceListSlot& slot, uint32_t arrayIndex, VkBuffer buffer, uint64_t offset,
                uint64_t range) {
        buffers_.push_back({buffer, offset, range});
        add(slot, arrayIndex).pBufferInfo = &buffers_.back();
    }
    void texelBuffer(const QVRResourceListSlot& slot, uint32_t arrayIndex, VkBufferView view) {
        views_.push_back(view);
        add(slot, arrayIndex).pTexelBufferView = &views_.back();
    }
    void accelerationStructure(const QVRResourceListSlot& slot, uint32_t arrayIndex,
                               VkAccelerationStructureKHR structure) {
        structures_.push_back(structure);
        // Acceleration structures have no pointer field in VkWriteDescriptorSet. They travel in a
        // struct chained through pNext, which itself points into structures_, so both vectors must
        // stay in place until submit.
        structureWrites_.push_back({VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_ACCELERATION_STRUCTURE_KHR, nullptr, 1,
                                    &structures_.back()});
        add(slot, arrayIndex).pNext = &structureWrites_.back();
    }
    void submit(VkDevice device) {
        // The driver reads the gathered records during this call, so the batch has to be alive
        // here but can go right after. With nothing gathered the set stays unwritten.
        if (!writes_.empty())
            vkUpdateDescriptorSets(device, static_cast<uint32_t>(writes_.size()), writes_.data(), 0, nullptr);
    }

private:
    // Each write covers a single array element, so gaps in an array binding are simply left out.
    // The caller fills in the one pointer that suits the descriptor type.
    VkWriteDescriptorSet& add(const QVRResourceListSlot& slot, uint32_t arrayIndex) {
        VkWriteDescriptorSet& write = writes_.emplace_back(VkWriteDescriptorSet{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET});
        write.dstSet = set_;
        write.dstBinding = slot.binding;
        write.dstArrayElement = arrayIndex;
        write.descriptorCount = 1;
        write.descriptorType = descriptorTypeOf(slot.typeIndex);
        return write;
    }

    VkDescriptorSet set_;
    std::vector<VkWriteDescriptorSet> writes_;
    std::vector<VkDescriptorImageInfo> images_;
    std::vector<VkDescriptorBufferInfo> buffers_;
    std::vector<VkBufferView> views_;
    std::vector<VkAccelerationStructureKHR> structures_;
    std::vector<VkWriteDescriptorSetAccelerationStructureKHR> structureWrites_;
};

template <typename Entry>
const Entry* sectionEntries(const QVRVulkanResourceList& list, uint32_t section) {
    // Entry has to be the type stored in that section. A section without storage gives null, which
    // the loops of the callers take as nothing to write.
    return reinterpret_cast<const Entry*>(list.sections[section]);
}

VkSampler samplerOf(const QVRVulkanDeviceState& state, QVRResourceHandle handle) {
    auto* sampler = static_cast<QVRVulkanSampler*>(payloadIn(state, handle, QVRLayeredResourceType_Sampler));
    if (!sampler) {
        logVulkan(QVRLogLevel_Error, "Access to an invalid %s handle", "Sampler");
        return VK_NULL_HANDLE;
    }
    return sampler->sampler;
}

void writeSamplers(const QVRVulkanDeviceState& state, const QVRVulkanResourceListLayout& layout,
                   const QVRVulkanResourceList& list, WriteBatch& batch) {
    const auto* entries = sectionEntries<QVRResourceListSamplerEntry>(list, Section_Samplers);
    for (uint32_t i = 0; entries && i < layout.descriptorTotals[0]; ++i) {
        QVRResourceListSlot slot;
        const QVRResourceListSamplerEntry& entry = entries[i];
        // An empty slot or a resource that has since been released is passed over without a
        // message. slot is filled by findResourceListSlot, so its type may be read only after that
        // call has succeeded.
        if (!entry.sampler || !payloadIn(state, entry.sampler, QVRLayeredResourceType_Sampler) ||
            !findResourceListSlot(layout, entry.key, slot) || slot.typeIndex != 0)
            continue;
        if (VkSampler sampler = samplerOf(state, entry.sampler))
            batch.image(slot, entry.arrayIndex, sampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED);
    }
}

// Combined image samplers (type 1) pair the image and the sampler at the
// same slot; sampled (2) and storage (3) images stand alone.
void writeImages(QVRVulkanDeviceState& state, const QVRVulkanResourceListLayout& layout,
                 const QVRVulkanResourceList& list, uint32_t type, WriteBatch& batch) {
    const uint32_t section = Section_CombinedImages + type - 1;
    const auto* entries = sectionEntries<QVRResourceListImageEntry>(list, section);
    const auto* samplers = sectionEntries<QVRResourceListSamplerEntry>(list, Section_CombinedSamplers);
    for (uint32_t i = 0; entries && i < layout.descriptorTotals[type]; ++i) {
        QVRResourceListSlot slot;
        const QVRResourceListImageEntry& entry = entries[i];
        if (!entry.texture || !payloadIn(state, entry.texture, QVRLayeredResourceType_Texture) ||
            !findResourceListSlot(layout, entry.key, slot) || slot.typeIndex != type)
            continue;
        VkSampler sampler = VK_NULL_HANDLE;
        // storeEntry places the image and the sampler of one key and array index at the same slot
        // number in their two sections, so index i finds the partner. Without a usable sampler the
        // whole descriptor is skipped. Unlike in writeSamplers, a stale sampler handle is not
        // filtered out first, so samplerOf logs it.
        if (type == 1) {
            const QVRResourceListSamplerEntry& pair = samplers[i];
            if (!pair.sampler || !(sampler = samplerOf(state, pair.sampler)))
                continue;
        }
        const VkImageView view = getTextureView(state, entry.texture, entry.view);
        if (view)
            batch.image(slot, entry.arrayIndex, sampler, view, imageLayoutOf(entry.state, type));
    }
}

void writeBuffers(QVRVulkanDeviceState& state, const QVRVulkanResourceListLayout& layout,
                  const QVRVulkanResourceList& list, uint32_t type, WriteBatch& batch) {
    const auto* entries = sectionEntries<QVRResourceListBufferEntry>(list, Section_FirstBuffers + type - 4);
    for (uint32_t i = 0; entries && i < layout.descriptorTotals[type]; ++i) {
        QVRResourceListSlot slot;
        const QVRResourceListBufferEntry& entry = entries[i];
        if (!entry.buffer || !payloadIn(state, entry.buffer, QVRLayeredResourceType_Buffer) ||
            !findResourceListSlot(layout, entry.key, slot) || slot.typeIndex != type)
            continue;
        // Types 4 and 5 are texel buffers and are bound through a view made from format, offset
        // and range; types 6 and 7 bind the buffer itself.
        if (type <= 5) {
            const QVRVulkanBufferViewDesc key{entry.texelFormat, entry.offset, entry.range};
            if (VkBufferView view = getBufferView(state, entry.buffer, key))
                batch.texelBuffer(slot, entry.arrayIndex, view);
            continue;
        }
        auto* buffer = static_cast<QVRVulkanBuffer*>(payloadIn(state, entry.buffer, QVRLayeredResourceType_Buffer));
        if (!buffer || !buffer->buffer) {
            logVulkan(QVRLogLevel_Error, "Access to an invalid %s handle", "Buffer");
            continue;
        }
        // A range outside the buffer is left unwritten.
        if (entry.offset > buffer->size ||
            (entry.range != VK_WHOLE_SIZE && entry.range > buffer->size - entry.offset))
            continue;
        // Offset is compared with the size first so that the subtraction cannot wrap. With a size
        // of 256 and an offset of 192, a range of 64 passes and 65 is skipped; VK_WHOLE_SIZE skips
        // the range comparison.
        batch.buffer(slot, entry.arrayIndex, buffer->buffer, entry.offset, entry.range);
    }
}

// Only devices with ray-tracing pipelines have acceleration-structure
// bindings; elsewhere the layout left them out and nothing is written.
void writeAccelerationStructures(const QVRVulkanDeviceState& state, const QVRVulkanResourceListLayout& layout,
                                 const QVRVulkanResourceList& list, WriteBatch& batch) {
    if (!state.rayTracingPipeline)
        return;
    const auto* entries = sectionEntries<QVRResourceListAccelerationEntry>(list, Section_Acceleration);
    for (uint32_t i = 0; entries && i < layout.descriptorTotals[8]; ++i) {
        QVRResourceListSlot slot;
        const QVRResourceListAccelerationEntry& entry = entries[i];
        if (!entry.structure ||
            !payloadIn(state, entry.structure, QVRLayeredResourceType_AccelerationStructure) ||
            !findResourceListSlot(layout, entry.key, slot) || slot.typeIndex != 8)
            continue;
        auto* structure = static_cast<QVRVulkanAccelerationStructure*>(
            payloadIn(state, entry.structure, QVRLayeredResourceType_AccelerationStructure));
        // A live payload may still hold no Vulkan object; that case is logged, while empty and
        // stale handles were passed over above.
        if (!structure->structure) {
            logVulkan(QVRLogLevel_Error, "Access to an invalid %s handle", "AccelerationStructure");
            continue;
        }
        batch.accelerationStructure(slot, entry.arrayIndex, structure->structure);
    }
}

// Hands the set to the frame context together with the list's layout, which identifies the pool
// set it came from. Clearing the pointer keeps the same set from being queued for release twice.
void retireSet(QVRVulkanExecutionContext& context, QVRVulkanResourceList& list) {
    if (list.descriptorSet)
        addDescriptorSetRelease(context.frame, context.state, list.layout, list.descriptorSet);
    list.descriptorSet = nullptr;
}

// Shared course of both handlers; apply edits the stored entries. Both lookups come before the set
// is retired, so when the list or its layout is gone the list keeps its entries and its current
// set.
template <typename Apply>
void changeList(QVRVulkanExecutionContext& context, QVRResourceHandle handle, Apply apply) {
    QVRVulkanDeviceState& state = *context.state;
    auto* list = findPayload<QVRVulkanResourceList>(state, handle, QVRLayeredResourceType_ResourceList);
    if (!list)
        return;
    auto* layout =
        findPayload<QVRVulkanResourceListLayout>(state, list->layout, QVRLayeredResourceType_ResourceListLayout);
    if (!layout)
        return;
    retireSet(context, *list);
    apply(*layout, *list);
    // Null when no set can be had. The new entries are kept even then, and the next change of the
    // list tries again.
    list->descriptorSet = writeResourceList(state, *list);
}

struct RefreshWalk {
    QVRVulkanExecutionContext* context;
};

void refreshList(void* payload, void* userData) {
    auto& context = *static_cast<RefreshWalk*>(userData)->context;
    auto& list = *static_cast<QVRVulkanResourceList*>(payload);
    // A list without a set was never written or failed its last write; it waits for its next
    // change.
    if (!list.descriptorSet)
        return;
    retireSet(context, list);
    list.descriptorSet = writeResourceList(*context.state, list);
}

} // namespace

// Leaves the list untouched: the caller stores the result and has to retire the previous set
// itself. Entries that cannot be resolved do not make the call fail; their descriptors stay
// unwritten in the returned set.
VkDescriptorSet writeResourceList(QVRVulkanDeviceState& state, const QVRVulkanResourceList& list) {
    auto* layout =
        findPayload<QVRVulkanResourceListLayout>(state, list.layout, QVRLayeredResourceType_ResourceListLayout);
    if (!layout)
        return VK_NULL_HANDLE;
    QVRVulkanDescriptorPoolSet* poolSet = checkedDescriptorPoolSet(state, layout->poolSet);
    if (!poolSet)
        return VK_NULL_HANDLE;
    // Allocation is the last step that can return early, so no exit loses a set already taken from
    // the pool.
    const VkDescriptorSet set = allocateDescriptorSet(*poolSet);
    if (!set)
        return VK_NULL_HANDLE;
    WriteBatch batch(set, layout->descriptorTotal);
    writeSamplers(state, *layout, list, batch);
    for (uint32_t type = 1; type <= 3; ++type)
        writeImages(state, *layout, list, type, batch);
    for (uint32_t type = 4; type <= 7; ++type)
        writeBuffers(state, *layout, list, type, batch);
    writeAccelerationStructures(state, *layout, list, batch);
    batch.submit(state.device);
    return set;
}

void updateResourceListHandler(void* contextPointer, const void* record, QVRResourceHandle handle) {
    auto& context = *static_cast<QVRVulkanExecutionContext*>(contextPointer);
    if (!record)
        return;
    const auto& update = *static_cast<const QVRResourceListUpdate*>(record);
    // changeList runs the lambda before it returns, so capturing the record by reference is
    // enough. Slots the record does not name keep their entries, and an entry with a zero resource
    // handle empties its slot, since the write loops skip it. A null array is passed over whatever
    // its count says.
    changeList(context, handle, [&](const QVRVulkanResourceListLayout& layout, QVRVulkanResourceList& list) {
        const auto* buffers = static_cast<const QVRResourceListBufferEntry*>(update.recordsA);
        const auto* images = static_cast<const QVRResourceListImageEntry*>(update.recordsB);
        const auto* samplers = static_cast<const QVRResourceListSamplerEntry*>(update.recordsC);
        const auto* structures = static_cast<const QVRResourceListAccelerationEntry*>(update.recordsD);
        for (uint32_t i = 0; buffers && i < update.countA; ++i)
            storeEntry(layout, list, EntryKind_Buffer, buffers[i]);
        for (uint32_t i = 0; images && i < update.countB; ++i)
            storeEntry(layout, list, EntryKind_Image, images[i]);
        for (uint32_t i = 0; samplers && i < update.countC; ++i)
            storeEntry(layout, list, EntryKind_Sampler, samplers[i]);
        for (uint32_t i = 0; structures && i < update.countD; ++i)
            storeEntry(layout, list, EntryKind_Acceleration, structures[i]);
    });
}

void setResourceListBindingsHandler(void* contextPointer, const void* record, QVRResourceHandle handle) {
    auto& context = *static_cast<QVRVulkanExecutionContext*>(contextPointer);
    if (!record)
        return;
    const auto& bindings = *static_cast<const QVRResourceListBindings*>(record);
    // Works like updateResourceListHandler but walks linked nodes instead of counted arrays. Here
    // too the entries are merged into what the list already holds, and a record with four empty
    // lists still gives the list a fresh set.
    changeList(context, handle, [&](const QVRVulkanResourceListLayout& layout, QVRVulkanResourceList& list) {
        for (auto* node = bindings.images; node; node = node->next)
            storeEntry(layout, list, EntryKind_Image, node->entry);
        for (auto* node = bindings.buffers; node; node = node->next)
            storeEntry(layout, list, EntryKind_Buffer, node->entry);
        for (auto* node = bindings.samplers; node; node = node->next)
            storeEntry(layout, list, EntryKind_Sampler, node->entry);
        for (auto* node = bindings.accelerationStructures; node; node = node->next)
            storeEntry(layout, list, EntryKind_Acceleration, node->entry);
    });
}

// The walk is confined to this device's slot in the shared resource table. walk lives on the
// stack, which is enough because refreshList uses it only during the iteration.
void refreshResourceLists(QVRVulkanExecutionContext& context) {
    RefreshWalk walk{&context};
    backendServices().resourceTable->forEachResource(QVRLayeredResourceType_ResourceList, context.state->deviceSlot,
                                                     refreshList, &walk);
}

void resetDescriptorWriteLogOnce() {
    for (std::atomic<bool>& logged : unknownKeyLogged)
        logged = false;
}

} // namespace korvalith::render::vulkan
