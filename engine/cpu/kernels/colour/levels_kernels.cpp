#include "engine/cpu/kernels/colour/levels_kernels.h"

#include "engine/cpu/kernel_tables.h"
#include "engine/cpu/kernels/blend_simd.h"
#include "engine/cpu/kernels/colour/group_steps.h"
#include "engine/cpu/kernels/colour/point_tiles.h"
#include "engine/cpu/kernels/colour/vector_lanes.h"
#include "engine/cpu/kernels/scalar_lane_ops.h"
#include "engine/cpu/sse2_ops.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>

// 256-bit lane values pass only between functions inlined into code built
// for AVX2 (vector_lanes.h): the warning about their ABI elsewhere does not
// apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace korvalith::engine {

namespace {

using namespace sse2;

constexpr uint32_t kFormatOfSlot[9] = {ImageFormat_L16,     ImageFormat_L32F,    ImageFormat_Rgba8,
                                       ImageFormat_Rgba32F, ImageFormat_L16,     ImageFormat_L32F,
                                       ImageFormat_Rgba8,   ImageFormat_Rgba32F, ImageFormat_L16};

LevelsKernelParams paramsOf(const ImageJob& job) {
    LevelsKernelParams params;
    std::memcpy(&params, job.inputs[2]->pixels, sizeof params);
    return params;
}

uint8_t* tableOf(const ImageJob& job, uint32_t bytes) {
    return const_cast<uint8_t*>(imageMemory(*job.inputs[1], bytes));
}

uint32_t tableBytesOf(uint32_t slot) {
    return slot == 0 ? kLevelsTableBytesL16 : slot == 2 ? kLevelsTableBytesRgba8 : 0;
}

bool levelsJobFits(const ImageJob& job) {
    const uint32_t slot = job.kernelId & 0xFF;
    if (slot > 8 || !pointJobFits(job, kFormatOfSlot[slot], kFormatOfSlot[slot])) return false;
    if (imageMemory(*job.inputs[2], sizeof(LevelsKernelParams)) == nullptr) return false;
    return tableBytesOf(slot) == 0 || tableOf(job, tableBytesOf(slot)) != nullptr;
}

// The setup phase's constants, kept in the job's parameter words.
template <class Work> void storeWork(ImageJob& job, const Work& work) {
    static_assert(sizeof(Work) <= 4 * (kPointJobFitsWord));
    std::memcpy(job.params, &work, sizeof work);
}
template <class Work> Work workOf(const ImageJob& job) {
    Work work;
    std::memcpy(&work, job.params, sizeof work);
    return work;
}

// Runs the slot's setup (when the job fits) and the shared prologue.
template <class Setup> bool levelsTile(TileCursor* cursor, Setup setup) {
    if ((cursor->phase & TilePhase_Setup) && levelsJobFits(*cursor->job)) setup(*cursor->job);
    return beginPointTile(cursor, levelsJobFits);
}

__m128 clampUnit(__m128 value) { return _mm_min_ps(_mm_max_ps(value, _mm_setzero_ps()), _mm_set1_ps(1.0f)); }

// --- the vector power approximation ---

// The power's dependency chain is about 30 operations long, far more than
// the processor's window holds for a few vectors written one after the
// other: the loops carry a group of kGroup vectors, and each step below
// runs over the whole group before the next (group_steps.h). The steps are
// written once over FloatLanes (vector_lanes.h): 4 lanes a vector in the
// SSE2 kernels, 8 in their AVX2 forms, the same bits in both.
constexpr int kGroup = 8;
template <class Lanes> using Group = typename Lanes::Floats[kGroup];

// Horner steps over a group: every vector of `terms` starts at the leading
// coefficient, then terms x x + c per coefficient (x - c is x + (-c)).
template <class Lanes> [[gnu::always_inline]] inline void startPolynomial(Group<Lanes>& terms, float leading) {
    eachOfGroup<kGroup>([&](int k) __attribute__((always_inline)) { terms[k] = splatFloats<Lanes>(leading); });
}
template <class Lanes>
[[gnu::always_inline]] inline void multiplyAdd(Group<Lanes>& terms, const Group<Lanes>& x, float c) {
    eachOfGroup<kGroup>([&](int k) __attribute__((always_inline)) { terms[k] = terms[k] * x[k] + c; });
}

// |m|^g with the sign of m: log2 from the exponent and a polynomial of the
// mantissa u in [1, 2), times g, clamped to [-126.99999, 129]; exp2 from a
// polynomial of the fraction and the integer part placed in the exponent
// field (0 for r + 127 = 0). With Unit, m is a clamped position in [0, 1]
// (NaN and -0 already made +0): its sign bit is clear and log2 x g stays
// near or below 0, far under 129, so the sign steps and the upper clamp
// would change nothing and are left out. Every lane of the group goes
// through the same operations in the same order as one vector would.
template <class Lanes, bool Unit>
[[gnu::always_inline]] inline void approximatePowers(Group<Lanes>& m, const typename Lanes::Floats& g) {
    using Floats = typename Lanes::Floats;
    using Ints = typename Lanes::Ints;
    using Words = typename Lanes::Words;
    const int32_t signBit = int32_t(0x80000000u);
    Group<Lanes> exponent, u, p;
    eachOfGroup<kGroup>([&](int k) __attribute__((always_inline)) {
        const Ints bits = Ints(m[k]);
        const Ints magnitude = Unit ? bits : bits & ~signBit;
        exponent[k] = floatsOfInts<Lanes>(Ints(Words(magnitude) >> 23) - 127);
        u[k] = Floats((magnitude & 0x007FFFFF) | 0x3F800000);
    });
    startPolynomial<Lanes>(p, 0.05965155f);
    multiplyAdd<Lanes>(p, u, -0.46572563f);
    multiplyAdd<Lanes>(p, u, 1.4811665f);
    multiplyAdd<Lanes>(p, u, -2.5207496f);
    multiplyAdd<Lanes>(p, u, 2.8882704f);
    Group<Lanes>& log2 = exponent;
    eachOfGroup<kGroup>([&](int k) __attribute__((always_inline)) { log2[k] = exponent[k] + p[k] * (u[k] - 1.0f); });
    eachOfGroup<kGroup>([&](int k) __attribute__((always_inline)) {
        log2[k] = log2[k] * g;
        raiseTo(log2[k], splatFloats<Lanes>(-126.99999f));
        if (!Unit) lowerTo(log2[k], splatFloats<Lanes>(129.0f));
    });
    Ints whole[kGroup];
    Group<Lanes>& f = u;
    eachOfGroup<kGroup>([&](int k) __attribute__((always_inline)) {
        whole[k] = truncateFloats<Lanes>(log2[k] - 0.5f);
        f[k] = log2[k] - floatsOfInts<Lanes>(whole[k]);
    });
    Group<Lanes>& q = p;
    startPolynomial<Lanes>(q, 0.0018775767f);
    multiplyAdd<Lanes>(q, f, 0.00898934f);
    multiplyAdd<Lanes>(q, f, 0.055826318f);
    multiplyAdd<Lanes>(q, f, 0.24015361f);
    multiplyAdd<Lanes>(q, f, 0.6931531f);
    multiplyAdd<Lanes>(q, f, 0.99999994f);
    eachOfGroup<kGroup>([&](int k) __attribute__((always_inline)) {
        const Floats result = q[k] * Floats((whole[k] + 127) << 23);
        m[k] = Unit ? result : Floats(Ints(result) | (Ints(m[k]) & signBit));
    });
}

// --- slot 0: 64-segment table of 15-bit values ---

struct LutQ15Work {
    uint32_t low15; // trunc(32767 lo) in both halves
    uint32_t mask;  // 0x7FFF in both halves when the input range falls
    float factor;
};

// F(s) = trunc((s^g (outHigh - outLow) + outLow) x 32767), F(0) =
// trunc(32767 outLow).
uint16_t tableValueQ15(float s, float g, float outLow, float outHigh) {
    if (s == 0.0f) return uint16_t(laneTruncate(32767.0f * outLow));
    return uint16_t(laneTruncate((std::pow(s, g) * (outHigh - outLow) + outLow) * 32767.0f));
}

void setupLutQ15(ImageJob& job) {
    const LevelsKernelParams params = paramsOf(job);
    const float g = levelsPower(params.mid[0]);
    uint8_t* table = tableOf(job, kLevelsTableBytesL16);
    for (uint32_t k = 0; k < 64; ++k) {
        const uint32_t entry = tableValueQ15(float(k) / 64.0f, g, params.outLow[0], params.outHigh[0]) |
                               uint32_t(tableValueQ15(float(k + 1) / 64.0f, g, params.outLow[0], params.outHigh[0]))
                                   << 16;
        std::memcpy(table + 4 * k, &entry, 4);
    }
    const bool falling = params.inLow[0] > params.inHigh[0];
    const float low = falling ? 1.0f - params.inLow[0] : params.inLow[0];
    const float high = falling ? 1.0f - params.inHigh[0] : params.inHigh[0];
    const uint32_t low15 = uint16_t(laneTruncate(32767.0f * low));
    storeWork(job, LutQ15Work{low15 * 0x10001u, falling ? 0x7FFF7FFFu : 0u, levelsFactor(low, high)});
}

// (T[idx].low (32767 - frac) + T[idx].high frac) >> 15 for eight positions
// v (0..32767): idx = v >> 9, frac = (v & 511) << 6.
__m128i interpolateSegments(const uint8_t* table, __m128i v) {
    const __m128i fraction = _mm_slli_epi16(_mm_and_si128(v, splat16(511)), 6);
    alignas(16) uint16_t segments[8];
    storeBytes(segments, _mm_srli_epi16(v, 9));
    alignas(16) uint32_t entries[8];
    for (uint32_t k = 0; k < 8; ++k) std::memcpy(&entries[k], table + 4 * segments[k], 4);
    const __m128i weights = _mm_sub_epi16(splat16(32767), fraction);
    const __m128i low = _mm_madd_epi16(loadBytes(entries), _mm_unpacklo_epi16(weights, fraction));
    const __m128i high = _mm_madd_epi16(loadBytes(entries + 4), _mm_unpackhi_epi16(weights, fraction));
    return _mm_packs_epi32(_mm_srai_epi32(low, 15), _mm_srai_epi32(high, 15));
}

// v = trunc(min(d x factor, 32767)) of d = (x ^ mask) - low15 saturated at
// 0; never below 0, so every segment index is inside the table.
__m128i segmentPositions(__m128i x, const LutQ15Work& work) {
    const __m128i d = _mm_subs_epu16(_mm_xor_si128(x, _mm_set1_epi32(int(work.mask))), _mm_set1_epi32(int(work.low15)));
    const __m128 factor = _mm_set1_ps(work.factor), top = _mm_set1_ps(32767.0f);
    const __m128 low = _mm_min_ps(_mm_mul_ps(lowLanesToFloat(d), factor), top);
    const __m128 high = _mm_min_ps(_mm_mul_ps(highLanesToFloat(d), factor), top);
    return _mm_max_epi16(truncToInt16Sat(low, high), _mm_setzero_si128());
}

// --- slots 1, 5 and 8 (grey floats and the grey exact power) ---

struct ChannelWork {
    float inLow[4], inverse[4], power[4], outLow[4], outSpan[4];
    uint32_t clamp, clampOutput;
};

ChannelWork channelWorkOf(const LevelsKernelParams& params) {
    ChannelWork work{};
    for (uint32_t c = 0; c < 4; ++c) {
        work.inLow[c] = params.inLow[c];
        work.inverse[c] = levelsFactor(params.inLow[c], params.inHigh[c]);
        work.power[c] = levelsPower(params.mid[c]);
        work.outLow[c] = params.outLow[c];
        work.outSpan[c] = params.outHigh[c] - params.outLow[c];
    }
    work.clamp = params.clamp != 0;
    work.clampOutput = params.clampOutput != 0;
    return work;
}

void setupChannels(ImageJob& job) { storeWork(job, channelWorkOf(paramsOf(job))); }

// Channel 0 of a ChannelWork in every lane, or channel k % 4 in lane k.
template <class Lanes> struct LaneWork {
    using Floats = typename Lanes::Floats;
    Floats inLow, inverse, power, outLow, outSpan;
    bool clamp, clampOutput;
    [[gnu::always_inline]] LaneWork(const ChannelWork& work, bool perChannel)
        : inLow(channelFloats<Lanes>(work.inLow, perChannel)), inverse(channelFloats<Lanes>(work.inverse, perChannel)),
          power(channelFloats<Lanes>(work.power, perChannel)), outLow(channelFloats<Lanes>(work.outLow, perChannel)),
          outSpan(channelFloats<Lanes>(work.outSpan, perChannel)), clamp(work.clamp != 0),
          clampOutput(work.clampOutput != 0) {}
    // (x - inLow) x inverse, clamped to 0..1 when asked.
    [[gnu::always_inline]] Floats position(Floats x) const {
        const Floats t = (x - inLow) * inverse;
        return clamp ? unitFloats<Lanes>(t) : t;
    }
    [[gnu::always_inline]] Floats output(Floats t) const {
        const Floats y = t * outSpan + outLow;
        return clampOutput ? unitFloats<Lanes>(y) : y;
    }
    // The same over a group, step by step.
    template <bool Clamp> [[gnu::always_inline]] void positions(Group<Lanes>& x) const {
        eachOfGroup<kGroup>([&](int k) __attribute__((always_inline)) { x[k] = (x[k] - inLow) * inverse; });
        if (Clamp) {
            eachOfGroup<kGroup>([&](int k) __attribute__((always_inline)) { raiseTo(x[k], Floats{}); });
            eachOfGroup<kGroup>([&](int k) __attribute__((always_inline)) {
                lowerTo(x[k], splatFloats<Lanes>(1.0f));
            });
        }
    }
    template <bool ClampOutput> [[gnu::always_inline]] void outputs(Group<Lanes>& t) const {
        eachOfGroup<kGroup>([&](int k) __attribute__((always_inline)) { t[k] = t[k] * outSpan + outLow; });
        if (ClampOutput)
            eachOfGroup<kGroup>([&](int k) __attribute__((always_inline)) { t[k] = unitFloats<Lanes>(t[k]); });
    }
};

// Runs `map` over a tile of floats a group of vectors at a time (a tile
// holds a multiple of 8 kGroup floats).
template <class Lanes, class Map>
[[gnu::always_inline]] inline void mapFloatGroups(const TileCursor& cursor, uint32_t floats, Map map) {
    const auto* in = reinterpret_cast<const float*>(cursor.inputTiles[0]);
    auto* out = reinterpret_cast<float*>(cursor.outputTile);
    constexpr uint32_t kStep = Lanes::kCount;
    for (uint32_t i = 0; i < floats; i += kStep * kGroup) {
        Group<Lanes> values;
        eachOfGroup<kGroup>([&](int k) __attribute__((always_inline)) {
            values[k] = loadFloats<Lanes>(in + i + kStep * k);
        });
        map(values);
        eachOfGroup<kGroup>([&](int k) __attribute__((always_inline)) {
            storeFloats<Lanes>(out + i + kStep * k, values[k]);
        });
    }
}

// Runs `map`, a short computation, over a tile of floats four vectors a
// step (a tile holds a multiple of 16 floats).
template <class Map> void mapFloats(const TileCursor& cursor, uint32_t floats, Map map) {
    const auto* in = reinterpret_cast<const float*>(cursor.inputTiles[0]);
    auto* out = reinterpret_cast<float*>(cursor.outputTile);
    for (uint32_t i = 0; i < floats; i += 16) {
        const __m128 a = map(_mm_loadu_ps(in + i)), b = map(_mm_loadu_ps(in + i + 4));
        const __m128 c = map(_mm_loadu_ps(in + i + 8)), d = map(_mm_loadu_ps(in + i + 12));
        _mm_storeu_ps(out + i, a);
        _mm_storeu_ps(out + i + 4, b);
        _mm_storeu_ps(out + i + 8, c);
        _mm_storeu_ps(out + i + 12, d);
    }
}

// --- slot 4: no power in 15-bit values ---

struct LinearQ15Work {
    float low;     // 32767 inLow
    float factor;  // 1 / ((inHigh - inLow) 32767), 10000 / 32767 for a zero span
    float outLow;  // 32767 outLow
    float outSpan; // 32767 (outHigh - outLow)
};

void setupLinearQ15(ImageJob& job) {
    const LevelsKernelParams params = paramsOf(job);
    const float span = params.inHigh[0] - params.inLow[0];
    const float factor = span == 0.0f ? 10000.0f / 32767.0f : 1.0f / (span * 32767.0f);
    storeWork(job, LinearQ15Work{32767.0f * params.inLow[0], factor, 32767.0f * params.outLow[0],
                                 32767.0f * (params.outHigh[0] - params.outLow[0])});
}

// Four signed 16-bit lanes (0-3 or 4-7) as floats.
__m128 lowSignedToFloat(__m128i x) { return _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16)); }
__m128 highSignedToFloat(__m128i x) { return _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(x, x), 16)); }

// --- slot 6: no power in 8-bit arithmetic ---

struct LinearBytesWork {
    uint8_t low[16];  // lo8 of each channel, for four pixels
    uint8_t span[16]; // span8 likewise
    float slope[4];
    float base[4];
};

void setupLinearBytes(ImageJob& job) {
    const LevelsKernelParams params = paramsOf(job);
    LinearBytesWork work{};
    for (uint32_t c = 0; c < 4; ++c) {
        const float low = laneMin(laneMax(laneMin(params.inLow[c], params.inHigh[c]), 0.0f), 1.0f);
        const float high = laneMin(laneMax(laneMax(params.inLow[c], params.inHigh[c]), 0.0f), 1.0f);
        const float span = laneMax(high - low, 0.00390625f);
        const bool falling = params.inHigh[c] < params.inLow[c];
        const float start = falling ? params.outHigh[c] : params.outLow[c];
        const float end = falling ? params.outLow[c] : params.outHigh[c];
        for (uint32_t pixel = 0; pixel < 4; ++pixel) {
            work.low[4 * pixel + c] = uint8_t(laneTruncate(low * 255.0f + 0.5f));
            work.span[4 * pixel + c] = uint8_t(laneTruncate(span * 255.0f + 0.5f));
        }
        work.slope[c] = (end - start) / span;
        work.base[c] = start * 255.0f + 0.5f;
    }
    storeWork(job, work);
}

// --- slot 2: byte tables with the exact power ---

uint8_t byteOfLevel(float y) {
    if (!(y > 0.0f)) return 0;
    return y > 1.0f ? 255 : uint8_t(laneTruncate(y * 255.0f));
}

void setupLutBytes(ImageJob& job) {
    const ChannelWork work = channelWorkOf(paramsOf(job));
    uint8_t* table = tableOf(job, kLevelsTableBytesRgba8);
    for (uint32_t c = 0; c < 4; ++c) {
        for (uint32_t i = 0; i < 256; ++i) {
            float t = (float(i) / 255.0f - work.inLow[c]) * work.inverse[c];
            if (work.clamp) t = laneMin(laneMax(t, 0.0f), 1.0f);
            table[256 * c + i] = byteOfLevel(std::pow(t, work.power[c]) * work.outSpan[c] + work.outLow[c]);
        }
    }
}

// --- slot 8: the exact power per pixel ---

struct GreyWork {
    float outLow, outSpan, inLow, inverse, lower, upper, power;
    uint32_t tabled; // input 2 holds the table of every 15-bit input
};

// The position of eight 16-bit inputs, four floats a vector.
__m128 greyPosition(__m128 x, const GreyWork& work) {
    const __m128 t = _mm_mul_ps(_mm_sub_ps(_mm_mul_ps(x, _mm_set1_ps(1.0f / 32768.0f)), _mm_set1_ps(work.inLow)),
                                _mm_set1_ps(work.inverse));
    return _mm_min_ps(_mm_max_ps(t, _mm_set1_ps(work.lower)), _mm_set1_ps(work.upper));
}

// max(y, 0) x 32768 + 0.5 (NaN to 0), at most 32767, of y = p x outSpan +
// outLow.
__m128 greyOutput(__m128 p, const GreyWork& work) {
    const __m128 y = _mm_add_ps(_mm_mul_ps(p, _mm_set1_ps(work.outSpan)), _mm_set1_ps(work.outLow));
    const __m128 scaled =
        _mm_add_ps(_mm_mul_ps(_mm_max_ps(y, _mm_setzero_ps()), _mm_set1_ps(32768.0f)), _mm_set1_ps(0.5f));
    return _mm_min_ps(scaled, _mm_set1_ps(32767.0f));
}

// The levels of `count` inputs (a multiple of 8, at most a tile's): the
// positions in vectors, then each power by the C library's powf in one
// tight scalar loop (no vector is reloaded from the powers' fresh stores
// until all are done), then the outputs in vectors.
void greyLevelsOf(const uint8_t* inputs, uint8_t* levels, uint32_t count, const GreyWork& work) {
    alignas(16) float values[kTilePixels];
    for (uint32_t i = 0; i < count; i += 8) {
        const __m128i x = loadBytes(inputs + 2 * i);
        _mm_store_ps(values + i, greyPosition(lowLanesToFloat(x), work));
        _mm_store_ps(values + i + 4, greyPosition(highLanesToFloat(x), work));
    }
    if (work.power != 1.0f)
        for (uint32_t i = 0; i < count; ++i) values[i] = std::pow(values[i], work.power);
    for (uint32_t i = 0; i < count; i += 8)
        storeBytes(levels + 2 * i, truncToInt16Sat(greyOutput(_mm_load_ps(values + i), work),
                                               greyOutput(_mm_load_ps(values + i + 4), work)));
}

uint16_t* greyTableOf(const ImageJob& job) {
    return reinterpret_cast<uint16_t*>(tableOf(job, kLevelsGreyTableBytes));
}

// An entry no tile has computed yet. Results lie in 0..32767, so an entry
// or input word with bit 15 set is never a result.
constexpr uint16_t kUncomputedGreyLevel = 0xFFFF;

// The table is filled in chunks by the job's workers, each claiming the
// next chunk through this parameter word until none is left.
constexpr uint32_t kGreyTableChunkEntries = 1024;
constexpr uint32_t kGreyTableChunks = kLevelsGreyTableEntries / kGreyTableChunkEntries;
constexpr uint32_t kGreyNextChunkWord = 8;
static_assert(sizeof(GreyWork) <= 4 * kGreyNextChunkWord && kGreyNextChunkWord < kPointJobFitsWord);

// With a power and a table image, every entry starts uncomputed and no
// chunk is claimed.
void setupGrey(ImageJob& job) {
    const LevelsKernelParams params = paramsOf(job);
    const bool clamp = params.clamp != 0;
    GreyWork work{params.outLow[0],
                  params.outHigh[0] - params.outLow[0],
                  params.inLow[0],
                  levelsFactor(params.inLow[0], params.inHigh[0]),
                  clamp ? 0.0f : -3.4028235e38f,
                  clamp ? 1.0f : 3.4028235e38f,
                  levelsPower(params.mid[0]),
                  0};
    uint16_t* table = greyTableOf(job);
    if (work.power != 1.0f && table != nullptr) {
        static_assert(kUncomputedGreyLevel == 0xFFFF);
        std::memset(table, 0xFF, kLevelsGreyTableBytes);
        job.params[kGreyNextChunkWord] = 0;
        work.tabled = 1;
    }
    storeWork(job, work);
}

// The table is shared by every worker of the job: an entry is read and
// written whole (relaxed atomics), and every writer of an entry writes the
// same value, computed from the entry's input alone.
uint16_t loadGreyEntry(uint16_t* table, uint32_t x) {
    return std::atomic_ref<uint16_t>(table[x]).load(std::memory_order_relaxed);
}
void storeGreyEntry(uint16_t* table, uint32_t x, uint16_t level) {
    std::atomic_ref<uint16_t>(table[x]).store(level, std::memory_order_relaxed);
}

// Eight pixels from the table; a lane whose input has bit 15 set (beyond
// the table) or whose entry is uncomputed comes back with bit 15 set.
__m128i lookUpGreyLevels(uint16_t* table, __m128i x) {
    alignas(16) uint16_t lanes[8];
    storeBytes(lanes, _mm_and_si128(x, splat16(0x7FFF)));
    const __m128i entries = _mm_setr_epi16(
        int16_t(loadGreyEntry(table, lanes[0])), int16_t(loadGreyEntry(table, lanes[1])),
        int16_t(loadGreyEntry(table, lanes[2])), int16_t(loadGreyEntry(table, lanes[3])),
        int16_t(loadGreyEntry(table, lanes[4])), int16_t(loadGreyEntry(table, lanes[5])),
        int16_t(loadGreyEntry(table, lanes[6])), int16_t(loadGreyEntry(table, lanes[7])));
    return _mm_or_si128(entries, _mm_and_si128(x, splat16(int16_t(0x8000))));
}

// Claims and fills chunks of the table while any is left: a single
// worker fills the whole table in its first tile; several share it.
void fillGreyTableChunks(ImageJob& job, uint16_t* table, const GreyWork& work) {
    std::atomic_ref<uint32_t> nextChunk(job.params[kGreyNextChunkWord]);
    if (nextChunk.load(std::memory_order_relaxed) >= kGreyTableChunks) return;
    alignas(16) uint16_t inputs[kTilePixels], levels[kTilePixels];
    for (uint32_t chunk; (chunk = nextChunk.fetch_add(1, std::memory_order_relaxed)) < kGreyTableChunks;) {
        for (uint32_t first = chunk * kGreyTableChunkEntries; first < (chunk + 1) * kGreyTableChunkEntries;
             first += kTilePixels) {
            for (uint32_t k = 0; k < kTilePixels; ++k) inputs[k] = uint16_t(first + k);
            greyLevelsOf(reinterpret_cast<const uint8_t*>(inputs), reinterpret_cast<uint8_t*>(levels), kTilePixels,
                         work);
            for (uint32_t k = 0; k < kTilePixels; ++k) storeGreyEntry(table, first + k, levels[k]);
        }
    }
}

// A tile through the table: every pixel is looked up and the pixels
// without a table result (inputs beyond the table, or entries of a chunk
// another worker is still filling) are noted; their inputs are computed
// together, and the results stored into the tile and the table (inputs
// within it). Each entry is computed from its own input alone, so which
// worker computes it first, or how often, changes no result.
void greyTileThroughTable(uint16_t* table, const uint8_t* in, uint8_t* out, const GreyWork& work) {
    alignas(16) uint16_t missing[kTilePixels], inputs[kTilePixels], levels[kTilePixels];
    uint32_t missingCount = 0;
    for (uint32_t i = 0; i < kTilePixels; i += 8) {
        const __m128i found = lookUpGreyLevels(table, loadBytes(in + 2 * i));
        storeBytes(out + 2 * i, found);
        for (uint32_t lanes = uint32_t(_mm_movemask_epi8(found)) & 0xAAAA; lanes != 0; lanes &= lanes - 1)
            missing[missingCount++] = uint16_t(i + (std::countr_zero(lanes) >> 1));
    }
    if (missingCount == 0) return;
    // Padded to whole vectors with the last noted input.
    const uint32_t computed = (missingCount + 7) & ~7u;
    for (uint32_t k = 0; k < computed; ++k) std::memcpy(&inputs[k], in + 2 * missing[std::min(k, missingCount - 1)], 2);
    greyLevelsOf(reinterpret_cast<const uint8_t*>(inputs), reinterpret_cast<uint8_t*>(levels), computed, work);
    for (uint32_t k = 0; k < missingCount; ++k) {
        std::memcpy(out + 2 * missing[k], &levels[k], 2);
        if (inputs[k] < kLevelsGreyTableEntries) storeGreyEntry(table, inputs[k], levels[k]);
    }
}

} // namespace

float levelsPower(float mid) {
    const float k = (mid - 0.5f) * 16.0f;
    return mid > 0.5f ? k + 1.0f : 1.0f / (1.0f - k);
}

float levelsFactor(float low, float high) {
    const float span = high - low;
    return span == 0.0f ? 10000.0f : 1.0f / span;
}

void levelsLutKernelL16(TileCursor* cursor) {
    if (!levelsTile(cursor, setupLutQ15)) return;
    const LutQ15Work work = workOf<LutQ15Work>(*cursor->job);
    const uint8_t* table = tableOf(*cursor->job, kLevelsTableBytesL16);
    for (uint32_t i = 0; i < 2 * kTilePixels; i += 16)
        storeBytes(cursor->outputTile + i,
                   interpolateSegments(table, segmentPositions(loadBytes(cursor->inputTiles[0] + i), work)));
}

namespace {

// Slots 1 and 3: a tile of one float a pixel (the grey channel's values in
// every lane) or four (each lane its channel's), through the position, the
// power and the output, in vectors of the given lanes.
template <class Lanes, uint32_t Channels, bool Clamp, bool ClampOutput>
[[gnu::always_inline]] inline void powerTile(const TileCursor& cursor, const ChannelWork& channels) {
    const LaneWork<Lanes> work(channels, Channels == 4);
    mapFloatGroups<Lanes>(cursor, Channels * kTilePixels, [&](Group<Lanes>& values) __attribute__((always_inline)) {
        work.template positions<Clamp>(values);
        approximatePowers<Lanes, Clamp>(values, work.power);
        work.template outputs<ClampOutput>(values);
    });
}

template <uint32_t Channels, bool Clamp, bool ClampOutput>
void powerTileSse2(const TileCursor& cursor, const ChannelWork& channels) {
    powerTile<Lanes128, Channels, Clamp, ClampOutput>(cursor, channels);
}
template <uint32_t Channels, bool Clamp, bool ClampOutput>
[[gnu::target("avx2")]] void powerTileAvx2(const TileCursor& cursor, const ChannelWork& channels) {
    powerTile<Lanes256, Channels, Clamp, ClampOutput>(cursor, channels);
}

using PowerTile = void (*)(const TileCursor&, const ChannelWork&);

// The tile loop of a job's clamps, 256-bit when Wide.
template <uint32_t Channels> PowerTile powerTileOf(const ChannelWork& work, bool wide) {
    static constexpr PowerTile kLoops[2][4] = {
        {powerTileSse2<Channels, false, false>, powerTileSse2<Channels, true, false>,
         powerTileSse2<Channels, false, true>, powerTileSse2<Channels, true, true>},
        {powerTileAvx2<Channels, false, false>, powerTileAvx2<Channels, true, false>,
         powerTileAvx2<Channels, false, true>, powerTileAvx2<Channels, true, true>}};
    return kLoops[wide ? 1 : 0][work.clamp | work.clampOutput << 1];
}

template <bool Wide> void lutL32FKernel(TileCursor* cursor) {
    if (!levelsTile(cursor, setupChannels)) return;
    ChannelWork work = workOf<ChannelWork>(*cursor->job);
    work.clampOutput = 0; // grey float results are not clamped
    powerTileOf<1>(work, Wide)(*cursor, work);
}

// No setup phase: the constants are derived from the record on every call.
template <bool Wide> void lutRgba32FKernel(TileCursor* cursor) {
    if (!beginPointTile(cursor, levelsJobFits)) return;
    const ChannelWork work = channelWorkOf(paramsOf(*cursor->job));
    powerTileOf<4>(work, Wide)(*cursor, work);
}

} // namespace

void levelsLutKernelL32F(TileCursor* cursor) {
    (wideLanesAvailable() ? lutL32FKernel<true> : lutL32FKernel<false>)(cursor);
}
void levelsLutKernelL32FSse2(TileCursor* cursor) { lutL32FKernel<false>(cursor); }

void levelsLutKernelRgba32F(TileCursor* cursor) {
    (wideLanesAvailable() ? lutRgba32FKernel<true> : lutRgba32FKernel<false>)(cursor);
}
void levelsLutKernelRgba32FSse2(TileCursor* cursor) { lutRgba32FKernel<false>(cursor); }

void levelsLutKernelRgba8(TileCursor* cursor) {
    if (!levelsTile(cursor, setupLutBytes)) return;
    const uint8_t* table = tableOf(*cursor->job, kLevelsTableBytesRgba8);
    const uint8_t* in = cursor->inputTiles[0];
    uint8_t* out = cursor->outputTile;
    for (uint32_t i = 0; i < 4 * kTilePixels; i += 4)
        for (uint32_t c = 0; c < 4; ++c) out[i + c] = table[256 * c + in[i + c]];
}

void levelsKernelL16(TileCursor* cursor) {
    if (!levelsTile(cursor, setupLinearQ15)) return;
    const LinearQ15Work work = workOf<LinearQ15Work>(*cursor->job);
    const __m128 low = _mm_set1_ps(work.low), factor = _mm_set1_ps(work.factor);
    const __m128 outLow = _mm_set1_ps(work.outLow), outSpan = _mm_set1_ps(work.outSpan);
    const auto level = [&](__m128 x) {
        return _mm_add_ps(_mm_mul_ps(clampUnit(_mm_mul_ps(_mm_sub_ps(x, low), factor)), outSpan), outLow);
    };
    for (uint32_t i = 0; i < 2 * kTilePixels; i += 16) {
        const __m128i x = loadBytes(cursor->inputTiles[0] + i);
        const __m128i y = truncToInt16Sat(level(lowSignedToFloat(x)), level(highSignedToFloat(x)));
        storeBytes(cursor->outputTile + i, _mm_max_epi16(y, _mm_setzero_si128()));
    }
}

void levelsKernelL32F(TileCursor* cursor) {
    if (!levelsTile(cursor, setupChannels)) return;
    const LaneWork<Lanes128> work(workOf<ChannelWork>(*cursor->job), false);
    mapFloats(*cursor, kTilePixels,
              [&](__m128 x) { return _mm_add_ps(_mm_mul_ps(work.position(x), work.outSpan), work.outLow); });
}

// d = min(span8, x - lo8 saturated at 0); y = trunc(d x slope + base),
// saturated to 0..255; four pixels a vector, one a float vector.
void levelsKernelRgba8(TileCursor* cursor) {
    if (!levelsTile(cursor, setupLinearBytes)) return;
    const LinearBytesWork work = workOf<LinearBytesWork>(*cursor->job);
    const __m128i low = loadBytes(work.low), span = loadBytes(work.span);
    const __m128 slope = _mm_loadu_ps(work.slope), base = _mm_loadu_ps(work.base);
    const auto level = [&](__m128i bytes32) {
        return _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(bytes32), slope), base));
    };
    for (uint32_t i = 0; i < 4 * kTilePixels; i += 16) {
        const __m128i d = _mm_min_epu8(_mm_subs_epu8(loadBytes(cursor->inputTiles[0] + i), low), span);
        const __m128i lanes[2] = {_mm_unpacklo_epi8(d, _mm_setzero_si128()), _mm_unpackhi_epi8(d, _mm_setzero_si128())};
        __m128i pixels[4];
        for (int p = 0; p < 4; ++p) {
            const __m128i words = p & 1 ? _mm_unpackhi_epi16(lanes[p >> 1], _mm_setzero_si128())
                                        : _mm_unpacklo_epi16(lanes[p >> 1], _mm_setzero_si128());
            pixels[p] = level(words);
        }
        storeBytes(cursor->outputTile + i, packSaturatedU8(pixels[0], pixels[1], pixels[2], pixels[3]));
    }
}

void levelsKernelRgba32F(TileCursor* cursor) {
    if (!levelsTile(cursor, setupChannels)) return;
    const LaneWork<Lanes128> work(workOf<ChannelWork>(*cursor->job), true);
    mapFloats(*cursor, 4 * kTilePixels, [&](__m128 x) { return work.output(work.position(x)); });
}

void levelsGreyKernel(TileCursor* cursor) {
    if (!levelsTile(cursor, setupGrey)) return;
    const GreyWork work = workOf<GreyWork>(*cursor->job);
    const uint8_t* in = cursor->inputTiles[0];
    uint8_t* out = cursor->outputTile;
    if (work.tabled != 0) {
        uint16_t* table = greyTableOf(*cursor->job);
        fillGreyTableChunks(*cursor->job, table, work);
        return greyTileThroughTable(table, in, out, work);
    }
    greyLevelsOf(in, out, kTilePixels, work);
}

void registerLevelsKernels(uint32_t features) {
    // Each slot is written once with its final kernel: other contexts may be
    // creating jobs from the table meanwhile.
    if ((features & kFeatureSse2) == 0) {
        fillImageKernelKind(ImageKernelKind_Levels, noopImageKernel);
        return;
    }
    setImageKernelGroup(ImageKernelKind_Levels, 0,
                        {levelsLutKernelL16, levelsLutKernelL32F, levelsLutKernelRgba8, levelsLutKernelRgba32F});
    setImageKernelGroup(ImageKernelKind_Levels, 4,
                        {levelsKernelL16, levelsKernelL32F, levelsKernelRgba8, levelsKernelRgba32F});
    setImageKernel(ImageKernelKind_Levels, 8, levelsGreyKernel);
    // Measured (bench_tile_costs, one worker, 256 x 256): a levels tile
    // through a table costs about 2.1 and 3.0 cast tiles (L16, Rgba8), one
    // with a power 1.4 and 6.3 in 256-bit vectors (L32F, Rgba32F), 3.0 and
    // 12.9 in SSE2 ones; a linear one 0.6, 0.3, 1.7 and 1.6; the grey one
    // 14 computing every pixel, and about 8 through its table on 256 x 256
    // counting the table's filling, which the results that take the table
    // amortise over at least as many tiles.
    const bool wide = wideLanesAvailable();
    setImageKernelGroupTileCosts(ImageKernelKind_Levels, 0, {2, uint8_t(wide ? 1 : 3), 3, uint8_t(wide ? 6 : 13)});
    setImageKernelGroupTileCosts(ImageKernelKind_Levels, 4, {1, 1, 2, 2});
    setImageKernelTileCost(kLevelsGreyKernel, 1, 14);
}

} // namespace korvalith::engine
