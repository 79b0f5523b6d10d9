// The uniform-colour node: its colour (grey nodes use the first channel)
// in every pixel of a node-sized image of the node's working format.
#include "engine/core/handle.h"
#include "engine/core/node_eval.h"
#include "engine/cpu/builders/node_builders.h"
#include "engine/cpu/cpu_images.h"

namespace korvalith::engine {

namespace {

// max(c, 0) then min(that, 1), as the SSE forms order them: NaN gives 0.
float clampUnit(float value) {
    const float atLeastZero = value > 0.0f ? value : 0.0f;
    return atLeastZero < 1.0f ? atLeastZero : 1.0f;
}

} // namespace

TiledImage* buildUniformColorNode(KorvalithContext_&, KorvalithHandle_& handle, NodeEvalFrame& frame) {
    TiledImage* image = createNodeOutput(handle, frame);
    if (image == nullptr) return nullptr;
    if (!allocateImagePixels(handle, *image)) {
        releaseNodeImage(handle, image);
        return nullptr;
    }
    const NodeParams& params = *frame.params;
    const float(&color)[4] = params.uniformColor.color;
    // A 16-bit colour node computes in floats but stays within 0..1.
    if (formatCode(image->format) == ImageFormat_Rgba32F && bitDepthOf(params) == BitDepth_16) {
        const float clamped[4] = {clampUnit(color[0]), clampUnit(color[1]), clampUnit(color[2]), clampUnit(color[3])};
        fillImageWithColor(*image, clamped);
    } else {
        fillImageWithColor(*image, color);
    }
    return image;
}

} // namespace korvalith::engine
