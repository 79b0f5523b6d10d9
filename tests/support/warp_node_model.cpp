#include "tests/support/warp_node_model.h"

#include "engine/cpu/builders/node_builder_helpers.h"
#include "engine/cpu/builders/warp_nodes.h" // FilterJob
#include "engine/cpu/kernels/colour/colour_reference.h"
#include "engine/cpu/kernels/colour/lookup_kernels.h"
#include "engine/cpu/kernels/distance/distance_field_kernels.h"
#include "engine/cpu/kernels/neighbourhood/neighbourhood_kernels.h"
#include "engine/cpu/kernels/warp/warp_kernels.h"
#include "tests/support/band_invariance.h"

#include <bit>
#include <cstring>

namespace korvalith::testing {

namespace {

using namespace engine;
using test::OwnedImage;

// The reference of a kernel id's kind.
ImageKernelFn referenceOf(ImageKernelId kernel) {
    switch (kernel >> 8) {
    case ImageKernelKind_Emboss: return embossReferenceKernel;
    case ImageKernelKind_NormalMap: return normalMapReferenceKernel;
    case ImageKernelKind_Sharpen: return sharpenReferenceKernel;
    case ImageKernelKind_Warp: return warpReferenceKernel;
    case ImageKernelKind_DirectionalWarp: return directionalWarpReferenceKernel;
    case ImageKernelKind_SlopeBlur: return slopeBlurReferenceKernel;
    case ImageKernelKind_AxisLookup: return axisLookupReferenceKernel;
    case ImageKernelKind_DistanceField: return distanceFieldReferenceKernel;
    default: return gradientMapReferenceKernel; // the grey expansion of kind 7
    }
}

ModelImage runReference(const FilterJob& job, const JobImageShape& output, const OwnedImage& input1,
                        const OwnedImage* input2 = nullptr) {
    KernelJobSetup setup(job.kernel, output);
    setup.inputs = {&input1, input2, nullptr};
    setup.words.assign(std::begin(job.words), std::end(job.words));
    setup.tilingWord = job.tiling;
    setup.kernelOverride = referenceOf(job.kernel);
    const std::vector<uint8_t> bytes = runKernelJobInline(setup);
    auto result = std::make_unique<OwnedImage>(output.log2Width, output.log2Height, output.format);
    std::memcpy(result->bytes(), bytes.data(), bytes.size());
    return result;
}

bool isFloatFormat(uint8_t format) { return (test::workingFormatSlot(format) & 1) != 0; }
uint8_t greyFormatOf(uint8_t format) { return isFloatFormat(format) ? ImageFormat_L32F : ImageFormat_L16; }

struct NodeShape {
    uint8_t format;
    Log2Size size;
    JobImageShape output() const { return {size.width, size.height, format}; }
};

// A job of one input in the result's format and a grey second input.
ModelImage withGreySecond(const FilterJob& job, const NodeShape& node, const OwnedImage* first, const OwnedImage* second,
                          uint8_t secondFormat) {
    if (first == nullptr || second == nullptr) return nullptr;
    const ModelImage image = modelConvert(*first, node.format), grey = modelConvert(*second, secondFormat);
    return runReference(job, node.output(), *image, grey.get());
}

// --- Job words, from the definitions of the nodes -------------------------
// v is the result's working format slot, float a result in L32F or RGBA32F;
// tiling words are the node's tiling inverted. Powers of two are exact, so
// only the order of the other factors matters: the definitions' order.

uint32_t wordOf(float value) { return std::bit_cast<uint32_t>(value); }
float twoTo(int32_t exponent) { return std::ldexp(1.0f, exponent); }
// 2 pi a as (a x 2) x 3.1415927, the angle of a turn count.
float radiansOf(float turns) { return (turns * 2.0f) * 3.1415927f; }

FilterJob jobFor(ImageKernelId family, uint8_t format, uint32_t nodeTiling) {
    return {ImageKernelId(family + test::workingFormatSlot(format)), {}, ~nodeTiling};
}

// Kind 16: words 0 and 1 the factors 2^(l_r + l_0) x (scale x intensity),
// the intensity map and the first input both of the node's size, times
// 2^-19 for integer results; word 2 the warp mode.
FilterJob warpJob(const NodeParams& params, uint8_t format, Log2Size size) {
    const WarpParams& warp = params.warp;
    const float unit = isFloatFormat(format) ? 1.0f : twoTo(-19);
    const auto factor = [&](uint32_t log2, float scale) {
        return wordOf(twoTo(int32_t(2 * log2)) * (scale * warp.intensity) * unit);
    };
    FilterJob job = jobFor(kWarpKernels, format, warp.tiling);
    job.words[0] = factor(size.width, warp.axisScale[0]);
    job.words[1] = factor(size.height, warp.axisScale[1]);
    job.words[2] = warp.warpMode;
    return job;
}

// Kind 20: k = 0.335 (float) or 1.5894572e-6; word 0 = 2^l_0 x k x 2^l_r x
// (scale x intensity) per axis; words 2, 3 the cosine and sine of the angle.
FilterJob slopeBlurJob(const NodeParams& params, uint8_t format, Log2Size size) {
    const SlopeBlurParams& blur = params.slopeBlur;
    const float k = isFloatFormat(format) ? 0.335f : 1.5894572e-6f;
    const auto factor = [&](uint32_t log2, float scale) {
        return wordOf(twoTo(int32_t(2 * log2)) * k * (scale * blur.intensity));
    };
    FilterJob job = jobFor(kSlopeBlurKernels, format, blur.tiling);
    job.words[0] = factor(size.width, blur.axisScale[0]);
    job.words[1] = factor(size.height, blur.axisScale[1]);
    job.words[2] = wordOf(std::cos(radiansOf(blur.angle)));
    job.words[3] = wordOf(std::sin(radiansOf(blur.angle)));
    return job;
}

// Kind 17: word 0 = cos x intensity x xscale x 2^lw x 256, word 1 =
// intensity x sin x yscale x 2^lh x 256; word 2 the mode, word 3 the bias.
FilterJob directionalWarpJob(const NodeParams& params, uint8_t format, Log2Size size) {
    const DirectionalWarpParams& warp = params.directionalWarp;
    const float angle = radiansOf(warp.angle);
    FilterJob job = jobFor(kDirectionalWarpKernels, format, warp.tiling);
    job.words[0] = wordOf(std::cos(angle) * warp.intensity * warp.axisScale[0] * twoTo(int32_t(size.width) + 8));
    job.words[1] = wordOf(warp.intensity * std::sin(angle) * warp.axisScale[1] * twoTo(int32_t(size.height) + 8));
    job.words[2] = warp.warpMode;
    job.words[3] = wordOf(warp.warpValue);
    return job;
}

// trunc(F(v) + 0.5) with F the floor below 2^23 in magnitude (above it a
// float is whole); out of range or NaN, the conversion's 0x80000000.
int32_t flooredRound(float value) {
    const double floored = std::fabs(value) < 8388608.0f ? std::floor(double(value)) : double(value);
    const double rounded = std::trunc(double(float(floored) + 0.5f));
    return rounded >= -2147483648.0 && rounded < 2147483648.0 ? int32_t(rounded) : INT32_MIN;
}

// A colour channel as a byte: 0 below 0 (and NaN), 255 above 1, else
// trunc(c x 255 + 0.5).
uint32_t channelByte(float c) {
    if (!(c >= 0.0f)) return 0;
    return c > 1.0f ? 255 : uint32_t(c * 255.0f + 0.5f);
}

// Kind 2, from dx = xscale x intensity x cos x 2^(lw_r - 8) and dy likewise.
FilterJob embossJob(const NodeParams& params, uint8_t format, Log2Size height) {
    const EmbossParams& emboss = params.emboss;
    const float angle = radiansOf(emboss.lightAngle);
    const float dx = emboss.axisScale[0] * emboss.intensity * std::cos(angle) * twoTo(int32_t(height.width) - 8);
    const float dy = emboss.axisScale[1] * emboss.intensity * std::sin(angle) * twoTo(int32_t(height.height) - 8);
    FilterJob job = jobFor(kEmbossKernels, format, emboss.tiling);
    uint32_t* w = job.words;
    switch (test::workingFormatSlot(format)) {
    case FormatVariant_L16: {
        // The unit light direction; a light of no length has none (0).
        const float n = std::sqrt(dx * dx + dy * dy);
        const auto half = [&](float d) { return n > 0.0f ? (uint32_t(flooredRound(d / n * 32767.0f)) & 0xFFFF) : 0u; };
        w[0] = half(dx) | half(dx) << 16;
        w[1] = half(dy) | half(dy) << 16;
        w[2] = wordOf(emboss.highlightColor[0] * n * 2.0f);
        w[3] = wordOf((1.0f - emboss.shadowColor[0]) * n * 2.0f);
        break;
    }
    case FormatVariant_Rgba8:
        w[0] = uint32_t(flooredRound(256.0f * dx));
        w[1] = uint32_t(flooredRound(256.0f * dy));
        for (uint32_t c = 0; c < 3; ++c) {
            w[2] |= channelByte(emboss.highlightColor[c]) << (8 * c);
            w[3] |= (255 - channelByte(emboss.shadowColor[c])) << (8 * c);
        }
        break;
    case FormatVariant_L32F:
        w[0] = wordOf(dx);
        w[1] = wordOf(dy);
        w[2] = wordOf(emboss.highlightColor[0]);
        w[3] = wordOf(1.0f - emboss.shadowColor[0]);
        break;
    default:
        for (uint32_t c = 0; c < 4; ++c) w[c] = wordOf(emboss.highlightColor[c]);
        for (uint32_t c = 0; c < 3; ++c) w[4 + c] = wordOf(1.0f - emboss.shadowColor[c]);
        w[8] = wordOf(dx);
        w[9] = wordOf(dy);
        w[10] = bitDepthOf(params) == BitDepth_16 ? 1 : 0;
        break;
    }
    return job;
}

// Kind 19; none for an intensity of 0, whose result is its input.
FilterJob sharpenJob(const NodeParams& params, uint8_t format) {
    const SharpenParams& sharpen = params.sharpen;
    if (sharpen.intensity == 0.0f) return {kNoImageKernel, {}, 0};
    const float sx = sharpen.axisScale[0] * sharpen.intensity, sy = sharpen.axisScale[1] * sharpen.intensity;
    FilterJob job = jobFor(kSharpenKernels, format, sharpen.tiling);
    const uint32_t slot = test::workingFormatSlot(format);
    if (slot == FormatVariant_Rgba8) {
        // trunc(s x 4 x 32767 + 0.5), shifted right until it fits 15 bits.
        const auto split = [](float s, uint32_t& mantissa, uint32_t& shift) {
            const double value = std::trunc(double(s * 4.0f * 32767.0f + 0.5f));
            const uint32_t f = value >= -2147483648.0 && value < 2147483648.0 ? uint32_t(int32_t(value)) : 0x80000000u;
            uint32_t bits = 0;
            for (uint32_t v = f | 1; v != 0; v >>= 1) ++bits;
            shift = bits > 15 ? bits - 15 : 0;
            mantissa = uint32_t(int32_t(f) >> shift) & 0xFFFF;
        };
        uint32_t mx, my, shiftX, shiftY;
        split(sx, mx, shiftX);
        split(sy, my, shiftY);
        job.words[0] = mx | my << 16;
        job.words[1] = shiftX | shiftY << 16;
        job.words[2] = sharpen.alphaFlag != 0 ? 0xFF000000 : 0;
        return job;
    }
    job.words[0] = wordOf(2.0f * sx);
    job.words[1] = wordOf(2.0f * sy);
    job.words[2] = slot == FormatVariant_Rgba32F && bitDepthOf(params) == BitDepth_16 ? 1 : 0;
    job.words[7] = sharpen.alphaFlag != 0 ? 0xFFFFFFFF : 0;
    return job;
}

// Kind 13, slot 0 (L16 height) or 1 (L32F height).
FilterJob normalMapJob(const NodeParams& params, uint8_t format, Log2Size height) {
    const NormalMapParams& normal = params.normalMap;
    const bool floatHeight = isFloatFormat(format);
    FilterJob job{ImageKernelId(kNormalMapKernels + (floatHeight ? 1 : 0)), {}, ~normal.tiling};
    const float bx = twoTo(int32_t(height.width)) * normal.axisScale[0] / 256.0f;
    float by = twoTo(int32_t(height.height)) * normal.axisScale[1] / 256.0f;
    if (normal.flipY != 0 && normal.flipYSet != 0) by = -by;
    if (floatHeight) {
        job.words[0] = wordOf(-bx * normal.intensity);
        job.words[1] = wordOf(-by * normal.intensity);
        job.words[4] = normal.heightToAlpha != 0 ? 0xFFFFFFFF : 0;
    } else {
        const float c = -(normal.intensity * 3.0518509e-5f);
        job.words[0] = wordOf(bx * c);
        job.words[1] = wordOf(by * c);
        const uint32_t q = normal.heightToAlpha != 0 ? 0 : 32767;
        job.words[4] = q | q << 16;
    }
    job.words[2] = wordOf(128.5f);
    job.words[3] = wordOf(127.0f);
    return job;
}

// Kind 26: the axis flag, the offset value, the selector bits.
FilterJob axisLookupJob(const NodeParams& params, uint8_t format) {
    const AxisLookupParams& lookup = params.axisLookup;
    FilterJob job{ImageKernelId(kAxisLookupKernels + test::workingFormatSlot(format)), {}, 0};
    job.words[0] = lookup.lookupAxis;
    job.words[1] = wordOf(lookup.lookupPosition);
    job.words[2] = lookup.lookupFlag;
    return job;
}

ModelImage modelDistance(const NodeParams& params, const NodeShape& node, const OwnedImage* first,
                         const OwnedImage* colour) {
    if (first == nullptr) return nullptr;
    const ModelImage grey = modelConvert(*first, greyFormatOf(node.format));
    // Words shared by every pass: tiling XOR 3, 256 / (scale x 2^l) per axis
    // (a zero scale as 1e-4), the distance, the flag word and the mode; the
    // step index in word 1.
    const DistanceParams& distance = params.distance;
    const auto weight = [](float scale, uint32_t log2) {
        return wordOf(256.0f / ((scale == 0.0f ? 1e-4f : scale) * twoTo(int32_t(log2))));
    };
    const uint32_t words[7] = {(distance.tiling & 3) ^ 3,
                               0,
                               weight(distance.axisScale[0], node.size.width),
                               weight(distance.axisScale[1], node.size.height),
                               wordOf(distance.distance),
                               distance.distanceFlag,
                               distance.distanceMode};
    const auto passJob = [&](ImageKernelId kernel, uint32_t step) {
        FilterJob job{kernel, {}, 0};
        std::copy(std::begin(words), std::end(words), job.words);
        job.words[1] = step;
        return job;
    };
    const JobImageShape seedShape{node.size.width, node.size.height, ImageFormat_Rgba8};
    ModelImage seeds = runReference(passJob(kDistanceSeedKernel, 1), seedShape, *grey);
    const uint32_t count = std::max(node.size.width, node.size.height);
    for (uint32_t step = 2; step < count; ++step) seeds = runReference(passJob(kDistanceStepKernel, step), seedShape, *seeds);
    if (params.distance.hasSecondInput != 0 && colour != nullptr) {
        const ModelImage converted = modelConvert(*colour, node.format);
        return runReference(passJob(kDistanceColorKernels + test::workingFormatSlot(node.format), count), node.output(), *seeds,
                            converted.get());
    }
    const uint8_t greyOut = greyFormatOf(node.format);
    ModelImage falloff = runReference(passJob(isFloatFormat(node.format) ? kDistanceOutputL32FKernel : kDistanceOutputL16Kernel, count),
                                      {node.size.width, node.size.height, greyOut}, *seeds);
    if (greyOut == node.format) return falloff;
    if (isFloatFormat(node.format)) return modelConvert(*falloff, node.format);
    return runReference({kExpandGreyKernel, {}, 0}, node.output(), *falloff);
}

} // namespace

ModelImage modelWarpNode(const NodeParams& params, const std::vector<const OwnedImage*>& inputs) {
    const auto input = [&](size_t i) { return i < inputs.size() ? inputs[i] : nullptr; };
    const NodeShape node{nodeImageFormat(params), nodeLog2Size(params)};
    const uint8_t grey = greyFormatOf(node.format);
    switch (binary::kindPair(params.kind)) {
    case binary::FilterKind_Warp:
        if (params.warp.intensity == 0.0f) return input(0) != nullptr ? modelConvert(*input(0), node.format) : nullptr;
        return withGreySecond(warpJob(params, node.format, node.size), node, input(0), input(1), grey);
    case binary::FilterKind_SlopeBlur:
        return withGreySecond(slopeBlurJob(params, node.format, node.size), node, input(0), input(1), grey);
    case binary::FilterKind_Emboss:
        return withGreySecond(embossJob(params, node.format, node.size), node, input(0), input(1), grey);
    case binary::FilterKind_DirectionalWarp:
        return withGreySecond(directionalWarpJob(params, node.format, node.size), node, input(0), input(1),
                              ImageFormat_L32F);
    case binary::FilterKind_Sharpen: {
        if (input(0) == nullptr) return nullptr;
        ModelImage image = modelConvert(*input(0), node.format);
        const FilterJob job = sharpenJob(params, node.format);
        return job.kernel == kNoImageKernel ? std::move(image) : runReference(job, node.output(), *image);
    }
    case binary::kindPair(binary::FilterKind_NormalMap): {
        if (input(0) == nullptr) return nullptr;
        const ModelImage height = modelConvert(*input(0), grey);
        return runReference(normalMapJob(params, node.format, node.size), node.output(), *height);
    }
    case binary::FilterKind_AxisLookup:
        if (input(0) == nullptr || input(1) == nullptr) return nullptr;
        return runReference(axisLookupJob(params, node.format), node.output(), *modelConvert(*input(0), grey),
                            modelConvert(*input(1), node.format).get());
    case binary::FilterKind_Distance: return modelDistance(params, node, input(0), input(1));
    default: return nullptr;
    }
}

} // namespace korvalith::testing
