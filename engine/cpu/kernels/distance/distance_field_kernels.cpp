// The eight distance field kernels. A tile is 32 SeedBlocks of 4x2 pixels,
// each processed as one vector of eight 16-bit x and one of eight y
// coordinates; candidates of the step passes of 4 pixels and more are whole
// blocks at the shifted block position, those of the two-pixel and one-pixel
// jumps are assembled from the neighbouring blocks by lane shifts.
// Positions move by one add and one AND on the split index parts; distances
// are 16-bit saturating differences, weighted and compared in floats (or as
// integers when the weights are equal).
#include "engine/cpu/kernels/distance/distance_field_kernels.h"

#include "engine/cpu/kernel_tables.h"
#include "engine/cpu/kernels/filter_tiles.h"
#include "engine/cpu/kernels/tile_order.h"
#include "engine/cpu/sse2_ops.h"

#include <emmintrin.h>

#include <cstring>

namespace korvalith::engine {

namespace {

using namespace sse2;

// Eight seed coordinates of one block, lanes 0-3 the upper row.
struct SeedLanes {
    __m128i x, y;
};

SeedLanes loadSeeds(const uint8_t* seeds, uint32_t index) {
    const uint8_t* at = seeds + uint64_t(index) * 4;
    return {loadBytes(at), loadBytes(at + 16)};
}

// Lane shifts that assemble the candidates of the small jumps. Each 64-bit
// half is one block row of four lanes.
SeedLanes lanesRight2(const SeedLanes& block, const SeedLanes& next) { // (+2, 0)
    return {_mm_or_si128(_mm_srli_epi64(block.x, 32), _mm_slli_epi64(next.x, 32)),
            _mm_or_si128(_mm_srli_epi64(block.y, 32), _mm_slli_epi64(next.y, 32))};
}
SeedLanes lanesLeft2(const SeedLanes& previous, const SeedLanes& block) { // (-2, 0)
    return lanesRight2(previous, block);
}
SeedLanes lanesRight1(const SeedLanes& block, const SeedLanes& next) { // (+1, 0)
    return {_mm_or_si128(_mm_srli_epi64(block.x, 16), _mm_slli_epi64(next.x, 48)),
            _mm_or_si128(_mm_srli_epi64(block.y, 16), _mm_slli_epi64(next.y, 48))};
}
SeedLanes lanesLeft1(const SeedLanes& previous, const SeedLanes& block) { // (-1, 0)
    return {_mm_or_si128(_mm_slli_epi64(block.x, 16), _mm_srli_epi64(previous.x, 48)),
            _mm_or_si128(_mm_slli_epi64(block.y, 16), _mm_srli_epi64(previous.y, 48))};
}
// The lower row of upper, then the upper row of lower: one row down from
// upper (or one row up from lower).
__m128i rowsBetween(__m128i upper, __m128i lower) {
    return _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(upper), _mm_castsi128_pd(lower), 1));
}
SeedLanes lanesBetweenRows(const SeedLanes& upper, const SeedLanes& lower) {
    return {rowsBetween(upper.x, lower.x), rowsBetween(upper.y, lower.y)};
}

// The 3 x 3 blocks around a block: row -1, 0, +1 by the pass's block
// offsets (x at least 4, y at least 2), loaded when first asked for.
class BlockNeighbourhood {
public:
    BlockNeighbourhood(const uint8_t* seeds, const uint32_t (&columns)[3], const uint32_t (&rows)[3])
        : seeds_(seeds), columns_(columns), rows_(rows) {}
    const SeedLanes& at(int row, int column) {
        const int i = 3 * (row + 1) + column + 1;
        if ((loaded_ & (1u << i)) == 0) {
            blocks_[i] = loadSeeds(seeds_, columns_[column + 1] | rows_[row + 1]);
            loaded_ |= 1u << i;
        }
        return blocks_[i];
    }

private:
    const uint8_t* seeds_;
    const uint32_t (&columns_)[3];
    const uint32_t (&rows_)[3];
    SeedLanes blocks_[9];
    uint32_t loaded_ = 0;
};

// The pixel coordinates of a block's lanes.
struct BlockPixels {
    __m128i x, y;
};
BlockPixels blockPixels(uint32_t x0, uint32_t y0) {
    return {_mm_add_epi16(_mm_set1_epi16(short(x0)), _mm_setr_epi16(0, 1, 2, 3, 0, 1, 2, 3)),
            _mm_add_epi16(_mm_set1_epi16(short(y0)), _mm_setr_epi16(0, 0, 0, 0, 1, 1, 1, 1))};
}

// |p - s| of 15-bit lanes along one axis, the short way around a tiling
// axis (period non-zero); a coordinate a whole period or more away (only
// the no-seed marker) measures d - nearPeriod.
__m128i axisDistance(__m128i p, __m128i s, __m128i period, __m128i nearPeriod) {
    const __m128i d = _mm_or_si128(_mm_subs_epu16(p, s), _mm_subs_epu16(s, p));
    const __m128i around = _mm_min_epi16(d, _mm_subs_epi16(period, d));
    return selectBits(_mm_cmplt_epi16(d, period), around, _mm_subs_epi16(d, nearPeriod));
}

// Constants of the distance arithmetic, broadcast.
struct DistanceLanes {
    __m128i periodX, periodY, nearPeriodX, nearPeriodY;
    __m128 weightX, weightY;
    uint32_t metric;
    explicit DistanceLanes(const DistanceSetup& setup)
        : periodX(_mm_set1_epi16(short(setup.periodX))), periodY(_mm_set1_epi16(short(setup.periodY))),
          nearPeriodX(_mm_set1_epi16(short(setup.nearPeriodX))), nearPeriodY(_mm_set1_epi16(short(setup.nearPeriodY))),
          weightX(_mm_set1_ps(setup.weightX)), weightY(_mm_set1_ps(setup.weightY)), metric(setup.metric) {}
};

__m128 absolute(__m128 value) { return _mm_andnot_ps(_mm_set1_ps(-0.0f), value); }

__m128 metricOf(__m128 ax, __m128 ay, uint32_t metric) {
    if (metric == DistanceMetric_Manhattan) {
        const __m128 sum = _mm_add_ps(ax, ay);
        return _mm_mul_ps(sum, sum);
    }
    if (metric == DistanceMetric_Chebyshev) {
        const __m128 larger = _mm_max_ps(ax, ay);
        return _mm_mul_ps(larger, larger);
    }
    return _mm_add_ps(_mm_mul_ps(ax, ax), _mm_mul_ps(ay, ay));
}

// Weighted distances compared as floats.
struct WeightedCompare {
    struct Metric { // lanes 0-3 and 4-7
        __m128 low, high;
    };
    static Metric metric(const DistanceLanes& lanes, const BlockPixels& pixels, const SeedLanes& seeds) {
        const __m128i dx = axisDistance(pixels.x, seeds.x, lanes.periodX, lanes.nearPeriodX);
        const __m128i dy = axisDistance(pixels.y, seeds.y, lanes.periodY, lanes.nearPeriodY);
        const __m128i zero = _mm_setzero_si128();
        const auto weighted = [&](__m128i d, __m128 weight) {
            return Metric{absolute(_mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(d, zero)), weight)),
                                   absolute(_mm_mul_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(d, zero)), weight))};
        };
        const Metric ax = weighted(dx, lanes.weightX), ay = weighted(dy, lanes.weightY);
        return {metricOf(ax.low, ay.low, lanes.metric), metricOf(ax.high, ay.high, lanes.metric)};
    }
    static __m128i less(__m128 a, __m128 b) { return _mm_castps_si128(_mm_cmplt_ps(a, b)); }
    static bool allZero(const Metric& m) {
        const __m128 zero = _mm_setzero_ps();
        return _mm_movemask_ps(_mm_and_ps(_mm_cmpeq_ps(m.low, zero), _mm_cmpeq_ps(m.high, zero))) == 15;
    }
    static __m128 select(__m128i mask, __m128 a, __m128 b) { return selectBits(_mm_castsi128_ps(mask), a, b); }
};

// Equal weights: the same order from the integer distances, without
// rounding, as unsigned 32-bit values.
struct ExactCompare {
    struct Metric { // lanes 0-3 and 4-7
        __m128i low, high;
    };
    static __m128i square(__m128i v) { // v unsigned 16-bit lanes, squares as 32-bit
        return _mm_unpacklo_epi16(_mm_mullo_epi16(v, v), _mm_mulhi_epu16(v, v));
    }
    static __m128i squareHigh(__m128i v) {
        return _mm_unpackhi_epi16(_mm_mullo_epi16(v, v), _mm_mulhi_epu16(v, v));
    }
    static Metric metric(const DistanceLanes& lanes, const BlockPixels& pixels, const SeedLanes& seeds) {
        const __m128i dx = axisDistance(pixels.x, seeds.x, lanes.periodX, lanes.nearPeriodX);
        const __m128i dy = axisDistance(pixels.y, seeds.y, lanes.periodY, lanes.nearPeriodY);
        if (lanes.metric == DistanceMetric_Manhattan) {
            const __m128i sum = _mm_add_epi16(dx, dy);
            return {square(sum), squareHigh(sum)};
        }
        if (lanes.metric == DistanceMetric_Chebyshev) {
            const __m128i larger = _mm_max_epi16(dx, dy);
            return {square(larger), squareHigh(larger)};
        }
        return {_mm_madd_epi16(_mm_unpacklo_epi16(dx, dy), _mm_unpacklo_epi16(dx, dy)),
                _mm_madd_epi16(_mm_unpackhi_epi16(dx, dy), _mm_unpackhi_epi16(dx, dy))};
    }
    static __m128i less(__m128i a, __m128i b) {
        const __m128i bias = _mm_set1_epi32(int(0x80000000u));
        return _mm_cmplt_epi32(_mm_xor_si128(a, bias), _mm_xor_si128(b, bias));
    }
    static bool allZero(const Metric& m) {
        return _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_or_si128(m.low, m.high), _mm_setzero_si128())) == 0xFFFF;
    }
    static __m128i select(__m128i mask, __m128i a, __m128i b) { return selectBits(mask, a, b); }
};

// The best seed of a block's lanes so far and its metric values.
template <class Compare> struct BestSeeds {
    SeedLanes seeds;
    typename Compare::Metric metric;

    BestSeeds(const DistanceLanes& lanes, const BlockPixels& pixels, const SeedLanes& own)
        : seeds(own), metric(Compare::metric(lanes, pixels, own)) {}

    // A candidate replaces the best only when strictly nearer: ties keep the
    // earlier one, the lane's own seed first.
    void offer(const DistanceLanes& lanes, const BlockPixels& pixels, const SeedLanes& candidate) {
        const typename Compare::Metric value = Compare::metric(lanes, pixels, candidate);
        const __m128i nearerLow = Compare::less(value.low, metric.low);
        const __m128i nearerHigh = Compare::less(value.high, metric.high);
        const __m128i nearer = _mm_packs_epi32(nearerLow, nearerHigh);
        seeds.x = selectBits(nearer, candidate.x, seeds.x);
        seeds.y = selectBits(nearer, candidate.y, seeds.y);
        metric.low = Compare::select(nearerLow, value.low, metric.low);
        metric.high = Compare::select(nearerHigh, value.high, metric.high);
    }
};

// The column and row parts of a block and of its neighbours at the pass's
// block offsets, each wrapped.
struct BlockPosition {
    uint32_t x0, y0;
    uint32_t columns[3], rows[3];
    uint32_t tileOffset; // pixel index of the block inside its tile
};

template <class Body> void forEachBlock(const DistanceSetup& setup, const TileCursor& cursor, Body body) {
    BlockPosition block;
    for (uint32_t strip = 0; strip < 4; ++strip) {
        block.x0 = cursor.tileX * 16 + strip * 4;
        const uint32_t column = encodeTileX(block.x0);
        block.columns[0] = (column + setup.columnMinus) & setup.columnMask;
        block.columns[1] = column;
        block.columns[2] = (column + setup.columnPlus) & setup.columnMask;
        for (uint32_t pair = 0; pair < 8; ++pair) {
            block.y0 = cursor.tileY * 16 + pair * 2;
            const uint32_t row = encodeTileY(block.y0, setup.log2Width);
            block.rows[0] = (row + setup.rowMinus) & setup.rowMask;
            block.rows[1] = row;
            block.rows[2] = (row + setup.rowPlus) & setup.rowMask;
            block.tileOffset = strip * 64 + pair * 8;
            body(block);
        }
    }
}

const uint8_t* pixelsOf(const TiledImage& image) { return static_cast<const uint8_t*>(image.pixels); }

// --- seed pass ---

// Lanes (as 16-bit masks) whose grey value marks a seed.
__m128i insideLanes(const uint8_t* grey, uint32_t index, bool floatInput) {
    if (floatInput) {
        const float* at = reinterpret_cast<const float*>(grey) + index;
        const __m128 half = _mm_set1_ps(0.5f);
        return _mm_packs_epi32(_mm_castps_si128(_mm_cmplt_ps(half, _mm_loadu_ps(at))),
                               _mm_castps_si128(_mm_cmplt_ps(half, _mm_loadu_ps(at + 4))));
    }
    const __m128i bit14 = _mm_set1_epi16(0x4000);
    return _mm_cmpeq_epi16(_mm_and_si128(loadBytes(grey + uint64_t(index) * 2), bit14), bit14);
}

void seedTile(const DistanceSetup& setup, const ImageJob& job, const TileCursor& cursor) {
    const uint8_t* grey = pixelsOf(*job.inputs[0]);
    const bool floatInput = formatCode(job.inputs[0]->format) == ImageFormat_L32F;
    const uint32_t halfWidth = (setup.xMask + 1) / 2, halfHeight = (setup.yMask + 1) / 2;
    const uint32_t columnHalf = encodeTileX(halfWidth);
    const uint32_t rowHalf = encodeTileY(halfHeight, setup.log2Width) | encodeTileX(setup.xMask);
    const __m128i xMask = _mm_set1_epi16(short(setup.xMask)), yMask = _mm_set1_epi16(short(setup.yMask));
    const __m128i marker = _mm_set1_epi16(short(kNoSeed));
    for (uint32_t strip = 0; strip < 4; ++strip) {
        const uint32_t x0 = cursor.tileX * 16 + strip * 4;
        const uint32_t column = encodeTileX(x0), across = (column + columnHalf) & setup.columnMask;
        for (uint32_t pair = 0; pair < 8; ++pair) {
            const uint32_t y0 = cursor.tileY * 16 + pair * 2;
            const uint32_t row = encodeTileY(y0, setup.log2Width), down = (row + rowHalf) & setup.rowMask;
            const BlockPixels own = blockPixels(x0, y0);
            const __m128i acrossX = _mm_and_si128(_mm_add_epi16(own.x, _mm_set1_epi16(short(halfWidth))), xMask);
            const __m128i downY = _mm_and_si128(_mm_add_epi16(own.y, _mm_set1_epi16(short(halfHeight))), yMask);
            const __m128i inside = insideLanes(grey, column | row, floatInput);
            const __m128i right = insideLanes(grey, across | row, floatInput); // P1
            const __m128i below = insideLanes(grey, column | down, floatInput); // P2
            const __m128i diagonal = insideLanes(grey, across | down, floatInput); // P3
            // The fixed preference, applied from the last choice to the first.
            __m128i x = selectBits(diagonal, acrossX, marker), y = selectBits(diagonal, downY, marker);
            const auto prefer = [&](__m128i mask, __m128i px, __m128i py) {
                x = selectBits(mask, px, x);
                y = selectBits(mask, py, y);
            };
            if (setup.seedFromXFirst) {
                prefer(below, own.x, downY);
                prefer(right, acrossX, own.y);
            } else {
                prefer(right, acrossX, own.y);
                prefer(below, own.x, downY);
            }
            prefer(inside, own.x, own.y);
            uint8_t* out = cursor.outputTile + (strip * 64 + pair * 8) * 4;
            storeBytes(out, x);
            storeBytes(out + 16, y);
        }
    }
}

// --- step passes ---

template <class Compare>
void stepBlock(const DistanceLanes& lanes, const DistanceSetup& setup, const uint8_t* seeds, const BlockPosition& block,
               uint8_t* out) {
    BlockNeighbourhood around(seeds, block.columns, block.rows);
    const BlockPixels pixels = blockPixels(block.x0, block.y0);
    BestSeeds<Compare> best(lanes, pixels, around.at(0, 0));
    if (!Compare::allZero(best.metric)) {
        if (setup.offsetX >= 4) {
            static constexpr int kOffsets[8][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {-1, -1}, {1, -1}, {-1, 1}};
            for (const auto& offset : kOffsets) best.offer(lanes, pixels, around.at(offset[1], offset[0]));
        } else {
            best.offer(lanes, pixels, lanesRight2(around.at(0, 0), around.at(0, 1)));  // (+2, 0)
            best.offer(lanes, pixels, lanesLeft2(around.at(0, -1), around.at(0, 0)));  // (-2, 0)
            best.offer(lanes, pixels, around.at(1, 0));                                // (0, +2)
            best.offer(lanes, pixels, lanesLeft2(around.at(1, -1), around.at(1, 0)));  // (-2, +2)
            best.offer(lanes, pixels, lanesRight2(around.at(1, 0), around.at(1, 1)));  // (+2, +2)
            best.offer(lanes, pixels, around.at(-1, 0));                               // (0, -2)
            best.offer(lanes, pixels, lanesLeft2(around.at(-1, -1), around.at(-1, 0))); // (-2, -2)
            best.offer(lanes, pixels, lanesRight2(around.at(-1, 0), around.at(-1, 1))); // (+2, -2)
        }
    }
    storeBytes(out, best.seeds.x);
    storeBytes(out + 16, best.seeds.y);
}

void stepTile(const DistanceSetup& setup, const ImageJob& job, const TileCursor& cursor) {
    const DistanceLanes lanes(setup);
    const uint8_t* seeds = pixelsOf(*job.inputs[0]);
    forEachBlock(setup, cursor, [&](const BlockPosition& block) {
        uint8_t* out = cursor.outputTile + block.tileOffset * 4;
        if (setup.exactCompare) {
            stepBlock<ExactCompare>(lanes, setup, seeds, block, out);
        } else {
            stepBlock<WeightedCompare>(lanes, setup, seeds, block, out);
        }
    });
}

// --- output passes ---

// The final one-pixel jump of a block: its best seeds and their falloff
// f = max(32767.5 - sqrt(max(m, 0)) s, 0), lanes 0-3 and 4-7.
struct FinalSeeds {
    BlockPixels pixels;
    SeedLanes seeds;
    __m128 falloff[2];
};

FinalSeeds finalSeeds(const DistanceLanes& lanes, const DistanceSetup& setup, const uint8_t* seeds,
                      const BlockPosition& block) {
    BlockNeighbourhood around(seeds, block.columns, block.rows);
    const BlockPixels pixels = blockPixels(block.x0, block.y0);
    BestSeeds<WeightedCompare> best(lanes, pixels, around.at(0, 0));
    if (!WeightedCompare::allZero(best.metric)) {
        const SeedLanes& centre = around.at(0, 0);
        const SeedLanes down = lanesBetweenRows(centre, around.at(1, 0));
        const SeedLanes up = lanesBetweenRows(around.at(-1, 0), centre);
        best.offer(lanes, pixels, lanesRight1(centre, around.at(0, 1)));  // (+1, 0)
        best.offer(lanes, pixels, lanesLeft1(around.at(0, -1), centre));  // (-1, 0)
        best.offer(lanes, pixels, down);                                  // (0, +1)
        best.offer(lanes, pixels, up);                                    // (0, -1)
        best.offer(lanes, pixels, lanesRight1(down, lanesBetweenRows(around.at(0, 1), around.at(1, 1)))); // (+1, +1)
        best.offer(lanes, pixels, lanesLeft1(lanesBetweenRows(around.at(-1, -1), around.at(0, -1)), up)); // (-1, -1)
        best.offer(lanes, pixels, lanesRight1(up, lanesBetweenRows(around.at(-1, 1), around.at(0, 1))));  // (+1, -1)
        best.offer(lanes, pixels, lanesLeft1(lanesBetweenRows(around.at(0, -1), around.at(1, -1)), down)); // (-1, +1)
    }
    const __m128 scale = _mm_set1_ps(setup.falloffScale), top = _mm_set1_ps(32767.5f), zero = _mm_setzero_ps();
    FinalSeeds result{pixels, best.seeds, {}};
    const __m128 metric[2] = {best.metric.low, best.metric.high};
    for (int half = 0; half < 2; ++half) {
        const __m128 distance = _mm_sqrt_ps(_mm_max_ps(metric[half], zero));
        result.falloff[half] = _mm_max_ps(_mm_sub_ps(top, _mm_mul_ps(distance, scale)), zero);
    }
    return result;
}

constexpr float kInverseFullScale = 1.0f / 32767.0f;

// trunc(f) of the eight lanes, at most 32767, as 16-bit lanes.
__m128i falloffQ15(const FinalSeeds& final) {
    const __m128 full = _mm_set1_ps(32767.0f);
    return _mm_packs_epi32(_mm_cvttps_epi32(_mm_min_ps(final.falloff[0], full)),
                           _mm_cvttps_epi32(_mm_min_ps(final.falloff[1], full)));
}

// Output pass kernels: the final seeds of every block handed to a writer
// of the node image's format.
template <class Writer> void outputTile(const DistanceSetup& setup, const ImageJob& job, const TileCursor& cursor) {
    const DistanceLanes lanes(setup);
    const uint8_t* seeds = pixelsOf(*job.inputs[0]);
    const Writer writer(setup, job);
    forEachBlock(setup, cursor, [&](const BlockPosition& block) {
        writer.write(finalSeeds(lanes, setup, seeds, block), cursor.outputTile, block.tileOffset);
    });
}

struct GreyL16Writer {
    GreyL16Writer(const DistanceSetup&, const ImageJob&) {}
    void write(const FinalSeeds& final, uint8_t* tile, uint32_t offset) const {
        storeBytes(tile + offset * 2, falloffQ15(final));
    }
};

struct GreyL32FWriter {
    GreyL32FWriter(const DistanceSetup&, const ImageJob&) {}
    void write(const FinalSeeds& final, uint8_t* tile, uint32_t offset) const {
        float* out = reinterpret_cast<float*>(tile) + offset;
        _mm_storeu_ps(out, _mm_mul_ps(final.falloff[0], _mm_set1_ps(kInverseFullScale)));
        _mm_storeu_ps(out + 4, _mm_mul_ps(final.falloff[1], _mm_set1_ps(kInverseFullScale)));
    }
};

// The colour kernels sample the colour input at each lane's best seed, or
// at the lane's own pixel where the falloff is 0 or the best is still the
// no-seed marker (which lies outside the image).
struct ColourSamples {
    const uint8_t* pixels;
    uint32_t log2Width;
    __m128i xMask, yMask;
    bool fade;
    ColourSamples(const DistanceSetup& setup, const ImageJob& job)
        : pixels(pixelsOf(*job.inputs[1])), log2Width(setup.log2Width), xMask(_mm_set1_epi16(short(setup.xMask))),
          yMask(_mm_set1_epi16(short(setup.yMask))), fade(setup.keepMask == 0) {}

    // The pixel index of every lane's sample.
    void indexes(const FinalSeeds& final, uint32_t (&index)[8]) const {
        const __m128 zero = _mm_setzero_ps();
        const __m128i noFalloff = _mm_packs_epi32(_mm_castps_si128(_mm_cmpeq_ps(final.falloff[0], zero)),
                                                  _mm_castps_si128(_mm_cmpeq_ps(final.falloff[1], zero)));
        // Unsigned: a coordinate beyond the mask, whatever its top bit, is
        // outside the image.
        const __m128i beyond = _mm_or_si128(_mm_subs_epu16(final.seeds.x, xMask), _mm_subs_epu16(final.seeds.y, yMask));
        const __m128i own = _mm_or_si128(noFalloff, _mm_xor_si128(_mm_cmpeq_epi16(beyond, _mm_setzero_si128()),
                                                                  _mm_set1_epi16(-1)));
        alignas(16) uint16_t x[8], y[8];
        _mm_store_si128(reinterpret_cast<__m128i*>(x), selectBits(own, final.pixels.x, final.seeds.x));
        _mm_store_si128(reinterpret_cast<__m128i*>(y), selectBits(own, final.pixels.y, final.seeds.y));
        for (int lane = 0; lane < 8; ++lane) index[lane] = encodeTileX(x[lane]) | encodeTileY(y[lane], log2Width);
    }
    template <class T> T read(uint32_t index) const {
        T value;
        std::memcpy(&value, pixels + uint64_t(index) * sizeof(T), sizeof(T));
        return value;
    }
};

struct ColourL16Writer : ColourSamples {
    __m128i keep;
    ColourL16Writer(const DistanceSetup& setup, const ImageJob& job)
        : ColourSamples(setup, job), keep(_mm_set1_epi16(short(setup.keepMask))) {}
    void write(const FinalSeeds& final, uint8_t* tile, uint32_t offset) const {
        uint32_t index[8];
        indexes(final, index);
        alignas(16) uint16_t value[8];
        for (int lane = 0; lane < 8; ++lane) value[lane] = read<uint16_t>(index[lane]);
        const __m128i factor = _mm_or_si128(falloffQ15(final), keep);
        const __m128i q = _mm_mulhi_epu16(factor, _mm_load_si128(reinterpret_cast<const __m128i*>(value)));
        storeBytes(tile + offset * 2, _mm_or_si128(_mm_slli_epi16(q, 1), _mm_srli_epi16(q, 14)));
    }
};

struct ColourL32FWriter : ColourSamples {
    using ColourSamples::ColourSamples;
    void write(const FinalSeeds& final, uint8_t* tile, uint32_t offset) const {
        uint32_t index[8];
        indexes(final, index);
        float* out = reinterpret_cast<float*>(tile) + offset;
        for (int half = 0; half < 2; ++half) {
            __m128 value = _mm_setr_ps(read<float>(index[4 * half]), read<float>(index[4 * half + 1]),
                                       read<float>(index[4 * half + 2]), read<float>(index[4 * half + 3]));
            if (fade)
                value = _mm_mul_ps(_mm_mul_ps(final.falloff[half], value), _mm_set1_ps(kInverseFullScale));
            _mm_storeu_ps(out + 4 * half, value);
        }
    }
};

struct ColourRgba8Writer : ColourSamples {
    __m128i keep;
    ColourRgba8Writer(const DistanceSetup& setup, const ImageJob& job)
        : ColourSamples(setup, job), keep(_mm_set1_epi16(short(setup.keepMask))) {}
    // Alpha bytes of four pixels scaled by their falloff words (16-bit lanes
    // 0-3): ((((F << 1) x (a << 8)) >> 16) + 128) >> 8.
    static __m128i fadeAlpha(__m128i pixels, __m128i factor) {
        const __m128i alpha = _mm_srli_epi32(pixels, 24);
        const __m128i alpha16 = _mm_slli_epi16(_mm_packs_epi32(alpha, alpha), 8);
        const __m128i product = _mm_mulhi_epu16(_mm_slli_epi16(factor, 1), alpha16);
        const __m128i faded = _mm_srli_epi16(_mm_add_epi16(product, _mm_set1_epi16(128)), 8);
        const __m128i faded32 = _mm_unpacklo_epi16(faded, _mm_setzero_si128());
        return _mm_or_si128(_mm_and_si128(pixels, _mm_set1_epi32(0x00FFFFFF)), _mm_slli_epi32(faded32, 24));
    }
    void write(const FinalSeeds& final, uint8_t* tile, uint32_t offset) const {
        uint32_t index[8];
        indexes(final, index);
        const __m128i factor = _mm_or_si128(falloffQ15(final), keep);
        uint8_t* out = tile + offset * 4;
        for (int half = 0; half < 2; ++half) {
            const __m128i pixels =
                _mm_setr_epi32(int(read<uint32_t>(index[4 * half])), int(read<uint32_t>(index[4 * half + 1])),
                               int(read<uint32_t>(index[4 * half + 2])), int(read<uint32_t>(index[4 * half + 3])));
            const __m128i halfFactor = half == 0 ? factor : _mm_unpackhi_epi64(factor, factor);
            storeBytes(out + 16 * half, fadeAlpha(pixels, halfFactor));
        }
    }
};

struct ColourRgba32FWriter : ColourSamples {
    using ColourSamples::ColourSamples;
    void write(const FinalSeeds& final, uint8_t* tile, uint32_t offset) const {
        uint32_t index[8];
        indexes(final, index);
        float* out = reinterpret_cast<float*>(tile) + uint64_t(offset) * 4;
        alignas(16) float falloff[8];
        _mm_store_ps(falloff, final.falloff[0]);
        _mm_store_ps(falloff + 4, final.falloff[1]);
        for (int lane = 0; lane < 8; ++lane) {
            __m128 pixel = _mm_loadu_ps(reinterpret_cast<const float*>(pixels) + uint64_t(index[lane]) * 4);
            if (fade) {
                const __m128 alpha = _mm_mul_ps(_mm_mul_ps(_mm_set1_ps(falloff[lane]), pixel),
                                                _mm_set1_ps(kInverseFullScale));
                const __m128 alphaLane = _mm_castsi128_ps(_mm_setr_epi32(0, 0, 0, -1));
                pixel = selectBits(alphaLane, alpha, pixel);
            }
            _mm_storeu_ps(out + 4 * lane, pixel);
        }
    }
};

// --- the kernel entries ---

// What each slot reads and writes: output code, input 1 code (0: L16 or
// L32F), input 2 code (ImageFormat_Empty: none).
struct DistanceSlotImages {
    uint32_t output, input1, input2;
};
constexpr uint32_t kGreyInput = 0;
constexpr DistanceSlotImages kSlotImages[8] = {
    {ImageFormat_Rgba8, kGreyInput, ImageFormat_Empty},         {ImageFormat_Rgba8, ImageFormat_Rgba8, ImageFormat_Empty},
    {ImageFormat_L16, ImageFormat_Rgba8, ImageFormat_Empty},    {ImageFormat_L32F, ImageFormat_Rgba8, ImageFormat_Empty},
    {ImageFormat_L16, ImageFormat_Rgba8, ImageFormat_L16},      {ImageFormat_L32F, ImageFormat_Rgba8, ImageFormat_L32F},
    {ImageFormat_Rgba8, ImageFormat_Rgba8, ImageFormat_Rgba8}, {ImageFormat_Rgba32F, ImageFormat_Rgba8, ImageFormat_Rgba32F},
};

bool distanceJobFits(const ImageJob& job) {
    const uint32_t slot = job.kernelId & 0xFF;
    if (slot >= 8) return false;
    const DistanceSlotImages& images = kSlotImages[slot];
    // 16-bit lane coordinates, with the no-seed marker outside every image:
    // at most 16384 pixels a side.
    if (!isTiledImage(*job.output, images.output)) return false;
    const bool input1 = images.input1 == kGreyInput ? isOutputSized(job, *job.inputs[0], ImageFormat_L16) ||
                                                         isOutputSized(job, *job.inputs[0], ImageFormat_L32F)
                                                   : isOutputSized(job, *job.inputs[0], images.input1);
    return input1 && (images.input2 == ImageFormat_Empty || isOutputSized(job, *job.inputs[1], images.input2));
}

void setupDistanceJob(ImageJob& job) {
    DistanceSetup setup = makeDistanceSetup(job.params, job.output->log2Width, job.output->log2Height);
    setup.fits = distanceJobFits(job) ? 1 : 0;
    std::memcpy(&job.params[kDistanceSetupWord], &setup, sizeof setup);
}

template <void (*Tile)(const DistanceSetup&, const ImageJob&, const TileCursor&)>
void distanceKernel(TileCursor* cursor) {
    ImageJob& job = *cursor->job;
    if (cursor->phase & TilePhase_Setup) setupDistanceJob(job);
    if ((cursor->phase & TilePhase_Tile) == 0 || cursor->outputTile == nullptr) return;
    const DistanceSetup setup = loadDistanceSetup(job);
    if (setup.fits == 0) {
        clearOutputTile(*cursor);
        return;
    }
    Tile(setup, job, *cursor);
}

} // namespace

void distanceSeedKernel(TileCursor* cursor) { distanceKernel<seedTile>(cursor); }
void distanceStepKernel(TileCursor* cursor) { distanceKernel<stepTile>(cursor); }
void distanceOutputL16Kernel(TileCursor* cursor) { distanceKernel<outputTile<GreyL16Writer>>(cursor); }
void distanceOutputL32FKernel(TileCursor* cursor) { distanceKernel<outputTile<GreyL32FWriter>>(cursor); }
void distanceColorKernelL16(TileCursor* cursor) { distanceKernel<outputTile<ColourL16Writer>>(cursor); }
void distanceColorKernelL32F(TileCursor* cursor) { distanceKernel<outputTile<ColourL32FWriter>>(cursor); }
void distanceColorKernelRgba8(TileCursor* cursor) { distanceKernel<outputTile<ColourRgba8Writer>>(cursor); }
void distanceColorKernelRgba32F(TileCursor* cursor) { distanceKernel<outputTile<ColourRgba32FWriter>>(cursor); }

void registerDistanceFieldKernels(uint32_t features) {
    if ((features & kFeatureSse2) == 0) {
        fillImageKernelKind(ImageKernelKind_DistanceField, noopImageKernel);
        return;
    }
    setImageKernelGroup(ImageKernelKind_DistanceField, 0,
                        {distanceSeedKernel, distanceStepKernel, distanceOutputL16Kernel, distanceOutputL32FKernel});
    setImageKernelGroup(ImageKernelKind_DistanceField, 4,
                        {distanceColorKernelL16, distanceColorKernelL32F, distanceColorKernelRgba8,
                         distanceColorKernelRgba32F});
    // Measured (bench_tile_costs, one worker, whole nodes of 256 x 256 on
    // sparse seeds, time of a pass over its output tiles): a seed pass tile
    // costs about 0.9 cast tiles, a step pass tile 7 to 14 (9 the middle
    // figure), an output pass tile 17 (L16) and 11 (L32F), a colour output
    // tile 18, 13, 16 and 12 (L16, L32F, Rgba8, Rgba32F).
    setImageKernelGroupTileCosts(ImageKernelKind_DistanceField, 0, {1, 9, 17, 11});
    setImageKernelGroupTileCosts(ImageKernelKind_DistanceField, 4, {18, 13, 16, 12});
}

} // namespace korvalith::engine
