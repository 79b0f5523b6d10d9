// Node dispatch: the evaluateNode hook picks the builder of the node's
// FilterKind, lets it make the node's result image and files the result
// (null when the kind has no builder): in the frame for a node evaluated
// inside another node's evaluation, whose jobs stay queued so that the
// consumer's jobs may fuse with them; otherwise as the node's cached result,
// after which the queued jobs are dispatched without waiting.
#include "engine/core/backend_hooks.h"
#include "engine/core/compute_job.h"
#include "engine/core/handle.h"
#include "engine/core/node_eval.h"
#include "engine/cpu/builders/node_builders.h"
#include "engine/cpu/cpu_image_jobs.h"
#include "engine/cpu/cpu_images.h"

namespace korvalith::engine {

namespace {

using namespace korvalith::binary;

// By FilterKind byte. Builders of the other kinds come with their kernels.
constexpr NodeBuilder kNodeBuilders[FilterKind_Count] = {
    /* 0, 1 GradientMap */ buildGradientMapNode, buildGradientMapNode,
    /* 2, 3 Blend */ buildBlendNode, buildBlendNode,
    /* 4, 5 Transform2D */ buildTransform2DNode, buildTransform2DNode,
    /* 6 Grayscale, 7 ChannelShuffle */ buildGrayscaleNode, buildChannelShuffleNode,
    /* 8, 9 Pattern */ buildPatternNode, buildPatternNode,
    /* 10, 11 VectorDrawing */ buildVectorDrawingNode, buildVectorDrawingNode,
    /* 12, 13 UniformColor */ buildUniformColorNode, buildUniformColorNode,
    /* 14, 15 Warp */ buildWarpNode, buildWarpNode,
    /* 16, 17 Emboss */ buildEmbossNode, buildEmbossNode,
    /* 18, 19 SlopeBlur */ buildSlopeBlurNode, buildSlopeBlurNode,
    /* 20, 21 Blur */ buildBlurNode, buildBlurNode,
    /* 22, 23 DirectionalBlur */ buildDirectionalBlurNode, buildDirectionalBlurNode,
    /* 24, 25 DirectionalWarp */ buildDirectionalWarpNode, buildDirectionalWarpNode,
    /* 26, 27 Sharpen */ buildSharpenNode, buildSharpenNode,
    /* 28 none, 29 Hsl */ nullptr, buildHslNode,
    /* 30, 31 Levels */ buildLevelsNode, buildLevelsNode,
    /* 32, 33 Bitmap */ buildBitmapNode, buildBitmapNode,
    /* 34, 35 Text */ buildTextNode, buildTextNode,
    /* 36 none, 37 NormalMap */ nullptr, buildNormalMapNode,
    /* 38, 39 AxisLookup */ buildAxisLookupNode, buildAxisLookupNode,
    /* 40, 41 PixelProgram */ runPixelProgramNode, runPixelProgramNode,
    /* 42, 43 Distance */ buildDistanceNode, buildDistanceNode,
    /* 44, 45 Curve */ buildCurveNode, buildCurveNode,
};

// A program node with result values computes words, not an image; its
// value form leaves the node's image and the job queue alone.
bool isValueProgram(const NodeParams& params) {
    return kindPair(params.kind) == FilterKind_PixelProgram && params.pixelProgram.outputForm != 0;
}

} // namespace

NodeBuilder nodeBuilderOf(uint32_t kind) { return kind < FilterKind_Count ? kNodeBuilders[kind] : nullptr; }

void evaluateNode(ComputeJob& job, NodeEvalFrame& frame, uint32_t node) {
    KorvalithHandle_& handle = *job.handle;
    const NodeParams& params = *frame.params;
    if (isValueProgram(params)) {
        runValueProgramNode(handle, frame, handle.graph.nodes[node].valueResult);
        return;
    }
    const NodeBuilder builder = nodeBuilderOf(params.kind);
    TiledImage* result = builder != nullptr ? builder(*handle.context, handle, frame) : nullptr;
    if (frame.parent != nullptr) {
        frame.result = resultOf(result);
        return;
    }
    NodeState& state = handle.graph.nodes[node];
    if (state.result != nullptr) releaseNodeResult(handle, state);
    state.result = resultOf(result);
    flushHandleImageJobs(handle);
    // An image whose pixels could not be had (its chain did not run) is no
    // result: consumers then see a missing input, never pixel-less tiles.
    if (result != nullptr && result->pixels == nullptr) releaseNodeResult(handle, state);
}

} // namespace korvalith::engine
