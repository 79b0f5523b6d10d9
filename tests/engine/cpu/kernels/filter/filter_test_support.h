// Shared by the neighbourhood, sampling and distance kernel tests: working
// images of random pixels, node parameters for the job-word functions, and
// the comparison of a kernel with its scalar reference over every tiling
// (bit for bit), with band invariance on a subset.
#pragma once

#include "engine/core/node_params.h"
#include "engine/cpu/builders/warp_nodes.h"
#include "tests/engine/cpu/kernels/colour/colour_test_support.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

namespace korvalith::testing {

// One tile, tall, wide and several tiles both ways (8 x 4 tiles): every
// kind of tile border and band split, at a size the references cover fast.
constexpr KernelShape kFilterShapes[] = {{4, 4}, {5, 7}, {7, 5}, {7, 6}};

constexpr uint8_t kWorkingFormats[] = {engine::ImageFormat_L16, engine::ImageFormat_L32F, engine::ImageFormat_Rgba8,
                                       engine::ImageFormat_Rgba32F};

// Random pixels of a working format; L16 values held to 15 bits unless
// raw, floats from -0.5..1.5 with a few edge values when specials is set.
inline test::OwnedImage randomImage(uint32_t log2Width, uint32_t log2Height, uint8_t format, uint32_t seed,
                                    bool specials = false, bool raw = false) {
    test::OwnedImage image(log2Width, log2Height, format);
    image.fillRandom(seed, specials);
    if (engine::formatCode(format) == engine::ImageFormat_L16 && !raw)
        for (size_t i = 1; i < image.size(); i += 2) image.bytes()[i] &= 0x7F;
    return image;
}

// A grey image whose every pixel is one value (L16 15-bit, or L32F float).
inline test::OwnedImage uniformGrey(uint32_t log2Width, uint32_t log2Height, bool floatFormat, float value) {
    test::OwnedImage image(log2Width, log2Height, floatFormat ? engine::ImageFormat_L32F : engine::ImageFormat_L16);
    for (uint32_t y = 0; y < image.height(); ++y)
        for (uint32_t x = 0; x < image.width(); ++x) {
            if (floatFormat) test::setPixel<float>(image, x, y, value);
            else test::setPixel<uint16_t>(image, x, y, uint16_t(value));
        }
    return image;
}

// A node of the given kind (grey or colour by the parity), size and bit
// depth, its parameters zeroed.
inline engine::NodeParams nodeParams(uint32_t kind, uint32_t log2Width, uint32_t log2Height, uint32_t bitDepth) {
    engine::NodeParams params{};
    params.kind = uint8_t(kind);
    params.sizeLog2 = uint8_t(log2Width << 4 | log2Height);
    params.formatFlags = uint16_t(bitDepth);
    return params;
}

// The node kind and bit depth whose result has this working format.
inline engine::NodeParams nodeParamsFor(uint32_t greyKind, uint8_t format, uint32_t log2Width, uint32_t log2Height) {
    const uint32_t variant = engine::formatVariant(format);
    return nodeParams(greyKind + ((variant & 2) ? 1 : 0), log2Width, log2Height, (variant & 1) ? 3 : 0);
}

inline KernelJobSetup jobSetup(const engine::FilterJob& job, const JobImageShape& output,
                               std::initializer_list<const test::OwnedImage*> inputs) {
    KernelJobSetup setup(job.kernel, output);
    size_t i = 0;
    for (const test::OwnedImage* input : inputs) setup.inputs[i++] = input;
    setup.words.assign(std::begin(job.words), std::end(job.words));
    setup.tilingWord = job.tiling;
    return setup;
}

inline std::string shapeText(const KernelJobSetup& setup) {
    char kernel[16];
    std::snprintf(kernel, sizeof kernel, "0x%X", setup.kernel);
    return std::string("kernel ") + kernel + " on " + std::to_string(1u << setup.output.log2Width) + "x" +
           std::to_string(1u << setup.output.log2Height) + " clampBits " + std::to_string(setup.tilingWord & 3);
}

// The grey format a result's kernels read heights, intensity maps and
// coordinates in: L32F for float results, L16 otherwise.
inline uint8_t greyFormatOf(uint8_t format) {
    return (engine::formatVariant(format) & 1) ? engine::ImageFormat_L32F : engine::ImageFormat_L16;
}

class FilterKernelTest : public ColourKernelTest {
protected:
    // The registered kernel equals the reference bit for bit (NaN for NaN);
    // with alsoInBands, inline equals bands over the workers too.
    void expectMatchesReference(const KernelJobSetup& setup, engine::ImageKernelFn reference, const std::string& what,
                                bool alsoInBands = false) {
        KernelJobSetup asReference = setup;
        asReference.kernelOverride = reference;
        EXPECT_EQ(firstDifference(runKernelJobInline(setup), runKernelJobInline(asReference), setup.output.format), "")
            << what << ", " << shapeText(setup);
        if (alsoInBands) {
            EXPECT_TRUE(bandInvariant(setup)) << what << ", " << shapeText(setup);
        }
    }
};

} // namespace korvalith::testing
