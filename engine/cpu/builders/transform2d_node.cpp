// The transform 2D node maps its input through a 2x2 matrix about the
// image centre plus an offset, with tiling or a border colour and nearest
// or bilinear sampling. Before sampling, the source is reduced by a number
// of octaves (the node's level, or one derived from the matrix) so that
// minification does not alias. The builder takes the cheapest exact route:
// the input itself, a power-of-two resize, a whole-tile shift, or an
// affine resample.
#include "engine/cpu/builders/transform2d_node.h"

#include "engine/core/node_eval.h"
#include "engine/cpu/builders/node_builders.h"
#include "engine/cpu/builders/node_image_ref.h"
#include "engine/cpu/cpu_image_jobs.h"
#include "engine/cpu/cpu_images.h"
#include "engine/cpu/kernels/resample_kernels.h"

#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>

namespace korvalith::engine {

namespace {

// Bounds only the automatic choice. A level given by the node is capped in reduceBy by the log2 of
// the source's longer side instead.
constexpr uint32_t kMaxMipLevel = 15;

// The finiteness test comes first because trunc leaves an infinity equal to itself, which would
// otherwise count as whole.
bool isWhole(float value) { return std::isfinite(value) && std::trunc(value) == value; }

// trunc(value) modulo 256; a value beyond 64 bits (or not a number) gives 0.
uint32_t wrappedByte(float value) { return uint32_t(_mm_cvttss_si64(_mm_set_ss(value))) & 255; }

} // namespace

// Measures how many source pixels one output pixel spans and takes the log2 of that span. With an
// identity matrix from 1024 to 256 pixels a side, a and d are 4, the squared footprint is 16,
// steps is about 2048 and the level is 2.
std::optional<uint32_t> automaticMipLevel(const TransformMatrix& m, uint32_t sourceLog2Width,
                                          uint32_t sourceLog2Height, uint32_t resultLog2Width,
                                          uint32_t resultLog2Height) {
    // Matrix entries are in fractions of an image; multiplying by 2^(from - to) turns them into
    // source pixels per output pixel.
    auto scaled = [](float value, uint32_t from, uint32_t to) { return std::ldexp(value, int(from) - int(to)); };
    const float a = scaled(m.m00, sourceLog2Width, resultLog2Width);
    const float b = scaled(m.m01, sourceLog2Width, resultLog2Height);
    const float c = scaled(m.m10, sourceLog2Height, resultLog2Width);
    const float d = scaled(m.m11, sourceLog2Height, resultLog2Height);
    const float footprint = std::max(a * a + b * b, c * c + d * d);
    // Written as a negated comparison so that a NaN footprint is turned away together with 0,
    // before the logarithm is taken.
    if (!(footprint > 0.0f)) return std::nullopt;
    // 512 steps per octave of the squared footprint, rounded; an infinite
    // footprint stops at the largest level.
    const float steps = std::clamp(std::log(footprint) * 1.442695f * 512.0f + 0.5f, -65536.0f, 65536.0f);
    // The footprint is squared, so one level is two of its octaves, or 1024 steps, and adding 512
    // rounds to the nearest level. A footprint of 8 gives 1536 steps and level 2, while 1535 steps
    // give level 1.
    const int32_t level = (int32_t(steps) + 512) >> 10;
    // Magnification makes the level negative, and it ends up as 0 here.
    return uint32_t(std::clamp<int32_t>(level, 0, kMaxMipLevel));
}

// Expands M (output - 0.5) + 0.5 + offset into a linear part and a constant, then scales from
// fractions to pixels. For an identity matrix with offset 0.25 and 256 pixels on both sides, a is
// 1 and c is 256 x (0.25 + 0.5 - 0.5) = 64.
AffineMatrix transformMapping(const TransformMatrix& m, const float (&offset)[2], float sw, float sh,
                              uint32_t resultWidth, uint32_t resultHeight) {
    const float width = float(resultWidth), height = float(resultHeight);
    return {sw * m.m00 / width,
            sw * m.m01 / height,
            sw * (offset[0] + 0.5f - (m.m00 + m.m01) / 2.0f),
            sh * m.m10 / width,
            sh * m.m11 / height,
            sh * (offset[1] + 0.5f - (m.m10 + m.m11) / 2.0f)};
}

// Words that a format does not use stay 0, since all four are cleared first.
void transformBorderWords(const float (&color)[4], uint32_t format, uint32_t (&words)[4]) {
    std::fill(std::begin(words), std::end(words), 0u);
    switch (formatCode(format)) {
    case ImageFormat_L16: {
        // The comparison sends NaN to 0 as well as negative values, so the float to integer
        // conversion below stays in range. A grey of 0.5 gives q = 16383.
        const float grey = color[0] > 0.0f ? std::min(color[0], 1.0f) : 0.0f;
        const auto q = uint32_t(grey * 32767.0f);
        words[0] = q | q << 16;
        break;
    }
    case ImageFormat_Rgba8:
        // Unlike the grey case there is no clamp: a channel of 1.5 becomes 382 and is stored as
        // 126.
        for (uint32_t c = 0; c < 4; ++c) words[0] |= wrappedByte(color[c] * 255.0f) << (8 * c);
        break;
    case ImageFormat_L32F: words[0] = std::bit_cast<uint32_t>(color[0]); break;
    default:
        for (uint32_t c = 0; c < 4; ++c) words[c] = std::bit_cast<uint32_t>(color[c]);
        break;
    }
}

namespace {

struct TransformShape {
    TransformMatrix matrix;
    bool permutation; // no offset, and M a signed permutation
    // Requiring m00 to be 1 also rules out the axis swaps, where it is 0.
    bool identity;
};

// The comparisons are exact, so a quarter turn whose zeros carry rounding error is not a
// permutation and takes the general route.
TransformShape shapeOf(const Transform2DParams& params) {
    const TransformMatrix m = transformMatrixOf(params);
    const bool noOffset = params.offset[0] == 0.0f && params.offset[1] == 0.0f;
    const bool mirrors = std::fabs(m.m00) == 1.0f && m.m10 == 0.0f && m.m01 == 0.0f && std::fabs(m.m11) == 1.0f;
    const bool swaps = m.m00 == 0.0f && std::fabs(m.m10) == 1.0f && std::fabs(m.m01) == 1.0f && m.m11 == 0.0f;
    const bool permutation = noOffset && (mirrors || swaps);
    return {m, permutation, permutation && m.m00 == 1.0f && m.m11 == 1.0f};
}

// The image the final mapping reads and the share of it the reduced
// content fills on each axis.
struct Reached {
    explicit Reached(KorvalithHandle_& handle) : image(handle, nullptr) {}
    NodeImageRef image;
    // Fall below 1 when reduceBy has shrunk the content inside an image that keeps its size. The
    // mapping must then read only that part, which starts at pixel (0, 0).
    float shareX = 1.0f, shareY = 1.0f;
};

// Runs one transform: convert the source's format, reduce or resize it, then queue the final
// mapping into the result. An object serves for a single build(), which gives the result's
// reference away on success.
class TransformBuilder {
public:
    // Both references must hold an image. The body reads result_ because the parameter has already
    // been moved from.
    TransformBuilder(KorvalithHandle_& handle, const NodeParams& params, NodeImageRef source, NodeImageRef result)
        : handle_(handle), params_(params), transform_(params.transform2D), shape_(shapeOf(params.transform2D)),
          source_(std::move(source)), result_(std::move(result)) {
        // The node's two low bits have the opposite sense to those of the jobs, so a node value of
        // 3 becomes 0 and 0 becomes 3.
        tiling_ = (transform_.tiling & 3) ^ 3;
        if (transform_.transformFlag != 0) tiling_ |= TilingBit_Bilinear;
        transformBorderWords(transform_.background, result_->format, border_);
    }

    TiledImage* build() {
        // Conversion has to come first: the intermediates are created in the result's format and
        // the border words are already encoded for it.
        if (source_->format != result_->format && !convertSource()) return nullptr;
        Reached reached(handle_);
        if (!reduce(reached)) return nullptr;
        if (reached.image.get() == result_.get()) return result_.release(); // the identity resize
        return queueMapping(reached) ? result_.release() : nullptr;
    }

private:
    // The level is read as a signed 16-bit number, and reduceBy treats a negative one as no
    // reduction.
    int32_t givenLevel() const { return transform_.hasFilterLevel ? int16_t(transform_.filterLevel) : 0; }
    bool sameSize() const {
        return log2WidthOf(params_) == source_->log2Width && log2HeightOf(params_) == source_->log2Height;
    }

    bool convertSource() {
        NodeImageRef converted(handle_, newImage(handle_, source_->log2Width, source_->log2Height, result_->format));
        if (!converted || !convertImage(handle_, *converted, *source_)) return false;
        source_ = std::move(converted);
        return true;
    }

    // An empty answer, from a degenerate matrix, makes reduceBy keep the source at full size.
    std::optional<uint32_t> automaticLevel() const {
        return automaticMipLevel(shape_.matrix, source_->log2Width, source_->log2Height, result_->log2Width,
                                 result_->log2Height);
    }

    // Chooses the level and reduces the source by it, or resizes a
    // permutation's source straight to the size it is read at.
    bool reduce(Reached& reached) {
        const bool levelGiven = transform_.hasFilterLevel != 0;
        // The conditional has type optional<uint32_t>, so a negative given level passes through
        // unsigned and becomes negative again in reduceBy's signed parameter.
        if (!shape_.permutation) return reduceBy(levelGiven ? givenLevel() : automaticLevel(), reached);
        // This changes the member, so both the reduction and the final mapping run without the
        // clamp bits. It must happen before reduceBy is called.
        if (levelGiven && givenLevel() != 0) tiling_ &= ~uint32_t(TilingBit_ClampX | TilingBit_ClampY);
        if (levelGiven) return reduceBy(givenLevel(), reached);
        if (sameSize() || (tiling_ & TilingBit_Bilinear) == 0) return reduceBy(automaticLevel(), reached);
        const bool swapped = shape_.matrix.m00 == 0.0f;
        // With swapped axes the intermediate is sized in the source's orientation. A 512 x 256
        // result is read from a 256 x 512 image, so the mapping steps exactly one pixel and needs
        // no filtering.
        const uint32_t targetWidth = swapped ? result_->log2Height : result_->log2Width;
        const uint32_t targetHeight = swapped ? result_->log2Width : result_->log2Height;
        // The source already has the size it will be read at. Its footprint is 1, the automatic
        // level is 0, and reduceBy just passes the source on.
        if (swapped && source_->log2Width == targetWidth && source_->log2Height == targetHeight)
            return reduceBy(automaticLevel(), reached);
        // An identity resizes straight into the result, which build() recognises by its pointer;
        // the extra reference is there because result_ keeps its own. Mirrors and swaps still need
        // the mapping, so they get an intermediate.
        reached.image = shape_.identity ? NodeImageRef(handle_, retained(result_.get()))
                                        : NodeImageRef(handle_, newImage(handle_, targetWidth, targetHeight,
                                                                         result_->format));
        return reached.image && resizeImage(handle_, *reached.image, *source_, tiling_);
    }

    TiledImage* retained(TiledImage* image) {
        retainImage(*image);
        return image;
    }

    // Halves the source while both sides stay at 16 pixels or more, then
    // halves its content in place for the levels beyond.
    bool reduceBy(std::optional<int32_t> level, Reached& reached) {
        const int32_t lw = source_->log2Width, lh = source_->log2Height;
        // Past the log2 of the longer side the content is a single pixel, so further levels would
        // change nothing.
        const int32_t wanted = level ? std::min(*level, std::max(lw, lh)) : 0;
        reached.image = NodeImageRef(handle_, retained(source_.get()));
        if (wanted <= 0) return true;
        // Halvings each axis allows before it reaches 16 pixels; the inner minimum keeps this at 0
        // for smaller sides.
        const int32_t roomX = lw - std::min(lw, 4), roomY = lh - std::min(lh, 4);
        // Both axes are halved together, so the shorter side sets the limit. A 1024 x 64 source at
        // level 5 has room for 6 and 2, so it is resized twice to 256 x 16 and three levels
        // remain.
        const int32_t halvings = std::min({wanted, roomX, roomY});
        if (halvings > 0) {
            NodeImageRef halved(handle_, newImage(handle_, lw - halvings, lh - halvings, result_->format));
            if (!halved || !resizeImage(handle_, *halved, *source_, tiling_ | TilingBit_Bilinear)) return false;
            reached.image = std::move(halved);
        }
        if (wanted <= roomX && wanted <= roomY) return true;
        for (int32_t i = halvings; i < wanted; ++i) {
            NodeImageRef next(handle_, newImage(handle_, reached.image->log2Width, reached.image->log2Height,
                                                result_->format));
            // Reading at twice the output position packs the content into the half next to the
            // origin. An axis whose content is already one pixel keeps a scale of 1.
            const AffineMatrix halve{i < lw ? 2.0f : 1.0f, 0.0f, 0.0f, 0.0f, i < lh ? 2.0f : 1.0f, 0.0f};
            if (!next || !queueResampleAffine(handle_, *next, *reached.image, halve, tiling_ | TilingBit_Bilinear, border_))
                return false;
            reached.image = std::move(next);
        }
        // Counts only the halvings done in place. In the 1024 x 64 example each share is 2^-(5 -
        // 2) = 1/8, leaving 32 x 2 pixels of content in the 256 x 16 image.
        reached.shareX = std::ldexp(1.0f, -(std::min(wanted, lw) - std::min({halvings, wanted, lw})));
        reached.shareY = std::ldexp(1.0f, -(std::min(wanted, lh) - std::min({halvings, wanted, lh})));
        return true;
    }

    bool queueMapping(const Reached& reached) {
        const TiledImage& image = *reached.image;
        const AffineMatrix mapping =
            transformMapping(shape_.matrix, transform_.offset, float(1u << image.log2Width) * reached.shareX,
                             float(1u << image.log2Height) * reached.shareY, 1u << result_->log2Width,
                             1u << result_->log2Height);
        // A local copy, so dropping the filter here leaves tiling_ as it was. An offset of 64
        // whole pixels passes the test below, whereas half a pixel gives 1.5 and keeps bilinear
        // sampling.
        uint32_t tiling = tiling_;
        // Bilinear taps at whole pixel positions read one pixel exactly.
        if ((tiling & TilingBit_Bilinear) && isWhole(mapping.a) && isWhole(mapping.b) && isWhole(mapping.d) &&
            isWhole(mapping.e) && isWhole((mapping.a + mapping.b + 1.0f) / 2.0f + mapping.c) &&
            isWhole((mapping.d + mapping.e + 1.0f) / 2.0f + mapping.f))
            tiling &= ~uint32_t(TilingBit_Bilinear);
        // A shift job is given neither tiling bits nor a border, so this route needs unit steps
        // and all three low tiling bits clear.
        if (mapping.a == 1.0f && mapping.b == 0.0f && mapping.d == 0.0f && mapping.e == 1.0f && (tiling & 7) == 0) {
            // The pixel nearest sampling reads for output (0, 0): the
            // integer part of c + 1/2 in the resample's own fixed point.
            const auto shiftX = int32_t((toFixed32x32(mapping.c) + (int64_t(1) << 31)) >> 32);
            const auto shiftY = int32_t((toFixed32x32(mapping.f) + (int64_t(1) << 31)) >> 32);
            // Tiles are 16 pixels a side. The mask also works for negative shifts: -32 passes and
            // -8 does not.
            if ((shiftX & 15) == 0 && (shiftY & 15) == 0) return queueShift(*reached.image, shiftX, shiftY);
        }
        return queueResampleAffine(handle_, *result_, *reached.image, mapping, tiling, border_);
    }

    bool queueShift(TiledImage& image, int32_t shiftX, int32_t shiftY) {
        ImageJob* job = createImageJob(handle_, kShiftTilesKernels + formatVariant(image.format), result_.get(),
                                       &image, nullptr, nullptr);
        if (job == nullptr) return false;
        // Negative shifts are stored in two's complement.
        job->params[kShiftOffsetXWord] = uint32_t(shiftX);
        job->params[kShiftOffsetYWord] = uint32_t(shiftY);
        queueImageJob(handle_, *job);
        return true;
    }

    KorvalithHandle_& handle_;
    const NodeParams& params_;
    const Transform2DParams& transform_;
    TransformShape shape_;
    NodeImageRef source_;
    NodeImageRef result_;
    // Set up in the jobs' sense by the constructor; reduce() may still clear the clamp bits.
    uint32_t tiling_;
    uint32_t border_[4];
};

} // namespace

TiledImage* buildTransform2DNode(KorvalithContext_&, KorvalithHandle_& handle, NodeEvalFrame& frame) {
    const NodeParams& params = *frame.params;
    TiledImage* input = nodeInputImage(frame, 0);
    if (input == nullptr) return nullptr;
    // This reference belongs to source. On the shortcut below it passes to the caller as the
    // node's own image.
    retainImage(*input);
    NodeImageRef source(handle, input);
    const TransformShape shape = shapeOf(params.transform2D);
    const bool sameSize = log2WidthOf(params) == input->log2Width && log2HeightOf(params) == input->log2Height;
    const bool noLevel = params.transform2D.hasFilterLevel == 0 || params.transform2D.filterLevel == 0;
    // Tested before any output is created, so an unchanged input costs no image and no job. A
    // given level of 0 counts as no level.
    if (sameSize && shape.identity && input->format == nodeImageFormat(params) && noLevel) return source.release();
    NodeImageRef result(handle, createNodeOutput(handle, frame));
    if (!result) return nullptr;
    return TransformBuilder(handle, params, std::move(source), std::move(result)).build();
}

// Tracks each level's nominal size apart from its real one, because images stop at 16 pixels while
// the content goes on halving.
uint32_t buildMipChain(KorvalithContext_&, KorvalithHandle_& handle, TiledImage** levels, uint32_t count) {
    const TiledImage& top = *levels[0];
    // A 1024 x 256 source with count 5 gives min(10, 4) = 4 levels. With count 0 none are made,
    // though levels[0] must still point to an image.
    const uint32_t levelCount = std::min<uint32_t>(std::max(top.log2Width, top.log2Height), count == 0 ? 0 : count - 1);
    // Virtual log2 sizes: what the level would measure without the 16-pixel
    // floor of images.
    int32_t virtualWidth = top.log2Width, virtualHeight = top.log2Height;
    uint32_t made = 0;
    for (uint32_t level = 1; level <= levelCount; ++level) {
        TiledImage& previous = *levels[level - 1];
        const int32_t nextWidth = std::max(virtualWidth - 1, 0), nextHeight = std::max(virtualHeight - 1, 0);
        NodeImageRef next(handle, newImage(handle, uint32_t(std::max(nextWidth, 4)), uint32_t(std::max(nextHeight, 4)),
                                           formatCode(top.format)));
        if (!next) break;
        bool queued;
        // Holds only when both real sides halve; once either axis is at the floor, the two-pass
        // route handles both.
        if (next->log2Width + 1u == previous.log2Width && next->log2Height + 1u == previous.log2Height) {
            queued = resizeImage(handle, *next, previous, kNodeInputEdgeWord);
        } else {
            // Squeeze the previous content to the level's share of the
            // image, then spread it over the whole level.
            const int32_t wideX = virtualWidth > 0 ? 1 : 0, wideY = virtualHeight > 0 ? 1 : 0;
            // From a 16-pixel side with virtual log2 size 3, the squeeze factor is 2^(4 + 1 - 3) =
            // 4, leaving 4 pixels, and the spread factor is 1/4, stretching them over 16 again. At
            // virtual size 0 the extra halving is left out and the content stays one pixel.
            const float shrinkX = std::ldexp(1.0f, int32_t(previous.log2Width) + wideX - virtualWidth);
            const float shrinkY = std::ldexp(1.0f, int32_t(previous.log2Height) + wideY - virtualHeight);
            const float spreadX = std::ldexp(1.0f, -(int32_t(next->log2Width) + wideX - virtualWidth));
            const float spreadY = std::ldexp(1.0f, -(int32_t(next->log2Height) + wideY - virtualHeight));
            const uint32_t noBorder[4] = {};
            // With clamping, the squeeze fills the scratch image beyond its content with edge
            // pixels, which the spread's taps at the far edge can then read.
            constexpr uint32_t kClampBilinear = TilingBit_ClampX | TilingBit_ClampY | TilingBit_Bilinear;
            NodeImageRef scratch(handle, newImage(handle, next->log2Width, next->log2Height, formatCode(top.format)));
            queued = scratch &&
                     queueResampleAffine(handle, *scratch, previous, {shrinkX, 0, 0, 0, shrinkY, 0}, kClampBilinear,
                                         noBorder) &&
                     queueResampleAffine(handle, *next, *scratch, {spreadX, 0, 0, 0, spreadY, 0}, kClampBilinear,
                                         noBorder);
        }
        // Levels finished so far stay valid for the caller, and entries after them are not
        // written.
        if (!queued) break;
        // The caller now owns this reference, and the next pass reads the image as its previous
        // level.
        levels[level] = next.release();
        ++made;
        virtualWidth = nextWidth;
        virtualHeight = nextHeight;
    }
    // Reached after an early break too, since jobs for the levels already made may still be
    // pending.
    finishImageJobs(handle);
    return made;
}

} // namespace korvalith::engine
