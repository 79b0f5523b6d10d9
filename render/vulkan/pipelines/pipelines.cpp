/*
 * Fills in and tears down the payload of a framework pipeline. createPipelineHandler copies the
 * description's inputs and push-constant ranges, creates the pipeline layout, then the shader
 * modules and stage infos, numbers the ray-tracing groups, builds the state block and sets valid
 * last. A step that fails ends the creation and leaves what was built so far in the payload, where
 * destroyPipelineHandler collects it. The stage infos, group indices and state block kept here are
 * the input from which pipeline_variants.cpp builds VkPipelines.
 */
#include "render/vulkan/pipelines/pipelines.h"

#include "render/vulkan/growable_array.h"
#include "render/vulkan/pipelines/pipeline_variants.h"
#include "render/vulkan/resources/resource_lists.h"
#include "render/vulkan/resources/resource_payloads.h"

#include <algorithm>
#include <cstring>

namespace korvalith::render::vulkan {

// These pin the payload's size and offsets: valid, its padding and three 32-bit fields put layout
// at 16, and the 16 bytes of state and six pointers put groupCount at 88. A change that shifts
// these fields stops the build.
static_assert(sizeof(QVRVulkanPipeline) == payloadSizeOf(QVRLayeredResourceType_Pipeline));
static_assert(offsetof(QVRVulkanPipeline, layout) == 16 && offsetof(QVRVulkanPipeline, state) == 24);
static_assert(offsetof(QVRVulkanPipeline, pushConstantRanges) == 40 && offsetof(QVRVulkanPipeline, groupCount) == 88);

namespace {

constexpr uint32_t knownStageBits = 0x3FFF; // vertex ... callable

// The ray-tracing stage bits are contiguous, from ray generation at 0x100 to callable at 0x2000,
// so a range test is enough for a single-bit stage such as stageOf returns.
bool isRayTracingStage(uint32_t stage) {
    return stage >= VK_SHADER_STAGE_RAYGEN_BIT_KHR && stage <= VK_SHADER_STAGE_CALLABLE_BIT_KHR;
}

VkShaderStageFlagBits stageOf(uint32_t stage) {
    // stage & (stage - 1) clears the lowest set bit, so a single bit leaves 0: 4 & 3 is 0, but 3 &
    // 2 leaves 2 and is rejected. An invalid stage is logged and becomes a vertex stage; by itself
    // it does not fail the creation.
    if (stage && (stage & (stage - 1)) == 0 && (stage & knownStageBits))
        return static_cast<VkShaderStageFlagBits>(stage);
    backendServices().logger->log(QVRLogLevel_Error, enumLogCategory, "invalid stage type (%u)", stage);
    return VK_SHADER_STAGE_VERTEX_BIT;
}

uint32_t bindPointOf(uint32_t type) {
    switch (type) {
    case PipelineType_Graphics:
    case PipelineType_Mesh:
        return VK_PIPELINE_BIND_POINT_GRAPHICS;
    case PipelineType_Compute:
        return VK_PIPELINE_BIND_POINT_COMPUTE;
    case PipelineType_RayTracing:
        return VK_PIPELINE_BIND_POINT_RAY_TRACING_KHR;
    default:
        backendServices().logger->log(QVRLogLevel_Error, enumLogCategory, "invalid pipeline type (%u)", type);
        return VK_PIPELINE_BIND_POINT_GRAPHICS;
    }
}

// A description's array of `count` records, or null when it has none.
template <typename Record>
const Record* recordsOf(const void* records, uint32_t count) {
    return count ? static_cast<const Record*>(records) : nullptr;
}

// Room for `count` zeroed elements.
template <typename T>
bool zeroedArray(T*& array, uint32_t count) {
    if (!count)
        return true;
    if (!reserveArray(array, count))
        return false;
    // createStages may stop early, so the slots it did not reach must read as null when the
    // pipeline is destroyed. copyEntryName relies on this too, growing entryNames[i] as an array
    // that starts empty.
    std::memset(static_cast<void*>(array), 0, sizeof(T) * count);
    setArrayCount(array, count);
    return true;
}

bool copyInputsAndRanges(QVRVulkanPipeline& pipeline, const QVRPipelineDesc& desc) {
    const auto* inputs = recordsOf<QVRVulkanShaderInput>(desc.recordsB, desc.countB);
    const auto* ranges = recordsOf<QVRPushConstantRangeDesc>(desc.recordsC, desc.countC);
    if ((desc.countB && !inputs) || (desc.countC && !ranges))
        return false;
    if (!reserveArray(pipeline.shaderInputs, desc.countB) || !reserveArray(pipeline.pushConstantRanges, desc.countC))
        return false;
    for (uint32_t i = 0; i < desc.countB; ++i)
        appendToArray(pipeline.shaderInputs, inputs[i]);
    // Built field by field because the description stores size, offset, stageFlags, the reverse
    // order of VkPushConstantRange.
    for (uint32_t i = 0; i < desc.countC; ++i)
        appendToArray(pipeline.pushConstantRanges, VkPushConstantRange{ranges[i].stageFlags, ranges[i].offset,
                                                                       ranges[i].size});
    pipeline.shaderInputCount = desc.countB;
    pipeline.pushConstantRangeCount = desc.countC;
    return true;
}

// The blob is {header, SPIR-V of codeSize bytes, entry name and its zero},
// blobSize bytes in all. False when any part lies outside the blob, the
// code is empty or not whole words, or the name is not terminated.
bool readShaderBlob(const QVRPipelineStage& stage, QVRShaderBlobHeader& header, const char*& entryName) {
    if (stage.codeSize < sizeof header)
        return false;
    std::memcpy(&header, stage.code, sizeof header);
    // Added in 64 bits, so a codeSize near 4 GiB cannot wrap and pass the bounds test. In a
    // 29-byte blob with 8 bytes of SPIR-V the name starts at 16 + 8 = 24, and memchr searches the
    // last 5 bytes, just enough for "main" and its zero.
    const uint64_t nameStart = sizeof header + uint64_t{header.codeSize};
    if (header.codeSize == 0 || header.codeSize % 4 || nameStart >= stage.codeSize)
        return false;
    entryName = static_cast<const char*>(stage.code) + nameStart;
    return std::memchr(entryName, 0, stage.codeSize - nameStart) != nullptr;
}

bool copyEntryName(char*& name, const char* text) {
    // strlen stays inside the blob because readShaderBlob has already found the terminator. The
    // zero is copied, as pName needs it, but is left out of the array's count.
    const auto length = static_cast<uint32_t>(std::strlen(text));
    if (!reserveArray(name, length + 1))
        return false;
    std::memcpy(name, text, length + 1);
    setArrayCount(name, length);
    return true;
}

// Ray-tracing stages count the groups of their kind: a kind has as many
// groups as its highest group index + 1.
void countGroups(QVRVulkanPipeline& pipeline, uint32_t stage, uint32_t groupIndex) {
    const uint32_t needed = groupIndex + 1;
    switch (stage) {
    case VK_SHADER_STAGE_RAYGEN_BIT_KHR:
        pipeline.rayGenerationGroupCount = std::max(pipeline.rayGenerationGroupCount, needed);
        break;
    case VK_SHADER_STAGE_MISS_BIT_KHR:
        pipeline.missGroupCount = std::max(pipeline.missGroupCount, needed);
        break;
    case VK_SHADER_STAGE_ANY_HIT_BIT_KHR:
    case VK_SHADER_STAGE_CLOSEST_HIT_BIT_KHR:
    case VK_SHADER_STAGE_INTERSECTION_BIT_KHR:
        pipeline.hitGroupCount = std::max(pipeline.hitGroupCount, needed);
        break;
    default:
        break;
    }
}

// Ray generation groups first, then miss, then hit groups. Callable
// stages stay without a group.
void placeGroups(QVRVulkanPipeline& pipeline, const QVRPipelineStage* stages, uint32_t stageCount) {
    // Runs after createStages has gone through the stages, because the offsets need the final
    // counts. With two ray generation groups and one miss group, miss index 0 becomes 2 + 0 = 2
    // and hit index 0 becomes 2 + 1 + 0 = 3.
    for (uint32_t i = 0; i < stageCount; ++i) {
        const uint32_t index = stages[i].opaque;
        switch (pipeline.stages[i].stage) {
        case VK_SHADER_STAGE_RAYGEN_BIT_KHR:
            pipeline.groupIndices[i] = index;
            break;
        case VK_SHADER_STAGE_MISS_BIT_KHR:
            pipeline.groupIndices[i] = pipeline.rayGenerationGroupCount + index;
            break;
        case VK_SHADER_STAGE_ANY_HIT_BIT_KHR:
        case VK_SHADER_STAGE_CLOSEST_HIT_BIT_KHR:
        case VK_SHADER_STAGE_INTERSECTION_BIT_KHR:
            pipeline.groupIndices[i] = pipeline.rayGenerationGroupCount + pipeline.missGroupCount + index;
            break;
        default:
            break;
        }
    }
}

bool createStages(const QVRVulkanDeviceState& state, QVRVulkanPipeline& pipeline, const QVRPipelineDesc& desc) {
    for (uint32_t i = 0; i < desc.stageCount; ++i) {
        const QVRPipelineStage& stage = desc.stages[i];
        if (!stage.code || !stage.codeSize) {
            logVulkan(QVRLogLevel_Error, "Shader blob is NULL");
            return false;
        }
        QVRShaderBlobHeader header;
        const char* entryName = nullptr;
        if (!readShaderBlob(stage, header, entryName)) {
            logVulkan(QVRLogLevel_Error, "Shader blob is invalid");
            return false;
        }
        if (!copyEntryName(pipeline.entryNames[i], entryName))
            return false;
        VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
        info.codeSize = header.codeSize;
        // The header is 16 bytes, so the SPIR-V has the 4-byte alignment of pCode whenever the
        // blob itself has it.
        info.pCode = reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(stage.code) + sizeof header);
        if (vkCreateShaderModule(state.device, &info, nullptr, &pipeline.modules[i]) != VK_SUCCESS) {
            // The handle cannot be relied on after a failure, and destroyPipelineHandler walks the
            // whole modules array, so the slot goes back to null.
            pipeline.modules[i] = VK_NULL_HANDLE;
            logVulkan(QVRLogLevel_Error, "Pipeline creation failed, error when creating shader module");
            return false;
        }
        VkPipelineShaderStageCreateInfo& info2 = pipeline.stages[i];
        info2 = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
        info2.stage = stageOf(stage.stage);
        info2.module = pipeline.modules[i];
        // The info borrows the pipeline's string and StageCopy copies just the pointer, so
        // entryNames has to live as long as variants can be built.
        info2.pName = pipeline.entryNames[i];
        pipeline.groupIndices[i] = noShaderGroup;
        if (isRayTracingStage(info2.stage)) {
            // Every group holds a stage, so no index reaches the stage count.
            if (stage.opaque >= desc.stageCount) {
                logVulkan(QVRLogLevel_Error, "Pipeline creation failed, invalid shader group index %u", stage.opaque);
                return false;
            }
            countGroups(pipeline, info2.stage, stage.opaque);
        }
    }
    return true;
}

bool allocateStageArrays(QVRVulkanPipeline& pipeline, uint32_t stageCount) {
    return zeroedArray(pipeline.stages, stageCount) && zeroedArray(pipeline.groupIndices, stageCount) &&
           zeroedArray(pipeline.modules, stageCount) && zeroedArray(pipeline.entryNames, stageCount);
}

// Checks that a set index is free and within the limit, and claims it.
bool claimSet(uint32_t input, uint32_t set, uint32_t maxSets, uint64_t& used) {
    if (set >= maxSets) {
        logVulkan(QVRLogLevel_Error, "Descriptor set index %u exceeds the maximum descriptor set count (%u)", set,
                  maxSets);
        return false;
    }
    // createPipelineLayout passes a maxSets of at most 64, so after the check above the shift
    // stays within the 64-bit mask.
    if (used & uint64_t{1} << set) {
        logVulkan(QVRLogLevel_Error,
                  "Conflict in PipelineDesc::shaderInputs[%u], descriptor set %u is used by another input", input, set);
        return false;
    }
    used |= uint64_t{1} << set;
    return true;
}

} // namespace

VkPipelineLayout createPipelineLayout(const QVRVulkanDeviceState& state, const QVRPipelineDesc& desc) {
    VkDescriptorSetLayout sets[maxPipelineSets];
    // Set numbers below the highest claimed one need a layout too, so those that no input claims
    // keep the empty one.
    std::fill(std::begin(sets), std::end(sets), state.emptySetLayout);
    const uint32_t maxSets =
        std::min(state.adapter->properties.properties.limits.maxBoundDescriptorSets, maxPipelineSets);
    const auto* inputs = recordsOf<QVRVulkanShaderInput>(desc.recordsB, desc.countB);
    uint64_t used = 0;
    for (uint32_t i = 0; inputs && i < desc.countB; ++i) {
        const QVRVulkanShaderInput& input = inputs[i];
        // One input can claim two sets, one for its resource list and one for its dynamic uniform
        // buffer. Giving both the same number fails as a conflict.
        if (input.layout) {
            auto* layout =
                findPayload<QVRVulkanResourceListLayout>(state, input.layout, QVRLayeredResourceType_ResourceListLayout);
            if (!layout || !claimSet(i, input.set, maxSets, used))
                return VK_NULL_HANDLE;
            sets[input.set] = layout->layout;
        }
        if (input.dynamicUniformSize) {
            if (!claimSet(i, input.dynamicUniformSet, maxSets, used))
                return VK_NULL_HANDLE;
            sets[input.dynamicUniformSet] = state.dynamicUniformSetLayout;
        }
    }
    uint32_t rangeCount = desc.countC;
    if (rangeCount > maxPushConstantRanges) {
        logVulkan(QVRLogLevel_Error, "pushConstantRangeCount > %d", maxPushConstantRanges);
        rangeCount = maxPushConstantRanges;
    }
    const auto* ranges = recordsOf<QVRPushConstantRangeDesc>(desc.recordsC, desc.countC);
    VkPushConstantRange pushRanges[maxPushConstantRanges];
    for (uint32_t i = 0; ranges && i < rangeCount; ++i)
        pushRanges[i] = {ranges[i].stageFlags, ranges[i].offset, ranges[i].size};
    VkPipelineLayoutCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    // The count is the highest claimed set + 1: with sets 0 and 2 claimed, used is 5, it has 61
    // leading zeros and the count is 3. Zero is handled apart because __builtin_clzll(0) is
    // undefined.
    info.setLayoutCount = used ? 64 - static_cast<uint32_t>(__builtin_clzll(used)) : 0;
    info.pSetLayouts = sets;
    info.pushConstantRangeCount = ranges ? rangeCount : 0;
    info.pPushConstantRanges = pushRanges;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    if (vkCreatePipelineLayout(state.device, &info, nullptr, &layout) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    return layout;
}

void createPipelineHandler(void* contextPointer, const void* record, QVRResourceHandle handle) {
    auto& context = *static_cast<QVRVulkanExecutionContext*>(contextPointer);
    const QVRVulkanDeviceState& state = *context.state;
    if (!record)
        return;
    const auto& desc = *static_cast<const QVRPipelineDesc*>(record);
    const uint32_t type = desc.opaque;
    // createComputeVariant uses just the first stage, so further ones would be ignored, and with
    // none it returns no pipeline.
    if (type == PipelineType_Compute && desc.stageCount != 1) {
        logVulkan(QVRLogLevel_Error, "Compute pipeline descriptor must contains exactly one stage");
        return;
    }
    auto* pipeline = findPayload<QVRVulkanPipeline>(state, handle, QVRLayeredResourceType_Pipeline);
    if (!pipeline)
        return;
    if ((desc.stageCount && !desc.stages) || (desc.countA && !desc.recordsA) || !copyInputsAndRanges(*pipeline, desc) ||
        !allocateStageArrays(*pipeline, desc.stageCount)) {
        logVulkan(QVRLogLevel_Error, "Pipeline creation failed, invalid description");
        return;
    }
    pipeline->layout = createPipelineLayout(state, desc);
    if (!pipeline->layout) {
        logVulkan(QVRLogLevel_Error, "Pipeline creation failed, invalid layout");
        return;
    }
    if (!createStages(state, *pipeline, desc))
        return;
    if (type == PipelineType_RayTracing)
        placeGroups(*pipeline, desc.stages, desc.stageCount);
    // placeGroups builds its offsets from the same counts, in the order ray generation, miss, hit,
    // so an index it places is below this total.
    pipeline->groupCount = pipeline->rayGenerationGroupCount + pipeline->missGroupCount + pipeline->hitGroupCount;
    buildPipelineStateBlock(desc.countA, desc.recordsA, pipeline->state);
    if (!pipeline->state.block) {
        logVulkan(QVRLogLevel_Error, "Pipeline creation failed, invalid description");
        return;
    }
    pipeline->bindPoint = bindPointOf(type);
    // Set after the steps that can fail: an early return above leaves valid as it was, though the
    // payload may already hold a layout, modules and arrays.
    pipeline->valid = 1;
}

void destroyPipelineHandler(void* contextPointer, const void*, QVRResourceHandle handle) {
    auto& context = *static_cast<QVRVulkanExecutionContext*>(contextPointer);
    auto* pipeline = findPayload<QVRVulkanPipeline>(*context.state, handle, QVRLayeredResourceType_Pipeline);
    if (!pipeline)
        return;
    pipeline->valid = 0;
    releaseVariantsOf(context, handle);
    // The layout and modules are queued with the variants, since recorded commands may still
    // depend on them. The memory released below is read by the CPU when a variant is built, so it
    // can go at once.
    deferDestroy(context.frame, QVRVulkanDeferredKind_PipelineLayout, reinterpret_cast<uint64_t>(pipeline->layout));
    pipeline->layout = VK_NULL_HANDLE;
    for (uint32_t i = 0; i < arrayCount(pipeline->modules); ++i)
        deferDestroy(context.frame, QVRVulkanDeferredKind_ShaderModule, reinterpret_cast<uint64_t>(pipeline->modules[i]));
    freePipelineStateBlock(pipeline->state);
    // The strings go before the array that holds their pointers. The loop runs by the array's own
    // count and not by a stage count, so it also fits a creation that stopped before this array
    // was made.
    for (uint32_t i = 0; i < arrayCount(pipeline->entryNames); ++i)
        releaseArray(pipeline->entryNames[i]);
    releaseArray(pipeline->entryNames);
    releaseArray(pipeline->modules);
    releaseArray(pipeline->groupIndices);
    releaseArray(pipeline->stages);
    releaseArray(pipeline->shaderInputs);
    releaseArray(pipeline->pushConstantRanges);
}

} // namespace korvalith::render::vulkan
