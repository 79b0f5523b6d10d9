// The render functions of the node kinds: each turns one node of the engine
// binary into a lease of a GPU texture of the description the dispatcher
// gives (size clamped to the device, format by bit depth and colour).
#pragma once

#include "engine/gpu/gpu_context.h"

namespace korvalith::engine {
struct NodeEvalFrame;
} // namespace korvalith::engine

namespace korvalith::engine::gpu {

// Null when the node produces no result.
using GpuRenderFunction = GpuTextureRef* (*)(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc);

// Colour nodes.
GpuTextureRef* renderGrayscaleNode(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc);
GpuTextureRef* renderChannelShuffleNode(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc);
GpuTextureRef* renderLevelsNode(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc);
GpuTextureRef* renderHslNode(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc);
GpuTextureRef* renderUniformColorNode(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc);

// The blend node.
GpuTextureRef* renderBlendNode(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc);

// Blur nodes.
GpuTextureRef* renderBlurNode(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc);
GpuTextureRef* renderDirectionalBlurNode(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc);

// Lookup-table nodes.
GpuTextureRef* renderGradientMapNode(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc);
GpuTextureRef* renderCurveNode(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc);

// The transform node.
GpuTextureRef* renderTransform2DNode(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc);

// Warp and neighbourhood nodes.
GpuTextureRef* renderWarpNode(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc);
GpuTextureRef* renderDirectionalWarpNode(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc);
GpuTextureRef* renderEmbossNode(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc);
GpuTextureRef* renderSharpenNode(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc);
GpuTextureRef* renderNormalMapNode(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc);

// Slope blur and axis lookup.
GpuTextureRef* renderSlopeBlurNode(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc);
GpuTextureRef* renderAxisLookupNode(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc);

// The distance node, and its number of step passes between the seed pass
// and the final pass: two less than the log2 of the longer side, 0 for
// sides of 4 and less.
GpuTextureRef* renderDistanceNode(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc);
uint32_t distanceStepPassCount(const GpuTextureDesc& desc);

// Program nodes with an image output (value programs are evaluated apart).
GpuTextureRef* renderPixelProgramNode(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc);

// The bitmap node: a host image input, the binary's raw or JPEG pixels, or
// its fill colour.
GpuTextureRef* renderBitmapNode(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc);

// The text node.
GpuTextureRef* renderTextNode(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc);

// The vector drawing node.
GpuTextureRef* renderVectorDrawingNode(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc);

// The pattern node: its tree's instances over the background.
GpuTextureRef* renderPatternNode(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc);

// The kind's render function; null for kinds without one.
GpuRenderFunction renderFunctionOf(uint32_t kind);

} // namespace korvalith::engine::gpu
