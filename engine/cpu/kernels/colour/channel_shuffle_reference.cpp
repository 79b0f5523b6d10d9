// Scalar reference of the channel shuffle kernel (kind 14).
#include "engine/cpu/kernels/colour/channel_shuffle_kernel.h"
#include "engine/cpu/kernels/colour/colour_reference.h"
#include "engine/cpu/kernels/colour/reference_pixels.h"

#include <algorithm>

namespace korvalith::engine {

namespace {

constexpr uint32_t kPixels = 256;

// Channel c of pixel i of an input as read for a byte or a float output.
uint8_t sourceByte(const TiledImage& input, const uint8_t* tile, uint32_t i, uint32_t c) {
    // Anything that isn't RGBA8 is read as L16, so the caller must supply one of the two.
    if (formatCode(input.format) == ImageFormat_Rgba8) return tile[4 * i + c];
    // The sum is formed in 32 bits, so the mask reproduces the kernel's 16-bit wrap: x = 0x9000
    // doubles to 0x12000, is cut to 0x2000 and gives 0x20.
    const uint32_t x = loadValue<uint16_t>(tile, i);
    return uint8_t(((2 * x) & 0xFFFF) >> 8);
}

float sourceFloat(const TiledImage& input, const uint8_t* tile, uint32_t i, uint32_t c) {
    if (formatCode(input.format) == ImageFormat_Rgba32F) return loadValue<float>(tile, 4 * i + c);
    // Values above 32767 saturate: 40000 reads as 1.0.
    return float(std::min<uint32_t>(loadValue<uint16_t>(tile, i), 32767)) / 32767.0f;
}

} // namespace

void channelShuffleReferenceKernel(TileCursor* cursor) {
    // Needs the phase to be exactly the tile phase. The formats come from the images themselves,
    // not from the words the kernel's setup writes, so no setup call is needed.
    if (cursor->phase != TilePhase_Tile) return;
    const ImageJob& job = *cursor->job;
    const bool floats = formatCode(job.output->format) == ImageFormat_Rgba32F;
    for (uint32_t i = 0; i < kPixels; ++i) {
        for (uint32_t k = 0; k < 4; ++k) {
            const uint32_t selector = job.params[kShuffleSelectorWords + k] & 7;
            // Selector 5 reads channel 1 of input 2. The selected image and its tile must both
            // exist.
            const TiledImage& input = *job.inputs[selector >> 2];
            const uint8_t* tile = cursor->inputTiles[selector >> 2];
            if (floats)
                storeValue(cursor->outputTile, 4 * i + k, sourceFloat(input, tile, i, selector & 3));
            else
                cursor->outputTile[4 * i + k] = sourceByte(input, tile, i, selector & 3);
        }
    }
}

} // namespace korvalith::engine
