/*
 * Checks the converters that turn a run of 256 pixels from one image format into another. Most
 * tests build a source run, fill the output with 0xCD, convert, and compare the bytes either with
 * a plain reference conversion or with values worked out by hand. Converters are reached through
 * the table, indexed by source x 8 + destination, through the selector functions, or directly as
 * the wider vector forms. The last tests run the whole-image kernel, which has to apply the same
 * conversion run after run. Half-float results depend on the thread's flush-to-zero mode, so they
 * hold only while it is on.
 */
#include "engine/cpu/pixel_convert.h"

#include "tests/support/processor_features.h"
#include "tests/support/sampling_reference/pixel_convert_reference.h"
#include "tests/support/sampling_reference/test_image.h"

#include <gtest/gtest.h>

#include <xmmintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

using namespace korvalith::engine;
using namespace korvalith::test;
using namespace korvalith::testing;

namespace {

// Bytes per pixel, indexed by a format code from 0 to 7. The kernel tests use it to step through
// images run by run, so its order must follow the codes: RGBA8 is code 2 and takes 4 bytes.
constexpr uint32_t kPixelBytes[8] = {1, 2, 4, 8, 2, 4, 8, 16};
// The widest pixel takes 16 bytes, so 4096 bytes hold a run of any format. Narrower formats use
// only the front of a buffer: an RGBA8 run ends at byte 1024.
constexpr uint32_t kRunBytes = 256 * 16;

// 256 source pixels of a code: random values mixed with the values that
// sit on the conversions' edges.
std::vector<uint8_t> sourceRun(uint32_t code, uint32_t seed) {
    // A fixed seed makes every run repeatable, so a failure shows again with the same pixels.
    // Codes without a branch below keep these plain random bytes.
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(kRunBytes);
    for (uint8_t& byte : bytes) byte = uint8_t(random());
    if (code == ImageFormat_L16) {
        static const uint16_t kEdges[] = {0, 1, 0x3FFF, 0x4000, 0x7FFF, 0x8000, 0xFF7F, 0xFFFF};
        // Every third pixel, from the first on, takes an edge value, which leaves the two between
        // them random. Both 0x7FFF and 0x8000 are listed because 0x7FFF is full scale for a 15-bit
        // source and the next value is already past it.
        for (uint32_t i = 0; i < 256; i += 3) std::memcpy(&bytes[2 * i], &kEdges[random() % 8], 2);
    } else if (code == ImageFormat_Rgba8) {
        static const uint32_t kEdges[] = {0, 0xFFFFFFFF, 0x00FFFFFF, 0xFF000000, 0x01010101, 0x00FEFFFF};
        for (uint32_t i = 0; i < 256; i += 3) std::memcpy(&bytes[4 * i], &kEdges[random() % 6], 4);
    } else if (code == ImageFormat_L32F || code == ImageFormat_Rgba32F) {
        static const float kEdges[] = {0.0f, -0.0f, 1.0f, 0.5f, -0.5f, 1.0000001f, 0.99999994f, 2.0f, -2.0f,
                                       1e-8f, 6.0e-8f, 65504.0f, 65520.0f, 1e30f,
                                       std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                                       std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::denorm_min(),
                                       0.33333334f, 0.0019607844f};
        // The range reaches a quarter beyond 0 and 1 on both sides, so ordinary random values also
        // exercise the clamps.
        std::uniform_real_distribution<float> unit(-0.25f, 1.25f);
        // Fills the whole buffer with 1024 floats, since an RGBA32F run needs four a pixel. An
        // L32F run reads only the first 256 of them.
        for (uint32_t i = 0; i < kRunBytes / 4; ++i) {
            // About one float in three is an edge value; the others come from the range above.
            const float value = random() % 3 == 0 ? kEdges[random() % std::size(kEdges)] : unit(random);
            std::memcpy(&bytes[4 * i], &value, 4);
        }
    }
    return bytes;
}

bool floatDestination(uint32_t code) { return code == ImageFormat_L32F || code == ImageFormat_Rgba32F; }

// Compares all 4096 bytes, not just the destination's pixels. Both buffers start with the same
// fill, so a converter that writes past its run where the reference does not is caught too. For
// narrow formats one word spans several pixels: the byte reported for an L8 run covers four.
void expectSameRun(uint32_t destination, const std::vector<uint8_t>& actual, const std::vector<uint8_t>& expected,
                   const std::string& what) {
    for (uint32_t i = 0; i < kRunBytes; i += 4) {
        uint32_t a, e;
        std::memcpy(&a, &actual[i], 4);
        std::memcpy(&e, &expected[i], 4);
        // Float destinations go through sameFloat instead of a plain comparison of words; the
        // other formats must match bit for bit.
        const bool same = floatDestination(destination) ? sameFloat(a, e) : a == e;
        // A fatal assertion in a helper leaves only the helper. It therefore reports the first
        // differing word of this run, and the caller goes on with its next combination.
        ASSERT_TRUE(same) << what << " differs at byte " << i << ": 0x" << std::hex << a << " expected 0x" << e;
    }
}

struct ConvertedPixel {
    std::vector<uint8_t> bytes;
    // The index counts values of T, not pixels: at<float>(3) on an RGBA32F result is the first
    // pixel's fourth channel. Nothing checks the range, so (index + 1) x sizeof(T) must stay
    // within 4096. The memcpy keeps the read free of alignment and aliasing rules.
    template <typename T> T at(uint32_t index) const {
        T value;
        std::memcpy(&value, &bytes[index * sizeof(T)], sizeof(T));
        return value;
    }
};

// Converts a run whose every pixel is the given source pixel.
template <typename T>
ConvertedPixel convertOne(uint32_t source, uint32_t destination, const T& pixel, uint32_t linear = 0) {
    std::vector<uint8_t> in(kRunBytes), out(kRunBytes, 0xCD);
    // T must be exactly as large as a source pixel, because its size is also the stride. An
    // RGBA32F colour is passed as float[4], which the reference parameter keeps as a 16-byte
    // array.
    for (uint32_t i = 0; i < 256; ++i) std::memcpy(&in[i * sizeof(T)], &pixel, sizeof(T));
    // The codes index the table directly, so they must be plain values from 0 to 7 without the
    // linear flag; that choice travels separately in the last argument.
    converterTable[source * 8 + destination](out.data(), in.data(), linear);
    return {out};
}

} // namespace

// On the engine's threads (flush-to-zero) a result that would be a half
// denormal becomes zero through the scaling; the smallest normal half stays.
TEST(HalfFromFloat, RoundsScalesAndSaturates) {
    // Bit 0x8000 of MXCSR is flush-to-zero. Without it the denormal cases below would not have to
    // come out as zero, so the test stops here rather than report misleading mismatches.
    ASSERT_EQ(_mm_getcsr() & 0x8000, 0x8000u) << "tests run with the engine's flush-to-zero";
    struct Case {
        float value;
        uint16_t half;
    };
    // 65504 is the largest finite half; 65520 lies midway between it and 65536 and rounds up to
    // infinity. 1 + 2^-11 lies midway between 0x3C00 and 0x3C01 and is expected as 0x3C01, so this
    // tie goes up and not to the even neighbour. Signs survive on zeros, infinities and NaNs.
    const Case cases[] = {
        {0.5f, 0x3800},       {1.0f, 0x3C00},        {-2.0f, 0xC000},
        {0.0f, 0x0000},       {-0.0f, 0x8000},       {65504.0f, 0x7BFF},
        {65520.0f, 0x7C00},   {65536.0f, 0x7C00},    {1e30f, 0x7C00},
        {std::ldexp(1.0f, -20), 0x0000},             {std::ldexp(1.0f, -24), 0x0000},
        {std::ldexp(1.0f, -15), 0x0000},             {std::ldexp(1.0f, -26), 0x0000},
        {std::ldexp(1.0f, -14), 0x0400},             {1.0f + std::ldexp(1.0f, -11), 0x3C01},
        {std::numeric_limits<float>::infinity(), 0x7C00},
        {-std::numeric_limits<float>::infinity(), 0xFC00},
        {std::numeric_limits<float>::quiet_NaN(), 0x7E00},
        {-std::numeric_limits<float>::quiet_NaN(), 0xFE00},
        {std::numeric_limits<float>::denorm_min(), 0x0000},
    };
    for (const Case& c : cases) {
        volatile float value = c.value; // computed at run time, under the thread's MXCSR
        EXPECT_EQ(halfFromFloat(value), c.half) << c.value;
    }
}

TEST(PixelConverters, EveryPairMatchesTheReference) {
    for (uint32_t source = 0; source < 8; ++source) {
        for (uint32_t destination = 0; destination < 8; ++destination) {
            for (uint32_t linear = 0; linear < 2; ++linear) {
                for (uint32_t seed = 1; seed <= 3; ++seed) {
                    // The seed depends on source and round only, so all destinations and both
                    // linear settings see the same pixels. With source below 64, no two pairs of
                    // round and source share a seed.
                    const std::vector<uint8_t> in = sourceRun(source, seed * 64 + source);
                    // Equal fills let pairs that convert nothing pass as well, provided the
                    // reference also leaves its buffer alone.
                    std::vector<uint8_t> actual(kRunBytes, 0xCD), expected(kRunBytes, 0xCD);
                    pixelRunConverter(source, destination)(actual.data(), in.data(), linear);
                    referenceConvertRun(source, destination, expected.data(), in.data(), linear);
                    expectSameRun(destination, actual, expected,
                                  std::to_string(source) + "->" + std::to_string(destination) + " linear " +
                                      std::to_string(linear));
                }
            }
        }
    }
}

TEST(PixelConverters, PairsWithoutAConversionLeaveTheDestination) {
    std::vector<uint32_t> untouched;
    // The pair number is the table index: 26 is source 3, destination 2.
    for (uint32_t pair = 0; pair < 64; ++pair) {
        const std::vector<uint8_t> in = sourceRun(pair / 8, pair);
        std::vector<uint8_t> out(kRunBytes, 0xCD);
        converterTable[pair](out.data(), in.data(), 0);
        // Random input makes it practically impossible for a real conversion to yield 0xCD in
        // every byte, so an unchanged buffer means that nothing was written.
        if (std::all_of(out.begin(), out.end(), [](uint8_t byte) { return byte == 0xCD; })) untouched.push_back(pair);
    }
    // From L8 to anything but L8; from RGBA16, L16F and RGBA16F to anything
    // but themselves. Every working format reaches every output format.
    std::vector<uint32_t> expected;
    for (uint32_t source = 0; source < 8; ++source)
        for (uint32_t destination = 0; destination < 8; ++destination) {
            // Four sources with seven foreign destinations each give 28 pairs.
            const bool none = (source == 0 || source == 3 || source == 4 || source == 6) && destination != source;
            if (none) expected.push_back(source * 8 + destination);
        }
    // Both lists are built in ascending pair order, so comparing them needs no sorting.
    EXPECT_EQ(untouched, expected);
    // Codes outside 0-7 (block formats, the empty image) convert nothing.
    EXPECT_EQ(pixelRunConverter(ImageFormat_BC1, ImageFormat_Rgba8), pixelRunConverter(ImageFormat_L8, ImageFormat_L16));
    // The linear flag on either format must not change which converter is chosen: the pair still
    // resolves to entry 16, RGBA8 to L8.
    EXPECT_EQ(pixelRunConverter(ImageFormat_Rgba8 | ImageFormat_Linear, ImageFormat_L8 | ImageFormat_Linear),
              converterTable[2 * 8 + 0]);
}

TEST(PixelConverters, GreyOfRgba8) {
    const uint32_t white = 0xFFFFFFFF, black = 0xFF000000;
    // The formula gives 766 x 257 / 3 = 65620 for white, which no longer fits 16 bits. The
    // expected value is the saturated 65535; a wrapped result would be 84.
    EXPECT_EQ(convertOne(ImageFormat_Rgba8, ImageFormat_L16, white).at<uint16_t>(0), 65535);
    EXPECT_EQ(convertOne(ImageFormat_Rgba8, ImageFormat_L8, white).at<uint8_t>(0), 255);
    EXPECT_EQ(convertOne(ImageFormat_Rgba8, ImageFormat_L8, black).at<uint8_t>(0), 0);
    EXPECT_EQ(convertOne(ImageFormat_Rgba8, ImageFormat_L16, black).at<uint16_t>(0), 85); // (0 + 1) x 257 / 3
    // (10 + 20 + 31 + 1) / 3 = 20; 62 x 257 / 3 = 5311.
    EXPECT_EQ(convertOne(ImageFormat_Rgba8, ImageFormat_L8, uint32_t(0x001F140A)).at<uint8_t>(0), 20);
    EXPECT_EQ(convertOne(ImageFormat_Rgba8, ImageFormat_L16, uint32_t(0x001F140A)).at<uint16_t>(0), 5311);
    // Each byte b widens to b x 257, which repeats it in both halves: 0x01 becomes 0x0101 and 0x80
    // becomes 0x8080. The lowest byte is the first channel and lands in the lowest 16 bits.
    EXPECT_EQ(convertOne(ImageFormat_Rgba8, ImageFormat_Rgba16, uint32_t(0x80FF0100)).at<uint64_t>(0),
              0x8080FFFF01010000ull);
}

TEST(PixelConverters, SixteenBitRangesFollowTheSourceLayout) {
    const uint16_t half = 0x8000;
    // A linear source uses the full 16 bits, so 0x8000 is scaled by 1/65535 and comes out just
    // above one half.
    const float linear = convertOne(ImageFormat_L16, ImageFormat_L32F, half, 1).at<float>(0);
    EXPECT_EQ(linear, 32768.0f * 1.5259022e-05f);
    EXPECT_NEAR(linear, 0.50000763f, 1e-7f);
    // Without the linear flag full scale is 0x7FFF, so the same 0x8000 lies just above 1, and this
    // conversion does not clamp it.
    EXPECT_GT(convertOne(ImageFormat_L16, ImageFormat_L32F, half, 0).at<float>(0), 1.0f);
    // 15-bit 0x7FFF widens to 0xFFFF; grey bytes are the high bits.
    const uint16_t one = 0x7FFF;
    EXPECT_EQ(convertOne(ImageFormat_L16, ImageFormat_Rgba16, one, 0).at<uint64_t>(0), 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(convertOne(ImageFormat_L16, ImageFormat_Rgba8, one, 0).at<uint32_t>(0), 0xFFFFFFFFu);
    // As a linear value 0x7FFF is only about half of full scale: the grey is its high byte, 0x7F,
    // and alpha is filled with 0xFF.
    EXPECT_EQ(convertOne(ImageFormat_L16, ImageFormat_Rgba8, one, 1).at<uint32_t>(0), 0xFF7F7F7Fu);
    EXPECT_EQ(convertOne(ImageFormat_L16, ImageFormat_Rgba32F, one, 0).at<float>(3), 1.0f);
    EXPECT_EQ(convertOne(ImageFormat_L16, ImageFormat_Rgba16F, one, 0).at<uint16_t>(0), 0x3C00);
    // Grey to grey takes the high byte even for a tiled source. The RGBA8 conversion above widens
    // the same value first and gets 0xFF.
    EXPECT_EQ(convertOne(ImageFormat_L16, ImageFormat_L8, uint16_t(0x7FFF)).at<uint8_t>(0), 0x7F);
}

TEST(PixelConverters, FloatsToIntegersClampAndRound) {
    struct Case {
        float value;
        uint8_t l8;
        uint16_t l16Tiled, rgba16;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The value 0.5 shows the rounding: 0.5 x 255 = 127.5 gives 128, 0.5 x 32767 = 16383.5 gives
    // 16384, and 0.5 x 65535 = 32767.5 gives 32768. Truncation would give one less each time.
    const Case cases[] = {
        {0.5f, 128, 16384, 32768}, {1.5f, 255, 32767, 65535}, {-0.5f, 0, 0, 0},
        {1.0f, 255, 32767, 65535}, {0.0f, 0, 0, 0},
        // min(NaN, 1) is 1 for the clamped conversions; compared ranges send
        // NaN through the truncation (0x80000000, low bits 0).
        {nan, 255, 32767, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(convertOne(ImageFormat_L32F, ImageFormat_L8, c.value).at<uint8_t>(0), c.l8) << c.value;
        EXPECT_EQ(convertOne(ImageFormat_L32F, ImageFormat_L16, c.value).at<uint16_t>(0), c.l16Tiled) << c.value;
        EXPECT_EQ(convertOne(ImageFormat_L32F, ImageFormat_Rgba16, c.value).at<uint16_t>(0), c.rgba16) << c.value;
    }
    const float colour[4] = {0.5f, 1.5f, -1.0f, nan};
    const ConvertedPixel rgba16 = convertOne(ImageFormat_Rgba32F, ImageFormat_Rgba16, colour);
    // Channels read from the low end: 0.5 is 0x8000, 1.5 clamps to 0xFFFF, -1 clamps to 0, and NaN
    // becomes 0xFFFF. The L32F source above sends NaN to 0 for the same destination, so the two
    // converters must not be merged without keeping this difference.
    EXPECT_EQ(rgba16.at<uint64_t>(0), 0xFFFF0000FFFF8000ull);
    EXPECT_EQ(convertOne(ImageFormat_Rgba32F, ImageFormat_Rgba8, colour).at<uint32_t>(0), 0xFF00FF80u);
}

TEST(PixelConverters, FloatsToHalves) {
    struct Case {
        float value;
        uint16_t half;
    };
    const Case cases[] = {{0.5f, 0x3800}, {65536.0f, 0x7C00}, {std::numeric_limits<float>::quiet_NaN(), 0x7E00},
                          {-2.0f, 0xC000}};
    for (const Case& c : cases) EXPECT_EQ(convertOne(ImageFormat_L32F, ImageFormat_L16F, c.value).at<uint16_t>(0), c.half);
    const float colour[4] = {0.5f, 1.0f, -2.0f, 0.0f};
    EXPECT_EQ(convertOne(ImageFormat_Rgba32F, ImageFormat_Rgba16F, colour).at<uint64_t>(0), 0x0000C0003C003800ull);
    // The grey of (0.5, 1, -2) is -0.5 x 0.33333334.
    EXPECT_EQ(convertOne(ImageFormat_Rgba32F, ImageFormat_L16F, colour).at<uint16_t>(0), 0xB155);
    // Grey is copied to three channels, and alpha becomes 0x3C00, a half 1.0.
    EXPECT_EQ(convertOne(ImageFormat_L32F, ImageFormat_Rgba16F, -2.0f).at<uint64_t>(0), 0x3C00C000C000C000ull);
}

// The 8-bit converters take their halves by a shortcut that holds only for
// the values bytes and their grey means can take: every byte value in every
// channel, and every channel sum, against the reference.
TEST(PixelConverters, EveryByteToHalvesMatchesTheReference) {
    std::vector<uint8_t> in(kRunBytes);
    std::vector<uint8_t> actual(kRunBytes), expected(kRunBytes);
    for (uint32_t pixel = 0; pixel < 256; ++pixel) {
        // Each of the four expressions takes every byte value exactly once over the 256 pixels;
        // the third does so because 7 is odd and the product wraps at 256. The channels also
        // differ in order, which helps to expose a mixed-up channel.
        const uint8_t channels[4] = {uint8_t(pixel), uint8_t(255 - pixel), uint8_t(pixel * 7), uint8_t(pixel ^ 0x5A)};
        std::memcpy(&in[4 * pixel], channels, 4);
    }
    pixelRunConverter(ImageFormat_Rgba8, ImageFormat_Rgba16F)(actual.data(), in.data(), 0);
    referenceConvertRun(ImageFormat_Rgba8, ImageFormat_Rgba16F, expected.data(), in.data(), 0);
    EXPECT_EQ(actual, expected);
    // Channel sums 0..765, 256 a run.
    for (uint32_t first = 0; first <= 765; first += 256) {
        for (uint32_t pixel = 0; pixel < 256; ++pixel) {
            // Three runs start at 0, 256 and 512. The last would reach 767, so its final pixels
            // repeat the largest possible sum, 765.
            const uint32_t sum = std::min<uint32_t>(first + pixel, 765);
            // Splits the sum by filling one channel after another up to 255: 600 becomes 255, 255
            // and 90.
            const uint8_t channels[4] = {uint8_t(std::min<uint32_t>(sum, 255)),
                                         uint8_t(std::min<uint32_t>(sum - std::min<uint32_t>(sum, 255), 255)),
                                         uint8_t(sum > 510 ? sum - 510 : 0), 255};
            std::memcpy(&in[4 * pixel], channels, 4);
        }
        // Wipes the previous run's output, so a pixel the converter fails to write cannot pass on
        // an old value.
        std::fill(actual.begin(), actual.end(), 0xCD);
        std::fill(expected.begin(), expected.end(), 0xCD);
        pixelRunConverter(ImageFormat_Rgba8, ImageFormat_L16F)(actual.data(), in.data(), 0);
        referenceConvertRun(ImageFormat_Rgba8, ImageFormat_L16F, expected.data(), in.data(), 0);
        EXPECT_EQ(actual, expected) << "sums from " << first;
    }
}

// The 256-bit and 512-bit RGBA8 to RGBA16F forms, each present exactly
// where the processor has what it needs, against the SSE2 converter and
// the reference: every byte value in every channel, written cached (at any
// address) and streamed (non-temporal stores into a run 64-byte aligned,
// and into ones only 32-byte or 16-byte aligned, which the forms write in
// narrower stores).
TEST(PixelConverters, WideRgba8ToHalvesEqualTheSse2Form) {
    struct Form {
        const char* name;
        PixelRunConverter cached, streamed;
        bool processorHasIt;
    };
    const Form forms[] = {
        {"256-bit", wideRgba8ToRgba16FConverter(false), wideRgba8ToRgba16FConverter(true),
         processorHasAvx2() && processorHasF16c()},
        {"512-bit", quadRgba8ToRgba16FConverter(false), quadRgba8ToRgba16FConverter(true),
         processorHasAvx512f() && processorHasF16c()},
    };
    for (const Form& form : forms) {
        // A form's pointer must be null exactly when the processor lacks its instructions. This is
        // checked before the skip below, so it also covers machines that can run neither form.
        EXPECT_EQ(form.cached != nullptr, form.processorHasIt) << form.name;
        EXPECT_EQ(form.streamed != nullptr, form.processorHasIt) << form.name;
    }
    if (!forms[0].processorHasIt) GTEST_SKIP() << "no AVX2 and F16C here";
    std::vector<uint8_t> in(kRunBytes);
    // The channels of one pixel lie 64 apart, as in 0, 64, 128, 192 for pixel 0, so swapped
    // channels change the result. The sum wraps at 256, and each channel still meets every byte
    // value.
    for (uint32_t pixel = 0; pixel < 256; ++pixel)
        for (uint32_t channel = 0; channel < 4; ++channel) in[4 * pixel + channel] = uint8_t(pixel + 64 * channel);
    std::vector<uint8_t> sse2(kRunBytes, 0xCD), expected(kRunBytes, 0xCD);
    converterTable[ImageFormat_Rgba8 * 8 + ImageFormat_Rgba16F](sse2.data(), in.data(), 0);
    referenceConvertRun(ImageFormat_Rgba8, ImageFormat_Rgba16F, expected.data(), in.data(), 0);
    // The wide forms are measured against this output, so the test stops if the baseline itself is
    // wrong.
    ASSERT_EQ(sse2, expected);
    for (const Form& form : forms) {
        if (form.cached == nullptr || form.streamed == nullptr) continue;
        SCOPED_TRACE(form.name);
        std::vector<uint8_t> wide(kRunBytes, 0xCD);
        form.cached(wide.data(), in.data(), 0);
        EXPECT_EQ(wide, sse2);
        // The spare 64 bytes make room for the largest offset: 48 + 4096 = 4144 of 4160. The
        // alignment of the array makes each offset decide the alignment of the destination.
        alignas(64) uint8_t space[kRunBytes + 64];
        // Offset 8 is a single RGBA16F pixel and breaks even 16-byte alignment, which the cached
        // forms must accept.
        for (const size_t offset : {0, 8, 16, 48}) {
            std::memset(space, 0xCD, sizeof space);
            form.cached(space + offset, in.data(), 0);
            EXPECT_EQ(std::vector<uint8_t>(space + offset, space + offset + kRunBytes), sse2) << "cached at " << offset;
        }
        // Every offset here is a multiple of 16, because x86 non-temporal vector stores fault on
        // less. Offset 0 is aligned to 64 bytes, 32 to 32 bytes, and 16 and 48 only to 16.
        for (const size_t offset : {0, 16, 32, 48}) {
            std::memset(space, 0xCD, sizeof space);
            form.streamed(space + offset, in.data(), 0);
            // Non-temporal stores are weakly ordered, so another core could see later stores
            // before them. The fence rules that out once the run is written.
            _mm_sfence();
            EXPECT_EQ(std::vector<uint8_t>(space + offset, space + offset + kRunBytes), sse2)
                << "streamed at " << offset;
        }
    }
    // The pair's converters are the widest form the processor has.
    const Form& widest = forms[1].cached != nullptr ? forms[1] : forms[0];
    // Compares function pointers, not output: both selectors must hand out the very form that was
    // tested above. The skip ensures that the 256-bit form is expected here as the fallback.
    EXPECT_EQ(pixelRunConverter(ImageFormat_Rgba8, ImageFormat_Rgba16F), widest.cached);
    EXPECT_EQ(streamingPixelRunConverter(ImageFormat_Rgba8, ImageFormat_Rgba16F), widest.streamed);
}

// Float to half over a sweep of bit patterns (every sign, exponent and the
// mantissas around the rounding bit), on the engine's float mode.
TEST(PixelConverters, FloatBitPatternsToHalvesMatchHalfFromFloat) {
    std::vector<uint8_t> in(kRunBytes), out(kRunBytes);
    uint32_t filled = 0;
    auto convertRun = [&] {
        pixelRunConverter(ImageFormat_Rgba32F, ImageFormat_Rgba16F)(out.data(), in.data(), 0);
        // Each 4-byte float becomes a 2-byte half, hence the two strides. Only the values filled
        // in for this run are checked.
        for (uint32_t i = 0; i < filled; ++i) {
            float value;
            uint16_t half;
            std::memcpy(&value, &in[4 * i], 4);
            std::memcpy(&half, &out[2 * i], 2);
            volatile float runtime = value;
            ASSERT_EQ(half, halfFromFloat(runtime)) << std::hex << std::bit_cast<uint32_t>(value);
        }
        filled = 0;
    };
    // A half keeps the top 10 of 23 mantissa bits, so 0x1000 is the midpoint of the 13 dropped
    // bits, with 0xFFF just below it and 0x2000 one full step. 0x7FF000 is a midpoint above a full
    // mantissa, where rounding up carries into the exponent; 0x7FEFFF stays just short of that.
    static const uint32_t kMantissas[] = {0, 1, 0xFFF, 0x1000, 0x1FFF, 0x2000, 0x3FFFFF, 0x400000, 0x7FEFFF, 0x7FF000,
                                          0x7FFFFF, 0x12345};
    for (uint32_t sign = 0; sign < 2; ++sign)
        for (uint32_t exponent = 0; exponent < 256; ++exponent)
            for (const uint32_t mantissa : kMantissas) {
                // Exponent 0 gives zeros and float denormals, and exponent 255 gives infinities
                // and NaNs, so the sweep includes the special values.
                const uint32_t bits = sign << 31 | exponent << 23 | mantissa;
                std::memcpy(&in[4 * filled++], &bits, 4);
                // 1024 floats are 256 RGBA pixels and fill the input buffer exactly, so it must be
                // converted before the next value is stored.
                if (filled == 1024) convertRun();
            }
    // Picks up a last, partly filled run. Twelve mantissas make 2 x 256 x 12 = 6144 patterns,
    // exactly six runs, so nothing is left now; an odd number of mantissas would leave 512.
    convertRun();
}

TEST(PixelConverters, RgbaFloatGreyIsTheSumTimesOneThird) {
    const float colour[4] = {0.1f, 0.2f, 0.3f, 0.0f};
    const float grey = convertOne(ImageFormat_Rgba32F, ImageFormat_L32F, colour).at<float>(0);
    // Float addition depends on its order, so the expected value adds red and green first, then
    // blue. Comparing the bits demands the same order and the same factor from the converter.
    EXPECT_EQ(std::bit_cast<uint32_t>(grey), std::bit_cast<uint32_t>(((0.1f + 0.2f) + 0.3f) * 0.33333334f));
    const float grey2 = convertOne(ImageFormat_Rgba8, ImageFormat_L32F, uint32_t(0x00030201)).at<float>(0);
    // Bytes 1, 2 and 3 sum to 6, which is scaled by about 1/255 and then divided by 3. The RGBA32F
    // pair above multiplies by 0.33333334 instead, which may round differently.
    EXPECT_EQ(grey2, 6.0f * 0.003921569f / 3.0f);
}

namespace {

// Runs the kernel on a random image and repeats the work with the reference, run by run. Sizes are
// given as powers of two: 5 and 4 mean 32 x 16 pixels, or two runs. The formats may carry the
// linear flag, which formatCode has to remove before they serve as an index.
void expectConvertJobMatches(uint32_t log2Width, uint32_t log2Height, uint8_t source, uint8_t destination) {
    OwnedImage in(log2Width, log2Height, source), out(log2Width, log2Height, destination),
        expected(log2Width, log2Height, destination);
    in.fillRandom(log2Width * 31 + source, true);
    InlineJob(kConvertFormatKernel, out.get(), in.get()).run();
    const uint32_t inRun = 256 * kPixelBytes[formatCode(source)], outRun = 256 * kPixelBytes[formatCode(destination)];
    // Input and output advance by different strides: from RGBA32F to RGBA8 each run moves 4096
    // bytes in the source and 1024 in the destination.
    for (size_t run = 0; run < in.size() / inRun; ++run)
        referenceConvertRun(formatCode(source), formatCode(destination), expected.bytes() + run * outRun,
                            in.bytes() + run * inRun, isLinear(source) ? 1 : 0);
    EXPECT_EQ(firstDifference(out, expected), -1) << int(source) << "->" << int(destination);
}

} // namespace

TEST(ConvertFormatKernel, ConvertsEveryRunOfTiledAndLinearImages) {
    const uint8_t tiled[][2] = {{ImageFormat_Rgba32F, ImageFormat_Rgba8}, {ImageFormat_L16, ImageFormat_L32F},
                                {ImageFormat_Rgba8, ImageFormat_L16}, {ImageFormat_L32F, ImageFormat_Rgba32F}};
    for (const auto& pair : tiled) {
        expectConvertJobMatches(5, 4, pair[0], pair[1]);
        expectConvertJobMatches(6, 6, pair[0] | ImageFormat_Linear, pair[1] | ImageFormat_Linear);
    }
    // A single run with a known value shows that the kernel passes the image's linear flag on:
    // 0x8000 must give about 0.5, where a tiled source would give slightly more than 1.
    OwnedImage in(4, 4, ImageFormat_L16 | ImageFormat_Linear), out(4, 4, ImageFormat_L32F | ImageFormat_Linear);
    const uint16_t value = 0x8000;
    for (uint32_t i = 0; i < 256; ++i) std::memcpy(in.bytes() + 2 * i, &value, 2);
    InlineJob(kConvertFormatKernel, out.get(), in.get()).run();
    float converted;
    // Reads pixel 255, the last one, so the conversion must have reached the end of the run.
    std::memcpy(&converted, out.bytes() + 4 * 255, 4);
    EXPECT_EQ(converted, 32768.0f * 1.5259022e-05f);
}

TEST(ConvertFormatKernel, SkipsRunsPastASmallerInput) {
    // The input holds one run of 256 pixels and the output has room for two. With the same format
    // on both sides the first run must be an exact copy of the bytes.
    OwnedImage in(4, 4, ImageFormat_L32F), out(5, 4, ImageFormat_L32F);
    in.fillRandom(5);
    InlineJob(kConvertFormatKernel, out.get(), in.get()).run();
    EXPECT_EQ(std::memcmp(out.bytes(), in.bytes(), in.size()), 0);
    // The second run has no source, so it must keep the 0xCD bytes the image was filled with, not
    // data read from beyond the input.
    EXPECT_TRUE(std::all_of(out.bytes() + in.size(), out.bytes() + out.size(), [](uint8_t b) { return b == 0xCD; }));
}
