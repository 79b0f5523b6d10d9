// Render-state translation: the framework's (state id, value) pairs patched
// into one block of Vulkan graphics-pipeline create infos. A pipeline keeps
// one block, built with the backend's defaults and its own render-state
// blocks; each variant patches a copy with the draw's block.
#pragma once

#include "korvalith/render/qvr_renderer.h"

#include <volk.h>

#include <cstddef>
#include <cstdint>

namespace korvalith::render::vulkan {

inline constexpr uint32_t maxBlendAttachments = 8;
inline constexpr uint32_t specializationConstantCount = 16;
inline constexpr uint32_t lastRenderStateId = 118;

// State ids with a name of their own; the per-attachment blend states are
// firstBlendState + 8 k + field, the specialization constants
// firstSpecializationState + constant.
enum QVRRenderStateId : uint32_t {
    RenderState_Topology = 0,
    RenderState_PatchControlPoints = 1,
    RenderState_PrimitiveRestart = 2,
    RenderState_PolygonMode = 3,
    RenderState_CullMode = 4,
    RenderState_FrontFace = 5,
    RenderState_DepthBiasConstant = 6,
    RenderState_DepthBiasClamp = 7,
    RenderState_DepthBiasSlope = 8,
    RenderState_DepthClamp = 9,
    RenderState_RasterizerDiscard = 10,
    RenderState_DepthTest = 11,
    RenderState_DepthWrite = 12,
    RenderState_DepthCompare = 13,
    RenderState_StencilTest = 14,
    RenderState_FrontFailOp = 15,
    RenderState_FrontPassOp = 16,
    RenderState_FrontDepthFailOp = 17,
    RenderState_FrontCompare = 18,
    RenderState_BackFailOp = 19,
    RenderState_BackPassOp = 20,
    RenderState_BackDepthFailOp = 21,
    RenderState_BackCompare = 22,
    RenderState_StencilCompareMask = 23,
    RenderState_StencilWriteMask = 24,
    RenderState_StencilReference = 25,
    RenderState_LogicOpEnable = 26,
    RenderState_RasterizationSamples = 27,
    RenderState_SampleShading = 28,
    RenderState_AlphaToCoverage = 29,
    RenderState_LogicOp = 30,
    RenderState_ViewportCount = 31,
    RenderState_ScissorCount = 32,
    RenderState_ColorAttachmentCount = 33,
    RenderState_BlendConstantR = 34,
    RenderState_BlendConstantA = 37,
    RenderState_FirstBlendState = 38,
    RenderState_MaxRayRecursion = 102,
    RenderState_FirstSpecialization = 103,
};

// Offsets inside the eight states of one attachment.
enum QVRBlendStateField : uint32_t {
    BlendField_Enable = 0,
    BlendField_SourceColor = 1,
    BlendField_DestinationColor = 2,
    BlendField_ColorOp = 3,
    BlendField_SourceAlpha = 4,
    BlendField_DestinationAlpha = 5,
    BlendField_AlphaOp = 6,
    BlendField_WriteMask = 7,
};

// 1152 bytes, 16-byte aligned, one structure after another. The pointers
// inside (blend attachments, dynamic states, specialization entries and
// data) point into the block itself: a copy must be re-pointed
// (copyPipelineStateBlock).
struct QVRVulkanPipelineStateBlock {
    VkPipelineVertexInputStateCreateInfo vertexInput; // empty: the layout comes at bind time
    VkPipelineInputAssemblyStateCreateInfo inputAssembly;
    VkPipelineTessellationStateCreateInfo tessellation;
    VkPipelineViewportStateCreateInfo viewport;
    VkPipelineRasterizationStateCreateInfo rasterization;
    VkPipelineMultisampleStateCreateInfo multisample;
    VkPipelineDepthStencilStateCreateInfo depthStencil;
    VkPipelineColorBlendStateCreateInfo colorBlend;
    VkPipelineDynamicStateCreateInfo dynamicState;
    VkPipelineColorBlendAttachmentState attachments[maxBlendAttachments];
    VkDynamicState dynamicStates[2];
    uint32_t maxRayRecursionDepth;
    VkSpecializationInfo specialization; // only mapEntryCount is kept up to date here
    uint32_t specializationMask;         // bit c: constant c was set
    uint32_t specializationEntryIndex[specializationConstantCount];
    VkSpecializationMapEntry specializationEntries[specializationConstantCount]; // in the order first set
    uint32_t specializationValues[specializationConstantCount];
};
static_assert(sizeof(QVRVulkanPipelineStateBlock) == 1152);
static_assert(offsetof(QVRVulkanPipelineStateBlock, attachments) == 456);
static_assert(offsetof(QVRVulkanPipelineStateBlock, specialization) == 728);
static_assert(offsetof(QVRVulkanPipelineStateBlock, specializationEntries) == 832);
static_assert(offsetof(QVRVulkanPipelineStateBlock, specializationValues) == 1088);

// A pipeline's block as its payload keeps it.
struct QVRVulkanPipelineStateRef {
    uint64_t size; // 1152 when made
    QVRVulkanPipelineStateBlock* block;
};

// The backend's defaults; every pointer points into the block.
void initPipelineStateBlock(QVRVulkanPipelineStateBlock& block);

// Pairs in order; a later pair for the same id wins. Ids above 118 are
// logged and skipped, values out of range are logged and replaced.
// pairs: pairCount x (u32 state id, u32 value), read byte-wise.
void applyRenderStates(QVRVulkanPipelineStateBlock& block, uint32_t pairCount, const void* pairs);

// destination becomes source with every nested pointer re-pointed into
// destination, and the specialization info completed (its entries, 64
// bytes of data) so that stages can point at it.
void copyPipelineStateBlock(QVRVulkanPipelineStateBlock& destination, const QVRVulkanPipelineStateBlock& source);

// Allocates (IQVRMemory, 16-byte aligned), fills the defaults and applies
// the blocks in order. out.block is null (size 0) when memory runs out.
// A description's block holds its pairs as u64 values, the state id in the
// low word.
void buildPipelineStateBlock(uint32_t blockCount, const QVRPipelineValueList* blocks, QVRVulkanPipelineStateRef& out);
void freePipelineStateBlock(QVRVulkanPipelineStateRef& ref);

} // namespace korvalith::render::vulkan
