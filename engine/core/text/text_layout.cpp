/*
 * Turns a run of code points into glyph coverage in an 8-bit target. Lines are measured in integer
 * font units and then mapped to pixels through the layout's matrix, font y negated so that y
 * points down. textTransformInverse fills the layout, layoutText derives the pixel box from it,
 * and clipTextBox may move both together, so rasterizeText needs the box and layout as they stand
 * after the clip. rasterizeText cuts the box into chunks, and drawGlyphRuns walks the whole text
 * again for each chunk, with a pen that must agree with the measurements layoutText made.
 */
#include "engine/core/text/text_layout.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace korvalith::engine {

namespace {

constexpr uint32_t kNewline = 10;
constexpr uint32_t kLastCodePoint = 0x10FFFF;
// Box coordinates are kept well inside 32 bits.
constexpr float kBoxLimit = 1073741824.0f; // 2^30

// The negated comparison also sends NaN to the lower limit, so the cast never sees a value outside
// int32. Low edges round down and high edges up: -2.5 becomes -3 or -2.
int32_t boxCoordinate(float value, bool roundUp) {
    if (!(value > -kBoxLimit)) return -int32_t(kBoxLimit);
    if (value > kBoxLimit) return int32_t(kBoxLimit);
    return int32_t(roundUp ? std::ceil(value) : std::floor(value));
}

struct VerticalMetrics {
    int64_t ascent, descent, lineGap;
    // Descent is negative below the baseline, so subtracting it adds: ascent 800, descent -200 and
    // gap 90 give 1090.
    int64_t lineHeight() const { return ascent - descent + lineGap; }
};

VerticalMetrics verticalMetrics(const FontCacheEntry& font) {
    int ascent = 0, descent = 0, gap = 0;
    stbtt_GetFontVMetrics(&font.info, &ascent, &descent, &gap);
    return {ascent, descent, gap};
}

// The zeros matter: the library can leave the outputs unwritten for a glyph without an outline,
// such as a space.
struct GlyphBox {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

GlyphBox glyphBox(const FontCacheEntry& font, int glyph) {
    GlyphBox box;
    stbtt_GetGlyphBox(&font.info, glyph, &box.x0, &box.y0, &box.x1, &box.y1);
    return box;
}

// Advance of the glyph at i plus its kerning with the glyph at i + 1.
int64_t advanceAt(const FontCacheEntry& font, const uint32_t* codePoints, uint32_t i) {
    // Reads codePoints[i + 1], so callers must make sure that i is not the last index.
    const int glyph = glyphOf(font, codePoints[i]);
    int advance = 0, bearing = 0;
    stbtt_GetGlyphHMetrics(&font.info, glyph, &advance, &bearing);
    return int64_t(advance) + stbtt_GetGlyphKernAdvance(&font.info, glyph, glyphOf(font, codePoints[i + 1]));
}

// The line's width as the layout measures it: -x0 of its first glyph, the
// advances and kernings, x1 of its last glyph.
int64_t lineWidth(const FontCacheEntry& font, const uint32_t* codePoints, uint32_t first, uint32_t end) {
    // An empty line may start at the end of the array, so this must return before
    // codePoints[first] is read.
    if (end == first) return 0;
    int64_t width = -glyphBox(font, glyphOf(font, codePoints[first])).x0;
    for (uint32_t i = first; i + 1 < end; ++i) width += advanceAt(font, codePoints, i);
    return width + glyphBox(font, glyphOf(font, codePoints[end - 1])).x1;
}

// Whether a glyph's box, placed at the pen, can reach the piece.
bool glyphMayReach(const GlyphBox& box, const GlyphPlacement& at, const CoverageTarget& target) {
    // Tests all four corners, since a rotation can make any of them the extreme. NaN corners leave
    // the infinities in place, and the glyph is then skipped.
    float minX = INFINITY, maxX = -INFINITY, minY = INFINITY, maxY = -INFINITY;
    for (int corner = 0; corner < 4; ++corner) {
        const float x = float(corner & 1 ? box.x1 : box.x0), y = -float(corner & 2 ? box.y1 : box.y0);
        const float px = at.originX + x * at.xx + y * at.yx, py = at.originY + x * at.xy + y * at.yy;
        minX = std::min(minX, px), maxX = std::max(maxX, px), minY = std::min(minY, py), maxY = std::max(maxY, py);
    }
    return maxX >= -1.0f && minX <= float(target.width) + 1.0f && maxY >= -1.0f && minY <= float(target.height) + 1.0f;
}

} // namespace

// Code points above the Unicode range, and glyph indices the face does not have, fall back to
// glyph 0, so callers can use the result as an index unchecked.
int glyphOf(const FontCacheEntry& font, uint32_t codePoint) {
    if (codePoint > kLastCodePoint) return 0;
    const int glyph = stbtt_FindGlyphIndex(&font.info, int(codePoint));
    return glyph > 0 && glyph < font.info.numGlyphs ? glyph : 0;
}

void textTransformInverse(TextLayout& layout, const TextParams& params, uint32_t outputWidth, uint32_t outputHeight) {
    const float w = float(outputWidth), h = float(outputHeight);
    const float a = params.textTransform[0], b = params.textTransform[1], c = params.textTransform[2],
                d = params.textTransform[3];
    layout.size = params.textSize;
    layout.alignment = (params.textFlags & TextFlag_AlignmentMask) >> TextFlag_AlignmentShift;
    const float det = a * d - b * c;
    // A singular matrix has no inverse, so the text is laid out as if the transform were the
    // identity. Otherwise, with a = 2, d = 4, b = c = 0 and a 100 by 100 output, det is 8, ixx 50
    // and iyy 25.
    if (det == 0.0f) {
        layout.ixx = w;
        layout.ixy = 0.0f;
        layout.iyx = 0.0f;
        layout.iyy = h;
    } else {
        layout.ixx = d / det * w;
        layout.ixy = -b / det * h;
        layout.iyx = -c / det * w;
        layout.iyy = a / det * h;
    }
    // Position 0 is the middle of the output; 0.25 at width 200 puts the origin at pixel 150.
    layout.originX = w * (params.textPosition[0] + 0.5f);
    layout.originY = h * (params.textPosition[1] + 0.5f);
}

TextBox layoutText(const FontCacheEntry& font, const TextLayout& layout, const uint32_t* codePoints, uint32_t count) {
    // left starts at the maximum only when there is text to lower it; with no text the width stays
    // 0.
    int64_t left = count > 0 ? INT64_MAX : 0, right = 0, pen = 0, lines = 1;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t codePoint = codePoints[i];
        const int glyph = glyphOf(font, codePoint);
        if (i == 0 || codePoints[i - 1] == kNewline) left = std::min<int64_t>(left, glyphBox(font, glyph).x0);
        if (codePoint == kNewline) ++lines;
        // A line ends at x1 of its last glyph, not at its advance. Stopping here also keeps
        // advanceAt from reading past the array or kerning against a newline.
        if (i + 1 == count || codePoints[i + 1] == kNewline) {
            right = std::max<int64_t>(right, pen + glyphBox(font, glyph).x1);
            pen = 0;
        } else if (codePoint != kNewline) {
            pen += advanceAt(font, codePoints, i);
        }
    }
    const int64_t width = right - left;
    if (layout.alignment == 1) {
        // Half the width, rounded up: 101 gives -51 and 100 gives -50.
        const int64_t shift = (width + 1) / -2;
        left += shift;
        right += shift;
    } else if (layout.alignment == 2) {
        // The box now ends where it used to start: 10 to 110 becomes -90 to 10. right must be set
        // before left changes.
        right = left;
        left -= width;
    }
    const VerticalMetrics metrics = verticalMetrics(font);
    const int64_t top = -metrics.ascent, bottom = metrics.lineHeight() * lines - metrics.ascent;
    const float s = font.unitScale * layout.size;
    float minX = INFINITY, maxX = -INFINITY, minY = INFINITY, maxY = -INFINITY;
    for (int corner = 0; corner < 4; ++corner) {
        const float x = float(corner & 1 ? right : left), y = float(corner & 2 ? bottom : top);
        const float px = layout.originX + x * s * layout.ixx + y * s * layout.iyx;
        const float py = layout.originY + x * s * layout.ixy + y * s * layout.iyy;
        minX = std::min(minX, px), maxX = std::max(maxX, px), minY = std::min(minY, py), maxY = std::max(maxY, py);
    }
    TextBox box{boxCoordinate(minX, false), boxCoordinate(minY, false), boxCoordinate(maxX, true),
                boxCoordinate(maxY, true)};
    // Corners that are all NaN give a low edge above the high one; raising the high edge makes
    // that an empty box.
    box.x1 = std::max(box.x1, box.x0);
    box.y1 = std::max(box.y1, box.y0);
    return box;
}

void clipTextBox(TextBox& box, TextLayout& layout, uint32_t log2Width, uint32_t log2Height, uint32_t tiling) {
    const auto clipAxis = [](int32_t& from, int32_t& to, float& origin, uint32_t log2Size, bool tiles) {
        const int64_t size = int64_t(1) << log2Size;
        if (tiles) {
            // Floor division, so from lands in 0 to size - 1: at size 256, -5 has shift -256 and
            // becomes 251. The origin moves by the same amount to keep the glyphs in place within
            // the box, whose far end may still pass size.
            const int64_t shift = (from >= 0 ? from / size : -((-int64_t(from) + size - 1) / size)) * size;
            from = int32_t(from - shift);
            to = int32_t(to - shift);
            origin -= float(shift);
        } else {
            from = int32_t(std::clamp<int64_t>(from, 0, size));
            to = int32_t(std::clamp<int64_t>(to, 0, size));
        }
    };
    clipAxis(box.x0, box.x1, layout.originX, log2Width, tiling & 1);
    clipAxis(box.y0, box.y1, layout.originY, log2Height, tiling & 2);
}

TextRasterResult rasterizeText(KorvalithContext_& context, const FontCacheEntry& font, const TextTarget& target,
                               const TextBox& box, const TextLayout& layout, const uint32_t* codePoints,
                               uint32_t count) {
    const int64_t x0 = std::max<int64_t>(box.x0, 0), y0 = std::max<int64_t>(box.y0, 0);
    const int64_t x1 = std::min<int64_t>(box.x1, target.width), y1 = std::min<int64_t>(box.y1, target.height);
    // Zero chunk sizes must be caught here, before they become divisors and loop steps.
    if (x1 <= x0 || y1 <= y0 || target.chunkWidth == 0 || target.chunkHeight == 0) return TextRasterResult::Drawn;
    const uint64_t across = uint64_t(x1 - x0 + target.chunkWidth - 1) / target.chunkWidth;
    const uint64_t down = uint64_t(y1 - y0 + target.chunkHeight - 1) / target.chunkHeight;
    // Checked before the first piece is drawn, so a refusal leaves the target untouched. Counts
    // round up: 1000 pixels in chunks of 256 take 4 pieces.
    if (across * down > kMaxTextPieces) return TextRasterResult::TooManyPieces;
    for (int64_t y = y0; y < y1; y += target.chunkHeight) {
        for (int64_t x = x0; x < x1; x += target.chunkWidth) {
            const uint32_t width = uint32_t(std::min<int64_t>(target.chunkWidth, x1 - x));
            const uint32_t height = uint32_t(std::min<int64_t>(target.chunkHeight, y1 - y));
            const TextPiece piece{{target.pixels + uint64_t(y) * target.pitch + uint64_t(x), target.pitch, width, height},
                                  int32_t(x), int32_t(y)};
            drawGlyphRuns(context, font, piece, layout, codePoints, count);
        }
    }
    return TextRasterResult::Drawn;
}

void drawGlyphRuns(KorvalithContext_& context, const FontCacheEntry& font, const TextPiece& piece,
                   const TextLayout& layout, const uint32_t* codePoints, uint32_t count) {
    const float s = font.unitScale * layout.size;
    const float xx = s * layout.ixx, xy = s * layout.ixy, yx = s * layout.iyx, yy = s * layout.iyy;
    const int64_t lineHeight = verticalMetrics(font).lineHeight();
    // Placements are relative to the piece, whose coverage starts at its own pixel 0.
    const float originX = layout.originX - float(piece.pieceX), originY = layout.originY - float(piece.pieceY);
    uint32_t first = 0;
    // first may equal count: after a trailing newline one more empty line is visited, and the
    // break below ends the loop.
    for (int64_t line = 0; first <= count; ++line) {
        uint32_t end = first;
        while (end < count && codePoints[end] != kNewline) ++end;
        const float down = float(line * lineHeight) * s;
        float penX = originX + down * layout.iyx, penY = originY + down * layout.iyy;
        if (layout.alignment == 1 || layout.alignment == 2) {
            // lineWidth includes -x0 of the first glyph, so a line with alignment 2 ends at that
            // x0 from the origin, as layoutText assumes.
            const float back = float(lineWidth(font, codePoints, first, end)) * (layout.alignment == 2 ? 1.0f : 0.5f);
            penX -= back * xx;
            penY -= back * xy;
        }
        for (uint32_t i = first; i < end; ++i) {
            const int glyph = glyphOf(font, codePoints[i]);
            const GlyphPlacement placement{penX, penY, xx, xy, yx, yy};
            if (glyphMayReach(glyphBox(font, glyph), placement, piece.coverage))
                rasterizeGlyph(&context, font.info, glyph, placement, piece.coverage);
            // The pen advances even past glyphs that were skipped, so each piece places the later
            // ones alike.
            if (i + 1 < end) {
                const float advance = float(advanceAt(font, codePoints, i));
                penX += advance * xx;
                penY += advance * xy;
            }
        }
        if (end == count) break;
        first = end + 1;
    }
}

} // namespace korvalith::engine
