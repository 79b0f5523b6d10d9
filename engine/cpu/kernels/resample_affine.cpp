// resampleAffineKernel: fills an output tile by sampling input 1 at an
// affine image of each output pixel's centre. Positions are signed 32.32
// fixed point held as 64-bit lanes whose integer half is in tile-order
// encoding: output pixel (X, Y) sits exactly at O + X N + Y S, reached by
// additions of encoded steps, and a sample's pixel index is the OR of the
// two lanes' integer halves. Wrapping is the lane mask; on a non-wrapping
// axis an outside sample reads pixel 0 and takes the border value instead.
#include "engine/cpu/kernels/affine_window.h"
#include "engine/cpu/kernels/resample_bilinear.h"
#include "engine/cpu/kernels/param_image.h"
#include "engine/cpu/kernels/resample_kernels.h"
#include "engine/cpu/kernels/streamed_tile.h"
#include "engine/cpu/sse2_ops.h"

#include <emmintrin.h>

#include <cmath>
#include <cstring>
#include <array>
#include <utility>

namespace korvalith::engine {

namespace {

using namespace sse2;

constexpr uint64_t kFractionBits = 0xFFFFFFFF;
constexpr uint64_t kHalfPixel = 0x80000000;

uint32_t integerHalf(uint64_t position) { return uint32_t(position >> 32); }
uint64_t withIntegerHalf(uint64_t position, uint32_t encoded) {
    return (position & kFractionBits) | uint64_t(encoded) << 32;
}

// An encoded step: the x lane's gap (the in-tile row bits) and the y lane's
// gap (every column bit) are filled with ones so that carries run through
// the other axis's bits; the lane mask clears them again after each add.
void encodeStepPair(const uint64_t (&step)[2], const TileWalker& walker, uint64_t (&encoded)[2]) {
    const uint32_t columnBits = encodeTileX((1u << walker.log2Width) - 1);
    encoded[0] = withIntegerHalf(step[0], (encodeTileX(integerHalf(step[0])) & walker.xMask) | kTileRowBits);
    encoded[1] = withIntegerHalf(step[1],
                                 (encodeTileY(integerHalf(step[1]), walker.log2Width) & walker.yMask) | columnBits);
}

void storeResampleAffineState(ImageJob& job, const ResampleAffineState& state) {
    std::memcpy(&job.params[kResampleAffineStateWord], &state, sizeof state);
}

__m128i loadLanePair(const uint64_t (&pair)[2]) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(pair)); }

// O + 16 tx N + 16 ty S in exact 64-bit arithmetic, encoded and masked.
__m128i resampleAffineTileStart(const ResampleAffineState& state, uint32_t tileX, uint32_t tileY) {
    uint64_t position[2];
    for (int axis = 0; axis < 2; ++axis)
        position[axis] = uint64_t(state.originQ[axis]) + uint64_t(16 * tileX) * uint64_t(state.columnStepQ[axis]) +
                         uint64_t(16 * tileY) * uint64_t(state.rowStepQ[axis]);
    const TileWalker& walker = state.walker;
    const uint64_t lanes[2] = {
        withIntegerHalf(position[0], encodeTileX(integerHalf(position[0])) & walker.xMask),
        withIntegerHalf(position[1], encodeTileY(integerHalf(position[1]), walker.log2Width) & walker.yMask)};
    return loadLanePair(lanes);
}

// Encoded integer parts and fractions of four sample positions (one strip
// row), one value per 32-bit lane.
struct SamplePositions {
    __m128i x, y, fractionX, fractionY;
};

// Each lane pair is [x fraction, x integer, y fraction, y integer] as 32-bit
// lanes; regroup four of them by field.
SamplePositions splitLanePairs(const __m128i (&lanes)[4]) {
    const __m128i x01 = _mm_unpacklo_epi32(lanes[0], lanes[1]);
    const __m128i x23 = _mm_unpacklo_epi32(lanes[2], lanes[3]);
    const __m128i y01 = _mm_unpackhi_epi32(lanes[0], lanes[1]);
    const __m128i y23 = _mm_unpackhi_epi32(lanes[2], lanes[3]);
    return {_mm_unpackhi_epi64(x01, x23), _mm_unpackhi_epi64(y01, y23), _mm_unpacklo_epi64(x01, x23),
            _mm_unpacklo_epi64(y01, y23)};
}


// The pixel indices of the taps of four samples and, on a non-wrapping
// axis, whether each tap lies inside the image. An outside tap reads pixel
// 0 and takes the border value instead.
template <bool ClampX, bool ClampY> class TapBuilder {
public:
    static constexpr bool kAlwaysInside = !ClampX && !ClampY;

    explicit TapBuilder(const ResampleAffineState& state)
        : xOutside_(_mm_set1_epi32(~state.laneLimits[0])), yOutside_(_mm_set1_epi32(~state.laneLimits[1])),
          xPlusOne_(_mm_set1_epi32(int(state.laneAddends[0]))), yPlusOne_(_mm_set1_epi32(int(state.laneAddends[1]))),
          xMask_(_mm_set1_epi32(int(state.walker.xMask))), yMask_(_mm_set1_epi32(int(state.walker.yMask))) {}

    __m128i nextColumn(__m128i x) const { return _mm_and_si128(_mm_add_epi32(x, xPlusOne_), xMask_); }
    __m128i nextRow(__m128i y) const { return _mm_and_si128(_mm_add_epi32(y, yPlusOne_), yMask_); }

    // All ones in the lanes whose coordinate lies inside the image (every
    // lane on a wrapping axis).
    __m128i insideX(__m128i x) const { return insideOf<ClampX>(x, xOutside_); }
    __m128i insideY(__m128i y) const { return insideOf<ClampY>(y, yOutside_); }

    // True when every lane of the coordinates given lies inside the image,
    // so no tap needs its border test.
    bool allInside(__m128i x, __m128i y) const {
        if constexpr (kAlwaysInside) return true;
        __m128i outside = _mm_setzero_si128();
        if constexpr (ClampX) outside = _mm_and_si128(x, xOutside_);
        if constexpr (ClampY) outside = _mm_or_si128(outside, _mm_and_si128(y, yOutside_));
        return _mm_movemask_epi8(_mm_cmpeq_epi32(outside, _mm_setzero_si128())) == 0xFFFF;
    }

private:
    template <bool Clamp> static __m128i insideOf(__m128i coordinate, __m128i outsideBits) {
        if constexpr (!Clamp) return _mm_set1_epi32(-1);
        return _mm_cmpeq_epi32(_mm_and_si128(coordinate, outsideBits), _mm_setzero_si128());
    }

    __m128i xOutside_, yOutside_, xPlusOne_, yPlusOne_, xMask_, yMask_;
};

template <typename T> T pixelAt(const void* pixels, uint32_t index) {
    T value;
    std::memcpy(&value, static_cast<const uint8_t*>(pixels) + uint64_t(index) * sizeof(T), sizeof(T));
    return value;
}

// The 32-bit pixels at four indices.
__m128i gatherWords(const void* pixels, __m128i indices) {
    const LaneValues index(indices);
    const __m128i low = _mm_unpacklo_epi32(_mm_cvtsi32_si128(int(pixelAt<uint32_t>(pixels, index.lane[0]))),
                                           _mm_cvtsi32_si128(int(pixelAt<uint32_t>(pixels, index.lane[1]))));
    const __m128i high = _mm_unpacklo_epi32(_mm_cvtsi32_si128(int(pixelAt<uint32_t>(pixels, index.lane[2]))),
                                            _mm_cvtsi32_si128(int(pixelAt<uint32_t>(pixels, index.lane[3]))));
    return _mm_unpacklo_epi64(low, high);
}

// Every sampler reads the four samples of one tap (fetchInside, when all
// four lie inside the image; fetch, with the lanes outside it all zero in
// inside and their index forced to 0) and blends the four taps of
// bilinear filtering.

// Samples are 15-bit values in 32-bit lanes, read as min(value, 0x7FFF)
// (border included).
class L16Sampler {
public:
    using Value = __m128i;
    static constexpr uint32_t kPixelBytes = 2;

    L16Sampler(const void* pixels, const uint32_t* border)
        : pixels_(pixels), border_(clampQ15(_mm_set1_epi32(int(border[0] & 0xFFFF)))) {}

    Value fetchInside(__m128i indices) const {
        const LaneValues index(indices);
        return clampQ15(_mm_setr_epi32(pixelAt<uint16_t>(pixels_, index.lane[0]),
                                       pixelAt<uint16_t>(pixels_, index.lane[1]),
                                       pixelAt<uint16_t>(pixels_, index.lane[2]),
                                       pixelAt<uint16_t>(pixels_, index.lane[3])));
    }
    Value fetch(__m128i indices, __m128i inside) const { return selectBits(inside, fetchInside(indices), border_); }
    static Value bilinear(const Value (&tap)[4], __m128i fractionX, __m128i fractionY) {
        const __m128i wx = _mm_srli_epi32(fractionX, 16);
        const __m128i wy = _mm_srli_epi32(fractionY, 16);
        return lerpQ16(lerpQ16(tap[0], tap[1], wx), lerpQ16(tap[2], tap[3], wx), wy);
    }
    static void store(uint8_t* destination, Value value) { storeLow8(destination, _mm_packs_epi32(value, value)); }
    // Two strip rows (8 bytes each) in one 16-byte non-temporal store.
    static void streamPair(uint8_t* destination, Value first, Value second) {
        _mm_stream_si128(reinterpret_cast<__m128i*>(destination), _mm_packs_epi32(first, second));
    }

private:
    const void* pixels_;
    __m128i border_;
};

// Four RGBA8 pixels; bilinear blends run on 16-bit channels with one weight
// per pixel, two pixels a vector. A tap is gathered straight into that
// form (its pixels 0-1 and 2-3 as 16-bit channels); fetch returns it packed.
class Rgba8Sampler {
public:
    using Value = __m128i;
    static constexpr uint32_t kPixelBytes = 4;

    using Channels = Rgba8TapChannels;

    Rgba8Sampler(const void* pixels, const uint32_t* border)
        : pixels_(pixels), border_(_mm_set1_epi32(int(border[0]))) {}

    Value fetchInside(__m128i indices) const { return gatherWords(pixels_, indices); }
    Value fetch(__m128i indices, __m128i inside) const { return selectBits(inside, fetchInside(indices), border_); }

    Channels channelsInside(__m128i indices) const {
        const LaneValues index(indices);
        const __m128i zero = _mm_setzero_si128();
        const __m128i low = _mm_unpacklo_epi32(_mm_cvtsi32_si128(int(pixelAt<uint32_t>(pixels_, index.lane[0]))),
                                               _mm_cvtsi32_si128(int(pixelAt<uint32_t>(pixels_, index.lane[1]))));
        const __m128i high = _mm_unpacklo_epi32(_mm_cvtsi32_si128(int(pixelAt<uint32_t>(pixels_, index.lane[2]))),
                                                _mm_cvtsi32_si128(int(pixelAt<uint32_t>(pixels_, index.lane[3]))));
        return {_mm_unpacklo_epi8(low, zero), _mm_unpacklo_epi8(high, zero)};
    }
    Channels channels(__m128i indices, __m128i inside) const {
        const __m128i zero = _mm_setzero_si128();
        const __m128i tap = fetch(indices, inside);
        return {_mm_unpacklo_epi8(tap, zero), _mm_unpackhi_epi8(tap, zero)};
    }

    static Value bilinear(const Channels (&tap)[4], __m128i fractionX, __m128i fractionY) {
        return bilinearRgba8(tap, fractionX, fractionY);
    }
    static void store(uint8_t* destination, Value value) { storeBytes(destination, value); }
    static void stream(uint8_t* destination, Value value) {
        _mm_stream_si128(reinterpret_cast<__m128i*>(destination), value);
    }

private:
    const void* pixels_;
    __m128i border_;
};

class L32FSampler {
public:
    using Value = __m128;
    static constexpr uint32_t kPixelBytes = 4;

    L32FSampler(const void* pixels, const uint32_t* border)
        : pixels_(pixels), border_(_mm_set1_epi32(int(border[0]))) {}

    Value fetchInside(__m128i indices) const { return _mm_castsi128_ps(gatherWords(pixels_, indices)); }
    Value fetch(__m128i indices, __m128i inside) const {
        return _mm_castsi128_ps(selectBits(inside, gatherWords(pixels_, indices), border_));
    }
    static Value bilinear(const Value (&tap)[4], __m128i fractionX, __m128i fractionY) {
        const __m128 wx = weightsOfFractions(fractionX);
        const __m128 wy = weightsOfFractions(fractionY);
        return lerpFloat(lerpFloat(tap[0], tap[1], wx), lerpFloat(tap[2], tap[3], wx), wy);
    }
    static void store(uint8_t* destination, Value value) { _mm_storeu_ps(reinterpret_cast<float*>(destination), value); }
    static void stream(uint8_t* destination, Value value) { _mm_stream_ps(reinterpret_cast<float*>(destination), value); }

private:
    const void* pixels_;
    __m128i border_;
};

// Four RGBA32F pixels, one vector each; a pixel's weight covers its four
// channels.
class Rgba32FSampler {
public:
    using Value = Rgba32FTap;
    static constexpr uint32_t kPixelBytes = 16;

    Rgba32FSampler(const void* pixels, const uint32_t* border)
        : pixels_(static_cast<const float*>(pixels)),
          border_(_mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(border)))) {}

    Value fetchInside(__m128i indices) const {
        const LaneValues index(indices);
        Value value;
        forEachPixel([&]<int I>() { value.pixel[I] = _mm_loadu_ps(pixels_ + 4 * uint64_t(index.lane[I])); });
        return value;
    }
    Value fetch(__m128i indices, __m128i inside) const {
        Value value = fetchInside(indices);
        forEachPixel([&]<int I>() {
            value.pixel[I] = selectBits(_mm_castsi128_ps(broadcastLane<I>(inside)), value.pixel[I], border_);
        });
        return value;
    }
    static Value bilinear(const Value (&tap)[4], __m128i fractionX, __m128i fractionY) {
        return bilinearRgba32F(tap, fractionX, fractionY);
    }
    static void store(uint8_t* destination, const Value& value) {
        auto* out = reinterpret_cast<float*>(destination);
        for (int i = 0; i < 4; ++i) _mm_storeu_ps(out + 4 * i, value.pixel[i]);
    }
    static void stream(uint8_t* destination, const Value& value) {
        auto* out = reinterpret_cast<float*>(destination);
        for (int i = 0; i < 4; ++i) _mm_stream_ps(out + 4 * i, value.pixel[i]);
    }

private:
    template <typename Body> static void forEachPixel(Body&& body) {
        body.template operator()<0>();
        body.template operator()<1>();
        body.template operator()<2>();
        body.template operator()<3>();
    }

    const float* pixels_;
    __m128 border_;
};

template <uint32_t FormatBits> struct SamplerOf;
template <> struct SamplerOf<ResampleFormatBits_L16> { using Type = L16Sampler; };
template <> struct SamplerOf<ResampleFormatBits_Rgba8> { using Type = Rgba8Sampler; };
template <> struct SamplerOf<ResampleFormatBits_L32F> { using Type = L32FSampler; };
template <> struct SamplerOf<ResampleFormatBits_Rgba32F> { using Type = Rgba32FSampler; };

// The four taps t00, t10, t01, t11 of four samples blended. Away from the
// edges of a non-wrapping source every tap is inside and is read without
// its border test. A sampler may read its taps in the form its blend takes
// (Channels) instead of the stored form (Value).
template <class Sampler> struct TapForm {
    using Type = typename Sampler::Value;
    static Type inside(const Sampler& sampler, __m128i index) { return sampler.fetchInside(index); }
    static Type withBorder(const Sampler& sampler, __m128i index, __m128i in) { return sampler.fetch(index, in); }
};
template <> struct TapForm<Rgba8Sampler> {
    using Type = Rgba8Sampler::Channels;
    static Type inside(const Rgba8Sampler& sampler, __m128i index) { return sampler.channelsInside(index); }
    static Type withBorder(const Rgba8Sampler& sampler, __m128i index, __m128i in) {
        return sampler.channels(index, in);
    }
};

template <class Sampler, class Taps>
typename Sampler::Value sampleBilinear(const Sampler& sampler, const Taps& taps, const SamplePositions& at) {
    using Form = TapForm<Sampler>;
    const __m128i x1 = taps.nextColumn(at.x);
    const __m128i y1 = taps.nextRow(at.y);
    const __m128i index[4] = {_mm_or_si128(at.x, at.y), _mm_or_si128(x1, at.y), _mm_or_si128(at.x, y1),
                              _mm_or_si128(x1, y1)};
    if (taps.allInside(_mm_or_si128(at.x, x1), _mm_or_si128(at.y, y1))) {
        const typename Form::Type tap[4] = {Form::inside(sampler, index[0]), Form::inside(sampler, index[1]),
                                            Form::inside(sampler, index[2]), Form::inside(sampler, index[3])};
        return Sampler::bilinear(tap, at.fractionX, at.fractionY);
    }
    const __m128i insideX[2] = {taps.insideX(at.x), taps.insideX(x1)};
    const __m128i insideY[2] = {taps.insideY(at.y), taps.insideY(y1)};
    typename Form::Type tap[4];
    for (int k = 0; k < 4; ++k) {
        const __m128i inside = _mm_and_si128(insideX[k & 1], insideY[k >> 1]);
        tap[k] = Form::withBorder(sampler, _mm_and_si128(index[k], inside), inside);
    }
    return Sampler::bilinear(tap, at.fractionX, at.fractionY);
}

// A strip row of four samples is a whole number of 16-byte vectors, except
// in L16 (8 bytes), whose rows are streamed in pairs.
template <class Sampler> concept StreamingSampler = requires(uint8_t* destination, typename Sampler::Value value) {
    Sampler::stream(destination, value);
};
template <class Sampler> concept PairStreamingSampler = requires(uint8_t* destination, typename Sampler::Value value) {
    Sampler::streamPair(destination, value, value);
};

// One output tile: four strips of 16 rows, four lanes (one strip row) per
// step, rows written front to back; with Stream, past the caches. L16 rows
// are held until eight of them fill a line, which then goes out in four
// stores back to back (streaming each row or each pair as it comes was
// slower than the scratch tile).
template <uint32_t Flags, bool Stream> void resampleTile(const ResampleAffineState& state, const TileCursor& cursor) {
    using Sampler = typename SamplerOf<Flags & 0x18>::Type;
    using Value = typename Sampler::Value;
    Value pending[8]{}; // L16: the rows of the line being filled
    const auto store = [&](uint8_t* destination, int row, const Value& value) {
        if constexpr (Stream && PairStreamingSampler<Sampler>) {
            pending[row % 8] = value;
            if (row % 8 == 7) {
                uint8_t* line = destination - 7 * 4 * Sampler::kPixelBytes;
                for (int pair = 0; pair < 4; ++pair)
                    Sampler::streamPair(line + 2 * pair * 4 * Sampler::kPixelBytes, pending[2 * pair],
                                        pending[2 * pair + 1]);
            }
        } else if constexpr (Stream) {
            Sampler::stream(destination, value);
        } else {
            Sampler::store(destination, value);
        }
    };
    constexpr bool kBilinear = (Flags & TilingBit_Bilinear) != 0;
    const TapBuilder<(Flags & TilingBit_ClampX) != 0, (Flags & TilingBit_ClampY) != 0> taps(state);
    const Sampler sampler(cursor.job->inputs[0]->pixels, state.border);
    const __m128i laneMask = loadLanePair(state.laneMasks);
    const __m128i rowStep = loadLanePair(state.rowStep);
    const __m128i columnStep = loadLanePair(state.columnStep);
    const __m128i columnStep2 = loadLanePair(state.columnStep2);
    const __m128i columnStep4 = loadLanePair(state.columnStep4);
    auto advance = [laneMask](__m128i lane, __m128i step) { return _mm_and_si128(_mm_add_epi64(lane, step), laneMask); };

    uint8_t* out = cursor.outputTile;
    __m128i stripStart = _mm_and_si128(resampleAffineTileStart(state, cursor.tileX, cursor.tileY), laneMask);
    for (int strip = 0; strip < 4; ++strip) {
        __m128i lanes[4];
        lanes[0] = stripStart;
        lanes[1] = advance(stripStart, columnStep);
        lanes[2] = advance(stripStart, columnStep2);
        lanes[3] = advance(lanes[1], columnStep2);
        for (int row = 0; row < 16; ++row) {
            const SamplePositions at = splitLanePairs(lanes);
            if constexpr (kBilinear) {
                store(out, row, sampleBilinear(sampler, taps, at));
            } else {
                const __m128i index = _mm_or_si128(at.x, at.y);
                if (taps.allInside(at.x, at.y)) {
                    store(out, row, sampler.fetchInside(index));
                } else {
                    const __m128i inside = _mm_and_si128(taps.insideX(at.x), taps.insideY(at.y));
                    store(out, row, sampler.fetch(_mm_and_si128(index, inside), inside));
                }
            }
            out += 4 * Sampler::kPixelBytes;
            for (__m128i& lane : lanes) lane = advance(lane, rowStep);
        }
        stripStart = advance(stripStart, columnStep4);
    }
}

using TileLoop = void (*)(const ResampleAffineState&, const TileCursor&);

template <uint32_t Flags> constexpr TileLoop streamingTileLoop() {
    using Sampler = typename SamplerOf<Flags & 0x18>::Type;
    if constexpr (StreamingSampler<Sampler> || PairStreamingSampler<Sampler>) return resampleTile<Flags, true>;
    else return nullptr;
}

template <size_t... Flags> constexpr auto makeTileLoops(std::index_sequence<Flags...>) {
    return std::array<TileLoop, sizeof...(Flags)>{resampleTile<uint32_t(Flags), false>...};
}
template <size_t... Flags> constexpr auto makeStreamingTileLoops(std::index_sequence<Flags...>) {
    return std::array<TileLoop, sizeof...(Flags)>{streamingTileLoop<uint32_t(Flags)>()...};
}

// Indexed by the effective flag word's bits 0-4: tiling bits and format.
constexpr auto kTileLoops = makeTileLoops(std::make_index_sequence<32>());
constexpr auto kStreamingTileLoops = makeStreamingTileLoops(std::make_index_sequence<32>());

template <uint32_t FormatBits> void resampleAffineKernel(TileCursor* cursor) {
    ImageJob& job = *cursor->job;
    if (cursor->phase & TilePhase_Setup) {
        setupResampleAffine(job);
        ResampleAffineState state = loadResampleAffineState(job);
        state.flags |= FormatBits;
        storeResampleAffineState(job, state);
    }
    if ((cursor->phase & TilePhase_Tile) == 0) return;
    if (cursor->outputTile == nullptr || job.inputs[0]->pixels == nullptr) return;
    const ResampleAffineState state = loadResampleAffineState(job);
    // Bilinear RGBA8 and RGBA32F tiles whose taps fit a window write (or
    // stream) their output tile themselves. RGBA8 window tiles are
    // compute-bound (one worker moves its bytes at about a sixth of copy
    // bandwidth), so their output goes through the caches even where it
    // could stream: on 4096 x 4096 (bench_bandwidth) the non-temporal
    // stores cost one worker a tenth more time and all workers more CPU
    // time too, while the reads for ownership that the cached stores add
    // stay far below the memory bandwidth the workers leave unused.
    if ((state.flags & TilingBit_Bilinear) != 0) {
        if constexpr (FormatBits == ResampleFormatBits_Rgba8)
            if (resampleTileFromWindowRgba8(state, *cursor, false, fastestWindowSampling())) return;
        if constexpr (FormatBits == ResampleFormatBits_Rgba32F)
            if (resampleTileFromWindowRgba32F(state, *cursor, streamsOutputTile(*cursor))) return;
    }
    // Nothing reads the output back: a streamed tile is written straight to
    // memory where the format's strip rows are whole vectors.
    const TileLoop streamingLoop = kStreamingTileLoops[state.flags & 31];
    if (streamingLoop != nullptr && streamsOutputTile(*cursor)) {
        streamingLoop(state, *cursor);
        return;
    }
    writeOutputTile(*cursor, [&state](const TileCursor& tile) { kTileLoops[state.flags & 31](state, tile); });
}

} // namespace

int64_t toFixed32x32(float value) {
    const float magnitude = std::fabs(value);
    const float whole = std::trunc(magnitude);
    // The conversions give 0x80...0 for values they cannot represent, so a
    // matrix value that is not finite or too large yields a meaningless but
    // harmless position.
    const uint64_t integer = uint64_t(_mm_cvttss_si64(_mm_set_ss(whole)));
    const uint64_t fraction = uint64_t(uint32_t(_mm_cvttss_si32(_mm_set_ss((magnitude - whole) * 0x1p31f)))) * 2;
    const uint64_t fixed = (integer << 32) + fraction;
    return int64_t(value < 0 ? 0 - fixed : fixed);
}

void setupResampleAffine(ImageJob& job) {
    ResampleAffineState state{};
    const TiledImage& source = *job.inputs[0];
    const uint32_t tiling = job.edgeMode & (TilingBit_ClampX | TilingBit_ClampY | TilingBit_Bilinear);
    state.walker = makeTileWalker(source.log2Width, source.log2Height, tiling);
    state.flags = tiling;

    const AffineMatrix matrix = readParamImage(*job.inputs[2]);
    state.columnStepQ[0] = toFixed32x32(matrix.a);
    state.columnStepQ[1] = toFixed32x32(matrix.d);
    state.rowStepQ[0] = toFixed32x32(matrix.b);
    state.rowStepQ[1] = toFixed32x32(matrix.e);
    const int64_t offset[2] = {toFixed32x32(matrix.c), toFixed32x32(matrix.f)};
    // The centre of output pixel (0, 0) is half a step in each direction;
    // the halving is an arithmetic shift (toward minus infinity).
    for (int axis = 0; axis < 2; ++axis) {
        const uint64_t steps = uint64_t(state.columnStepQ[axis]) + uint64_t(state.rowStepQ[axis]);
        uint64_t origin = uint64_t(offset[axis]) + uint64_t(int64_t(steps) >> 1);
        if (tiling & TilingBit_Bilinear) origin -= kHalfPixel;
        state.originQ[axis] = int64_t(origin);
    }

    const TileWalker& walker = state.walker;
    state.laneLimits[0] = (tiling & TilingBit_ClampX) ? walker.xLimit : -1;
    state.laneLimits[1] = (tiling & TilingBit_ClampY) ? walker.yLimit : -1;
    state.laneAddends[0] = walker.xPlusOne;
    state.laneAddends[1] = walker.yPlusOne;
    state.laneMasks[0] = kFractionBits | uint64_t(walker.xMask) << 32;
    state.laneMasks[1] = kFractionBits | uint64_t(walker.yMask) << 32;

    const uint64_t columnStep[2] = {uint64_t(state.columnStepQ[0]), uint64_t(state.columnStepQ[1])};
    const uint64_t rowStep[2] = {uint64_t(state.rowStepQ[0]), uint64_t(state.rowStepQ[1])};
    const uint64_t columnStep2[2] = {columnStep[0] * 2, columnStep[1] * 2};
    const uint64_t columnStep4[2] = {columnStep[0] * 4, columnStep[1] * 4};
    encodeStepPair(rowStep, walker, state.rowStep);
    encodeStepPair(columnStep, walker, state.columnStep);
    encodeStepPair(columnStep2, walker, state.columnStep2);
    encodeStepPair(columnStep4, walker, state.columnStep4);
    std::memcpy(state.border, job.params, sizeof state.border);
    storeResampleAffineState(job, state);
}

ResampleAffineState loadResampleAffineState(const ImageJob& job) {
    ResampleAffineState state;
    std::memcpy(&state, &job.params[kResampleAffineStateWord], sizeof state);
    return state;
}

void resampleAffineKernelL16(TileCursor* cursor) { resampleAffineKernel<ResampleFormatBits_L16>(cursor); }
void resampleAffineKernelL32F(TileCursor* cursor) { resampleAffineKernel<ResampleFormatBits_L32F>(cursor); }
void resampleAffineKernelRgba8(TileCursor* cursor) { resampleAffineKernel<ResampleFormatBits_Rgba8>(cursor); }
void resampleAffineKernelRgba32F(TileCursor* cursor) { resampleAffineKernel<ResampleFormatBits_Rgba32F>(cursor); }

} // namespace korvalith::engine
