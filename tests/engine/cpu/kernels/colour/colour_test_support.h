// Shared by the colour kernel tests: the image shapes every kernel runs on,
// the comparison of a kernel with its scalar reference on one job set-up
// (bit for bit, then inline against bands), and small value helpers.
#pragma once

#include "engine/cpu/kernels/colour/colour_reference.h"
#include "tests/support/band_invariance.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace korvalith::testing {

struct KernelShape {
    uint32_t log2Width, log2Height;
};
// One tile, tall, wide and the largest: 16x16 to 512x256.
constexpr KernelShape kKernelShapes[] = {{4, 4}, {5, 7}, {7, 5}, {9, 8}};

inline uint32_t bits(float value) { return std::bit_cast<uint32_t>(value); }

// Fills the image's words with bit patterns spread once across all 32-bit
// values: every sign and exponent, NaNs and denormals included.
inline void fillSpreadBitPatterns(test::OwnedImage& image) {
    const auto words = uint32_t(image.size() / 4);
    for (uint32_t i = 0; i < words; ++i) {
        const uint32_t pattern = i * (0xFFFFFFFFu / words | 1u);
        std::memcpy(image.bytes() + 4 * i, &pattern, 4);
    }
}

// Words 2 and 3 of a job: a 64-bit pointer, low word first.
inline void setPointerWords(KernelJobSetup& setup, uint32_t first, const void* pointer) {
    if (setup.words.size() < first + 2) setup.words.resize(first + 2);
    const auto address = reinterpret_cast<uint64_t>(pointer);
    setup.words[first] = uint32_t(address);
    setup.words[first + 1] = uint32_t(address >> 32);
}

// Float words compare equal when their bits are equal or both are NaN: a
// NaN's payload depends on which operand the compiler put first, in kernel
// and reference alike.
inline bool sameWords(std::span<const uint8_t> a, std::span<const uint8_t> b, size_t word, bool floats) {
    uint32_t x, y;
    std::memcpy(&x, a.data() + 4 * word, 4);
    std::memcpy(&y, b.data() + 4 * word, 4);
    return floats ? test::sameFloat(x, y) : x == y;
}

inline std::string firstDifference(std::span<const uint8_t> kernel, std::span<const uint8_t> reference,
                                   uint8_t format) {
    const uint32_t code = engine::formatCode(format);
    const bool floats = code == engine::ImageFormat_L32F || code == engine::ImageFormat_Rgba32F;
    const uint32_t pixelBytes = std::max<uint32_t>(1, (1u << engine::log2BitsPerPixel(format)) / 8);
    // At once when equal: a word by word search is slow under the thread
    // sanitizer.
    if (kernel.size() == reference.size() && std::memcmp(kernel.data(), reference.data(), kernel.size()) == 0)
        return "";
    for (size_t word = 0; word < kernel.size() / 4; ++word) {
        if (sameWords(kernel, reference, word, floats)) continue;
        const size_t pixel = 4 * word / pixelBytes;
        std::string text = "pixel " + std::to_string(pixel) + " kernel";
        char hex[4];
        for (uint32_t k = 0; k < pixelBytes; ++k) {
            std::snprintf(hex, sizeof hex, " %02x", kernel[pixel * pixelBytes + k]);
            text += hex;
        }
        text += " reference";
        for (uint32_t k = 0; k < pixelBytes; ++k) {
            std::snprintf(hex, sizeof hex, " %02x", reference[pixel * pixelBytes + k]);
            text += hex;
        }
        return text;
    }
    return "";
}

class ColourKernelTest : public BandInvarianceTest {
protected:
    // The registered kernel equals the reference bit for bit on the set-up
    // (NaN for NaN), and gives the same bytes inline and in bands.
    void expectKernelMatchesReference(const KernelJobSetup& setup, engine::ImageKernelFn reference) {
        KernelJobSetup asReference = setup;
        asReference.kernelOverride = reference;
        const std::unique_ptr<test::OwnedImage> inlineImage = runKernelJobInlineImage(setup);
        const std::span<const uint8_t> inlineBytes(inlineImage->bytes(), inlineImage->size());
        const std::unique_ptr<test::OwnedImage> referenceImage = runKernelJobInlineImage(asReference);
        EXPECT_EQ(firstDifference(inlineBytes, {referenceImage->bytes(), referenceImage->size()}, setup.output.format),
                  "")
            << "kernel 0x" << std::hex << setup.kernel << std::dec << " on " << (1u << setup.output.log2Width) << "x"
            << (1u << setup.output.log2Height);
        EXPECT_TRUE(bandInvariant(setup, inlineBytes));
    }
    // The kernel's output on one set-up, run inline.
    std::vector<uint8_t> run(const KernelJobSetup& setup) { return runKernelJobInline(setup); }
};

} // namespace korvalith::testing
