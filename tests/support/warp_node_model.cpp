#include "tests/support/warp_node_model.h"

#include "engine/cpu/builders/node_builder_helpers.h"
#include "engine/cpu/builders/warp_nodes.h"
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

bool isFloatFormat(uint8_t format) { return (formatVariant(format) & 1) != 0; }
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

ModelImage modelDistance(const NodeParams& params, const NodeShape& node, const OwnedImage* first,
                         const OwnedImage* colour) {
    if (first == nullptr) return nullptr;
    const ModelImage grey = modelConvert(*first, greyFormatOf(node.format));
    const DistanceWords words = distanceWordsOf(params, node.size);
    const auto passJob = [&](ImageKernelId kernel, uint32_t step) {
        FilterJob job{kernel, {}, 0};
        std::copy(std::begin(words.words), std::end(words.words), job.words);
        job.words[DistanceWord_StepIndex] = step;
        return job;
    };
    const JobImageShape seedShape{node.size.width, node.size.height, ImageFormat_Rgba8};
    ModelImage seeds = runReference(passJob(kDistanceSeedKernel, 1), seedShape, *grey);
    const uint32_t count = distancePassCount(node.size);
    for (uint32_t step = 2; step < count; ++step) seeds = runReference(passJob(kDistanceStepKernel, step), seedShape, *seeds);
    if (params.distance.hasSecondInput != 0 && colour != nullptr) {
        const ModelImage converted = modelConvert(*colour, node.format);
        return runReference(passJob(kDistanceColorKernels + formatVariant(node.format), count), node.output(), *seeds,
                            converted.get());
    }
    const uint8_t greyOut = greyFormatOf(node.format);
    ModelImage falloff = runReference(passJob(isFloatFormat(node.format) ? kDistanceOutputL32FKernel : kDistanceOutputL16Kernel, count),
                                      {node.size.width, node.size.height, greyOut}, *seeds);
    if (greyOut == node.format) return falloff;
    if (isFloatFormat(node.format)) return modelConvert(*falloff, node.format);
    return runReference({kExpandGreyKernel, {}, 0}, node.output(), *falloff);
}

// The warp job, from the node's definition: kind 16 by the result's format
// variant, tiling the node's inverted; words 0 and 1 the factors
// 2^(l_i + l_0) x (scale x intensity) of each axis, the intensity map and
// the first input both of the node's size, times 2^-19 for integer
// results; word 2 the warp mode.
FilterJob warpJob(const NodeParams& params, uint8_t format, Log2Size size) {
    const WarpParams& warp = params.warp;
    const bool floatResult = (formatVariant(format) & 1) != 0;
    const float unit = floatResult ? 1.0f : 1.0f / 524288.0f;
    auto factor = [&](uint32_t log2, float scale) {
        return std::bit_cast<uint32_t>(float(1u << (2 * log2)) * (scale * warp.intensity) * unit);
    };
    FilterJob job{ImageKernelId(kWarpKernels + formatVariant(format)), {}, ~warp.tiling};
    job.words[WarpWord_FactorX] = factor(size.width, warp.axisScale[0]);
    job.words[WarpWord_FactorY] = factor(size.height, warp.axisScale[1]);
    job.words[WarpWord_Nearest] = warp.warpMode;
    return job;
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
        return withGreySecond(slopeBlurJobOf(params, node.format, node.size), node, input(0), input(1), grey);
    case binary::FilterKind_Emboss:
        return withGreySecond(embossJobOf(params, node.format, node.size), node, input(0), input(1), grey);
    case binary::FilterKind_DirectionalWarp:
        return withGreySecond(directionalWarpJobOf(params, node.format, node.size), node, input(0), input(1),
                              ImageFormat_L32F);
    case binary::FilterKind_Sharpen: {
        if (input(0) == nullptr) return nullptr;
        ModelImage image = modelConvert(*input(0), node.format);
        const FilterJob job = sharpenJobOf(params, node.format);
        return job.kernel == kNoImageKernel ? std::move(image) : runReference(job, node.output(), *image);
    }
    case binary::kindPair(binary::FilterKind_NormalMap): {
        if (input(0) == nullptr) return nullptr;
        const ModelImage height = modelConvert(*input(0), grey);
        return runReference(normalMapJobOf(params, node.format, node.size), node.output(), *height);
    }
    case binary::FilterKind_AxisLookup:
        if (input(0) == nullptr || input(1) == nullptr) return nullptr;
        return runReference(axisLookupJobOf(params, node.format), node.output(), *modelConvert(*input(0), grey),
                            modelConvert(*input(1), node.format).get());
    case binary::FilterKind_Distance: return modelDistance(params, node, input(0), input(1));
    default: return nullptr;
    }
}

} // namespace korvalith::testing
