// The blur and directional blur nodes: one-dimensional box blurs down the
// columns of an image (kind 1 and kind 4 jobs), with transposes, shears
// and a resample around them so that any direction becomes a column blur.
#include "engine/cpu/builders/blur_node.h"

#include "engine/core/node_eval.h"
#include "engine/cpu/builders/node_builders.h"
#include "engine/cpu/builders/node_image_ref.h"
#include "engine/cpu/cpu_image_jobs.h"
#include "engine/cpu/kernels/blur_kernels.h"
#include "engine/cpu/kernels/resample_kernels.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace korvalith::engine {

namespace {

// Radii here count 1/256 pixel: 640 is 2.5 pixels, so m = 2 whole taps on each side and f = 128
// for the end taps.
constexpr uint32_t kSubpixelRadius = 256;  // g below one pixel: three taps
constexpr uint32_t kWideRadius = 128 << 8; // m of 128 and more: Rgba8 sums in floats, Rgba32F without end taps

uint32_t floatWord(float value) { return std::bit_cast<uint32_t>(value); }
// trunc(x + 0.5) in single precision.
uint32_t roundedWord(float value) { return uint32_t(value + 0.5f); }

} // namespace

// Derives the kernel and weight words of a box 2r + 1 pixels long, r = radius / 256. Every variant
// scales its words differently, so a formula cannot be moved from one branch to another.
BlurJobSetup boxBlurJob(uint32_t radius, uint32_t variant) {
    const uint32_t m = radius >> 8, f = radius & 255;
    // Widened to 64 bits so that doubling a large radius cannot wrap.
    const float span = float(2 * uint64_t(radius) + 256); // 256 (2r + 1)
    BlurJobSetup setup{radius < kSubpixelRadius ? kBoxBlurSubpixelKernels + variant : kBoxBlurKernels + variant, {}};
    uint32_t* word = setup.words;
    const bool integer = (variant & 1) == 0;
    if (radius < kSubpixelRadius) {
        if (integer) {
            // 16776960 is 65535 x 256, so the centre is 65535 / (2r + 1). The end word takes the
            // whole remainder, which keeps the sum at 65535 despite rounding: radius 128 gives
            // 32768 and 32767, radius 0 gives 65535 and 0.
            word[BoxBlurWord_CentreWeight] = roundedWord(16776960.0f / span);
            word[BoxBlurWord_EndWeight] = 65535 - word[BoxBlurWord_CentreWeight];
        } else {
            const float centre = 1.0f / (float(2 * radius) / 256.0f + 1.0f);
            word[BoxBlurWord_CentreWeight] = floatWord(centre);
            // Half the remainder, unlike the integer word: centre + 2 x end is 1, so radius 128
            // gives 0.5 and 0.25.
            word[BoxBlurWord_EndWeight] = floatWord((1.0f - centre) / 2.0f);
        }
        return setup;
    }
    word[BoxBlurWord_Taps] = m;
    switch (variant) {
    case FormatVariant_L16:
        // The end word is the bare fraction f / 256, not yet multiplied by the centre weight.
        // Radius 640 gives 1/6 and 0.5, and (5 + 2 x 0.5) / 6 is 1.
        word[BoxBlurWord_CentreWeight] = floatWord(256.0f / span);
        word[BoxBlurWord_EndWeight] = floatWord(float(f) / 256.0f);
        break;
    case FormatVariant_Rgba8:
        if (radius >= kWideRadius) {
            // The fraction f is dropped: the end word stays 0 and the divisor counts whole taps
            // only, 1/257 for m = 128.
            word[BoxBlurWord_CentreWeight] = floatWord(1.0f / float(2 * m + 1));
        } else {
            // 33686020 is 512 x 65793.0078125 and span is 2 (radius + 128), so before rounding the
            // end word is f / 256 of the centre word. Radius 640 gives 21931 and 10966.
            word[BoxBlurWord_CentreWeight] = roundedWord(33686020.0f / span);
            word[BoxBlurWord_EndWeight] = roundedWord(float(f) * 65793.0078125f / float(radius + 128));
        }
        break;
    default:
        word[BoxBlurWord_CentreWeight] = floatWord(m >= 128 && variant == FormatVariant_Rgba32F ? 1.0f / float(2 * m + 1)
                                                                                             : 256.0f / span);
        // Equals f / span, the end fraction already multiplied by 256 / span: radius 640 gives 1/6
        // and 1/12. It is written for wide Rgba32F radii too, although their centre weight leaves
        // no share for it.
        word[BoxBlurWord_EndWeight] = floatWord(float(f) * 0.5f / float(radius + 128));
        break;
    }
    return setup;
}

// The same box length as boxBlurJob, along a line that moves sideways by shear / 65536 pixels per
// row. L16 shares the float words here, and wide radii have no case of their own.
BlurJobSetup shearedBlurJob(uint32_t radius, int32_t shear, uint32_t variant) {
    const uint32_t f = radius & 255;
    const float span = float(2 * uint64_t(radius) + 256);
    BlurJobSetup setup{radius < kSubpixelRadius ? kShearedBoxBlurSubpixelKernels + variant
                                                : kShearedBoxBlurKernels + variant,
                       {}};
    setup.words[ShearedBlurWord_Radius] = radius >> 8;
    if (variant == FormatVariant_Rgba8) {
        setup.words[ShearedBlurWord_CentreWeight] = roundedWord(16776960.0f / span);
        // Runs from 256 to 65536, so it is not 0 even for a whole-pixel radius. Radius 640 gives
        // 129 << 8 = 33024 beside a centre of 10923.
        setup.words[ShearedBlurWord_EndWeight] = (f + 1) << 8;
    } else {
        setup.words[ShearedBlurWord_CentreWeight] = floatWord(256.0f / span);
        setup.words[ShearedBlurWord_EndWeight] = floatWord(float(f) / 256.0f);
    }
    // A negative shear travels as its two's complement bits.
    setup.words[ShearedBlurWord_Shear] = uint32_t(shear);
    return setup;
}

// Radius of one pass in 1/256 pixel. Subtracting 127.5, half a pixel less the rounding half, makes
// the whole box about 2 x intensity x scale x size / 256 pixels long: intensity 10 and scale 1 on
// 256 pixels give 2432, a box of 20 pixels.
uint32_t blurPassRadius(float intensity, float scale, uint32_t log2Size) {
    // Half the side in 1/256 pixel. It also bounds an infinite radius before the conversion to an
    // integer.
    const float cap = float(1u << (log2Size + 7));
    const float radius = intensity * scale * float(1u << log2Size) - 127.5f;
    if (!(radius > 0.0f)) return 0; // negative, or not a number
    return uint32_t(std::min(cap, radius));
}

// Splits the blur into a length along the major axis and a sideways shear per pixel of it. From
// the choice of axis on, tiling, slope and radius are in major and minor terms, not x and y.
DirectionalBlurPlan planDirectionalBlur(const DirectionalBlurParams& params, uint32_t log2Width, uint32_t log2Height,
                                        bool grey) {
    const float width = float(1u << log2Width), height = float(1u << log2Height);
    const float turn = 6.28318548f * params.angle;
    const float sine = std::sin(turn), cosine = std::cos(turn);
    const float k = params.intensity / 256.0f;
    // A length that is not a number counts as none.
    auto extent = [](float value) { return value > 0.0f ? value : 0.0f; };
    // Extents are fractions of the image side less half a pixel, so a blur of half a pixel or less
    // on an axis vanishes.
    const float ex = extent(params.axisScale[0] * k - 0.5f / width);
    const float ey = extent(params.axisScale[1] * k - 0.5f / height);
    float dx = cosine * ex, dy = sine * ey;
    // An infinite length or angle would spoil the slope and the radius; zeroing both parts ends in
    // Unchanged.
    if (!std::isfinite(dx) || !std::isfinite(dy)) dx = dy = 0.0f;
    const float lengthX = std::fabs(width * dx), lengthY = std::fabs(height * dy);

    DirectionalBlurPlan plan{DirectionalBlurPath::Unchanged, false, params.tiling & 3, 0, 0.0f, 0};
    constexpr float kNoLength = 1e-5f;
    if (lengthX < kNoLength && lengthY < kNoLength) return plan;

    // Compared as fractions of the sides, not in pixels: over the whole major side the line then
    // drifts by at most one minor side, which the doubled frame of queueUnwrappedPath relies on. A
    // tie goes to the vertical axis.
    plan.horizontal = !(std::fabs(dx) <= std::fabs(dy));
    const uint32_t majorLog2 = plan.horizontal ? log2Width : log2Height;
    const uint32_t minorLog2 = plan.horizontal ? log2Height : log2Width;
    const float length = plan.horizontal ? lengthX : lengthY;
    // Swaps the wrap bits to match the transposed image, so that bit 0 is the minor axis and bit 1
    // the major one: 1 becomes 2.
    if (plan.horizontal) plan.tiling = ((plan.tiling << 1) & 2) | ((plan.tiling >> 1) & 1);
    // The cap keeps the box shorter than the major side: on 256 pixels the radius stops at 127
    // pixels, a box of 255.
    plan.radius = uint32_t(256.0f * std::min(length, float(1u << majorLog2) / 2.0f - 1.0f));

    // Minor pixels per major pixel. On 1024 x 256 with dy / dx = 0.5 the slope is 0.5 x 2^(8 - 10)
    // = 0.125, a shear of 8192. An axis-parallel direction keeps slope 0 and avoids the division
    // by zero.
    if (dx != 0.0f && dy != 0.0f)
        plan.slope = (plan.horizontal ? dy / dx : dx / dy) * std::ldexp(1.0f, int32_t(minorLog2) - int32_t(majorLog2));
    const float shifted = plan.slope * 65536.0f;
    plan.shear = int32_t(std::trunc(shifted + 0.5f));
    const uint32_t magnitude = uint32_t(std::fabs(plan.slope) * 65536.0f + 0.5f);

    // The order of the tests counts: a drift below 1/65536 pixel needs no shear, and a subpixel
    // blur is settled before the wrapping of the minor axis is looked at.
    if (lengthX < kNoLength || lengthY < kNoLength || std::trunc(shifted) == 0.0f) {
        plan.path = DirectionalBlurPath::AxisAligned;
    } else if (plan.radius < kSubpixelRadius) {
        plan.path = DirectionalBlurPath::Subpixel;
    } else if ((plan.tiling & 1) == 0) {
        plan.path = DirectionalBlurPath::Unwrapped;
    } else if (log2Width == log2Height && magnitude == 0x10000 && grey) {
        // On a square image a slope of one moves by whole pixels and is the same along either
        // axis, so this path needs neither interpolation nor a transpose.
        plan.path = DirectionalBlurPath::Diagonal;
    } else {
        plan.path = DirectionalBlurPath::Sheared;
    }
    return plan;
}

namespace {

constexpr AffineMatrix kTransposeMatrix{0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f};
constexpr uint32_t kNoBorder[4] = {};
constexpr uint32_t kUnshearTiling = TilingBit_Bilinear | TilingBit_ClampX;

// Transposes and intermediates take the working format of the node's
// result; the transposed size swaps the axes.
NodeImageRef sameSizeImage(KorvalithHandle_& handle, const TiledImage& like) {
    return {handle, newImage(handle, like.log2Width, like.log2Height, like.format)};
}
NodeImageRef transposedImage(KorvalithHandle_& handle, const TiledImage& like) {
    return {handle, newImage(handle, like.log2Height, like.log2Width, like.format)};
}

// The edge mode is the complement of the node's wrap bits. Box blurs pass only bit 1, the column
// direction; sheared blurs pass bit 0 as well, because their taps also move sideways.
bool queueBlurJob(KorvalithHandle_& handle, const BlurJobSetup& setup, TiledImage& output, TiledImage& source,
                  uint32_t tiling) {
    ImageJob* job = createImageJob(handle, setup.kernel, &output, &source, nullptr, nullptr);
    if (job == nullptr) return false;
    // Words and edge mode have to be in place before the job is queued.
    std::copy(std::begin(setup.words), std::end(setup.words), job->params);
    job->edgeMode = tiling;
    queueImageJob(handle, *job);
    return true;
}

bool queueWordJob(KorvalithHandle_& handle, ImageKernelId id, TiledImage& output, TiledImage& source, uint32_t word0,
                  uint32_t word1) {
    ImageJob* job = createImageJob(handle, id, &output, &source, nullptr, nullptr);
    if (job == nullptr) return false;
    job->params[0] = word0;
    job->params[1] = word1;
    queueImageJob(handle, *job);
    return true;
}

bool queueTranspose(KorvalithHandle_& handle, TiledImage& output, TiledImage& source) {
    return queueJob(handle, kTransposeKernels + formatVariant(source.format), output, source);
}

// A column-blurring step from source into output; with a horizontal major
// axis it runs between a transpose of the source and one of its result.
template <typename Step>
bool alongMajorAxis(KorvalithHandle_& handle, TiledImage& result, TiledImage& source, bool horizontal, Step step) {
    // The step writes an image of its input's orientation. Each later job reads what the one
    // before it wrote, so the order is fixed, and the first failure stops the queueing.
    if (!horizontal) return step(result, source);
    NodeImageRef transposed = transposedImage(handle, source);
    NodeImageRef blurred = transposedImage(handle, source);
    return transposed && blurred && queueTranspose(handle, *transposed, source) && step(*blurred, *transposed) &&
           queueTranspose(handle, result, *blurred);
}

// Shears the diagonals into columns, blurs those, and shears back. The direction words are
// opposite: 1 then 0 for a positive slope, 0 then 1 for a negative one.
bool queueDiagonalPath(KorvalithHandle_& handle, TiledImage& result, TiledImage& source,
                       const DirectionalBlurPlan& plan) {
    const uint32_t variant = formatVariant(result.format);
    NodeImageRef sheared = sameSizeImage(handle, result);
    NodeImageRef blurred = sameSizeImage(handle, result);
    return sheared && blurred &&
           queueWordJob(handle, kShearDiagonalKernels + variant, *sheared, source, plan.slope > 0.0f, 0) &&
           queueBlurJob(handle, boxBlurJob(plan.radius, variant), *blurred, *sheared, ~plan.tiling & 2) &&
           queueWordJob(handle, kShearDiagonalKernels + variant, result, *blurred, plan.slope < 0.0f, 0);
}

// The minor axis wraps here, so sheared lines fit an image of the source's own size. The second
// job undoes the shear and, for a horizontal major axis, also transposes, since source arrives
// transposed and result is not.
bool queueShearedPath(KorvalithHandle_& handle, TiledImage& result, TiledImage& source,
                      const DirectionalBlurPlan& plan) {
    const uint32_t variant = formatVariant(result.format);
    NodeImageRef sheared = sameSizeImage(handle, source);
    // Cut towards zero without the rounding of plan.shear; a slope of 0.5 gives -32768 against a
    // shear of 32768.
    const int32_t back = int32_t(std::trunc(-plan.slope * 65536.0f));
    return sheared &&
           queueBlurJob(handle, shearedBlurJob(plan.radius, plan.shear, variant), *sheared, source, ~plan.tiling) &&
           queueWordJob(handle, kShearKernels + variant, result, *sheared, uint32_t(back), plan.horizontal ? 1 : 0);
}

// The minor axis does not wrap: the sheared blur writes every line that
// meets the image into a frame twice as wide, and one resample un-shears
// (and for a horizontal major axis transposes) it into the result.
bool queueUnwrappedPath(KorvalithHandle_& handle, TiledImage& result, TiledImage& source,
                        const DirectionalBlurPlan& plan) {
    // The doubled frame of a 16384-pixel minor axis would exceed the
    // largest image the engine makes: refused, not allocated.
    if (source.log2Width + 1u > kMaxNodeLog2Size) return false;
    const uint32_t variant = formatVariant(result.format);
    NodeImageRef wide(handle, newImage(handle, source.log2Width + 1, source.log2Height, source.format));
    if (!wide || !queueBlurJob(handle, shearedBlurJob(plan.radius, plan.shear, variant), *wide, source, ~plan.tiling))
        return false;
    // For a horizontal major axis source is already transposed, so its width is the minor side in
    // both cases.
    const float minorSize = float(1u << source.log2Width);
    // slope / 2 cancels the half pixel of a row's centre: -slope (y + 0.5) + slope / 2 = -slope y.
    // A positive slope would lead to negative columns, hence the added side: with 256 columns and
    // slope 0.5, row 100 is read 206 columns to the right.
    const float offset = plan.slope / 2.0f + (std::trunc(plan.slope * 65536.0f) > 0.0f ? minorSize : 0.0f);
    const AffineMatrix unshear = plan.horizontal ? AffineMatrix{-plan.slope, 1.0f, offset, 1.0f, 0.0f, 0.0f}
                                                 : AffineMatrix{1.0f, -plan.slope, offset, 0.0f, 1.0f, 0.0f};
    // Bilinear taps of the frame's last column have a right neighbour of
    // weight 0 that would wrap to a column the blur never writes (a float
    // there may be anything, NaN included): x reads the zero border instead.
    const bool wholePixels = uint32_t(std::fabs(plan.slope) * 65536.0f + 0.5f) == 0x10000;
    // A slope of one lands on whole pixels, so it is read without interpolation or clamping.
    return queueResampleAffine(handle, result, *wide, unshear, wholePixels ? 0u : kUnshearTiling, kNoBorder);
}

// Expects a plan other than Unchanged, which would fall through to the unwrapped path;
// buildDirectionalBlurNode returns before that.
bool queueDirectionalBlur(KorvalithHandle_& handle, TiledImage& result, TiledImage& source,
                          const DirectionalBlurPlan& plan) {
    const uint32_t variant = formatVariant(result.format);
    switch (plan.path) {
    case DirectionalBlurPath::AxisAligned:
        return alongMajorAxis(handle, result, source, plan.horizontal, [&](TiledImage& out, TiledImage& in) {
            return queueBlurJob(handle, boxBlurJob(plan.radius, variant), out, in, ~plan.tiling & 2);
        });
    case DirectionalBlurPath::Subpixel:
        return alongMajorAxis(handle, result, source, plan.horizontal, [&](TiledImage& out, TiledImage& in) {
            return queueBlurJob(handle, shearedBlurJob(plan.radius, plan.shear, variant), out, in, ~plan.tiling);
        });
    case DirectionalBlurPath::Diagonal: return queueDiagonalPath(handle, result, source, plan);
    default: break;
    }
    // The two remaining paths transpose only their input, as their last job turns the result back.
    // The reference is declared outside the branch because along points into it until the jobs are
    // queued.
    NodeImageRef transposed(handle, nullptr);
    TiledImage* along = &source;
    if (plan.horizontal) {
        transposed = transposedImage(handle, source);
        if (!transposed || !queueTranspose(handle, *transposed, source)) return false;
        along = transposed.get();
    }
    if (plan.path == DirectionalBlurPath::Sheared) return queueShearedPath(handle, result, *along, plan);
    return queueUnwrappedPath(handle, result, *along, plan);
}

} // namespace

// Blurs the columns, transposes, blurs the former rows as columns and transposes back. A pass of
// radius 0 still runs, with all its weight on the centre tap.
TiledImage* buildBlurNode(KorvalithContext_&, KorvalithHandle_& handle, NodeEvalFrame& frame) {
    const BlurParams& blur = frame.params->blur;
    NodeImageRef source(handle, fetchNodeInput(handle, frame, 0));
    NodeImageRef result(handle, createNodeOutput(handle, frame));
    if (!source || !result) return nullptr;
    const uint32_t variant = formatVariant(result->format);
    // All intermediates are made before the first blur job is queued, so a failed allocation
    // leaves no partial chain.
    NodeImageRef columns = sameSizeImage(handle, *result);
    NodeImageRef transposed = transposedImage(handle, *result);
    NodeImageRef rows = transposedImage(handle, *result);
    if (!columns || !transposed || !rows) return nullptr;
    // Complemented once for both passes: the vertical one uses bit 1 as it stands, the horizontal
    // one moves bit 0 up to bit 1, because x has become the column direction.
    const uint32_t tiling = ~blur.tiling;
    const BlurJobSetup vertical = boxBlurJob(blurPassRadius(blur.intensity, blur.axisScale[1], result->log2Height), variant);
    const BlurJobSetup horizontal = boxBlurJob(blurPassRadius(blur.intensity, blur.axisScale[0], result->log2Width), variant);
    // Rows are blurred as the columns of the transposed image.
    const bool queued = queueBlurJob(handle, vertical, *columns, *source, tiling & 2) &&
                        queueResampleAffine(handle, *transposed, *columns, kTransposeMatrix, 0, kNoBorder) &&
                        queueBlurJob(handle, horizontal, *rows, *transposed, (tiling << 1) & 2) &&
                        queueResampleAffine(handle, *result, *rows, kTransposeMatrix, 0, kNoBorder);
    return queued ? result.release() : nullptr;
}

TiledImage* buildDirectionalBlurNode(KorvalithContext_&, KorvalithHandle_& handle, NodeEvalFrame& frame) {
    NodeImageRef source(handle, fetchNodeInput(handle, frame, 0));
    if (!source) return nullptr;
    const Log2Size size = nodeLog2Size(*frame.params);
    const bool grey = (formatVariant(nodeImageFormat(*frame.params)) & 2) == 0;
    const DirectionalBlurPlan plan = planDirectionalBlur(frame.params->directionalBlur, size.width, size.height, grey);
    // With no length to blur, the input itself becomes the node's result, and no output image is
    // created.
    if (plan.path == DirectionalBlurPath::Unchanged) return source.release();
    NodeImageRef result(handle, createNodeOutput(handle, frame));
    if (!result || !queueDirectionalBlur(handle, *result, *source, plan)) return nullptr;
    return result.release();
}

} // namespace korvalith::engine
