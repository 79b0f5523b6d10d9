// Slope blur and axis lookup kernels (kinds 20, 26): every slot against its
// scalar reference on random images of every shape and tiling (inline and in
// bands), hostile words and pixels, then the values they are defined by.
#include "engine/cpu/kernels/warp/warp_kernels.h"
#include "tests/engine/cpu/kernels/filter/filter_test_support.h"

#include <gtest/gtest.h>

#include <vector>

using namespace korvalith::engine;
using namespace korvalith::testing;
using korvalith::test::OwnedImage;
using korvalith::test::pixelOf;
using korvalith::test::setPixel;

namespace {

// Builds slope blur and axis lookup jobs from small parameter sets and checks what they write,
// first against the scalar reference kernels, then against values worked out by hand. A set goes
// through slopeParams or lookupParams into a job builder, and jobSetup joins the job with the
// output shape and the ordered inputs. The reference tests hand that setup to
// expectMatchesReference; the value tests call run and pick pixels out of the returned bytes with
// tiledPixelIndex. The last test goes round the builders and writes the job words itself.
struct SlopeSet {
    float intensity, angle, scaleX, scaleY;
};
constexpr SlopeSet kSlopeSets[] = {{1.0f, 0.0f, 1, 1}, {0.2f, 0.25f, 2.0f, 0.5f}, {-3.0f, 0.6f, 1, 1}, {900.0f, 0.1f, 1, 1}};

// Overwrites only the slope blur fields; everything else stays as nodeParamsFor left it for this
// format and log2 size.
NodeParams slopeParams(const SlopeSet& set, uint8_t format, uint32_t lw, uint32_t lh, uint32_t tiling) {
    NodeParams params = nodeParamsFor(18, format, lw, lh);
    SlopeBlurParams& s = params.slopeBlur;
    s.tiling = tiling;
    s.intensity = set.intensity;
    s.angle = set.angle;
    s.axisScale[0] = set.scaleX;
    s.axisScale[1] = set.scaleY;
    return params;
}

class SlopeBlurAxisLookupTest : public FilterKernelTest {};

TEST_F(SlopeBlurAxisLookupTest, SlopeBlurMatchesTheReference) {
    uint32_t seed = 70;
    for (uint8_t format : kWorkingFormats) {
        for (const KernelShape& shape : kFilterShapes) {
            // The seed goes up before each image, so no two images of this test share one, and the
            // sequence is the same on every run.
            const OwnedImage image = randomImage(shape.log2Width, shape.log2Height, format, ++seed, true);
            const OwnedImage intensity =
                randomImage(shape.log2Width, shape.log2Height, greyFormatOf(format), ++seed, true);
            for (uint32_t tiling = 0; tiling < 4; ++tiling) {
                for (const SlopeSet& set : kSlopeSets) {
                    const NodeParams params = slopeParams(set, format, shape.log2Width, shape.log2Height, tiling);
                    // Input order matters: the image to blur comes first, the intensity map
                    // second.
                    const KernelJobSetup setup =
                        jobSetup(slopeBlurJobOf(params, format, {shape.log2Width, shape.log2Height}),
                                 {shape.log2Width, shape.log2Height, format}, {&image, &intensity});
                    // The last argument is true for the first parameter set only, so once per
                    // image pair and tiling.
                    expectMatchesReference(setup, slopeBlurReferenceKernel, "slope blur", &set == kSlopeSets);
                }
            }
        }
    }
}

// No slope: every sample falls on the pixel itself. Rgba8 gives the input
// back; L16 the sum's divide by six gives v - 1 for every v from 1 on (0
// stays 0).
TEST_F(SlopeBlurAxisLookupTest, SlopeBlurOfAConstantMap) {
    // With every map pixel equal, all differences are zero and the displacement is zero whatever
    // the intensity, angle or scale. That is why the two runs can use different sets and tilings
    // and still have simple expected results.
    const OwnedImage flat = uniformGrey(4, 4, false, 1234.0f);
    const OwnedImage bytes = randomImage(4, 4, ImageFormat_Rgba8, 81);
    const std::vector<uint8_t> same = run(jobSetup(slopeBlurJobOf(slopeParams(kSlopeSets[1], ImageFormat_Rgba8, 4, 4, 0), ImageFormat_Rgba8, {4, 4}),
                                                   {4, 4, ImageFormat_Rgba8}, {&bytes, &flat}));
    EXPECT_EQ(firstDifference(same, std::vector<uint8_t>(bytes.bytes(), bytes.bytes() + bytes.size()), ImageFormat_Rgba8), "");
    OwnedImage grey(4, 4, ImageFormat_L16);
    // The first two pixels of row 0 hold the ends of the range, 0 and 32767. The rest is 2047 * x
    // + y, at most 2047 * 15 + 15 = 30720, so all inputs stay within 15 bits, and the rest of
    // column 0 covers the small values 1 to 15.
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) setPixel<uint16_t>(grey, x, y, uint16_t(y == 0 && x < 2 ? x * 32767 : 2047 * x + y));
    const std::vector<uint8_t> lower = run(jobSetup(slopeBlurJobOf(slopeParams(kSlopeSets[0], ImageFormat_L16, 4, 4, 3), ImageFormat_L16, {4, 4}),
                                                    {4, 4, ImageFormat_L16}, {&grey, &flat}));
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) {
            uint16_t v;
            std::memcpy(&v, lower.data() + tiledPixelIndex(x, y, 4) * 2, 2);
            const uint16_t input = pixelOf<uint16_t>(grey, x, y);
            // Six equal samples sum to 6v, and the divide is (sum >> 2) * 43690 >> 16, where 43690
            // / 65536 lies just below 2/3. For v = 2: 12 >> 2 = 3, and 131070 >> 16 = 1. For v =
            // 32767: 49150 * 43690 >> 16 = 32766.
            ASSERT_EQ(v, input == 0 ? 0 : input - 1) << x << "," << y;
        }
}

// A step in the intensity map along x, angle 0: the samples of the pixel
// at the step run along x only, from (x << 4) + 9 + U down in steps of
// about -0.4 U. Without tiling, samples past the edge repeat the edge.
TEST_F(SlopeBlurAxisLookupTest, IntegerSamplesRunAlongTheSlope) {
    OwnedImage image(4, 4, ImageFormat_L16), intensity(4, 4, ImageFormat_L16);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) {
            // The value names its column, so the sum shows which columns were sampled. Rows are
            // all alike, so a move along y would not show here.
            setPixel<uint16_t>(image, x, y, uint16_t(x * 1000));
            setPixel<uint16_t>(intensity, x, y, uint16_t(x >= 14 ? 100 : 0));
        }
    FilterJob job = slopeBlurJobOf(slopeParams(kSlopeSets[0], ImageFormat_L16, 4, 4, 0), ImageFormat_L16, {4, 4});
    // Replaces the builder's x factor so that the displacement is a round number: the step of 100
    // in the map times 0.5 is 50.
    job.words[SlopeBlurWord_FactorX] = std::bit_cast<uint32_t>(0.5f); // U = 50 sixteenths, sU = -20
    const std::vector<uint8_t> out = run(jobSetup(job, {4, 4, ImageFormat_L16}, {&image, &intensity}));
    // Pixel 14: positions 224 + 9 + 50 - 20k = 283, 263, 243, 223, 203, 183:
    // pixels 17 and 16 (both held at 15), 15, 13, 12 and 11.
    const uint32_t sum = 15000 * 3 + 13000 + 12000 + 11000;
    uint16_t v;
    std::memcpy(&v, out.data() + tiledPixelIndex(14, 6, 4) * 2, 2);
    EXPECT_EQ(v, ((sum >> 2) * 43690) >> 16);
}

struct LookupSet {
    uint32_t axis;
    float position;
    uint32_t wrap;
};
// Covers both axes, positions at both ends and between them, and source values held at the ends
// (0) or wrapped (0x40).
constexpr LookupSet kLookupSets[] = {{0, 0.0f, 0}, {1, 0.5f, 0x40}, {0, 0.73f, 0x40}, {1, 1.0f, 0}, {0, 0.61f, 0}};

NodeParams lookupParams(const LookupSet& set, uint8_t format, uint32_t lw, uint32_t lh) {
    NodeParams params = nodeParamsFor(38, format, lw, lh);
    AxisLookupParams& a = params.axisLookup;
    a.lookupAxis = set.axis;
    a.lookupPosition = set.position;
    a.lookupFlag = set.wrap;
    return params;
}

TEST_F(SlopeBlurAxisLookupTest, AxisLookupMatchesTheReference) {
    uint32_t seed = 90;
    // The looked-up image has its own size, independent of the output: 16 x 16, 256 x 32 and 32 x
    // 512. Only the source has to follow the output's shape.
    const KernelShape lookedUpShapes[] = {{4, 4}, {8, 5}, {5, 9}};
    for (uint8_t format : kWorkingFormats) {
        for (const KernelShape& shape : kFilterShapes) {
            // Here the grey image is the first input and the one in the output format the second,
            // the reverse of slope blur.
            const OwnedImage source = randomImage(shape.log2Width, shape.log2Height, greyFormatOf(format), ++seed, true);
            for (const KernelShape& other : lookedUpShapes) {
                const OwnedImage lookedUp = randomImage(other.log2Width, other.log2Height, format, ++seed, true);
                for (const LookupSet& set : kLookupSets) {
                    const NodeParams params = lookupParams(set, format, shape.log2Width, shape.log2Height);
                    const KernelJobSetup setup = jobSetup(axisLookupJobOf(params, format),
                                                          {shape.log2Width, shape.log2Height, format}, {&source, &lookedUp});
                    expectMatchesReference(setup, axisLookupReferenceKernel, "axis lookup",
                                           &set == kLookupSets && &other == lookedUpShapes);
                }
            }
        }
    }
}

// A source of 0 reads the first column, 1.0 (32767) the last; position 0.5
// on a 256-row image blends rows 127 and 128 half and half.
TEST_F(SlopeBlurAxisLookupTest, AxisLookupReadsTheColumnOfTheValue) {
    OwnedImage lookedUp(5, 8, ImageFormat_L32F);
    // The thousands give the column and the remainder, at most 255, the row, so one result shows
    // both coordinates of the sample.
    for (uint32_t y = 0; y < 256; ++y)
        for (uint32_t x = 0; x < 32; ++x) setPixel<float>(lookedUp, x, y, float(x) * 1000.0f + float(y));
    OwnedImage source(4, 4, ImageFormat_L32F);
    // Columns 0 to 3 carry the four cases: both ends of the range, a value above it and a value
    // below it. The other columns are not checked.
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) setPixel<float>(source, x, y, x == 0 ? 0.0f : x == 1 ? 1.0f : x == 2 ? 1.75f : -0.5f);
    const auto value = [](const std::vector<uint8_t>& out, uint32_t x) {
        float v;
        std::memcpy(&v, out.data() + tiledPixelIndex(x, 3, 4) * 4, 4);
        return v;
    };
    // Position 0.5 falls on row 0.5 * 255 = 127.5, which adds 127.5 to the column's thousands.
    // Source 1.0 reads column 31, giving 31127.5.
    const std::vector<uint8_t> clamped =
        run(jobSetup(axisLookupJobOf(lookupParams({0, 0.5f, 0}, ImageFormat_L32F, 4, 4), ImageFormat_L32F), {4, 4, ImageFormat_L32F}, {&source, &lookedUp}));
    EXPECT_EQ(value(clamped, 0), 127.5f);
    EXPECT_EQ(value(clamped, 1), 31127.5f);
    EXPECT_EQ(value(clamped, 2), 31127.5f); // above 1.0: the last column
    EXPECT_EQ(value(clamped, 3), 127.5f);   // below 0: the first
    // Only the flag differs from the run above, so the changed result for 1.75 comes from wrapping
    // alone: 22377.5 instead of 31127.5.
    const std::vector<uint8_t> wrapped =
        run(jobSetup(axisLookupJobOf(lookupParams({0, 0.5f, 0x40}, ImageFormat_L32F, 4, 4), ImageFormat_L32F), {4, 4, ImageFormat_L32F}, {&source, &lookedUp}));
    // 1.75 x 31 = 54.25 columns: 22.25 after wrapping, between 22 and 23.
    EXPECT_EQ(value(wrapped, 2), (23127.5f - 22127.5f) * 0.25f + 22127.5f);

    OwnedImage q15(4, 4, ImageFormat_L16), bytes(5, 8, ImageFormat_Rgba8);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) setPixel<uint16_t>(q15, x, y, uint16_t(x == 0 ? 0 : 32767));
    // The low byte holds the column, and the second byte is 0x80 in rows 128 to 255 and 0 above
    // them. At position 0 that byte must therefore stay 0; any share of the lower half would show
    // in it.
    for (uint32_t y = 0; y < 256; ++y)
        for (uint32_t x = 0; x < 32; ++x) setPixel<uint32_t>(bytes, x, y, x | (y & 0x80) << 8 | 0xFF000000u);
    const std::vector<uint8_t> ends =
        run(jobSetup(axisLookupJobOf(lookupParams({0, 0.0f, 0}, ImageFormat_Rgba8, 4, 4), ImageFormat_Rgba8), {4, 4, ImageFormat_Rgba8}, {&q15, &bytes}));
    uint32_t first, last;
    std::memcpy(&first, ends.data() + tiledPixelIndex(0, 9, 4) * 4, 4);
    std::memcpy(&last, ends.data() + tiledPixelIndex(5, 9, 4) * 4, 4);
    EXPECT_EQ(first, 0xFF000000u);
    // 0x1F is column 31, the last of the 32.
    EXPECT_EQ(last, 0xFF00001Fu);
}

// Words and pixels no builder gives (NaN, infinities, the largest
// magnitudes, values above 15 bits): the kernels equal their references
// and read nothing outside their images.
TEST_F(SlopeBlurAxisLookupTest, HostileWordsAndPixelsStayInBounds) {
    // These bits fill whole job words, whether the kernel reads a word as a float or as an
    // integer. As floats the last two are 2 to the 31 and its negative; the positive one is just
    // too large for a signed 32-bit integer.
    const uint32_t hostile[] = {0x7FC00000, 0x7F800000, 0xFF800000, 0x80000000, 0x7F7FFFFF, 0x4F000000, 0xCF000000};
    // A kernel's id is its family's base plus the slot, and the slot also picks the format from
    // kWorkingFormats, so that array has to keep the order of the kernel slots.
    const struct {
        ImageKernelId base;
        ImageKernelFn reference;
    } families[] = {{kWarpKernels, warpReferenceKernel},
                    {kDirectionalWarpKernels, directionalWarpReferenceKernel},
                    {kSlopeBlurKernels, slopeBlurReferenceKernel},
                    {kAxisLookupKernels, axisLookupReferenceKernel}};
    uint32_t seed = 120;
    for (const auto& family : families) {
        for (uint32_t slot = 0; slot < 4; ++slot) {
            const uint8_t format = kWorkingFormats[slot];
            // Axis lookup swaps the roles: its grey source comes first, and the second image
            // carries the output format and is 64 pixels wide instead of 16.
            const bool lookup = family.base == kAxisLookupKernels;
            // The directional warp takes a float map for every image format; the other families
            // take the grey format that matches the image.
            const uint8_t second = family.base == kDirectionalWarpKernels ? uint8_t(ImageFormat_L32F) : greyFormatOf(format);
            const OwnedImage image = randomImage(4, 5, lookup ? second : format, ++seed, true, true);
            const OwnedImage other = randomImage(lookup ? 6 : 4, 5, lookup ? format : second, ++seed, true, true);
            for (uint32_t value : hostile) {
                for (uint32_t tiling : {0u, 3u}) {
                    // Built by hand, because a job builder would derive its words from node
                    // parameters and could not give these.
                    KernelJobSetup setup(family.base + slot, {4, 5, format});
                    setup.inputs = {&image, &other, nullptr};
                    // The fill comes first, since it would otherwise overwrite the tiling value
                    // put into word 2.
                    setup.words.assign(8, value);
                    setup.words[2] = tiling; // nearest or not, the axis, or a step of the slope
                    setup.tilingWord = tiling;
                    expectMatchesReference(setup, family.reference, "hostile words");
                }
            }
        }
    }
}

} // namespace
