#include "tests/support/sampling_reference/node_reference.h"

#include "engine/cpu/builders/blur_node.h"
#include "engine/cpu/builders/node_builder_helpers.h"
#include "engine/cpu/builders/transform2d_node.h"
#include "engine/cpu/kernels/resample_kernels.h"
#include "tests/support/sampling_reference/blur_reference.h"
#include "tests/support/sampling_reference/resample_reference.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace korvalith::test {

using namespace engine;

namespace {

using Image = std::unique_ptr<OwnedImage>;

Image imageLike(const TiledImage& like, uint32_t log2Width, uint32_t log2Height) {
    return std::make_unique<OwnedImage>(log2Width, log2Height, like.format);
}
Image copyOf(const TiledImage& source) {
    Image copy = imageLike(source, source.log2Width, source.log2Height);
    std::memcpy(copy->bytes(), source.pixels, copy->size());
    return copy;
}

Image columnBlur(const TiledImage& source, uint32_t radius, uint32_t tiling) {
    Image out = imageLike(source, source.log2Width, source.log2Height);
    const BlurJobWords words = jobWordsOf(boxBlurJob(radius, formatVariant(source.format)), tiling);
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

constexpr AffineMatrix kTranspose{0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f};
constexpr uint32_t kNoBorder[4] = {};

Image shearedBlur(const TiledImage& source, const DirectionalBlurPlan& plan, uint32_t log2Width) {
    Image out = imageLike(source, log2Width, source.log2Height);
    const BlurJobWords words =
        jobWordsOf(shearedBlurJob(plan.radius, plan.shear, formatVariant(source.format)), ~plan.tiling);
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

std::unique_ptr<OwnedImage> referenceBlurNode(const TiledImage& source, const BlurParams& params) {
    const uint32_t tiling = ~params.tiling;
    const Image columns =
        columnBlur(source, blurPassRadius(params.intensity, params.axisScale[1], source.log2Height), tiling & 2);
    const Image flipped = resampled(*columns->get(), source.log2Height, source.log2Width, kTranspose, 0, kNoBorder);
    const Image rows =
        columnBlur(*flipped->get(), blurPassRadius(params.intensity, params.axisScale[0], source.log2Width),
                   (tiling << 1) & 2);
    return resampled(*rows->get(), source.log2Width, source.log2Height, kTranspose, 0, kNoBorder);
}

std::unique_ptr<OwnedImage> referenceDirectionalBlurNode(const TiledImage& source,
                                                         const DirectionalBlurParams& params) {
    const bool grey = (formatVariant(source.format) & 2) == 0;
    const DirectionalBlurPlan plan = planDirectionalBlur(params, source.log2Width, source.log2Height, grey);
    switch (plan.path) {
    case DirectionalBlurPath::Unchanged: return copyOf(source);
    case DirectionalBlurPath::Diagonal: {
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
        return transposed(*blur(*transposed(source)->get())->get());
    }
    default: break;
    }
    const Image flipped = plan.horizontal ? transposed(source) : nullptr;
    const TiledImage& along = plan.horizontal ? *flipped->get() : source;
    if (plan.path == DirectionalBlurPath::Sheared) {
        const Image blurred = shearedBlur(along, plan, along.log2Width);
        Image out = imageLike(source, source.log2Width, source.log2Height);
        referenceShear(*out->get(), *blurred->get(), int32_t(std::trunc(-plan.slope * 65536.0f)), plan.horizontal);
        return out;
    }
    const Image wide = shearedBlur(along, plan, along.log2Width + 1);
    const float offset =
        plan.slope / 2.0f + (std::trunc(plan.slope * 65536.0f) > 0.0f ? float(1u << along.log2Width) : 0.0f);
    const AffineMatrix unshear = plan.horizontal ? AffineMatrix{-plan.slope, 1.0f, offset, 1.0f, 0.0f, 0.0f}
                                                 : AffineMatrix{1.0f, -plan.slope, offset, 0.0f, 1.0f, 0.0f};
    const bool wholePixels = uint32_t(std::fabs(plan.slope) * 65536.0f + 0.5f) == 0x10000;
    return resampled(*wide->get(), source.log2Width, source.log2Height, unshear, wholePixels ? 0 : 5, kNoBorder);
}

std::unique_ptr<OwnedImage> referenceResize(const TiledImage& source, uint32_t log2Width, uint32_t log2Height,
                                            uint32_t edgeWord) {
    Image current = copyOf(source);
    while (current->image().log2Width != log2Width || current->image().log2Height != log2Height) {
        const int32_t dx = int32_t(log2Width) - current->image().log2Width;
        const int32_t dy = int32_t(log2Height) - current->image().log2Height;
        int32_t sx, sy;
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

bool whole(float value) { return std::isfinite(value) && std::trunc(value) == value; }

} // namespace

// The steps of the transform node as written, each job by its reference.
std::unique_ptr<OwnedImage> referenceTransform2DNode(const TiledImage& input, const Transform2DParams& params,
                                                     uint8_t sizeLog2) {
    const uint32_t rw = std::clamp<uint32_t>(sizeLog2 >> 4, 4, 14), rh = std::clamp<uint32_t>(sizeLog2 & 15, 4, 14);
    const TransformMatrix m = transformMatrixOf(params);
    const bool noOffset = params.offset[0] == 0.0f && params.offset[1] == 0.0f;
    const bool permutation =
        noOffset && ((std::fabs(m.m00) == 1 && m.m10 == 0 && m.m01 == 0 && std::fabs(m.m11) == 1) ||
                     (m.m00 == 0 && std::fabs(m.m10) == 1 && std::fabs(m.m01) == 1 && m.m11 == 0));
    const bool identity = permutation && m.m00 == 1 && m.m11 == 1;
    const bool sameSize = (sizeLog2 >> 4) == input.log2Width && (sizeLog2 & 15) == input.log2Height;
    const int32_t given = int16_t(params.filterLevel);
    const bool levelGiven = params.hasFilterLevel != 0;
    if (sameSize && identity && (!levelGiven || given == 0)) return copyOf(input);

    uint32_t tiling = ((params.tiling & 3) ^ 3) | (params.transformFlag ? 4u : 0u);
    uint32_t border[4];
    transformBorderWords(params.background, input.format, border);
    Image source = copyOf(input);
    const uint32_t lw = input.log2Width, lh = input.log2Height;
    auto automatic = [&]() -> std::optional<int32_t> { return automaticMipLevel(m, lw, lh, rw, rh); };
    std::optional<int32_t> level;
    if (permutation) {
        if (levelGiven && given != 0) tiling &= ~3u;
        if (levelGiven) level = given;
        else if (sameSize || (tiling & 4) == 0) level = automatic();
        else {
            const bool swapped = m.m00 == 0;
            const uint32_t tw = swapped ? rh : rw, th = swapped ? rw : rh;
            if (swapped && lw == tw && lh == th) level = automatic();
            else {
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
        const int32_t roomX = lw - std::min(lw, 4u), roomY = lh - std::min(lh, 4u);
        const int32_t k = std::min({wanted, roomX, roomY});
        if (k > 0) source = referenceResize(*source->get(), lw - k, lh - k, tiling | 4);
        if (wanted > roomX || wanted > roomY) {
            for (int32_t i = k; i < wanted; ++i)
                source = resampled(*source->get(), source->image().log2Width, source->image().log2Height,
                                   {i < int32_t(lw) ? 2.0f : 1.0f, 0, 0, 0, i < int32_t(lh) ? 2.0f : 1.0f, 0},
                                   tiling | 4, border);
            shareX = std::ldexp(1.0f, -(std::min<int32_t>(wanted, lw) - std::min<int32_t>({k, wanted, int32_t(lw)})));
            shareY = std::ldexp(1.0f, -(std::min<int32_t>(wanted, lh) - std::min<int32_t>({k, wanted, int32_t(lh)})));
        }
    }
    const AffineMatrix a = transformMapping(m, params.offset, float(source->width()) * shareX,
                                            float(source->height()) * shareY, 1u << rw, 1u << rh);
    if ((tiling & 4) && whole(a.a) && whole(a.b) && whole(a.d) && whole(a.e) && whole((a.a + a.b + 1) / 2 + a.c) &&
        whole((a.d + a.e + 1) / 2 + a.f))
        tiling &= ~4u;
    Image out = imageLike(input, rw, rh);
    if (a.a == 1 && a.b == 0 && a.d == 0 && a.e == 1 && (tiling & 7) == 0) {
        const int32_t shiftX = int32_t(std::floor(double(a.c) + 0.5)), shiftY = int32_t(std::floor(double(a.f) + 0.5));
        if (shiftX % 16 == 0 && shiftY % 16 == 0) {
            referenceShiftPixels(*out->get(), *source->get(), shiftX, shiftY);
            return out;
        }
    }
    referenceResampleAffine(*out->get(), *source->get(), a, tiling, border);
    return out;
}

} // namespace korvalith::test
