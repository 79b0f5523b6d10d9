/*
 * Binds pipelines, resource lists and dynamic uniform buffers into a command buffer, using the
 * execution's binding state as a cache so that an unchanged bind records nothing. bindPipeline
 * must succeed first: it sets the bound pipeline, which bindResourceLists then reads for the
 * layout, bind point and shader inputs. A new pipeline bind clears the cached sets and dynamic
 * uniforms, so they describe only what was bound since. Descriptor sets for dynamic uniforms live
 * with their buffer, in a small hash map keyed by range size, and are made on first use.
 */
#include "render/vulkan/pipelines/pipeline_binding.h"

#include "render/vulkan/resources/resource_lists.h"
#include "render/vulkan/resources/resource_payloads.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace korvalith::render::vulkan {
namespace {

// Atomic because one flag serves every execution in the process: exchange hands the old false to a
// single caller, and that caller logs.
std::atomic<bool> nullPipelineLogged{false};
std::atomic<bool> inputMismatchLogged{false};

// Must be a power of two, since slots are found by masking with capacity - 1; growth by doubling
// keeps it so.
constexpr uint32_t firstDynamicSetSlots = 8;

// Linear probing: returns the slot holding the key, or the empty slot where it would go. With 8
// slots, keys 256 and 64 both mask to 0, so the second to arrive lands in slot 1. The capacity
// must not be zero and one slot must be empty, or the loop would not end for an absent key.
uint32_t dynamicSlotOf(const QVRVulkanDynamicUniformSets& map, uint64_t key) {
    const uint32_t mask = map.capacity - 1;
    uint32_t slot = static_cast<uint32_t>(key & mask);
    while (map.keys[slot] != key && map.keys[slot] != emptyDynamicUniformKey)
        slot = (slot + 1) & mask;
    return slot;
}

// Rehashes into one allocation holding all keys followed by all sets: 8 slots take 64 bytes of
// keys, then 64 of sets. Freeing the keys pointer therefore frees both arrays. When malloc fails
// the old map is left as it was.
bool growDynamicSets(QVRVulkanDynamicUniformSets& map, uint32_t capacity) {
    auto* keys = static_cast<uint64_t*>(std::malloc(capacity * (sizeof(uint64_t) + sizeof(VkDescriptorSet))));
    if (!keys)
        return false;
    QVRVulkanDynamicUniformSets grown{keys, reinterpret_cast<VkDescriptorSet*>(keys + capacity), capacity, 0};
    // Only the keys are initialised; a set is read only where its key matches, so the other set
    // slots may hold garbage.
    for (uint32_t i = 0; i < capacity; ++i)
        grown.keys[i] = emptyDynamicUniformKey;
    for (uint32_t i = 0; i < map.capacity; ++i)
        if (map.keys[i] != emptyDynamicUniformKey) {
            const uint32_t slot = dynamicSlotOf(grown, map.keys[i]);
            grown.keys[slot] = map.keys[i];
            grown.sets[slot] = map.sets[i];
            ++grown.count;
        }
    std::free(map.keys);
    map = grown;
    return true;
}

void logInvalid(QVRLayeredResourceType type) {
    logVulkan(QVRLogLevel_Error, "Access to an invalid %s handle", resourceTypeWord(type));
}

// The buffer's set for this range, made and written on first use.
VkDescriptorSet dynamicUniformSet(QVRVulkanExecutionContext& context, QVRVulkanBuffer& buffer, VkBuffer vkBuffer,
                                  uint32_t rangeSize) {
    VkDescriptorSet set = findDynamicUniformSet(buffer.dynamicUniformSets, rangeSize);
    if (set)
        return set;
    QVRVulkanDescriptorPoolSet* poolSet = checkedDescriptorPoolSet(*context.state, context.state->dynamicUniformPoolSet);
    if (!poolSet)
        return VK_NULL_HANDLE;
    set = allocateDescriptorSet(*poolSet);
    if (!set)
        return VK_NULL_HANDLE;
    // Inserted before it is written, so that on failure the set can go straight back to its pool
    // instead of being lost.
    if (!insertDynamicUniformSet(buffer.dynamicUniformSets, rangeSize, set)) {
        returnDescriptorSet(*context.state, 0, context.state->dynamicUniformPoolSet, set);
        return VK_NULL_HANDLE;
    }
    // The base offset is 0 and the real offset is given at bind time, which lets one set serve
    // every offset with this range size.
    const VkDescriptorBufferInfo info{vkBuffer, 0, rangeSize};
    VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstSet = set;
    write.dstBinding = 0;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
    write.pBufferInfo = &info;
    vkUpdateDescriptorSets(context.state->device, 1, &write, 0, nullptr);
    return set;
}

bool bindList(QVRVulkanExecutionContext& context, VkCommandBuffer commandBuffer, const QVRVulkanShaderInput& input,
              QVRResourceHandle handle) {
    QVRVulkanBindingState& binding = context.binding;
    auto* list = static_cast<QVRVulkanResourceList*>(backendServices().resourceTable->getResourcePayload(
        handle, QVRLayeredResourceType_ResourceList, context.state->deviceSlot));
    if (!list) {
        logInvalid(QVRLayeredResourceType_ResourceList);
        return false;
    }
    const auto set = static_cast<VkDescriptorSet>(list->descriptorSet);
    if (!set) {
        logVulkan(QVRLogLevel_Error, "Draw skipped: resource list %x has no descriptor set", handle);
        return false;
    }
    // The descriptor set is compared, not the list handle, so a list whose set has changed is
    // bound again and two lists sharing a set are not.
    if (binding.sets[input.set] == set)
        return true;
    binding.sets[input.set] = set;
    vkCmdBindDescriptorSets(commandBuffer, static_cast<VkPipelineBindPoint>(binding.bindPoint), binding.bound->layout,
                            input.set, 1, &set, 0, nullptr);
    return true;
}

bool bindDynamicUniform(QVRVulkanExecutionContext& context, VkCommandBuffer commandBuffer,
                        const QVRVulkanShaderInput& input, const QVRResourceListEntry& entry) {
    QVRVulkanBindingState& binding = context.binding;
    QVRVulkanBoundDynamicUniform& cached = binding.dynamicUniforms[input.dynamicUniformSet];
    // The last test keeps a cleared entry from matching a command that names buffer 0 at offset 0;
    // that case goes on to the lookup.
    if (cached.buffer == entry.dynamicUniformBuffer && cached.offset == entry.dynamicOffset && cached.buffer)
        return true;
    // Cleared before the checks, so a failure leaves nothing that a later command could match.
    cached = {};
    auto* buffer = static_cast<QVRVulkanBuffer*>(backendServices().resourceTable->getResourcePayload(
        entry.dynamicUniformBuffer, QVRLayeredResourceType_Buffer, context.state->deviceSlot));
    if (!buffer || !buffer->buffer) {
        logInvalid(QVRLayeredResourceType_Buffer);
        return false;
    }
    // The range must lie inside the buffer from the offset on.
    if (uint64_t{entry.dynamicOffset} + input.dynamicUniformSize > buffer->size) {
        // A range of 256 at offset 3840 ends at 4096 and fits a 4096-byte buffer; at offset 4096
        // it would end at 4352 and be refused. The sum is made in 64 bits and cannot wrap.
        logVulkan(QVRLogLevel_Error, "Dynamic uniform range %u at offset %u exceeds the buffer's %lu bytes",
                  input.dynamicUniformSize, entry.dynamicOffset, static_cast<unsigned long>(buffer->size));
        return false;
    }
    const VkDescriptorSet set = dynamicUniformSet(context, *buffer, buffer->buffer, input.dynamicUniformSize);
    if (!set)
        return false;
    cached = {entry.dynamicUniformBuffer, entry.dynamicOffset};
    vkCmdBindDescriptorSets(commandBuffer, static_cast<VkPipelineBindPoint>(binding.bindPoint), binding.bound->layout,
                            input.dynamicUniformSet, 1, &set, 1, &entry.dynamicOffset);
    return true;
}

} // namespace

VkDescriptorSet findDynamicUniformSet(const QVRVulkanDynamicUniformSets& map, uint64_t rangeSize) {
    // With no capacity there is no key array to probe and the mask would wrap to all ones.
    if (!map.capacity)
        return VK_NULL_HANDLE;
    const uint32_t slot = dynamicSlotOf(map, rangeSize);
    return map.keys[slot] == rangeSize ? map.sets[slot] : VK_NULL_HANDLE;
}

bool insertDynamicUniformSet(QVRVulkanDynamicUniformSets& map, uint64_t rangeSize, VkDescriptorSet set) {
    // This key value marks free slots, so it can never be stored.
    if (rangeSize == emptyDynamicUniformKey)
        return false;
    if (!map.capacity && !growDynamicSets(map, firstDynamicSetSlots))
        return false;
    // Growing at 70% keeps free slots for the probe to stop at: 8 slots give a limit of 5, so the
    // sixth insert first doubles the map to 16.
    if (map.count >= map.capacity * 7 / 10 && !growDynamicSets(map, map.capacity * 2))
        return false;
    // Probed only after growth, which moves the entries. An existing key keeps the count and has
    // its set replaced.
    const uint32_t slot = dynamicSlotOf(map, rangeSize);
    if (map.keys[slot] != rangeSize)
        ++map.count;
    map.keys[slot] = rangeSize;
    map.sets[slot] = set;
    return true;
}

bool bindPipeline(QVRVulkanExecutionContext& context, VkCommandBuffer commandBuffer, QVRResourceHandle handle,
                  uint32_t vertexInputKey, uint32_t stateBlock, uint32_t providedInputs,
                  const QVRVulkanPipelineTarget& target) {
    QVRVulkanBindingState& binding = context.binding;
    // The cache holds only a bind that succeeded, and the input count is
    // checked on every command.
    if (binding.bound && binding.pipeline == handle && binding.vertexInputKey == vertexInputKey &&
        binding.stateBlock == stateBlock && binding.renderPass == target.compatible &&
        binding.bound->shaderInputCount == providedInputs)
        return true;
    // Dropped first, so that every failure below leaves no bound pipeline: bindResourceLists then
    // refuses, and the next command with the same key tries again.
    binding.bound = nullptr;
    binding.pipeline = handle;
    binding.vertexInputKey = vertexInputKey;
    binding.stateBlock = stateBlock;
    binding.renderPass = target.compatible;
    binding.variantHash = pipelineVariantHash(handle, vertexInputKey, stateBlock, target.compatible);
    auto* pipeline = static_cast<QVRVulkanPipeline*>(backendServices().resourceTable->getResourcePayload(
        handle, QVRLayeredResourceType_Pipeline, context.state->deviceSlot));
    if (!pipeline) {
        logInvalid(QVRLayeredResourceType_Pipeline);
        if (!nullPipelineLogged.exchange(true))
            logVulkan(QVRLogLevel_Error, "BindPipeline: pipelineObject is NULL");
        return false;
    }
    if (!pipeline->valid || pipeline->shaderInputCount != providedInputs) {
        if (!inputMismatchLogged.exchange(true))
            logVulkan(QVRLogLevel_Error,
                      "BindPipeline: pipelineObject: %p, isValid: %u, expected shader input count: %u, provided "
                      "shader inputs: %u",
                      static_cast<void*>(pipeline), uint32_t{pipeline->valid}, pipeline->shaderInputCount,
                      providedInputs);
        return false;
    }
    // Sets recorded under the previous pipeline's layout may not hold for the new one, so all are
    // forgotten and the next command records its own again.
    std::memset(binding.sets, 0, sizeof binding.sets);
    std::memset(binding.dynamicUniforms, 0, sizeof binding.dynamicUniforms);
    const VkPipeline variant = getPipelineVariant(context, handle, *pipeline, binding.variantHash, target);
    if (!variant)
        return false;
    binding.bound = pipeline;
    binding.bindPoint = pipeline->bindPoint;
    vkCmdBindPipeline(commandBuffer, static_cast<VkPipelineBindPoint>(pipeline->bindPoint), variant);
    return true;
}

bool bindResourceLists(QVRVulkanExecutionContext& context, VkCommandBuffer commandBuffer, uint32_t entryCount,
                       const QVRResourceListEntry* entries) {
    const QVRVulkanPipeline* pipeline = context.binding.bound;
    if (!pipeline || entryCount != pipeline->shaderInputCount)
        return false;
    // An input may use a list, a dynamic uniform or both from the same entry. When a later entry
    // fails, the sets already recorded stay bound and cached.
    for (uint32_t i = 0; i < entryCount; ++i) {
        const QVRVulkanShaderInput& input = pipeline->shaderInputs[i];
        // Layout creation refused set indices of 64 and above.
        if (input.layout && (input.set >= maxBoundSets || !bindList(context, commandBuffer, input, entries[i].list)))
            return false;
        if (input.dynamicUniformSize &&
            (input.dynamicUniformSet >= maxBoundSets || !bindDynamicUniform(context, commandBuffer, input, entries[i])))
            return false;
    }
    return true;
}

void resetPipelineBindingLogOnce() {
    nullPipelineLogged = false;
    inputMismatchLogged = false;
}

} // namespace korvalith::render::vulkan
