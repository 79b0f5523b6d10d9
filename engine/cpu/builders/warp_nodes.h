// How the warp and neighbourhood nodes become jobs, as far as it follows
// from the node's parameters, its result format and the log2 sizes of the
// images the job reads: the kernel, its parameter words (pixel-unit
// constants) and its tiling word. The builders (warp, slope blur,
// directional warp, emboss, sharpen, normal map, axis lookup, distance; in
// node_builders.h) add the images.
#pragma once

#include "engine/core/image_job.h"
#include "engine/core/node_params.h"
#include "engine/cpu/builders/node_builder_helpers.h"

#include <cstdint>

namespace korvalith::engine {

struct FilterJob {
    ImageKernelId kernel; // kNoImageKernel: the node's result is its input, no job
    uint32_t words[11];
    uint32_t tiling; // the job's clampBits: the node's tiling inverted
};

// The images of a warp or slope blur job have the node's size, so the
// intensity map's log2 sizes are the result's.
FilterJob warpJobOf(const NodeParams& params, uint8_t resultFormat, Log2Size size);
FilterJob slopeBlurJobOf(const NodeParams& params, uint8_t resultFormat, Log2Size size);
FilterJob directionalWarpJobOf(const NodeParams& params, uint8_t resultFormat, Log2Size size);
// The light's unit direction (L16) of a zero-length light is 0, not 0 / 0:
// an emboss of intensity 0 leaves its input as it is in every format.
FilterJob embossJobOf(const NodeParams& params, uint8_t resultFormat, Log2Size heightSize);
FilterJob sharpenJobOf(const NodeParams& params, uint8_t resultFormat);
FilterJob normalMapJobOf(const NodeParams& params, uint8_t resultFormat, Log2Size heightSize);
FilterJob axisLookupJobOf(const NodeParams& params, uint8_t resultFormat);

// The seven words every pass of a distance node shares (step index 0).
struct DistanceWords {
    uint32_t words[7];
};
DistanceWords distanceWordsOf(const NodeParams& params, Log2Size size);
// The number of passes after the seed pass's index: max(log2 width, log2
// height); the output pass has this step index.
inline uint32_t distancePassCount(Log2Size size) { return size.width > size.height ? size.width : size.height; }

// Queues the job with up to two inputs; false when the job cannot be made.
bool queueFilterJob(KorvalithHandle_& handle, const FilterJob& job, TiledImage& output, TiledImage* input1,
                    TiledImage* input2);

} // namespace korvalith::engine
