// Grayscale kernels (kind 8): the kernel table, every slot against the
// scalar reference on random tiles of every shape with clamped, edge and
// unclamped weights (inline and in bands), and the values the kernels are defined by.
#include "engine/cpu/kernel_tables.h"
#include "engine/cpu/kernels/colour/grayscale_kernels.h"
#include "tests/engine/cpu/kernels/colour/colour_test_support.h"

#include <gtest/gtest.h>

#include <random>

using namespace korvalith::engine;
using namespace korvalith::testing;
using korvalith::test::OwnedImage;

namespace {

// Loads the entry afresh on every call, so the table test sees each registerGrayscaleKernels call
// take effect. The lookup result is dereferenced unchecked, so the slot must be one the table has.
ImageKernelFn tableEntry(uint32_t slot) { return findImageKernel(kGrayscaleKernels + slot)->kernel.load(); }

TEST(GrayscaleKernelTable, SlotsHoldTheNamedKernels) {
    korvalith::test::registerKernelsOnce();
    // Listed in slot order, because the loop below compares by index; kSlotFormats follows the
    // same order.
    const ImageKernelFn named[6] = {grayscaleKernelRgba8ToL16,          grayscaleKernelRgba32FToL32F,
                                    grayscaleKernelRgba32FToL16,        grayscaleFlattenKernelRgba8ToL16,
                                    grayscaleFlattenKernelRgba32FToL16, grayscaleFlattenKernelRgba32FToL32F};
    for (uint32_t slot = 0; slot < 6; ++slot) EXPECT_EQ(tableEntry(slot), named[slot]) << slot;
    // Registering with no processor features must replace every slot with the no-op, not leave the
    // earlier kernel in place.
    registerGrayscaleKernels(0);
    for (uint32_t slot = 0; slot < 6; ++slot) EXPECT_EQ(tableEntry(slot), noopImageKernel) << slot;
    // Puts the real kernels back. The table outlives this test, and the later tests pick their
    // kernels from it by number.
    registerGrayscaleKernels(kFeatureSse2);
    EXPECT_EQ(tableEntry(5), grayscaleFlattenKernelRgba32FToL32F);
}

struct SlotFormats {
    uint8_t input, output;
};
// Indexed by slot: 0 to 2 are the plain kernels, 3 to 5 the flatten ones. The input format also
// decides how wordsOf encodes the weights.
constexpr SlotFormats kSlotFormats[6] = {
    {ImageFormat_Rgba8, ImageFormat_L16},   {ImageFormat_Rgba32F, ImageFormat_L32F},
    {ImageFormat_Rgba32F, ImageFormat_L16}, {ImageFormat_Rgba8, ImageFormat_L16},
    {ImageFormat_Rgba32F, ImageFormat_L16}, {ImageFormat_Rgba32F, ImageFormat_L32F}};

// Encodes the weights as the slot's input format needs: 16-bit fixed point for Rgba8, floats
// otherwise. The vector is sized for the float form, so words the shorter fixed-point form doesn't
// fill stay zero. wrapQ15 has no effect on float slots.
std::vector<uint32_t> wordsOf(uint32_t slot, const float (&values)[kGrayscaleValues], bool wrapQ15) {
    std::vector<uint32_t> words(kGrayscaleValues);
    if (kSlotFormats[slot].input == ImageFormat_Rgba8) {
        int16_t q15[kGrayscaleValues];
        // The wrapping form goes through int32_t because converting an out-of-range float straight
        // to int16_t is undefined: 1.5 becomes 60000, then -5536. The other form rounds and needs
        // values in 0..1; 1.0 gives 32767.5, cut to 32767.
        for (uint32_t v = 0; v < kGrayscaleValues; ++v)
            q15[v] = wrapQ15 ? int16_t(int32_t(values[v] * 40000.0f)) : int16_t(values[v] * 32767.0f + 0.5f);
        writeGrayscaleWordsQ15(words.data(), q15);
    } else {
        writeGrayscaleWordsFloat(words.data(), values);
    }
    return words;
}

class GrayscaleKernelTest : public ColourKernelTest {};

TEST_F(GrayscaleKernelTest, EverySlotMatchesTheReference) {
    std::mt19937 random(5);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f), wide(-1.0f, 2.0f);
    for (uint32_t slot = 0; slot < 6; ++slot) {
        for (const KernelShape& shape : kKernelShapes) {
            OwnedImage input(shape.log2Width, shape.log2Height, kSlotFormats[slot].input);
            // The widths' logarithms are all below 10, so each pair of slot and shape gets its own
            // seed.
            input.fillRandom(slot * 10 + shape.log2Width, true);
            // Clamped weights as the builders give them; the bitmap
            // builder's thirds; then values beyond 0..1 (which the builders
            // pass only to float outputs, and which wrap for the 16-bit form).
            const float thirds[kGrayscaleValues] = {0x2AAB / 32767.0f, 0x2AAB / 32767.0f, 0x2AAA / 32767.0f, 0, 0};
            float clamped[kGrayscaleValues], unbounded[kGrayscaleValues];
            for (uint32_t v = 0; v < kGrayscaleValues; ++v) clamped[v] = unit(random), unbounded[v] = wide(random);
            using Values = const float(*)[kGrayscaleValues];
            for (const Values values : {Values(&thirds), Values(&clamped), Values(&unbounded)}) {
                KernelJobSetup setup(kGrayscaleKernels + slot,
                                     {shape.log2Width, shape.log2Height, kSlotFormats[slot].output});
                setup.inputs[0] = &input;
                // Compares addresses, not contents: only the unbounded set is encoded with
                // wrapping.
                setup.words = wordsOf(slot, *values, values == Values(&unbounded));
                expectKernelMatchesReference(setup, grayscaleReferenceKernel);
            }
        }
    }
}

// Copies the bytes out, as a byte vector can't be read as T directly. One pixel is enough where
// the input tile is uniform; the vector must hold at least sizeof(T) bytes.
template <class T> T firstValue(const std::vector<uint8_t>& bytes) {
    T value;
    std::memcpy(&value, bytes.data(), sizeof(T));
    return value;
}

// One tile of a single pixel value.
template <class T, size_t N> OwnedImage uniformTile(uint8_t format, const T (&pixel)[N]) {
    // 16x16 makes the 256 pixels filled below. The parameter is a reference to an array, so sizeof
    // gives the whole pixel, which must match the format's pixel size: 4 bytes for Rgba8, 16 for
    // Rgba32F.
    OwnedImage image(4, 4, format);
    for (uint32_t i = 0; i < 256; ++i) std::memcpy(image.bytes() + i * sizeof pixel, pixel, sizeof pixel);
    return image;
}

TEST_F(GrayscaleKernelTest, DefinedFixedPointValues) {
    // The values are raw fixed-point weights in R, G, B, A order, 32767 standing for 1, with the
    // flatten background b last.
    struct Case {
        const char* name;
        uint32_t slot;
        uint8_t pixel[4];
        int16_t values[kGrayscaleValues];
        uint16_t expected;
    };
    // Full scale comes out one below its weight, and separately for each channel: the thirds
    // 10923, 10923 and 10922 give 10922 + 10922 + 10921 = 32765.
    const Case cases[] = {
        {"red 255 at weight 1", 0, {255, 0, 0, 0}, {32767, 0, 0, 0, 0}, 32766},
        {"white at the bitmap builder's thirds", 0, {255, 255, 255, 255}, {0x2AAB, 0x2AAB, 0x2AAA, 0, 0}, 32765},
        {"the sum saturates", 0, {255, 255, 255, 255}, {32767, 32767, 32767, 32767, 0}, 32767},
        {"flatten, alpha 255 keeps S", 3, {255, 0, 0, 255}, {32767, 0, 0, 0, 20000}, 32766},
        {"flatten, alpha 0 gives b - 1", 3, {255, 0, 0, 0}, {32767, 0, 0, 0, 20000}, 19999},
        {"flatten, alpha 0 and b 0 gives 0", 3, {255, 0, 0, 0}, {32767, 0, 0, 0, 0}, 0},
    };
    for (const Case& c : cases) {
        const OwnedImage input = uniformTile(ImageFormat_Rgba8, c.pixel);
        KernelJobSetup setup(kGrayscaleKernels + c.slot, {4, 4, ImageFormat_L16});
        setup.inputs[0] = &input;
        // The fixed-point form takes 3 words; they must exist before the writer fills them through
        // the raw pointer.
        setup.words.resize(3);
        writeGrayscaleWordsQ15(setup.words.data(), c.values);
        EXPECT_EQ(firstValue<uint16_t>(run(setup)), c.expected) << c.name;
    }
}

TEST_F(GrayscaleKernelTest, DefinedFloatValues) {
    const float pixel[4] = {0.8f, 0.6f, 0.4f, 0.5f};
    const OwnedImage input = uniformTile(ImageFormat_Rgba32F, pixel);
    const float weights[kGrayscaleValues] = {1.0f, 1.0f, 0.5f, 0.0f, 0.25f};
    // About 1.6. The pairs, alpha with blue and green with red, are part of the expectation: float
    // addition depends on grouping, and the check below is exact.
    const float sum = (0.0f * 0.5f + 0.5f * 0.4f) + (1.0f * 0.6f + 1.0f * 0.8f);
    KernelJobSetup setup(kGrayscaleKernels + GrayscaleSlot_Rgba32FToL32F, {4, 4, ImageFormat_L32F});
    setup.inputs[0] = &input;
    setup.words.resize(kGrayscaleValues);
    writeGrayscaleWordsFloat(setup.words.data(), weights);
    EXPECT_EQ(firstValue<float>(run(setup)), sum); // beyond 1: float outputs are not limited
    setup.kernel = kGrayscaleKernels + GrayscaleSlot_FlattenRgba32FToL32F;
    // Alpha 0.5 blends halfway from the background to the sum: (1.6 - 0.25) x 0.5 + 0.25 = 0.925.
    // The words are reused, since this slot also takes float weights.
    EXPECT_EQ(firstValue<float>(run(setup)), (sum - 0.25f) * 0.5f + 0.25f);
    setup.kernel = kGrayscaleKernels + GrayscaleSlot_Rgba32FToL16;
    // The output format has to change along with the kernel, which now writes 16-bit pixels; the
    // sum of 1.6 is then limited to 32767.
    setup.output.format = ImageFormat_L16;
    EXPECT_EQ(firstValue<uint16_t>(run(setup)), 32767);
    setup.kernel = kGrayscaleKernels + GrayscaleSlot_FlattenRgba32FToL16;
    const float transparent[4] = {0.8f, 0.6f, 0.4f, 0.0f};
    const OwnedImage clear = uniformTile(ImageFormat_Rgba32F, transparent);
    setup.inputs[0] = &clear;
    // Alpha 0 removes the sum entirely, leaving 8192.25, cut to 8192. Unlike the fixed-point
    // flatten, this doesn't end one below the background.
    EXPECT_EQ(firstValue<uint16_t>(run(setup)), uint16_t(0.25f * 32767.0f + 0.5f)); // the background level
}

TEST_F(GrayscaleKernelTest, AnInputOfAnotherFormatGivesZeros) {
    const OwnedImage floats(4, 4, ImageFormat_Rgba32F);
    KernelJobSetup setup(kGrayscaleKernels + GrayscaleSlot_Rgba8ToL16, {4, 4, ImageFormat_L16});
    setup.inputs[0] = &floats;
    // ASSERT leaves the test at the first nonzero byte, instead of reporting up to 512 of them.
    for (uint8_t byte : run(setup)) ASSERT_EQ(byte, 0);
    // With no input at all the job still runs, and its whole output must read as zero.
    setup.inputs[0] = nullptr;
    for (uint8_t byte : run(setup)) ASSERT_EQ(byte, 0);
}

} // namespace
