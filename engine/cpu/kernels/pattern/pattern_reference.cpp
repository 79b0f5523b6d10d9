// Scalar references of the kind 12 kernels: one pixel and one channel at a
// time from the closed formulas, shape coordinates stepped as the kernels
// step them. Tests and benchmarks run them in place of the registered
// kernels and compare outputs bit for bit. Never registered.
#include "engine/cpu/kernels/pattern/image_stamp.h"
#include "engine/cpu/kernels/pattern/pattern_job.h"
#include "engine/cpu/kernels/pattern/pattern_shapes.h"
#include "engine/cpu/kernels/scalar_lane_ops.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace korvalith::engine {

namespace {

using namespace pattern;

float absolute(float x) { return std::fabs(x); }
// Raises negative input to 0 before capping at 1, so the smoothStep and fallStep cubics see only
// their 0..1 range from the ramps in shapeProfile.
float clampUnit(float s) { return laneMin(laneMax(s, 0.0f), 1.0f); }
float smoothStep(float s) { return (s * s) * (3.0f - 2.0f * s); }
// Equals 1 - smoothStep(s): 1 at s = 0, 0.5 at s = 0.5 and 0 at s = 1. Written as its own
// polynomial, it rounds differently from that subtraction.
float fallStep(float s) { return 1.0f + (s * s) * (2.0f * s - 3.0f); }
// Expanded (1 - t)^4 in Horner form. At t = 1 it is exactly 0, so a squared radius clamped to 1
// cuts the shape off at the disc edge.
float bell(float t) { return (((t - 4.0f) * t + 6.0f) * t - 4.0f) * t + 1.0f; }

// Approximates 2^(-16 t) for t in 0..1. The cubic gives 2^-e for the fractional part e of 16 t,
// and the whole part n is then subtracted from the float's exponent field. With t = 0.25, n = 4, e
// = 0 and w = 1, so the result is 0.0625. Since n is at most 16 here, the exponent field cannot
// underflow.
float exp2Falloff(float t) {
    const float g = 16.0f * t;
    const int32_t n = laneTruncate(g);
    const float e = laneMin(g - laneFloat(n), 1.0f);
    const float w = 1.0f + e * (-0.6916566f + e * (0.2312491f + e * -0.039592266f));
    return std::bit_cast<float>(std::bit_cast<uint32_t>(w) - (uint32_t(n) << 23));
}

// Cosine of x in whole turns. Subtracting the nearest integer folds x into -0.5..0.5, e is the
// signed distance to the quarter-turn zero, and the polynomial in w gives the magnitude that e
// signs. x = 0 gives about 1, x = 0.25 gives 0, and x = 0.5 gives about -1.
float cosineTurns(float x) {
    const float a = absolute(x);
    const float d = a - laneFloat(laneTruncate(a + 0.5f));
    const float e = 0.25f - absolute(d);
    const float h = absolute(e);
    const float w = (1.0f - 4.0f * h) * (1.0f - 4.0f * h) - 1.0f;
    const float c = w * (0.22393668f * w - 0.7760633f);
    return std::copysign(c, e);
}

// Profile and offset of a shape at (u, v); shape 8 without its factor.
float shapeProfile(uint32_t shape, float u, float v, const ShapeConstants& k, float& offset) {
    const float q = u * u + v * v;
    // Clamping the squared radius makes the profiles built on t hold their edge value outside the
    // unit disc, so the corners of the box need no separate test.
    const float t = laneMin(q, 1.0f);
    const float m = laneMax(absolute(u), absolute(v));
    const float r = laneSqrt(laneMax(q, 0.0f));
    offset = 0.0f;
    switch (shape) {
    case PatternShape_Square: return m <= 1.0f ? 1.0f : 0.0f;
    case PatternShape_Disc: return q <= 1.0f ? 1.0f : 0.0f;
    case PatternShape_Paraboloid: return 1.0f - t;
    case PatternShape_Bell: return laneMax(bell(t), 0.0f);
    // At t = 1 the falloff is exactly 2^-16, so subtracting that constant makes the edge reach 0
    // instead of leaving a faint step.
    case PatternShape_Gaussian: return laneMax(exp2Falloff(t) - 0x1p-16f, 0.0f);
    case PatternShape_SharpBell: {
        const float s = 1.0f - laneMin(r, 1.0f);
        return (s * s) * (s * s);
    }
    case PatternShape_Pyramid: return 1.0f - laneMin(m, 1.0f);
    case PatternShape_SoftSquare:
        // Each axis rises from 0 at its edge to 1 at a distance of 1 / softness inside it; the
        // product rounds off the corners.
        return smoothStep(clampUnit((1.0f - absolute(u)) * k.softness)) *
               smoothStep(clampUnit((1.0f - absolute(v)) * k.softness));
    case PatternShape_RampSquare: return m <= 1.0f ? u + 1.0f : 0.0f;
    case PatternShape_StripedParaboloid:
        return laneMax(1.0f - q, 0.0f) * (0.5f + 0.5f * cosineTurns(k.frequency * u));
    case PatternShape_HalfBell: return bell(t) * fallStep(clampUnit(u * k.fade));
    case PatternShape_PinchedBell: return bell(t) * ((1.0f - absolute(u)) * (1.0f - absolute(u)));
    case PatternShape_FadingRing:
        // t (1 - t)^2 peaks at t = 1/3 with 4/27, and 6.75 scales that peak to 1. The fall factor
        // is 1 at u = -1 and fades towards positive u.
        return fallStep(clampUnit((1.0f + u) * k.fade)) * ((t * ((t - 1.0f) * (t - 1.0f))) * 6.75f);
    case PatternShape_Capsule: {
        // The negated comparison also turns away a NaN coordinate, which a plain "> 1" test would
        // let through.
        if (!(absolute(u) <= 1.0f)) return 0.0f;
        // Only the part of |u| beyond the core counts, so the squared distance is measured to a
        // segment on the u axis. The profile reaches 0 where that square is 1/20, about 0.224 from
        // the segment.
        const float along = laneMax(absolute(u) - k.core, 0.0f);
        return laneMax(1.0f - 20.0f * (v * v + along * along), 0.0f);
    }
    case PatternShape_Cone: return 1.0f - laneMin(r, 1.0f);
    case PatternShape_OffsetRampSquare:
        offset = m <= 1.0f ? k.parameter : 0.0f;
        return m <= 1.0f ? 0.5f * (u + 1.0f) : 0.0f;
    default:
        // Only PatternShape_Hemisphere gets here, because the kernel entry turns away shape
        // numbers from PatternShape_Count up. The offset covers the whole box, not just the disc.
        offset = k.parameter;
        return laneSqrt(laneMax(1.0f - t, 0.0f));
    }
}

// Clamping comes before truncation so that the integer conversion stays within the 16-bit range.
int32_t saturate16(float x) { return laneTruncate(laneMin(laneMax(x, -32768.0f), 32767.0f)); }
int32_t clampInt(int32_t x, int32_t low, int32_t high) { return std::min(std::max(x, low), high); }

// Pixel (x, y) of the output, wrapped; T is one channel, channels of them a pixel.
template <typename T> T* pixelAt(const TiledImage& image, int64_t x, int64_t y, uint32_t channels = 1) {
    // The sizes are powers of two, so masking the two's complement value gives a non-negative
    // remainder: x = -1 in a 256-wide image lands on column 255.
    const uint32_t xw = uint32_t(x) & ((1u << image.log2Width) - 1);
    const uint32_t yw = uint32_t(y) & ((1u << image.log2Height) - 1);
    return static_cast<T*>(image.pixels) + channels * tiledPixelIndex(xw, yw, image.log2Width);
}

// One pixel of a shape kernel: slot's format and mode, profile and offset.
struct ShapePixel {
    uint32_t variant;
    bool second; // maximum or over
    uint32_t shape;
    float rampTop;
};

// Blends one profile value into the output in the slot's format. The second mode is a maximum for
// the grey formats and over for the colour ones. The grouping of the float products is part of the
// result: outputs are compared bit for bit, so regrouping them can change the last bit.
void combineShapePixel(const TiledImage& out, int64_t x, int64_t y, const PatternSplatRecord& r, const ShapePixel& s,
                       float profile, float offset) {
    const bool ramp = s.shape == PatternShape_RampSquare, offsets = shapeHasOffset(s.shape);
    const float a = r.colour[3];
    switch (s.variant) {
    case FormatVariant_L16: {
        float value = profile * (ramp ? (a * 32767.0f) * s.rampTop : a * 32767.0f);
        if (offsets) value = value + offset * 32767.0f;
        const int32_t g = saturate16(value);
        // Pixels are signed 16-bit. Adding saturates at 32767 (32000 + 1000 stores 32767) and
        // raises a negative sum to 0; the maximum keeps the larger value with no such floor.
        int16_t* d = pixelAt<int16_t>(out, x, y);
        *d = int16_t(s.second ? std::max<int32_t>(*d, g) : std::max(clampInt(*d + g, -32768, 32767), 0));
        break;
    }
    case FormatVariant_L32F: {
        float value = profile * (ramp ? a * s.rampTop : a);
        if (offsets) value = value + offset * 1.0f;
        float* d = pixelAt<float>(out, x, y);
        *d = s.second ? laneMax(value, *d) : *d + value;
        break;
    }
    case FormatVariant_Rgba32F: {
        float cover = offsets ? profile + offset : profile;
        cover = cover * (ramp ? s.rampTop : 1.0f);
        float* d = pixelAt<float>(out, x, y, 4);
        const float colour[4] = {r.colour[0] * a, r.colour[1] * a, r.colour[2] * a, a};
        if (s.second) {
            const float keep = 1.0f - a * cover;
            for (int c = 0; c < 4; ++c) d[c] = d[c] * keep + colour[c] * cover;
        } else {
            for (int c = 0; c < 3; ++c) d[c] = d[c] + colour[c] * cover;
            // Alpha accumulates as a union even when colours add: 0.5 over an existing 0.5 gives
            // 0.75. The colour loop leaves d[3] alone, so the old alpha is read here.
            d[3] = d[3] + (a * cover) * (1.0f - d[3]);
        }
        break;
    }
    default: {
        float cover = offsets ? profile + offset : profile;
        cover = cover * (32768.0f * (ramp ? s.rampTop : 1.0f));
        // Full cover scales to 32768, saturates to 32767 and becomes 32768 after the + 1. An
        // opaque white word is 511, and (511 * 32768) >> 16 gives 255; zero cover has weight 1,
        // which shifts down to 0.
        const uint32_t weight = uint16_t(saturate16(cover) + 1);
        const auto word = [](float x) {
            return uint32_t(laneTruncate(laneMin(laneMax(x, 0.0f) + 1.0f, 32767.0f)));
        };
        const float scaled = 510.0f * a;
        const uint32_t words[4] = {word(scaled * r.colour[0]), word(scaled * r.colour[1]), word(scaled * r.colour[2]),
                                   word(scaled)};
        uint8_t* d = pixelAt<uint8_t>(out, x, y, 4);
        uint32_t q[4];
        for (int c = 0; c < 4; ++c) q[c] = (words[c] * weight) >> 16;
        if (s.second) {
            // Widens alpha from 0..255 to 0..32767: 255 * 128 + 127 = 32767. With alpha 0, keep is
            // 32768 and (2 * d * 32768) >> 16 returns the destination byte unchanged.
            const int32_t alpha15 = int32_t(q[3] * 128 + (q[3] >> 1));
            const int32_t keep = std::max(0, 32768 - alpha15);
            for (int c = 0; c < 4; ++c) d[c] = uint8_t(clampInt(int32_t((2 * d[c] * uint32_t(keep)) >> 16) + int32_t(q[c]), 0, 255));
        } else {
            for (int c = 0; c < 3; ++c) d[c] = uint8_t(std::min<uint32_t>(255, d[c] + q[c]));
            // Takes the share of the remaining transparency that this alpha covers. With d[3] =
            // 128 and q[3] = 127, (257 * 127 * 128) >> 16 is 63, so the alpha becomes 191.
            const uint32_t claimed = (257 * (255 - uint32_t(d[3])) * std::min<uint32_t>(q[3] + 1, 65535)) >> 16;
            d[3] = uint8_t(std::min<uint32_t>(255, d[3] + claimed));
        }
        break;
    }
    }
}

void shapeReferenceRecord(const PatternJob& job, const PatternSplatRecord& r, const ShapePixel& base) {
    const ColumnSpan columns = columnsInBand(r, job);
    if (columns.first > columns.last) return;
    const bool greyAdd = !base.second && base.variant <= FormatVariant_L32F;
    const ShapeConstants k = shapeConstants(base.shape, r.shapeParameter, greyAdd ? kGreyAddEpsilon : kEpsilon);
    // A copy per record, because rampTop comes from that record's shape parameter.
    ShapePixel pixel = base;
    pixel.rampTop = k.rampTop;
    const float skipped = float(columns.first - r.x0);
    // Each pass writes four whole columns, so columns.last + 1 must be a multiple of 4 or the
    // final block runs past the span.
    for (int32_t x = columns.first, block = 0; x <= columns.last; x += 4, ++block) {
        for (int32_t i = 0; i < 4; ++i) {
            float u = (r.uOrigin + r.dudx * float(i)) + r.dudx * skipped;
            float v = (r.vOrigin + r.dvdx * float(i)) + r.dvdx * skipped;
            // Replays the block steps as separate additions, since one multiplication would round
            // differently. If the span starts at x0 + 8, block 2 with i = 1 sums 1 + 8 + 4 + 4 =
            // 17 steps of dudx, which is column x0 + 17.
            for (int32_t b = 0; b < block; ++b) {
                u = u + 4.0f * r.dudx;
                v = v + 4.0f * r.dvdx;
            }
            // The 64-bit counter lets the loop end even when y1 is the largest 32-bit value.
            for (int64_t y = r.y0; y <= r.y1; ++y) {
                float offset;
                const float profile = shapeProfile(base.shape, u, v, k, offset);
                combineShapePixel(*job.output, x + i, y, r, pixel, profile, offset);
                u = u + r.dudy;
                v = v + r.dvdy;
            }
        }
    }
}

// --- Image stamps ----------------------------------------------------------

float lerpFraction(float a, float b, int32_t f) { return a + (b - a) * (float(f) * 0.00390625f); }
// Floors the two products separately, so the result may differ by one from a single rounded blend.
// Weight 0 returns a exactly; a = 100, b = 200, w = 32896 gives 100 + 100 - 50 = 150.
uint16_t lerpFixed16(uint16_t a, uint16_t b, uint32_t w) {
    return uint16_t(a + ((uint32_t(b) * w) >> 16) - ((uint32_t(a) * w) >> 16));
}

// Outside the image a texel counts as zero, so a bilinear stamp fades out across its border
// instead of repeating the edge.
template <typename T> T texelOrZero(const TiledImage& image, int32_t i, int32_t j) {
    const T* texel = texelAt<T>(image, i, j);
    return texel != nullptr ? *texel : T{};
}

struct FloatTexel {
    float channel[4];
};

// The sample of channel c (grey: c = 0) at fixed-point (s, t), as a float
// (float formats), a 16-bit value (L16) or 8.8 (Rgba8).
struct Sample {
    float value[4];
    uint32_t fixed[4];
};

Sample sampleAt(const TiledImage& level, uint32_t variant, uint32_t filter, int32_t s, int32_t t) {
    // The arithmetic shift rounds down, keeping the fraction positive left of the image: s =
    // -16384 (-0.25) gives i = -1 and fx = 192, three quarters of the way to texel 0.
    const int32_t i = s >> 16, j = t >> 16, fx = (s >> 8) & 255, fy = (t >> 8) & 255;
    Sample sample{};
    const bool bilinear = filter == ImageFilter_Bilinear;
    const uint32_t channels = variant >= FormatVariant_Rgba8 ? 4 : 1;
    for (uint32_t c = 0; c < channels; ++c) {
        const auto corner = [&](int32_t di, int32_t dj) -> float {
            if (variant == FormatVariant_L32F) return texelOrZero<float>(level, i + di, j + dj);
            return texelOrZero<FloatTexel>(level, i + di, j + dj).channel[c];
        };
        const auto cornerInt = [&](int32_t di, int32_t dj) -> uint32_t {
            if (variant == FormatVariant_L16) return texelOrZero<uint16_t>(level, i + di, j + dj);
            return (texelOrZero<uint32_t>(level, i + di, j + dj) >> (8 * c)) & 255;
        };
        if (variant == FormatVariant_L32F || variant == FormatVariant_Rgba32F) {
            sample.value[c] = bilinear ? lerpFraction(lerpFraction(corner(0, 0), corner(1, 0), fx),
                                                      lerpFraction(corner(0, 1), corner(1, 1), fx), fy)
                                       : corner(0, 0);
        } else if (variant == FormatVariant_L16) {
            // Multiplying by 257 spreads the 8-bit fraction 0..255 over the 16-bit weight range
            // 0..65535.
            const uint32_t wx = uint32_t(fx) * 257, wy = uint32_t(fy) * 257;
            sample.fixed[c] = bilinear ? lerpFixed16(lerpFixed16(uint16_t(cornerInt(0, 0)), uint16_t(cornerInt(1, 0)), wx),
                                                     lerpFixed16(uint16_t(cornerInt(0, 1)), uint16_t(cornerInt(1, 1)), wx), wy)
                                       : cornerInt(0, 0);
        } else if (!bilinear) {
            sample.fixed[c] = cornerInt(0, 0) * 257;
        } else {
            const uint32_t t00 = cornerInt(0, 0), t01 = cornerInt(0, 1);
            // A falling edge makes the unsigned difference wrap, but the sum comes back into
            // range: t00 = 200, right neighbour 100 and fx = 128 give 51200 - 12800 = 38400, or
            // 150 in 8.8.
            const uint16_t top = uint16_t((t00 << 8) + (cornerInt(1, 0) - t00) * uint32_t(fx));
            const uint16_t bottom = uint16_t((t01 << 8) + (cornerInt(1, 1) - t01) * uint32_t(fx));
            sample.fixed[c] = lerpFixed16(top, bottom, uint32_t(fy) * 257);
        }
    }
    return sample;
}

// Caps at 65535 before truncating and turns negative products into 0, so stampPixel can form the
// inverse alpha by flipping bits.
uint32_t scaledChannel(uint32_t s16, float factor) {
    const int32_t whole = laneTruncate(laneMin(float(s16) * factor, 65535.0f));
    return whole > 0 ? uint32_t(whole) : 0;
}

// Bit 0 of v picks over for the colour formats but a maximum for the grey ones; bit 1 matters only
// to colour. Colour alpha follows the over rule in both modes.
void stampPixel(const TiledImage& out, int64_t x, int64_t y, const Sample& sample, const PatternSplatRecord& r,
                uint32_t format, uint32_t v) {
    const ColourFactor factor = colourFactor(r);
    const float a = r.colour[3];
    switch (format) {
    case FormatVariant_L32F: {
        float* d = pixelAt<float>(out, x, y);
        const float value = sample.value[0] * a;
        *d = (v & 1) ? laneMax(value, *d) : *d + value;
        break;
    }
    case FormatVariant_L16: {
        int32_t value = laneTruncate(laneMin(float(sample.fixed[0]) * a, 32767.0f));
        if (value < 0) value = 0;
        int16_t* d = pixelAt<int16_t>(out, x, y);
        *d = int16_t((v & 1) ? std::max<int32_t>(*d, value) : clampInt(*d + value, -32768, 32767));
        break;
    }
    case FormatVariant_Rgba32F: {
        float* d = pixelAt<float>(out, x, y, 4);
        const float alpha = sample.value[3] * factor.channel[3];
        for (int c = 0; c < 3; ++c) {
            float colour = sample.value[c] * factor.channel[c];
            if (v & 2) colour = colour * sample.value[3];
            d[c] = colour + ((v & 1) ? d[c] * (1.0f - alpha) : d[c]);
        }
        d[3] = alpha + (1.0f - alpha) * d[3];
        break;
    }
    default: {
        uint8_t* d = pixelAt<uint8_t>(out, x, y, 4);
        uint32_t source[4];
        for (int c = 0; c < 4; ++c) source[c] = scaledChannel(sample.fixed[c], factor.channel[c]);
        // Uses the sample's own alpha rather than source[3]: the colour factors already contain
        // the record's alpha, which would otherwise be applied twice.
        if (v & 2)
            for (int c = 0; c < 3; ++c) source[c] = (source[c] * sample.fixed[3]) >> 16;
        const uint32_t inverse = source[3] ^ 0xFFFF;
        for (int c = 0; c < 4; ++c) {
            // Widening by 257 keeps a byte intact under an empty source: d = 1 becomes 257, (257 *
            // 65535) >> 16 is 256, and the final shift by 8 returns 1.
            const uint32_t destination = d[c] * 257u, kept = (destination * inverse) >> 16;
            const uint32_t result = (c == 3 || (v & 1)) ? source[c] + kept : destination + source[c];
            d[c] = uint8_t(std::min<uint32_t>(result, 65535) >> 8);
        }
        break;
    }
    }
}

void imageReferenceRecord(const PatternJob& job, const PatternSplatRecord& r, uint32_t format, uint32_t filter) {
    const ColumnSpan columns = columnsInBand(r, job);
    if (columns.first > columns.last) return;
    const StampMapping mapping = stampMapping(r, job, columns.first, filter);
    if (mapping.level == nullptr) return;
    for (int64_t y = r.y0; y <= r.y1; ++y) {
        for (int32_t x = columns.first; x <= columns.last; ++x) {
            const uint32_t dx = uint32_t(x - columns.first), dy = uint32_t(y - r.y0);
            // Unsigned arithmetic makes overflow wrap in a defined way, and modulo 2^32 the
            // products equal repeated additions, so no stepping has to be replayed as in the shape
            // walk.
            const int32_t s = int32_t(uint32_t(mapping.s) + dx * uint32_t(mapping.sAcross) + dy * uint32_t(mapping.sDown));
            const int32_t t = int32_t(uint32_t(mapping.t) + dx * uint32_t(mapping.tAcross) + dy * uint32_t(mapping.tDown));
            stampPixel(*job.output, x, y, sampleAt(*mapping.level, format, filter, s, t), r, format, job.variant & 3);
        }
    }
}

} // namespace

void patternShapeReferenceKernel(TileCursor* cursor) {
    const PatternJob job = readPatternJob(*cursor);
    if (!patternJobRuns(job) || job.word6 >= PatternShape_Count) return;
    const uint32_t slot = cursor->job->kernelId & 0xFF;
    // The slot splits into format and mode: slot 5 gives variant 1 with second set. The zero
    // rampTop is replaced for each record in shapeReferenceRecord.
    const ShapePixel pixel{slot & 3, slot >= 4, job.word6, 0.0f};
    for (const PatternSplatRecord* r = job.first; r < job.end; ++r) shapeReferenceRecord(job, *r, pixel);
}

void imagePatternReferenceKernel(TileCursor* cursor) {
    const PatternJob job = readPatternJob(*cursor);
    if (!patternJobRuns(job) || job.levels == nullptr || job.levels[0] == nullptr) return;
    // Texels are read in the same format the output is written in, so a job whose formats differ
    // draws nothing.
    if (formatCode(job.levels[0]->format) != formatCode(job.output->format)) return;
    const uint32_t slot = cursor->job->kernelId & 0xFF;
    for (const PatternSplatRecord* r = job.first; r < job.end; ++r)
        imageReferenceRecord(job, *r, slot & 3, stampFilterOfSlot(slot));
}

} // namespace korvalith::engine
