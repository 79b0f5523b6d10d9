// How the colour nodes become jobs, as far as it follows from the node's
// parameters and result format alone: the kernel, the input format it
// reads and the words or parameter record it is given. The builders
// (gradient map, grayscale, HSL, levels, channel shuffle, curve; in
// node_builders.h) add the images and tables.
#pragma once

#include "engine/core/image_job.h"
#include "engine/core/node_params.h"
#include "engine/cpu/kernels/colour/levels_kernels.h"

#include <cstdint>

namespace korvalith::engine {

struct GrayscaleJob {
    ImageKernelId kernel;
    uint8_t inputFormat; // Rgba8 for an integer input into an L16 result, else Rgba32F
    uint32_t words[5];
};
// An integer input (L8, L16, Rgba8, Rgba16) into an L16 result takes the
// 15-bit slots with the weights and background level clamped to 0..1; an
// L16 result from a float input the clamped float slots; an L32F result
// the float slots unclamped. The flatten flag picks slots 3-5.
GrayscaleJob grayscaleJobOf(const NodeParams& params, uint8_t resultFormat, uint8_t inputFormat);

struct HslJob {
    ImageKernelId kernel; // kNoImageKernel: the node changes nothing, its result is its input
    uint32_t word[4];
};
HslJob hslJobOf(const NodeParams& params, uint8_t resultFormat);

struct LevelsJob {
    ImageKernelId kernel;
    bool withTable; // slots 0 and 2: a 256x4 table image of the result's format as input 2
    LevelsKernelParams record;
};
LevelsJob levelsJobOf(const NodeParams& params, uint8_t resultFormat);

} // namespace korvalith::engine
