// ParamImage: the matrix of a resampleAffine job, carried as the job's third
// input. An 8x8 Rgba8 tiled image whose first 32 bytes are eight
// little-endian floats (in tile order pixels (0,0)-(3,0) and (0,1)-(3,1));
// the rest of its pixels is never read. Output pixel (X, Y) samples the
// source at (a (X + 0.5) + b (Y + 0.5) + c, d (X + 0.5) + e (Y + 0.5) + f),
// in pixels of the respective image.
#pragma once

#include "engine/core/image_job.h"

#include <cstdint>
#include <cstring>

namespace korvalith::engine {

constexpr uint32_t kParamImageLog2Size = 3;
constexpr uint8_t kParamImageFormat = ImageFormat_Rgba8;

// Float positions in the pixel memory; floats 2 and 6 are written as 0 and
// never read.
enum ParamImageFloat : uint32_t {
    ParamImageFloat_A = 0, // source x per output column
    ParamImageFloat_B = 1, // source x per output row
    ParamImageFloat_C = 3, // source x offset
    ParamImageFloat_D = 4, // source y per output column
    ParamImageFloat_E = 5, // source y per output row
    ParamImageFloat_F = 7, // source y offset
    ParamImageFloat_Count = 8,
};

struct AffineMatrix {
    float a, b, c, d, e, f;
};

// The image must have pixels (256 bytes for 8x8 Rgba8).
inline void writeParamImage(TiledImage& image, const AffineMatrix& matrix) {
    const float floats[ParamImageFloat_Count] = {matrix.a, matrix.b, 0.0f, matrix.c,
                                                 matrix.d, matrix.e, 0.0f, matrix.f};
    std::memcpy(image.pixels, floats, sizeof floats);
}

// An image without pixels (the empty image) reads as all zeros.
inline AffineMatrix readParamImage(const TiledImage& image) {
    float floats[ParamImageFloat_Count] = {};
    if (image.pixels != nullptr) std::memcpy(floats, image.pixels, sizeof floats);
    return {floats[ParamImageFloat_A], floats[ParamImageFloat_B], floats[ParamImageFloat_C],
            floats[ParamImageFloat_D], floats[ParamImageFloat_E], floats[ParamImageFloat_F]};
}

} // namespace korvalith::engine
