// What the image-pattern kernel and its reference share per record: the
// texture mapping of a record ((u, v) in -1..1 covering the image once),
// the mip level its footprint selects, and the record's texel coordinates in
// 16.16 fixed point, stepped by integer additions across the rectangle (so
// any visiting order gives the same coordinates).
#pragma once

#include "engine/cpu/kernels/pattern/pattern_job.h"

#include <emmintrin.h>

#include <bit>
#include <cstdint>

namespace korvalith::engine::pattern {

enum ImageFilter : uint32_t {
    ImageFilter_Bilinear = 0, // texel centres at half texels, level by footprint
    ImageFilter_Nearest = 1, // level 0
};

// Fixed-point texel coordinates of pixel (first column, y0) and their steps
// per column and per row; the chosen level.
struct StampMapping {
    const TiledImage* level;
    int32_t s, t; // 16.16
    int32_t sAcross, tAcross;
    int32_t sDown, tDown;
};

inline int32_t toFixed16(float value) { return _mm_cvttss_si32(_mm_set_ss(value * 65536.0f)); }

// Level of a footprint of n texels squared per pixel: 0 for n <= 1, else
// (floor(log2 n) + 1) / 2, at most levelCount.
inline uint32_t footprintLevel(int32_t footprint, uint32_t levelCount) {
    if (footprint <= 1) return 0;
    const uint32_t level = (uint32_t(std::bit_width(uint32_t(footprint)) - 1) + 1) >> 1;
    return level < levelCount ? level : levelCount;
}

// The mapping of a record whose first column in the band is firstColumn;
// level null when the job has no level 0.
inline StampMapping stampMapping(const PatternSplatRecord& record, const PatternJob& job, int32_t firstColumn,
                                 uint32_t filter) {
    StampMapping mapping{};
    if (job.levels == nullptr || job.levels[0] == nullptr) return mapping;
    const float dsdx = 0.5f * record.dudx, dsdy = 0.5f * record.dudy;
    const float dtdx = 0.5f * record.dvdx, dtdy = 0.5f * record.dvdy;
    const float s0 = 0.5f * record.uOrigin + 0.5f, t0 = 0.5f * record.vOrigin + 0.5f;
    uint32_t level = 0;
    const uint32_t levelCount = job.word6 < kPatternImageLevels ? job.word6 : kPatternImageLevels - 1;
    if (filter == ImageFilter_Bilinear && levelCount != 0) {
        const float w0 = float(1u << job.levels[0]->log2Width), h0 = float(1u << job.levels[0]->log2Height);
        const float ax = w0 * dsdx, ay = h0 * dtdx, bx = w0 * dsdy, by = h0 * dtdy;
        const float across = ax * ax + ay * ay, down = bx * bx + by * by;
        level = footprintLevel(_mm_cvttss_si32(_mm_max_ss(_mm_set_ss(across), _mm_set_ss(down))), levelCount);
        while (level > 0 && job.levels[level] == nullptr) --level;
    }
    const TiledImage& image = *job.levels[level];
    const float width = float(1u << image.log2Width), height = float(1u << image.log2Height);
    const float centre = filter == ImageFilter_Bilinear ? 0.5f : 0.0f;
    const float skipped = float(firstColumn - record.x0);
    mapping.level = &image;
    mapping.s = toFixed16((s0 * width - centre) + skipped * (dsdx * width));
    mapping.t = toFixed16((t0 * height - centre) + skipped * (dtdx * height));
    mapping.sAcross = toFixed16(dsdx * width);
    mapping.tAcross = toFixed16(dtdx * height);
    mapping.sDown = toFixed16(dsdy * width);
    mapping.tDown = toFixed16(dtdy * height);
    return mapping;
}

// Texel (i, j) of a level, or null outside it (the image does not wrap).
template <typename Texel> inline const Texel* texelAt(const TiledImage& image, int32_t i, int32_t j) {
    if (uint32_t(i) >> image.log2Width != 0 || uint32_t(j) >> image.log2Height != 0) return nullptr;
    return static_cast<const Texel*>(image.pixels) + tiledPixelIndex(uint32_t(i), uint32_t(j), image.log2Width);
}

// Colour factor of a record: (R A, G A, B A, A).
struct ColourFactor {
    float channel[4];
};
inline ColourFactor colourFactor(const PatternSplatRecord& record) {
    const float a = record.colour[3];
    return {{record.colour[0] * a, record.colour[1] * a, record.colour[2] * a, a}};
}

// The kernel's filter and the output format of an image slot (8-15).
inline uint32_t stampFilterOfSlot(uint32_t slot) { return slot < 12 ? ImageFilter_Nearest : ImageFilter_Bilinear; }

} // namespace korvalith::engine::pattern
