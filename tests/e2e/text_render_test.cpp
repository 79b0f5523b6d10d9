// Text nodes in packages made by the test fixtures, linked by the real
// linker and rendered by the CPU engine with a Debian TrueType font: the
// glyphs of a font stored in the package against a golden coverage made
// with the rasteriser library's own scale-and-shift path; text and font
// pushed as inputs over an input image; the fonts of every face a text
// node uses surviving a relink and cache transfer; and rotated, scaled,
// multi-line and aligned text in TrueType and CFF fonts over an input in
// each working format, texel by texel against the layout rules and the
// blend formulas written out here.
#include "engine/core/image_job.h"
#include "engine/cpu/kernels/glyph_composite.h"
#include "tests/e2e/linked_render_fixture.h"
#include "tests/support/test_fonts.h"

#include <stb/stb_truetype.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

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

// --- Rotated, scaled, multi-line and aligned text over an input --------------

namespace {

// A text node of the case table: its font, text, transform, position, size
// and alignment.
struct TextCase {
    const char* name;
    const char* fontPath;
    const char* text;
    float transform[4];
    float position[2];
    float size;
    uint32_t alignment;
};

// A working format, with the uniform input under the text and the text's
// colour.
struct OverInputFormat {
    const char* name;
    bool colour;
    uint32_t bitDepth; // 0 8-bit, 3 32-bit float
    uint32_t outputFormat;
    std::array<float, 4> input, text;
};

// The coverage the layout rules give, drawn with the rasteriser library's
// public scan converter: the node's transform inverted and scaled to the
// output, lines one line height apart along the layout's y direction, a
// centred or right-aligned line moved back by half or all of its width, the
// pen advancing by advance and kerning. Each glyph's outline is mapped to
// output pixels here, in 1/256 pixel units relative to its own bounds, and
// scan-converted by scale alone; glyphs combine by the larger coverage.
struct TextModel {
    std::vector<uint8_t> coverage;
    uint32_t region[4]; // x0, y0, x1, y1 in texels, end exclusive
};

TextModel modelText(const std::vector<uint8_t>& font, const TextCase& tc) {
    stbtt_fontinfo info{}; // no user data: the library's allocations use the C heap
    EXPECT_NE(stbtt_InitFont(&info, font.data(), stbtt_GetFontOffsetForIndex(font.data(), 0)), 0);
    int ascent, descent, gap;
    stbtt_GetFontVMetrics(&info, &ascent, &descent, &gap);
    const double size = kSize;
    const double a = tc.transform[0], b = tc.transform[1], c = tc.transform[2], d = tc.transform[3];
    const double det = a * d - b * c;
    const double s = double(tc.size) / double(ascent - descent);
    const double xx = s * d / det * size, xy = s * -b / det * size, yx = s * -c / det * size, yy = s * a / det * size;
    const double originX = size * (tc.position[0] + 0.5), originY = size * (tc.position[1] + 0.5);
    const double lineHeight = double(ascent - descent + gap);

    std::vector<std::vector<int>> lines(1);
    for (const char* p = tc.text; *p != 0; ++p) {
        if (*p == '\n') lines.emplace_back();
        else lines.back().push_back(stbtt_FindGlyphIndex(&info, *p));
    }
    const auto advance = [&](const std::vector<int>& line, size_t i) {
        int width, bearing;
        stbtt_GetGlyphHMetrics(&info, line[i], &width, &bearing);
        return double(width + stbtt_GetGlyphKernAdvance(&info, line[i], line[i + 1]));
    };
    TextModel model{std::vector<uint8_t>(kSize * kSize, 0), {}};
    std::vector<uint8_t>& coverage = model.coverage;

    // The region the coverage is drawn in: the text's box (the lines from
    // their first glyph's left edge to their last glyph's right edge, from
    // the ascent down a line height per line, mapped to texels), clamped
    // to the output and widened to whole 16-texel tiles.
    const std::vector<uint32_t> text = codePoints(tc.text);
    int64_t left = INT64_MAX, right = 0, pen = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const int glyph = stbtt_FindGlyphIndex(&info, int(text[i]));
        int x0, y0, x1, y1;
        stbtt_GetGlyphBox(&info, glyph, &x0, &y0, &x1, &y1);
        if (i == 0 || text[i - 1] == '\n') left = std::min<int64_t>(left, x0);
        if (i + 1 == text.size() || text[i + 1] == '\n') {
            right = std::max<int64_t>(right, pen + x1);
            pen = 0;
        } else if (text[i] != '\n') {
            int width, bearing;
            stbtt_GetGlyphHMetrics(&info, glyph, &width, &bearing);
            pen += width + stbtt_GetGlyphKernAdvance(&info, glyph, stbtt_FindGlyphIndex(&info, int(text[i + 1])));
        }
    }
    const int64_t boxWidth = right - left;
    if (tc.alignment == 1) left += (boxWidth + 1) / -2, right += (boxWidth + 1) / -2;
    if (tc.alignment == 2) right = left, left -= boxWidth;
    const double top = -ascent, bottom = lineHeight * double(lines.size()) - ascent;
    double box[4] = {1e9, 1e9, -1e9, -1e9};
    for (const double x : {double(left), double(right)}) {
        for (const double y : {top, bottom}) {
            const double px = originX + x * xx + y * yx, py = originY + x * xy + y * yy;
            box[0] = std::min(box[0], px), box[1] = std::min(box[1], py);
            box[2] = std::max(box[2], px), box[3] = std::max(box[3], py);
        }
    }
    for (int axis = 0; axis < 2; ++axis) {
        const double from = std::clamp(std::floor(box[axis]), 0.0, size);
        const double to = std::clamp(std::ceil(box[axis + 2]), 0.0, size);
        model.region[axis] = uint32_t(from) & ~15u;
        model.region[axis + 2] = (uint32_t(to) + 15) & ~15u;
    }
    const auto draw = [&](int glyph, double penX, double penY) {
        stbtt_vertex* vertices = nullptr;
        const int count = stbtt_GetGlyphShape(&info, glyph, &vertices);
        const auto map = [&](double x, double y) {
            return std::pair{penX + x * xx - y * yx, penY + x * xy - y * yy}; // outline y points up
        };
        double minX = 1e9, minY = 1e9, maxX = -1e9, maxY = -1e9;
        // Control points are set only where the vertex's type has them.
        std::vector<std::pair<double, double>> points;
        for (int i = 0; i < count; ++i) {
            const stbtt_vertex& v = vertices[i];
            points.push_back(map(v.x, v.y));
            if (v.type == STBTT_vcurve || v.type == STBTT_vcubic) points.push_back(map(v.cx, v.cy));
            if (v.type == STBTT_vcubic) points.push_back(map(v.cx1, v.cy1));
        }
        for (const auto& [x, y] : points)
            minX = std::min(minX, x), maxX = std::max(maxX, x), minY = std::min(minY, y), maxY = std::max(maxY, y);
        if (count > 0) {
            const int x0 = int(std::floor(minX)) - 1, y0 = int(std::floor(minY)) - 1;
            const int w = int(std::ceil(maxX)) + 1 - x0, h = int(std::ceil(maxY)) + 1 - y0;
            EXPECT_LT(std::max(w, h), 127) << "1/256 pixel units must fit 16 bits";
            std::vector<stbtt_vertex> local(vertices, vertices + count);
            const auto toLocal = [&](short& x, short& y, short fx, short fy) {
                const auto [px, py] = map(fx, fy);
                x = short(std::lround((px - x0) * 256.0));
                y = short(std::lround((py - y0) * 256.0));
            };
            for (int i = 0; i < count; ++i) {
                const stbtt_vertex& v = vertices[i];
                toLocal(local[i].x, local[i].y, v.x, v.y);
                if (v.type == STBTT_vcurve || v.type == STBTT_vcubic) toLocal(local[i].cx, local[i].cy, v.cx, v.cy);
                if (v.type == STBTT_vcubic) toLocal(local[i].cx1, local[i].cy1, v.cx1, v.cy1);
            }
            std::vector<uint8_t> bitmap(size_t(w) * h, 0);
            stbtt__bitmap target{w, h, w, bitmap.data()};
            stbtt_Rasterize(&target, 0.35f, local.data(), count, 1.0f / 256, 1.0f / 256, 0, 0, 0, 0, 0, nullptr);
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    const int px = x0 + x, py = y0 + y;
                    if (px < 0 || py < 0 || px >= int(kSize) || py >= int(kSize)) continue;
                    uint8_t& to = coverage[size_t(py) * kSize + px];
                    to = std::max(to, bitmap[size_t(y) * w + x]);
                }
            }
        }
        stbtt_FreeShape(&info, vertices);
    };
    for (size_t k = 0; k < lines.size(); ++k) {
        const std::vector<int>& line = lines[k];
        double penX = originX + double(k) * lineHeight * yx, penY = originY + double(k) * lineHeight * yy;
        if (!line.empty() && tc.alignment != 0) {
            int x0, y0, x1, y1;
            stbtt_GetGlyphBox(&info, line.front(), &x0, &y0, &x1, &y1);
            double width = -x0;
            for (size_t i = 0; i + 1 < line.size(); ++i) width += advance(line, i);
            stbtt_GetGlyphBox(&info, line.back(), &x0, &y0, &x1, &y1);
            width += x1;
            const double back = tc.alignment == 2 ? width : width / 2;
            penX -= back * xx;
            penY -= back * xy;
        }
        for (size_t i = 0; i < line.size(); ++i) {
            draw(line[i], penX, penY);
            if (i + 1 < line.size()) {
                penX += advance(line, i) * xx;
                penY += advance(line, i) * xy;
            }
        }
    }
    return model;
}

// The glyph blends over an input pixel at coverage k, per working format.
constexpr float kCoverageUnit = 0.003921569f;

uint32_t pack15(float c) { return c < 0 ? 0 : c > 1 ? 0x7FFF : uint32_t(c * 32767.0f + 0.5f); }
uint32_t packByte(float c) { return uint32_t(std::clamp(c, 0.0f, 1.0f) * 255.0f + 0.5f); }

uint32_t blendL16(uint32_t in, uint32_t text, uint32_t k) {
    const uint32_t w = text >= in ? k * 257 : (255 - k) * 257;
    const uint32_t span = (text > in ? text - in : in - text) + 1;
    return std::min(in, text) + ((w * span) >> 16);
}

uint8_t blendRgba8Channel(uint32_t in, uint32_t text, uint32_t textAlpha, uint32_t k) {
    const uint32_t f = ((textAlpha * 257) >> 1) + 1;
    const uint32_t w15 = ((k * 257) * f) >> 16;
    const uint32_t w = (w15 << 1 | w15 >> 14) & 0xFFFF;
    const uint32_t in15 = (in * 257) >> 1, text15 = (text * 257) >> 1;
    const uint32_t flip = text15 < in15 ? 0xFFFF : 0;
    const uint32_t span = (text15 > in15 ? text15 - in15 : in15 - text15) + 1;
    const uint32_t v = std::min(in15, text15) + (((w ^ flip) * span) >> 16);
    // Narrowed to the largest byte whose 15-bit form is not above it, so
    // that coverage 0 leaves the input's bytes as they are (adding half a
    // step before dropping seven bits would raise most of them by one).
    uint32_t byte = 255;
    while (((byte * 257) >> 1) > v) --byte;
    return uint8_t(byte);
}

float blendL32F(float in, float text, uint32_t k) { return float(k) * kCoverageUnit * (text - in) + in; }
float blendRgba32F(float in, float text, uint32_t k) { return (text - in) * (float(k) * kCoverageUnit) + in; }

// Whether a delivered texel is the blend of the input texel at coverage k.
bool isBlendAt(const OverInputFormat& format, const uint8_t* in, const uint8_t* out, uint32_t k) {
    if (!format.colour && format.bitDepth == 0) {
        uint16_t input, delivered;
        std::memcpy(&input, in, 2), std::memcpy(&delivered, out, 2);
        return uint32_t(delivered >> 1) == blendL16(input >> 1, pack15(format.text[0]), k);
    }
    if (format.colour && format.bitDepth == 0) {
        // The text's own alpha weighs it; it is drawn with alpha 255.
        const uint32_t alpha = packByte(format.text[3]);
        for (int channel = 0; channel < 4; ++channel) {
            const uint32_t text = channel == 3 ? 255 : packByte(format.text[channel]);
            if (out[channel] != blendRgba8Channel(in[channel], text, alpha, k)) return false;
        }
        return true;
    }
    const int channels = format.colour ? 4 : 1;
    for (int channel = 0; channel < channels; ++channel) {
        float input, delivered;
        std::memcpy(&input, in + 4 * channel, 4), std::memcpy(&delivered, out + 4 * channel, 4);
        const float expected = format.colour ? blendRgba32F(input, format.text[channel], k)
                                             : blendL32F(input, format.text[0], k);
        if (std::memcmp(&expected, &delivered, 4) != 0) return false;
    }
    return true;
}

Bytes valueWords(bool colour, const std::array<float, 4>& c) {
    return colour ? words({f32Bits(c[0]), f32Bits(c[1]), f32Bits(c[2]), f32Bits(c[3])}) : words({f32Bits(c[0])});
}

} // namespace

// Every case in every working format, in one package: texel by texel, the
// delivered text is the format's blend of the input texel towards the text
// colour at the coverage the layout rules give. The scan conversions differ
// only in where they round (the engine maps flattened points in floats, the
// model rounds control points to 1/256 pixel), so a texel may match the
// blend at a coverage a little off the model's.
TEST_F(TextRenderTest, RotatedScaledAndAlignedLinesOverAnInputInEveryWorkingFormat) {
    constexpr float kCos = 0.8660254f, kSin = 0.5f; // 30 degrees
    const TextCase cases[] = {
        {"CFF, rotated, centred, two lines", kTestCffFontPath, "Korv ath\nWAVE ygg", {kCos, kSin, -kSin, kCos},
         {0.0f, -0.1f}, 0.18f, 1},
        {"TrueType, rotated the other way and enlarged, right aligned, three lines", kTestFontPath, "Wax\nglyph\nAV",
         {0.7f * kCos, -0.7f * kSin, 0.7f * kSin, 0.7f * kCos}, {0.3f, -0.25f}, 0.12f, 2},
        {"CFF, halved, left aligned, a leading and a doubled line break", kFontTwins[0].cff, "\nHi g\n\nyo",
         {2.0f, 0.0f, 0.0f, 2.0f}, {-0.45f, -0.4f}, 0.4f, 0},
    };
    const OverInputFormat formats[] = {
        {"L16", false, 0, KorvalithPixelFormat_L16, {0.3f, 0, 0, 1}, {0.85f, 0, 0, 1}},
        {"L32F", false, 3, KorvalithPixelFormat_L32F, {0.7f, 0, 0, 1}, {0.15f, 0, 0, 1}},
        {"RGBA8", true, 0, KorvalithPixelFormat_RGBA8, {0.1f, 0.7f, 0.3f, 1.0f}, {0.9f, 0.2f, 0.6f, 0.8f}},
        {"RGBA32F", true, 3, KorvalithPixelFormat_RGBA32F, {0.1f, 0.7f, 0.3f, 0.5f}, {0.9f, 0.2f, 0.6f, 0.8f}},
    };
    constexpr size_t kCases = std::size(cases), kFormats = std::size(formats);

    // Blobs: each case's text, then each font file once.
    Bytes blobs;
    std::vector<uint32_t> textAt;
    for (const TextCase& tc : cases) {
        textAt.push_back(kBlobOffset + uint32_t(blobs.size()));
        const std::vector<uint32_t> text = codePoints(tc.text);
        appendU32(blobs, uint32_t(text.size()));
        for (uint32_t c : text) appendU32(blobs, c);
    }
    std::map<std::string, std::pair<uint32_t, std::vector<uint8_t>>> fonts;
    for (const TextCase& tc : cases) {
        auto [entry, added] = fonts.try_emplace(tc.fontPath);
        if (!added) continue;
        entry->second.second = readTestFont(tc.fontPath);
        ASSERT_FALSE(entry->second.second.empty());
        entry->second.first = kBlobOffset + uint32_t(blobs.size());
        appendU32(blobs, 0xF000 + uint32_t(fonts.size()));
        appendU32(blobs, uint32_t(entry->second.second.size()));
        blobs.insert(blobs.end(), entry->second.second.begin(), entry->second.second.end());
    }

    // Nodes: the inputs (one per format), then each format's text nodes over
    // its input; outputs: each input, then each text node.
    std::vector<NodeSpec> nodes;
    std::vector<OutputSpec> outputs;
    for (size_t f = 0; f < kFormats; ++f) {
        const OverInputFormat& format = formats[f];
        nodes.push_back({assemblyNodeWord(kUniform + format.colour, kLog2Size, kLog2Size, format.bitDepth, kInline),
                         valueWords(format.colour, format.input)});
        outputs.push_back({uint32_t(1 + f), imageOutput(format.outputFormat, 1), uint32_t(f)});
    }
    for (size_t f = 0; f < kFormats; ++f) {
        const OverInputFormat& format = formats[f];
        for (size_t i = 0; i < kCases; ++i) {
            const TextCase& tc = cases[i];
            const uint32_t word = textWord(false, false, kBackgroundNode, tc.alignment) | kInline << 10;
            nodes.push_back({assemblyNodeWord(kText + format.colour, kLog2Size, kLog2Size, format.bitDepth),
                             concat({words({word, 0, textAt[i], fonts.at(tc.fontPath).first, uint32_t(f)}),
                                     valueWords(format.colour, format.text),
                                     words({f32Bits(tc.transform[0]), f32Bits(tc.transform[1]),
                                            f32Bits(tc.transform[2]), f32Bits(tc.transform[3]),
                                            f32Bits(tc.position[0]), f32Bits(tc.position[1]), f32Bits(tc.size)})})});
            outputs.push_back({uint32_t(100 + nodes.size()), imageOutput(format.outputFormat, 1),
                               uint32_t(nodes.size() - 1)});
        }
    }
    AssemblySpec assembly{9, 0, {graphOf(nodes, outputs)}};
    assembly.blobs = blobs;
    linkPackage(writeAssembly(assembly));
    ASSERT_NE(handle, nullptr);

    std::vector<TextModel> models;
    for (const TextCase& tc : cases) models.push_back(modelText(fonts.at(tc.fontPath).second, tc));
    constexpr int kNearSlack = 2, kFarSlack = 32;
    for (size_t f = 0; f < kFormats; ++f) {
        const OverInputFormat& format = formats[f];
        static_assert(kCases == 3);
        const uint32_t first = uint32_t(kFormats + f * kCases);
        ASSERT_EQ(host->render(handle, {uint32_t(f), first, first + 1, first + 2}), 0u) << format.name;
        const RenderedOutput input = host->takeOutput(handle, uint32_t(f));
        ASSERT_EQ(input.levels.size(), 1u) << format.name;
        const size_t texelBytes = input.levels[0].bytes.size() / (kSize * kSize);
        for (size_t i = 0; i < kCases; ++i) {
            const RenderedOutput out = host->takeOutput(handle, uint32_t(kFormats + f * kCases + i));
            ASSERT_EQ(out.levels.size(), 1u);
            ASSERT_EQ(out.levels[0].bytes.size(), input.levels[0].bytes.size());
            const std::vector<uint8_t>& model = models[i].coverage;
            const uint32_t* region = models[i].region;
            // Texels matching at the model's coverage or within kNearSlack
            // of it, within kFarSlack (where the two flatten a curve
            // differently), or at none.
            uint32_t drawn = 0, near = 0, far = 0, mismatched = 0, outsideChanged = 0, outsideInked = 0;
            for (size_t texel = 0; texel < size_t(kSize) * kSize; ++texel) {
                const uint8_t* in = input.levels[0].bytes.data() + texel * texelBytes;
                const uint8_t* delivered = out.levels[0].bytes.data() + texel * texelBytes;
                const int k = model[texel];
                drawn += k != 0;
                const uint32_t x = uint32_t(texel % kSize), y = uint32_t(texel / kSize);
                if (x < region[0] || y < region[1] || x >= region[2] || y >= region[3]) {
                    // Tiles outside the text's region are the input's.
                    outsideChanged += std::memcmp(in, delivered, texelBytes) != 0;
                    outsideInked += k != 0;
                    continue;
                }
                int slack = 0;
                while (slack <= kFarSlack &&
                       !(k + slack <= 255 && isBlendAt(format, in, delivered, uint32_t(k + slack))) &&
                       !(k - slack >= 0 && isBlendAt(format, in, delivered, uint32_t(k - slack))))
                    ++slack;
                near += slack >= 1 && slack <= kNearSlack;
                far += slack > kNearSlack && slack <= kFarSlack;
                if (slack > kFarSlack && mismatched++ < 3)
                    ADD_FAILURE() << format.name << ", " << cases[i].name << ": texel (" << texel % kSize << ", "
                                  << texel / kSize << ") is no blend near coverage " << k;
            }
            EXPECT_GT(drawn, 450u) << format.name << ", " << cases[i].name;
            EXPECT_EQ(outsideChanged, 0u) << format.name << ", " << cases[i].name;
            EXPECT_EQ(outsideInked, 0u) << "the model draws inside the region: " << cases[i].name;
            EXPECT_EQ(mismatched, 0u) << format.name << ", " << cases[i].name;
            EXPECT_LT(near * 4, drawn) << format.name << ", " << cases[i].name;
            EXPECT_LT(far * 200, drawn) << format.name << ", " << cases[i].name;
        }
    }
}
