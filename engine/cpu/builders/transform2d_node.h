// The transform 2D node's arithmetic, apart from the jobs it queues: the
// matrix as the node carries it, the mip level chosen from its footprint,
// the resample mapping and the border words; and the mip chain of the
// pattern renderer.
//
// Matrix words: the four floats of a transform node are stored column by
// column, M00, M10, M01, M11. Column 0 (M00, M10) is the step of the source
// position (u, v) per unit of output u, column 1 (M01, M11) per unit of
// output v: source (u, v) = M (output u - 0.5, output v - 0.5) + (0.5, 0.5)
// + offset, in fractions of the image. The linker copies the words in this
// order and the GPU engines read the same order.
#pragma once

#include "engine/core/image_job.h"
#include "engine/core/node_params.h"
#include "engine/cpu/kernels/param_image.h"

#include <cstdint>
#include <optional>

struct KorvalithContext_;
struct KorvalithHandle_;

namespace korvalith::engine {

struct TransformMatrix {
    float m00, m10, m01, m11;
};
inline TransformMatrix transformMatrixOf(const Transform2DParams& params) {
    return {params.matrix[0], params.matrix[1], params.matrix[2], params.matrix[3]};
}

// Half the base-2 logarithm of the larger squared footprint of an output
// pixel on the source, to the nearest octave, 0..15; none when the
// footprint is 0 (or not a number).
std::optional<uint32_t> automaticMipLevel(const TransformMatrix& matrix, uint32_t sourceLog2Width,
                                          uint32_t sourceLog2Height, uint32_t resultLog2Width,
                                          uint32_t resultLog2Height);

// The resample matrix of the node on a source of sw x sh pixels (its size
// times the share the reduced content fills) into a W x H result.
AffineMatrix transformMapping(const TransformMatrix& matrix, const float (&offset)[2], float sourceWidth,
                              float sourceHeight, uint32_t resultWidth, uint32_t resultHeight);

// Border words 0-3 of a resample job for the result's working format: L16
// q | q << 16 with q = trunc(grey x 32767), the grey clamped to 0..1 first
// so that it stays in its half; Rgba8 trunc(c x 255) per channel modulo 256;
// the float formats their floats.
void transformBorderWords(const float (&color)[4], uint32_t format, uint32_t (&words)[4]);

// levels[0] holds a source; levels[1 .. n] receive new images (one
// reference each), n = min(max(log2 sizes of levels[0]), count - 1), each
// half the previous on both axes as far as images of at least 16 x 16
// pixels allow and resampled to the halved content below that. Waits for
// the jobs; returns the number of levels made.
uint32_t buildMipChain(KorvalithContext_& context, KorvalithHandle_& handle, TiledImage** levels, uint32_t count);

} // namespace korvalith::engine
