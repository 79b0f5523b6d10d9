// Scalar reference of the grayscale kernels (kind 8).
#include "engine/cpu/kernels/colour/colour_reference.h"
#include "engine/cpu/kernels/colour/grayscale_kernels.h"
#include "engine/cpu/kernels/colour/reference_pixels.h"
#include "engine/cpu/kernels/scalar_lane_ops.h"

#include <algorithm>
#include <cstring>

namespace korvalith::engine {

namespace {

constexpr uint32_t kPixels = 256;

int32_t saturate16(int32_t value) { return std::clamp(value, -32768, 32767); }

// Unsigned high half of a 16 x 16-bit product, read back as a signed word.
int32_t highProduct(uint32_t a, uint32_t b) { return int16_t(uint16_t(((a & 0xFFFF) * (b & 0xFFFF)) >> 16)); }

void grayscaleQ15(const TileCursor& cursor, bool flatten) {
    int16_t values[kGrayscaleValues];
    std::memcpy(values, cursor.job->params, sizeof values);
    for (uint32_t i = 0; i < kPixels; ++i) {
        const uint8_t* pixel = cursor.inputTiles[0] + 4 * i;
        int32_t t[4];
        for (uint32_t c = 0; c < 4; ++c) t[c] = highProduct(257u * pixel[c], uint16_t(values[c]));
        int32_t grey = saturate16(saturate16(t[0] + t[1]) + saturate16(t[2] + t[3]));
        if (flatten) {
            const uint32_t alpha = 257u * pixel[3];
            grey = saturate16(highProduct(uint32_t(grey) + 1, alpha) + highProduct(65535 - alpha, uint16_t(values[4])));
        }
        storeValue(cursor.outputTile, i, uint16_t(grey));
    }
}

void grayscaleFloat(const TileCursor& cursor, bool flatten, bool toQ15) {
    float values[kGrayscaleValues];
    std::memcpy(values, cursor.job->params, sizeof values);
    for (uint32_t i = 0; i < kPixels; ++i) {
        float c[4];
        for (uint32_t k = 0; k < 4; ++k) c[k] = loadValue<float>(cursor.inputTiles[0], 4 * i + k);
        float grey = (values[3] * c[3] + values[2] * c[2]) + (values[1] * c[1] + values[0] * c[0]);
        if (flatten) grey = (grey - values[4]) * c[3] + values[4];
        if (!toQ15) {
            storeValue(cursor.outputTile, i, grey);
            continue;
        }
        const float clamped = laneMin(laneMax(grey, 0.0f), 1.0f);
        storeValue(cursor.outputTile, i, uint16_t(saturate16(laneTruncate(clamped * 32767.0f + 0.5f))));
    }
}

} // namespace

void grayscaleReferenceKernel(TileCursor* cursor) {
    if (cursor->phase != TilePhase_Tile) return;
    switch (cursor->job->kernelId & 0xFF) {
    case GrayscaleSlot_Rgba8ToL16: return grayscaleQ15(*cursor, false);
    case GrayscaleSlot_Rgba32FToL32F: return grayscaleFloat(*cursor, false, false);
    case GrayscaleSlot_Rgba32FToL16: return grayscaleFloat(*cursor, false, true);
    case GrayscaleSlot_FlattenRgba8ToL16: return grayscaleQ15(*cursor, true);
    case GrayscaleSlot_FlattenRgba32FToL16: return grayscaleFloat(*cursor, true, true);
    default: return grayscaleFloat(*cursor, true, false);
    }
}

} // namespace korvalith::engine
