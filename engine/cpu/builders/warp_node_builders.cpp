// The warp and neighbourhood node builders: one kernel job each, from input
// 0 conformed to the node's result and the node's second image (an
// intensity map, a height, or the image an axis lookup reads). A node
// whose image inputs are missing has no result: no kernel ever sees the
// empty image in place of an input it reads.
#include "engine/core/node_eval.h"
#include "engine/cpu/builders/node_builders.h"
#include "engine/cpu/builders/node_image_ref.h"
#include "engine/cpu/builders/warp_nodes.h"

namespace korvalith::engine {

namespace {

bool isFloatFormat(uint8_t format) { return (formatVariant(format) & 1) != 0; }

// The result of one job from two images, or null.
TiledImage* queueResult(KorvalithHandle_& handle, const NodeEvalFrame& frame, const FilterJob& job, NodeImageRef& first,
                        NodeImageRef& second) {
    if (!first || !second) return nullptr;
    NodeImageRef result(handle, createNodeOutput(handle, frame));
    if (!result || !queueFilterJob(handle, job, *result, first.get(), second.get())) return nullptr;
    return result.release();
}

// A job of input 0 in the result's format and a grey input 1 (L32F for a
// float result, else L16), both of the node's size.
template <FilterJob (*JobOf)(const NodeParams&, uint8_t, Log2Size)>
TiledImage* buildWithGreySecond(KorvalithHandle_& handle, NodeEvalFrame& frame) {
    const NodeParams& params = *frame.params;
    const uint8_t format = nodeImageFormat(params);
    NodeImageRef source(handle, fetchNodeInput(handle, frame, 0));
    if (!source) return nullptr;
    NodeImageRef grey(handle, fetchNodeGreyInput(handle, frame, 1, isFloatFormat(format)));
    return queueResult(handle, frame, JobOf(params, format, nodeLog2Size(params)), source, grey);
}

} // namespace

TiledImage* buildWarpNode(KorvalithContext_&, KorvalithHandle_& handle, NodeEvalFrame& frame) {
    if (frame.params->warp.intensity != 0.0f) return buildWithGreySecond<warpJobOf>(handle, frame);
    // No displacement: a copy of input 0, whatever input 1 is.
    NodeImageRef source(handle, fetchNodeInput(handle, frame, 0));
    if (!source) return nullptr;
    NodeImageRef result(handle, createNodeOutput(handle, frame));
    if (!result || !copyImage(handle, *result, *source)) return nullptr;
    return result.release();
}

TiledImage* buildSlopeBlurNode(KorvalithContext_&, KorvalithHandle_& handle, NodeEvalFrame& frame) {
    return buildWithGreySecond<slopeBlurJobOf>(handle, frame);
}

TiledImage* buildEmbossNode(KorvalithContext_&, KorvalithHandle_& handle, NodeEvalFrame& frame) {
    return buildWithGreySecond<embossJobOf>(handle, frame);
}

TiledImage* buildDirectionalWarpNode(KorvalithContext_&, KorvalithHandle_& handle, NodeEvalFrame& frame) {
    const NodeParams& params = *frame.params;
    NodeImageRef source(handle, fetchNodeInput(handle, frame, 0));
    if (!source) return nullptr;
    NodeImageRef intensity(handle, fetchNodeInputAs(handle, frame, 1, ImageFormat_L32F));
    const FilterJob job = directionalWarpJobOf(params, nodeImageFormat(params), nodeLog2Size(params));
    return queueResult(handle, frame, job, source, intensity);
}

TiledImage* buildSharpenNode(KorvalithContext_&, KorvalithHandle_& handle, NodeEvalFrame& frame) {
    const NodeParams& params = *frame.params;
    NodeImageRef source(handle, fetchNodeInput(handle, frame, 0));
    if (!source) return nullptr;
    const FilterJob job = sharpenJobOf(params, nodeImageFormat(params));
    if (job.kernel == kNoImageKernel) return source.release();
    NodeImageRef result(handle, createNodeOutput(handle, frame));
    if (!result || !queueFilterJob(handle, job, *result, source.get(), nullptr)) return nullptr;
    return result.release();
}

TiledImage* buildNormalMapNode(KorvalithContext_&, KorvalithHandle_& handle, NodeEvalFrame& frame) {
    const NodeParams& params = *frame.params;
    const uint8_t format = nodeImageFormat(params);
    NodeImageRef height(handle, fetchNodeGreyInput(handle, frame, 0, isFloatFormat(format)));
    if (!height) return nullptr;
    NodeImageRef result(handle, createNodeOutput(handle, frame));
    const FilterJob job = normalMapJobOf(params, format, {height->log2Width, height->log2Height});
    if (!result || !queueFilterJob(handle, job, *result, height.get(), nullptr)) return nullptr;
    return result.release();
}

TiledImage* buildAxisLookupNode(KorvalithContext_&, KorvalithHandle_& handle, NodeEvalFrame& frame) {
    const NodeParams& params = *frame.params;
    const uint8_t format = nodeImageFormat(params);
    NodeImageRef coordinates(handle, fetchNodeGreyInput(handle, frame, 0, isFloatFormat(format)));
    if (!coordinates) return nullptr;
    NodeImageRef lookedUp(handle, fetchNodeInputOwnSize(handle, frame, 1, format));
    return queueResult(handle, frame, axisLookupJobOf(params, format), coordinates, lookedUp);
}

} // namespace korvalith::engine
