// Power-of-two resize steps: halving by rounding-up means (integers) or
// averages (floats) and doubling by quarter mixes or repetition, one octave
// on one or both axes, one 16x16 output tile per call. Source strip rows are
// addressed in tile-order encoding through a TileWalker of input 1, so every
// read stays inside the source. Tiles whose reads all lie inside the source
// skip the walker's masks and clamps: a halving (but a four-float one in
// 128-bit vectors) addresses its source tiles by offsets from the first, a
// doubling reads through the plain encoding.
#include "engine/cpu/kernels/resample_kernels.h"
#include "engine/cpu/kernels/streamed_tile.h"
#include "engine/cpu/kernels/tile_prefetch.h"
#include "engine/cpu/sse2_ops.h"

#include <emmintrin.h>
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

namespace korvalith::engine {

namespace {

using namespace sse2;

// What the setup phase keeps in the job's parameter block from word 16 on.
struct ResizeStepState {
    TileWalker source;   // wrapping masks; limits and tiling bits of the clamping axes
    uint32_t formatCode; // the output's code (read by upsampleX and upsampleY)
    uint32_t pixelBytes;
    uint32_t stripBytes; // bytes of one 4 x 16-pixel strip of the output
    uint32_t edge;       // edge word (job word 0) of the upsampling groups
};
constexpr uint32_t kResizeStepStateWord = 16;
static_assert(kResizeStepStateWord * 4 + sizeof(ResizeStepState) <= kImageJobParamWords * 4);

enum class Step { Down2x, DownX, DownY, Up2x, UpX, UpY };

constexpr bool isUpsampling(Step step) { return step == Step::Up2x || step == Step::UpX || step == Step::UpY; }

ResizeStepState loadResizeStepState(const ImageJob& job) {
    ResizeStepState state;
    std::memcpy(&state, &job.params[kResizeStepStateWord], sizeof state);
    return state;
}

void setupResizeStep(ImageJob& job, Step step) {
    const TiledImage& source = *job.inputs[0];
    ResizeStepState state{};
    state.edge = isUpsampling(step) ? job.params[kResizeEdgeWord] : 0;
    // The masks always wrap, so no read leaves the source whatever its size;
    // a clamping axis is marked by its limit (the encoded last column or
    // row) and its tiling bit, and its coordinates are clamped before
    // encoding. Halving never reaches past an edge, so the downsampling
    // steps always wrap.
    const uint32_t clamping = state.edge & (TilingBit_ClampX | TilingBit_ClampY);
    state.source = makeTileWalker(source.log2Width, source.log2Height, 0);
    state.source.tiling = clamping;
    const TileWalker clamped = makeTileWalker(source.log2Width, source.log2Height, clamping);
    state.source.xLimit = clamped.xLimit;
    state.source.yLimit = clamped.yLimit;
    state.formatCode = formatCode(job.output->format);
    state.pixelBytes = 1u << log2BitsPerPixel(job.output->format) >> 3;
    state.stripBytes = 64 * state.pixelBytes;
    std::memcpy(&job.params[kResizeStepStateWord], &state, sizeof state);
}

// ---- one strip row (4 pixels) per format ----

// L16: 4 pixels in the low 8 bytes.
struct L16Rows {
    using Row = __m128i;
    static constexpr uint32_t kPixelBytes = 2;

    static Row load(const uint8_t* source) { return loadLow8(source); }
    static Row loadPixel(const uint8_t* source) {
        uint16_t value;
        std::memcpy(&value, source, sizeof value);
        return _mm_cvtsi32_si128(value);
    }
    static void store(uint8_t* destination, const Row& row) { storeLow8(destination, row); }
    static Row mix(const Row& p, const Row& q) { return mixQuarterU16(p, q); }
    static Row meanOfRows(const Row& upper, const Row& lower) { return _mm_avg_epu16(upper, lower); }
    // Pixel pairs (0,1), (2,3) of left, then of right, each pair's samples
    // first packed with signed saturation (above 0x7FFF counts as 0x7FFF).
    static Row meanOfPairs(const Row& left, const Row& right) {
        const __m128i both = _mm_unpacklo_epi64(left, right);
        const __m128i even = _mm_and_si128(both, _mm_set1_epi32(0xFFFF));
        const __m128i odd = _mm_srli_epi32(both, 16);
        const __m128i packed = _mm_packs_epi32(even, odd);
        return _mm_avg_epu16(packed, _mm_srli_si128(packed, 8));
    }
    // Vertical pairs first, then the saturated horizontal mean.
    static Row meanOfBlock(const Row& upperLeft, const Row& upperRight, const Row& lowerLeft, const Row& lowerRight) {
        return meanOfPairs(_mm_avg_epu16(upperLeft, lowerLeft), _mm_avg_epu16(upperRight, lowerRight));
    }
    // Two strip rows to a vector, low 8 bytes first (adjacent strip rows in
    // a tile). meanOfRows of the rows of first in the low half, of the rows
    // of second in the high half.
    static __m128i meanOfRowPairs(__m128i first, __m128i second) {
        return _mm_avg_epu16(_mm_unpacklo_epi64(first, second), _mm_unpackhi_epi64(first, second));
    }
    // meanOfPairs of the low halves of left and right in the low half, of
    // their high halves in the high half.
    static __m128i meanOfPairsOfRowPairs(__m128i left, __m128i right) {
        const __m128i low16 = _mm_set1_epi32(0xFFFF);
        const __m128i even = _mm_packs_epi32(_mm_and_si128(left, low16), _mm_and_si128(right, low16));
        const __m128i odd = _mm_packs_epi32(_mm_srli_epi32(left, 16), _mm_srli_epi32(right, 16));
        // 32-bit lanes: left low, left high, right low, right high.
        return _mm_shuffle_epi32(_mm_avg_epu16(even, odd), _MM_SHUFFLE(3, 1, 2, 0));
    }
    // Source pixels s[1..8] in two rows with s[0] = left and s[9] = right;
    // output strip k takes (s[1+2k], s[1+2k], s[2+2k], s[2+2k]) mixed with
    // (s[2k], s[2+2k], s[1+2k], s[3+2k]).
    static void doubleColumns(const Row& first, const Row& second, const Row& left, const Row& right,
                              bool interpolate, Row (&out)[4]) {
        const __m128i all = _mm_unpacklo_epi64(first, second);
        const int leftValue = _mm_cvtsi128_si32(left);
        const int rightValue = _mm_cvtsi128_si32(right);
        const __m128i windows[4] = {_mm_insert_epi16(_mm_slli_si128(all, 2), leftValue, 0), _mm_srli_si128(all, 2),
                                    _mm_srli_si128(all, 6), _mm_insert_epi16(_mm_srli_si128(all, 10), rightValue, 3)};
        for (int k = 0; k < 4; ++k) {
            const __m128i own = _mm_shufflelo_epi16(windows[k], _MM_SHUFFLE(2, 2, 1, 1));
            out[k] = interpolate ? mix(own, _mm_shufflelo_epi16(windows[k], _MM_SHUFFLE(3, 1, 2, 0))) : own;
        }
    }
};

// Four 32-bit pixels: the integer and float formats share the moves.
struct Words4 {
    static __m128i evenPixels(__m128i left, __m128i right) {
        return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(left), _mm_castsi128_ps(right), _MM_SHUFFLE(2, 0, 2, 0)));
    }
    static __m128i oddPixels(__m128i left, __m128i right) {
        return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(left), _mm_castsi128_ps(right), _MM_SHUFFLE(3, 1, 3, 1)));
    }
    static __m128i loadPixel(const uint8_t* source) {
        uint32_t value;
        std::memcpy(&value, source, sizeof value);
        return _mm_cvtsi32_si128(int(value));
    }
    // Windows of four consecutive pixels of (left, first, second, right),
    // starting at pixel 2k.
    static void windows(__m128i first, __m128i second, __m128i left, __m128i right, __m128i (&out)[4]) {
        out[0] = _mm_or_si128(_mm_slli_si128(first, 4), left);
        out[1] = _mm_or_si128(_mm_srli_si128(first, 4), _mm_slli_si128(second, 12));
        out[2] = _mm_or_si128(_mm_srli_si128(first, 12), _mm_slli_si128(second, 4));
        out[3] = _mm_or_si128(_mm_srli_si128(second, 4), _mm_slli_si128(right, 12));
    }
    static __m128i ownPixels(__m128i window) { return _mm_shuffle_epi32(window, _MM_SHUFFLE(2, 2, 1, 1)); }
    static __m128i neighbourPixels(__m128i window) { return _mm_shuffle_epi32(window, _MM_SHUFFLE(3, 1, 2, 0)); }
    // Each pixel twice, the second copy mixed with its neighbour when
    // interpolating.
    template <typename Mix>
    static void doubleColumns(__m128i first, __m128i second, __m128i left, __m128i right, bool interpolate,
                              __m128i (&out)[4], Mix mix) {
        __m128i window[4];
        windows(first, second, left, right, window);
        for (int k = 0; k < 4; ++k) {
            const __m128i own = ownPixels(window[k]);
            out[k] = interpolate ? mix(own, neighbourPixels(window[k])) : own;
        }
    }
};

struct Rgba8Rows {
    using Row = __m128i;
    static constexpr uint32_t kPixelBytes = 4;

    static Row load(const uint8_t* source) { return loadBytes(source); }
    static Row loadPixel(const uint8_t* source) { return Words4::loadPixel(source); }
    static void store(uint8_t* destination, const Row& row) { storeBytes(destination, row); }
    static void stream(uint8_t* destination, const Row& row) {
        _mm_stream_si128(reinterpret_cast<__m128i*>(destination), row);
    }
    static Row mix(const Row& p, const Row& q) { return mixQuarterU8(p, q); }
    static Row meanOfRows(const Row& upper, const Row& lower) { return _mm_avg_epu8(upper, lower); }
    static Row meanOfPairs(const Row& left, const Row& right) {
        return _mm_avg_epu8(Words4::evenPixels(left, right), Words4::oddPixels(left, right));
    }
    // Horizontal pairs first, then the vertical mean.
    static Row meanOfBlock(const Row& upperLeft, const Row& upperRight, const Row& lowerLeft, const Row& lowerRight) {
        return _mm_avg_epu8(meanOfPairs(upperLeft, upperRight), meanOfPairs(lowerLeft, lowerRight));
    }
    static void doubleColumns(const Row& first, const Row& second, const Row& left, const Row& right,
                              bool interpolate, Row (&out)[4]) {
        Words4::doubleColumns(first, second, left, right, interpolate, out, mix);
    }
};

struct L32FRows {
    using Row = __m128i; // float bits
    static constexpr uint32_t kPixelBytes = 4;

    static __m128 f(__m128i bits) { return _mm_castsi128_ps(bits); }
    static __m128i bits(__m128 value) { return _mm_castps_si128(value); }

    static Row load(const uint8_t* source) { return loadBytes(source); }
    static Row loadPixel(const uint8_t* source) { return Words4::loadPixel(source); }
    static void store(uint8_t* destination, const Row& row) { storeBytes(destination, row); }
    static void stream(uint8_t* destination, const Row& row) {
        _mm_stream_si128(reinterpret_cast<__m128i*>(destination), row);
    }
    static Row mix(const Row& p, const Row& q) { return bits(mixQuarterFloat(f(p), f(q))); }
    static Row meanOfRows(const Row& upper, const Row& lower) {
        return bits(_mm_mul_ps(_mm_add_ps(f(upper), f(lower)), _mm_set1_ps(0.5f)));
    }
    static Row meanOfPairs(const Row& left, const Row& right) {
        return bits(_mm_mul_ps(_mm_add_ps(f(Words4::evenPixels(left, right)), f(Words4::oddPixels(left, right))),
                               _mm_set1_ps(0.5f)));
    }
    // (((p00 + p10) + p11) + p01) x 0.25.
    static Row meanOfBlock(const Row& upperLeft, const Row& upperRight, const Row& lowerLeft, const Row& lowerRight) {
        const __m128 p00 = f(Words4::evenPixels(upperLeft, upperRight));
        const __m128 p10 = f(Words4::oddPixels(upperLeft, upperRight));
        const __m128 p01 = f(Words4::evenPixels(lowerLeft, lowerRight));
        const __m128 p11 = f(Words4::oddPixels(lowerLeft, lowerRight));
        return bits(_mm_mul_ps(_mm_add_ps(_mm_add_ps(_mm_add_ps(p00, p10), p11), p01), _mm_set1_ps(0.25f)));
    }
    static void doubleColumns(const Row& first, const Row& second, const Row& left, const Row& right,
                              bool interpolate, Row (&out)[4]) {
        Words4::doubleColumns(first, second, left, right, interpolate, out, mix);
    }
};

struct Rgba32FRows {
    struct Row {
        __m128 pixel[4];
    };
    static constexpr uint32_t kPixelBytes = 16;

    static Row load(const uint8_t* source) {
        const auto* in = reinterpret_cast<const float*>(source);
        return {{_mm_loadu_ps(in), _mm_loadu_ps(in + 4), _mm_loadu_ps(in + 8), _mm_loadu_ps(in + 12)}};
    }
    static Row loadPixel(const uint8_t* source) {
        return {{_mm_loadu_ps(reinterpret_cast<const float*>(source)), _mm_setzero_ps(), _mm_setzero_ps(),
                 _mm_setzero_ps()}};
    }
    static void store(uint8_t* destination, const Row& row) {
        auto* out = reinterpret_cast<float*>(destination);
        for (int i = 0; i < 4; ++i) _mm_storeu_ps(out + 4 * i, row.pixel[i]);
    }
    static void stream(uint8_t* destination, const Row& row) {
        auto* out = reinterpret_cast<float*>(destination);
        for (int i = 0; i < 4; ++i) _mm_stream_ps(out + 4 * i, row.pixel[i]);
    }
    static Row mix(const Row& p, const Row& q) {
        Row result;
        for (int i = 0; i < 4; ++i) result.pixel[i] = mixQuarterFloat(p.pixel[i], q.pixel[i]);
        return result;
    }
    static Row meanOfRows(const Row& upper, const Row& lower) {
        Row result;
        for (int i = 0; i < 4; ++i)
            result.pixel[i] = _mm_mul_ps(_mm_add_ps(upper.pixel[i], lower.pixel[i]), _mm_set1_ps(0.5f));
        return result;
    }
    static Row meanOfPairs(const Row& left, const Row& right) {
        Row result;
        for (int i = 0; i < 2; ++i) {
            result.pixel[i] = _mm_mul_ps(_mm_add_ps(left.pixel[2 * i], left.pixel[2 * i + 1]), _mm_set1_ps(0.5f));
            result.pixel[i + 2] = _mm_mul_ps(_mm_add_ps(right.pixel[2 * i], right.pixel[2 * i + 1]), _mm_set1_ps(0.5f));
        }
        return result;
    }
    // (((p00 + p10) + p01) + p11) x 0.25.
    static Row meanOfBlock(const Row& upperLeft, const Row& upperRight, const Row& lowerLeft, const Row& lowerRight) {
        Row result;
        for (int i = 0; i < 4; ++i) {
            const Row& upper = i < 2 ? upperLeft : upperRight;
            const Row& lower = i < 2 ? lowerLeft : lowerRight;
            const int column = 2 * (i & 1);
            const __m128 sum = _mm_add_ps(_mm_add_ps(_mm_add_ps(upper.pixel[column], upper.pixel[column + 1]),
                                                     lower.pixel[column]),
                                          lower.pixel[column + 1]);
            result.pixel[i] = _mm_mul_ps(sum, _mm_set1_ps(0.25f));
        }
        return result;
    }
    static void doubleColumns(const Row& first, const Row& second, const Row& left, const Row& right,
                              bool interpolate, Row (&out)[4]) {
        const __m128 sequence[10] = {left.pixel[0],   first.pixel[0],  first.pixel[1],  first.pixel[2],
                                     first.pixel[3],  second.pixel[0], second.pixel[1], second.pixel[2],
                                     second.pixel[3], right.pixel[0]};
        for (int k = 0; k < 4; ++k) {
            const __m128 a = sequence[1 + 2 * k], b = sequence[2 + 2 * k];
            out[k] = {{a, a, b, b}};
            if (interpolate) out[k] = mix(out[k], {{sequence[2 * k], b, a, sequence[3 + 2 * k]}});
        }
    }
};

// Reads source strip rows and pixels through the walker; coordinates may
// lie one pixel outside the source, where the edge word decides: wrap (the
// mask) or clamp to the first or last column or row. Strip rows start at a
// column that is a multiple of 4 inside the source and need no clamping.
template <typename Rows> class SourceReader {
public:
    SourceReader(const ResizeStepState& state, const TiledImage& source)
        : walker_(state.source), pixels_(static_cast<const uint8_t*>(source.pixels)),
          lastX_(int32_t(1u << source.log2Width) - 1), lastY_(int32_t(1u << source.log2Height) - 1) {}

    typename Rows::Row row(int32_t x, int32_t y) const { return Rows::load(address(x, edgeY(y))); }
    typename Rows::Row pixel(int32_t x, int32_t y) const { return Rows::loadPixel(address(edgeX(x), edgeY(y))); }

private:
    int32_t edgeX(int32_t x) const { return (walker_.tiling & TilingBit_ClampX) ? std::clamp(x, 0, lastX_) : x; }
    int32_t edgeY(int32_t y) const { return (walker_.tiling & TilingBit_ClampY) ? std::clamp(y, 0, lastY_) : y; }
    const uint8_t* address(int32_t x, int32_t y) const {
        return pixels_ + uint64_t(walkerPixelIndex(walker_, uint32_t(x), uint32_t(y))) * Rows::kPixelBytes;
    }

    TileWalker walker_;
    const uint8_t* pixels_;
    int32_t lastX_, lastY_;
};

// The same reads for a doubling tile whose reads all lie inside the source:
// a pixel's index is its tile-order encoding itself, with no mask or clamp.
template <typename Rows> class InsideReader {
public:
    explicit InsideReader(const TiledImage& source)
        : pixels_(static_cast<const uint8_t*>(source.pixels)), log2Width_(source.log2Width) {}

    typename Rows::Row row(int32_t x, int32_t y) const { return Rows::load(address(x, y)); }
    typename Rows::Row pixel(int32_t x, int32_t y) const { return Rows::loadPixel(address(x, y)); }

private:
    const uint8_t* address(int32_t x, int32_t y) const {
        const uint32_t index = encodeTileX(uint32_t(x)) | encodeTileY(uint32_t(y), log2Width_);
        return pixels_ + uint64_t(index) * Rows::kPixelBytes;
    }

    const uint8_t* pixels_;
    uint32_t log2Width_;
};

// Rows whose strip rows are written with non-temporal stores: a strip row
// of 4-byte and 16-byte pixels is a whole number of 16-byte vectors, at a
// 16-byte aligned address in a streamed output tile.
template <typename Rows> struct StreamedRows : Rows {
    static void store(uint8_t* destination, const typename Rows::Row& row) { Rows::stream(destination, row); }
};

template <typename Rows> concept StreamableRows = requires(uint8_t* destination, const typename Rows::Row& row) {
    Rows::stream(destination, row);
};

// Writes strip rows at their place in the output tile with Rows::store.
template <typename Rows> class TileRowWriter {
public:
    using Row = typename Rows::Row;
    static constexpr bool kHoldsLines = false;
    explicit TileRowWriter(const TileCursor& cursor) : tile_(cursor.outputTile) {}

    void store(int strip, int row, const Row& value) {
        Rows::store(tile_ + (strip * 64 + row * 4) * Rows::kPixelBytes, value);
    }
    // L16 rows first to first + 7 of a strip, two to a vector, low 8 bytes
    // first.
    void storeRowPairs(int strip, int first, const __m128i (&pairs)[4]) {
        static_assert(Rows::kPixelBytes == 2);
        for (int pair = 0; pair < 4; ++pair)
            storeBytes(tile_ + (strip * 64 + (first + 2 * pair) * 4) * Rows::kPixelBytes, pairs[pair]);
    }

private:
    uint8_t* tile_;
};

// Streams L16 strip rows a 64-byte line at a time, with no scratch tile. An
// 8-byte strip row has no non-temporal store of its own (8-byte ones
// measured slower than a scratch tile streamed out), but eight consecutive
// rows of a strip fill one line, which goes out in four 16-byte stores back
// to back. The halvings hand over a line's rows at once (storeLine); the
// doublings store them one by one and must give each strip's rows in
// order, 0 to 15, which every doubling but the one along x (never
// streamed) does.
class L16LineWriter {
public:
    using Row = L16Rows::Row;
    static constexpr bool kHoldsLines = true;
    explicit L16LineWriter(const TileCursor& cursor) : tile_(cursor.outputTile) {}

    void store(int strip, int row, const Row& value) {
        pending_[row % 8] = value;
        if (row % 8 == 7) storeLine(strip, row - 7, pending_);
    }
    // Rows first to first + 7 (first 0 or 8) of a strip.
    void storeLine(int strip, int first, const Row (&rows)[8]) {
        __m128i pairs[4];
        for (int pair = 0; pair < 4; ++pair) pairs[pair] = _mm_unpacklo_epi64(rows[2 * pair], rows[2 * pair + 1]);
        storeRowPairs(strip, first, pairs);
    }
    // The same rows two to a vector, low 8 bytes first.
    void storeRowPairs(int strip, int first, const __m128i (&pairs)[4]) {
        auto* line = reinterpret_cast<__m128i*>(tile_ + (strip * 64 + first * 4) * L16Rows::kPixelBytes);
        for (int pair = 0; pair < 4; ++pair) _mm_stream_si128(line + pair, pairs[pair]);
    }

private:
    uint8_t* tile_;
    Row pending_[8]{}; // the strip rows of the line being filled, low 8 bytes each
};

// Stores rowOf(row) as strip row 0 to 15 of a strip. A writer that holds
// whole lines (kHoldsLines) takes them eight rows at a time, spelt out so
// that the rows of a line stay in registers.
template <typename Out, typename RowOf> void storeStripRows(Out& out, int strip, RowOf rowOf) {
    if constexpr (Out::kHoldsLines) {
        const auto line = [&]<int... R>(int first, std::integer_sequence<int, R...>) {
            out.storeLine(strip, first, {rowOf(first + R)...});
        };
        line(0, std::make_integer_sequence<int, 8>{});
        line(8, std::make_integer_sequence<int, 8>{});
    } else {
        for (int row = 0; row < 16; ++row) out.store(strip, row, rowOf(row));
    }
}

// Output pixel (X, Y) from source pixels (2X + i, 2Y + j) read through the
// walker, which wraps where the tile's source block runs past the source.
// A halving fetches the next tile's source beside each strip row.
template <typename Rows, Step S, typename Out>
void downsampleWalkedTile(const ResizeStepState& state, const TileCursor& cursor, const HalvingSourceAhead* ahead,
                        Out& out) {
    const SourceReader<Rows> source(state, *cursor.job->inputs[0]);
    for (int strip = 0; strip < 4; ++strip) {
        const int32_t x = int32_t(16 * cursor.tileX) + 4 * strip;
        storeStripRows(out, strip, [&](int row) {
            const int32_t y = int32_t(16 * cursor.tileY) + row;
            typename Rows::Row result;
            if constexpr (S == Step::Down2x) {
                static_assert(HalvingSourceAhead::kPartsPerTile == 16);
                ahead->fetchPart<256 * Rows::kPixelBytes>(uint32_t(strip), uint32_t(row));
                result = Rows::meanOfBlock(source.row(2 * x, 2 * y), source.row(2 * x + 4, 2 * y),
                                           source.row(2 * x, 2 * y + 1), source.row(2 * x + 4, 2 * y + 1));
            } else if constexpr (S == Step::DownX)
                result = Rows::meanOfPairs(source.row(2 * x, y), source.row(2 * x + 4, y));
            else
                result = Rows::meanOfRows(source.row(x, 2 * y), source.row(x, 2 * y + 1));
            return result;
        });
    }
}

// A halving tile's source block: 2 x 2 source tiles (Down2x), 2 x 1
// (DownX) or 1 x 2 (DownY) at a tile corner. When it lies inside the source,
// the strip rows an output half strip (8 rows) reads follow one another a
// fixed step apart from a first one, so they are addressed by offsets from
// the block's first tile, with neither the walker's encoding nor its masks.
template <typename Rows, Step S> struct InteriorHalving {
    using Row = typename Rows::Row;
    static constexpr uint32_t kRowBytes = 4 * Rows::kPixelBytes; // one strip row
    static constexpr uint32_t kStripBytes = 16 * kRowBytes;
    static constexpr uint32_t kTileBytes = 4 * kStripBytes;
    // Source bytes from one output row's strip rows to the next one's.
    static constexpr uint32_t kStep = S == Step::DownX ? kRowBytes : 2 * kRowBytes;
    static constexpr int32_t kWidth = S == Step::DownY ? 16 : 32; // of the block, in pixels
    static constexpr int32_t kHeight = S == Step::DownX ? 16 : 32;

    // The first source strip row of output rows 8 x half to 8 x half + 7 of
    // a strip; tileRowBytes: the bytes of one row of source tiles.
    static const uint8_t* firstOfHalf(const uint8_t* block, uint64_t tileRowBytes, int strip, int half) {
        if constexpr (S == Step::Down2x)
            return block + (strip / 2) * kTileBytes + (strip % 2) * 2 * kStripBytes + half * tileRowBytes;
        else if constexpr (S == Step::DownX)
            return block + (strip / 2) * kTileBytes + (strip % 2) * 2 * kStripBytes + half * 8 * kRowBytes;
        else
            return block + strip * kStripBytes + half * tileRowBytes;
    }
    // The output strip row whose first source strip row is at `at`: its
    // right neighbour is a strip on, its lower one a row on.
    static Row halve(const uint8_t* at) {
        if constexpr (S == Step::Down2x)
            return Rows::meanOfBlock(Rows::load(at), Rows::load(at + kStripBytes), Rows::load(at + kRowBytes),
                                     Rows::load(at + kStripBytes + kRowBytes));
        else if constexpr (S == Step::DownX)
            return Rows::meanOfPairs(Rows::load(at), Rows::load(at + kStripBytes));
        else
            return Rows::meanOfRows(Rows::load(at), Rows::load(at + kRowBytes));
    }

    // L16 strip rows are 8 bytes, so that one 16-byte load takes two of
    // them: halve(at) in the low 8 bytes and halve(at + kStep) in the high
    // ones, the same bits.
    static constexpr bool kHalvesRowPairs = std::is_same_v<Rows, L16Rows>;
    static __m128i halveRowPair(const uint8_t* at) {
        if constexpr (S == Step::Down2x)
            return L16Rows::meanOfPairsOfRowPairs(
                L16Rows::meanOfRowPairs(loadBytes(at), loadBytes(at + kStep)),
                L16Rows::meanOfRowPairs(loadBytes(at + kStripBytes), loadBytes(at + kStripBytes + kStep)));
        else if constexpr (S == Step::DownX)
            return L16Rows::meanOfPairsOfRowPairs(loadBytes(at), loadBytes(at + kStripBytes));
        else
            return L16Rows::meanOfRowPairs(loadBytes(at), loadBytes(at + kStep));
    }
};

// The tile of a halving whose source block lies inside the source; block:
// its first tile. A halving fetches part (strip, row) of the next tile's
// source beside each strip row.
template <typename Rows, Step S, typename Out>
void downsampleInteriorTile(const uint8_t* block, uint64_t tileRowBytes, const HalvingSourceAhead* ahead, Out& out) {
    using Halving = InteriorHalving<Rows, S>;
    static_assert(HalvingSourceAhead::kPartsPerTile == 16);
    // A copy no store can reach, so that its tiles stay in registers.
    const HalvingSourceAhead next = S == Step::Down2x ? *ahead : HalvingSourceAhead();
    for (int strip = 0; strip < 4; ++strip) {
        for (int half = 0; half < 2; ++half) {
            const uint8_t* first = Halving::firstOfHalf(block, tileRowBytes, strip, half);
            // After the row's own loads: fetched before them, a four-float
            // halving's loads waited behind the fetches.
            const auto fetchAhead = [&](int k) {
                if constexpr (S == Step::Down2x)
                    next.fetchPart<Halving::kTileBytes>(uint32_t(strip), uint32_t(8 * half + k));
            };
            const auto rowOf = [&](int k) {
                const typename Rows::Row row = Halving::halve(first + k * Halving::kStep);
                fetchAhead(k);
                return row;
            };
            if constexpr (Halving::kHalvesRowPairs) {
                __m128i pairs[4];
                for (int pair = 0; pair < 4; ++pair) {
                    pairs[pair] = Halving::halveRowPair(first + 2 * pair * Halving::kStep);
                    fetchAhead(2 * pair);
                    fetchAhead(2 * pair + 1);
                }
                out.storeRowPairs(strip, 8 * half, pairs);
            } else if constexpr (Out::kHoldsLines) {
                typename Rows::Row rows[8];
                for (int k = 0; k < 8; ++k) rows[k] = rowOf(k);
                out.storeLine(strip, 8 * half, rows);
            } else {
                for (int k = 0; k < 8; ++k) out.store(strip, 8 * half + k, rowOf(k));
            }
        }
    }
}

// Where a halving tile's source block begins when the whole block lies
// inside the source; null otherwise (an output narrower or lower than a
// tile, or a source less than twice the output). tileRowBytes: the bytes
// of one row of source tiles.
template <typename Rows, Step S>
const uint8_t* interiorHalvingBlock(const TileCursor& cursor, uint64_t& tileRowBytes) {
    using Halving = InteriorHalving<Rows, S>;
    const TiledImage& source = *cursor.job->inputs[0];
    const uint64_t x0 = uint64_t(Halving::kWidth) * cursor.tileX;
    const uint64_t y0 = uint64_t(Halving::kHeight) * cursor.tileY;
    if (x0 + Halving::kWidth > uint64_t(1) << source.log2Width ||
        y0 + Halving::kHeight > uint64_t(1) << source.log2Height)
        return nullptr;
    // The block's first pixel is the first of tile (x0 / 16, y0 / 16).
    tileRowBytes = uint64_t(Halving::kTileBytes) << (source.log2Width - 4);
    return static_cast<const uint8_t*>(source.pixels) + (y0 / 16) * tileRowBytes + (x0 / 16) * Halving::kTileBytes;
}

// A halving tile: by offsets when its source block lies inside the source,
// else through the walker. The 128-bit four-float halving always takes the
// walker: on one worker it is bound by memory, and by offsets it ran 2 to
// 6 % slower there, its loads and the next tile's fetches coming closer
// together (the 512-bit one fetches differently and takes the offsets).
template <typename Rows, Step S, typename Out>
void downsampleTile(const ResizeStepState& state, const TileCursor& cursor, const HalvingSourceAhead* ahead,
                    Out& out) {
    if constexpr (!std::is_same_v<Rows, Rgba32FRows>) {
        uint64_t tileRowBytes = 0;
        if (const uint8_t* block = interiorHalvingBlock<Rows, S>(cursor, tileRowBytes)) {
            downsampleInteriorTile<Rows, S>(block, tileRowBytes, ahead, out);
            return;
        }
    }
    downsampleWalkedTile<Rows, S>(state, cursor, ahead, out);
}

// A four-float halving in 512-bit vectors (AVX-512F): a strip row of four
// pixels is one vector and one 64-byte line, each 128-bit lane a pixel.
// Every output pixel takes Rgba32FRows::meanOfBlock's sums in the same
// order, so the same bits. An output strip row takes four loads and one
// store instead of sixteen and four, so on all workers, where a halving
// waits on its source reads, more of them are in flight.
// A tile whose source block lies inside the source reads it by offsets
// from the block's first tile, and fetches the next tile's source half a
// tile at a time: as each output half strip begins, the 2 KiB the same half
// strip of the next tile will read, all at once (HalvingSourceAhead::
// fetchHalfStrip), so each fetch runs one tile ahead of its loads. 4096 x
// 4096 in alternating rounds, against the walker with the next tile
// fetched a part beside each strip row: 0.87-0.89 of the time on all
// workers, 0.84-0.89 on one (bench_bandwidth), at or above a plain stream
// of the same bytes where the walker reached 0.8-0.9 of it; smaller images
// (256 x 256 to 2048 x 2048, output through the caches) 0.75-0.88.
// Either change alone gained nothing: by offsets with the parts fetched
// beside the rows 1.00 on all workers (0.95 on one), through the walker
// with the half-strip fetches 0.98 (1.07 on one). Fetched a tile and a
// half strip ahead 1.07-1.10 as long, seven half strips ahead 1.03-1.08,
// a quarter strip at a time 1.02-1.13; each strip row's own lines, two
// runs 1 KiB apart, 1.25-1.5; ordinary stores for a streamed output
// 1.07-1.17.
namespace quads {

// GCC 12's 512-bit intrinsics start from a self-initialised "undefined"
// vector, which -Wuninitialized and -Wmaybe-uninitialized report wherever
// they are inlined. Clang has no -Wmaybe-uninitialized, GCC no
// -Wunknown-warning-option: each is told to let the other's name pass.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wunknown-warning-option"
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// (((p00 + p10) + p01) + p11) x 0.25 for the four pixels of an output strip
// row: lane i takes source columns 2i and 2i + 1 of the eight (the left
// strip row's for lanes 0-1, the right one's for 2-3).
__attribute__((target("avx512f"), always_inline)) inline __m512 meanOfBlock(__m512 upperLeft, __m512 upperRight,
                                                                            __m512 lowerLeft, __m512 lowerRight) {
    const __m512 upperEven = _mm512_shuffle_f32x4(upperLeft, upperRight, _MM_SHUFFLE(2, 0, 2, 0));
    const __m512 upperOdd = _mm512_shuffle_f32x4(upperLeft, upperRight, _MM_SHUFFLE(3, 1, 3, 1));
    const __m512 lowerEven = _mm512_shuffle_f32x4(lowerLeft, lowerRight, _MM_SHUFFLE(2, 0, 2, 0));
    const __m512 lowerOdd = _mm512_shuffle_f32x4(lowerLeft, lowerRight, _MM_SHUFFLE(3, 1, 3, 1));
    const __m512 sum = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(upperEven, upperOdd), lowerEven), lowerOdd);
    return _mm512_mul_ps(sum, _mm512_set1_ps(0.25f));
}

__attribute__((target("avx512f"), always_inline)) inline __m512 loadRow(const uint8_t* source) {
    return _mm512_loadu_ps(reinterpret_cast<const float*>(source));
}

// The tile whose source block lies inside the source (block: its first
// tile; tileRowBytes: the bytes of a row of source tiles). Stream: the
// output tile is streamed and 64-byte aligned.
template <bool Stream>
__attribute__((target("avx512f"))) void halveFourFloatBlock(const uint8_t* block, uint64_t tileRowBytes,
                                                            uint8_t* tile, const HalvingSourceAhead& ahead) {
    using Halving = InteriorHalving<Rgba32FRows, Step::Down2x>;
    for (int strip = 0; strip < 4; ++strip) {
        for (int half = 0; half < 2; ++half) {
            ahead.fetchHalfStrip<Halving::kTileBytes>(uint32_t(strip), uint32_t(half));
            const uint8_t* first = Halving::firstOfHalf(block, tileRowBytes, strip, half);
            for (int k = 0; k < 8; ++k) {
                const uint8_t* at = first + k * Halving::kStep;
                const __m512 mean = meanOfBlock(loadRow(at), loadRow(at + Halving::kStripBytes),
                                                loadRow(at + Halving::kRowBytes),
                                                loadRow(at + Halving::kStripBytes + Halving::kRowBytes));
                const int row = 8 * half + k;
                auto* out = reinterpret_cast<float*>(tile + (strip * 64 + row * 4) * Rgba32FRows::kPixelBytes);
                if constexpr (Stream) _mm512_stream_ps(out, mean);
                else _mm512_storeu_ps(out, mean);
            }
        }
    }
}

#pragma GCC diagnostic pop

} // namespace quads

// Source row y doubled along x into the four output strip rows of the tile
// column whose source columns start at x (8 columns plus one neighbour on
// each side).
// (Here and in storeDoubledRows, inlined into the tiles of both readers:
// out of line, an upsampleY L32F tile took about 40 % more instructions.)
template <typename Rows, typename Reader>
[[gnu::always_inline]] inline void doubleSourceRow(const Reader& source, int32_t x, int32_t y, bool interpolate,
                                                   typename Rows::Row (&out)[4]) {
    Rows::doubleColumns(source.row(x, y), source.row(x + 4, y), source.pixel(x - 1, y), source.pixel(x + 8, y),
                        interpolate, out);
}

template <typename Rows, typename Reader, typename Out>
void upsampleXTile(const Reader& source, const ResizeStepState& state, const TileCursor& cursor, Out& out) {
    const bool interpolate = (state.edge & TilingBit_Bilinear) != 0;
    const int32_t x = int32_t(8 * cursor.tileX);
    for (int row = 0; row < 16; ++row) {
        typename Rows::Row doubled[4];
        doubleSourceRow<Rows>(source, x, int32_t(16 * cursor.tileY) + row, interpolate, doubled);
        for (int strip = 0; strip < 4; ++strip) out.store(strip, row, doubled[strip]);
    }
}

// Output rows 2j and 2j + 1 from source row j and its upper or lower
// neighbour; rows[i] holds source row (first - 1 + i).
template <typename Rows, typename Out>
[[gnu::always_inline]] inline void storeDoubledRows(Out& out, int strip, const typename Rows::Row (&rows)[10],
                                                    bool interpolate) {
    for (int j = 0; j < 8; ++j) {
        const typename Rows::Row& own = rows[j + 1];
        out.store(strip, 2 * j, interpolate ? Rows::mix(own, rows[j]) : own);
        out.store(strip, 2 * j + 1, interpolate ? Rows::mix(own, rows[j + 2]) : own);
    }
}

template <typename Rows, typename Reader, typename Out>
void upsampleYTile(const Reader& source, const ResizeStepState& state, const TileCursor& cursor, Out& out) {
    const bool interpolate = (state.edge & TilingBit_Bilinear) != 0;
    const int32_t firstRow = int32_t(8 * cursor.tileY);
    for (int strip = 0; strip < 4; ++strip) {
        const int32_t x = int32_t(16 * cursor.tileX) + 4 * strip;
        typename Rows::Row rows[10];
        for (int i = 0; i < 10; ++i) rows[i] = source.row(x, firstRow - 1 + i);
        storeDoubledRows<Rows>(out, strip, rows, interpolate);
    }
}

// Along x first for the tile's 8 source rows and the rows above and below,
// then along y on the doubled rows; always interpolating.
template <typename Rows, typename Reader, typename Out>
void upsample2xTile(const Reader& source, const TileCursor& cursor, Out& out) {
    const int32_t x = int32_t(8 * cursor.tileX);
    const int32_t firstRow = int32_t(8 * cursor.tileY);
    typename Rows::Row doubled[10][4];
    for (int i = 0; i < 10; ++i) doubleSourceRow<Rows>(source, x, firstRow - 1 + i, true, doubled[i]);
    for (int strip = 0; strip < 4; ++strip) {
        typename Rows::Row rows[10];
        for (int i = 0; i < 10; ++i) rows[i] = doubled[i][strip];
        storeDoubledRows<Rows>(out, strip, rows, true);
    }
}

template <typename Rows, Step S, typename Reader, typename Out>
void upsampleTile(const Reader& source, const ResizeStepState& state, const TileCursor& cursor, Out& out) {
    if constexpr (S == Step::Up2x) upsample2xTile<Rows>(source, cursor, out);
    else if constexpr (S == Step::UpX) upsampleXTile<Rows>(source, state, cursor, out);
    else upsampleYTile<Rows>(source, state, cursor, out);
}

// Output tile (X, Y) of a doubling reads source columns 8 X - 1 to 8 X + 8
// if it doubles along x, else 16 X to 16 X + 15, and the same for rows.
// When they all lie inside the source, no coordinate needs the edge word,
// and the source is read without the walker's masks and clamps.
template <typename Rows, Step S, typename Out>
void upsampleTile(const ResizeStepState& state, const TileCursor& cursor, Out& out) {
    const TiledImage& source = *cursor.job->inputs[0];
    const auto inside = [](uint32_t tile, bool doubled, uint32_t log2Size) {
        const int64_t first = doubled ? int64_t(8) * tile - 1 : int64_t(16) * tile;
        return first >= 0 && first + (doubled ? 10 : 16) <= int64_t(1) << log2Size;
    };
    if (inside(cursor.tileX, S != Step::UpY, source.log2Width) &&
        inside(cursor.tileY, S != Step::UpX, source.log2Height))
        upsampleTile<Rows, S>(InsideReader<Rows>(source), state, cursor, out);
    else
        upsampleTile<Rows, S>(SourceReader<Rows>(state, source), state, cursor, out);
}

// Strip rows computed by Rows and written by Out (TileRowWriter<Rows> when
// left out); ahead: the halving's next source tiles (Down2x only).
template <typename Rows, Step S, typename Out = TileRowWriter<Rows>>
void resizeTile(const ResizeStepState& state, const TileCursor& cursor, const HalvingSourceAhead* ahead = nullptr) {
    Out out(cursor);
    if constexpr (isUpsampling(S)) upsampleTile<Rows, S>(state, cursor, out);
    else downsampleTile<Rows, S>(state, cursor, ahead, out);
}

template <Step S> void resizeTileOfFormat(const ResizeStepState& state, const TileCursor& cursor) {
    switch (state.formatCode) {
    case ImageFormat_L16: resizeTile<L16Rows, S>(state, cursor); break;
    case ImageFormat_Rgba8: resizeTile<Rgba8Rows, S>(state, cursor); break;
    case ImageFormat_L32F: resizeTile<L32FRows, S>(state, cursor); break;
    case ImageFormat_Rgba32F: resizeTile<Rgba32FRows, S>(state, cursor); break;
    default: break; // not a working format: nothing is written
    }
}

bool readyForTile(const TileCursor& cursor) {
    return (cursor.phase & TilePhase_Tile) != 0 && cursor.outputTile != nullptr &&
           cursor.job->inputs[0]->pixels != nullptr;
}

// The per-format kernels: their format is the slot's.
template <typename Rows, Step S> void resizeKernel(TileCursor* cursor) {
    if (cursor->phase & TilePhase_Setup) setupResizeStep(*cursor->job, S);
    if (!readyForTile(*cursor)) return;
    const ResizeStepState state = loadResizeStepState(*cursor->job);
    const HalvingSourceAhead ahead = S == Step::Down2x ? HalvingSourceAhead(*cursor) : HalvingSourceAhead();
    // Nothing reads an output row back: a streamed tile is written straight
    // to memory, by the rows' own stores or a line of L16 rows at a time.
    if (!streamsOutputTile(*cursor)) {
        resizeTile<Rows, S>(state, *cursor, &ahead);
    } else if constexpr (StreamableRows<Rows>) {
        resizeTile<Rows, S, TileRowWriter<StreamedRows<Rows>>>(state, *cursor, &ahead);
    } else {
        static_assert(std::is_same_v<Rows, L16Rows> && S != Step::UpX, "strip rows must come in order");
        resizeTile<Rows, S, L16LineWriter>(state, *cursor, &ahead);
    }
}

// downsample2xKernelRgba32F with the 512-bit tile where its source block
// lies inside the source. The others (an output narrower or lower than a
// tile) and a streamed output tile not 64-byte aligned take the 128-bit
// tile.
void downsample2xKernelRgba32FQuads(TileCursor* cursor) {
    if (cursor->phase & TilePhase_Setup) setupResizeStep(*cursor->job, Step::Down2x);
    if (!readyForTile(*cursor)) return;
    const ResizeStepState state = loadResizeStepState(*cursor->job);
    const HalvingSourceAhead ahead(*cursor);
    const bool streamed = streamsOutputTile(*cursor);
    uint64_t tileRowBytes = 0;
    const uint8_t* block = interiorHalvingBlock<Rgba32FRows, Step::Down2x>(*cursor, tileRowBytes);
    if (block != nullptr && !streamed) {
        quads::halveFourFloatBlock<false>(block, tileRowBytes, cursor->outputTile, ahead);
    } else if (block != nullptr && (reinterpret_cast<uintptr_t>(cursor->outputTile) & 63) == 0) {
        quads::halveFourFloatBlock<true>(block, tileRowBytes, cursor->outputTile, ahead);
    } else if (!streamed) {
        resizeTile<Rgba32FRows, Step::Down2x>(state, *cursor, &ahead);
    } else {
        resizeTile<Rgba32FRows, Step::Down2x, TileRowWriter<StreamedRows<Rgba32FRows>>>(state, *cursor, &ahead);
    }
}

// upsampleX and upsampleY: one body for all four slots, the format taken
// from the output image.
template <Step S> void resizeKernelAnyFormat(TileCursor* cursor) {
    if (cursor->phase & TilePhase_Setup) setupResizeStep(*cursor->job, S);
    if (readyForTile(*cursor)) resizeTileOfFormat<S>(loadResizeStepState(*cursor->job), *cursor);
}

} // namespace

void upsample2xKernelL16(TileCursor* cursor) { resizeKernel<L16Rows, Step::Up2x>(cursor); }
void upsample2xKernelL32F(TileCursor* cursor) { resizeKernel<L32FRows, Step::Up2x>(cursor); }
void upsample2xKernelRgba8(TileCursor* cursor) { resizeKernel<Rgba8Rows, Step::Up2x>(cursor); }
void upsample2xKernelRgba32F(TileCursor* cursor) { resizeKernel<Rgba32FRows, Step::Up2x>(cursor); }
void upsampleXKernel(TileCursor* cursor) { resizeKernelAnyFormat<Step::UpX>(cursor); }
void upsampleYKernel(TileCursor* cursor) { resizeKernelAnyFormat<Step::UpY>(cursor); }
void downsample2xKernelL16(TileCursor* cursor) { resizeKernel<L16Rows, Step::Down2x>(cursor); }
void downsample2xKernelL32F(TileCursor* cursor) { resizeKernel<L32FRows, Step::Down2x>(cursor); }
void downsample2xKernelRgba8(TileCursor* cursor) { resizeKernel<Rgba8Rows, Step::Down2x>(cursor); }
void downsample2xKernelRgba32F(TileCursor* cursor) { resizeKernel<Rgba32FRows, Step::Down2x>(cursor); }

ImageKernelFn quadDownsample2xKernelRgba32F() {
    static const bool available = (__builtin_cpu_init(), __builtin_cpu_supports("avx512f") != 0);
    return available ? downsample2xKernelRgba32FQuads : nullptr;
}

void downsampleXKernelL16(TileCursor* cursor) { resizeKernel<L16Rows, Step::DownX>(cursor); }
void downsampleXKernelL32F(TileCursor* cursor) { resizeKernel<L32FRows, Step::DownX>(cursor); }
void downsampleXKernelRgba8(TileCursor* cursor) { resizeKernel<Rgba8Rows, Step::DownX>(cursor); }
void downsampleXKernelRgba32F(TileCursor* cursor) { resizeKernel<Rgba32FRows, Step::DownX>(cursor); }
void downsampleYKernelL16(TileCursor* cursor) { resizeKernel<L16Rows, Step::DownY>(cursor); }
void downsampleYKernelL32F(TileCursor* cursor) { resizeKernel<L32FRows, Step::DownY>(cursor); }
void downsampleYKernelRgba8(TileCursor* cursor) { resizeKernel<Rgba8Rows, Step::DownY>(cursor); }
void downsampleYKernelRgba32F(TileCursor* cursor) { resizeKernel<Rgba32FRows, Step::DownY>(cursor); }

} // namespace korvalith::engine
