// Levels kernels (kind 10): the kernel table, every slot against the scalar
// reference on random tiles of every shape over rising, falling and empty
// input ranges, every mid-tone and both clamps (inline and in bands), and
// the values the kernels are defined by.
#include "engine/cpu/kernel_tables.h"
#include "engine/cpu/kernels/colour/levels_kernels.h"
#include "engine/cpu/kernels/colour/vector_lanes.h"
#include "tests/engine/cpu/kernels/colour/colour_test_support.h"
#include "tests/support/processor_features.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

using namespace korvalith::engine;
using namespace korvalith::testing;
using korvalith::test::OwnedImage;

namespace {

constexpr uint8_t kSlotFormat[9] = {ImageFormat_L16,     ImageFormat_L32F,    ImageFormat_Rgba8,
                                    ImageFormat_Rgba32F, ImageFormat_L16,     ImageFormat_L32F,
                                    ImageFormat_Rgba8,   ImageFormat_Rgba32F, ImageFormat_L16};

TEST(LevelsKernelTable, SlotsHoldTheNamedKernels) {
    korvalith::test::registerKernelsOnce();
    const ImageKernelFn named[9] = {levelsLutKernelL16,     levelsLutKernelL32F, levelsLutKernelRgba8,
                                    levelsLutKernelRgba32F, levelsKernelL16,     levelsKernelL32F,
                                    levelsKernelRgba8,      levelsKernelRgba32F, levelsGreyKernel};
    for (uint32_t slot = 0; slot < 9; ++slot)
        EXPECT_EQ(findImageKernel(kLevelsLutKernels + slot)->kernel.load(), named[slot]) << slot;
    registerLevelsKernels(0);
    for (uint32_t slot = 0; slot < 9; ++slot)
        EXPECT_EQ(findImageKernel(kLevelsLutKernels + slot)->kernel.load(), noopImageKernel) << slot;
    registerLevelsKernels(kFeatureSse2);
    EXPECT_EQ(findImageKernel(kLevelsGreyKernel)->kernel.load(), levelsGreyKernel);
}

TEST(LevelsPower, RunsFromANinthToNine) {
    EXPECT_FLOAT_EQ(levelsPower(0.0f), 1.0f / 9.0f);
    EXPECT_EQ(levelsPower(0.5f), 1.0f);
    EXPECT_EQ(levelsPower(1.0f), 9.0f);
    EXPECT_EQ(levelsPower(0.75f), 5.0f);
    EXPECT_EQ(levelsFactor(0.25f, 0.25f), 10000.0f);
    EXPECT_EQ(levelsFactor(0.25f, 0.75f), 2.0f);
}

OwnedImage paramImage(const LevelsKernelParams& params) {
    OwnedImage image(3, 3, ImageFormat_Rgba8);
    std::memcpy(image.bytes(), &params, sizeof params);
    return image;
}

LevelsKernelParams uniformParams(float inLow, float inHigh, float mid, float outLow, float outHigh, bool clamp,
                                 bool clampOutput = false) {
    LevelsKernelParams params{};
    for (uint32_t c = 0; c < 4; ++c) {
        params.inLow[c] = inLow;
        params.inHigh[c] = inHigh;
        params.mid[c] = mid;
        params.outLow[c] = outLow;
        params.outHigh[c] = outHigh;
    }
    params.clamp = clamp;
    params.clampOutput = clampOutput;
    return params;
}

// Parameter sets: rising, falling and empty ranges at several mid-tones,
// clamped and not; per-channel values; and, for float slots, values
// beyond 0..1 as unclamped float outputs receive them.
std::vector<LevelsKernelParams> parameterSets(uint32_t slot, std::mt19937& random) {
    std::vector<LevelsKernelParams> sets = {
        uniformParams(0.0f, 1.0f, 0.5f, 0.0f, 1.0f, true),   uniformParams(0.1f, 0.8f, 0.3f, 0.2f, 0.9f, true),
        uniformParams(0.8f, 0.1f, 0.7f, 0.0f, 1.0f, true),   uniformParams(0.4f, 0.4f, 0.5f, 0.1f, 0.6f, false),
        uniformParams(0.2f, 0.9f, 0.0f, 1.0f, 0.0f, false),  uniformParams(0.3f, 0.5f, 1.0f, 0.0f, 1.0f, false),
        uniformParams(0.5f, 0.502f, 0.5f, 0.0f, 1.0f, true),
    };
    std::uniform_real_distribution<float> unit(0.0f, 1.0f), wide(-0.5f, 1.5f);
    const bool floatSlot = kSlotFormat[slot] == ImageFormat_L32F || kSlotFormat[slot] == ImageFormat_Rgba32F;
    for (int trial = 0; trial < 4; ++trial) {
        LevelsKernelParams params{};
        for (uint32_t c = 0; c < 4; ++c) {
            auto draw = [&] { return floatSlot && trial >= 2 ? wide(random) : unit(random); };
            params.inLow[c] = draw(), params.inHigh[c] = draw(), params.mid[c] = unit(random);
            params.outLow[c] = draw(), params.outHigh[c] = draw();
        }
        params.clamp = trial & 1;
        params.clampOutput = trial >> 1 & 1;
        sets.push_back(params);
    }
    for (LevelsKernelParams& params : sets) params.clampOutput |= params.clamp; // both flags take both values
    return sets;
}

class LevelsKernelTest : public ColourKernelTest {
protected:
    KernelJobSetup setupOf(uint32_t slot, const KernelShape& shape, const OwnedImage& input, const OwnedImage& table,
                           const OwnedImage& params) {
        KernelJobSetup setup(kLevelsLutKernels + slot, {shape.log2Width, shape.log2Height, kSlotFormat[slot]});
        setup.inputs = {&input, slot == 0 || slot == 2 ? &table : nullptr, &params};
        return setup;
    }
};

TEST_F(LevelsKernelTest, EverySlotMatchesTheReference) {
    std::mt19937 random(17);
    for (uint32_t slot = 0; slot < 9; ++slot) {
        const std::vector<LevelsKernelParams> sets = parameterSets(slot, random);
        uint32_t seed = 100 * slot;
        for (const KernelShape& shape : kKernelShapes) {
            OwnedImage input(shape.log2Width, shape.log2Height, kSlotFormat[slot]);
            input.fillRandom(++seed, true);
            const OwnedImage table(8, 2, kSlotFormat[slot]);
            // The largest shape with every set; the others with a few.
            const size_t count = shape.log2Width == 9 ? sets.size() : 3;
            for (size_t s = 0; s < count; ++s) {
                const OwnedImage params = paramImage(sets[(s + shape.log2Height) % sets.size()]);
                expectKernelMatchesReference(setupOf(slot, shape, input, table, params), levelsReferenceKernel);
            }
        }
    }
}

// The grey kernel computing every pixel, and through its table (filled by
// one worker inline, shared by several in bands): every 16-bit input
// (those with bit 15 set lie beyond the table and are computed) under
// every parameter set gives the reference's result.
TEST_F(LevelsKernelTest, TheGreyKernelGivesTheReferenceForEveryInputWithAndWithoutItsTable) {
    std::mt19937 random(29);
    OwnedImage input(8, 8, ImageFormat_L16);
    for (uint32_t i = 0; i < 65536; ++i) {
        const auto value = uint16_t(i * 40503u); // every value once, neighbours far apart
        std::memcpy(input.bytes() + 2 * i, &value, 2);
    }
    const OwnedImage table(8, 7, ImageFormat_L16);
    ASSERT_EQ(table.size(), kLevelsGreyTableBytes);
    for (const LevelsKernelParams& levels : parameterSets(8, random)) {
        const OwnedImage params = paramImage(levels);
        for (const OwnedImage* tableImage : {&table, static_cast<const OwnedImage*>(nullptr)}) {
            KernelJobSetup setup = setupOf(8, {8, 8}, input, table, params);
            setup.inputs[1] = tableImage;
            expectKernelMatchesReference(setup, levelsReferenceKernel);
        }
    }
}

// The float power slots run 256-bit vectors where the processor offers
// AVX2 (exactly there) and the SSE2 forms elsewhere: both forms equal the
// reference over random values with edge cases and over bit patterns
// spread across every sign and exponent, under every parameter set.
TEST_F(LevelsKernelTest, BothVectorFormsOfTheFloatPowersMatchTheReference) {
    EXPECT_EQ(wideLanesAvailable(), processorHasAvx2());
    std::mt19937 random(41);
    for (const uint32_t slot : {1u, 3u}) {
        const uint8_t format = kSlotFormat[slot];
        OwnedImage specials(8, 7, format), spread(8, 7, format);
        specials.fillRandom(slot, true);
        fillSpreadBitPatterns(spread);
        const OwnedImage table(8, 2, format);
        const ImageKernelFn sse2Form = slot == 1 ? levelsLutKernelL32FSse2 : levelsLutKernelRgba32FSse2;
        for (const LevelsKernelParams& levels : parameterSets(slot, random)) {
            const OwnedImage params = paramImage(levels);
            for (const OwnedImage* input : {&specials, &spread}) {
                KernelJobSetup setup = setupOf(slot, {8, 7}, *input, table, params);
                expectKernelMatchesReference(setup, levelsReferenceKernel);
                setup.kernelOverride = sse2Form;
                expectKernelMatchesReference(setup, levelsReferenceKernel);
            }
        }
    }
}

template <class T> T valueAt(const std::vector<uint8_t>& bytes, uint32_t index) {
    T value;
    std::memcpy(&value, bytes.data() + index * sizeof(T), sizeof(T));
    return value;
}

template <class T> OwnedImage tileOf(uint8_t format, std::initializer_list<T> values) {
    OwnedImage image(4, 4, format);
    for (uint32_t i = 0; i < image.size() / sizeof(T); ++i)
        std::memcpy(image.bytes() + i * sizeof(T), values.begin() + i % values.size(), sizeof(T));
    return image;
}

TEST_F(LevelsKernelTest, TheTableKernelEndsJustBelowItsLastValue) {
    const LevelsKernelParams levels = uniformParams(0.0f, 1.0f, 0.25f, 0.0f, 1.0f, true);
    const OwnedImage params = paramImage(levels), table(8, 2, ImageFormat_L16);
    const OwnedImage input = tileOf<uint16_t>(ImageFormat_L16, {32767, 0});
    const std::vector<uint8_t> out = run(setupOf(0, {4, 4}, input, table, params));
    // idx 63, frac 32704: (T[63].low x 63 + T[63].high x 32704) >> 15.
    const float g = levelsPower(0.25f);
    const int32_t low = int32_t(std::pow(63.0f / 64.0f, g) * 32767.0f), high = 32767;
    EXPECT_EQ(valueAt<uint16_t>(out, 0), (low * 63 + high * 32704) >> 15);
    EXPECT_LT(valueAt<uint16_t>(out, 0), 32767);
    EXPECT_EQ(valueAt<uint16_t>(out, 1), 0);
}

TEST_F(LevelsKernelTest, AnEmptyInputRangeJumpsWithinATenThousandth) {
    const OwnedImage params = paramImage(uniformParams(0.5f, 0.5f, 0.5f, 0.2f, 0.8f, true));
    const OwnedImage input = tileOf<float>(ImageFormat_L32F, {0.49f, 0.5f, 0.50005f, 0.5002f});
    const OwnedImage table(8, 2, ImageFormat_L32F);
    const std::vector<uint8_t> out = run(setupOf(5, {4, 4}, input, table, params));
    EXPECT_FLOAT_EQ(valueAt<float>(out, 0), 0.2f);
    EXPECT_FLOAT_EQ(valueAt<float>(out, 1), 0.2f);
    EXPECT_NEAR(valueAt<float>(out, 2), 0.5f, 0.01f);
    EXPECT_FLOAT_EQ(valueAt<float>(out, 3), 0.8f);
}

TEST_F(LevelsKernelTest, ANarrowRgba8RangeIsWidenedToOneStep) {
    // inLow 0.5, inHigh 0.501: span 1/256, lo8 128, span8 1.
    const OwnedImage params = paramImage(uniformParams(0.5f, 0.501f, 0.5f, 0.0f, 1.0f, true));
    const OwnedImage input = tileOf<uint32_t>(ImageFormat_Rgba8, {0x81807F00u});
    const OwnedImage table(8, 2, ImageFormat_Rgba8);
    const std::vector<uint8_t> out = run(setupOf(6, {4, 4}, input, table, params));
    EXPECT_EQ(out[0], 0);   // below lo8
    EXPECT_EQ(out[1], 0);   // 127
    EXPECT_EQ(out[2], 0);   // 128: d = 0
    EXPECT_EQ(out[3], 255); // 129: d = 1, slope 256
}

TEST_F(LevelsKernelTest, TheGreyKernelLimitsItsOutput) {
    // Clamp off, a steep range: far below gives 0, far above 32767; mid
    // 0.25 makes the power fractional, so negative positions give NaN -> 0.
    for (const float mid : {0.5f, 0.25f}) {
        const OwnedImage params = paramImage(uniformParams(0.4f, 0.41f, mid, 0.0f, 1.0f, false));
        const OwnedImage input = tileOf<uint16_t>(ImageFormat_L16, {0, 0xFFFF, 13435});
        const OwnedImage table(8, 2, ImageFormat_L16);
        const std::vector<uint8_t> out = run(setupOf(8, {4, 4}, input, table, params));
        EXPECT_EQ(valueAt<uint16_t>(out, 0), 0) << mid;
        EXPECT_EQ(valueAt<uint16_t>(out, 1), 32767) << mid;
    }
    // The power can reach far beyond full scale: still 32767.
    const OwnedImage steep = paramImage(uniformParams(0.0f, 0.0f, 1.0f, 0.0f, 1.0f, false));
    const OwnedImage input = tileOf<uint16_t>(ImageFormat_L16, {0xFFFF});
    const OwnedImage table(8, 2, ImageFormat_L16);
    EXPECT_EQ(valueAt<uint16_t>(run(setupOf(8, {4, 4}, input, table, steep)), 0), 32767);
}

TEST_F(LevelsKernelTest, FloatPowersMirrorBelowTheInputLow) {
    const OwnedImage params = paramImage(uniformParams(0.5f, 1.0f, 0.75f, 0.0f, 1.0f, false)); // g = 5
    const OwnedImage input = tileOf<float>(ImageFormat_L32F, {0.25f, 0.75f, 0.5f});
    const OwnedImage table(8, 2, ImageFormat_L32F);
    const std::vector<uint8_t> out = run(setupOf(1, {4, 4}, input, table, params));
    EXPECT_NEAR(valueAt<float>(out, 0), -std::pow(0.5f, 5.0f), 1e-3f);
    EXPECT_NEAR(valueAt<float>(out, 1), std::pow(0.5f, 5.0f), 1e-3f);
    EXPECT_EQ(valueAt<float>(out, 2), 0.0f); // a zero position gives exactly 0 for g >= 1
}

TEST_F(LevelsKernelTest, JobsWithoutTheirImagesWriteZeros) {
    const OwnedImage params = paramImage(uniformParams(0.0f, 1.0f, 0.3f, 0.0f, 1.0f, true));
    const OwnedImage input = tileOf<uint16_t>(ImageFormat_L16, {20000});
    const OwnedImage table(8, 2, ImageFormat_L16);
    KernelJobSetup setup = setupOf(0, {4, 4}, input, table, params);
    setup.inputs[1] = nullptr; // no table
    for (uint8_t byte : run(setup)) ASSERT_EQ(byte, 0);
    setup = setupOf(4, {4, 4}, input, table, params);
    setup.inputs[2] = nullptr; // no parameter record
    for (uint8_t byte : run(setup)) ASSERT_EQ(byte, 0);
}

} // namespace
