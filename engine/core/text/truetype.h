// The rasteriser library's declarations (stb_truetype, from the system's
// package), and the glyph scan conversion built on its internals. Its
// implementation is compiled once, in glyph_raster.cpp, with its
// allocations going to the engine context given as the font's or the
// call's user data, and its assertions off: every font it reads has passed
// the checks of font_file.h.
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

} // namespace korvalith::engine
