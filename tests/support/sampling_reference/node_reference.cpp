/*
 * Runs whole image nodes (blur, directional blur, resize, transform) in scalar code by choosing
 * the jobs each one needs and passing the image from one single-job reference to the next.
 * Parameters are first turned into radii, slopes, matrices and job words, and these decide which
 * passes run and in what order. Blurs work along columns, so a horizontal blur runs on a
 * transposed image that is turned back afterwards. Passes write to newly allocated images, and the
 * input stays untouched. Repeat bits in the node parameters are inverted for the jobs, where a set
 * bit means no wrapping.
 */
#include "tests/support/sampling_reference/node_reference.h"

#include "engine/cpu/builders/blur_node.h"
#include "engine/cpu/builders/node_builder_helpers.h"
#include "engine/cpu/kernels/resample_kernels.h"
#include "tests/support/sampling_reference/blur_reference.h"
#include "tests/support/sampling_reference/resample_reference.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>
#include <optional>

namespace korvalith::test {

using namespace engine;

namespace {

using Image = std::unique_ptr<OwnedImage>;

Image imageLike(const TiledImage& like, uint32_t log2Width, uint32_t log2Height) {
    return std::make_unique<OwnedImage>(log2Width, log2Height, like.format);
}
// Copies the pixel store as raw bytes, so the source must hold at least copy->size() bytes in the
// layout OwnedImage uses for that size and format.
Image copyOf(const TiledImage& source) {
    Image copy = imageLike(source, source.log2Width, source.log2Height);
    std::memcpy(copy->bytes(), source.pixels, copy->size());
    return copy;
}

// --- Job words, from the definitions of the blur nodes ---------------------
// Radii g are in 1/256 pixel: m = g >> 8 whole pixels, f = g & 255.

constexpr uint32_t kWholePixel = 256;

uint32_t bitsOf(float value) { return std::bit_cast<uint32_t>(value); }
// R(x) = trunc(x + 0.5) in float arithmetic.
uint32_t rounded(float value) { return uint32_t(value + 0.5f); }

// The box-blur words of a kind 1 job over an image of the format variant.
BlurJobWords boxBlurWords(uint32_t g, uint32_t variant, uint32_t tiling) {
    const uint32_t m = g >> 8, f = g & 255;
    // The full window width, 2g plus one pixel, in 1/256 pixel: g = 384 (1.5 pixels) gives 1024,
    // which is four pixels.
    const float span = float(2 * uint64_t(g) + 256);
    const bool integer = variant == FormatVariant_L16 || variant == FormatVariant_Rgba8;
    BlurJobWords words;
    words.tiling = tiling;
    uint32_t* w = words.word;
    if (g < kWholePixel) {
        if (integer) {
            // 16776960 is 65535 * 256, so the centre gets its share of 65535, and the rest goes to
            // the average of the two neighbours. For g = 128 the span is 512 and the weights are
            // 32768 and 32767; g = 0 gives 65535 and 0.
            w[1] = rounded(16776960.0f / span);
            w[2] = 65535 - w[1];
        } else {
            // The float form weighs each neighbour separately, hence the division by two: g = 128
            // gives 0.5 for the centre and 0.25 for each side.
            const float centre = 1.0f / (float(2 * g) / 256.0f + 1.0f);
            w[1] = bitsOf(centre);
            w[2] = bitsOf((1.0f - centre) / 2.0f);
        }
        return words;
    }
    w[0] = m;
    if (variant == FormatVariant_L16) {
        // The end weight is left unscaled because the 16-bit grey path of referenceBoxBlur
        // multiplies the ends by the centre weight as well.
        w[1] = bitsOf(256.0f / span);
        w[2] = bitsOf(float(f) / 256.0f);
    } else if (variant == FormatVariant_Rgba8 && g >= 32768) {
        // g = 32768 is 128 whole pixels, where referenceBoxBlur begins to read this word as a
        // float. The fraction of the radius is dropped and the end weight stays 0.
        w[1] = bitsOf(1.0f / float(2 * m + 1));
    } else if (variant == FormatVariant_Rgba8) {
        // Both weights are scaled to twice the byte result, which the kernel halves. For g = 384
        // they are 32897 and 16448; a flat 255 gives 384 + 127 = 511, halved to 255.
        w[1] = rounded(33686020.0f / span);
        w[2] = rounded(float(f) * 65793.0078125f / float(g + 128));
    } else {
        // The end weight here is (f / 256) * (256 / span), already multiplied by the centre
        // weight. For g = 384 that is 0.5 * 0.25 = 0.125.
        w[1] = bitsOf(variant == FormatVariant_Rgba32F && m >= 128 ? 1.0f / float(2 * m + 1) : 256.0f / span);
        w[2] = bitsOf(float(f) * 0.5f / float(g + 128));
    }
    return words;
}

// The words of a kind 4 (sheared) job; shear in signed 16.16.
BlurJobWords shearedBlurWords(uint32_t g, int32_t shear, uint32_t variant, uint32_t tiling) {
    const uint32_t f = g & 255;
    const float span = float(2 * uint64_t(g) + 256);
    BlurJobWords words;
    words.tiling = tiling;
    words.word[0] = g >> 8;
    if (variant == FormatVariant_Rgba8) {
        words.word[1] = rounded(16776960.0f / span);
        // One is added before the shift so that f = 255 reaches 65536, a full sample; f = 0 still
        // gives the neighbours 256 / 65536.
        words.word[2] = (f + 1) << 8;
    } else {
        words.word[1] = bitsOf(256.0f / span);
        words.word[2] = bitsOf(float(f) / 256.0f);
    }
    words.word[3] = uint32_t(shear);
    return words;
}

// g of one pass of the blur node over an axis of 2^log2Size pixels; a radius
// that is not positive (or not a number) is none.
uint32_t passRadius(float intensity, float scale, uint32_t log2Size) {
    // The radius comes out in 1/256 pixel, and 127.5 of these, just under half a pixel, is taken
    // off. Small intensities therefore end at or below zero and become no blur.
    const float radius = intensity * scale * float(1u << log2Size) - 127.5f;
    if (!(radius > 0.0f)) return 0;
    // The limit is half the axis: 256 pixels allow 2^15, or 128 pixels. An infinite radius also
    // ends there, before the cast.
    return uint32_t(std::min(float(1u << (log2Size + 7)), radius));
}

Image columnBlur(const TiledImage& source, uint32_t radius, uint32_t tiling) {
    Image out = imageLike(source, source.log2Width, source.log2Height);
    const BlurJobWords words = boxBlurWords(radius, workingFormatSlot(source.format), tiling);
    // The limit of 256 must match the one in boxBlurWords, since the two references read the same
    // words with different meanings. A radius of 0 still runs as a subpixel job.
    if (radius < 256) referenceBoxBlurSubpixel(*out->get(), source, words);
    else referenceBoxBlur(*out->get(), source, words);
    return out;
}

Image resampled(const TiledImage& source, uint32_t log2Width, uint32_t log2Height, const AffineMatrix& matrix,
                uint32_t tiling, const uint32_t (&border)[4]) {
    Image out = imageLike(source, log2Width, log2Height);
    referenceResampleAffine(*out->get(), source, matrix, tiling, border);
    return out;
}

Image transposed(const TiledImage& source) {
    Image out = imageLike(source, source.log2Height, source.log2Width);
    referenceTranspose(*out->get(), source);
    return out;
}

// Swaps the coordinates: source x is output y, and source y is output x.
constexpr AffineMatrix kTranspose{0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f};
constexpr uint32_t kNoBorder[4] = {};

Image shearedBlur(const TiledImage& source, const DirectionalBlurPlan& plan, uint32_t log2Width) {
    Image out = imageLike(source, log2Width, source.log2Height);
    // plan.tiling has bits set for axes that repeat, while the job treats a set bit as no
    // wrapping, hence the inversion. The higher bits this sets are not read by the blur
    // references.
    const BlurJobWords words = shearedBlurWords(plan.radius, plan.shear, workingFormatSlot(source.format), ~plan.tiling);
    if (plan.radius < 256) referenceShearedBoxBlurSubpixel(*out->get(), source, words);
    else referenceShearedBoxBlur(*out->get(), source, words);
    return out;
}

Image diagonalShear(const TiledImage& source, bool forward) {
    Image out = imageLike(source, source.log2Width, source.log2Height);
    referenceShearDiagonal(*out->get(), source, forward);
    return out;
}

} // namespace

// Turns angle, intensity and axis scales into the path, the radius and the slope of a directional
// blur. The rest of the plan is expressed along the longer axis, so a caller has to transpose the
// image first when `horizontal` is set, except on the paths that don't need it.
DirectionalBlurPlan modelDirectionalBlurPlan(const DirectionalBlurParams& params, uint32_t log2Width,
                                             uint32_t log2Height, bool grey) {
    constexpr float kNoLength = 1e-5f;
    const float width = float(1u << log2Width), height = float(1u << log2Height);
    const float turn = 2.0f * std::numbers::pi_v<float> * params.angle;
    const float s = std::sin(turn), c = std::cos(turn);
    const float k = params.intensity / 256.0f;
    // max(0, NaN) is 0: a length that is not a number is none.
    const float ex = std::max(0.0f, params.axisScale[0] * k - 0.5f / width);
    // Lengths are fractions of the image, and half a pixel is taken off each axis, so a blur
    // shorter than that vanishes.
    const float ey = std::max(0.0f, params.axisScale[1] * k - 0.5f / height);
    float dx = c * ex, dy = s * ey;
    // One infinite or NaN component clears both, so the plan comes back as Unchanged.
    if (!std::isfinite(dx) || !std::isfinite(dy)) dx = dy = 0.0f;
    const float lx = std::fabs(width * dx), ly = std::fabs(height * dy);
    DirectionalBlurPlan plan{DirectionalBlurPath::Unchanged, false, params.tiling & 3, 0, 0.0f, 0};
    if (lx < kNoLength && ly < kNoLength) return plan;

    // A tie counts as vertical and saves the transposition. The comparison uses fractions of the
    // image, not pixels.
    plan.horizontal = !(std::fabs(dx) <= std::fabs(dy));
    const uint32_t major = plan.horizontal ? log2Width : log2Height, minor = plan.horizontal ? log2Height : log2Width;
    const float length = plan.horizontal ? lx : ly;
    // Swaps the two repeat bits, because the axes trade places when the image is transposed: 1
    // becomes 2 and 2 becomes 1.
    if (plan.horizontal) plan.tiling = (plan.tiling << 1 & 2) | (plan.tiling >> 1 & 1);
    // The radius stops one pixel short of half the longer axis: 256 pixels allow 127, which is
    // 32512 in 1/256 pixel.
    plan.radius = uint32_t(256.0f * std::min(length, float(1u << major) / 2.0f - 1.0f));
    // Converts the ratio of fractions to pixels across per pixel along. On a 512 x 256 image, dx =
    // 0.01 and dy = 0.02 give 0.5 * 2 = 1 pixel a row. If either part is zero the slope stays 0.
    if (dx != 0.0f && dy != 0.0f)
        plan.slope = (plan.horizontal ? dy / dx : dx / dy) * std::ldexp(1.0f, int32_t(minor) - int32_t(major));
    // The half is added before truncating toward zero, so the sign matters: 32768 steps stay
    // 32768, while -32768 becomes -32767. q rounds the magnitude instead and is used only for the
    // diagonal test.
    plan.shear = int32_t(std::trunc(plan.slope * 65536.0f + 0.5f));
    const uint32_t q = uint32_t(std::fabs(plan.slope) * 65536.0f + 0.5f);

    // The order of these tests counts. Slopes that vanish in 16.16 are sorted out first, then
    // radii under a pixel; Diagonal and Sheared come last because both rely on wrapping across the
    // line, which Unwrapped has ruled out by then.
    if (lx < kNoLength || ly < kNoLength || std::trunc(plan.slope * 65536.0f) == 0.0f)
        plan.path = DirectionalBlurPath::AxisAligned;
    else if (plan.radius < kWholePixel)
        plan.path = DirectionalBlurPath::Subpixel;
    else if ((plan.tiling & 1) == 0)
        plan.path = DirectionalBlurPath::Unwrapped;
    else if (log2Width == log2Height && q == 0x10000 && grey)
        plan.path = DirectionalBlurPath::Diagonal;
    else
        plan.path = DirectionalBlurPath::Sheared;
    return plan;
}

std::unique_ptr<OwnedImage> referenceBlurNode(const TiledImage& source, const BlurParams& params) {
    const uint32_t tiling = ~params.tiling;
    // With only bit 0 set in params.tiling, the inverted word has bit 1 set: the vertical pass
    // clamps and the horizontal one wraps.
    const Image columns =
        columnBlur(source, passRadius(params.intensity, params.axisScale[1], source.log2Height), tiling & 2);
    const Image flipped = resampled(*columns->get(), source.log2Height, source.log2Width, kTranspose, 0, kNoBorder);
    // In the flipped image the source rows have become columns, so the horizontal scale and width
    // apply, and the horizontal edge bit moves up to bit 1, where the column blur looks for it.
    const Image rows =
        columnBlur(*flipped->get(), passRadius(params.intensity, params.axisScale[0], source.log2Width),
                   (tiling << 1) & 2);
    return resampled(*rows->get(), source.log2Width, source.log2Height, kTranspose, 0, kNoBorder);
}

std::unique_ptr<OwnedImage> referenceDirectionalBlurNode(const TiledImage& source,
                                                         const DirectionalBlurParams& params) {
    const bool grey = (workingFormatSlot(source.format) & 2) == 0;
    const DirectionalBlurPlan plan = modelDirectionalBlurPlan(params, source.log2Width, source.log2Height, grey);
    switch (plan.path) {
    case DirectionalBlurPath::Unchanged: return copyOf(source);
    case DirectionalBlurPath::Diagonal: {
        // Shearing by the sign of the slope stands the diagonal lines upright, so a plain column
        // blur follows them; the opposite shear then puts each pixel back in its place.
        const Image sheared = diagonalShear(source, plan.slope > 0.0f);
        return diagonalShear(*columnBlur(*sheared->get(), plan.radius, ~plan.tiling & 2)->get(), plan.slope < 0.0f);
    }
    case DirectionalBlurPath::AxisAligned:
    case DirectionalBlurPath::Subpixel: {
        auto blur = [&](const TiledImage& along) {
            if (plan.path == DirectionalBlurPath::AxisAligned) return columnBlur(along, plan.radius, ~plan.tiling & 2);
            return shearedBlur(along, plan, along.log2Width);
        };
        if (!plan.horizontal) return blur(source);
        // The temporaries live until the end of this statement, so each pass can read the image of
        // the one inside it.
        return transposed(*blur(*transposed(source)->get())->get());
    }
    default: break;
    }
    // `flipped` has to stay alive as long as `along`, which refers to its pixels when the blur is
    // horizontal.
    const Image flipped = plan.horizontal ? transposed(source) : nullptr;
    const TiledImage& along = plan.horizontal ? *flipped->get() : source;
    if (plan.path == DirectionalBlurPath::Sheared) {
        const Image blurred = shearedBlur(along, plan, along.log2Width);
        Image out = imageLike(source, source.log2Width, source.log2Height);
        // Each blurred column belongs to a slanted line, so pixel (X, Y) is found at column X -
        // slope * Y: with slope 0.5, pixel (10, 8) reads column 6. The same call transposes back
        // for a horizontal blur.
        referenceShear(*out->get(), *blurred->get(), int32_t(std::trunc(-plan.slope * 65536.0f)), plan.horizontal);
        return out;
    }
    // Without wrapping, lines may begin outside the source, so the output gets twice the width to
    // give them columns of their own.
    const Image wide = shearedBlur(along, plan, along.log2Width + 1);
    // For a positive slope the column of source x = 0 lies one source width to the right, as in
    // ShearedLine, and the offset adds that width. Half the slope removes the half pixel by which
    // a row's centre lies below its top.
    const float offset =
        plan.slope / 2.0f + (std::trunc(plan.slope * 65536.0f) > 0.0f ? float(1u << along.log2Width) : 0.0f);
    const AffineMatrix unshear = plan.horizontal ? AffineMatrix{-plan.slope, 1.0f, offset, 1.0f, 0.0f, 0.0f}
                                                 : AffineMatrix{1.0f, -plan.slope, offset, 0.0f, 1.0f, 0.0f};
    // With a slope of exactly one pixel the positions fall on whole pixels and word 0 is enough;
    // otherwise word 5 adds bit 2, which the transform below also keeps only for positions between
    // pixels.
    const bool wholePixels = uint32_t(std::fabs(plan.slope) * 65536.0f + 0.5f) == 0x10000;
    return resampled(*wide->get(), source.log2Width, source.log2Height, unshear, wholePixels ? 0 : 5, kNoBorder);
}

// Reaches the target by halving or doubling, one pass per step, and returns a plain copy when the
// size already fits. The caller owns the result.
std::unique_ptr<OwnedImage> referenceResize(const TiledImage& source, uint32_t log2Width, uint32_t log2Height,
                                            uint32_t edgeWord) {
    Image current = copyOf(source);
    while (current->image().log2Width != log2Width || current->image().log2Height != log2Height) {
        const int32_t dx = int32_t(log2Width) - current->image().log2Width;
        const int32_t dy = int32_t(log2Height) - current->image().log2Height;
        int32_t sx, sy;
        // Shrinking comes before growing, and both axes shrink together while both need it. Uneven
        // growth first extends the axis with further to go: 16 x 64 to 64 x 128 goes through 32 x
        // 64, then doubles both.
        if (dx < 0) sx = -1, sy = dy < 0 ? -1 : 0;
        else if (dy < 0) sx = 0, sy = -1;
        else if (dx < dy) sx = 0, sy = 1;
        else sx = dx > 0 ? 1 : 0, sy = dy == dx ? 1 : 0;
        const ResizeStep step = sx < 0   ? (sy < 0 ? ResizeStep::Downsample2x : ResizeStep::DownsampleX)
                                : sy < 0 ? ResizeStep::DownsampleY
                                : sx > 0 ? (sy > 0 ? ResizeStep::Upsample2x : ResizeStep::UpsampleX)
                                         : ResizeStep::UpsampleY;
        Image next = imageLike(current->image(), current->image().log2Width + sx, current->image().log2Height + sy);
        referenceResizeStep(step, *next->get(), current->image(), edgeWord);
        current = std::move(next);
    }
    return current;
}

namespace {

// The finite test is needed because an infinity equals its own truncation.
bool whole(float value) { return std::isfinite(value) && std::trunc(value) == value; }

// The node's matrix: its four floats are M00, M10, M01, M11, column by
// column (column 0 the source step per output u, column 1 per output v).
struct ModelMatrix {
    float m00, m10, m01, m11;
};
ModelMatrix matrixOf(const Transform2DParams& params) {
    return {params.matrix[0], params.matrix[1], params.matrix[2], params.matrix[3]};
}

// Border words 0-3 of the resample job by the result's working format: L16
// q | q << 16 with q = trunc(grey x 32767) (the grey held to 0..1, NaN as 0,
// so that q stays in its 15 bits); RGBA8 trunc(c x 255) per channel, each byte taken
// modulo 256 (a value past 64 bits truncates to 0); L32F the grey float;
// RGBA32F the four floats.
void borderWordsOf(const float (&colour)[4], uint8_t format, uint32_t (&words)[4]) {
    std::fill(std::begin(words), std::end(words), 0u);
    // Values outside 0..1 wrap instead of saturating: 2.0 gives 510, which is 254. NaN fails the
    // size test and gives 0, and the limit keeps the 64-bit cast defined.
    const auto byteOf = [](float value) {
        const float scaled = std::trunc(value * 255.0f);
        return std::fabs(scaled) < 9.2e18f ? uint32_t(int64_t(scaled)) & 255 : 0u;
    };
    switch (workingFormatSlot(format)) {
    case FormatVariant_L16: {
        const float grey = colour[0] > 0.0f ? std::min(colour[0], 1.0f) : 0.0f;
        const auto q = uint32_t(grey * 32767.0f);
        words[0] = q | q << 16;
        break;
    }
    case FormatVariant_Rgba8:
        for (uint32_t c = 0; c < 4; ++c) words[0] |= byteOf(colour[c]) << (8 * c);
        break;
    case FormatVariant_L32F: words[0] = bitsOf(colour[0]); break;
    default:
        for (uint32_t c = 0; c < 4; ++c) words[c] = bitsOf(colour[c]);
        break;
    }
}

// The automatic level of the transform: half the base-2 logarithm of the
// larger squared footprint of an output pixel on the source, to the
// nearest octave (512 steps an octave of the squared footprint), 0..15;
// none when the footprint is not positive (or not a number).
std::optional<int32_t> automaticLevelOf(const ModelMatrix& m, uint32_t lw, uint32_t lh, uint32_t rw,
                                        uint32_t rh) {
    // Turns a step in image fractions into source pixels per output pixel: a factor of 1 from 1024
    // to 256 pixels becomes 4.
    auto scaled = [](float value, uint32_t from, uint32_t to) { return std::ldexp(value, int32_t(from) - int32_t(to)); };
    const float a = scaled(m.m00, lw, rw), b = scaled(m.m01, lw, rh);
    const float c = scaled(m.m10, lh, rw), d = scaled(m.m11, lh, rh);
    const float footprint = std::max(a * a + b * b, c * c + d * d);
    if (!(footprint > 0.0f)) return std::nullopt;
    constexpr int32_t kLargestLevel = 15;
    // 1.442695 converts the natural logarithm to base 2. A footprint of 16 (4 x 4) gives 4 * 512 =
    // 2048 steps, and (2048 + 512) >> 10 is level 2. Enlargements give negative steps and are held
    // to 0.
    const float steps = std::log(footprint) * 1.442695f * 512.0f + 0.5f;
    if (!std::isfinite(steps)) return kLargestLevel; // an infinite footprint
    return std::clamp((int32_t(steps) + 512) >> 10, 0, kLargestLevel);
}

// The resample matrix of the node on a source of sw x sh pixels into a
// W x H result: source = M (output - 0.5) + 0.5 + offset, in pixels.
AffineMatrix mappingOf(const ModelMatrix& m, const float (&offset)[2], float sw, float sh, uint32_t resultWidth,
                       uint32_t resultHeight) {
    // sw and sh are the extent of the picture in the source, which can be less than the image size
    // after the in-place halvings of the transform node.
    const float width = float(resultWidth), height = float(resultHeight);
    return {sw * m.m00 / width,
            sw * m.m01 / height,
            sw * (offset[0] + 0.5f - (m.m00 + m.m01) / 2.0f),
            sh * m.m10 / width,
            sh * m.m11 / height,
            sh * (offset[1] + 0.5f - (m.m10 + m.m11) / 2.0f)};
}

} // namespace

// The steps of the transform node as written, each job by its reference.
std::unique_ptr<OwnedImage> referenceTransform2DNode(const TiledImage& input, const Transform2DParams& params,
                                                     uint8_t sizeLog2) {
    // The high four bits give the width and the low four the height, as powers of two held to
    // 16..16384: 0x89 means 256 x 512.
    const uint32_t rw = std::clamp<uint32_t>(sizeLog2 >> 4, 4, 14), rh = std::clamp<uint32_t>(sizeLog2 & 15, 4, 14);
    const ModelMatrix m = matrixOf(params);
    const bool noOffset = params.offset[0] == 0.0f && params.offset[1] == 0.0f;
    // True when the matrix only mirrors or swaps the axes and nothing is shifted, so source and
    // output pixels can match one to one.
    const bool permutation =
        noOffset && ((std::fabs(m.m00) == 1 && m.m10 == 0 && m.m01 == 0 && std::fabs(m.m11) == 1) ||
                     (m.m00 == 0 && std::fabs(m.m10) == 1 && std::fabs(m.m01) == 1 && m.m11 == 0));
    const bool identity = permutation && m.m00 == 1 && m.m11 == 1;
    const bool sameSize = (sizeLog2 >> 4) == input.log2Width && (sizeLog2 & 15) == input.log2Height;
    const int32_t given = int16_t(params.filterLevel);
    const bool levelGiven = params.hasFilterLevel != 0;
    // Nothing would change here, so the input is returned bit for bit and no resampling can round
    // it.
    if (sameSize && identity && (!levelGiven || given == 0)) return copyOf(input);

    // The repeat bits are inverted for the jobs, and bit 2 comes from transformFlag.
    uint32_t tiling = ((params.tiling & 3) ^ 3) | (params.transformFlag ? 4u : 0u);
    uint32_t border[4];
    borderWordsOf(params.background, input.format, border);
    Image source = copyOf(input);
    const uint32_t lw = input.log2Width, lh = input.log2Height;
    auto automatic = [&] { return automaticLevelOf(m, lw, lh, rw, rh); };
    std::optional<int32_t> level;
    if (permutation) {
        // A given level other than 0 makes both axes repeat when the matrix is a permutation,
        // whatever the parameters say.
        if (levelGiven && given != 0) tiling &= ~3u;
        if (levelGiven) level = given;
        else if (sameSize || (tiling & 4) == 0) level = automatic();
        else {
            // When the axes are swapped, the source is resized to the result's size with width and
            // height exchanged, so that the final resample only has to turn it.
            const bool swapped = m.m00 == 0;
            const uint32_t tw = swapped ? rh : rw, th = swapped ? rw : rh;
            if (swapped && lw == tw && lh == th) level = automatic();
            else {
                // On this path `level` stays empty, so no further halving follows: the steps of
                // the resize have already brought the source to the right size.
                Image resized = referenceResize(*source->get(), tw, th, tiling);
                if (identity) return resized;
                source = std::move(resized);
            }
        }
    } else {
        level = levelGiven ? std::optional<int32_t>(given) : automatic();
    }

    float shareX = 1, shareY = 1;
    const int32_t wanted = level ? std::min<int32_t>(*level, std::max(lw, lh)) : 0;
    if (wanted > 0) {
        // Real halvings stop at 16 pixels an axis, and k is the number both axes can take
        // together.
        const int32_t roomX = lw - std::min(lw, 4u), roomY = lh - std::min(lh, 4u);
        const int32_t k = std::min({wanted, roomX, roomY});
        if (k > 0) source = referenceResize(*source->get(), lw - k, lh - k, tiling | 4);
        if (wanted > roomX || wanted > roomY) {
            // The levels left are made inside an image of fixed size: each pass reads at twice the
            // step, so the picture shrinks to half the extent it had. An axis already down to one
            // pixel keeps step 1.
            for (int32_t i = k; i < wanted; ++i)
                source = resampled(*source->get(), source->image().log2Width, source->image().log2Height,
                                   {i < int32_t(lw) ? 2.0f : 1.0f, 0, 0, 0, i < int32_t(lh) ? 2.0f : 1.0f, 0},
                                   tiling | 4, border);
            // The share is the part of the image the shrunken picture fills. For 64 x 32 at level
            // 4, k is 1 and three passes follow, so both shares are 1/8: of 32 x 16 pixels, 4 x 2
            // are used.
            shareX = std::ldexp(1.0f, -(std::min<int32_t>(wanted, lw) - std::min<int32_t>({k, wanted, int32_t(lw)})));
            shareY = std::ldexp(1.0f, -(std::min<int32_t>(wanted, lh) - std::min<int32_t>({k, wanted, int32_t(lh)})));
        }
    }
    const AffineMatrix a = mappingOf(m, params.offset, float(source->width()) * shareX,
                                     float(source->height()) * shareY, 1u << rw, 1u << rh);
    // Bit 2 is dropped when the positions land on pixel centres. The half terms check the first
    // pixel: step 1 without offset gives (1 + 0 + 1) / 2 = 1 and passes, while step 2 gives 1.5,
    // between two pixels, and keeps the bit.
    if ((tiling & 4) && whole(a.a) && whole(a.b) && whole(a.d) && whole(a.e) && whole((a.a + a.b + 1) / 2 + a.c) &&
        whole((a.d + a.e + 1) / 2 + a.f))
        tiling &= ~4u;
    Image out = imageLike(input, rw, rh);
    // Has to come after bit 2 may have been dropped, since a pure shift qualifies only with all
    // three tiling bits clear, that is, repeating on both axes.
    if (a.a == 1 && a.b == 0 && a.d == 0 && a.e == 1 && (tiling & 7) == 0) {
        const int32_t shiftX = int32_t(std::floor(double(a.c) + 0.5)), shiftY = int32_t(std::floor(double(a.f) + 0.5));
        // Only shifts by multiples of 16 on both axes take the direct move, negative ones and 0
        // included; the others go through the general resample below.
        if (shiftX % 16 == 0 && shiftY % 16 == 0) {
            referenceShiftPixels(*out->get(), *source->get(), shiftX, shiftY);
            return out;
        }
    }
    referenceResampleAffine(*out->get(), *source->get(), a, tiling, border);
    return out;
}

} // namespace korvalith::test
