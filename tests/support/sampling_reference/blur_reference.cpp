/*
 * Blurs and shears tiled images in scalar code, one channel at a time, with each format's
 * rounding, saturation and order of summing spelled out. The box blurs carry a window sum down a
 * column, or along a slanted line of interpolated samples, while the subpixel forms weigh three
 * taps. Weights arrive as raw job words, float bits or integers depending on format and radius, so
 * words and image must agree. Sizes are powers of two, so edges wrap with a mask. Output and
 * source must be different images, since source pixels are read after output is written.
 */
#include "tests/support/sampling_reference/blur_reference.h"

#include "engine/cpu/kernels/blur_kernels.h"
#include "tests/support/sampling_reference/reference_pixels.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace korvalith::test {

using namespace engine;

// The lower bound is the next float below -2^31, so -2^31 itself still converts. The range test is
// negated so that NaN, which fails both comparisons, also returns INT32_MIN and never reaches the
// cast, where it would be undefined.
int32_t sseTruncate(float value) {
    if (!(value > -2147483904.0f && value < 2147483648.0f)) return INT32_MIN;
    return int32_t(value);
}

namespace {

// The result is the 16-bit pattern, not sign-extended: -1 gives 0xFFFF and 40000 gives 0x7FFF.
uint32_t saturateI16(int32_t value) { return uint32_t(std::clamp(value, -32768, 32767)) & 0xFFFF; }
uint32_t saturateU8(int32_t value) { return uint32_t(std::clamp(value, 0, 255)); }
// Both operands are cut to 16 bits first, so a factor of 65536 counts as 0, and the product of two
// such values always fits in 32 bits.
uint32_t mulHigh16(uint32_t a, uint32_t b) { return ((a & 0xFFFF) * (b & 0xFFFF)) >> 16; }

// The row that stands for row k in a column of `height` rows.
uint32_t edgeRow(int64_t k, uint32_t height, bool clamp) {
    if (clamp) return uint32_t(std::clamp<int64_t>(k, 0, int64_t(height) - 1));
    // The mask also wraps negative rows because the height is a power of two: row -1 of 16 becomes
    // 15.
    return uint32_t(uint64_t(k) & (height - 1));
}

// ---- kind 1 ----

struct ColumnValues {
    const TiledImage& source;
    uint32_t x, channel;
    bool clamp;
    // k may lie above or below the column; edgeRow brings it back inside, so callers can run their
    // window over the edges without checks.
    uint32_t operator()(int64_t k) const {
        return readPixel(source, x, edgeRow(k, 1u << source.log2Height, clamp)).channel[channel];
    }
};

// The running sums of one column in the kernels' order: S(0) from x[-m]
// on, S(y + 1) = (S(y) - x[y - m]) + x[y + m + 1]; out(y) from S(y) and
// E(y) = x[y - m - 1] + x[y + m + 1].
template <typename ValueOf, typename Add, typename Sub, typename Out>
void runningSums(const ColumnValues& x, uint32_t height, int64_t m, ValueOf value, Add add, Sub sub, Out out) {
    auto at = [&](int64_t k) { return value(x(k)); };
    // The sum starts from the first sample, not from zero, so with m = 0 the loop is skipped and
    // x[0] alone is the window.
    auto sum = at(-m);
    for (int64_t k = -m + 1; k <= m; ++k) sum = add(sum, at(k));
    for (uint32_t y = 0; y < height; ++y) {
        out(y, sum, add(at(int64_t(y) - m - 1), at(int64_t(y) + m + 1)));
        // The old sample leaves before the new one enters. With floats the rounding depends on
        // that order and is carried into the later rows, so summing each window afresh could give
        // different bits.
        sum = add(sub(sum, at(int64_t(y) - m)), at(int64_t(y) + m + 1));
    }
}

// ---- the sample lines of kind 4 and the shears of kind 25 ----

// One interpolated read at 16.16 position between two source values a and
// b: grey 16-bit without bias, bytes with the + 1 bias, floats linearly.
uint32_t lerpSample(const Format& format, uint32_t a, uint32_t b, uint32_t q) {
    if (format.floats) return bitsOf(lerpFloat(asFloat(a), asFloat(b), q));
    // The weights add up to 65535, not 65536, and each product is cut on its own, so even q = 0
    // can lose one: a = 100 gives 6553500 >> 16 = 99.
    if (format.grey16) return ((a * (65535 - q)) >> 16) + ((b * q) >> 16);
    return lerpQ16(a, b, q);
}

Pixel lerpPixels(const Format& format, const Pixel& a, const Pixel& b, uint32_t q) {
    return perChannel(format, [&](uint32_t c) { return lerpSample(format, a.channel[c], b.channel[c], q); });
}

// Rounds toward minus infinity, which pairs with the fraction position & 0xFFFF: position -1 gives
// pixel -1 and fraction 65535, a point just left of pixel 0.
int64_t floorShift16(int64_t position) { return position >> 16; }

// The line blur of one output column of the sheared running sums.
class ShearedLine {
public:
    ShearedLine(const TiledImage& source, const BlurJobWords& words, int64_t column)
        : source_(source), format_(formatOf(source)), width_(1u << source.log2Width),
          height_(1u << source.log2Height), shear_(int32_t(words.word[ShearedBlurWord_Shear])),
          wrapX_((words.tiling & 1) == 0), clampY_((words.tiling & 2) != 0) {
        // Without horizontal wrap a line of positive shear may start left of the source, so output
        // column `width_` stands for source column 0 and smaller columns for negative starts.
        relative_ = (!wrapX_ && shear_ > 0) ? column - width_ : column;
        // Rows where the line crosses the left and right edges, to the
        // nearest; s = 0 counts as the smallest negative shear.
        const int64_t reciprocal = shear_ != 0 ? int64_t((1 << 30) / shear_) : -(int64_t(1) << 30);
        // Solves relative + row * shear = 0 for the row, with 8192 as the rounding half. For a
        // shear of 32768 (half a pixel a row) and relative -8 the reciprocal is 32768, and (262144
        // + 8192) >> 14 gives row 16.
        rowLeft_ = edgeRowOf((relative_ * -reciprocal + 8192) >> 14);
        rowRight_ = edgeRowOf(((relative_ - (width_ - 1)) * -reciprocal + 8192) >> 14);
    }

    // Reads the line at row offset j, which may lie outside the image. The line passes through
    // column relative_ at j = 0 and moves by shear_ / 65536 columns a row.
    Pixel sample(int64_t j) const {
        // Rows above a clamped top take the pixel itself, without interpolation. Sending them
        // through lerpPixels at fraction 0 would change 16-bit grey, which can lose one there.
        if (clampY_ && j < 0 && wrapX_) return readPixel(source_, uint32_t(relative_), 0);
        if (clampY_) j = std::clamp<int64_t>(j, 0, height_ - 1);
        const uint32_t row = uint32_t(uint64_t(j) & (height_ - 1));
        // Uses j after clamping but before wrapping: with vertical wrap the row starts over while
        // the line keeps moving sideways.
        const int64_t position = relative_ * 65536 + j * int64_t(shear_);
        const int64_t i = floorShift16(position);
        const uint32_t q = uint32_t(position & 0xFFFF);
        if (wrapX_) {
            const uint32_t mask = width_ - 1;
            return lerpPixels(format_, readPixel(source_, uint32_t(i) & mask, row),
                              readPixel(source_, uint32_t(i + 1) & mask, row), q);
        }
        // Anything past the centre of the last column takes the right edge pixel, at the row where
        // the line leaves the image. With 16 columns, i = 15 and q = 0 still goes on to the
        // interpolation, while q = 1 stops here.
        if (i + (q != 0 ? 1 : 0) > int64_t(width_) - 1) return readPixel(source_, width_ - 1, rowRight_);
        if (i < 0) return readPixel(source_, 0, rowLeft_);
        // The limit matters only for the last column at fraction 0, where the pixel is paired with
        // itself instead of one outside the image.
        const uint32_t partner = uint32_t(std::min<int64_t>(i + 1, width_ - 1));
        return lerpPixels(format_, readPixel(source_, uint32_t(i), row), readPixel(source_, partner, row), q);
    }

private:
    uint32_t edgeRowOf(int64_t row) const { return edgeRow(row, height_, clampY_); }

    const TiledImage& source_;
    Format format_;
    int64_t width_, height_;
    int32_t shear_;
    bool wrapX_, clampY_;
    int64_t relative_;
    uint32_t rowLeft_, rowRight_;
};

// Weighs one window: o1 and o2 are the samples just outside it and get the partial end weight, e1
// and e2 are its two outermost whole samples, and hBits is the sum of those between. hBits is an
// integer for 16-bit grey and float bits otherwise.
uint32_t shearedResult(const Format& format, const BlurJobWords& words, uint32_t o1, uint32_t o2, uint32_t e1,
                       uint32_t e2, uint32_t hBits) {
    const float w1 = asFloat(words.word[ShearedBlurWord_CentreWeight]);
    const float w2 = asFloat(words.word[ShearedBlurWord_EndWeight]);
    // The grouping of these additions fixes the float rounding, so reordering them can change the
    // last bit.
    if (format.floats) return bitsOf(w1 * ((w2 * (asFloat(o1) + asFloat(o2)) + (asFloat(e1) + asFloat(e2))) + asFloat(hBits)));
    if (format.grey16) {
        const float sum = (float(int32_t(o1 + o2)) * w2 + float(int32_t(e1 + e2))) + float(int32_t(hBits));
        return saturateI16(sseTruncate(sum * w1));
    }
    // For bytes the end weight is an integer in 1/65536. The limit lets it reach exactly one whole
    // sample, and 510 * 65536 still fits in 32 bits.
    const uint32_t end = std::min<uint32_t>(words.word[ShearedBlurWord_EndWeight], 65536);
    const uint32_t ends = (e1 + e2) + (((o1 + o2) * end) >> 16);
    const float centre = float(words.word[ShearedBlurWord_CentreWeight]) * 0x1p-16f;
    return saturateU8(sseTruncate((float(int32_t(ends)) + asFloat(hBits)) * centre));
}

} // namespace

void referenceBoxBlur(TiledImage& output, const TiledImage& source, const BlurJobWords& words) {
    const Format format = formatOf(output);
    const uint32_t width = 1u << output.log2Width, height = 1u << output.log2Height;
    const int64_t m = std::min(words.word[BoxBlurWord_Taps], kMaxBoxBlurTaps);
    const bool clamp = (words.tiling & 2) != 0;
    const uint32_t centre = words.word[BoxBlurWord_CentreWeight], end = words.word[BoxBlurWord_EndWeight];
    // From 128 taps a side, bytes switch to float sums and float weights, and the partial end
    // samples are dropped. boxBlurWords changes its word layout at the same radius, and the two
    // limits have to stay equal.
    const bool wide = m >= 128;
    for (uint32_t x = 0; x < width; ++x) {
        for (uint32_t c = 0; c < format.channels; ++c) {
            const ColumnValues column{source, x, c, clamp};
            // Channels are computed one after another, so the pixel is read back and only channel
            // c replaced; writing a fresh pixel would wipe the channels done before.
            auto put = [&](uint32_t y, uint32_t value) {
                Pixel pixel = readPixel(output, x, y);
                pixel.channel[c] = value;
                writePixel(output, x, y, pixel);
            };
            if (format.grey16) {
                runningSums(
                    column, height, m, [](uint32_t v) { return v; }, std::plus<uint32_t>(), std::minus<uint32_t>(),
                    [&](uint32_t y, uint32_t sum, uint32_t ends) {
                        // The end weight is applied before the centre weight here, so it is a
                        // plain fraction of a pixel. With m = 1, end 0.5 and centre 0.25, a flat
                        // value v gives (3v + 0.5 * 2v) * 0.25 = v.
                        const float weighted = float(int32_t(sum)) + asFloat(end) * float(int32_t(ends));
                        put(y, saturateI16(sseTruncate(weighted * asFloat(centre) + 0.5f)));
                    });
            } else if (format.floats || wide) {
                runningSums(
                    column, height, m, [&](uint32_t v) { return format.floats ? asFloat(v) : float(v); },
                    std::plus<float>(), std::minus<float>(), [&](uint32_t y, float sum, float ends) {
                        // The end weight of the float formats already contains the centre weight,
                        // so the two products are simply added. Four-channel floats leave the ends
                        // out once the window is wide.
                        if (!format.floats) put(y, saturateU8(sseTruncate(sum * asFloat(centre) + 0.5f)));
                        else if (format.channels == 4 && wide) put(y, bitsOf(sum * asFloat(centre)));
                        else put(y, bitsOf(sum * asFloat(centre) + ends * asFloat(end)));
                    });
            } else {
                // At most 255 bytes are summed on this path, 65025 in total, so the 16-bit sum
                // never wraps.
                runningSums(
                    column, height, m, [](uint32_t v) { return v; },
                    [](uint32_t a, uint32_t b) { return (a + b) & 0xFFFF; },
                    [](uint32_t a, uint32_t b) { return (a - b) & 0xFFFF; },
                    [&](uint32_t y, uint32_t sum, uint32_t ends) {
                        // The weighted total is twice the result. For m = 1 with centre 43862 and
                        // no ends, a flat 255 sums to 765, 765 * 43862 >> 16 is 511, and halving
                        // gives 255.
                        const uint32_t total = std::min<uint32_t>(mulHigh16(ends, end) + mulHigh16(sum, centre), 65535);
                        put(y, saturateU8(int32_t(total >> 1)));
                    });
            }
        }
    }
}

void referenceBoxBlurSubpixel(TiledImage& output, const TiledImage& source, const BlurJobWords& words) {
    const Format format = formatOf(output);
    const uint32_t width = 1u << output.log2Width, height = 1u << output.log2Height;
    const bool clamp = (words.tiling & 2) != 0;
    const uint32_t centre = words.word[BoxBlurWord_CentreWeight], end = words.word[BoxBlurWord_EndWeight];
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const Pixel p = readPixel(source, x, edgeRow(int64_t(y) - 1, height, clamp));
            const Pixel c = readPixel(source, x, y);
            const Pixel n = readPixel(source, x, edgeRow(int64_t(y) + 1, height, clamp));
            writePixel(output, x, y, perChannel(format, [&](uint32_t i) -> uint32_t {
                const uint32_t pv = p.channel[i], cv = c.channel[i], nv = n.channel[i];
                if (format.floats)
                    return bitsOf((asFloat(pv) + asFloat(nv)) * asFloat(end) + asFloat(cv) * asFloat(centre));
                if (format.grey16) {
                    // Rounded average of the neighbours after adding one to each within 16 bits.
                    // The added one makes up for the cut products: with weights that add up to
                    // 65535, a flat 32767 comes out as 32767.
                    const uint32_t mean = (((pv + 1) & 0xFFFF) + ((nv + 1) & 0xFFFF) + 1) >> 1;
                    return saturateI16(int32_t(mulHigh16(cv + 1, centre) + mulHigh16(mean, end)));
                }
                // Multiplying by 257 spreads a byte over 16 bits (255 becomes 65535), so the
                // weights act at full precision and the final shift by 8 returns to bytes.
                const uint32_t mean = (pv * 257 + nv * 257 + 1) >> 1;
                const uint32_t sum = std::min<uint32_t>(mulHigh16(mean, end) + mulHigh16(cv * 257, centre), 65535);
                return sum >> 8;
            }));
        }
    }
}

int64_t shearedBlurFirstColumn(int32_t shear, uint32_t sourceWidth, uint32_t sourceHeight) {
    if (shear <= 0) return 0;
    // The start is rounded down to a multiple of four columns. For shear 40960 and 16 rows, floor
    // gives -10 and the mask -12, so a 16-pixel source starts at column 4. Steep shears can go
    // below 0, which the caller has to limit.
    const int64_t behind = (-int64_t(shear) * sourceHeight) >> 16; // floor(-s H / 65536)
    return int64_t(sourceWidth) + (behind & ~int64_t(3));
}

void referenceShearedBoxBlur(TiledImage& output, const TiledImage& source, const BlurJobWords& words) {
    const Format format = formatOf(output);
    const uint32_t width = 1u << source.log2Width, height = 1u << source.log2Height;
    const int64_t r = std::clamp<int64_t>(int32_t(words.word[ShearedBlurWord_Radius]), 0, kMaxBoxBlurTaps);
    const bool wrapX = (words.tiling & 1) == 0;
    const int64_t first =
        wrapX ? 0 : std::max<int64_t>(0, shearedBlurFirstColumn(int32_t(words.word[ShearedBlurWord_Shear]), width, height));
    for (int64_t x = first; x < (int64_t(1) << output.log2Width); ++x) {
        const ShearedLine line(source, words, x);
        for (uint32_t c = 0; c < format.channels; ++c) {
            // Integer formats keep integer samples; the running sum of Rgba8
            // is a float, of L16 an integer, of the float formats a float.
            auto s = [&](int64_t j) { return line.sample(j).channel[c]; };
            // Only byte samples are converted on their way into the sum; the float formats already
            // carry float bits and 16-bit grey stays an integer.
            auto toSum = [&](uint32_t v) -> uint32_t { return format.channelBytes == 1 ? bitsOf(float(v)) : v; };
            auto add = [&](uint32_t a, uint32_t b) -> uint32_t {
                return format.grey16 ? a + b : bitsOf(asFloat(a) + asFloat(b));
            };
            auto sub = [&](uint32_t a, uint32_t b) -> uint32_t {
                return format.grey16 ? a - b : bitsOf(asFloat(a) - asFloat(b));
            };
            uint32_t h = 0; // S(-r) + ... + S(r - 2); empty for r = 0
            for (int64_t j = -r; j <= r - 2; ++j) h = j == -r ? toSum(s(j)) : add(h, toSum(s(j)));
            // Three samples are kept from row to row, so each step reads only two new ones; the
            // same samples serve first as outer ends and later as inner ones.
            uint32_t up0 = s(-r - 1), down0 = s(r - 1), down1 = s(r);
            for (uint32_t y = 0; y < height; ++y) {
                const uint32_t up1 = s(int64_t(y) - r), down2 = s(int64_t(y) + r + 1);
                // Before this step h covers y - r to y + r - 2; dropping the first and adding y +
                // r - 1 leaves the samples strictly between the two inner ends. For r = 1 that is
                // the single sample at y.
                h = add(sub(h, toSum(up1)), toSum(down0));
                Pixel pixel = readPixel(output, uint32_t(x), y);
                pixel.channel[c] = shearedResult(format, words, up0, down2, up1, down1, h);
                writePixel(output, uint32_t(x), y, pixel);
                up0 = up1;
                down0 = down1;
                down1 = down2;
            }
        }
    }
}

void referenceShearedBoxBlurSubpixel(TiledImage& output, const TiledImage& source, const BlurJobWords& words) {
    const Format format = formatOf(output);
    const int64_t width = int64_t(1) << source.log2Width;
    const uint32_t height = 1u << source.log2Height;
    const int32_t shear = int32_t(words.word[ShearedBlurWord_Shear]);
    const bool wrapX = (words.tiling & 1) == 0, clampY = (words.tiling & 2) != 0;
    // Unlike ShearedLine, a column outside the image is clamped within its own row; no separate
    // edge row is looked up.
    auto column = [&](int64_t i) {
        return uint32_t(wrapX ? uint64_t(i) & uint64_t(width - 1) : uint64_t(std::clamp<int64_t>(i, 0, width - 1)));
    };
    auto read = [&](uint32_t row, int64_t position) {
        const int64_t i = floorShift16(position);
        return lerpPixels(format, readPixel(source, column(i), row), readPixel(source, column(i + 1), row),
                          uint32_t(position & 0xFFFF));
    };
    const float w1 = asFloat(words.word[ShearedBlurWord_CentreWeight]);
    const float w2 = asFloat(words.word[ShearedBlurWord_EndWeight]);
    const uint32_t end = std::min<uint32_t>(words.word[ShearedBlurWord_EndWeight], 65536);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < uint32_t(width); ++x) {
            // The row above is read shear to the left and the row below shear to the right. A
            // clamped row still keeps its sideways offset.
            const Pixel up = read(edgeRow(int64_t(y) - 1, height, clampY), int64_t(x) * 65536 - shear);
            const Pixel down = read(edgeRow(int64_t(y) + 1, height, clampY), int64_t(x) * 65536 + shear);
            const Pixel centre = readPixel(source, x, y);
            writePixel(output, x, y, perChannel(format, [&](uint32_t c) -> uint32_t {
                const uint32_t u = up.channel[c], d = down.channel[c], m = centre.channel[c];
                if (format.floats) return bitsOf(((asFloat(d) + asFloat(u)) * w2 + asFloat(m)) * w1);
                if (format.grey16) return saturateI16(sseTruncate((float(int32_t(u + d)) * w2 + float(int32_t(m))) * w1));
                // The centre weight is applied to the centre and the weighted neighbours together.
                // With end 33024 and centre 32768, a flat 255 gives ends = 255 + 256 = 511 and a
                // result of 255.
                const uint32_t ends = m + (((u + d) * end) >> 16);
                return std::min<uint32_t>(mulHigh16(ends, words.word[ShearedBlurWord_CentreWeight]), 255);
            }));
        }
    }
}

void referenceShear(TiledImage& output, const TiledImage& source, int32_t shift, bool transposed) {
    const Format format = formatOf(output);
    const uint32_t width = 1u << source.log2Width, height = 1u << source.log2Height;
    for (uint32_t y = 0; y < (1u << output.log2Height); ++y) {
        for (uint32_t x = 0; x < (1u << output.log2Width); ++x) {
            // In the transposed form the output column picks the source row and the output row
            // runs along it, so the shear and the transposition happen in one read.
            const uint32_t row = (transposed ? x : y) & (height - 1);
            const int64_t along = transposed ? y : x, across = transposed ? x : y;
            const int64_t position = along * 65536 + across * int64_t(shift);
            const int64_t i = floorShift16(position);
            Pixel value = lerpPixels(format, readPixel(source, uint32_t(i) & (width - 1), row),
                                     readPixel(source, uint32_t(i + 1) & (width - 1), row), uint32_t(position & 0xFFFF));
            // Grey results are held to 15 bits, so any interpolated value above 0x7FFF becomes
            // 0x7FFF.
            if (format.grey16) value.channel[0] = std::min<uint32_t>(value.channel[0], 0x7FFF);
            writePixel(output, x, y, value);
        }
    }
}

// Moves each row sideways by its own index, wrapping around. x - y may underflow, but the mask
// still picks the right column: 0 - 1 becomes 15 of 16. On images of equal size the two directions
// undo each other exactly.
void referenceShearDiagonal(TiledImage& output, const TiledImage& source, bool forward) {
    const uint32_t width = 1u << source.log2Width, height = 1u << source.log2Height;
    for (uint32_t y = 0; y < (1u << output.log2Height); ++y)
        for (uint32_t x = 0; x < (1u << output.log2Width); ++x)
            writePixel(output, x, y, readPixel(source, (forward ? x + y : x - y) & (width - 1), y & (height - 1)));
}

} // namespace korvalith::test
