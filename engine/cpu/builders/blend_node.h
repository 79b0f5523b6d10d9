// How the blend node becomes a kind 11 job: the kernel and parameter words
// 0-7 (BlendParamWord) derived from the node's parameters and its result.
#pragma once

#include "engine/core/image_job.h"
#include "engine/core/node_params.h"

#include <cstdint>

namespace korvalith::engine {

struct BlendJobWords {
    ImageKernelId kernel;
    uint32_t params[8];
};

// For node modes 0-11. The kernel is the mode's slot plus the result's
// variant, except that a grey AlphaBlend runs Copy and a colour Copy whose
// alpha mode is 3 runs PremultipliedOver. Crop words come from a rectangle
// stored in the node only; other crop sources blend the whole image.
BlendJobWords blendJobWords(const NodeParams& params, const TiledImage& result, bool hasMask);

} // namespace korvalith::engine
