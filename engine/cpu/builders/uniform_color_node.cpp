// The uniform-colour node: its colour (grey nodes use the first channel)
// in every pixel of a node-sized image of the node's working format.
#include "engine/core/handle.h"
#include "engine/core/node_eval.h"
#include "engine/cpu/builders/node_builders.h"
#include "engine/cpu/cpu_images.h"

#include <bit>
#include <cstring>

namespace korvalith::engine {

namespace {

void fillRgba32F(TiledImage& image, const float (&color)[4]) {
    auto* pixels = static_cast<uint8_t*>(image.pixels);
    const uint64_t count = uint64_t(1) << (image.log2Width + image.log2Height);
    for (uint64_t i = 0; i < count; ++i) std::memcpy(pixels + 16 * i, color, 16);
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
    switch (formatCode(image->format)) {
    case ImageFormat_L16: fillImage(*image, unitToQ15(color[0])); break;
    case ImageFormat_Rgba8: fillImage(*image, packColorRgba8(color)); break;
    case ImageFormat_L32F: fillImage(*image, std::bit_cast<uint32_t>(color[0])); break;
    case ImageFormat_Rgba32F:
        if (bitDepthOf(params) == BitDepth_16) {
            const float clamped[4] = {clampUnit(color[0]), clampUnit(color[1]), clampUnit(color[2]),
                                      clampUnit(color[3])};
            fillRgba32F(*image, clamped);
        } else {
            fillRgba32F(*image, color);
        }
        break;
    default: break;
    }
    return image;
}

} // namespace korvalith::engine
