// The kind 29 glyph composite kernels: the ends of the coverage range, the
// fixed-point blends worked out by hand, tiles outside the coverage region,
// and the text alpha over an input.
#include "engine/cpu/kernels/glyph_composite.h"
#include "tests/support/sampling_reference/test_image.h"

#include <gtest/gtest.h>

#include <bit>
#include <vector>

using namespace korvalith::engine;
using namespace korvalith::test;

namespace {

// Runs the glyph composite kernels on a small output and checks pixels inside and outside the
// covered tile. CompositeRun holds the format and the colours; its run method builds the images
// and the job words around a coverage function, runs the job inline and returns the output.
// Columns 16 to 31 of rows 0 to 15 must show the blend, all other pixels the plain background or
// the input. Expected float values multiply coverage by kUnit, 1/255 as a float, in the same order
// of operations as the kernels, because they are compared exactly.
constexpr float kUnit = 0.003921569f;

// A 32 x 32 output whose coverage region is its tile (1, 0) only; the
// coverage of tile pixel (x, y) is coverageOf(x, y).
struct CompositeRun {
    uint8_t format;
    // Picks the kernel family and decides whether run reads its input pointer, which must then not
    // be null.
    bool overInput;
    // The float formats take their colours from these two arrays. The tests leave them empty for
    // L16 and Rgba8.
    float background[4];
    float text[4];
    // The same colours for the integer formats: a 15-bit grey value for L16, a whole pixel for
    // Rgba8.
    uint32_t backgroundPacked, textPacked;

    // The caller keeps ownership of the input. The coverage and table images live only until run
    // returns, so the job has to finish inside it; only the output is handed out.
    template <typename Coverage> std::unique_ptr<OwnedImage> run(OwnedImage* input, Coverage coverageOf) const {
        auto output = std::make_unique<OwnedImage>(5, 5, format);
        OwnedImage coverage(4, 4, ImageFormat_L8 | ImageFormat_Linear);
        // The coverage image is a single 16-pixel-wide tile with one byte per pixel, so 16 * y + x
        // addresses it directly. The cast keeps the low eight bits, so coverageOf should return 0
        // to 255.
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 16; ++x) coverage.bytes()[16 * y + x] = uint8_t(coverageOf(x, y));
        // The 16 x 16 table has 256 pixels, as many as there are coverage values. Only Rgba32F
        // gets a float table. Nothing is written to it before the job runs.
        OwnedImage table(4, 4, formatVariant(format) == FormatVariant_Rgba32F ? ImageFormat_Rgba32F : ImageFormat_Rgba8);
        const ImageKernelId id = (overInput ? kGlyphCompositeInputKernels : kGlyphCompositeKernels) + formatVariant(format);
        InlineJob job(id, output->get(), overInput ? input->get() : nullptr, table.get());
        // Coverage belongs in the second input slot even when there is no input image for the
        // first.
        job.job().inputs[1] = coverage.get();
        for (uint32_t c = 0; c < 4; ++c) {
            // Job words are raw 32-bit values, so each float is stored by its bits, in four
            // consecutive words per colour.
            job.word(GlyphCompositeWord_Background + c, std::bit_cast<uint32_t>(background[c]));
            job.word(GlyphCompositeWord_Text + c, std::bit_cast<uint32_t>(text[c]));
        }
        job.word(GlyphCompositeWord_BackgroundPacked, backgroundPacked).word(GlyphCompositeWord_TextPacked, textPacked);
        // The end column and row are exclusive: columns 1 to 2 and rows 0 to 1 cover exactly one
        // tile.
        job.word(GlyphCompositeWord_FirstColumn, 1).word(GlyphCompositeWord_FirstRow, 0);
        job.word(GlyphCompositeWord_EndColumn, 2).word(GlyphCompositeWord_EndRow, 1);
        job.run();
        return output;
    }
};

uint16_t grey(const OwnedImage& image, uint32_t x, uint32_t y) { return pixelOf<uint16_t>(image, x, y); }

} // namespace

TEST(GlyphCompositeKernels, GreyFixedPointReachesBothEndsInEitherOrder) {
    // The pairs include text both brighter and darker than the background, since the blend weighs
    // from a different end in each case.
    for (const auto& [a, b] : {std::pair{0u, 0x7FFFu}, std::pair{0x7FFFu, 0u}, std::pair{1000u, 20000u},
                               std::pair{31000u, 7u}}) {
        const CompositeRun run{ImageFormat_L16, false, {}, {}, a, b};
        const auto out = run.run(nullptr, [](uint32_t x, uint32_t) { return x == 0 ? 0 : x == 1 ? 255 : 128; });
        EXPECT_EQ(grey(*out, 16, 3), a);
        EXPECT_EQ(grey(*out, 17, 3), b);
        // Only this middle value depends on glyphBlendQ15, so the function itself is checked
        // against plain numbers after the loop.
        EXPECT_EQ(grey(*out, 18, 3), glyphBlendQ15(a, b, 128));
        EXPECT_EQ(grey(*out, 0, 0), a) << "outside the region: the background";
        EXPECT_EQ(grey(*out, 31, 31), a);
    }
    // 0 to 0x7FFF at half coverage: (128 x 257 x 32768) >> 16.
    EXPECT_EQ(glyphBlendQ15(0, 0x7FFF, 128), 16448u);
    // Darker text: the weight runs from the other end.
    EXPECT_EQ(glyphBlendQ15(0x7FFF, 0, 128), (127u * 257 * 32768) >> 16);
}

TEST(GlyphCompositeKernels, GreyOverInputBlendsEachPixelAndCopiesOtherTiles) {
    OwnedImage input(5, 5, ImageFormat_L16);
    // The largest value is 31 * 1000 + 31 * 7 = 31217, so the mask changes nothing. As 7 * y stays
    // below 1000, every pixel is different and a read from the wrong place shows.
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 32; ++x) setPixel<uint16_t>(input, x, y, uint16_t((x * 1000 + y * 7) & 0x7FFF));
    const CompositeRun run{ImageFormat_L16, true, {}, {}, 0, 0x6000};
    // Gives each of the 256 coverage values to exactly one pixel of the tile.
    const auto out = run.run(&input, [](uint32_t x, uint32_t y) { return (x * 16 + y) & 255; });
    for (uint32_t y = 0; y < 32; ++y) {
        for (uint32_t x = 0; x < 32; ++x) {
            const uint16_t in = pixelOf<uint16_t>(input, x, y);
            const bool inside = x >= 16 && y < 16;
            // Left of the tile x - 16 wraps round as an unsigned number, which does no harm
            // because k is used only when inside is true.
            const uint32_t k = ((x - 16) * 16 + y) & 255;
            EXPECT_EQ(grey(*out, x, y), inside ? glyphBlendQ15(in, 0x6000, k) : in) << x << "," << y;
        }
    }
}

TEST(GlyphCompositeKernels, FloatFormatsLerpThroughTheirTables) {
    const CompositeRun grey{ImageFormat_L32F, false, {0.25f, 0.25f, 0.25f, 0.25f}, {0.75f, 0.75f, 0.75f, 0.75f}, 0, 0};
    // 17 * 15 = 255, so the sixteen columns run evenly from no coverage to full coverage.
    const auto out = grey.run(nullptr, [](uint32_t x, uint32_t) { return x * 17; });
    for (uint32_t x = 0; x < 16; ++x) {
        const float k = float(x * 17) * kUnit;
        // The grey kernel weighs both colours, while the colour checks below add a scaled
        // difference to the background. The two forms can round differently, so each expectation
        // has to keep its own.
        EXPECT_EQ(pixelOf<float>(*out, 16 + x, 5), k * 0.75f + (1.0f - k) * 0.25f);
    }
    EXPECT_EQ(pixelOf<float>(*out, 3, 20), 0.25f);

    const CompositeRun colour{ImageFormat_Rgba32F, false, {0.1f, 0.2f, 0.3f, 1.0f}, {0.9f, 0.8f, 0.0f, 0.5f}, 0, 0};
    const auto rgba = colour.run(nullptr, [](uint32_t x, uint32_t) { return x == 0 ? 0 : x == 1 ? 255 : 100; });
    const auto channel = [&](uint32_t x, uint32_t y, uint32_t c) {
        float value;
        std::memcpy(&value, rgba->bytes() + 16 * tiledPixelIndex(x, y, 5) + 4 * c, 4);
        return value;
    };
    // Alpha is blended like the other channels here, from 1.0 towards 0.5.
    for (uint32_t c = 0; c < 4; ++c) {
        EXPECT_EQ(channel(16, 0, c), colour.background[c]);
        EXPECT_EQ(channel(17, 0, c), (255 * kUnit) * (colour.text[c] - colour.background[c]) + colour.background[c]);
        EXPECT_EQ(channel(18, 0, c), (100 * kUnit) * (colour.text[c] - colour.background[c]) + colour.background[c]);
        EXPECT_EQ(channel(0, 31, c), colour.background[c]);
    }
}

TEST(GlyphCompositeKernels, Rgba8TableEndsAndTextAlphaOverAnInput) {
    const uint32_t background = 0xFF102030, text = 0x80F0E0D0;
    const CompositeRun run{ImageFormat_Rgba8, false, {}, {}, background, text};
    const auto out = run.run(nullptr, [](uint32_t x, uint32_t) { return x == 0 ? 0 : 255; });
    EXPECT_EQ(pixelOf<uint32_t>(*out, 16, 9), background);
    EXPECT_EQ(pixelOf<uint32_t>(*out, 17, 9), text);
    EXPECT_EQ(pixelOf<uint32_t>(*out, 2, 2), background);

    // Over an input the text alpha (0x80) weighs the text in: full coverage
    // leaves part of the input, and the result's alpha moves towards 255.
    OwnedImage input(5, 5, ImageFormat_Rgba8);
    // The input's colour channels are 0, so whatever colour the result has comes from the text
    // alone.
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 32; ++x) setPixel<uint32_t>(input, x, y, 0x40000000u);
    const CompositeRun over{ImageFormat_Rgba8, true, {}, {}, 0, text};
    const auto blended = over.run(&input, [](uint32_t x, uint32_t) { return x == 0 ? 0 : 255; });
    EXPECT_EQ(pixelOf<uint32_t>(*blended, 16, 0), 0x40000000u) << "no coverage: the input";
    const uint32_t full = pixelOf<uint32_t>(*blended, 17, 0);
    for (uint32_t c = 0; c < 3; ++c) {
        const uint32_t value = (full >> (8 * c)) & 0xFF, target = (text >> (8 * c)) & 0xFF;
        // The bounds leave room for rounding. For the lowest byte the target is 208, so 103 to 106
        // pass; 208 * 128 / 255 is about 104.4.
        EXPECT_GT(value, target / 2 - 2) << c;
        EXPECT_LT(value, target / 2 + 3) << c;
    }
    EXPECT_GT(full >> 24, 0x40u);
    EXPECT_LT(full >> 24, 0xFFu);
    EXPECT_EQ(pixelOf<uint32_t>(*blended, 3, 30), 0x40000000u) << "outside: the input tile";
    // An opaque text colour at full coverage replaces the input.
    const CompositeRun opaque{ImageFormat_Rgba8, true, {}, {}, 0, 0xFF336699};
    EXPECT_EQ(pixelOf<uint32_t>(*opaque.run(&input, [](uint32_t, uint32_t) { return 255; }), 20, 4), 0xFF336699u);
}

TEST(GlyphCompositeKernels, FloatOverInputTreatsTheTextAlphaAsATarget) {
    OwnedImage input(5, 5, ImageFormat_Rgba32F);
    for (size_t i = 0; i < input.size() / 4; ++i) {
        const float value = 0.5f;
        std::memcpy(input.bytes() + 4 * i, &value, 4);
    }
    // A text alpha of 0 tells the two meanings apart: used as a weight it would leave the input
    // unchanged, but as a target it lets full coverage reach the text colour, alpha included.
    const CompositeRun run{ImageFormat_Rgba32F, true, {}, {1.0f, 0.0f, 0.25f, 0.0f}, 0, 0};
    const auto out = run.run(&input, [](uint32_t x, uint32_t) { return x == 0 ? 255 : 51; });
    float full[4], part[4];
    std::memcpy(full, out->bytes() + 16 * tiledPixelIndex(16, 0, 5), 16);
    std::memcpy(part, out->bytes() + 16 * tiledPixelIndex(17, 0, 5), 16);
    for (uint32_t c = 0; c < 4; ++c) {
        EXPECT_EQ(full[c], (run.text[c] - 0.5f) * (255 * kUnit) + 0.5f);
        // 51 / 255 is a fifth, so the channels move from 0.5 to about 0.6, 0.4, 0.45 and 0.4.
        EXPECT_EQ(part[c], (run.text[c] - 0.5f) * (51 * kUnit) + 0.5f);
    }
}
