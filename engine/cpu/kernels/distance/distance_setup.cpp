// The per-job constants of the distance field kernels: pass offsets from the
// step index, wrap masks and block addends of the split index parts, wrap
// periods, the falloff scale and the choice of comparison.
#include "engine/cpu/kernels/distance/distance_field_kernels.h"

#include "engine/cpu/kernels/tile_order.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace korvalith::engine {

// Step 0 gives the full image size and each later step halves it, each axis stopping at 1: 2048 x
// 256 at step 7 gives 16 and 2 before the adjustment below.
DistancePassOffsets distancePassOffsets(uint32_t log2Width, uint32_t log2Height, uint32_t stepIndex) {
    uint32_t x = 1u << (log2Width - std::min(log2Width, stepIndex));
    uint32_t y = 1u << (log2Height - std::min(log2Height, stepIndex));
    // Leaves both offsets at 4 or more, or both equal at 1 or 2: 16 and 2 become 16 and 4, 2 and 1
    // become 2 and 2.
    if (std::min(x, y) <= 3) {
        if (std::max(x, y) <= 3) {
            x = y = std::max(x, y);
        } else {
            x = std::max(x, 4u);
            y = std::max(y, 4u);
        }
    }
    return {x, y};
}

DistanceSetup makeDistanceSetup(const uint32_t* words, uint32_t log2Width, uint32_t log2Height) {
    DistanceSetup setup{};
    const uint32_t width = 1u << log2Width, height = 1u << log2Height;
    setup.log2Width = log2Width;
    setup.log2Height = log2Height;
    setup.xMask = width - 1;
    setup.yMask = height - 1;
    setup.columnMask = encodeTileX(setup.xMask);
    setup.rowMask = encodeTileY(setup.yMask, log2Width);

    const DistancePassOffsets offsets = distancePassOffsets(log2Width, log2Height, words[DistanceWord_StepIndex]);
    setup.offsetX = offsets.x;
    setup.offsetY = offsets.y;
    const uint32_t blockX = std::max(offsets.x, 4u), blockY = std::max(offsets.y, 2u);
    const uint32_t carryThroughColumns = encodeTileX(setup.xMask);
    setup.columnPlus = encodeTileX(blockX & setup.xMask);
    // Stepping back is an addition modulo the width: at width 256 a block of 4 adds 252.
    setup.columnMinus = encodeTileX((width - blockX) & setup.xMask);
    // The column bits are set to ones so that a carry between separated row bits runs across them;
    // they have to be masked off the sum.
    setup.rowPlus = encodeTileY(blockY & setup.yMask, log2Width) | carryThroughColumns;
    setup.rowMinus = encodeTileY((height - blockY) & setup.yMask, log2Width) | carryThroughColumns;

    setup.weightX = std::bit_cast<float>(words[DistanceWord_WeightX]);
    setup.weightY = std::bit_cast<float>(words[DistanceWord_WeightY]);
    const uint32_t tiling = words[DistanceWord_InvertedTiling];
    setup.periodX = (tiling & 1) != 0 ? 0 : width;
    setup.periodY = (tiling & 2) != 0 ? 0 : height;
    // A period of 16384 becomes 0 here, as for an axis that does not wrap; 8192 and below are
    // kept.
    setup.nearPeriodX = setup.periodX & 0x3FFF;
    setup.nearPeriodY = setup.periodY & 0x3FFF;
    setup.falloffScale = 32767.0f / std::bit_cast<float>(words[DistanceWord_MaxDistance]);
    setup.keepMask = words[DistanceWord_Fade] != 0 ? 0 : 0x7FFF;
    setup.metric = words[DistanceWord_Metric];
    // Testing x is enough: distancePassOffsets never pairs an x of 4 or more with a y below 4.
    setup.exactCompare = setup.weightX == setup.weightY && offsets.x >= 4;
    setup.seedFromXFirst = setup.weightX <= setup.weightY;
    return setup;
}

DistanceSetup loadDistanceSetup(const ImageJob& job) {
    DistanceSetup setup;
    // The words from kDistanceSetupWord on must already hold a finished DistanceSetup.
    std::memcpy(&setup, &job.params[kDistanceSetupWord], sizeof setup);
    return setup;
}

} // namespace korvalith::engine
