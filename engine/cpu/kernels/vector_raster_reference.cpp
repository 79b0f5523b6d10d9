/*
 * Paints a vector command list by asking, for each output pixel on its own, which strips cover it.
 * rasterizeVector walks the whole list per pixel and hands each strip to stripCoversPixel, which
 * tries its triangles through triangleCovers; that combines three edgeCovers answers, and
 * writePixel stores the colour. Nothing is kept between pixels except the image itself. The edge
 * steps still start from the pixel's 16 x 16 tile, because the rounding of an edge's position
 * depends on the row it is stepped from.
 */
#include "engine/cpu/kernels/vector_raster_reference.h"

#include "engine/core/image_job.h"
#include "korvalith/engine_binary.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace korvalith::engine::reference {

namespace {

uint32_t word(const uint8_t* at) {
    uint32_t value;
    std::memcpy(&value, at, 4);
    return value;
}

float real(const uint8_t* at) {
    float value;
    std::memcpy(&value, at, 4);
    return value;
}

// The range is tested before the cast because converting an out-of-range float or NaN to an
// integer is undefined in C++. NaN takes the lower limit.
int64_t limited(float value, float limit) {
    if (std::isnan(value) || value <= -limit) return -int64_t(limit);
    if (value >= limit) return int64_t(limit);
    return int64_t(value);
}

struct Pixel {
    int64_t tileX, tileY, column, row; // column and row inside the tile
};

// The edge rules for one pixel.
bool edgeCovers(const Pixel& at, int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    // A horizontal edge spans no row centre; leaving here also keeps the slope's divisor from
    // being zero.
    if (y0 == y1) return false;
    const int64_t ymin = std::min(y0, y1), ymax = std::max(y0, y1), xs = y0 < y1 ? x0 : x1;
    // Adding or subtracting half a pixel makes the span open at ymin and closed at ymax: an end at
    // 0x8000, the centre of row 0, gives first = 1 as ymin but last = 0 as ymax. A row through a
    // shared vertex is therefore not counted twice.
    const int64_t first = (ymin + 0x8000) >> 16, last = (ymax - 0x8000) >> 16;
    if (first > last) return false;
    if (((ymin + 0x8000) >> 20) > at.tileY || ((ymax - 0x8000) >> 20) < at.tileY) return false;
    if (((std::min(x0, x1) + 0x8000) >> 20) > at.tileX) return false;
    const int64_t fr = std::clamp<int64_t>(first - 16 * at.tileY, 0, 15);
    const int64_t lr = std::clamp<int64_t>(last - 16 * at.tileY, 0, 15);
    if (at.row < fr || at.row > lr) return false;
    // Both end points lie left of the tile's first pixel centres, so the whole row is right of the
    // edge.
    if (((std::max(x0, x1) - 0x8000) >> 20) < at.tileX) return true;
    const float s = float(x0 - x1) / float(y0 - y1);
    const int64_t step = limited(s * 65536.0f + 0.5f, 70368744177664.0f);
    // The edge's x at the centre of the tile's row 0, even if the edge starts lower. The final
    // half pixel turns a shift by 16 into the first column strictly right: a vertical edge at 1.5
    // gives 0x18000 + 0x8000 = 0x20000, column 2.
    const int64_t x =
        xs + limited(float(16 * at.tileY * 65536 - ymin + 0x8000) * s, 4503599627370496.0f) + 0x8000;
    const auto edgeX = [&](int64_t r) { return x + r * step; };
    const int64_t tileLeft = at.tileX << 20;
    if (((edgeX(fr) - tileLeft) >> 20) > 0 && ((edgeX(lr) - tileLeft) >> 20) > 0) return false;
    if (((edgeX(fr) - tileLeft) >> 20) < 0 && ((edgeX(lr) - tileLeft) >> 20) < 0) return true;
    // 16 means that no pixel of this row is covered.
    const int64_t column = std::clamp<int64_t>((edgeX(at.row) >> 16) - 16 * at.tileX, 0, 16);
    return at.column >= column;
}

struct Output {
    uint32_t log2Width, log2Height;
    float width() const { return float(1u << log2Width); }
    float height() const { return float(1u << log2Height); }
};

bool triangleCovers(const Output& out, const Pixel& at, const float (&x)[3], const float (&y)[3]) {
    const float left = float(at.tileX * 16) / out.width(), top = float(at.tileY * 16) / out.height();
    const float right = left + 16.0f / out.width(), bottom = top + 16.0f / out.height();
    const auto all = [](const float (&v)[3], auto test) { return test(v[0]) && test(v[1]) && test(v[2]); };
    // Rejects by tile, not by pixel. A point on the right or bottom border counts as outside, and
    // a NaN coordinate fails these comparisons, so it never causes a rejection.
    if (all(x, [&](float v) { return v < left; }) || all(x, [&](float v) { return v >= right; }) ||
        all(y, [&](float v) { return v < top; }) || all(y, [&](float v) { return v >= bottom; }))
        return false;
    int64_t fx[3], fy[3];
    for (int i = 0; i < 3; ++i) {
        fx[i] = limited(x[i] * (65536.0f * out.width()) + 0.5f, 1099511627776.0f);
        fy[i] = limited(y[i] * (65536.0f * out.height()) + 0.5f, 1099511627776.0f);
    }
    const bool ab = edgeCovers(at, fx[0], fy[0], fx[1], fy[1]), ac = edgeCovers(at, fx[0], fy[0], fx[2], fy[2]);
    // Parity of the three answers: in a row crossed at columns 3 and 9, columns 3 to 8 are right
    // of one edge and covered, while from 9 on two edges cancel out.
    return (ab != ac) != edgeCovers(at, fx[1], fy[1], fx[2], fy[2]);
}

// Before any colour command the colour is all zeros, alpha included.
void writePixel(uint8_t* pixels, uint32_t formatCode, uint64_t index, bool colorSet, uint32_t colorCommand) {
    if (!colorSet) {
        std::memset(pixels + (index << (formatCode == ImageFormat_L16 ? 1 : formatCode == ImageFormat_Rgba32F ? 4 : 2)),
                    0, formatCode == ImageFormat_L16 ? 2 : formatCode == ImageFormat_Rgba32F ? 16 : 4);
        return;
    }
    const uint32_t red = (colorCommand >> 8) & 0xFF;
    switch (formatCode) {
    case ImageFormat_L16: {
        // Full red 255 becomes 255 x 257 / 2 = 32767, the top of the 15-bit range.
        const uint16_t value = uint16_t(red * 257 / 2);
        std::memcpy(pixels + 2 * index, &value, 2);
        break;
    }
    case ImageFormat_L32F: {
        const float value = float(red * 257) / 65535.0f;
        std::memcpy(pixels + 4 * index, &value, 4);
        break;
    }
    case ImageFormat_Rgba8: {
        // The shift drops the opcode byte, leaving red lowest, and alpha is forced to 255.
        const uint32_t value = (colorCommand >> 8) | 0xFF000000u;
        std::memcpy(pixels + 4 * index, &value, 4);
        break;
    }
    default: {
        const float value[4] = {float(red) * 0.003921569f, float((colorCommand >> 16) & 0xFF) * 0.003921569f,
                                float(colorCommand >> 24) * 0.003921569f, 1.0f};
        std::memcpy(pixels + 16 * index, value, 16);
        break;
    }
    }
}

} // namespace

bool stripCoversPixel(const uint8_t* command, uint32_t log2Width, uint32_t log2Height, uint32_t x, uint32_t y) {
    const Output out{log2Width, log2Height};
    const Pixel at{x >> 4, y >> 4, x & 15, y & 15};
    const uint32_t count = word(command + 4);
    // Each point from the third on closes a triangle with the two before it, so 4 points give 2
    // triangles and fewer than 3 give none. Writing t + 2 < count avoids the wrap of count - 2 at
    // small counts.
    for (uint32_t t = 0; t + 2 < count; ++t) {
        float xs[3], ys[3];
        for (uint32_t i = 0; i < 3; ++i) {
            xs[i] = real(command + 8 + 8 * uint64_t(t + i));
            ys[i] = real(command + 12 + 8 * uint64_t(t + i));
        }
        if (triangleCovers(out, at, xs, ys)) return true;
    }
    return false;
}

void rasterizeVector(const uint8_t* commands, uint8_t* tiledPixels, uint32_t log2Width, uint32_t log2Height,
                     uint32_t formatCode) {
    for (uint32_t y = 0; y < (1u << log2Height); ++y) {
        for (uint32_t x = 0; x < (1u << log2Width); ++x) {
            // The list restarts for this pixel, so the colour must too.
            uint32_t color = 0;
            bool colorSet = false;
            for (const uint8_t* command = commands;;) {
                const uint32_t head = word(command);
                const uint32_t opcode = head & 0xFF;
                if (opcode == binary::DrawingOpcode_End) break;
                if (opcode == binary::DrawingOpcode_Color) {
                    color = head;
                    colorSet = true;
                }
                if (opcode == binary::DrawingOpcode_Strip && stripCoversPixel(command, log2Width, log2Height, x, y))
                    writePixel(tiledPixels, formatCode, tiledPixelIndex(x, y, log2Width), colorSet, color);
                // Byte 4 holds a count only for some opcodes; for the others it may already belong
                // to the next command.
                const uint32_t count = binary::drawingCommandHasCount(opcode) ? word(command + 4) : 0;
                command += 4 * binary::drawingCommandWords(opcode, count);
            }
        }
    }
}

} // namespace korvalith::engine::reference
