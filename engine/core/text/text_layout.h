// Text layout of the text node, shared by every engine: the node's 2x2
// transform inverted and scaled to the output, lines laid out with the
// font's metrics into a box of output pixels, the box moved or clamped into
// the output, and the glyphs rasterised as 8-bit coverage into a buffer the
// engine backend composites.
//
// Layout units: font units with y pointing down and the first baseline at
// 0; a point (x, y) maps to output pixels as origin + x s (ixx, ixy) +
// y s (iyx, iyy), s = unitScale x size.
#pragma once

#include "engine/core/text/font_cache.h"
#include "engine/core/node_params.h"

#include <cstdint>

namespace korvalith::engine {

struct TextLayout {
    float size;         // the node's textSize
    uint32_t alignment; // 0 left, 1 centre, 2 right
    float ixx, ixy, iyx, iyy;
    float originX, originY; // the text origin in output pixels
};

// Output pixels, end exclusive.
struct TextBox {
    int32_t x0, y0, x1, y1;
};

// Where rasterizeText draws: a coverage buffer of width x height bytes
// (rows pitch bytes apart) whose pixel (0, 0) is the layout's pixel (0, 0),
// walked in pieces of at most chunkWidth x chunkHeight.
struct TextTarget {
    uint8_t* pixels;
    uint64_t pitch;
    uint32_t width, height;
    uint32_t chunkWidth, chunkHeight;
};

// Pieces one rasterizeText call draws at most.
constexpr uint32_t kMaxTextPieces = 64;

enum class TextRasterResult {
    Drawn,
    TooManyPieces, // the box needs more pieces than a call draws: nothing was drawn
};

void textTransformInverse(TextLayout& layout, const TextParams& params, uint32_t outputWidth, uint32_t outputHeight);

// The box of the laid-out text; a zero-width box at the origin for no text
// or a face that is not valid.
TextBox layoutText(const FontCacheEntry& font, const TextLayout& layout, const uint32_t* codePoints, uint32_t count);

// Per axis: a tiling axis moves the box (and the origin) back by whole
// output sizes until it starts inside the output; any other axis clamps
// both ends to the output.
void clipTextBox(TextBox& box, TextLayout& layout, uint32_t log2Width, uint32_t log2Height, uint32_t tiling);

// Draws the glyphs of the box's part inside the target, piece by piece.
TextRasterResult rasterizeText(KorvalithContext_& context, const FontCacheEntry& font, const TextTarget& target,
                               const TextBox& box, const TextLayout& layout, const uint32_t* codePoints,
                               uint32_t count);

// One piece: pixel (0, 0) of piece is the layout's pixel (pieceX, pieceY).
struct TextPiece {
    CoverageTarget coverage;
    int32_t pieceX, pieceY;
};
void drawGlyphRuns(KorvalithContext_& context, const FontCacheEntry& font, const TextPiece& piece,
                   const TextLayout& layout, const uint32_t* codePoints, uint32_t count);

// The glyph of a code point, 0 (the missing glyph) for code points beyond
// Unicode and glyphs the face does not have.
int glyphOf(const FontCacheEntry& font, uint32_t codePoint);

} // namespace korvalith::engine
