// Records and kind 12 jobs for the pattern kernel tests: a job runs either
// the registered kernel or the scalar reference inline, over one band of
// columns or over bands in any order.
#pragma once

#include "engine/core/image_job.h"
#include "engine/cpu/kernels/pattern/pattern_kernels.h"
#include "tests/support/sampling_reference/test_image.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace korvalith::test {

using engine::PatternSplatRecord;

inline const uint8_t kPatternFormats[4] = {engine::ImageFormat_L16, engine::ImageFormat_L32F,
                                           engine::ImageFormat_Rgba8, engine::ImageFormat_Rgba32F};

// A record whose shape square (u, v in -1..1) covers the box [left, right)
// x [top, bottom) in pixels, rotated by the angle (radians), with the box
// widened to 4 x 4 blocks as the renderer widens it.
inline PatternSplatRecord squareRecord(float left, float top, float right, float bottom, float angle,
                                       std::initializer_list<float> colour, float parameter) {
    PatternSplatRecord r{};
    std::copy(colour.begin(), colour.end(), r.colour);
    const int32_t l = int32_t(std::floor(left)), t = int32_t(std::floor(top));
    const int32_t rr = int32_t(std::ceil(right)), b = int32_t(std::ceil(bottom));
    r.x0 = l & ~3;
    r.y0 = t & ~3;
    r.x1 = ((rr + 3) & ~3) - 1;
    r.y1 = ((b + 3) & ~3) - 1;
    const float cx = 0.5f * (left + right), cy = 0.5f * (top + bottom);
    const float a = 2.0f / (right - left), bb = 2.0f / (bottom - top);
    const float c = std::cos(angle), s = std::sin(angle);
    r.dudx = a * c;
    r.dudy = a * s;
    r.dvdx = -bb * s;
    r.dvdy = bb * c;
    const float fx = float(r.x0) - cx + 0.5f, fy = float(r.y0) - cy + 0.5f;
    r.uOrigin = fx * r.dudx + fy * r.dudy;
    r.vOrigin = fx * r.dvdx + fy * r.dvdy;
    r.shapeParameter = parameter;
    return r;
}

// Random records around an image of the given size: boxes inside, across
// the edges and far past them, random rotations, colours and intensities
// (some above 1 or below 0 when wild is set).
inline std::vector<PatternSplatRecord> randomRecords(std::mt19937& random, uint32_t count, uint32_t width,
                                                     uint32_t height, bool wild) {
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<PatternSplatRecord> records;
    for (uint32_t i = 0; i < count; ++i) {
        const float w = 2.0f + unit(random) * 40.0f, h = 2.0f + unit(random) * 40.0f;
        const float x = -1.5f * float(width) + unit(random) * 4.0f * float(width);
        const float y = -1.5f * float(height) + unit(random) * 4.0f * float(height);
        const float intensity = wild ? -0.5f + 2.5f * unit(random) : unit(random);
        const float parameter = wild ? -1.0f + 3.0f * unit(random) : unit(random);
        records.push_back(squareRecord(x, y, x + w, y + h, unit(random) * 6.3f,
                                       {unit(random), unit(random), unit(random), intensity}, parameter));
    }
    return records;
}

inline void setPointerWords(engine::ImageJob& job, uint32_t word, const void* pointer) {
    const uint64_t address = reinterpret_cast<uint64_t>(pointer);
    std::memcpy(job.params + word, &address, sizeof(address));
}

// One kind 12 job over columns [begin, end).
struct PatternJobWords {
    const PatternSplatRecord* first = nullptr;
    const PatternSplatRecord* end = nullptr;
    int32_t columnBegin = 0;
    int32_t columnEnd = 0;
    uint32_t word6 = 0; // shape, or level count
    uint32_t variant = 0;
    engine::TiledImage* const* levels = nullptr;
};

inline void runPatternJob(engine::ImageKernelId id, engine::TiledImage* output, const PatternJobWords& words,
                          engine::ImageKernelFn reference = nullptr) {
    InlineJob job(id, output, nullptr);
    setPointerWords(job.job(), engine::PatternJobWord_FirstRecord, words.first);
    setPointerWords(job.job(), engine::PatternJobWord_EndRecord, words.end);
    job.word(engine::PatternJobWord_ColumnBegin, uint32_t(words.columnBegin))
        .word(engine::PatternJobWord_ColumnEnd, uint32_t(words.columnEnd))
        .word(engine::PatternJobWord_Shape, words.word6)
        .word(engine::PatternJobWord_Variant, words.variant);
    setPointerWords(job.job(), engine::PatternJobWord_Levels, words.levels);
    if (reference != nullptr) job.job().kernel = reference;
    job.run();
}

// The job over the image's columns, band by band in the given order (16
// columns each, as the renderer splits them).
inline void runPatternBands(engine::ImageKernelId id, engine::TiledImage* output, PatternJobWords words,
                            const std::vector<uint32_t>& bandOrder, engine::ImageKernelFn reference = nullptr) {
    for (uint32_t band : bandOrder) {
        words.columnBegin = int32_t(16 * band);
        words.columnEnd = int32_t(16 * band + 16);
        runPatternJob(id, output, words, reference);
    }
}

inline std::vector<uint32_t> bandsInOrder(uint32_t width) {
    std::vector<uint32_t> bands(width / 16);
    for (uint32_t i = 0; i < bands.size(); ++i) bands[i] = i;
    return bands;
}

} // namespace korvalith::test
