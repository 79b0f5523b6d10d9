// Validation of untrusted TrueType font files before the rasteriser library
// reads them. The library (stb_truetype) takes no byte length and trusts
// every offset and count in the file; so every structure it reads of a
// face is checked here against the file's length first, read for read: the
// collection header and table directory, the tables its set-up reads at
// fixed places (head, maxp, hhea, hmtx, loca), the character map it picks,
// each glyph outline with its composite components (depth, cycles, vertex
// counts and coordinates that stay within 16 bits), and the kerning data
// (kern, GPOS pair adjustments). A face without a glyf table has its
// outlines in a CFF table, whose structures and charstrings are checked
// with the library's own readers (truetype.h) before and after its
// set-up; any other face is refused.
#pragma once

#include "korvalith/byte_reader.h"

#include <cstdint>
#include <optional>

namespace korvalith::engine {

// The largest face the text node accepts: glyph vertices after composites,
// composite depth and components of one composite glyph.
constexpr uint32_t kMaxGlyphVertices = 1u << 16;
constexpr uint32_t kMaxCompositeDepth = 8;
constexpr uint32_t kMaxCompositeComponents = 64;

// Where the tables of one face lie (byte offsets into the file).
struct FontTables {
    uint32_t faceOffset; // start of the face's table directory
    uint32_t cmap, head, hhea, hmtx, loca, glyf, maxp, kern, gpos, cff; // 0: absent
    uint32_t glyfLength, kernLength, gposLength, cffLength;
    uint32_t numGlyphs;
    uint32_t longMetrics; // hhea numberOfHMetrics
    uint32_t indexToLocFormat; // 0 short, 1 long loca entries
};

// What the validation found usable: the face, and whether each kerning
// source may be read (one that fails its checks is left unused).
struct CheckedFont {
    FontTables tables;
    bool kernUsable;
    bool gposUsable;
};

// Per-glyph scratch of the outline checks: numGlyphs records.
struct GlyphCheck {
    uint8_t state; // 0 unchecked, 1 being checked (a cycle), 2 valid
    uint8_t pad[3];
    uint32_t vertices; // vertices the library makes of the glyph
    int32_t extent; // largest absolute coordinate of them, font units
};

// The face's offset as the library computes it for a face index: 0 for a
// single font, the directory of that member of a collection, and 0 for an
// index the file does not have.
uint32_t fontFaceOffset(ByteReader file, uint32_t faceIndex);

// Checks the directory and fixed tables of the face at faceOffset; nullopt
// when the library cannot safely set the face up.
std::optional<FontTables> checkFontTables(ByteReader file, uint32_t faceOffset);

// Checks the character map, every TrueType glyph outline (scratch holds
// numGlyphs records) and the kerning sources; nullopt when the face is
// unusable. CFF outlines are left to the checks of truetype.h.
std::optional<CheckedFont> checkFontFace(ByteReader file, const FontTables& tables, GlyphCheck* scratch);

} // namespace korvalith::engine
