// Text nodes in packages made by the test fixtures, linked by the real
// linker and rendered by the CPU engine with a Debian TrueType font: the
// glyphs of a font stored in the package against a golden coverage made
// with the rasteriser library's own scale-and-shift path; text and font
// pushed as inputs over an input image; and the fonts of every face a text
// node uses surviving a relink and cache transfer.
#include "engine/core/image_job.h"
#include "engine/cpu/kernels/glyph_composite.h"
#include "tests/e2e/linked_render_fixture.h"
#include "tests/support/test_fonts.h"

#include <stb/stb_truetype.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace korvalith::testing;

namespace {

constexpr uint32_t kText = 34, kUniform = 12;
constexpr uint32_t kInline = 1, kBackgroundNode = 3;
constexpr uint32_t kLog2Size = 7, kSize = 128;

// The text word of a text node: font and text from inputs, then the value
// modes of background, text colour, position and size (transform default),
// and the alignment.
uint32_t textWord(bool fontInput, bool textInput, uint32_t background, uint32_t alignment) {
    return (fontInput ? 1u : 0u) | (textInput ? 2u : 0u) | background << 2 | kInline << 4 | kInline << 6 |
           kInline << 8 | alignment << 12;
}

std::vector<uint32_t> codePoints(const std::string& text) { return {text.begin(), text.end()}; }

// Blobs: the text's [count][code points], then the font's [key][length][bytes].
Bytes textAndFontBlobs(const std::vector<uint32_t>& text, const std::vector<uint8_t>& font, uint32_t* fontAt) {
    Bytes blobs;
    appendU32(blobs, uint32_t(text.size()));
    for (uint32_t c : text) appendU32(blobs, c);
    *fontAt = kBlobOffset + uint32_t(blobs.size());
    appendU32(blobs, 0xF0F0);
    appendU32(blobs, uint32_t(font.size()));
    blobs.insert(blobs.end(), font.begin(), font.end());
    return blobs;
}

// The golden coverage of one centred line in a square output with the
// identity transform: each glyph made by stbtt_MakeGlyphBitmapSubpixel at
// the pen's whole pixel with the pen's fraction as its shift, combined by
// the larger value.
std::vector<uint8_t> goldenCoverage(const std::vector<uint8_t>& font, const std::vector<uint32_t>& text, float size,
                                    float positionX, float positionY) {
    stbtt_fontinfo info{}; // no user data: the library's allocations use the C heap
    EXPECT_NE(stbtt_InitFont(&info, font.data(), 0), 0);
    int ascent, descent, gap;
    stbtt_GetFontVMetrics(&info, &ascent, &descent, &gap);
    const float scale = 1.0f / float(ascent - descent) * size * float(kSize);
    std::vector<int> glyphs;
    for (uint32_t c : text) glyphs.push_back(stbtt_FindGlyphIndex(&info, int(c)));
    const auto advance = [&](size_t i) {
        int width, bearing;
        stbtt_GetGlyphHMetrics(&info, glyphs[i], &width, &bearing);
        return width + stbtt_GetGlyphKernAdvance(&info, glyphs[i], glyphs[i + 1]);
    };
    int x0, y0, x1, y1;
    stbtt_GetGlyphBox(&info, glyphs.front(), &x0, &y0, &x1, &y1);
    int64_t width = -x0;
    for (size_t i = 0; i + 1 < glyphs.size(); ++i) width += advance(i);
    stbtt_GetGlyphBox(&info, glyphs.back(), &x0, &y0, &x1, &y1);
    width += x1;
    float penX = float(kSize) * (positionX + 0.5f) - float(width) * 0.5f * scale;
    const float penY = float(kSize) * (positionY + 0.5f);
    std::vector<uint8_t> coverage(kSize * kSize, 0);
    for (size_t i = 0; i < glyphs.size(); ++i) {
        const float fx = penX - std::floor(penX), fy = penY - std::floor(penY);
        int bx0, by0, bx1, by1;
        stbtt_GetGlyphBitmapBoxSubpixel(&info, glyphs[i], scale, scale, fx, fy, &bx0, &by0, &bx1, &by1);
        const int w = bx1 - bx0, h = by1 - by0;
        if (w > 0 && h > 0) {
            std::vector<uint8_t> bitmap(size_t(w) * h);
            stbtt_MakeGlyphBitmapSubpixel(&info, bitmap.data(), w, h, w, scale, scale, fx, fy, glyphs[i]);
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    const int px = int(std::floor(penX)) + bx0 + x, py = int(std::floor(penY)) + by0 + y;
                    if (px < 0 || py < 0 || px >= int(kSize) || py >= int(kSize)) continue;
                    uint8_t& to = coverage[size_t(py) * kSize + px];
                    to = std::max(to, bitmap[size_t(y) * w + x]);
                }
            }
        }
        if (i + 1 < glyphs.size()) penX += float(advance(i)) * scale;
    }
    return coverage;
}

uint32_t pixelWord(const RenderedLevel& level, uint32_t x, uint32_t y) {
    uint32_t word;
    std::memcpy(&word, level.bytes.data() + (size_t(y) * level.width + x) * 4, 4);
    return word;
}

class TextRenderTest : public LinkedRenderTest {};

} // namespace

// Tolerance of the golden comparison: the engine maps each outline through
// the node's full 2x2 matrix before scan conversion, the library scales and
// shifts it; both flatten curves to 0.35 pixels and scan-convert with the
// same rasteriser, so coverage may differ by float rounding only: at most
// 1 of 255 at any pixel, and at most 0.05 of 255 on average.
TEST_F(TextRenderTest, GlyphsOfAFontInThePackageMatchTheGoldenCoverage) {
    const std::vector<uint8_t> font = readTestFont();
    ASSERT_FALSE(font.empty());
    const std::vector<uint32_t> text = codePoints("Korvalith AVWa");
    uint32_t fontAt = 0;
    AssemblySpec assembly;
    assembly.blobs = textAndFontBlobs(text, font, &fontAt);
    // Grey 8-bit: background 0, text 1, position (0, 0.1), size 0.12, centred.
    const NodeSpec node{assemblyNodeWord(kText, kLog2Size, kLog2Size, 0),
                        words({textWord(false, false, kInline, 1), 0, kBlobOffset, fontAt, f32Bits(0.0f), f32Bits(1.0f),
                               f32Bits(0.0f), f32Bits(0.1f), f32Bits(0.12f)})};
    assembly.graphs = {graphOf({node}, {{1, imageOutput(KorvalithPixelFormat_L16, 1), 0}})};
    linkPackage(writeAssembly(assembly));
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(host->render(handle, {0}), 0u);
    const RenderedOutput out = host->takeOutput(handle, 0);
    ASSERT_EQ(out.levels.size(), 1u);

    const std::vector<uint8_t> golden = goldenCoverage(font, text, 0.12f, 0.0f, 0.1f);
    uint32_t worst = 0, inked = 0;
    double total = 0;
    for (uint32_t y = 0; y < kSize; ++y) {
        for (uint32_t x = 0; x < kSize; ++x) {
            uint16_t delivered;
            std::memcpy(&delivered, out.levels[0].bytes.data() + 2 * (size_t(y) * kSize + x), 2);
            // Back from the delivered 16 bits to the 15-bit value, then to the
            // coverage that gives it.
            const uint32_t value = delivered >> 1;
            const uint32_t expected = korvalith::engine::glyphBlendQ15(0, 0x7FFF, golden[size_t(y) * kSize + x]);
            const uint32_t difference = value > expected ? value - expected : expected - value;
            const uint32_t levels = (difference + 64) / 128;
            worst = std::max(worst, levels);
            total += double(difference) / 128.5;
            inked += golden[size_t(y) * kSize + x] > 128;
        }
    }
    EXPECT_GT(inked, 150u) << "the text is drawn";
    EXPECT_LE(worst, 1u);
    EXPECT_LE(total / (kSize * kSize), 0.05);
}

TEST_F(TextRenderTest, PushedTextAndFontOverAnInputImage) {
    const std::vector<uint8_t> font = readTestFont(kTestMonoFontPath);
    ASSERT_FALSE(font.empty());
    // Node 0 the image under the text; node 1 the text: font input 20,
    // text input 21, background node 0, text colour red, size 0.2, left aligned.
    const NodeSpec under{assemblyNodeWord(kUniform + 1, kLog2Size, kLog2Size, 0, kInline),
                         words({f32Bits(0.0f), f32Bits(0.0f), f32Bits(1.0f), f32Bits(1.0f)})};
    const NodeSpec node{assemblyNodeWord(kText + 1, kLog2Size, kLog2Size, 0),
                        words({textWord(true, true, kBackgroundNode, 0), 0, 21, 20, 0, f32Bits(1.0f), f32Bits(0.0f),
                               f32Bits(0.0f), f32Bits(1.0f), f32Bits(-0.4f), f32Bits(0.0f), f32Bits(0.2f)})};
    GraphSpec graph = graphOf({under, node}, {{1, imageOutput(KorvalithPixelFormat_RGBA8, 1), 1}});
    graph.inputs = {{20, KorvalithIOType_Font, {}}, {21, KorvalithIOType_String, {}}};
    linkPackage(writeAssembly(AssemblySpec{9, 0, {graph}}));
    ASSERT_NE(handle, nullptr);

    struct FontValue {
        const uint8_t* bytes;
        uint32_t length, index;
    } value{font.data(), uint32_t(font.size()), 0};
    const std::vector<uint32_t> text = {'H', 'H', 'H', 0};
    ASSERT_EQ(korvalithHandlePushSetInput(handle, 0, 0, KorvalithIOType_Font, &value, nullptr), 0u);
    ASSERT_EQ(korvalithHandlePushSetInput(handle, 0, 1, KorvalithIOType_String, text.data(), nullptr), 0u);
    ASSERT_EQ(host->render(handle, {0}), 0u);
    const RenderedOutput out = host->takeOutput(handle, 0);
    ASSERT_EQ(out.levels.size(), 1u);
    const uint32_t blue = 0xFFFF0000;
    uint32_t red = 0, untouched = 0;
    for (uint32_t y = 0; y < kSize; ++y) {
        for (uint32_t x = 0; x < kSize; ++x) {
            const uint32_t word = pixelWord(out.levels[0], x, y);
            red += word == 0xFF0000FF;
            untouched += word == blue;
        }
    }
    EXPECT_GT(red, 100u) << "glyph interiors take the text colour";
    EXPECT_GT(untouched, kSize * kSize / 2) << "the rest is the input image";
    EXPECT_EQ(pixelWord(out.levels[0], 127, 127), blue) << "a tile outside the text region";
    EXPECT_EQ(pixelWord(out.levels[0], 0, 0), blue);

    // Bytes that are no font are refused, and the node keeps the font it had.
    std::vector<uint8_t> broken(font.begin(), font.begin() + 4000);
    FontValue bad{broken.data(), uint32_t(broken.size()), 0};
    EXPECT_EQ(korvalithHandlePushSetInput(handle, 0, 0, KorvalithIOType_Font, &bad, nullptr),
              KorvalithErrorCode_InputValueRejected);
}

TEST_F(TextRenderTest, ARelinkKeepsEveryFaceATextNodeUses) {
    const std::vector<uint8_t> font = readTestFont(kTestMonoFontPath);
    ASSERT_FALSE(font.empty());
    // Two grey text nodes, fonts from inputs 20 and 21 (the same bytes as
    // face 0 and face 1 of the file), the same text from the package.
    const std::vector<uint32_t> text = {'W', 'W'};
    Bytes blobs;
    appendU32(blobs, 2);
    for (uint32_t c : text) appendU32(blobs, c);
    const auto node = [](uint32_t fontInput) {
        return NodeSpec{assemblyNodeWord(kText, kLog2Size, kLog2Size, 0),
                        words({textWord(true, false, kInline, 0), 0, kBlobOffset, fontInput, f32Bits(0.0f),
                               f32Bits(1.0f), f32Bits(-0.3f), f32Bits(0.0f), f32Bits(0.3f)})};
    };
    GraphSpec graph = graphOf({node(20), node(21)}, {{1, imageOutput(KorvalithPixelFormat_L8, 1), 0},
                                                      {2, imageOutput(KorvalithPixelFormat_L8, 1), 1}});
    graph.inputs = {{20, KorvalithIOType_Font, {}}, {21, KorvalithIOType_Font, {}}};
    AssemblySpec assembly{9, 0, {graph}};
    assembly.blobs = blobs;
    const Bytes written = writeAssembly(assembly);
    linkPackage(written);
    ASSERT_NE(handle, nullptr);
    const KorvalithCacheMapping_* first = nullptr;
    ASSERT_EQ(korvalithLinkerHandleGetCacheMapping(linker, &first, nullptr, nullptr), 0u);

    struct FontValue {
        const uint8_t* bytes;
        uint32_t length, index;
    };
    const FontValue face0{font.data(), uint32_t(font.size()), 0}, face1{font.data(), uint32_t(font.size()), 1};
    ASSERT_EQ(korvalithHandlePushSetInput(handle, 0, 0, KorvalithIOType_Font, &face0, nullptr), 0u);
    ASSERT_EQ(korvalithHandlePushSetInput(handle, 0, 1, KorvalithIOType_Font, &face1, nullptr), 0u);
    const auto inkOf = [&](KorvalithHandle_* rendered, uint32_t output) {
        const RenderedOutput out = host->takeOutput(rendered, output);
        uint32_t ink = 0;
        for (uint8_t byte : out.levels.at(0).bytes) ink += byte > 200;
        return ink;
    };
    // Only the first node renders before the relink; the second is first
    // evaluated by the new handle, which must find face 1 among the fonts
    // that moved to it.
    ASSERT_EQ(host->render(handle, {0}), 0u);
    const uint32_t inkBefore = inkOf(handle, 0);
    EXPECT_GT(inkBefore, 100u);

    // Relink the same package; the new handle takes the old one's results,
    // values and fonts.
    const KorvalithLinkerPushAssemblyDesc desc{KorvalithLinkerPushAssemblyType_Memory, package.data(), package.size(), 7};
    ASSERT_EQ(korvalithLinkerHandlePushAssemblyEx(linker, &desc), 0u);
    const void* data = nullptr;
    uint64_t size = 0;
    ASSERT_EQ(korvalithLinkerHandleLink(linker, &data, &size), 0u);
    AlignedBytes relinked(std::span<const uint8_t>(static_cast<const uint8_t*>(data), size));
    const KorvalithCacheMapping_* mapping = nullptr;
    ASSERT_EQ(korvalithLinkerHandleGetCacheMapping(linker, &mapping, nullptr, first), 0u);
    KorvalithHandle_* next = nullptr;
    ASSERT_EQ(korvalithHandleInit(&next, context, relinked.data(), relinked.size(), nullptr), 0u);
    host->attach(next);
    ASSERT_EQ(korvalithHandleTransferCache(next, handle, mapping), 0u);
    EXPECT_EQ(korvalithHandleRelease(handle), 0u);
    handle = next;
    binary = std::move(relinked);

    ASSERT_EQ(host->render(handle, {0, 1}), 0u);
    EXPECT_EQ(inkOf(handle, 0), inkBefore);
    EXPECT_EQ(inkOf(handle, 1), inkBefore) << "face 1 moved with the relink (a single font's face 1 is the font)";
}
