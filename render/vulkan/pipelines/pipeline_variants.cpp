/*
 * Builds and caches the VkPipeline objects of framework pipelines. getPipelineVariant looks a hash
 * up in the device's list, then in the execution's, and on a miss lets buildVariant copy the
 * stages and state block, patch the copies and pass them to the builder for the bind point. New
 * variants go to the execution's list, and publishPipelineVariants later moves them to the
 * device's. A list is a hash map plus two parallel arrays, which addVariant and removeVariantsOf
 * keep in step. Removed variants go through deferDestroy, while releasePipelineVariants destroys
 * directly at teardown.
 */
#include "render/vulkan/pipelines/pipeline_variants.h"

#include "render/vulkan/growable_array.h"

#include <algorithm>
#include <atomic>

namespace korvalith::render::vulkan {
namespace {

std::atomic<bool> noRenderPassLogged{false};

// Stage infos of small pipelines live on the stack; larger ones in one block.
constexpr uint32_t stackStages = 8;

// A private copy, because buildVariant writes pSpecializationInfo into the stage infos and the
// pipeline is const. The copy is shallow: modules and entry-name strings still belong to the
// pipeline, which must outlive it.
class StageCopy {
public:
    explicit StageCopy(const QVRVulkanPipeline& pipeline) : count_(arrayCount(pipeline.stages)) {
        if (count_ > stackStages) {
            const QVRAllocator& memory = backendAllocator();
            heap_ = static_cast<VkPipelineShaderStageCreateInfo*>(
                memory.alloc(memory.userData, sizeof(VkPipelineShaderStageCreateInfo) * count_, 16));
        }
        if (stages())
            std::copy_n(pipeline.stages, count_, stages());
    }
    ~StageCopy() {
        if (heap_)
            backendAllocator().free(backendAllocator().userData, heap_);
    }
    StageCopy(const StageCopy&) = delete;
    StageCopy& operator=(const StageCopy&) = delete;

    // Eight stages use local_, nine use heap_. Choosing by count_ and not by heap_ makes a failed
    // allocation come out as null, which buildVariant checks.
    VkPipelineShaderStageCreateInfo* stages() { return count_ > stackStages ? heap_ : local_; }
    uint32_t count() const { return count_; }

private:
    uint32_t count_;
    VkPipelineShaderStageCreateInfo local_[stackStages];
    VkPipelineShaderStageCreateInfo* heap_ = nullptr;
};

VkPipeline createGraphicsVariant(QVRVulkanExecutionContext& context, const QVRVulkanPipeline& pipeline,
                                 QVRVulkanPipelineStateBlock& block, StageCopy& stages,
                                 const QVRVulkanPipelineTarget& target) {
    if (!target.compatible) {
        if (!noRenderPassLogged.exchange(true))
            logVulkan(QVRLogLevel_Error, "BindPipeline failed: no active render pass");
        return VK_NULL_HANDLE;
    }
    const uint32_t attachments = std::min(target.colourAttachmentCount, maxBlendAttachments);
    block.colorBlend.attachmentCount = attachments;
    block.viewport.viewportCount = std::max(attachments, 1u);
    block.viewport.scissorCount = std::max(attachments, 1u);
    // VkSampleCountFlagBits values equal their sample counts, so 4 casts to VK_SAMPLE_COUNT_4_BIT.
    // A count of 0 is not a valid bit and becomes 1.
    block.multisample.rasterizationSamples = static_cast<VkSampleCountFlagBits>(target.samples ? target.samples : 1);
    const QVRVulkanVertexLayouts& layouts = context.state->vertexLayouts;
    // A key past the layout array leaves the vertex input of the copied block. Otherwise the block
    // borrows the layout's arrays, which must stay in place until the create call below returns.
    if (context.binding.vertexInputKey < arrayCount(layouts.layouts)) {
        const QVRVulkanVertexLayout& layout = layouts.layouts[context.binding.vertexInputKey];
        block.vertexInput.vertexBindingDescriptionCount = layout.bindingCount;
        block.vertexInput.pVertexBindingDescriptions = layout.bindings;
        block.vertexInput.vertexAttributeDescriptionCount = layout.attributeCount;
        block.vertexInput.pVertexAttributeDescriptions = layout.attributes;
    }
    VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    info.stageCount = stages.count();
    info.pStages = stages.stages();
    info.pVertexInputState = &block.vertexInput;
    info.pInputAssemblyState = &block.inputAssembly;
    info.pTessellationState = &block.tessellation;
    info.pViewportState = &block.viewport;
    info.pRasterizationState = &block.rasterization;
    info.pMultisampleState = &block.multisample;
    info.pDepthStencilState = &block.depthStencil;
    info.pColorBlendState = &block.colorBlend;
    info.pDynamicState = &block.dynamicState;
    info.layout = pipeline.layout;
    // Vulkan lets a pipeline run inside any render pass compatible with the one it was made with,
    // so one variant can serve several. The subpass stays 0 from the zeroed info.
    info.renderPass = target.compatible;
    VkPipeline variant = VK_NULL_HANDLE;
    if (vkCreateGraphicsPipelines(context.state->device, context.state->pipelineCache, 1, &info, nullptr, &variant) !=
        VK_SUCCESS)
        return VK_NULL_HANDLE;
    return variant;
}

VkPipeline createComputeVariant(QVRVulkanExecutionContext& context, const QVRVulkanPipeline& pipeline,
                                StageCopy& stages) {
    if (!stages.count())
        return VK_NULL_HANDLE;
    VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    info.stage = stages.stages()[0];
    info.layout = pipeline.layout;
    VkPipeline variant = VK_NULL_HANDLE;
    if (vkCreateComputePipelines(context.state->device, context.state->pipelineCache, 1, &info, nullptr, &variant) !=
        VK_SUCCESS)
        return VK_NULL_HANDLE;
    return variant;
}

// One group per group index; a general stage (ray generation, miss) makes
// a GENERAL group, hit stages a triangles hit group unless an intersection
// stage makes it procedural. Stages without a group (callable) are passed
// to the pipeline but no group names them.
VkPipeline createRayTracingVariant(QVRVulkanExecutionContext& context, const QVRVulkanPipeline& pipeline,
                                   const QVRVulkanPipelineStateBlock& block, StageCopy& stages) {
    const uint32_t groupCount = pipeline.groupCount;
    if (!context.state->rayTracingPipeline || !groupCount)
        return VK_NULL_HANDLE;
    const QVRAllocator& memory = backendAllocator();
    auto* groups = static_cast<VkRayTracingShaderGroupCreateInfoKHR*>(
        memory.alloc(memory.userData, sizeof(VkRayTracingShaderGroupCreateInfoKHR) * groupCount, 16));
    if (!groups)
        return VK_NULL_HANDLE;
    // Unused slots must be marked explicitly, because a zeroed field would name stage 0. The type
    // selection below also relies on the mark to see which slots were filled.
    for (uint32_t g = 0; g < groupCount; ++g)
        groups[g] = {VK_STRUCTURE_TYPE_RAY_TRACING_SHADER_GROUP_CREATE_INFO_KHR, nullptr,
                     VK_RAY_TRACING_SHADER_GROUP_TYPE_GENERAL_KHR, VK_SHADER_UNUSED_KHR, VK_SHADER_UNUSED_KHR,
                     VK_SHADER_UNUSED_KHR, VK_SHADER_UNUSED_KHR};
    for (uint32_t j = 0; j < stages.count() && j < arrayCount(pipeline.groupIndices); ++j) {
        const uint32_t g = pipeline.groupIndices[j];
        // Callable stages carry noShaderGroup, which is UINT32_MAX, so this test skips them before
        // groups is indexed.
        if (g >= groupCount)
            continue;
        switch (stages.stages()[j].stage) {
        case VK_SHADER_STAGE_RAYGEN_BIT_KHR:
        case VK_SHADER_STAGE_MISS_BIT_KHR: groups[g].generalShader = j; break;
        case VK_SHADER_STAGE_CLOSEST_HIT_BIT_KHR: groups[g].closestHitShader = j; break;
        case VK_SHADER_STAGE_ANY_HIT_BIT_KHR: groups[g].anyHitShader = j; break;
        case VK_SHADER_STAGE_INTERSECTION_BIT_KHR: groups[g].intersectionShader = j; break;
        default: break;
        }
    }
    // The order of the tests decides the type: a group with closest-hit stage 2 and intersection
    // stage 3 first becomes a triangles group, then a procedural one, because the intersection
    // test comes last.
    for (uint32_t g = 0; g < groupCount; ++g) {
        VkRayTracingShaderGroupCreateInfoKHR& group = groups[g];
        if (group.generalShader != VK_SHADER_UNUSED_KHR)
            group.type = VK_RAY_TRACING_SHADER_GROUP_TYPE_GENERAL_KHR;
        if (group.closestHitShader != VK_SHADER_UNUSED_KHR || group.anyHitShader != VK_SHADER_UNUSED_KHR)
            group.type = VK_RAY_TRACING_SHADER_GROUP_TYPE_TRIANGLES_HIT_GROUP_KHR;
        if (group.intersectionShader != VK_SHADER_UNUSED_KHR)
            group.type = VK_RAY_TRACING_SHADER_GROUP_TYPE_PROCEDURAL_HIT_GROUP_KHR;
    }
    VkRayTracingPipelineCreateInfoKHR info{VK_STRUCTURE_TYPE_RAY_TRACING_PIPELINE_CREATE_INFO_KHR};
    info.stageCount = stages.count();
    info.pStages = stages.stages();
    info.groupCount = groupCount;
    info.pGroups = groups;
    info.maxPipelineRayRecursionDepth = block.maxRayRecursionDepth;
    info.layout = pipeline.layout;
    VkPipeline variant = VK_NULL_HANDLE;
    // Success and failure both run on to the free below; returning early on a failure here would
    // leak groups.
    if (vkCreateRayTracingPipelinesKHR(context.state->device, VK_NULL_HANDLE, context.state->pipelineCache, 1, &info,
                                       nullptr, &variant) != VK_SUCCESS)
        variant = VK_NULL_HANDLE;
    memory.free(memory.userData, groups);
    return variant;
}

VkPipeline buildVariant(QVRVulkanExecutionContext& context, const QVRVulkanPipeline& pipeline,
                        const QVRVulkanPipelineTarget& target) {
    if (!pipeline.state.block)
        return VK_NULL_HANDLE;
    StageCopy stages(pipeline);
    if (!stages.stages() && stages.count())
        return VK_NULL_HANDLE;
    // The edits go into a copy, so the pipeline's own block stays as created and the next variant
    // starts from it again.
    QVRVulkanPipelineStateBlock block;
    copyPipelineStateBlock(block, *pipeline.state.block);
    uint32_t pairCount = 0;
    const uint32_t* pairs = nullptr;
    qvrGetRenderStateBlock(context.binding.stateBlock, &pairCount, &pairs);
    if (pairs)
        applyRenderStates(block, pairCount, pairs);
    // The stages now point into the local block, so the create call has to happen before
    // buildVariant returns, as it does in the switch below.
    for (uint32_t i = 0; i < stages.count(); ++i)
        stages.stages()[i].pSpecializationInfo = &block.specialization;
    switch (pipeline.bindPoint) {
    case VK_PIPELINE_BIND_POINT_GRAPHICS:
        return createGraphicsVariant(context, pipeline, block, stages, target);
    case VK_PIPELINE_BIND_POINT_COMPUTE:
        return createComputeVariant(context, pipeline, stages);
    case VK_PIPELINE_BIND_POINT_RAY_TRACING_KHR:
        return createRayTracingVariant(context, pipeline, block, stages);
    default:
        return VK_NULL_HANDLE;
    }
}

// A list of variants: the map from hash to index, the VkPipelines and
// their owners (both growable arrays, indexed alike).
struct VariantList {
    QVRVulkanHashMap& map;
    VkPipeline*& pipelines;
    QVRVulkanVariantOwner*& owners;
};

VariantList deviceVariants(QVRVulkanDeviceState& state) {
    return {state.pipelineMap, state.pipelines, state.pipelineOwners};
}

VariantList localVariants(QVRVulkanBindingState& binding) {
    return {binding.localMap, binding.localPipelines, binding.localOwners};
}

VkPipeline findVariant(const VariantList& list, uint64_t hash) {
    const uint64_t index = findInHashMap(list.map, hash);
    return index < arrayCount(list.pipelines) ? list.pipelines[index] : VK_NULL_HANDLE;
}

// False (the list unchanged) when memory runs out.
bool addVariant(const VariantList& list, VkPipeline variant, const QVRVulkanVariantOwner& owner) {
    // The steps that can fail come first, the map insertion last among them. The appends then use
    // room already reserved, so both land at index and the map does not point at a missing entry.
    // Arrays of unequal length are refused, since one index could not serve both.
    const uint32_t index = arrayCount(list.pipelines);
    if (arrayCount(list.owners) != index || !reserveArray(list.pipelines, 1) || !reserveArray(list.owners, 1) ||
        !insertIntoHashMap(list.map, owner.hash, index))
        return false;
    appendToArray(list.pipelines, variant);
    appendToArray(list.owners, owner);
    return true;
}

// Every variant of `handle` leaves the list, to be destroyed with the slot;
// the last variant takes each freed place, under its hash in the map.
void removeVariantsOf(const VariantList& list, QVRVulkanFrameContext* frame, QVRResourceHandle handle) {
    uint32_t count = std::min(arrayCount(list.pipelines), arrayCount(list.owners));
    // i stays put after a removal, so the entry moved into the gap is examined too. With owners A,
    // B, A and A being removed, the last A moves to 0 and is removed in turn, then B moves to 0
    // and is mapped to index 0.
    for (uint32_t i = 0; i < count;) {
        if (list.owners[i].pipeline != handle) {
            ++i;
            continue;
        }
        deferDestroy(frame, QVRVulkanDeferredKind_Pipeline, reinterpret_cast<uint64_t>(list.pipelines[i]));
        eraseFromHashMap(list.map, list.owners[i].hash);
        // If the removed entry was the last one, there is nothing to move, and an insertion would
        // bring back the hash just erased.
        if (i != --count) {
            list.pipelines[i] = list.pipelines[count];
            list.owners[i] = list.owners[count];
            insertIntoHashMap(list.map, list.owners[i].hash, i);
        }
        setArrayCount(list.pipelines, count);
        setArrayCount(list.owners, count);
    }
}

} // namespace

uint64_t pipelineVariantHash(QVRResourceHandle pipeline, uint32_t vertexInputKey, uint32_t stateBlock,
                             VkRenderPass compatible) {
    // The struct is hashed as raw bytes, so it must have no padding: three 32-bit fields take 12
    // bytes, zero fills the next 4 and renderPass starts at 16. Without zero, unspecified padding
    // bytes could make equal keys hash differently.
    struct Key {
        uint32_t pipeline;
        uint32_t vertexInputKey;
        uint32_t stateBlock;
        uint32_t zero;
        uint64_t renderPass;
    } const key{pipeline, vertexInputKey, stateBlock, 0, reinterpret_cast<uint64_t>(compatible)};
    static_assert(sizeof(Key) == 24);
    return backendServices().hasher->hashBuffer64(&key, sizeof key);
}

// The hash must come from the same vertex-input key, state block and render pass that
// context.binding and target hold now, because buildVariant reads those. A failed build is not
// remembered, so the next call with that hash tries again.
VkPipeline getPipelineVariant(QVRVulkanExecutionContext& context, QVRResourceHandle handle,
                              const QVRVulkanPipeline& pipeline, uint64_t hash, const QVRVulkanPipelineTarget& target) {
    if (const VkPipeline found = findVariant(deviceVariants(*context.state), hash))
        return found;
    if (const VkPipeline found = findVariant(localVariants(context.binding), hash))
        return found;
    const VkPipeline variant = buildVariant(context, pipeline, target);
    if (variant && !addVariant(localVariants(context.binding), variant, {hash, handle})) {
        // Not kept: this command still uses it, and it goes with the slot.
        deferDestroy(context.frame, QVRVulkanDeferredKind_Pipeline, reinterpret_cast<uint64_t>(variant));
    }
    return variant;
}

void releaseVariantsOf(QVRVulkanExecutionContext& context, QVRResourceHandle handle) {
    removeVariantsOf(deviceVariants(*context.state), context.frame, handle);
    removeVariantsOf(localVariants(context.binding), context.frame, handle);
}

void publishPipelineVariants(QVRVulkanExecutionContext& context) {
    QVRVulkanBindingState& binding = context.binding;
    const VariantList device = deviceVariants(*context.state);
    const uint32_t count = std::min(arrayCount(binding.localPipelines), arrayCount(binding.localOwners));
    // Ownership moves here: a variant ends up in the device's list or, if it cannot be added, in
    // the deferred queue. The local containers are then released without destroying a pipeline.
    for (uint32_t i = 0; i < count; ++i)
        if (!addVariant(device, binding.localPipelines[i], binding.localOwners[i]))
            deferDestroy(context.frame, QVRVulkanDeferredKind_Pipeline,
                         reinterpret_cast<uint64_t>(binding.localPipelines[i]));
    releaseHashMap(binding.localMap);
    releaseArray(binding.localPipelines);
    releaseArray(binding.localOwners);
}

// Destroys at once, so the GPU must have finished with these pipelines. Variants still in an
// execution's local list are not reached and have to be published first.
void releasePipelineVariants(QVRVulkanDeviceState& state) {
    for (uint32_t i = 0; i < arrayCount(state.pipelines); ++i)
        vkDestroyPipeline(state.device, state.pipelines[i], nullptr);
    releaseArray(state.pipelines);
    releaseArray(state.pipelineOwners);
    releaseHashMap(state.pipelineMap);
}

void resetPipelineVariantLogOnce() { noRenderPassLogged = false; }

} // namespace korvalith::render::vulkan
