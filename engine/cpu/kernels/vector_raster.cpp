/*
 * Paints a stream of drawing commands into one 16 x 16 pixel tile of the output image. The kernel
 * reads the stream from the start for its tile: a colour command sets the painter's current
 * colour, and a strip command becomes a coverage mask of 16 rows of 16 bits, through which that
 * colour is written. A triangle's mask is the exclusive or of its three edge masks, each holding
 * the pixels to the right of one edge, and the triangles of a strip are united by OR. Colour holds
 * until the next colour command and later strips overwrite earlier ones, so command order decides
 * the picture. A cost estimate per tile and the registration of the four format kernels complete
 * the set.
 */
#include "engine/cpu/kernels/vector_raster.h"

#include "engine/cpu/kernel_tables.h"
#include "engine/cpu/sse2_ops.h"
#include "korvalith/engine_binary.h"

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace korvalith::engine {

namespace {

using binary::DrawingOpcode;

// Half a pixel in 16.16. Adding it before a shift by 16 turns an edge position into the first row
// or column whose centre lies strictly beyond it: 3.25 gives 3 (centre 3.5), while 3.5 gives 4.
constexpr int64_t kHalfPixel = 0x8000;
// Limits of the 64-bit edge arithmetic: positions, the slope in 16.16 per
// row and the offset of an edge's x at a tile's first row. Far beyond any
// value 32-bit arithmetic could hold, and small enough that a start plus 15
// slopes stays inside 64 bits.
constexpr float kPositionLimit = 1099511627776.0f; // 2^40
constexpr float kSlopeLimit = 70368744177664.0f;   // 2^46
constexpr float kOffsetLimit = 4503599627370496.0f; // 2^52

// Converting a float outside the int64_t range is undefined in C++, so the value is limited first.
// The negated test also catches NaN, which becomes -limit. The limits are powers of two, so they
// convert to int64_t exactly.
int64_t truncateLimited(float value, float limit) {
    if (!(value > -limit)) return -int64_t(limit);
    if (value > limit) return int64_t(limit);
    return int64_t(value);
}

// The copy lets command words be read at any alignment.
uint32_t loadWord(const uint8_t* at) {
    uint32_t word;
    std::memcpy(&word, at, 4);
    return word;
}

float loadFloat(const uint8_t* at) {
    float value;
    std::memcpy(&value, at, 4);
    return value;
}

// --- Masks -------------------------------------------------------------------

__m128i maskHalf(const CoverageMask& mask, int half) {
    // Half 0 is rows 0..7 and half 1 rows 8..15, with bit x of a row standing for pixel column x.
    // The aligned load and store require mask.rows to lie on a 16-byte boundary.
    return _mm_load_si128(reinterpret_cast<const __m128i*>(mask.rows) + half);
}
void storeMaskHalf(CoverageMask& mask, int half, __m128i rows) {
    _mm_store_si128(reinterpret_cast<__m128i*>(mask.rows) + half, rows);
}
void clearMask(CoverageMask& mask) {
    storeMaskHalf(mask, 0, _mm_setzero_si128());
    storeMaskHalf(mask, 1, _mm_setzero_si128());
}

// Rows first..last (inside the tile) all set.
void setRows(CoverageMask& mask, uint32_t first, uint32_t last) {
    const __m128i index = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
    const __m128i below = _mm_set1_epi16(int16_t(first));
    // SSE2 compares 16-bit lanes by less-than, so the inclusive last row becomes an exclusive
    // bound. Rows 2..5 give below = 2 and above = 6.
    const __m128i above = _mm_set1_epi16(int16_t(last + 1));
    for (int half = 0; half < 2; ++half) {
        const __m128i row = _mm_add_epi16(index, _mm_set1_epi16(int16_t(8 * half)));
        const __m128i inside = _mm_andnot_si128(_mm_cmplt_epi16(row, below), _mm_cmplt_epi16(row, above));
        storeMaskHalf(mask, half, inside);
    }
}

// --- Edges -------------------------------------------------------------------

enum class EdgeCover { Clear, FullRows, PartRows };

// What an edge covers of one tile: nothing, whole rows firstRow..lastRow,
// or in those rows the pixels from column E(r) = clamp((start + r step) >> 16,
// 0, 16) on, start being the edge's x (plus half a pixel) at the centre of
// the tile's row 0, relative to the tile's left edge.
struct EdgePlan {
    EdgeCover cover;
    // Relative to the tile, 0..15, both ends inclusive; they carry no meaning when cover is Clear.
    uint32_t firstRow, lastRow;
    int64_t start, step;
};

// Decides with the cheapest test first. The ends may come in either order: rows run from the upper
// end, and the slope is the same both ways, so an edge shared by two triangles gets the same plan
// in each.
EdgePlan planEdge(uint32_t tileX, uint32_t tileY, int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    EdgePlan plan{EdgeCover::Clear, 0, 0, 0, 0};
    // A horizontal edge passes no row centre, and returning here also keeps the slope's divisor
    // from being zero.
    if (y0 == y1) return plan;
    const bool downward = y0 < y1;
    const int64_t ymin = downward ? y0 : y1, ymax = downward ? y1 : y0, xs = downward ? x0 : x1;
    // A row belongs to the edge when ymin < centre <= ymax. An edge from y = 2.0 to 5.5 has rows
    // 2..5, and one starting at 5.5 begins with row 6, so two edges meeting on a row centre never
    // both claim that row going down. The parity of the three masks depends on this.
    const int64_t first = (ymin + kHalfPixel) >> 16, last = (ymax - kHalfPixel) >> 16;
    // A shift by 20 drops 16 fraction bits and divides by 16, giving the tile row of the first and
    // last rows.
    if (first > last || ((ymin + kHalfPixel) >> 20) > int64_t(tileY) || ((ymax - kHalfPixel) >> 20) < int64_t(tileY))
        return plan;
    // Even the leftmost end has its first covered column in a tile further right, so nothing here
    // lies right of the edge.
    if (((std::min(x0, x1) + kHalfPixel) >> 20) > int64_t(tileX)) return plan;
    const int64_t tileTop = int64_t(tileY) * 16;
    plan.firstRow = uint32_t(std::clamp<int64_t>(first - tileTop, 0, 15));
    plan.lastRow = uint32_t(std::clamp<int64_t>(last - tileTop, 0, 15));
    plan.cover = EdgeCover::FullRows;
    // The whole edge passes left of the tile's first pixel centres, so its rows are fully covered
    // and the slope is not needed.
    if (((std::max(x0, x1) - kHalfPixel) >> 20) < int64_t(tileX)) return plan;

    const float slope = float(x0 - x1) / float(y0 - y1);
    plan.step = truncateLimited(slope * 65536.0f + 0.5f, kSlopeLimit);
    // Distance in 16.16 from the upper end down to the centre of the tile's row 0, negative when
    // the edge starts below it. For an edge from (4, 0) to (20, 16) in tile (0, 0) it is 0.5, so
    // start is 4 + 0.5 + 0.5 = 5.0 with step 1.0: row 0 is covered from column 5 and row 11 has no
    // pixel left.
    const float rowZero = float(tileTop * 65536 - ymin + kHalfPixel);
    const int64_t x = xs + truncateLimited(rowZero * slope, kOffsetLimit) + kHalfPixel;
    plan.start = x - (int64_t(tileX) << 20);
    // Here start is measured in whole tiles: above 0 means column 16 or more, below 0 a column
    // left of the tile. The edge is straight, so when its first and last rows lie on the same
    // side, the rows between do too.
    const int64_t atFirst = (plan.start + int64_t(plan.firstRow) * plan.step) >> 20;
    const int64_t atLast = (plan.start + int64_t(plan.lastRow) * plan.step) >> 20;
    if (atFirst > 0 && atLast > 0) plan.cover = EdgeCover::Clear;
    else if (atFirst < 0 && atLast < 0) plan.cover = EdgeCover::FullRows;
    else plan.cover = EdgeCover::PartRows;
    return plan;
}

uint16_t rowBitsFrom(int64_t column) {
    const int64_t first = std::clamp<int64_t>(column, 0, 16);
    // The shift works on 32 bits, so a column of 16 moves every bit past the low half and leaves
    // 0. Column 5 gives 0xFFE0.
    return uint16_t(0xFFFFu << first);
}

// Writes just the edge's own rows; the caller has to clear the mask beforehand.
void partRowsScalar(CoverageMask& mask, const EdgePlan& plan) {
    for (uint32_t r = plan.firstRow; r <= plan.lastRow; ++r)
        mask.rows[r] = rowBitsFrom((plan.start + int64_t(r) * plan.step) >> 16);
}

// 2^e of 32-bit lanes holding 0..16, through the float exponent.
__m128i powerOfTwoLanes(__m128i exponent) {
    // The exponent plus the bias 127, placed at bit 23, is the IEEE single holding that power of
    // two. Values up to 65536 convert back exactly.
    const __m128i bits = _mm_slli_epi32(_mm_add_epi32(exponent, _mm_set1_epi32(127)), 23);
    return _mm_cvttps_epi32(_mm_castsi128_ps(bits));
}

// Eight rows from row0: the column E(r) of each in 16-bit lanes, then the
// bits E(r)..15 as 0 - 2^E(r) modulo 2^16 (2^16 wraps to no bits).
__m128i partRowsEight(int32_t start, int32_t step, uint32_t row0) {
    const __m128i steps = _mm_setr_epi32(0, step, 2 * step, 3 * step);
    const __m128i base = _mm_add_epi32(_mm_set1_epi32(start + int32_t(row0) * step), steps);
    const __m128i next = _mm_add_epi32(base, _mm_set1_epi32(4 * step));
    // The shifted values fit 16 bits under the limits in partRows, so the signed pack does not
    // saturate and the clamp to 0..16 sees the true columns.
    __m128i column = _mm_packs_epi32(_mm_srai_epi32(base, 16), _mm_srai_epi32(next, 16));
    column = _mm_min_epi16(_mm_max_epi16(column, _mm_setzero_si128()), _mm_set1_epi16(16));
    const __m128i low = powerOfTwoLanes(_mm_unpacklo_epi16(column, _mm_setzero_si128()));
    const __m128i high = powerOfTwoLanes(_mm_unpackhi_epi16(column, _mm_setzero_si128()));
    // Column 5 gives 0 - 32 = 0xFFE0, as in rowBitsFrom. The pack has to keep the low 16 bits,
    // since a signed saturating pack would turn 65536 into 32767 and leave stray bits in a row
    // that should be empty.
    return _mm_sub_epi16(_mm_setzero_si128(), sse2::packLow16(low, high));
}

// In 32-bit lanes when start + 15 steps cannot overflow them.
void partRows(CoverageMask& mask, const EdgePlan& plan) {
    // The largest sum is 2^30 + 15 x 2^26, which stays below 2^31. In pixels that allows a start
    // up to 16384 and a step up to 1024 per row; steeper or farther edges take the 64-bit scalar
    // loop.
    constexpr int64_t kStartLimit = int64_t(1) << 30, kStepLimit = int64_t(1) << 26;
    if (plan.start < -kStartLimit || plan.start > kStartLimit || plan.step < -kStepLimit || plan.step > kStepLimit) {
        clearMask(mask);
        partRowsScalar(mask, plan);
        return;
    }
    CoverageMask rows;
    setRows(rows, plan.firstRow, plan.lastRow);
    for (int half = 0; half < 2; ++half) {
        // Columns are computed for all 16 rows from row 0, also where the edge does not reach, and
        // the AND with the row range removes those extra rows.
        const __m128i bits = partRowsEight(int32_t(plan.start), int32_t(plan.step), 8 * half);
        storeMaskHalf(mask, half, _mm_and_si128(bits, maskHalf(rows, half)));
    }
}

// --- Strips ------------------------------------------------------------------

struct FixedPoint {
    // Pixel coordinates in 16.16, kept in 64 bits because points may lie far outside the image.
    int64_t x, y;
};

// All three points beyond one tile edge, compared at once.
bool triangleOutsideTile(const VectorTileFrame& frame, const float (&xs)[4], const float (&ys)[4]) {
    // Works on the points as image fractions, before any conversion to fixed point. The & 7 drops
    // the fourth lane, which is padding. A triangle that passes diagonally by a corner is not
    // caught here, but its edge masks then cancel to nothing.
    const __m128 x = _mm_loadu_ps(xs), y = _mm_loadu_ps(ys);
    const int outside = _mm_movemask_ps(_mm_cmplt_ps(x, _mm_set1_ps(frame.left))) & 7;
    const int beyond = _mm_movemask_ps(_mm_cmpge_ps(x, _mm_set1_ps(frame.right))) & 7;
    const int above = _mm_movemask_ps(_mm_cmplt_ps(y, _mm_set1_ps(frame.top))) & 7;
    const int below = _mm_movemask_ps(_mm_cmpge_ps(y, _mm_set1_ps(frame.bottom))) & 7;
    return outside == 7 || beyond == 7 || above == 7 || below == 7;
}

// A pixel is inside the triangle when an odd number of edges lie to its left, whichever way the
// triangle winds. With edges at columns 3 and 9 a row gives 0xFFF8 ^ 0xFE00 = 0x01F8, pixels 3..8.
// The OR keeps pixels of overlapping triangles covered, where a further XOR would punch holes.
void xorInto(CoverageMask& into, const CoverageMask& a, const CoverageMask& b, const CoverageMask& c) {
    for (int half = 0; half < 2; ++half) {
        const __m128i parity = _mm_xor_si128(_mm_xor_si128(maskHalf(a, half), maskHalf(b, half)), maskHalf(c, half));
        storeMaskHalf(into, half, _mm_or_si128(maskHalf(into, half), parity));
    }
}

// --- Pixels ------------------------------------------------------------------

// Lane masks of four 32-bit or four 16-bit pixels from a 4-bit group.
struct LaneMasks {
    // Indexed by the group's bits, with bit 0 for the leftmost pixel: group 5 (binary 0101) sets
    // lanes 0 and 2.
    alignas(16) uint32_t words[16][4];
    alignas(16) uint16_t halves[16][4];
};
constexpr LaneMasks makeLaneMasks() {
    LaneMasks masks{};
    for (uint32_t bits = 0; bits < 16; ++bits) {
        for (uint32_t lane = 0; lane < 4; ++lane) {
            masks.words[bits][lane] = (bits >> lane) & 1 ? 0xFFFFFFFFu : 0;
            masks.halves[bits][lane] = (bits >> lane) & 1 ? 0xFFFF : 0;
        }
    }
    return masks;
}
constexpr LaneMasks kLaneMasks = makeLaneMasks();

bool maskIsFull(const CoverageMask& mask) {
    const __m128i all = _mm_and_si128(maskHalf(mask, 0), maskHalf(mask, 1));
    return _mm_movemask_epi8(_mm_cmpeq_epi16(all, _mm_set1_epi16(-1))) == 0xFFFF;
}
bool maskIsClear(const CoverageMask& mask) {
    const __m128i any = _mm_or_si128(maskHalf(mask, 0), maskHalf(mask, 1));
    return _mm_movemask_epi8(_mm_cmpeq_epi16(any, _mm_setzero_si128())) == 0xFFFF;
}

// A tile is stored as four strips, each 4 pixels wide and 16 rows high, matching tiledIndex. Pixel
// (6, 3) is lane 2 of strip 1, row 3, at index 64 + 12 + 2 = 78.
uint32_t stripBits(const CoverageMask& mask, uint32_t strip, uint32_t row) { return (mask.rows[row] >> (4 * strip)) & 15; }

// 256 pixels of 4 bytes; each strip row is one register.
void paintWords(uint8_t* tile, const CoverageMask& mask, uint32_t color) {
    const __m128i value = _mm_set1_epi32(int32_t(color));
    if (maskIsFull(mask)) {
        for (uint32_t i = 0; i < 64; ++i) sse2::storeBytes(tile + 16 * i, value);
        return;
    }
    for (uint32_t strip = 0; strip < 4; ++strip) {
        for (uint32_t row = 0; row < 16; ++row) {
            uint8_t* at = tile + 16 * (16 * strip + row);
            const __m128i lanes = sse2::loadBytes(kLaneMasks.words[stripBits(mask, strip, row)]);
            // Uncovered lanes are written back with the value just read, so earlier painting there
            // survives.
            sse2::storeBytes(at, sse2::selectBits(lanes, value, sse2::loadBytes(at)));
        }
    }
}

// 256 pixels of 2 bytes; two strip rows to a register.
void paintHalves(uint8_t* tile, const CoverageMask& mask, uint16_t value16) {
    const __m128i value = _mm_set1_epi16(int16_t(value16));
    if (maskIsFull(mask)) {
        for (uint32_t i = 0; i < 32; ++i) sse2::storeBytes(tile + 16 * i, value);
        return;
    }
    for (uint32_t strip = 0; strip < 4; ++strip) {
        for (uint32_t row = 0; row < 16; row += 2) {
            uint8_t* at = tile + 8 * (16 * strip + row);
            // The low half of the register is this row and the high half the next, as consecutive
            // rows of a strip are adjacent in memory.
            const __m128i lanes = _mm_unpacklo_epi64(sse2::loadLow8(kLaneMasks.halves[stripBits(mask, strip, row)]),
                                                     sse2::loadLow8(kLaneMasks.halves[stripBits(mask, strip, row + 1)]));
            sse2::storeBytes(at, sse2::selectBits(lanes, value, sse2::loadBytes(at)));
        }
    }
}

// 256 pixels of 16 bytes; one register each.
void paintQuads(uint8_t* tile, const CoverageMask& mask, const float (&color)[4]) {
    const __m128 value = _mm_loadu_ps(color);
    const bool full = maskIsFull(mask);
    for (uint32_t strip = 0; strip < 4; ++strip) {
        for (uint32_t row = 0; row < 16; ++row) {
            const uint32_t bits = full ? 15 : stripBits(mask, strip, row);
            float* at = reinterpret_cast<float*>(tile) + 16 * (16 * strip + row);
            for (uint32_t pixel = 0; pixel < 4; ++pixel)
                if ((bits >> pixel) & 1) _mm_storeu_ps(at + 4 * pixel, value);
        }
    }
}

// The current colour of one working format, from a colour command word.
struct Painter {
    // Picks both the colour conversion and the pixel size, so it must match the format of the tile
    // passed to paint. Until the first setColor the colour is all zero.
    uint32_t variant;
    uint32_t word = 0;
    uint16_t grey = 0;
    float quad[4] = {0, 0, 0, 0};

    void setColor(uint32_t command) {
        // The low byte of the command is the opcode; red, green and blue follow upwards. The two
        // grey formats use red alone.
        const uint32_t red = (command >> 8) & 0xFF, green = (command >> 16) & 0xFF, blue = command >> 24;
        switch (variant) {
        // Scales 0..255 to the 15-bit range of L16: 255 x 257 / 2 = 32767.
        case FormatVariant_L16: grey = uint16_t(red * 257 / 2); break;
        case FormatVariant_L32F: {
            const float value = float(red * 257) / 65535.0f;
            // Stores the float's bit pattern, so paintWords can serve this format and RGBA8 alike.
            std::memcpy(&word, &value, 4);
            break;
        }
        // Dropping the opcode byte leaves red lowest, as the format stores it, and the OR makes
        // the pixel opaque.
        case FormatVariant_Rgba8: word = (command >> 8) | 0xFF000000u; break;
        default:
            quad[0] = float(red) * 0.003921569f;
            quad[1] = float(green) * 0.003921569f;
            quad[2] = float(blue) * 0.003921569f;
            quad[3] = 1.0f;
            break;
        }
    }
    void paint(uint8_t* tile, const CoverageMask& mask) const {
        switch (variant) {
        case FormatVariant_L16: paintHalves(tile, mask, grey); break;
        case FormatVariant_Rgba32F: paintQuads(tile, mask, quad); break;
        default: paintWords(tile, mask, word); break;
        }
    }
};

// Runs once per tile, in the tile phase, and does nothing without commands or an output tile. The
// stream carries no length of its own, so it has to finish with an End command.
template <uint32_t Variant> void vectorRasterKernel(TileCursor* cursor) {
    if ((cursor->phase & TilePhase_Tile) == 0) return;
    VectorTileFrame frame;
    const uint8_t* command = initVectorTileFrame(frame, *cursor);
    if (command == nullptr || frame.pixels == nullptr) return;
    Painter painter{Variant};
    for (;;) {
        const uint32_t word = loadWord(command);
        const uint32_t opcode = word & 0xFF;
        if (opcode == binary::DrawingOpcode_End) return;
        if (opcode == binary::DrawingOpcode_Color) {
            painter.setColor(word);
            command += 4;
        } else if (opcode == binary::DrawingOpcode_Strip) {
            CoverageMask mask;
            // Clears and fills the mask, then returns the address of the next command. Painting
            // once per strip, after its triangles are united, avoids rewriting pixels they share.
            command = fillTriangleStrip(mask, frame, command);
            if (!maskIsClear(mask)) painter.paint(frame.pixels, mask);
        } else {
            // Commands with no effect here are stepped over by their size. The count word is read
            // only for opcodes that have one, as otherwise the next word may belong to another
            // command.
            const uint32_t count = binary::drawingCommandHasCount(opcode) ? loadWord(command + 4) : 0;
            command += 4 * binary::drawingCommandWords(opcode, count);
        }
    }
}

} // namespace

// Costs 1 plus one for every four whole triangles, at most 255: 10 triangles cost 3. Triangles are
// counted for the entire stream, wherever they lie, since each tile walks all of it. The commands
// must not be null.
uint8_t vectorRasterTileCost(const uint8_t* commands) {
    constexpr uint64_t kMaxCost = 255, kTrianglesPerCastTile = 4;
    uint64_t triangles = 0;
    for (const uint8_t* command = commands;;) {
        const uint32_t opcode = loadWord(command) & 0xFF;
        if (opcode == binary::DrawingOpcode_End) break;
        const uint32_t count = binary::drawingCommandHasCount(opcode) ? loadWord(command + 4) : 0;
        // The test on count keeps the unsigned subtraction from wrapping for strips of fewer than
        // two points.
        if (opcode == binary::DrawingOpcode_Strip && count > 2) triangles += count - 2;
        // At 1020 triangles the cost has reached its cap, so the rest of the stream need not be
        // read.
        if (triangles >= kMaxCost * kTrianglesPerCastTile) break;
        command += 4 * binary::drawingCommandWords(opcode, count);
    }
    return uint8_t(std::min(kMaxCost, 1 + triangles / kTrianglesPerCastTile));
}

// Turns an image fraction into 16.16 pixels, size16 being the image size times 65536: 0.25 across
// 256 pixels becomes 64.0, stored as 4194304. Values beyond 2^40 are limited so that the later
// edge sums stay within 64 bits.
int64_t vectorFixedPoint(float value, float size16) { return truncateLimited(value * size16 + 0.5f, kPositionLimit); }

const uint8_t* initVectorTileFrame(VectorTileFrame& frame, const TileCursor& cursor) {
    const ImageJob& job = *cursor.job;
    const TiledImage& output = *job.output;
    const float width = float(1u << output.log2Width), height = float(1u << output.log2Height);
    frame.pixels = cursor.outputTile;
    frame.tileX = cursor.tileX;
    frame.tileY = cursor.tileY;
    frame.scaleX = 65536.0f * width;
    frame.scaleY = 65536.0f * height;
    // Tile bounds are image fractions, the unit of the strip points, so triangles can be rejected
    // without scaling them. Tile 3 of a 256-pixel width spans 0.1875 to 0.25.
    frame.left = float(cursor.tileX * 16) / width;
    frame.top = float(cursor.tileY * 16) / height;
    frame.right = frame.left + 16.0f / width;
    frame.bottom = frame.top + 16.0f / height;
    // The command address is split over two 32-bit parameter words. When both are zero the result
    // is null, which the kernel tests for.
    const uint64_t address = uint64_t(job.params[VectorRasterWord_CommandsLow]) |
                             uint64_t(job.params[VectorRasterWord_CommandsHigh]) << 32;
    return reinterpret_cast<const uint8_t*>(address);
}

// Each branch writes all 16 rows, so the mask need not be initialised by the caller.
void edgeMask(CoverageMask& mask, uint32_t tileX, uint32_t tileY, int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    const EdgePlan plan = planEdge(tileX, tileY, x0, y0, x1, y1);
    switch (plan.cover) {
    case EdgeCover::Clear: clearMask(mask); break;
    case EdgeCover::FullRows: setRows(mask, plan.firstRow, plan.lastRow); break;
    case EdgeCover::PartRows: partRows(mask, plan); break;
    }
}

// The strip is an opcode word, a point count and then x, y float pairs; triangle t uses points t
// to t + 2. Fewer than three points leave the mask clear, and the return value still steps over
// the command.
const uint8_t* fillTriangleStrip(CoverageMask& mask, const VectorTileFrame& frame, const uint8_t* command) {
    const uint32_t count = loadWord(command + 4);
    const uint8_t* points = command + 8;
    clearMask(mask);
    // The edge (p(t+1), p(t+2)) of triangle t is the first edge of triangle
    // t + 1; it is kept while the triangles are drawn one after the other.
    CoverageMask shared;
    bool sharedValid = false;
    for (uint32_t t = 0; t + 2 < count; ++t) {
        float xs[4] = {0, 0, 0, 0}, ys[4] = {0, 0, 0, 0};
        for (uint32_t i = 0; i < 3; ++i) {
            // The index is widened before scaling, so the byte offset of a long strip does not
            // wrap at 32 bits.
            xs[i] = loadFloat(points + 8 * uint64_t(t + i));
            ys[i] = loadFloat(points + 8 * uint64_t(t + i) + 4);
        }
        if (triangleOutsideTile(frame, xs, ys)) {
            // A skipped triangle computes no edges, so the kept mask would belong to an older pair
            // of points; the next triangle has to build its first edge itself.
            sharedValid = false;
            continue;
        }
        FixedPoint p[3];
        for (uint32_t i = 0; i < 3; ++i) p[i] = {vectorFixedPoint(xs[i], frame.scaleX), vectorFixedPoint(ys[i], frame.scaleY)};
        CoverageMask ab, ac, bc;
        if (sharedValid) ab = shared;
        else edgeMask(ab, frame.tileX, frame.tileY, p[0].x, p[0].y, p[1].x, p[1].y);
        edgeMask(ac, frame.tileX, frame.tileY, p[0].x, p[0].y, p[2].x, p[2].y);
        edgeMask(bc, frame.tileX, frame.tileY, p[1].x, p[1].y, p[2].x, p[2].y);
        xorInto(mask, ab, ac, bc);
        shared = bc;
        sharedValid = true;
    }
    return command + 4 * binary::drawingCommandWords(binary::DrawingOpcode_Strip, count);
}

void vectorRasterKernelL16(TileCursor* cursor) { vectorRasterKernel<FormatVariant_L16>(cursor); }
void vectorRasterKernelL32F(TileCursor* cursor) { vectorRasterKernel<FormatVariant_L32F>(cursor); }
void vectorRasterKernelRgba8(TileCursor* cursor) { vectorRasterKernel<FormatVariant_Rgba8>(cursor); }
void vectorRasterKernelRgba32F(TileCursor* cursor) { vectorRasterKernel<FormatVariant_Rgba32F>(cursor); }

void registerVectorRasterKernels(uint32_t features) {
    // Without the SSE2 feature bit the no-op is all that gets set, because the masks and painting
    // here use SSE2 intrinsics and have no scalar form to fall back on.
    fillImageKernelKind(ImageKernelKind_VectorRaster, noopImageKernel);
    if ((features & kFeatureSse2) == 0) return;
    setImageKernelGroup(ImageKernelKind_VectorRaster, kVectorRasterKernels & 0xFF,
                        {vectorRasterKernelL16, vectorRasterKernelL32F, vectorRasterKernelRgba8,
                         vectorRasterKernelRgba32F});
}

} // namespace korvalith::engine
