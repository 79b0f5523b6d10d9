// Scalar references of the warp, directional warp, slope blur and axis
// lookup kernels: each output pixel from the builders' words with the
// scalar sampling steps of tiled_sampling.h, one pixel and one sample at a
// time.
#include "engine/cpu/kernels/filter_reference_walk.h"
#include "engine/cpu/kernels/scalar_lane_ops.h"
#include "engine/cpu/kernels/tiled_sampling.h"
#include "engine/cpu/kernels/warp/warp_kernels.h"

#include <bit>
#include <type_traits>

namespace korvalith::engine {

namespace {

using namespace reference;

float word(const ImageJob& job, uint32_t index) { return std::bit_cast<float>(job.params[index]); }

// Bit 0 of clamp marks an x axis that does not tile and bit 1 a y axis, the same bits the pixel
// functions test before calling bounded.
TileAddressing addressingOf(const TiledImage& image, uint32_t clamp) {
    return makeTileAddressing(image.log2Width, image.log2Height, clamp);
}

// Backward differences of the intensity map (input 2) at (x, y); across
// the first column or row of a non-tiling axis the neighbour is the pixel
// itself.
struct Slope {
    // Differences stay in the map's own units, raw 16-bit steps for L16 and plain values for L32F;
    // the job's factors absorb the difference in scale.
    float dx, dy;
};

Slope slopeAt(const ImageJob& job, int32_t x, int32_t y) {
    const TiledImage& map = *job.inputs[1];
    const TileAddressing at = addressingOf(map, clampBits(job));
    const int32_t centre = wrapColumn(at, x) | wrapRow(at, y);
    // At x = 0 the column -1 goes through wrapColumn, which yields the last column on a tiling
    // axis and column 0 on any other, where the difference therefore becomes 0.
    const int32_t left = wrapColumn(at, x - 1) | wrapRow(at, y), up = wrapColumn(at, x) | wrapRow(at, y - 1);
    if (formatCode(map.format) == ImageFormat_L16) {
        const int32_t h = read<uint16_t>(map, centre);
        // The difference is kept to 16 bits and wraps: 40000 - 0 becomes -25536, while differences
        // from -32768 to 32767 pass unchanged.
        return {float(int16_t(h - read<uint16_t>(map, left))), float(int16_t(h - read<uint16_t>(map, up)))};
    }
    // Any format but L16 is read as floats, so the caller must supply an L32F map in that case.
    const float h = read<float>(map, centre);
    return {h - read<float>(map, left), h - read<float>(map, up)};
}

// (coordinate << F) + plus + trunc(product), wrapping in 32 bits.
int32_t position(int32_t coordinate, uint32_t fractionBits, int32_t plus, float product) {
    // The sum is formed in unsigned arithmetic because signed overflow would be undefined. For
    // coordinate 3, F = 4, plus 1 and product -20.7 it is 48 + 1 - 20 = 29, pixel 1 with fraction
    // 13.
    return int32_t((uint32_t(coordinate) << fractionBits) + uint32_t(plus) + uint32_t(laneTruncate(product)));
}

// Held inside [0, (N - 1) 2^F - 1] on an axis that does not tile.
int32_t bounded(int32_t p, bool clamp, uint32_t log2Size, uint32_t fractionBits) {
    if (!clamp) return p;
    // The upper limit stops just short of the last pixel, so the right or lower neighbour of a
    // blend is still in the image: 256 pixels with F = 4 give 4079, pixel 254 with fraction 15.
    return std::clamp(p, 0, int32_t((((1u << log2Size) - 1) << fractionBits) - 1));
}

// The rounding-average blend of two values by bits 3, 2 and 1 of w.
uint32_t averagedPair(uint32_t lo, uint32_t hi, uint32_t w) {
    // Each bit halves the interval and keeps the half that holds the weight. For lo = 0, hi = 160
    // and w = 10, bit 8 raises lo to 80, bit 4 is clear and lowers hi to 120, and the last average
    // gives 100, which is 10/16 of 160.
    for (uint32_t bit : {8u, 4u}) {
        const uint32_t mean = roundingAverage(lo, hi);
        (w & bit ? lo : hi) = mean;
    }
    // The lowest bit of w is not read, so weights 0 and 1 both return lo. The +1 in the warp's
    // positions thus leaves an undisplaced pixel unchanged.
    return (w & 2) != 0 ? roundingAverage(lo, hi) : lo;
}

// The warp's integer blend of the footprint at (px >> 4, py >> 4), value by
// value (L16) or byte by byte (Rgba8).
template <class Pixel> Pixel averagedSample(const TiledImage& image, const TileAddressing& at, int32_t px, int32_t py) {
    // The arithmetic shift and the mask below agree for negative positions: -3 is pixel -1 with
    // weight 13.
    const int32_t x0 = px >> 4, y0 = py >> 4;
    const uint32_t wx = uint32_t(px) & 15, wy = uint32_t(py) & 15;
    // Both neighbours are wrapped on their own instead of adding 1 to an index, because the next
    // pixel may lie in another tile or across the image edge.
    const int32_t c0 = wrapColumn(at, x0), c1 = wrapColumn(at, x0 + 1), r0 = wrapRow(at, y0), r1 = wrapRow(at, y0 + 1);
    const Pixel a = read<Pixel>(image, c0 | r0), b = read<Pixel>(image, c1 | r0);
    const Pixel c = read<Pixel>(image, c0 | r1), d = read<Pixel>(image, c1 | r1);
    const uint32_t width = sizeof(Pixel) == 2 ? 16 : 8, mask = (1u << width) - 1;
    uint32_t result = 0;
    // An L16 pixel takes one pass with a 16-bit mask, an Rgba8 pixel four passes of 8 bits.
    for (uint32_t k = 0; k < 8 * sizeof(Pixel); k += width) {
        const auto part = [&](Pixel v) { return (uint32_t(v) >> k) & mask; };
        // Rows are blended first and then the two results, and since each average rounds, swapping
        // the directions could change the value. An average never exceeds its larger input, so a
        // part cannot spill into its neighbour when shifted back.
        result |= averagedPair(averagedPair(part(a), part(b), wx), averagedPair(part(c), part(d), wx), wy) << k;
    }
    return Pixel(result);
}

// This decides both the number of fraction bits and the kind of blend in the pixel functions
// below.
template <class Pixel> constexpr bool kFloatPixel = std::is_same_v<Pixel, float> || std::is_same_v<Pixel, Rgba32FPixel>;

template <class Pixel> void warpPixel(const ImageJob& job, int32_t x, int32_t y, uint8_t* out) {
    // The fraction bits must match those of the vector kernel for the same format, since the
    // factors in the job's words are scaled for them.
    constexpr uint32_t f = kFloatPixel<Pixel> ? 8 : 4;
    const TiledImage& image = *job.inputs[0];
    const uint32_t clamp = clampBits(job);
    const TileAddressing at = addressingOf(image, clamp);
    const Slope slope = slopeAt(job, x, y);
    const int32_t px = bounded(position(x, f, 1, word(job, WarpWord_FactorX) * slope.dx), clamp & 1, image.log2Width, f);
    const int32_t py = bounded(position(y, f, 1, word(job, WarpWord_FactorY) * slope.dy), clamp & 2, image.log2Height, f);
    // Nearest sampling is a run-time choice, while the blend is fixed by the pixel type:
    // averagedSample expects 4 fraction bits and must not be instantiated for floats.
    if (job.params[WarpWord_Nearest] != 0) {
        write(out, sampleNearest<Pixel, f>(image, at, px, py));
    } else if constexpr (kFloatPixel<Pixel>) {
        write(out, sampleBilinear<Pixel, f>(image, at, px, py));
    } else {
        write(out, averagedSample<Pixel>(image, at, px, py));
    }
}

// The output pixel type of a kernel slot (a FormatVariant).
template <class Body> void bySlot(uint32_t slot, Body body) {
    switch (slot) {
    case FormatVariant_L16: body(uint16_t{}); break;
    case FormatVariant_L32F: body(float{}); break;
    case FormatVariant_Rgba8: body(uint32_t{}); break;
    // The value passed to body only carries a type. Slot numbers without a case of their own are
    // treated as Rgba32F.
    default: body(Rgba32FPixel{}); break;
    }
}

// --- slope blur ---

template <class Pixel> Pixel addPixels(const Pixel& a, const Pixel& b) {
    if constexpr (std::is_same_v<Pixel, Rgba32FPixel>) {
        Rgba32FPixel sum;
        for (int k = 0; k < 4; ++k) sum.channel[k] = a.channel[k] + b.channel[k];
        return sum;
    } else {
        // Only single floats arrive here. Packed Rgba8 pixels must not, because a plain sum would
        // carry from one channel into the next.
        return a + b;
    }
}
template <class Pixel> Pixel scalePixel(const Pixel& a, float factor) {
    if constexpr (std::is_same_v<Pixel, Rgba32FPixel>) {
        Rgba32FPixel scaled;
        for (int k = 0; k < 4; ++k) scaled.channel[k] = factor * a.channel[k];
        return scaled;
    } else {
        return factor * a;
    }
}

template <class Pixel> void slopeBlurPixel(const ImageJob& job, int32_t x, int32_t y, uint8_t* out) {
    const TiledImage& image = *job.inputs[0];
    const uint32_t clamp = clampBits(job);
    const TileAddressing at = addressingOf(image, clamp);
    const Slope s = slopeAt(job, x, y);
    const float cosine = word(job, SlopeBlurWord_Cos), sine = word(job, SlopeBlurWord_Sin);
    // The operations follow the order used by rotatedSlope in the vector kernels, so that the
    // float rounding can agree.
    const float u = (cosine * s.dx - sine * s.dy) * word(job, SlopeBlurWord_FactorX);
    const float v = (sine * s.dx + cosine * s.dy) * word(job, SlopeBlurWord_FactorY);
    if constexpr (kFloatPixel<Pixel>) {
        Pixel sum{};
        for (float t : {0.5f, -0.5f, 1.5f, -1.5f, 2.5f, -2.5f}) {
            const int32_t px = bounded(position(x, 8, 1, u * t), clamp & 1, image.log2Width, 8);
            const int32_t py = bounded(position(y, 8, 1, t * v), clamp & 2, image.log2Height, 8);
            sum = addPixels(sum, sampleBilinear<Pixel, 8>(image, at, px, py));
        }
        write(out, scalePixel(sum, 0.16666667f));
    } else {
        // Whole pixels at (x << 4) + 9 + (U, V) + k (sU, sV), summed per value
        // (L16) or per channel (Rgba8).
        const int32_t bigU = saturate16(laneTruncate(u)), bigV = saturate16(laneTruncate(v));
        // The product stays within 32 bits because bigU is saturated, and the shift rounds down
        // like the vector high product: 50 gives -20, but -50 gives 19.
        const int32_t stepU = (bigU * -26214) >> 16, stepV = (bigV * -26214) >> 16;
        int32_t px = x * 16 + 9 + bigU, py = y * 16 + 9 + bigV;
        uint32_t sum[4] = {};
        for (int k = 0; k < 6; ++k, px += stepU, py += stepV) {
            // The position is not limited beforehand here; wrapColumn and wrapRow alone bring the
            // whole pixel into the image, and the fraction is dropped.
            const uint32_t sample = read<Pixel>(image, wrapColumn(at, px >> 4) | wrapRow(at, py >> 4));
            if constexpr (sizeof(Pixel) == 2) {
                sum[0] += sample;
            } else {
                for (uint32_t c = 0; c < 4; ++c) sum[c] += (sample >> (8 * c)) & 255;
            }
        }
        if constexpr (sizeof(Pixel) == 2) {
            // The quotient rounds down twice: six samples of 30000 sum to 180000, a quarter is
            // 45000, and the product leaves 29999. Unsigned arithmetic is needed, as the product
            // can pass 2^31.
            write(out, uint16_t((uint32_t(uint16_t(sum[0] >> 2)) * 43690) >> 16));
        } else {
            uint32_t result = 0;
            // A channel sum of at most 1530 gives at most 255, so the shifted channels do not
            // overlap.
            for (uint32_t c = 0; c < 4; ++c) result |= ((sum[c] * 10923) >> 16) << (8 * c);
            write(out, result);
        }
    }
}

// --- directional warp ---

template <class Pixel> void directionalWarpPixel(const ImageJob& job, int32_t x, int32_t y, uint8_t* out) {
    const TiledImage& image = *job.inputs[0];
    const TileAddressing at = addressingOf(image, clampBits(job));
    // The map is indexed directly, without wrapping, so it must have the output's size.
    const float length =
        read<float>(*job.inputs[1], tiledIndex(x, y, job.inputs[1]->log2Width)) - word(job, DirectionalWarpWord_Bias);
    // Nothing is added to the position, so a map value equal to the bias lands on the pixel with
    // fraction 0. There is no call to bounded; the addressing passed to the sampler deals with the
    // edges.
    const int32_t px = position(x, 16, 0, word(job, DirectionalWarpWord_FactorX) * length);
    const int32_t py = position(y, 16, 0, word(job, DirectionalWarpWord_FactorY) * length);
    write(out, job.params[DirectionalWarpWord_Nearest] != 0 ? sampleNearest<Pixel, 16>(image, at, px, py)
                                                            : sampleBilinear<Pixel, 16>(image, at, px, py));
}

// --- axis lookup ---

template <class Pixel> void axisLookupPixel(const ImageJob& job, int32_t x, int32_t y, uint8_t* out) {
    // The roles are reversed from the other kinds: input 1 supplies coordinates and input 2 is the
    // image being sampled.
    const TiledImage &source = *job.inputs[0], &lookedUp = *job.inputs[1];
    const bool axisY = job.params[AxisLookupWord_Axis] != 0;
    // n is the size along the axis the value selects and m the size along the other, which the
    // fixed position selects.
    const uint32_t n = 1u << (axisY ? lookedUp.log2Height : lookedUp.log2Width);
    const uint32_t m = 1u << (axisY ? lookedUp.log2Width : lookedUp.log2Height);
    const int32_t index = tiledIndex(x, y, source.log2Width);
    int32_t q;
    if constexpr (kFloatPixel<Pixel>) {
        // Values 0 to 1 span the first to the last pixel: with n = 256, a value of 0.5 gives 127.5
        // x 65536, halfway between pixels 127 and 128.
        q = laneTruncate(read<float>(source, index) * (float(n - 1) * 65536.0f));
        // Clamping ends exactly on the last pixel with fraction 0. The mask works because n is a
        // power of two, and it also wraps negatives: -65536 with n = 256 becomes pixel 255.
        q = job.params[AxisLookupWord_Wrap] == 0 ? std::clamp(q, 0, int32_t((n - 1) << 16)) : q & int32_t((n << 16) - 1);
    } else {
        // The integer format has no clamp or mask of its own. With n = 256 a value of 32768 gives
        // 16712190, pixel 255 with fraction 510, and larger values run on past the end, where the
        // sampler wraps them.
        q = laneTruncate(float(read<uint16_t>(source, index)) * (2.00006103515625f * float(n - 1)));
    }
    // Adding 0.5 before truncation rounds a non-negative position to the nearest step, so 0 gives
    // the first row or column and 1 gives exactly m - 1 with fraction 0.
    const int32_t fixed = laneTruncate((65536.0f * word(job, AxisLookupWord_Position)) * float(m - 1) + 0.5f);
    // A clamp of 0 makes both axes wrap, whatever the job's own bits say.
    write(out, sampleBilinear<Pixel, 16>(lookedUp, addressingOf(lookedUp, 0), axisY ? fixed : q, axisY ? q : fixed));
}

} // namespace

// The low byte of the kernel id is the format slot, since ids are a group base plus the variant.
// bySlot turns it into a pixel type, and decltype of the dummy argument selects the instantiation
// for each output pixel.
#define KORVALITH_WARP_REFERENCE(name, pixelFunction)                                                                   \
    void name(TileCursor* cursor) {                                                                                     \
        const ImageJob& job = *cursor->job;                                                                             \
        forEachOutputPixel(*cursor, [&](int32_t x, int32_t y, uint8_t* out) {                                          \
            bySlot(job.kernelId & 0xFF, [&](auto pixel) { pixelFunction<decltype(pixel)>(job, x, y, out); });         \
        });                                                                                                             \
    }

KORVALITH_WARP_REFERENCE(warpReferenceKernel, warpPixel)
KORVALITH_WARP_REFERENCE(directionalWarpReferenceKernel, directionalWarpPixel)
KORVALITH_WARP_REFERENCE(slopeBlurReferenceKernel, slopeBlurPixel)
KORVALITH_WARP_REFERENCE(axisLookupReferenceKernel, axisLookupPixel)

#undef KORVALITH_WARP_REFERENCE

} // namespace korvalith::engine
