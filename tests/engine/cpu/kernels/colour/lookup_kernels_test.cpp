// Gradient map (kind 7) and curves (kind 28) kernels: the kernel table, every
// slot against its scalar reference on random images and tables of every
// shape (inline and in bands), the values the lookups are defined by, and
// pixels that would index outside a table.
#include "engine/cpu/kernel_tables.h"
#include "engine/cpu/kernels/colour/lookup_kernels.h"
#include "engine/cpu/kernels/colour/vector_lanes.h"
#include "tests/engine/cpu/kernels/colour/colour_test_support.h"
#include "tests/support/processor_features.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <thread>
#include <vector>

using namespace korvalith::engine;
using namespace korvalith::testing;
using korvalith::test::OwnedImage;

namespace {

// Drives the lookup kernels through full jobs and compares their output with scalar references or
// with values worked out by hand. A fixture test builds owned images, puts the source in input 0
// and the table in input 2, sets the parameter words, and then either runs the job or compares it
// with the reference. Float key searches take a pointer to caller-owned keys through the words
// instead of a table image. The tests of the kernel table read and rewrite slots shared by the
// whole process, so they register the kernels first and must leave the real ones in place.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Dereferences the lookup result without a check, so the id must be one the kernel table knows.
ImageKernelFn tableEntry(ImageKernelId id) { return findImageKernel(id)->kernel.load(); }

TEST(LookupKernelTable, SlotsHoldTheNamedKernels) {
    korvalith::test::registerKernelsOnce();
    // Slot order is the contract here: slots 0 to 3 are the plain lookups in the order L16, L32F,
    // Rgba8, Rgba32F, slots 4 to 7 the full ones in the same order, and slot 8 is the grey
    // expansion.
    const ImageKernelFn gradient[9] = {
        gradientMapKernelL16,       gradientMapKernelL32F,        gradientMapKernelRgba8,
        gradientMapKernelRgba32F,   gradientMapFullKernelL16,     gradientMapFullKernelL32F,
        gradientMapFullKernelRgba8, gradientMapFullKernelRgba32F, expandGreyKernel};
    for (uint32_t slot = 0; slot < 9; ++slot)
        EXPECT_EQ(tableEntry(imageKernelId(ImageKernelKind_GradientMap, slot)), gradient[slot]) << slot;
    const ImageKernelFn curves[4] = {curvesKernelL16, curvesKernelL32F, curvesKernelRgba8, curvesKernelRgba32F};
    for (uint32_t slot = 0; slot < 4; ++slot)
        EXPECT_EQ(tableEntry(imageKernelId(ImageKernelKind_Curves, slot)), curves[slot]) << slot;
}

TEST(LookupKernelTable, WithoutSse2EverySlotIsNoop) {
    korvalith::test::registerKernelsOnce();
    // A feature mask of 0 overwrites the shared slots, so from here until the second registration
    // any job started through the table would run the no-op.
    registerGradientMapKernels(0);
    registerCurvesKernels(0);
    for (uint32_t slot = 0; slot < 9; ++slot)
        EXPECT_EQ(tableEntry(imageKernelId(ImageKernelKind_GradientMap, slot)), noopImageKernel);
    for (uint32_t slot = 0; slot < 4; ++slot)
        EXPECT_EQ(tableEntry(imageKernelId(ImageKernelKind_Curves, slot)), noopImageKernel);
    // Puts the real kernels back for the tests that follow. The checks above are EXPECT, not
    // ASSERT, so a mismatch there still lets control reach this line.
    registerGradientMapKernels(kFeatureSse2);
    registerCurvesKernels(kFeatureSse2);
    EXPECT_EQ(tableEntry(kExpandGreyKernel), expandGreyKernel);
    EXPECT_EQ(tableEntry(kCurvesKernels + 3), curvesKernelRgba32F);
}

// A table image holding `bytes` random bytes (floats between -0.5 and 1.5
// for float formats).
OwnedImage randomTable(uint32_t log2Width, uint32_t log2Height, uint8_t format, uint32_t seed) {
    OwnedImage table(log2Width, log2Height, format);
    table.fillRandom(seed);
    return table;
}

// Integer inputs hold every 16-bit value, bit 15 set included; float
// inputs reach beyond 0..1 and hold NaN, infinities and denormals.
OwnedImage randomInput(const KernelShape& shape, uint8_t format, uint32_t seed) {
    OwnedImage input(shape.log2Width, shape.log2Height, format);
    input.fillRandom(seed, true);
    return input;
}

// Input and output formats are separate because a grey input can index a colour table; the table
// always shares the output's format.
struct TableCase {
    ImageKernelId kernel;
    uint8_t input, output;
    uint32_t tableLog2Width, tableLog2Height; // the table image, in the output's format
};

class LookupKernelTest : public ColourKernelTest {
protected:
    void checkTableKernel(const TableCase& c, ImageKernelFn reference) {
        // Seeding from the kernel id gives each kernel its own images while a failure can be
        // repeated. The seed advances before each image, so input and table never share one.
        uint32_t seed = c.kernel;
        for (const KernelShape& shape : kKernelShapes) {
            const OwnedImage input = randomInput(shape, c.input, ++seed);
            const OwnedImage table = randomTable(c.tableLog2Width, c.tableLog2Height, c.output, ++seed);
            // Repeat off, then on with the builders' scale and offset, then
            // on with others.
            const std::vector<std::vector<uint32_t>> wordSets = {{0, bits(0.99902344f), bits(0.00048828125f)},
                                                                 {1, bits(0.99902344f), bits(0.00048828125f)},
                                                                 {7, bits(-2.5f), bits(0.3f)}};
            // The images are reused for all three word sets, so only the sampling mode changes
            // between them. The third set passes 7 as the repeat word: repeat is on for it just as
            // for 1.
            for (const std::vector<uint32_t>& words : wordSets) {
                KernelJobSetup setup(c.kernel, {shape.log2Width, shape.log2Height, c.output});
                setup.inputs = {&input, nullptr, &table};
                setup.words = words;
                expectKernelMatchesReference(setup, reference);
            }
        }
    }
};

TEST_F(LookupKernelTest, GradientMapTableSlotsMatchTheReference) {
    // Table sizes are log2 values: 8 and 2 give 256 x 4 = 1024 entries, which are interpolated,
    // while 8 and 7 give 256 x 128 = 32768, one for each 15-bit grey value. The full float slots
    // are absent because they search keys and have their own test. The grey expansion needs no
    // table; it gets one only because the helper always binds one.
    const TableCase cases[] = {
        {kGradientMapKernels + FormatVariant_L16, ImageFormat_L16, ImageFormat_L16, 8, 2},
        {kGradientMapKernels + FormatVariant_L32F, ImageFormat_L32F, ImageFormat_L32F, 8, 2},
        {kGradientMapKernels + FormatVariant_Rgba8, ImageFormat_L16, ImageFormat_Rgba8, 8, 2},
        {kGradientMapKernels + FormatVariant_Rgba32F, ImageFormat_L32F, ImageFormat_Rgba32F, 8, 2},
        {kGradientMapFullKernels + FormatVariant_L16, ImageFormat_L16, ImageFormat_L16, 8, 7},
        {kGradientMapFullKernels + FormatVariant_Rgba8, ImageFormat_L16, ImageFormat_Rgba8, 8, 7},
        {kExpandGreyKernel, ImageFormat_L16, ImageFormat_Rgba8, 4, 4},
    };
    for (const TableCase& c : cases) checkTableKernel(c, gradientMapReferenceKernel);
}

TEST_F(LookupKernelTest, CurvesSlotsMatchTheReference) {
    // The Rgba8 curves need just 2^8 = 256 entries, one for each byte value; the other formats use
    // 1024.
    const TableCase cases[] = {
        {kCurvesKernels + FormatVariant_L16, ImageFormat_L16, ImageFormat_L16, 10, 0},
        {kCurvesKernels + FormatVariant_L32F, ImageFormat_L32F, ImageFormat_L32F, 10, 0},
        {kCurvesKernels + FormatVariant_Rgba8, ImageFormat_Rgba8, ImageFormat_Rgba8, 8, 0},
        {kCurvesKernels + FormatVariant_Rgba32F, ImageFormat_Rgba32F, ImageFormat_Rgba32F, 10, 0},
    };
    for (const TableCase& c : cases) checkTableKernel(c, curvesReferenceKernel);
}

// Floats at and beside every entry's edge, clamped (k / 1023) and
// repeating (the builders' sampler: entry k from c = (k + 0.5) / 1024 and
// 0.5 after the last, wrapping into the first), and the edge values: -0,
// NaN, infinities, denormals, beyond 0..1 and beyond 2^23. An odd count,
// so over the image every value lands in every channel.
std::vector<float> edgeFloats() {
    std::vector<float> values;
    // Adds the value between its two adjacent representable floats, so a rounding difference of
    // one step at an entry's edge shows up.
    const auto withNeighbours = [&values](float value) {
        values.insert(values.end(), {std::nextafter(value, -kInfinity), value, std::nextafter(value, kInfinity)});
    };
    // Runs to 1024 inclusive, one past the last entry index, so that positions just beyond the end
    // are covered too, such as 1024 / 1023.
    for (uint32_t k = 0; k <= 1024; ++k) {
        withNeighbours(float(k) / 1023.0f);
        withNeighbours((float(k) + 0.5f) / 1024.0f);
        // Inverts the builders' scale and offset, giving the input whose coordinate lands on the
        // centre of entry k: k = 0 gives 0 and k = 1023 gives about 1.
        withNeighbours(((float(k) + 0.5f) / 1024.0f - 0.00048828125f) / 0.99902344f);
    }
    // Written as bit patterns because NaN payloads and signed zeros have no plain decimal form.
    // 0x4B000000 is 2^23, from where a float has no fractional bits left.
    for (const uint32_t bits : {0x00000000u, 0x80000000u, 0x00000001u, 0x80000001u, 0x007FFFFFu, 0x3F800000u,
                                0xBF800000u, 0x7FC00000u, 0xFFC00001u, 0x7F800001u, 0x7F800000u, 0xFF800000u,
                                0x7F7FFFFFu, 0xFF7FFFFFu, 0x4B000000u, 0x4B000001u, 0xCB000000u, 0x4AFFFFFFu})
        withNeighbours(std::bit_cast<float>(bits));
    // The count is now 1025 x 9 + 18 x 3 = 9279, already odd, so this only acts if the lists above
    // change. With an even count a value would come back in only some of the four channels.
    if (values.size() % 2 == 0) values.push_back(0.5f);
    return values;
}

// Fills the image float by float whatever the format, cycling through a list built once and shared
// by both formats. Reaching all four channels takes 4 x 9279 = 37116 floats, and the Rgba32F image
// holds 256 x 128 x 4 = 131072.
OwnedImage edgeInput(uint8_t format) {
    static const std::vector<float> values = edgeFloats();
    OwnedImage input(8, 7, format);
    for (uint32_t i = 0; i < input.size() / 4; ++i) std::memcpy(input.bytes() + 4 * i, &values[i % values.size()], 4);
    return input;
}

// The float curves run 256-bit vectors where the processor offers AVX2
// (exactly there) and the SSE2 forms elsewhere: both forms equal the
// reference on every entry's edges, on random values with edge cases and
// on bit patterns spread across every sign and exponent, through random
// tables and tables holding NaN, infinities and denormals, clamped and
// repeating.
TEST_F(LookupKernelTest, BothVectorFormsOfTheFloatCurvesMatchTheReference) {
    // If this fails, the table's kernel may not be the vector form the test expects to exercise,
    // and the comparisons below could cover one form twice.
    EXPECT_EQ(wideLanesAvailable(), processorHasAvx2());
    for (const uint32_t slot : {FormatVariant_L32F, FormatVariant_Rgba32F}) {
        const uint8_t format = slot == FormatVariant_L32F ? ImageFormat_L32F : ImageFormat_Rgba32F;
        OwnedImage specials(8, 7, format), spread(8, 7, format);
        specials.fillRandom(slot, true);
        fillSpreadBitPatterns(spread);
        const OwnedImage edges = edgeInput(format);
        const OwnedImage table = randomTable(10, 0, format, 3 + slot);
        // Special values in the table, not just in the input, check that the blend between two
        // entries treats NaN and infinity as the reference does.
        OwnedImage oddTable(10, 0, format);
        oddTable.fillRandom(7 + slot, true);
        const ImageKernelFn sse2Form = slot == FormatVariant_L32F ? curvesKernelL32FSse2 : curvesKernelRgba32FSse2;
        // The last set's scale of 1000 makes coordinates cross many periods: input 0.3 gives about
        // 299.75, of which only the fraction 0.75 selects the entry.
        const std::vector<std::vector<uint32_t>> wordSets = {{0, bits(0.99902344f), bits(0.00048828125f)},
                                                             {1, bits(0.99902344f), bits(0.00048828125f)},
                                                             {7, bits(-2.5f), bits(0.3f)},
                                                             {1, bits(1000.0f), bits(-0.25f)}};
        const OwnedImage* const tables[] = {&table, &oddTable};
        const OwnedImage* const inputs[] = {&edges, &specials, &spread};
        for (const OwnedImage* tableImage : tables) {
            for (const OwnedImage* input : inputs) {
                for (const std::vector<uint32_t>& wordSet : wordSets) {
                    // A fresh setup for each word set keeps the override set below from leaking
                    // into the next comparison.
                    KernelJobSetup setup(kCurvesKernels + slot, {8, 7, format});
                    setup.inputs = {input, nullptr, tableImage};
                    setup.words = wordSet;
                    expectKernelMatchesReference(setup, curvesReferenceKernel);
                    // The first comparison ran the kernel from the table. The override then
                    // repeats the same job with the SSE2 form, so that form is tested even where
                    // the table holds the wide one.
                    setup.kernelOverride = sse2Form;
                    expectKernelMatchesReference(setup, curvesReferenceKernel);
                }
            }
        }
    }
}

// Keys as the builders pass them: f32 position then one or four values.
std::vector<float> randomKeys(uint32_t count, uint32_t channels, bool sorted, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> position(-0.2f, 1.2f), value(0.0f, 1.0f);
    std::vector<float> keys;
    // Starts below the lowest position that can be drawn, -0.2, so the first sorted key keeps its
    // own position.
    float last = -0.3f;
    for (uint32_t k = 0; k < count; ++k) {
        // Sorted keys take the running maximum, so draws of 0.4, 0.1, 0.9 become 0.4, 0.4, 0.9,
        // which also yields duplicate positions. Unsorted keys keep their draw, except that about
        // one in sixteen becomes NaN.
        float at = position(random);
        if (sorted)
            at = last = std::max(last, at);
        else if (random() % 8 == 0)
            at = random() % 2 ? kNaN : at;
        keys.push_back(at);
        for (uint32_t c = 0; c < channels; ++c) keys.push_back(value(random));
    }
    return keys;
}

TEST_F(LookupKernelTest, KeySearchesMatchTheStepByStepWalk) {
    for (const uint32_t channels : {1u, 4u}) {
        const uint8_t output = channels == 1 ? ImageFormat_L32F : ImageFormat_Rgba32F;
        // The full kernels of the float formats search keys, so the output's channel count alone
        // decides how many values follow each position.
        const ImageKernelId kernel = kGradientMapFullKernels + formatVariant(output);
        uint32_t seed = 1;
        for (const KernelShape& shape : kKernelShapes) {
            const OwnedImage input = randomInput(shape, ImageFormat_L32F, ++seed);
            // The counts run from a single key, where there is nothing to search between, up to a
            // long list.
            for (const uint32_t count : {1u, 2u, 9u, 300u}) {
                for (const bool sorted : {true, false}) {
                    const std::vector<float> keys = randomKeys(count, channels, sorted, ++seed);
                    for (const uint32_t repeat : {0u, 1u}) {
                        KernelJobSetup setup(kernel, {shape.log2Width, shape.log2Height, output});
                        setup.inputs[0] = &input;
                        // This assignment replaces the whole word list, so it has to come before
                        // the key pointer is written.
                        setup.words = {repeat, count};
                        // Only the address goes into the words, without a length. The keys must
                        // therefore outlive the job, and the count word must match them.
                        setPointerWords(setup, KeySearchParam_Keys, keys.data());
                        expectKernelMatchesReference(setup, gradientMapReferenceKernel);
                    }
                }
            }
        }
    }
}

// --- defined values ---

// A one-tile L16 or L32F input of the given values, repeated.
template <class T> OwnedImage tileOf(uint8_t format, std::initializer_list<T> values) {
    // The 16 x 16 image holds 256 pixels, and pixel i gets value i modulo the list length. The
    // tests rely on this: output index i answers input value i with no conversion to x and y. The
    // list must not be empty, and T must have the size of one pixel of the format.
    OwnedImage image(4, 4, format);
    for (uint32_t i = 0; i < 256; ++i)
        std::memcpy(image.bytes() + i * sizeof(T), values.begin() + i % values.size(), sizeof(T));
    return image;
}

// Entry i of a table image read as a plain array.
template <class T> void setEntry(OwnedImage& table, uint32_t index, T value) {
    std::memcpy(table.bytes() + index * sizeof(T), &value, sizeof(T));
}

// The index counts in units of T, so T must be the output's pixel type. Copying the bytes avoids
// reading them through a pointer of another type.
template <class T> T valueAt(const std::vector<uint8_t>& bytes, uint32_t index) {
    T value;
    std::memcpy(&value, bytes.data() + index * sizeof(T), sizeof(T));
    return value;
}

TEST_F(LookupKernelTest, CurvesL16InterpolatesBetweenEntriesAndEndsOnTheLast) {
    OwnedImage table(10, 0, ImageFormat_L16);
    // A 15-bit value splits into entry i = v >> 5 and fraction f = v & 31, so a table rising by 32
    // per entry gives back its input.
    for (uint32_t i = 0; i < 1024; ++i) setEntry<uint16_t>(table, i, uint16_t(i * 32));
    // Takes the last entry off the ramp, where it would be 32736. A blend with anything but itself
    // would then move the result away from 30000.
    setEntry<uint16_t>(table, 1023, 30000);
    // 32767: i = 1023, neighbour 1023, f = 31. 0x8000 and 0xFFFF read as 32767.
    const OwnedImage input = tileOf<uint16_t>(ImageFormat_L16, {32767, 0x8000, 0xFFFF, 100, 33});
    KernelJobSetup setup(kCurvesKernels + FormatVariant_L16, {4, 4, ImageFormat_L16});
    setup.inputs = {&input, nullptr, &table};
    const std::vector<uint8_t> out = run(setup);
    EXPECT_EQ(valueAt<uint16_t>(out, 0), 30000);
    EXPECT_EQ(valueAt<uint16_t>(out, 1), 30000);
    EXPECT_EQ(valueAt<uint16_t>(out, 2), 30000);
    // 100 is 3 x 32 + 4, so entries 96 and 128 are weighted 28 and 4. The sum with the rounding 16
    // is 3216, and 3216 >> 5 is 100.
    EXPECT_EQ(valueAt<uint16_t>(out, 3), (96 * 28 + 128 * 4 + 16) >> 5); // i 3, f 4
    EXPECT_EQ(valueAt<uint16_t>(out, 4), (32 * 31 + 64 * 1 + 16) >> 5);  // i 1, f 1
}

TEST_F(LookupKernelTest, FloatLookupsClampOrRepeat) {
    OwnedImage table(10, 0, ImageFormat_L32F);
    // Each entry holds its own index, so the result reads back the fractional table position
    // directly.
    for (uint32_t i = 0; i < 1024; ++i) setEntry<float>(table, i, float(i));
    setEntry<float>(table, 0, 2048.0f); // T[0] = 2048, so blends toward it show
    const OwnedImage input = tileOf<float>(
        ImageFormat_L32F, {1.0f, 1.5f, -0.5f, 0.5f, 1.0005f, -0.0002f, kNaN, kInfinity, -kInfinity, 1e30f});
    KernelJobSetup setup(kGradientMapKernels + FormatVariant_L32F, {4, 4, ImageFormat_L32F});
    setup.inputs = {&input, nullptr, &table};
    // The scale is about 1023 / 1024 and the offset 1 / 2048, which maps inputs 0 and 1 onto the
    // centres of the first and last entries.
    setup.words = {0, bits(0.99902344f), bits(0.00048828125f)};
    std::vector<uint8_t> out = run(setup);
    EXPECT_EQ(valueAt<float>(out, 0), 1023.0f);
    EXPECT_EQ(valueAt<float>(out, 1), 1023.0f);
    EXPECT_EQ(valueAt<float>(out, 2), 2048.0f);
    // 0.5 x 1023 = 511.5, halfway between entries 511 and 512.
    EXPECT_EQ(valueAt<float>(out, 3), 511.5f);
    EXPECT_EQ(valueAt<float>(out, 6), 2048.0f); // NaN reads entry 0
    EXPECT_EQ(valueAt<float>(out, 7), 1023.0f);
    EXPECT_EQ(valueAt<float>(out, 8), 2048.0f);
    // The value is far beyond the integer range, so it must be clamped before it becomes an index.
    EXPECT_EQ(valueAt<float>(out, 9), 1023.0f);

    setup.words[LookupParam_Repeat] = 1;
    out = run(setup);
    EXPECT_EQ(valueAt<float>(out, 0), 1023.0f);                            // d = 1023
    // 1.0005 gives a coordinate of about 1.0000112. Its fraction times 1024, less 0.5, is about
    // -0.4885, which wraps to 1023.5115. The blend climbs 1025 per entry here, so rounding the
    // position to 0.51 already shifts the expected value by about 1.5; hence the wide tolerance.
    EXPECT_NEAR(valueAt<float>(out, 4), 1023.0f + 0.51f * 1025.0f, 2.0f);  // d = 1023.51, toward T[0]
    EXPECT_NEAR(valueAt<float>(out, 5), 1023.0f + 0.795f * 1025.0f, 1.0f); // d = 1023.795
    EXPECT_EQ(valueAt<float>(out, 3), 511.5f);                             // d = 511.5
    // With repeat on, NaN and infinity have no usable fraction and come out as NaN, whereas
    // clamping sent them to an end of the table.
    EXPECT_TRUE(std::isnan(valueAt<float>(out, 6)));
    EXPECT_TRUE(std::isnan(valueAt<float>(out, 7)));
}

TEST_F(LookupKernelTest, KeySearchTakesTheLastKeyReached) {
    // Four position and value pairs, two of them at 0.5 to settle which of two equal keys wins.
    const std::vector<float> keys = {0.0f, 10.0f, 0.5f, 20.0f, 0.5f, 30.0f, 0.75f, 40.0f};
    const OwnedImage input = tileOf<float>(ImageFormat_L32F, {0.49f, 0.5f, 0.8f, -1.0f, kNaN, 1.25f, -0.25f});
    KernelJobSetup setup(kGradientMapFullKernels + FormatVariant_L32F, {4, 4, ImageFormat_L32F});
    setup.inputs[0] = &input;
    setup.words = {0, 4};
    setPointerWords(setup, KeySearchParam_Keys, keys.data());
    std::vector<uint8_t> out = run(setup);
    EXPECT_EQ(valueAt<float>(out, 0), 10.0f);
    EXPECT_EQ(valueAt<float>(out, 1), 30.0f); // equal positions: the later key
    EXPECT_EQ(valueAt<float>(out, 2), 40.0f);
    // No key lies at or below -1, so the search stays on the first key.
    EXPECT_EQ(valueAt<float>(out, 3), 10.0f);
    EXPECT_EQ(valueAt<float>(out, 4), 40.0f); // NaN walks to the last key
    // Changes only the repeat word; the count and the key pointer stay as set.
    setup.words[KeySearchParam_Repeat] = 1;
    out = run(setup);
    EXPECT_EQ(valueAt<float>(out, 5), 10.0f); // 1.25 looked up at 0.25
    EXPECT_EQ(valueAt<float>(out, 6), 40.0f); // -0.25 at 0.75, which reaches the 0.75 key

    setup.words = {0, 1};
    // Skips three keys of two floats each, leaving the 0.75 key alone. With one key its value
    // answers every input, including NaN and values below 0.75. The pointer is written again
    // because the assignment above dropped it.
    setPointerWords(setup, KeySearchParam_Keys, keys.data() + 6);
    out = run(setup);
    for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(valueAt<float>(out, i), 40.0f) << i;
}

TEST_F(LookupKernelTest, ExpandGreyTakesTheTopEightOfFifteenBits) {
    // The grey byte is v >> 7: 127 gives 0, 128 gives 1 and 32767 gives 255. 0xFFFF has bit 15 set
    // and reads as 32767. Alpha is always 255.
    const OwnedImage input = tileOf<uint16_t>(ImageFormat_L16, {32767, 127, 128, 0xFFFF});
    KernelJobSetup setup(kExpandGreyKernel, {4, 4, ImageFormat_Rgba8});
    setup.inputs[0] = &input;
    const std::vector<uint8_t> out = run(setup);
    EXPECT_EQ(valueAt<uint32_t>(out, 0), 0xFFFFFFFFu);
    EXPECT_EQ(valueAt<uint32_t>(out, 1), 0xFF000000u);
    EXPECT_EQ(valueAt<uint32_t>(out, 2), 0xFF010101u);
    EXPECT_EQ(valueAt<uint32_t>(out, 3), 0xFFFFFFFFu);
}

TEST_F(LookupKernelTest, CurvesRgba8MapsAlphaThroughItsColumn) {
    OwnedImage table(8, 0, ImageFormat_Rgba8);
    for (uint32_t v = 0; v < 256; ++v) {
        // Each channel has its own mapping, so a kernel that swapped channels or skipped alpha
        // would give a different pixel. The second wraps from 255 to 0.
        const uint8_t entry[4] = {uint8_t(v ^ 0x55), uint8_t(v + 1), uint8_t(255 - v), uint8_t(v / 2)};
        std::memcpy(table.bytes() + 4 * v, entry, 4);
    }
    const OwnedImage input = tileOf<uint32_t>(ImageFormat_Rgba8, {0x10FF0280u}); // bytes 80 02 FF 10
    KernelJobSetup setup(kCurvesKernels + FormatVariant_Rgba8, {4, 4, ImageFormat_Rgba8});
    setup.inputs = {&input, nullptr, &table};
    const std::vector<uint8_t> out = run(setup);
    // Byte by byte, 80 xor 55 is D5, 02 + 1 is 03, 255 - FF is 00 and 10 / 2 is 08, read as a
    // little-endian word. The index is the last pixel, so the end of the tile is checked as well.
    EXPECT_EQ(valueAt<uint32_t>(out, 255), 0x080003D5u);
}

// Jobs whose images do not fit the kernel write zeros: a missing input, a
// table too small, an output of another format.
TEST_F(LookupKernelTest, JobsThatDoNotFitWriteZeros) {
    const OwnedImage grey = tileOf<uint16_t>(ImageFormat_L16, {1000});
    const OwnedImage floatGrey = tileOf<float>(ImageFormat_L32F, {0.5f});
    const OwnedImage smallTable(4, 4, ImageFormat_L16); // 256 entries, not 1024
    // 256 x 4 = 1024 entries: enough for the interpolating gradient map, too few for the full one,
    // and the wrong shape when passed as the input of a 16 x 16 job.
    const OwnedImage table(8, 2, ImageFormat_L16);
    struct Case {
        const char* name;
        ImageKernelId kernel;
        const OwnedImage* input;
        const OwnedImage* tableImage;
        uint8_t output;
    };
    const Case cases[] = {
        {"no input", kGradientMapKernels, nullptr, &table, ImageFormat_L16},
        {"no table", kGradientMapKernels, &grey, nullptr, ImageFormat_L16},
        {"small table", kCurvesKernels, &grey, &smallTable, ImageFormat_L16},
        {"step table too small", kGradientMapFullKernels, &grey, &table, ImageFormat_L16},
        {"output of another format", kGradientMapKernels + FormatVariant_Rgba8, &grey, &table, ImageFormat_L16},
        {"input of another size", kExpandGreyKernel, &table, nullptr, ImageFormat_Rgba8},
        {"input of another format", kExpandGreyKernel, &floatGrey, nullptr, ImageFormat_Rgba8},
        {"no keys", kGradientMapFullKernels + FormatVariant_L32F, &floatGrey, nullptr, ImageFormat_L32F},
    };
    for (const Case& c : cases) {
        // No parameter words are set, so the key search case has neither a count nor a key
        // pointer.
        KernelJobSetup setup(c.kernel, {4, 4, c.output});
        setup.inputs = {c.input, nullptr, c.tableImage};
        // ASSERT ends the test at the first nonzero byte, instead of reporting each byte of a
        // failing image.
        for (const uint8_t byte : run(setup)) ASSERT_EQ(byte, 0) << c.name;
    }
}

} // namespace

namespace {

// Another context's initialisation fills the tables again while renders
// read them: a slot is only ever written with its final kernel, so no
// reader sees a colour slot fall back to the no-op.
TEST(ColourKernelTables, RefillingNeverShowsANoOpToReaders) {
    // The slots must hold real kernels before the reader starts; otherwise the first sweep could
    // count no-ops that the refilling did not cause.
    korvalith::test::registerKernelsOnce();
    // Each kind is paired with its number of slots, 31 in all, which one sweep reads.
    const std::pair<uint32_t, uint32_t> kinds[] = {
        {ImageKernelKind_GradientMap, 9}, {ImageKernelKind_Grayscale, 6}, {ImageKernelKind_Hsl, 2},
        {ImageKernelKind_Levels, 9},      {ImageKernelKind_ChannelShuffle, 1}, {ImageKernelKind_Curves, 4}};
    // Set before the thread starts and cleared only after its last round, so the reader keeps
    // sweeping for as long as slots are being rewritten.
    std::atomic<bool> filling{true};
    std::thread filler([&] {
        for (int round = 0; round < 20000; ++round) registerImageKernels(kFeatureSse2);
        filling = false;
    });
    uint64_t reads = 0, noops = 0;
    // The second condition forces at least one full sweep even if the filler finishes first, so
    // the test cannot pass without reading anything.
    while (filling || reads == 0) {
        for (const auto& [kind, slots] : kinds) {
            // A relaxed load is enough, since only the pointer value itself is compared and no
            // other data is read through it.
            for (uint32_t slot = 0; slot < slots; ++slot, ++reads)
                noops += findImageKernel(imageKernelId(kind, slot))->kernel.load(std::memory_order_relaxed) ==
                         noopImageKernel;
        }
    }
    // The thread must be joined before it goes out of scope, or its destructor would end the
    // program. The counters belong to this thread alone and need no locking.
    filler.join();
    EXPECT_EQ(noops, 0u) << "of " << reads << " reads";
}

} // namespace
