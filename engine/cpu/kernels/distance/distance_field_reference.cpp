// Scalar reference of the distance field kernels: one pixel at a time, from
// the job's words, with the candidates of each pass in their order and the
// distance, metric and falloff formulas written out. Float steps whose form
// a compiler may choose go through scalar_lane_ops.h.
#include "engine/cpu/kernels/distance/distance_field_kernels.h"
#include "engine/cpu/kernels/scalar_lane_ops.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace korvalith::engine {

namespace {

// Coordinates are widened from the 16-bit lanes so that later sums and squares have room. kNoSeed
// passes through as an ordinary value.
struct Seed {
    uint32_t x, y;
};

// Decodes the job's words anew for each tile call, so the reference doesn't depend on anything a
// setup phase derives. The sizes come from input 0.
struct DistanceWords {
    uint32_t log2Width, xMask, yMask;
    uint32_t periodX, periodY;
    float weightX, weightY, maxDistance;
    bool fade;
    uint32_t metric;
    DistancePassOffsets offsets;

    DistanceWords(const ImageJob& job) {
        const TiledImage& image = *job.inputs[0];
        log2Width = image.log2Width;
        xMask = (1u << image.log2Width) - 1;
        yMask = (1u << image.log2Height) - 1;
        const uint32_t tiling = job.params[DistanceWord_InvertedTiling];
        // A period of 0 switches wrapping off: the unsigned test d < period in axisDistance can
        // then never hold, and the plain difference comes back.
        periodX = (tiling & 1) ? 0 : xMask + 1;
        periodY = (tiling & 2) ? 0 : yMask + 1;
        weightX = std::bit_cast<float>(job.params[DistanceWord_WeightX]);
        weightY = std::bit_cast<float>(job.params[DistanceWord_WeightY]);
        maxDistance = std::bit_cast<float>(job.params[DistanceWord_MaxDistance]);
        fade = job.params[DistanceWord_Fade] != 0;
        metric = job.params[DistanceWord_Metric];
        offsets = distancePassOffsets(image.log2Width, image.log2Height, job.params[DistanceWord_StepIndex]);
    }
};

// The index counts elements of T, not bytes. memcpy keeps the read valid whatever the alignment or
// declared type of the pixel memory.
template <class T> T readAt(const TiledImage& image, uint64_t index) {
    T value;
    std::memcpy(&value, static_cast<const uint8_t*>(image.pixels) + index * sizeof(T), sizeof(T));
    return value;
}

// The seed a seed image holds for pixel (x, y): lane (x & 3) + 4 (y & 1)
// of the block at (x & ~3, y & ~1).
Seed seedAt(const TiledImage& seeds, uint32_t x, uint32_t y) {
    // A byte offset, halved below to count 16-bit elements. Pixel (6, 3) lies in the block at (4,
    // 2), lane 2 + 4 = 6: its x is element 6 of the block and its y element 14.
    const uint64_t block = tiledPixelIndex(x & ~3u, y & ~1u, seeds.log2Width) * 4;
    const uint32_t lane = (x & 3) + 4 * (y & 1);
    return {readAt<uint16_t>(seeds, block / 2 + lane), readAt<uint16_t>(seeds, block / 2 + 8 + lane)};
}

// The short way around a tiling axis; a coordinate a whole period or more
// away (the no-seed marker) measures d minus the period when it is below
// 16384, else d.
uint32_t axisDistance(uint32_t p, uint32_t s, uint32_t period) {
    const uint32_t d = p > s ? p - s : s - p;
    // With a period of 256, p = 250 and s = 3 give d = 247, so the short way is 9.
    if (d < period) return std::min(d, period - d);
    // The mask turns a period of 16384 into 0. Otherwise the marker seen from p = 16383, where d =
    // 16384, would measure 0 and beat every real seed.
    return d - (period & 0x3FFF);
}

// Every metric returns the square of its distance, so falloffOf can take one root for all three.
// Weighted axis distances of 3 and 4 give 25 Euclidean, 49 Manhattan and 16 Chebyshev.
float weightedMetric(const DistanceWords& w, uint32_t x, uint32_t y, Seed seed) {
    const float ax = std::fabs(float(axisDistance(x, seed.x, w.periodX)) * w.weightX);
    const float ay = std::fabs(float(axisDistance(y, seed.y, w.periodY)) * w.weightY);
    switch (w.metric) {
    case DistanceMetric_Manhattan: return (ax + ay) * (ax + ay);
    case DistanceMetric_Chebyshev: return laneMax(ax, ay) * laneMax(ax, ay);
    default: return ax * ax + ay * ay;
    }
}

// Works in whole pixels, free of rounding, and is only comparable between seeds when both axes
// weigh the same. Even the marker fits: Manhattan reaches at most 65534 squared, just below 2^32.
uint32_t exactMetric(const DistanceWords& w, uint32_t x, uint32_t y, Seed seed) {
    const uint32_t dx = axisDistance(x, seed.x, w.periodX), dy = axisDistance(y, seed.y, w.periodY);
    switch (w.metric) {
    case DistanceMetric_Manhattan: return (dx + dy) * (dx + dy);
    case DistanceMetric_Chebyshev: return std::max(dx, dy) * std::max(dx, dy);
    default: return dx * dx + dy * dy;
    }
}

struct Offset {
    int32_t x, y;
};

// The best seed of pixel (x, y): its own, replaced by a candidate at an
// offset (wrapped around the image) only when strictly nearer.
template <class Metric>
Seed bestSeed(const DistanceWords& w, const TiledImage& seeds, uint32_t x, uint32_t y, const Offset (&offsets)[8],
              Metric metric) {
    Seed best = seedAt(seeds, x, y);
    auto bestValue = metric(w, x, y, best);
    for (const Offset& offset : offsets) {
        // A negative offset wraps modulo 2^32 before the mask: x = 1 with offset -2 in a width of
        // 256 becomes 255. This relies on sizes being powers of two.
        const Seed candidate = seedAt(seeds, (x + offset.x) & w.xMask, (y + offset.y) & w.yMask);
        const auto value = metric(w, x, y, candidate);
        // Distances are measured from (x, y), not from the neighbour that held the seed. On a tie
        // the earlier candidate stays, so the order of the offset tables is part of the result.
        if (value < bestValue) {
            best = candidate;
            bestValue = value;
        }
    }
    return best;
}

constexpr Offset kOnePixel[8] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {-1, -1}, {1, -1}, {-1, 1}};
constexpr Offset kTwoPixels[8] = {{2, 0}, {-2, 0}, {0, 2}, {-2, 2}, {2, 2}, {0, -2}, {-2, -2}, {2, -2}};

bool insideReference(const TiledImage& grey, uint32_t x, uint32_t y) {
    const uint64_t index = tiledPixelIndex(x, y, grey.log2Width);
    // Exactly 0.5 is outside, and so is NaN, since the comparison is then false.
    if (formatCode(grey.format) == ImageFormat_L32F) return 0.5f < readAt<float>(grey, index);
    return (readAt<uint16_t>(grey, index) & 0x4000) != 0;
}

Seed seedPassReference(const DistanceWords& w, const TiledImage& grey, uint32_t x, uint32_t y) {
    if (insideReference(grey, x, y)) return {x, y};
    // Half a size forward and half a size back land on the same pixel: in a width of 256, x = 200
    // reaches 72 either way. Three candidates therefore cover all eight directions.
    const uint32_t across = (x + (w.xMask + 1) / 2) & w.xMask, down = (y + (w.yMask + 1) / 2) & w.yMask;
    const Seed right{across, y}, below{x, down}, diagonal{across, down};
    // No distances are compared here; the first candidate inside wins, so this order alone settles
    // the choice. Equal weights try the x neighbour first.
    const Seed order[3] = {w.weightX <= w.weightY ? right : below, w.weightX <= w.weightY ? below : right, diagonal};
    for (const Seed& candidate : order)
        if (insideReference(grey, candidate.x, candidate.y)) return candidate;
    return {kNoSeed, kNoSeed};
}

Seed stepPassReference(const DistanceWords& w, const TiledImage& seeds, uint32_t x, uint32_t y) {
    // Testing x is enough because both offsets reach 2 in the same pass. The two-pixel table has
    // its own order, which decides ties differently from the larger steps.
    if (w.offsets.x < 4) return bestSeed(w, seeds, x, y, kTwoPixels, weightedMetric);
    const int32_t sx = int32_t(w.offsets.x), sy = int32_t(w.offsets.y);
    const Offset offsets[8] = {{sx, 0}, {-sx, 0}, {0, sy}, {0, -sy}, {sx, sy}, {-sx, -sy}, {sx, -sy}, {-sx, sy}};
    if (w.weightX == w.weightY) return bestSeed(w, seeds, x, y, offsets, exactMetric);
    return bestSeed(w, seeds, x, y, offsets, weightedMetric);
}

float falloffOf(const DistanceWords& w, uint32_t x, uint32_t y, Seed seed) {
    const float scale = 32767.0f / w.maxDistance;
    // The metric is already squared, so the root restores distance units before scaling.
    const float distance = laneSqrt(laneMax(weightedMetric(w, x, y, seed), 0.0f));
    // The extra half makes later truncation round to nearest. With a maximum of 64 and a distance
    // of 16, f is 24575.75 and q15 becomes 24575.
    return laneMax(32767.5f - distance * scale, 0.0f);
}

constexpr float kInverseFullScale = 1.0f / 32767.0f;

void writePixel(const TileCursor& cursor, uint32_t x, uint32_t y, const void* value, uint32_t bytes) {
    // A tile is stored as four strips, each 4 pixels wide and 16 rows high, or 64 pixels. Pixel
    // (6, 3) is number 64 + 12 + 2 = 78.
    const uint32_t inTile = ((x >> 2) & 3) * 64 + (y & 15) * 4 + (x & 3);
    std::memcpy(cursor.outputTile + uint64_t(inTile) * bytes, value, bytes);
}

// The output pass of one pixel, by slot.
void outputPixel(const TileCursor& cursor, const DistanceWords& w, uint32_t slot, uint32_t x, uint32_t y) {
    const ImageJob& job = *cursor.job;
    const Seed best = bestSeed(w, *job.inputs[0], x, y, kOnePixel, weightedMetric);
    const float f = falloffOf(w, x, y, best);
    const uint16_t q15 = uint16_t(laneTruncate(laneMin(f, 32767.0f)));
    // Without fading, the OR forces full scale whatever the distance.
    const uint16_t factor = uint16_t(q15 | (w.fade ? 0 : 0x7FFF));
    // Beyond the maximum distance, or with no seed found, the pixel samples its own position. The
    // range tests also keep the marker from being used as an image coordinate.
    const bool own = f == 0.0f || best.x > w.xMask || best.y > w.yMask;
    const uint64_t sample = tiledPixelIndex(own ? x : best.x, own ? y : best.y, w.log2Width);
    const TiledImage& colour = *job.inputs[1];
    switch (slot) {
    // The grey distance outputs ignore the fade word; q15 is written, not factor.
    case 2: writePixel(cursor, x, y, &q15, 2); break;
    case 3: {
        const float value = f * kInverseFullScale;
        writePixel(cursor, x, y, &value, 4);
        break;
    }
    case 4: {
        // Shifting by 16 leaves half the 15-bit product, which the next line doubles: 32767 times
        // 32767 gives 16383, then 32766.
        const uint32_t q = (uint32_t(factor) * readAt<uint16_t>(colour, sample)) >> 16;
        const uint16_t value = uint16_t((q << 1) | (q >> 14));
        writePixel(cursor, x, y, &value, 2);
        break;
    }
    case 5: {
        const float v = readAt<float>(colour, sample);
        const float value = w.fade ? (f * v) * kInverseFullScale : v;
        writePixel(cursor, x, y, &value, 4);
        break;
    }
    case 6: {
        uint32_t pixel = readAt<uint32_t>(colour, sample);
        const uint32_t alpha = pixel >> 24;
        // The product stays below 2^32, at most 65534 x 65280. Full scale turns alpha 255 into
        // 65278, and adding 128 before the shift brings back 255, so unfaded alpha is unchanged.
        const uint32_t product = ((uint32_t(factor) << 1) * (alpha << 8)) >> 16;
        pixel = (pixel & 0x00FFFFFF) | (((product + 128) >> 8) << 24);
        writePixel(cursor, x, y, &pixel, 4);
        break;
    }
    default: {
        float pixel[4];
        std::memcpy(pixel, static_cast<const uint8_t*>(colour.pixels) + sample * 16, 16);
        // Only alpha fades; the three colour channels are copied from the sampled pixel.
        if (w.fade) pixel[3] = (f * pixel[3]) * kInverseFullScale;
        writePixel(cursor, x, y, pixel, 16);
        break;
    }
    }
}

} // namespace

void distanceFieldReferenceKernel(TileCursor* cursor) {
    if ((cursor->phase & TilePhase_Tile) == 0) return;
    const ImageJob& job = *cursor->job;
    const DistanceWords w(job);
    // The low byte of the kernel id is the slot: 0x1B06 gives 6, the RGBA8 output.
    const uint32_t slot = job.kernelId & 0xFF;
    for (uint32_t y = cursor->tileY * 16; y < cursor->tileY * 16 + 16; ++y) {
        for (uint32_t x = cursor->tileX * 16; x < cursor->tileX * 16 + 16; ++x) {
            if (slot >= 2) {
                outputPixel(*cursor, w, slot, x, y);
                continue;
            }
            const Seed seed = slot == 0 ? seedPassReference(w, *job.inputs[0], x, y)
                                        : stepPassReference(w, *job.inputs[0], x, y);
            // Written lane by lane into the output's block layout.
            const uint32_t block = ((x >> 2) & 3) * 64 + ((y & 15) & ~1u) * 4;
            const uint32_t lane = (x & 3) + 4 * (y & 1);
            const uint16_t sx = uint16_t(seed.x), sy = uint16_t(seed.y);
            // Pixel (6, 3) has block 72 and lane 6, so x goes to byte 300 and y to byte 316.
            // seedAt expects this same layout when the next pass reads the image.
            std::memcpy(cursor->outputTile + block * 4 + 2 * lane, &sx, 2);
            std::memcpy(cursor->outputTile + block * 4 + 16 + 2 * lane, &sy, 2);
        }
    }
}

} // namespace korvalith::engine
