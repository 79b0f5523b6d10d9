/*
 * Works out what the resampling, resize, transpose and shift kernels should give, one output pixel
 * at a time through readPixel and writePixel, so that tile order stays out of the arithmetic. The
 * affine part turns the matrix into fixed-point steps, fetches one or four source pixels and
 * blends them; the resize part picks a mix or a mean by step. The two filtering parts take the
 * format from the output and apply it to source pixels too, so both images must share a working
 * format. Wrapping is done with masks, which relies on power-of-two sizes.
 */
#include "tests/support/sampling_reference/resample_reference.h"

#include "engine/cpu/kernels/resample_kernels.h"
#include "tests/support/sampling_reference/reference_pixels.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace korvalith::test {

using namespace engine;

namespace {

// ---- affine resample ----

Pixel lerpPixel(const Format& format, const Pixel& p, const Pixel& q, uint32_t w) {
    return perChannel(format, [&](uint32_t c) {
        return format.floats ? bitsOf(lerpFloat(asFloat(p.channel[c]), asFloat(q.channel[c]), w))
                             : lerpQ16(p.channel[c], q.channel[c], w);
    });
}

} // namespace

void referenceResampleAffine(TiledImage& output, const TiledImage& source, const AffineMatrix& matrix,
                             uint32_t tiling, const uint32_t (&border)[4]) {
    const Format format = formatOf(output);
    const bool clampX = tiling & 1, clampY = tiling & 2, bilinear = tiling & 4;
    const int64_t width = int64_t(1) << source.log2Width, height = int64_t(1) << source.log2Height;

    // The border comes in the output's own encoding: a 16-bit grey, four bytes packed in border[0]
    // with channel 0 lowest, or one word a channel. For bytes, 0xFF000080 gives channel 0 = 0x80
    // and channel 3 = 0xFF.
    Pixel borderPixel;
    if (format.grey16) borderPixel.channel[0] = std::min<uint32_t>(border[0] & 0xFFFF, 0x7FFF);
    else if (format.channelBytes == 1)
        for (int c = 0; c < 4; ++c) borderPixel.channel[c] = (border[0] >> (8 * c)) & 0xFF;
    else
        for (int c = 0; c < 4; ++c) borderPixel.channel[c] = border[c];

    // First index: output x or y; second index: the source axis that moves.
    const int64_t step[2][2] = {{toFixed32x32(matrix.a), toFixed32x32(matrix.d)},
                                {toFixed32x32(matrix.b), toFixed32x32(matrix.e)}};
    const int64_t offset[2] = {toFixed32x32(matrix.c), toFixed32x32(matrix.f)};
    uint64_t origin[2];
    for (int axis = 0; axis < 2; ++axis) {
        // Half a step along both output axes moves the sample to the pixel's centre. The sum wraps
        // as unsigned, then is shifted as signed so that a negative step keeps its sign.
        origin[axis] = uint64_t(offset[axis]) + uint64_t(int64_t(uint64_t(step[0][axis]) + uint64_t(step[1][axis])) >> 1);
        // Bilinear weights count from source pixel centres, half a pixel in. With unit steps and
        // no offset the origin becomes 0, the weights are 0 and the source pixel is hit exactly.
        if (bilinear) origin[axis] -= 0x80000000u;
    }

    // A clamped axis yields the border colour outside the image, not the nearest edge pixel; an
    // unclamped one wraps, so x = -1 at width 16 reads column 15.
    auto tap = [&](int64_t x, int64_t y) {
        bool inside = true;
        if (clampX) inside = inside && x >= 0 && x < width;
        else x &= width - 1;
        if (clampY) inside = inside && y >= 0 && y < height;
        else y &= height - 1;
        Pixel pixel = inside ? readPixel(source, uint32_t(x), uint32_t(y)) : borderPixel;
        if (format.grey16) pixel.channel[0] = std::min<uint32_t>(pixel.channel[0], 0x7FFF);
        return pixel;
    };

    for (uint32_t y = 0; y < (1u << output.log2Height); ++y) {
        for (uint32_t x = 0; x < (1u << output.log2Width); ++x) {
            const uint64_t px = origin[0] + x * uint64_t(step[0][0]) + y * uint64_t(step[1][0]);
            const uint64_t py = origin[1] + x * uint64_t(step[0][1]) + y * uint64_t(step[1][1]);
            // The high word read as signed is the floor of the position: -0.25 gives pixel -1 with
            // weight 0xC000, three quarters of the way to pixel 0.
            const int64_t ix = int32_t(uint32_t(px >> 32)), iy = int32_t(uint32_t(py >> 32));
            if (!bilinear) {
                writePixel(output, x, y, tap(ix, iy));
                continue;
            }
            const uint32_t wx = uint32_t(px) >> 16, wy = uint32_t(py) >> 16;
            // Across first, then down: the integer blend truncates each time, so the order can
            // change the last bit.
            const Pixel top = lerpPixel(format, tap(ix, iy), tap(ix + 1, iy), wx);
            const Pixel bottom = lerpPixel(format, tap(ix, iy + 1), tap(ix + 1, iy + 1), wx);
            writePixel(output, x, y, lerpPixel(format, top, bottom, wy));
        }
    }
}

namespace {

// ---- resize steps ----

uint32_t mean(uint32_t p, uint32_t q) { return (p + q + 1) >> 1; }

// 3/4 of p and 1/4 of q.
Pixel mixPixel(const Format& format, const Pixel& p, const Pixel& q) {
    return perChannel(format, [&](uint32_t c) {
        // Integer means round up twice: 100 and 50 give 75, then 88, where the exact mix is 87.5.
        if (format.floats) return bitsOf(0.75f * asFloat(p.channel[c]) + 0.25f * asFloat(q.channel[c]));
        return mean(p.channel[c], mean(p.channel[c], q.channel[c]));
    });
}

// Unlike the affine border, clamping here repeats the edge pixel: -1 at size 16 becomes 0 clamped
// and 15 wrapped.
int64_t edge(int64_t coordinate, int64_t size, bool clamp) {
    return clamp ? std::clamp<int64_t>(coordinate, 0, size - 1) : coordinate & (size - 1);
}

Pixel downsamplePixel(ResizeStep step, const Format& format, const TiledImage& source, uint32_t x, uint32_t y) {
    if (step == ResizeStep::DownsampleY) {
        const Pixel p00 = readPixel(source, x, 2 * y), p01 = readPixel(source, x, 2 * y + 1);
        return perChannel(format, [&](uint32_t c) {
            return format.floats ? bitsOf((asFloat(p00.channel[c]) + asFloat(p01.channel[c])) * 0.5f)
                                 : mean(p00.channel[c], p01.channel[c]);
        });
    }
    const uint32_t row = step == ResizeStep::DownsampleX ? y : 2 * y;
    const Pixel p00 = readPixel(source, 2 * x, row), p10 = readPixel(source, 2 * x + 1, row);
    if (step == ResizeStep::DownsampleX) {
        return perChannel(format, [&](uint32_t c) {
            if (format.floats) return bitsOf((asFloat(p00.channel[c]) + asFloat(p10.channel[c])) * 0.5f);
            // Grey is capped at 15 bits before this mean; the DownsampleY branch averages it
            // uncapped.
            if (format.grey16) return mean(std::min(p00.channel[c], 0x7FFFu), std::min(p10.channel[c], 0x7FFFu));
            return mean(p00.channel[c], p10.channel[c]);
        });
    }
    const Pixel p01 = readPixel(source, 2 * x, 2 * y + 1), p11 = readPixel(source, 2 * x + 1, 2 * y + 1);
    return perChannel(format, [&](uint32_t c) {
        const uint32_t a = p00.channel[c], b = p10.channel[c], d = p01.channel[c], e = p11.channel[c];
        // Float sums depend on the order of addition, so one-channel images add the bottom right
        // pixel before the bottom left, and four-channel images the other way round.
        if (format.floats && format.channels == 1)
            return bitsOf((((asFloat(a) + asFloat(b)) + asFloat(e)) + asFloat(d)) * 0.25f);
        if (format.floats) return bitsOf((((asFloat(a) + asFloat(b)) + asFloat(d)) + asFloat(e)) * 0.25f);
        // Grey averages columns first, bytes rows first. Rows (0, 1) and (0, 3) give 1 by columns
        // but 2 by rows.
        if (format.grey16) return mean(std::min(mean(a, d), 0x7FFFu), std::min(mean(b, e), 0x7FFFu));
        return mean(mean(a, b), mean(d, e));
    });
}

} // namespace

void referenceResizeStep(ResizeStep step, TiledImage& output, const TiledImage& source, uint32_t edgeWord) {
    const Format format = formatOf(output);
    const int64_t width = int64_t(1) << source.log2Width, height = int64_t(1) << source.log2Height;
    const bool clampX = edgeWord & 1, clampY = edgeWord & 2;
    const bool interpolate = step == ResizeStep::Upsample2x || (edgeWord & 4) != 0;

    // Source pixel i of a doubled axis and the neighbour on the side of
    // output sample o.
    auto neighbour = [](int64_t o) { return (o >> 1) + ((o & 1) ? 1 : -1); };
    // Output 6 and 7 both belong to source pixel 3; 6 leans towards pixel 2 and 7 towards pixel 4.
    auto doubledX = [&](int64_t x, int64_t sourceY) {
        const Pixel own = readPixel(source, uint32_t(x >> 1), uint32_t(sourceY));
        if (!interpolate) return own;
        return mixPixel(format, own, readPixel(source, uint32_t(edge(neighbour(x), width, clampX)), uint32_t(sourceY)));
    };

    for (uint32_t y = 0; y < (1u << output.log2Height); ++y) {
        for (uint32_t x = 0; x < (1u << output.log2Width); ++x) {
            Pixel result;
            switch (step) {
            case ResizeStep::UpsampleX: result = doubledX(x, y); break;
            case ResizeStep::UpsampleY: {
                result = readPixel(source, x, y >> 1);
                if (interpolate)
                    result = mixPixel(format, result, readPixel(source, x, uint32_t(edge(neighbour(y), height, clampY))));
                break;
            }
            case ResizeStep::Upsample2x:
                // Both source rows are widened before they are mixed, so integer rounding happens
                // across first, then down.
                result = mixPixel(format, doubledX(x, y >> 1), doubledX(x, edge(neighbour(y), height, clampY)));
                break;
            default: result = downsamplePixel(step, format, source, x, y); break;
            }
            writePixel(output, x, y, result);
        }
    }
}

void referenceTranspose(TiledImage& output, const TiledImage& source) {
    for (uint32_t y = 0; y < (1u << output.log2Height); ++y)
        for (uint32_t x = 0; x < (1u << output.log2Width); ++x) writePixel(output, x, y, readPixel(source, y, x));
}

// A negative shift wraps as unsigned and the mask brings it back into range: x = 0, dx = -1 at
// width 16 reads column 15.
void referenceShiftPixels(TiledImage& output, const TiledImage& source, int32_t dx, int32_t dy) {
    const uint32_t width = 1u << source.log2Width, height = 1u << source.log2Height;
    for (uint32_t y = 0; y < (1u << output.log2Height); ++y)
        for (uint32_t x = 0; x < (1u << output.log2Width); ++x)
            writePixel(output, x, y, readPixel(source, (x + uint32_t(dx)) & (width - 1), (y + uint32_t(dy)) & (height - 1)));
}

} // namespace korvalith::test
