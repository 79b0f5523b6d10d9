// The registered blend kernels against the scalar reference, bit for bit,
// over random and edge-valued tiles, every weighting, flag and crop case;
// plus the kernel table and the setup phase.
#include "tests/engine/cpu/kernels/blend_test_support.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdio>
#include <random>
#include <string>

using namespace korvalith::engine;
using namespace korvalith::engine::test;

namespace {

// --- kernel table ---

TEST(BlendKernelTable, SlotsHoldTheNamedKernels) {
    // The table is filled through a function-local static, so whichever test gets here first
    // registers the kernels and later calls change nothing.
    registerKernelsOnce();
    const std::pair<uint32_t, ImageKernelFn> named[] = {
        {0, blendCopyKernelL16},
        {1, blendCopyKernelL32F},
        {2, blendCopyKernelRgba8},
        {3, blendCopyKernelRgba32F},
        {6, blendAddKernelRgba8},
        {11, blendSubtractKernelRgba32F},
        {12, blendMultiplyKernelL16},
        {17, blendAddSubKernelL32F},
        {22, blendMaxKernelRgba8},
        {27, blendMinKernelRgba32F},
        {30, blendAlphaBlendKernelRgba8},
        {31, blendAlphaBlendKernelRgba32F},
        {32, blendDivideKernelL16},
        {37, blendOverlayKernelL32F},
        {42, blendScreenKernelRgba8},
        {47, blendSoftLightKernelRgba32F},
        {50, blendPremultipliedOverKernelRgba8},
        {51, blendPremultipliedOverKernelRgba32F},
    };
    // A slot is mode * 4 + variant. Slot 42, for example, is mode 10 (Screen) with variant 2
    // (Rgba8).
    for (const auto& [slot, kernel] : named)
        EXPECT_EQ(findImageKernel(imageKernelId(ImageKernelKind_Blend, slot))->kernel.load(), kernel) << slot;
    // Thirteen modes of four variants make 52 slots. The empty ones are the two grey variants of
    // AlphaBlend (28, 29) and of PremultipliedOver (48, 49), and they must hold the noop kernel
    // rather than nothing.
    for (uint32_t slot = 0; slot < 52; ++slot) {
        const bool empty = slot == 28 || slot == 29 || slot == 48 || slot == 49;
        EXPECT_EQ(findImageKernel(imageKernelId(ImageKernelKind_Blend, slot))->kernel.load() == noopImageKernel, empty)
            << slot;
    }
    // The kind sits above the low eight bits and the slot within them: kind 11 is 0xB00, and
    // Overlay is mode 9, so its base slot is 36 = 0x24. PremultipliedOver in Rgba8 is 12 * 4 + 2 =
    // 50 = 0x32.
    EXPECT_EQ(blendKernelBase(BlendMode_Overlay), 0xB24u);
    EXPECT_EQ(blendKernelId(BlendMode_PremultipliedOver, FormatVariant_Rgba8), 0xB32u);
}

TEST(BlendKernelTable, WithoutSse2EverySlotIsNoop) {
    // A feature mask of 0 replaces the kernels already in the table with the noop, whichever tests
    // ran before.
    registerBlendKernels(0);
    for (uint32_t slot = 0; slot < 52; ++slot)
        EXPECT_EQ(findImageKernel(imageKernelId(ImageKernelKind_Blend, slot))->kernel.load(), noopImageKernel);
    // The table is shared by the whole process and registerKernelsOnce does not register twice, so
    // the kernels must be put back here or later blend tests would run the noop.
    registerBlendKernels(kFeatureSse2);
    EXPECT_EQ(findImageKernel(blendKernelBase(BlendMode_Add))->kernel.load(), blendAddKernelL16);
}

// --- setup phase ---

TEST(BlendSetup, WorkAreaByFormat) {
    registerKernelsOnce();
    struct Case {
        uint32_t variant;
        float opacity;
        uint32_t flags;
        // The same value is expected in all four words. Integer formats hold the 16-bit opacity
        // halved to 15 bits, twice per word: 0.5 gives q = 0x8000 and so 0x4000. Float formats
        // hold the bits of the float.
        uint32_t opacityWords; // words 16-19
        uint32_t working;      // word 24
    };
    const uint32_t half = std::bit_cast<uint32_t>(0.5f);
    // Bit 2 (0x4) is expected when the opacity has to be weighed, and 0x20 alone when only the
    // background counts. Rgba32F follows the 16-bit opacity q, so q = 1 counts as 0 and q = 65534
    // as 1, while L32F weighs both of those opacities.
    const Case cases[] = {
        {FormatVariant_L16, 0.5f, 0x703, 0x40004000, 0x7}, // grey keeps bits 0-1
        {FormatVariant_Rgba8, 0.5f, 0x703, 0x40004000, 0x707},
        {FormatVariant_Rgba8, 1.0f, 0x102, 0x7FFF7FFF, 0x102},
        {FormatVariant_L32F, 0.5f, 0x2, half, 0x6},
        {FormatVariant_Rgba32F, 0.5f, 0x400, half, 0x404},
        {FormatVariant_Rgba32F, 0.0f, 0x403, 0, 0x20}, // counts as 0: use the background alone
        {FormatVariant_Rgba32F, 1.6e-5f, 0x1, std::bit_cast<uint32_t>(1.6e-5f), 0x20},  // q = 1
        {FormatVariant_L32F, 1.6e-5f, 0x1, std::bit_cast<uint32_t>(1.6e-5f), 0x5},      // weighs
        {FormatVariant_Rgba32F, 0.99999f, 0x0, std::bit_cast<uint32_t>(0.99999f), 0x0}, // q = 65534
        {FormatVariant_L32F, 0.99999f, 0x0, std::bit_cast<uint32_t>(0.99999f), 0x4},
    };
    for (const Case& c : cases) {
        TestImage out(5, kVariantFormats[c.variant]), a(5, kVariantFormats[c.variant]),
            b(5, kVariantFormats[c.variant]);
        ImageJob job{};
        initImageJob(job, blendKernelId(BlendMode_Add, c.variant), &out.record, &a.record, &b.record, nullptr);
        BlendSettings settings;
        settings.opacity = c.opacity;
        // Bit 0 is the crop flag. It goes through settings.crop because writeBlendWords sets the
        // bit from there and also uses it to choose between the rectangle and the whole output.
        settings.flags = c.flags & ~1u;
        settings.crop = c.flags & 1;
        settings.rect[0] = 1, settings.rect[1] = 2, settings.rect[2] = 30, settings.rect[3] = 31;
        writeBlendWords(job, settings, out.record);
        // The kernel is called directly for its setup phase alone, so what it leaves in job.params
        // can be read before any tile is blended.
        TileCursor cursor{};
        cursor.job = &job;
        cursor.phase = TilePhase_Setup;
        job.kernel(&cursor);
        SCOPED_TRACE(testing::Message() << "variant " << c.variant << " opacity " << c.opacity);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(job.params[BlendWork_Opacity + i], c.opacityWords);
        EXPECT_EQ(job.params[BlendWork_Flags], c.working);
        // The crop words must be copied unchanged in every case. Without a crop they are the whole
        // 32 x 32 output: 0, 0, 32, 32.
        for (int i = 0; i < 4; ++i) EXPECT_EQ(job.params[BlendWork_Crop + i], job.params[BlendParam_CropX0 + i]);
    }
}

// --- random and edge-valued tiles against the reference ---

class TileData {
public:
    // One generator feeds every draw, so the data repeats for a given seed, but adding or removing
    // a draw changes all the values after it.
    explicit TileData(uint32_t seed) : random(seed) {}

    // 0x7FFF stands for 1 here, so the edge values are both ends, their neighbours and the two
    // values around one half. Bit 15 is never set.
    uint16_t q15() { return chance(0.3) ? pick<uint16_t>({0, 1, 0x3FFF, 0x4000, 0x7FFE, 0x7FFF}) : uniform(0, 0x7FFF); }
    uint8_t byte() { return chance(0.3) ? pick<uint8_t>({0, 1, 127, 128, 254, 255}) : uniform(0, 255); }
    // About four in ten values come from the list: signed zeros, a denormal (1e-40), the float
    // just below one half, and magnitudes that overflow once two of them are added or multiplied.
    // NaN and infinity are not drawn as inputs.
    float real() {
        if (chance(0.6)) return std::uniform_real_distribution<float>(-0.25f, 1.5f)(random);
        return pick<float>({0.0f, -0.0f, 1.0f, 0.5f, 0.25f, -1.0f, 2.0f, 1e-30f, 1e-40f, FLT_MIN, FLT_MAX, -FLT_MAX,
                            1e20f, 0.49999997f});
    }
    // Three in ten draws fall back to real(), so a random alpha or mask can also be negative,
    // above 1 or huge.
    float unit() { return chance(0.7) ? std::uniform_real_distribution<float>(0.0f, 1.0f)(random) : real(); }
    // Tile classes: 0 random, 1 all one, 2 all zero, 3 edge values.
    float unitOfClass(uint32_t tileClass) {
        return ofClass<float>(tileClass, 1.0f, {0.0f, 1.0f, 0.5f, 1.0f / 255.0f, 0.99999994f}, &TileData::unit);
    }
    uint16_t q15OfClass(uint32_t tileClass) {
        return ofClass<uint16_t>(tileClass, 0x7FFF, {0, 1, 0x4000, 0x7FFE, 0x7FFF}, &TileData::q15);
    }
    uint8_t byteOfClass(uint32_t tileClass) {
        return ofClass<uint8_t>(tileClass, 255, {0, 1, 128, 254, 255}, &TileData::byte);
    }

private:
    bool chance(double p) { return std::bernoulli_distribution(p)(random); }
    // Both ends are included. The draw is made in int because the standard distribution does not
    // accept 8-bit types; byte() then narrows the result, which fits.
    uint16_t uniform(int low, int high) {
        return static_cast<uint16_t>(std::uniform_int_distribution<int>(low, high)(random));
    }
    template <class T> T pick(std::initializer_list<T> values) {
        return values.begin()[std::uniform_int_distribution<size_t>(0, values.size() - 1)(random)];
    }
    // Classes 1 and 2 return without touching the generator, and draw is called for class 0 only,
    // so the class of a tile also decides how far the random sequence advances.
    template <class T> T ofClass(uint32_t tileClass, T one, std::initializer_list<T> edges, T (TileData::*draw)()) {
        if (tileClass == 1) return one;
        if (tileClass == 2) return T(0);
        return tileClass == 3 ? pick(edges) : (this->*draw)();
    }
    std::mt19937 random;
};

// Builds the three input images of one test shape. The alpha and mask classes are chosen per tile,
// so that a whole tile can be uniformly one or zero.
struct BlendInputs {
    TestImage background, foreground, mask;
    BlendInputs(uint32_t variant, uint32_t log2Size, uint32_t seed, uint32_t maskShift)
        : background(log2Size, kVariantFormats[variant]), foreground(log2Size, kVariantFormats[variant]),
          mask(log2Size, maskFormat(variant)) {
        TileData data(seed);
        for (uint32_t i = 0; i < background.pixelCount(); ++i) {
            // Pixels are stored tile by tile, 256 to a tile. A 32 x 32 image has tiles 0 to 3 and
            // so one tile of each class; a 16 x 16 image has tile 0 only.
            const uint32_t tile = i >> 8;
            // The shift pairs different classes: with 1, alpha classes 0, 1, 2, 3 meet mask
            // classes 1, 2, 3, 0, so the tile with alpha one has a zero mask.
            const uint32_t alphaClass = tile % 4, maskClass = (tile + maskShift) % 4;
            switch (variant) {
            case FormatVariant_L16:
                background.set<uint16_t>(i, {data.q15()});
                foreground.set<uint16_t>(i, {data.q15()});
                break;
            case FormatVariant_L32F:
                background.set<float>(i, {data.real()});
                foreground.set<float>(i, {data.real()});
                break;
            case FormatVariant_Rgba8:
                // The members of a braced list are evaluated left to right, which fixes the order
                // of the draws. Only the foreground alpha follows the tile class; the background
                // alpha is drawn freely.
                background.set<uint8_t>(i, {data.byte(), data.byte(), data.byte(), data.byte()});
                foreground.set<uint8_t>(i, {data.byte(), data.byte(), data.byte(), data.byteOfClass(alphaClass)});
                break;
            default:
                background.set<float>(i, {data.real(), data.real(), data.real(), data.unit()});
                foreground.set<float>(i, {data.real(), data.real(), data.real(), data.unitOfClass(alphaClass)});
                break;
            }
            // Odd variants are the float formats and take a float mask. This must agree with
            // maskFormat, which chose the pixel size of the mask image.
            if (variant & 1)
                mask.set<float>(i, {data.unitOfClass(maskClass)});
            else
                mask.set<uint16_t>(i, {data.q15OfClass(maskClass)});
        }
    }
};

// Returns an empty string when the images agree, otherwise the first differing pixel in hex, in
// memory order. Both images must have the same size and format.
std::string firstDifference(const TestImage& kernel, const TestImage& reference) {
    const uint32_t bytes = kernel.pixelBytes();
    for (uint32_t i = 0; i < kernel.pixelCount(); ++i) {
        // Comparing bytes is stricter than comparing floats: 0.0 and -0.0 differ, and two NaNs
        // agree only if their bits do.
        if (std::memcmp(kernel.bytes.data() + i * bytes, reference.bytes.data() + i * bytes, bytes) == 0) continue;
        std::string text = "pixel " + std::to_string(i) + " kernel";
        char hex[4];
        for (uint32_t k = 0; k < bytes; ++k) {
            std::snprintf(hex, sizeof(hex), " %02x", kernel.bytes[i * bytes + k]);
            text += hex;
        }
        text += " reference";
        for (uint32_t k = 0; k < bytes; ++k) {
            std::snprintf(hex, sizeof(hex), " %02x", reference.bytes[i * bytes + k]);
            text += hex;
        }
        return text;
    }
    return "";
}

class BlendKernelMatchesReference : public testing::TestWithParam<uint32_t> {};

TEST_P(BlendKernelMatchesReference, OnEveryCase) {
    const uint32_t slot = GetParam(), mode = slot / 4, variant = slot % 4;
    const bool colour = variant >= FormatVariant_Rgba8;
    // 0.99999 and 1.6e-5 round to q = 65534 and q = 1, which the setup phase treats as full and no
    // opacity for Rgba32F but weighs for L32F.
    const float opacities[] = {1.0f, 0.0f, 0.5f, 0.3f, 0.99999f, 1.6e-5f, 0.75f};
    std::vector<uint32_t> flagSets = {0, BlendFlag_Mask, BlendFlag_Crop, BlendFlag_Mask | BlendFlag_Crop};
    // The flags that involve alpha are tried for the two colour formats only.
    if (colour) {
        flagSets.insert(flagSets.end(), {BlendFlag_BackgroundAlpha, BlendFlag_Crop | BlendFlag_BackgroundAlpha,
                                         BlendFlag_AlphaWeight, BlendFlag_AlphaWeight | BlendFlag_Mask,
                                         BlendFlag_Composite, BlendFlag_Composite | BlendFlag_Mask,
                                         BlendFlag_Composite | BlendFlag_BackgroundAlpha | BlendFlag_Crop});
    }
    const uint32_t clamps = variant == FormatVariant_Rgba32F ? 2 : 1;
    struct Shape {
        uint32_t log2Size, seed, maskShift;
        uint32_t rects[2][4];
    };
    // Rectangles are x0, y0, x1, y1 with the ends excluded. {9, 0, 3, 16} is empty because x0 lies
    // past x1, {16, 0, 32, 16} covers exactly one tile, {0, 17, 32, 18} a single row and {31, 31,
    // 32, 32} the last pixel.
    const Shape shapes[] = {
        {4, 11 + slot, 0, {{2, 5, 13, 11}, {9, 0, 3, 16}}},    // one random tile; an inverted crop
        {5, 101 + slot, 1, {{5, 3, 27, 30}, {16, 0, 32, 16}}}, // every tile class, crossing crops
        {5, 1009 + slot, 2, {{0, 17, 32, 18}, {31, 31, 32, 32}}},
    };
    for (const Shape& shape : shapes) {
        BlendInputs inputs(variant, shape.log2Size, shape.seed, shape.maskShift);
        TestImage out(shape.log2Size, kVariantFormats[variant]), expected(shape.log2Size, kVariantFormats[variant]);
        for (const float opacity : opacities) {
            for (const uint32_t flags : flagSets) {
                for (uint32_t clamp = 0; clamp < clamps; ++clamp) {
                    BlendSettings settings;
                    settings.opacity = opacity;
                    settings.flags = flags & ~BlendFlag_Crop;
                    settings.crop = flags & BlendFlag_Crop;
                    settings.clamp = clamp;
                    // The second rectangle is used only with the background alpha flag, so the
                    // grey formats see just the first. Without a crop, writeBlendWords ignores
                    // either one.
                    const uint32_t* rect = shape.rects[flags & BlendFlag_BackgroundAlpha ? 1 : 0];
                    std::copy(rect, rect + 4, settings.rect);
                    TestImage* mask = flags & BlendFlag_Mask ? &inputs.mask : nullptr;
                    // Both outputs start from the same filler, so a pixel that one side writes and
                    // the other leaves alone shows up as a difference.
                    std::fill(out.bytes.begin(), out.bytes.end(), 0xCD);
                    std::fill(expected.bytes.begin(), expected.bytes.end(), 0xCD);
                    runBlend(mode, variant, settings, out, inputs.background, inputs.foreground, mask);
                    runBlend(mode, variant, settings, expected, inputs.background, inputs.foreground, mask, true);
                    ASSERT_EQ(firstDifference(out, expected), "")
                        << "size " << (1 << shape.log2Size) << " opacity " << opacity << " flags 0x" << std::hex
                        << flags << " clamp " << clamp;
                }
            }
        }
    }
}

// Lists the slots that have a kernel; the four left out hold the noop.
std::vector<uint32_t> blendSlots() {
    std::vector<uint32_t> slots;
    for (uint32_t slot = 0; slot < 52; ++slot)
        if (slot != 28 && slot != 29 && slot != 48 && slot != 49) slots.push_back(slot);
    return slots;
}

// Test names must be unique and may hold only letters, digits and underscores. Slot 42 becomes
// ScreenRgba8, so the tables must keep the order of the modes and variants.
std::string slotName(const testing::TestParamInfo<uint32_t>& info) {
    static const char* const modes[] = {"Copy",   "Add",       "Subtract",         "Multiply", "AddSub",
                                        "Max",    "Min",       "AlphaBlend",       "Divide",   "Overlay",
                                        "Screen", "SoftLight", "PremultipliedOver"};
    static const char* const variants[] = {"L16", "L32F", "Rgba8", "Rgba32F"};
    return std::string(modes[info.param / 4]) + variants[info.param % 4];
}

INSTANTIATE_TEST_SUITE_P(EverySlot, BlendKernelMatchesReference, testing::ValuesIn(blendSlots()), slotName);

} // namespace
