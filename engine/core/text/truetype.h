// The rasteriser library's declarations (stb_truetype, from the system's
// package), and what is built on its internals: the glyph scan conversion
// and the checks of CFF outlines. Its
// implementation is compiled once, in glyph_raster.cpp, with its
// allocations going to the engine context given as the font's or the
// call's user data, and its assertions off: every font it reads has passed
// the checks of font_file.h and, for CFF outlines, those below.
#pragma once

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb/stb_truetype.h>
#pragma GCC diagnostic pop

#include <cstdint>

struct KorvalithContext_;

namespace korvalith::engine {

// 8-bit coverage rows: width x height bytes, rows pitch bytes apart.
struct CoverageTarget {
    uint8_t* pixels;
    uint64_t pitch;
    uint32_t width, height;
};

// Where a glyph's outline lands: pixel = origin + x (xx, xy) + y (yx, yy)
// for a point (x, y) of the outline in font units with y pointing down.
struct GlyphPlacement {
    float originX, originY;
    float xx, xy, yx, yy;
};

// Scan-converts the glyph's outline, mapped by the placement, with curves
// flattened to 0.35 pixels; its coverage is combined with what the target
// holds by taking the larger value, so neighbouring glyphs never erase each
// other. Parts outside the target are clipped.
void rasterizeGlyph(KorvalithContext_* context, const stbtt_fontinfo& font, int glyph, const GlyphPlacement& placement,
                    const CoverageTarget& target);

// CFF outlines. The library reads a CFF table through cursors that stop at
// their end, but it sizes the table's own cursor at 512 MiB whatever its
// length, computes index offsets in int, and runs charstrings without a
// bound on the work their subroutine calls multiply. So a face with CFF
// outlines is set up only between these two checks.
//
// Before the set-up: whether every structure the set-up reads at the
// table's level (header, name, top dict, string and global subroutine
// indexes, the private dict and its subroutines, the font dict array, the
// charstrings) lies whole inside the table's length bytes.
bool cffSetUpStaysInTable(const uint8_t* table, uint32_t length);

// After the set-up: bounds the library's cursors to the table, checks every
// index and font dict it will read when drawing (offsets inside their
// index, a charstring for each of numGlyphs glyphs, font dict selectors in
// range) and runs each glyph's charstring without drawing it, within
// kMaxCharstringOperations each and a total that grows with the table, its
// coordinates summing to less than kMaxCharstringReach. False refuses the
// face.
constexpr uint32_t kMaxCharstringOperations = 1u << 16;
constexpr float kMaxCharstringReach = 1073741824.0f; // 2^30 font units
bool boundCffOutlines(stbtt_fontinfo& font, uint32_t length);

} // namespace korvalith::engine
