// Kind 7: gradient maps from a grey input (L16 for integer outputs, L32F
// for float outputs) through a 1024-entry table, a 32768-entry step table
// or a key list; and the plain grey-to-colour expansion of slot 8.
#include "engine/cpu/kernel_tables.h"
#include "engine/cpu/kernels/colour/point_tiles.h"
#include "engine/cpu/kernels/colour/table_lookup.h"

#include <bit>
#include <cstring>

namespace korvalith::engine {

namespace {

using namespace sse2;

template <class T> const T* tableOf(const ImageJob& job, uint32_t entries) {
    return reinterpret_cast<const T*>(imageMemory(*job.inputs[2], uint64_t(entries) * sizeof(T)));
}

// A job reading a table of `entries` entries of T from input 3.
template <class T> auto tableJobFits(uint32_t inputCode, uint32_t outputCode, uint32_t entries) {
    return [=](const ImageJob& job) {
        return pointJobFits(job, inputCode, outputCode) && tableOf<T>(job, entries) != nullptr;
    };
}

// out[i] = table[min(x, 0x7FFF) >> Shift] for the 256 pixels of a tile.
template <class Entry, int Shift> void lookupQ15Tile(const TileCursor& cursor, const Entry* table) {
    const auto* in = reinterpret_cast<const uint16_t*>(cursor.inputTiles[0]);
    auto* out = reinterpret_cast<Entry*>(cursor.outputTile);
    for (uint32_t i = 0; i < kTilePixels; i += 8) {
        alignas(16) uint16_t indexes[8];
        storeBytes(indexes, q15Indexes<Shift>(loadBytes(in + i)));
        for (uint32_t k = 0; k < 8; ++k) out[i + k] = table[indexes[k]];
    }
}

template <class Entry, int Shift, uint32_t OutputCode, uint32_t Entries> void lookupQ15Kernel(TileCursor* cursor) {
    if (!beginPointTile(cursor, tableJobFits<Entry>(ImageFormat_L16, OutputCode, Entries))) return;
    lookupQ15Tile<Entry, Shift>(*cursor, tableOf<Entry>(*cursor->job, Entries));
}

// The repeating sampler's scale and offset (the clamped one reads neither).
struct FloatLookup {
    __m128 scale, offset;
    explicit FloatLookup(const ImageJob& job)
        : scale(_mm_set1_ps(job.paramFloat(LookupParam_Scale))),
          offset(_mm_set1_ps(job.paramFloat(LookupParam_Offset))) {}
};

template <bool Repeat> void gradientGreyFloatLoop(const TileCursor& cursor, const float* table) {
    const FloatLookup lookup(*cursor.job);
    const auto* in = reinterpret_cast<const float*>(cursor.inputTiles[0]);
    auto* out = reinterpret_cast<float*>(cursor.outputTile);
    for (uint32_t i = 0; i < kTilePixels; i += 4) {
        const TablePositions at = tablePositionsOf<Repeat>(_mm_loadu_ps(in + i), lookup.scale, lookup.offset);
        _mm_storeu_ps(out + i, lerpTableFloats(table, at));
    }
}

void gradientGreyFloatTile(const TileCursor& cursor, const float* table) {
    const bool repeat = cursor.job->params[LookupParam_Repeat] != 0;
    (repeat ? gradientGreyFloatLoop<true> : gradientGreyFloatLoop<false>)(cursor, table);
}

// Pixel k of four: its entry at and its next entry at `next` floats on,
// blended by lane k of the weights.
template <int K> void blendEntries(float* out, const float* entry, ptrdiff_t next, __m128 weights) {
    const __m128 weight = _mm_shuffle_ps(weights, weights, _MM_SHUFFLE(K, K, K, K));
    _mm_storeu_ps(out + 4 * K, lerpFloat(_mm_loadu_ps(entry), _mm_loadu_ps(entry + next), weight));
}

// Whole four-float entries blended per pixel; where no lane is at the last
// entry, each next entry is the one after it.
template <bool Repeat> void gradientColourFloatLoop(const TileCursor& cursor, const float* table) {
    const FloatLookup lookup(*cursor.job);
    const auto* in = reinterpret_cast<const float*>(cursor.inputTiles[0]);
    auto* out = reinterpret_cast<float*>(cursor.outputTile);
    for (uint32_t i = 0; i < kTilePixels; i += 4, out += 16) {
        const TablePositions at = tablePositionsOf<Repeat>(_mm_loadu_ps(in + i), lookup.scale, lookup.offset);
        const LaneIndexes entries(_mm_slli_epi32(at.entry, 2));
        ptrdiff_t next[4] = {4, 4, 4, 4};
        if (anyLastEntry(at.entry)) {
            const LaneIndexes nexts(_mm_slli_epi32(at.next, 2));
            for (uint32_t k = 0; k < 4; ++k) next[k] = ptrdiff_t(nexts.lane[k]) - ptrdiff_t(entries.lane[k]);
        }
        blendEntries<0>(out, table + entries.lane[0], next[0], at.weight);
        blendEntries<1>(out, table + entries.lane[1], next[1], at.weight);
        blendEntries<2>(out, table + entries.lane[2], next[2], at.weight);
        blendEntries<3>(out, table + entries.lane[3], next[3], at.weight);
    }
}

void gradientColourFloatTile(const TileCursor& cursor, const float* table) {
    const bool repeat = cursor.job->params[LookupParam_Repeat] != 0;
    (repeat ? gradientColourFloatLoop<true> : gradientColourFloatLoop<false>)(cursor, table);
}

// --- key search ---

const float* keyList(const ImageJob& job) {
    return reinterpret_cast<const float*>(uint64_t(job.params[KeySearchParam_Keys]) |
                                          uint64_t(job.params[KeySearchParam_Keys + 1]) << 32);
}

bool positionsNeverFall(const float* keys, uint32_t stride, uint32_t count) {
    for (uint32_t k = 1; k < count; ++k) {
        const float position = keys[uint64_t(k) * stride];
        if (position != position) return false;
        if (k > 1 && !(position >= keys[uint64_t(k - 1) * stride])) return false;
    }
    return true;
}

// The key the walk from key 0 ends on: it steps while the next position is
// not above v (NaN positions and a NaN v step on). On positions that never
// fall that is the last key whose position is not above v, found by
// halving.
uint32_t searchKeys(const float* keys, uint32_t stride, uint32_t count, bool sorted, float v) {
    if (!sorted) {
        uint32_t k = 0;
        while (k + 1 < count && !(v < keys[uint64_t(k + 1) * stride])) ++k;
        return k;
    }
    uint32_t low = 0, high = count - 1;
    while (low < high) {
        const uint32_t middle = (low + high + 1) / 2;
        if (!(v < keys[uint64_t(middle) * stride]))
            low = middle;
        else
            high = middle - 1;
    }
    return low;
}

template <uint32_t Channels> void keySearchKernel(TileCursor* cursor) {
    constexpr uint32_t stride = 1 + Channels;
    constexpr uint32_t outputCode = Channels == 1 ? ImageFormat_L32F : ImageFormat_Rgba32F;
    ImageJob& job = *cursor->job;
    const bool setup = (cursor->phase & TilePhase_Setup) != 0;
    const auto fits = [](const ImageJob& fitting) {
        return pointJobFits(fitting, ImageFormat_L32F, outputCode) && fitting.params[KeySearchParam_KeyCount] != 0 &&
               keyList(fitting) != nullptr;
    };
    if (setup && fits(job))
        job.params[KeySearchWork_Sorted] =
            positionsNeverFall(keyList(job), stride, job.params[KeySearchParam_KeyCount]);
    if (!beginPointTile(cursor, fits)) return;
    const float* keys = keyList(job);
    const uint32_t count = job.params[KeySearchParam_KeyCount];
    const bool sorted = job.params[KeySearchWork_Sorted] != 0;
    const bool repeat = job.params[KeySearchParam_Repeat] != 0;
    const auto* in = reinterpret_cast<const float*>(cursor->inputTiles[0]);
    auto* out = reinterpret_cast<float*>(cursor->outputTile);
    for (uint32_t i = 0; i < kTilePixels; i += 4) {
        __m128 v = _mm_loadu_ps(in + i);
        if (repeat) v = _mm_sub_ps(v, floorFloats<Lanes128>(v));
        alignas(16) float values[4];
        _mm_store_ps(values, v);
        for (uint32_t k = 0; k < 4; ++k) {
            const float* key = keys + uint64_t(searchKeys(keys, stride, count, sorted, values[k])) * stride;
            std::memcpy(out + (i + k) * Channels, key + 1, Channels * sizeof(float));
        }
    }
}

// g = min(x, 0x7FFF) >> 7 into R, G and B, alpha 255.
__m128i greyToRgba8(__m128i greyLanes32) {
    const __m128i twice = _mm_or_si128(greyLanes32, _mm_slli_epi32(greyLanes32, 8));
    return _mm_or_si128(_mm_or_si128(twice, _mm_slli_epi32(greyLanes32, 16)), _mm_set1_epi32(int(0xFF000000u)));
}

} // namespace

void gradientMapKernelL16(TileCursor* cursor) {
    lookupQ15Kernel<uint16_t, 5, ImageFormat_L16, kLookupTableEntries>(cursor);
}

void gradientMapKernelRgba8(TileCursor* cursor) {
    lookupQ15Kernel<uint32_t, 5, ImageFormat_Rgba8, kLookupTableEntries>(cursor);
}

void gradientMapFullKernelL16(TileCursor* cursor) {
    lookupQ15Kernel<uint16_t, 0, ImageFormat_L16, kStepTableEntries>(cursor);
}

void gradientMapFullKernelRgba8(TileCursor* cursor) {
    lookupQ15Kernel<uint32_t, 0, ImageFormat_Rgba8, kStepTableEntries>(cursor);
}

void gradientMapKernelL32F(TileCursor* cursor) {
    if (!beginPointTile(cursor, tableJobFits<float>(ImageFormat_L32F, ImageFormat_L32F, kLookupTableEntries))) return;
    gradientGreyFloatTile(*cursor, tableOf<float>(*cursor->job, kLookupTableEntries));
}

void gradientMapKernelRgba32F(TileCursor* cursor) {
    if (!beginPointTile(cursor, tableJobFits<float>(ImageFormat_L32F, ImageFormat_Rgba32F, 4 * kLookupTableEntries)))
        return;
    gradientColourFloatTile(*cursor, tableOf<float>(*cursor->job, 4 * kLookupTableEntries));
}

void gradientMapFullKernelL32F(TileCursor* cursor) { keySearchKernel<1>(cursor); }
void gradientMapFullKernelRgba32F(TileCursor* cursor) { keySearchKernel<4>(cursor); }

void expandGreyKernel(TileCursor* cursor) {
    const auto fits = [](const ImageJob& job) { return pointJobFits(job, ImageFormat_L16, ImageFormat_Rgba8); };
    if (!beginPointTile(cursor, fits)) return;
    const uint8_t* in = cursor->inputTiles[0];
    uint8_t* out = cursor->outputTile;
    for (uint32_t i = 0; i < kTilePixels; i += 8) {
        const __m128i grey = q15Indexes<7>(loadBytes(in + 2 * i));
        storeBytes(out + 4 * i, greyToRgba8(_mm_unpacklo_epi16(grey, _mm_setzero_si128())));
        storeBytes(out + 4 * i + 16, greyToRgba8(_mm_unpackhi_epi16(grey, _mm_setzero_si128())));
    }
}

void registerGradientMapKernels(uint32_t features) {
    // Each slot is written once with its final kernel: other contexts may be
    // creating jobs from the table meanwhile.
    if ((features & kFeatureSse2) == 0) {
        fillImageKernelKind(ImageKernelKind_GradientMap, noopImageKernel);
        return;
    }
    setImageKernelGroup(
        ImageKernelKind_GradientMap, 0,
        {gradientMapKernelL16, gradientMapKernelL32F, gradientMapKernelRgba8, gradientMapKernelRgba32F});
    setImageKernelGroup(ImageKernelKind_GradientMap, 4,
                        {gradientMapFullKernelL16, gradientMapFullKernelL32F, gradientMapFullKernelRgba8,
                         gradientMapFullKernelRgba32F});
    setImageKernel(ImageKernelKind_GradientMap, 8, expandGreyKernel);
    // Measured (bench_tile_costs, one worker, 256 x 256): a gradient map
    // tile through a 1024-entry table costs about 0.7, 2.5, 0.7 and 2.7
    // cast tiles (L16, L32F, Rgba8, Rgba32F), a stepped Rgba8 one 0.9.
    setImageKernelGroupTileCosts(ImageKernelKind_GradientMap, 0, {1, 2, 1, 3});
}

} // namespace korvalith::engine
