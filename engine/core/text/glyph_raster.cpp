#include "engine/core/context.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// The library's allocations; the user data is the engine context (null in
// the tests of the font checks, which use the C heap).
void* trueTypeAllocate(size_t size, void* context) {
    if (context == nullptr) return std::malloc(size);
    return korvalith::engine::hostMalloc(*static_cast<KorvalithContext_*>(context), size, 16);
}
void trueTypeFree(void* pointer, void* context) {
    if (pointer == nullptr) return;
    if (context == nullptr) std::free(pointer);
    else korvalith::engine::hostFree(*static_cast<KorvalithContext_*>(context), pointer);
}

} // namespace

#define STBTT_malloc(size, user) trueTypeAllocate(size, user)
#define STBTT_free(pointer, user) trueTypeFree(pointer, user)
#define STBTT_assert(condition) ((void)0)
#define STB_TRUETYPE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wcast-qual"
#include <stb/stb_truetype.h>
#pragma GCC diagnostic pop
#undef STB_TRUETYPE_IMPLEMENTATION

#include "engine/core/text/truetype.h"

namespace korvalith::engine {

namespace {

constexpr float kFlatnessPixels = 0.35f;
// Rows of one scan-conversion pass: the scratch rows stay small however
// large the glyph.
constexpr int kBandRows = 64;
constexpr float kPositionLimit = 4194304.0f; // 2^22 pixels

struct PixelBox {
    int x0, y0, x1, y1; // end exclusive
};

PixelBox boundsOf(const stbtt__point* points, int count, const CoverageTarget& target) {
    float minX = points[0].x, maxX = points[0].x, minY = points[0].y, maxY = points[0].y;
    for (int i = 1; i < count; ++i) {
        minX = std::min(minX, points[i].x);
        maxX = std::max(maxX, points[i].x);
        minY = std::min(minY, points[i].y);
        maxY = std::max(maxY, points[i].y);
    }
    const auto clampTo = [](float value, uint32_t limit) {
        if (!(value > 0.0f)) return 0;
        return value < float(limit) ? int(value) : int(limit);
    };
    return {clampTo(std::floor(minX), target.width), clampTo(std::floor(minY), target.height),
            clampTo(std::ceil(maxX) + 1.0f, target.width), clampTo(std::ceil(maxY) + 1.0f, target.height)};
}

void combineLarger(const uint8_t* band, int width, int rows, uint8_t* into, uint64_t pitch) {
    for (int row = 0; row < rows; ++row) {
        uint8_t* to = into + uint64_t(row) * pitch;
        const uint8_t* from = band + row * width;
        for (int x = 0; x < width; ++x) to[x] = std::max(to[x], from[x]);
    }
}

} // namespace

void rasterizeGlyph(KorvalithContext_* context, const stbtt_fontinfo& font, int glyph, const GlyphPlacement& placement,
                    const CoverageTarget& target) {
    stbtt_vertex* vertices = nullptr;
    const int vertexCount = stbtt_GetGlyphShape(&font, glyph, &vertices);
    // A CFF glyph without an outline (a space) still comes with an
    // allocation of no vertices.
    if (vertexCount <= 0) {
        STBTT_free(vertices, context);
        return;
    }
    // Flattened in font units with the flatness the largest axis scale
    // makes 0.35 pixels.
    const float scale = std::max(std::sqrt(placement.xx * placement.xx + placement.xy * placement.xy),
                                 std::sqrt(placement.yx * placement.yx + placement.yy * placement.yy));
    int* contourLengths = nullptr;
    int contours = 0;
    stbtt__point* points = nullptr;
    if (scale > 0.0f && std::isfinite(scale))
        points = stbtt_FlattenCurves(vertices, vertexCount, kFlatnessPixels / scale, &contourLengths, &contours, context);
    STBTT_free(vertices, context);
    if (points == nullptr) return;
    int pointCount = 0;
    for (int c = 0; c < contours; ++c) pointCount += contourLengths[c];
    // Outline y points up; the placement's y points down. A glyph reaching
    // further than the scan converter's integer pixel positions hold is not
    // drawn.
    bool drawable = pointCount > 0;
    for (int i = 0; i < pointCount; ++i) {
        const float x = points[i].x, y = -points[i].y;
        points[i].x = placement.originX + x * placement.xx + y * placement.yx;
        points[i].y = placement.originY + x * placement.xy + y * placement.yy;
        drawable &= std::fabs(points[i].x) < kPositionLimit && std::fabs(points[i].y) < kPositionLimit;
    }
    const PixelBox box = drawable ? boundsOf(points, pointCount, target) : PixelBox{0, 0, 0, 0};
    const int width = box.x1 - box.x0;
    uint8_t* band = width > 0 && box.y1 > box.y0 ? static_cast<uint8_t*>(STBTT_malloc(size_t(width) * kBandRows, context))
                                                  : nullptr;
    for (int y = box.y0; band != nullptr && y < box.y1; y += kBandRows) {
        stbtt__bitmap bitmap{width, std::min(kBandRows, box.y1 - y), width, band};
        stbtt__rasterize(&bitmap, points, contourLengths, contours, 1.0f, 1.0f, 0.0f, 0.0f, box.x0, y, 0, context);
        combineLarger(band, width, bitmap.h, target.pixels + uint64_t(y) * target.pitch + box.x0, target.pitch);
    }
    STBTT_free(band, context);
    STBTT_free(contourLengths, context);
    STBTT_free(points, context);
}

// --- CFF outlines ------------------------------------------------------------

namespace {

// Whether the index at the cursor's start lies whole in the cursor: count,
// offset size 1 to 4, count + 1 offsets each from 1 to one past the data's
// end. The library computes an element's place in int from these offsets.
bool indexSound(stbtt__buf index) {
    const int64_t available = int64_t(index.size) - index.cursor;
    if (available < 2) return false;
    const int64_t count = stbtt__buf_get16(&index);
    if (count == 0) return true;
    if (available < 3) return false;
    const int offsetSize = stbtt__buf_get8(&index);
    if (offsetSize < 1 || offsetSize > 4) return false;
    const int64_t offsetBytes = (count + 1) * offsetSize;
    if (available < 3 + offsetBytes) return false;
    const int64_t dataBytes = available - 3 - offsetBytes;
    int64_t last = 0;
    for (int64_t i = 0; i <= count; ++i) {
        last = stbtt__buf_get(&index, offsetSize);
        if (last < 1 || last - 1 > dataBytes) return false;
    }
    return true;
}

// The index at the cursor, when sound; an empty cursor otherwise.
bool takeIndex(stbtt__buf& at, stbtt__buf& index) {
    if (!indexSound(at)) return false;
    index = stbtt__cff_get_index(&at);
    return true;
}

bool seekInside(stbtt__buf& buffer, uint64_t offset) {
    if (offset > uint64_t(buffer.size)) return false;
    stbtt__buf_seek(&buffer, int(offset));
    return true;
}

// The subroutines a font dict's private dict names, as the library finds
// them: absent, or a sound index inside the table.
bool privateSubroutinesSound(stbtt__buf table, stbtt__buf fontDict) {
    stbtt_uint32 subroutines = 0, place[2] = {0, 0}; // size, offset
    stbtt__dict_get_ints(&fontDict, 18, 2, place);
    if (place[1] == 0 || place[0] == 0) return true;
    if (uint64_t(place[1]) + place[0] > uint64_t(table.size)) return false;
    stbtt__buf privateDict = stbtt__buf_range(&table, int(place[1]), int(place[0]));
    stbtt__dict_get_ints(&privateDict, 19, 1, &subroutines);
    if (subroutines == 0) return true;
    return seekInside(table, uint64_t(place[1]) + subroutines) && indexSound(table);
}

bool within(const stbtt__buf& part, const stbtt__buf& table) {
    if (part.size == 0) return true;
    return part.data >= table.data && part.size >= 0 && part.data + part.size <= table.data + table.size;
}

// The font dict the library selects for a glyph (format 0 or 3), -1 for
// none.
int fontDictOf(const stbtt_fontinfo& font, int glyph) {
    stbtt__buf select = font.fdselect;
    stbtt__buf_seek(&select, 0);
    const int format = stbtt__buf_get8(&select);
    if (format == 0) {
        stbtt__buf_skip(&select, glyph);
        return stbtt__buf_get8(&select);
    }
    if (format != 3) return -1;
    const int ranges = stbtt__buf_get16(&select);
    int start = stbtt__buf_get16(&select);
    for (int i = 0; i < ranges; ++i) {
        const int dict = stbtt__buf_get8(&select), end = stbtt__buf_get16(&select);
        if (glyph >= start && glyph < end) return dict;
        start = end;
    }
    return -1;
}

// Runs a glyph's charstring as the library does, following only what
// steers it (operand stack, hint count, subroutine calls and returns),
// until it ends or the library would stop; counts the operations and sums
// the operands' magnitudes, which bound every coordinate. Where the library
// stops on an operator it cannot apply, this run may go on: it only counts
// more.
struct CharstringCost {
    uint64_t operations = 0;
    double reach = 0;
};

CharstringCost charstringCost(const stbtt_fontinfo& font, int glyph, uint64_t limit) {
    CharstringCost cost;
    int inHeader = 1, maskBits = 0, depth = 0, sp = 0;
    bool subroutinesFound = false;
    float stack[48];
    stbtt__buf returns[10], subroutines = font.subrs;
    stbtt__buf b = stbtt__cff_index_get(font.charstrings, glyph);
    while (b.cursor < b.size && cost.operations <= limit) {
        ++cost.operations;
        bool clearStack = true;
        const int b0 = stbtt__buf_get8(&b);
        switch (b0) {
        case 0x13: // hintmask, cntrmask
        case 0x14:
            if (inHeader) maskBits += sp / 2;
            inHeader = 0;
            stbtt__buf_skip(&b, (maskBits + 7) / 8);
            break;
        case 0x01: // stems
        case 0x03:
        case 0x12:
        case 0x17: maskBits += sp / 2; break;
        case 0x15: // movetos
        case 0x04:
        case 0x16: inHeader = 0; break;
        case 0x0A: // callsubr, callgsubr
        case 0x1D: {
            if (b0 == 0x0A && !subroutinesFound) {
                if (font.fdselect.size) subroutines = stbtt__cid_get_glyph_subrs(&font, glyph);
                subroutinesFound = true;
            }
            if (sp < 1 || depth >= 10) return cost;
            const int index = int(stack[--sp]);
            returns[depth++] = b;
            b = stbtt__get_subr(b0 == 0x0A ? subroutines : font.gsubrs, index);
            if (b.size == 0) return cost;
            b.cursor = 0;
            clearStack = false;
            break;
        }
        case 0x0B: // return
            if (depth <= 0) return cost;
            b = returns[--depth];
            clearStack = false;
            break;
        case 0x0E: return cost; // endchar
        case 0x0C: { // the flexes; the library stops at any other escape
            const int b1 = stbtt__buf_get8(&b);
            if (b1 < 0x22 || b1 > 0x25) return cost;
            break;
        }
        default:
            if (b0 != 255 && b0 != 28 && b0 < 32) break; // a drawing operator
            float value;
            if (b0 == 255) {
                value = float(stbtt_int32(stbtt__buf_get32(&b))) / 0x10000;
            } else {
                stbtt__buf_skip(&b, -1);
                value = float(stbtt_int16(stbtt__cff_int(&b)));
            }
            if (sp >= 48) return cost;
            stack[sp++] = value;
            cost.reach += std::fabs(value);
            clearStack = false;
            break;
        }
        if (clearStack) sp = 0;
    }
    return cost;
}

} // namespace

bool cffSetUpStaysInTable(const uint8_t* table, uint32_t length) {
    if (length < 4 || length >= 0x40000000u) return false;
    stbtt__buf b = stbtt__new_buf(table, length);
    stbtt__buf_skip(&b, 2);
    if (!seekInside(b, stbtt__buf_get8(&b))) return false;
    stbtt__buf names, topDicts, strings, globalSubroutines, fontDicts;
    if (!takeIndex(b, names) || !takeIndex(b, topDicts) || !takeIndex(b, strings) || !takeIndex(b, globalSubroutines))
        return false;
    stbtt__buf topDict = stbtt__cff_index_get(topDicts, 0);
    stbtt_uint32 charstringsAt = 0, fontDictsAt = 0, selectAt = 0;
    stbtt__dict_get_ints(&topDict, 17, 1, &charstringsAt);
    stbtt__dict_get_ints(&topDict, 0x100 | 36, 1, &fontDictsAt);
    stbtt__dict_get_ints(&topDict, 0x100 | 37, 1, &selectAt);
    if (!privateSubroutinesSound(b, topDict)) return false;
    if (fontDictsAt != 0 && selectAt != 0) {
        if (!seekInside(b, fontDictsAt) || !takeIndex(b, fontDicts) || selectAt > length) return false;
    }
    // Without charstrings (or of another charstring type) the set-up stops
    // here and fails.
    return charstringsAt == 0 || (seekInside(b, charstringsAt) && indexSound(b));
}

bool boundCffOutlines(stbtt_fontinfo& font, uint32_t length) {
    if (font.cff.data == nullptr || length >= 0x40000000u) return false;
    font.cff.size = int(length);
    const stbtt__buf table = font.cff;
    // The font dict selector runs to the table's end.
    if (font.fdselect.size != 0) {
        if (font.fdselect.data < table.data || font.fdselect.data > table.data + table.size) return false;
        font.fdselect.size = int(table.data + table.size - font.fdselect.data);
    }
    for (const stbtt__buf* index : {&font.charstrings, &font.gsubrs, &font.subrs, &font.fontdicts})
        if (!within(*index, table) || (index->size != 0 && !indexSound(*index))) return false;
    stbtt__buf charstrings = font.charstrings;
    if (font.numGlyphs > 0 && stbtt__cff_index_count(&charstrings) < font.numGlyphs) return false;
    if (font.fdselect.size != 0) {
        stbtt__buf dicts = font.fontdicts;
        const int dictCount = font.fontdicts.size != 0 ? stbtt__cff_index_count(&dicts) : 0;
        for (int dict = 0; dict < dictCount; ++dict)
            if (!privateSubroutinesSound(table, stbtt__cff_index_get(font.fontdicts, dict))) return false;
        for (int glyph = 0; glyph < font.numGlyphs; ++glyph)
            if (fontDictOf(font, glyph) >= dictCount) return false;
    }
    uint64_t budget = (uint64_t(1) << 20) + 16 * uint64_t(length);
    for (int glyph = 0; glyph < font.numGlyphs; ++glyph) {
        const CharstringCost cost = charstringCost(font, glyph, kMaxCharstringOperations);
        if (cost.operations > kMaxCharstringOperations || cost.reach >= kMaxCharstringReach || cost.operations > budget)
            return false;
        budget -= cost.operations;
    }
    return true;
}

} // namespace korvalith::engine
