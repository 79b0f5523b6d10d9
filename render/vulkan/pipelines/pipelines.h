// Pipelines as the framework creates them: a description of shader stages,
// shader inputs, push-constant ranges and render-state blocks, recorded in
// the pipeline's payload with its shader modules, pipeline layout and
// state block. No VkPipeline is made here: variants are made when a
// command binds the pipeline (pipeline_variants.h).
#pragma once

#include "render/vulkan/pipelines/render_states.h"
#include "render/vulkan/resources/execution_context.h"

#include <cstddef>

namespace korvalith::render::vulkan {

enum QVRPipelineType : uint32_t {
    PipelineType_Graphics = 0,
    PipelineType_Mesh = 1,
    PipelineType_Compute = 2,
    PipelineType_RayTracing = 3,
};

// The description's records as the backend reads them.
struct QVRShaderBlobHeader {
    uint32_t tag;
    uint32_t version;
    uint32_t zero;
    uint32_t codeSize; // bytes of SPIR-V after this header; the entry-point name follows
};
static_assert(sizeof(QVRShaderBlobHeader) == 16);

struct QVRVulkanShaderInput {
    QVRResourceHandle layout;     // ResourceListLayout, 0: none
    uint32_t set;                 // descriptor set of the list
    uint32_t dynamicUniformSize;  // range of the dynamic uniform buffer, 0: none
    uint32_t dynamicUniformSet;   // descriptor set of the dynamic buffer
};
static_assert(sizeof(QVRVulkanShaderInput) == QVRPipelineRecordBSize);

struct QVRPushConstantRangeDesc {
    uint32_t size;
    uint32_t offset;
    uint32_t stageFlags;
};
static_assert(sizeof(QVRPushConstantRangeDesc) == QVRPipelineRecordCSize);

inline constexpr uint32_t maxPushConstantRanges = 16;
inline constexpr uint32_t maxPipelineSets = 64;
inline constexpr uint32_t noShaderGroup = UINT32_MAX;

// The payload of a Pipeline in the device's layer (104 bytes).
struct QVRVulkanPipeline {
    uint8_t valid;
    uint32_t pushConstantRangeCount;
    uint32_t shaderInputCount;
    uint32_t bindPoint; // VkPipelineBindPoint
    VkPipelineLayout layout;
    QVRVulkanPipelineStateRef state;
    VkPushConstantRange* pushConstantRanges;       // growable arrays
    QVRVulkanShaderInput* shaderInputs;
    VkPipelineShaderStageCreateInfo* stages;
    uint32_t* groupIndices; // per stage: noShaderGroup outside ray tracing and for callable stages
    VkShaderModule* modules;
    char** entryNames; // one growable string per stage
    uint32_t groupCount;
    uint32_t rayGenerationGroupCount;
    uint32_t missGroupCount;
    uint32_t hitGroupCount;
};

// Resource operations 5 (create) and 22 (destroy).
void createPipelineHandler(void* context, const void* record, QVRResourceHandle handle);
void destroyPipelineHandler(void* context, const void* record, QVRResourceHandle handle);

// Null (logged) when an input names a missing layout, a set beyond the
// adapter's bound-set limit (at most 64) or a set another input took.
VkPipelineLayout createPipelineLayout(const QVRVulkanDeviceState& state, const QVRPipelineDesc& desc);

} // namespace korvalith::render::vulkan
