// SSE2 converters between the uncompressed ImageFormat codes, 256 pixels a
// call. Codes: 0 L8, 1 L16, 2 RGBA8, 3 RGBA16, 4 L16F, 5 L32F, 6 RGBA16F,
// 7 RGBA32F. Float results keep the order of operations the formats are
// defined with (grey sums before scaling, the RGBA32F grey as a product
// with one third); clamps that read "min(x, 1), then max(that, 0)" use the
// SSE min and max, so a NaN there becomes 1.
#include "engine/cpu/pixel_convert.h"

#include "engine/core/cpu_features.h"
#include "engine/cpu/sse2_ops.h"

#include <emmintrin.h>
#include <immintrin.h>

#include <array>
#include <type_traits>

namespace korvalith::engine {

namespace {

using namespace sse2;

constexpr uint32_t kRun = kPixelRunLength;

// How a converter writes its run: every store is a whole 16-byte vector at
// a multiple of 16 bytes from the run's start, so a run at a 16-byte
// aligned address can be written with non-temporal stores.
struct CachedStores {
    static void bytes(uint8_t* destination, __m128i value) { storeBytes(destination, value); }
    static void floats(float* destination, __m128 value) { _mm_storeu_ps(destination, value); }
};
struct StreamedStores {
    static void bytes(uint8_t* destination, __m128i value) {
        _mm_stream_si128(reinterpret_cast<__m128i*>(destination), value);
    }
    static void floats(float* destination, __m128 value) { _mm_stream_ps(destination, value); }
};

const uint8_t* bytesOf(const void* pointer) { return static_cast<const uint8_t*>(pointer); }
uint8_t* bytesOf(void* pointer) { return static_cast<uint8_t*>(pointer); }

// halfFromFloat of eight floats, as eight 16-bit lanes, under the engine's
// MXCSR (flush to zero). A magnitude of 2^-14 or more scales to a normal
// float, so its half is the float's bits less 112 << 23, rounded half up at
// bit 13 (the twelve bits below the rounding bit cannot carry into it);
// smaller magnitudes scale into the float denormals, which flush to zero.
// Signed saturation of the pack and the minimum turn everything from 0x7C00
// up (too large, infinities, NaNs) into infinity; a NaN then gains its
// quiet bit 0x200. The sign is the top bit of each float's high half.
__m128i halvesOfFloats(__m128 low, __m128 high) {
    const __m128i lowBits = _mm_castps_si128(low), highBits = _mm_castps_si128(high);
    const __m128i magnitudeMask = _mm_set1_epi32(0x7FFFFFFF);
    const __m128i lowMagnitude = _mm_and_si128(lowBits, magnitudeMask);
    const __m128i highMagnitude = _mm_and_si128(highBits, magnitudeMask);
    auto normalHalf = [](__m128i magnitude) {
        const __m128i rebased = _mm_srai_epi32(_mm_add_epi32(magnitude, _mm_set1_epi32(0x1000 - (112 << 23))), 13);
        return _mm_and_si128(rebased, _mm_cmpgt_epi32(magnitude, _mm_set1_epi32(0x387FFFFF)));
    };
    const __m128i halves = _mm_min_epi16(_mm_packs_epi32(normalHalf(lowMagnitude), normalHalf(highMagnitude)),
                                         _mm_set1_epi16(0x7C00));
    const __m128i infinity = _mm_set1_epi32(0x7F800000);
    const __m128i quietNaN = _mm_and_si128(_mm_packs_epi32(_mm_cmpgt_epi32(lowMagnitude, infinity),
                                                           _mm_cmpgt_epi32(highMagnitude, infinity)),
                                           _mm_set1_epi16(0x200));
    const __m128i sign = _mm_and_si128(_mm_packs_epi32(_mm_srai_epi32(lowBits, 16), _mm_srai_epi32(highBits, 16)),
                                       _mm_set1_epi16(int16_t(0x8000)));
    return _mm_or_si128(_mm_or_si128(halves, quietNaN), sign);
}

// halfFromFloat of eight floats that are each 0 or within 2^-14..2: bytes
// scaled by 1/255 and their grey means. Such a value is a normal half, so
// the scaling by 2^-112 only lowers the float's exponent by 112 and the half
// bits are the float bits less 112 << 23, rounded half up (the twelve bits
// below the rounding bit cannot carry into it); 0 goes negative and the
// signed saturation and the maximum make it 0. Eight halves in 16-bit lanes.
__m128i halvesOfUnitFloats(__m128 low, __m128 high) {
    const __m128i rebase = _mm_set1_epi32(0x1000 - (112 << 23));
    const __m128i lowHalves = _mm_srai_epi32(_mm_add_epi32(_mm_castps_si128(low), rebase), 13);
    const __m128i highHalves = _mm_srai_epi32(_mm_add_epi32(_mm_castps_si128(high), rebase), 13);
    return _mm_max_epi16(_mm_packs_epi32(lowHalves, highHalves), _mm_setzero_si128());
}

__m128 floatsOfU32(__m128i value) { return _mm_cvtepi32_ps(value); }

// Eight unsigned 16-bit lanes widened to two vectors of 32-bit lanes.
__m128i widenLowU16(__m128i value) { return _mm_unpacklo_epi16(value, _mm_setzero_si128()); }
__m128i widenHighU16(__m128i value) { return _mm_unpackhi_epi16(value, _mm_setzero_si128()); }

// A 16-bit grey as a full-range value: the value itself when it already is
// (linear source), else the 15-bit value widened by v x 2 + (v >> 14).
__m128i fullRangeU16(__m128i value, uint32_t sourceLinear) {
    if (sourceLinear) return value;
    return _mm_add_epi16(_mm_slli_epi16(value, 1), _mm_srli_epi16(value, 14));
}

// Eight grey bytes (low half) to eight RGBA8 pixels (g, g, g, 255).
template <class Out> void storeGreyBytesAsRgba8(uint8_t* destination, __m128i greys) {
    const __m128i pairs = _mm_unpacklo_epi8(greys, greys);
    const __m128i alpha = _mm_set1_epi32(int(0xFF000000));
    Out::bytes(destination, _mm_or_si128(_mm_unpacklo_epi16(pairs, pairs), alpha));
    Out::bytes(destination + 16, _mm_or_si128(_mm_unpackhi_epi16(pairs, pairs), alpha));
}

// Eight 16-bit greys to eight 4 x 16-bit pixels (g, g, g, alpha).
template <class Out> void storeGreyU16AsRgba16(uint8_t* destination, __m128i greys, uint16_t alpha) {
    const __m128i keepColour = _mm_setr_epi16(-1, -1, -1, 0, -1, -1, -1, 0);
    const __m128i alphaLanes = _mm_setr_epi16(0, 0, 0, short(alpha), 0, 0, 0, short(alpha));
    const __m128i low = _mm_unpacklo_epi16(greys, greys);
    const __m128i high = _mm_unpackhi_epi16(greys, greys);
    const __m128i pixels[4] = {_mm_unpacklo_epi32(low, low), _mm_unpackhi_epi32(low, low),
                               _mm_unpacklo_epi32(high, high), _mm_unpackhi_epi32(high, high)};
    for (int i = 0; i < 4; ++i)
        Out::bytes(destination + 16 * i, _mm_or_si128(_mm_and_si128(pixels[i], keepColour), alphaLanes));
}

// Four float greys to four RGBA32F pixels (g, g, g, 1.0), bits unchanged.
template <class Out> void storeGreyFloatsAsRgba32F(uint8_t* destination, __m128 greys) {
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 low = _mm_unpacklo_ps(greys, one);
    const __m128 high = _mm_unpackhi_ps(greys, one);
    auto* out = reinterpret_cast<float*>(destination);
    Out::floats(out, _mm_shuffle_ps(low, low, _MM_SHUFFLE(1, 0, 0, 0)));
    Out::floats(out + 4, _mm_shuffle_ps(low, low, _MM_SHUFFLE(3, 2, 2, 2)));
    Out::floats(out + 8, _mm_shuffle_ps(high, high, _MM_SHUFFLE(1, 0, 0, 0)));
    Out::floats(out + 12, _mm_shuffle_ps(high, high, _MM_SHUFFLE(3, 2, 2, 2)));
}

// r + g + b of four RGBA8 pixels, in 32-bit lanes.
__m128i channelSumRgba8(__m128i pixels) {
    const __m128i byteMask = _mm_set1_epi32(0xFF);
    return _mm_add_epi32(_mm_add_epi32(_mm_and_si128(pixels, byteMask),
                                       _mm_and_si128(_mm_srli_epi32(pixels, 8), byteMask)),
                         _mm_and_si128(_mm_srli_epi32(pixels, 16), byteMask));
}

// floor(v / 3) of unsigned 16-bit lanes: (v x 0xAAAB) >> 17.
__m128i divideBy3U16(__m128i value) {
    return _mm_srli_epi16(_mm_mulhi_epu16(value, _mm_set1_epi16(short(0xAAAB))), 1);
}

// ((r + g + b) x 1/255) / 3 of four RGBA8 pixels.
__m128 greyOfRgba8(__m128i pixels) {
    return _mm_div_ps(_mm_mul_ps(floatsOfU32(channelSumRgba8(pixels)), _mm_set1_ps(kInverse255)),
                      _mm_set1_ps(3.0f));
}

// The four channels of one RGBA8 pixel (lane 0..3 of a 32-bit vector per
// pixel): bytes widened to 32-bit lanes, pixel i of four in the result i.
void widenRgba8(__m128i pixels, __m128i (&channels)[4]) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i low = _mm_unpacklo_epi8(pixels, zero);
    const __m128i high = _mm_unpackhi_epi8(pixels, zero);
    channels[0] = _mm_unpacklo_epi16(low, zero);
    channels[1] = _mm_unpackhi_epi16(low, zero);
    channels[2] = _mm_unpacklo_epi16(high, zero);
    channels[3] = _mm_unpackhi_epi16(high, zero);
}

// ((r + g) + b) x 0.33333334 of four RGBA32F pixels.
__m128 greyOfRgba32F(const float* pixels) {
    __m128 p0 = _mm_loadu_ps(pixels), p1 = _mm_loadu_ps(pixels + 4);
    __m128 p2 = _mm_loadu_ps(pixels + 8), p3 = _mm_loadu_ps(pixels + 12);
    _MM_TRANSPOSE4_PS(p0, p1, p2, p3);
    return _mm_mul_ps(_mm_add_ps(_mm_add_ps(p0, p1), p2), _mm_set1_ps(kOneThird));
}

// min(x, 1), then max(that, 0), x scale + 0.5, truncated.
__m128i clampedScaleToInt(__m128 value, float scale) {
    const __m128 clamped = _mm_max_ps(_mm_min_ps(value, _mm_set1_ps(1.0f)), _mm_setzero_ps());
    return _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(clamped, _mm_set1_ps(scale)), _mm_set1_ps(0.5f)));
}

// clampedScaleToInt(value, 255) once packed to bytes with signed then
// unsigned saturation: a value above 1 (at most 2 after the minimum, which
// also turns a NaN into 2) gives 255.5..510.5 and saturates to 255, a
// negative one truncates to 0 or below and saturates to 0, so only the
// minimum is needed.
__m128i scaleToSaturatingByte(__m128 value) {
    const __m128 limited = _mm_min_ps(value, _mm_set1_ps(2.0f));
    return _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(limited, _mm_set1_ps(255.0f)), _mm_set1_ps(0.5f)));
}

// 0 if x < 0, top if x > 1, else x x scale + 0.5 truncated (a NaN reaches
// the conversion and becomes 0x80000000).
__m128i greyToUnitRange(__m128 value, float scale, int32_t top) {
    const __m128i scaled =
        _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(value, _mm_set1_ps(scale)), _mm_set1_ps(0.5f)));
    const __m128i below = _mm_castps_si128(_mm_cmplt_ps(value, _mm_setzero_ps()));
    const __m128i above = _mm_castps_si128(_mm_cmpgt_ps(value, _mm_set1_ps(1.0f)));
    return _mm_or_si128(_mm_andnot_si128(_mm_or_si128(below, above), scaled),
                        _mm_and_si128(above, _mm_set1_epi32(top)));
}

// ---- no conversion and copies ----

void noConversion(void*, const void*, uint32_t) {}

template <uint32_t PixelBytes, class Out> void copyRun(void* destination, const void* source, uint32_t) {
    for (uint32_t offset = 0; offset < kRun * PixelBytes; offset += 16)
        Out::bytes(bytesOf(destination) + offset, loadBytes(bytesOf(source) + offset));
}

// ---- L16 sources ----

template <class Out> void l16ToL8(void* destination, const void* source, uint32_t) {
    for (uint32_t i = 0; i < kRun; i += 16) {
        const __m128i a = loadBytes(bytesOf(source) + 2 * i);
        const __m128i b = loadBytes(bytesOf(source) + 2 * i + 16);
        Out::bytes(bytesOf(destination) + i, _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8)));
    }
}

// Grey byte v >> 8 (full range) or v >> 7 (15-bit), saturated at 255.
template <class Out> void l16ToRgba8(void* destination, const void* source, uint32_t sourceLinear) {
    const __m128i shift = _mm_cvtsi32_si128(sourceLinear ? 8 : 7);
    for (uint32_t i = 0; i < kRun; i += 8) {
        const __m128i greys = _mm_srl_epi16(loadBytes(bytesOf(source) + 2 * i), shift);
        storeGreyBytesAsRgba8<Out>(bytesOf(destination) + 4 * i, _mm_packus_epi16(greys, greys));
    }
}

template <class Out> void l16ToRgba16(void* destination, const void* source, uint32_t sourceLinear) {
    for (uint32_t i = 0; i < kRun; i += 8)
        storeGreyU16AsRgba16<Out>(bytesOf(destination) + 8 * i,
                             fullRangeU16(loadBytes(bytesOf(source) + 2 * i), sourceLinear), 0xFFFF);
}

template <class Out> void l16ToL16F(void* destination, const void* source, uint32_t sourceLinear) {
    const __m128 scale = _mm_set1_ps(sourceLinear ? kInverse65535 : kInverse32767);
    for (uint32_t i = 0; i < kRun; i += 8) {
        const __m128i value = loadBytes(bytesOf(source) + 2 * i);
        Out::bytes(bytesOf(destination) + 2 * i, halvesOfFloats(_mm_mul_ps(floatsOfU32(widenLowU16(value)), scale),
                                                                _mm_mul_ps(floatsOfU32(widenHighU16(value)), scale)));
    }
}

template <class Out> void l16ToL32F(void* destination, const void* source, uint32_t sourceLinear) {
    const __m128 scale = _mm_set1_ps(sourceLinear ? kInverse65535 : kInverse32767);
    auto* out = static_cast<float*>(destination);
    for (uint32_t i = 0; i < kRun; i += 8) {
        const __m128i value = loadBytes(bytesOf(source) + 2 * i);
        Out::floats(out + i, _mm_mul_ps(floatsOfU32(widenLowU16(value)), scale));
        Out::floats(out + i + 4, _mm_mul_ps(floatsOfU32(widenHighU16(value)), scale));
    }
}

template <class Out> void l16ToRgba16F(void* destination, const void* source, uint32_t sourceLinear) {
    const __m128 scale = _mm_set1_ps(kInverse65535);
    for (uint32_t i = 0; i < kRun; i += 8) {
        const __m128i value = fullRangeU16(loadBytes(bytesOf(source) + 2 * i), sourceLinear);
        const __m128i halves = halvesOfFloats(_mm_mul_ps(floatsOfU32(widenLowU16(value)), scale),
                                              _mm_mul_ps(floatsOfU32(widenHighU16(value)), scale));
        storeGreyU16AsRgba16<Out>(bytesOf(destination) + 8 * i, halves, 0x3C00);
    }
}

template <class Out> void l16ToRgba32F(void* destination, const void* source, uint32_t sourceLinear) {
    const __m128 scale = _mm_set1_ps(kInverse65535);
    for (uint32_t i = 0; i < kRun; i += 8) {
        const __m128i value = fullRangeU16(loadBytes(bytesOf(source) + 2 * i), sourceLinear);
        storeGreyFloatsAsRgba32F<Out>(bytesOf(destination) + 16 * i, _mm_mul_ps(floatsOfU32(widenLowU16(value)), scale));
        storeGreyFloatsAsRgba32F<Out>(bytesOf(destination) + 16 * i + 64,
                                 _mm_mul_ps(floatsOfU32(widenHighU16(value)), scale));
    }
}

// ---- RGBA8 sources ----

// (r + g + b + 1) / 3.
template <class Out> void rgba8ToL8(void* destination, const void* source, uint32_t) {
    const __m128i one = _mm_set1_epi32(1);
    for (uint32_t i = 0; i < kRun; i += 16) {
        __m128i greys[4];
        for (int k = 0; k < 4; ++k)
            greys[k] = divideBy3U16(
                _mm_add_epi32(channelSumRgba8(loadBytes(bytesOf(source) + 4 * i + 16 * k)), one));
        Out::bytes(bytesOf(destination) + i, packSaturatedU8(greys[0], greys[1], greys[2], greys[3]));
    }
}

// (r + g + b + 1) x 257 / 3 at most 65535, as 85 s + floor(2 s / 3) with a
// saturating sum (257 = 3 x 85 + 2).
template <class Out> void rgba8ToL16(void* destination, const void* source, uint32_t) {
    const __m128i one = _mm_set1_epi32(1);
    for (uint32_t i = 0; i < kRun; i += 8) {
        __m128i greys[2];
        for (int k = 0; k < 2; ++k) {
            const __m128i sum = _mm_add_epi32(channelSumRgba8(loadBytes(bytesOf(source) + 4 * i + 16 * k)), one);
            greys[k] = _mm_adds_epu16(_mm_mullo_epi16(sum, _mm_set1_epi16(85)), divideBy3U16(_mm_slli_epi16(sum, 1)));
        }
        Out::bytes(bytesOf(destination) + 2 * i, packLow16(greys[0], greys[1]));
    }
}

// Every channel x 257: each byte repeated in both halves of its 16 bits.
template <class Out> void rgba8ToRgba16(void* destination, const void* source, uint32_t) {
    for (uint32_t i = 0; i < kRun; i += 4) {
        const __m128i pixels = loadBytes(bytesOf(source) + 4 * i);
        Out::bytes(bytesOf(destination) + 8 * i, _mm_unpacklo_epi8(pixels, pixels));
        Out::bytes(bytesOf(destination) + 8 * i + 16, _mm_unpackhi_epi8(pixels, pixels));
    }
}

template <class Out> void rgba8ToL16F(void* destination, const void* source, uint32_t) {
    for (uint32_t i = 0; i < kRun; i += 8) {
        Out::bytes(bytesOf(destination) + 2 * i,
                   halvesOfUnitFloats(greyOfRgba8(loadBytes(bytesOf(source) + 4 * i)),
                                      greyOfRgba8(loadBytes(bytesOf(source) + 4 * i + 16))));
    }
}

template <class Out> void rgba8ToL32F(void* destination, const void* source, uint32_t) {
    auto* out = static_cast<float*>(destination);
    for (uint32_t i = 0; i < kRun; i += 4) Out::floats(out + i, greyOfRgba8(loadBytes(bytesOf(source) + 4 * i)));
}

template <class Out> void rgba8ToRgba16F(void* destination, const void* source, uint32_t) {
    const __m128 scale = _mm_set1_ps(kInverse255);
    for (uint32_t i = 0; i < kRun; i += 4) {
        __m128i channels[4];
        widenRgba8(loadBytes(bytesOf(source) + 4 * i), channels);
        __m128 values[4];
        for (int k = 0; k < 4; ++k) values[k] = _mm_mul_ps(floatsOfU32(channels[k]), scale);
        Out::bytes(bytesOf(destination) + 8 * i, halvesOfUnitFloats(values[0], values[1]));
        Out::bytes(bytesOf(destination) + 8 * i + 16, halvesOfUnitFloats(values[2], values[3]));
    }
}

// rgba8ToRgba16F in 256-bit lanes with the processor's own half conversion
// (AVX2 and F16C), eight channels at a time. Each channel's float is the
// SSE2 form's (the byte times kInverse255, one rounding); the conversion
// rounds to nearest even where halvesOfUnitFloats rounds half up, which
// differs only for a float exactly halfway between two halves, and no byte
// times kInverse255 is (every byte is checked against the SSE2 form by the
// tests): the same bits.
__attribute__((target("avx2,f16c"), always_inline)) inline __m128i halvesOfChannelBytes(const uint8_t* bytes) {
    const __m256i channels = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes)));
    return _mm256_cvtps_ph(_mm256_mul_ps(_mm256_cvtepi32_ps(channels), _mm256_set1_ps(kInverse255)),
                           _MM_FROUND_TO_NEAREST_INT);
}

// Eight pixels make one 64-byte line of halves, written as two 32-byte
// stores one after the other: a streamed line leaves the core whole, in
// half the stores of the 16-byte form (one worker's cast is bound by its
// non-temporal stores). A streamed run not 32-byte aligned keeps 16-byte
// stores.
template <class Out>
__attribute__((target("avx2,f16c"))) void rgba8ToRgba16FWide(void* destination, const void* source, uint32_t) {
    constexpr bool streamed = std::is_same_v<Out, StreamedStores>;
    uint8_t* out = bytesOf(destination);
    const uint8_t* in = bytesOf(source);
    if (streamed && (reinterpret_cast<uintptr_t>(out) & 31) != 0) {
        for (uint32_t i = 0; i < kRun; i += 2) Out::bytes(out + 8 * i, halvesOfChannelBytes(in + 4 * i));
        return;
    }
    for (uint32_t i = 0; i < kRun; i += 8) {
        const __m256i low = _mm256_set_m128i(halvesOfChannelBytes(in + 4 * i + 8), halvesOfChannelBytes(in + 4 * i));
        const __m256i high =
            _mm256_set_m128i(halvesOfChannelBytes(in + 4 * i + 24), halvesOfChannelBytes(in + 4 * i + 16));
        auto* line = reinterpret_cast<__m256i*>(out + 8 * i);
        if constexpr (streamed) {
            _mm256_stream_si256(line, low);
            _mm256_stream_si256(line + 1, high);
        } else {
            _mm256_storeu_si256(line, low);
            _mm256_storeu_si256(line + 1, high);
        }
    }
}

// GCC 12's 512-bit intrinsics start from a self-initialised "undefined"
// vector, which -Wuninitialized and -Wmaybe-uninitialized report wherever
// they are inlined. Clang has no -Wmaybe-uninitialized, GCC no
// -Wunknown-warning-option: each is told to let the other's name pass.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wunknown-warning-option"
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// The same conversion sixteen channels at a time (AVX-512F): each channel's
// float and half are the 256-bit form's, so the same bits.
__attribute__((target("avx512f,f16c"), always_inline)) inline __m256i halvesOfChannelBytes16(const uint8_t* bytes) {
    const __m512i channels = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)));
    return _mm512_cvtps_ph(_mm512_mul_ps(_mm512_cvtepi32_ps(channels), _mm512_set1_ps(kInverse255)),
                           _MM_FROUND_TO_NEAREST_INT);
}

// One 64-byte source line makes two lines of halves, each written in one
// 64-byte store. On all workers a cast waits on its source reads: the
// 256-bit loop takes about 46 instructions a source line, which leaves the
// processor few lines of reads in flight ahead of the one it waits for;
// this loop takes 22 (4096 x 4096: about 0.92 of the time on all workers
// and 0.86 on one; bench_bandwidth). A streamed run not 64-byte aligned
// takes the 256-bit form.
template <class Out>
__attribute__((target("avx512f,f16c"))) void rgba8ToRgba16FQuads(void* destination, const void* source, uint32_t) {
    constexpr bool streamed = std::is_same_v<Out, StreamedStores>;
    uint8_t* out = bytesOf(destination);
    const uint8_t* in = bytesOf(source);
    if (streamed && (reinterpret_cast<uintptr_t>(out) & 63) != 0) {
        rgba8ToRgba16FWide<Out>(destination, source, 0);
        return;
    }
    for (uint32_t i = 0; i < kRun; i += 16) {
        const __m512i low =
            _mm512_inserti64x4(_mm512_castsi256_si512(halvesOfChannelBytes16(in + 4 * i)),
                               halvesOfChannelBytes16(in + 4 * i + 16), 1);
        const __m512i high =
            _mm512_inserti64x4(_mm512_castsi256_si512(halvesOfChannelBytes16(in + 4 * i + 32)),
                               halvesOfChannelBytes16(in + 4 * i + 48), 1);
        auto* line = reinterpret_cast<__m512i*>(out + 8 * i);
        if constexpr (streamed) {
            _mm512_stream_si512(line, low);
            _mm512_stream_si512(line + 1, high);
        } else {
            _mm512_storeu_si512(line, low);
            _mm512_storeu_si512(line + 1, high);
        }
    }
}

#pragma GCC diagnostic pop

template <class Out> void rgba8ToRgba32F(void* destination, const void* source, uint32_t) {
    const __m128 scale = _mm_set1_ps(kInverse255);
    auto* out = static_cast<float*>(destination);
    for (uint32_t i = 0; i < kRun; i += 4) {
        __m128i channels[4];
        widenRgba8(loadBytes(bytesOf(source) + 4 * i), channels);
        for (int k = 0; k < 4; ++k) Out::floats(out + 4 * (i + k), _mm_mul_ps(floatsOfU32(channels[k]), scale));
    }
}

// ---- L32F sources ----

template <class Out> void l32fToL8(void* destination, const void* source, uint32_t) {
    const auto* in = static_cast<const float*>(source);
    for (uint32_t i = 0; i < kRun; i += 16) {
        __m128i greys[4];
        for (int k = 0; k < 4; ++k) greys[k] = scaleToSaturatingByte(_mm_loadu_ps(in + i + 4 * k));
        Out::bytes(bytesOf(destination) + i, packSaturatedU8(greys[0], greys[1], greys[2], greys[3]));
    }
}

template <class Out> void l32fToL16(void* destination, const void* source, uint32_t sourceLinear) {
    const float scale = sourceLinear ? 65535.0f : 32767.0f;
    const auto* in = static_cast<const float*>(source);
    for (uint32_t i = 0; i < kRun; i += 8)
        Out::bytes(bytesOf(destination) + 2 * i, packLow16(clampedScaleToInt(_mm_loadu_ps(in + i), scale),
                                                           clampedScaleToInt(_mm_loadu_ps(in + i + 4), scale)));
}

template <class Out> void l32fToRgba8(void* destination, const void* source, uint32_t) {
    const auto* in = static_cast<const float*>(source);
    for (uint32_t i = 0; i < kRun; i += 8) {
        const __m128i words = _mm_packs_epi32(greyToUnitRange(_mm_loadu_ps(in + i), 255.0f, 255),
                                              greyToUnitRange(_mm_loadu_ps(in + i + 4), 255.0f, 255));
        storeGreyBytesAsRgba8<Out>(bytesOf(destination) + 4 * i, _mm_packus_epi16(words, words));
    }
}

template <class Out> void l32fToRgba16(void* destination, const void* source, uint32_t) {
    const auto* in = static_cast<const float*>(source);
    for (uint32_t i = 0; i < kRun; i += 8) {
        const __m128i greys = packLow16(greyToUnitRange(_mm_loadu_ps(in + i), 65535.0f, 0xFFFF),
                                        greyToUnitRange(_mm_loadu_ps(in + i + 4), 65535.0f, 0xFFFF));
        storeGreyU16AsRgba16<Out>(bytesOf(destination) + 8 * i, greys, 0xFFFF);
    }
}

template <class Out> void l32fToL16F(void* destination, const void* source, uint32_t) {
    const auto* in = static_cast<const float*>(source);
    for (uint32_t i = 0; i < kRun; i += 8)
        Out::bytes(bytesOf(destination) + 2 * i, halvesOfFloats(_mm_loadu_ps(in + i), _mm_loadu_ps(in + i + 4)));
}

template <class Out> void l32fToRgba16F(void* destination, const void* source, uint32_t) {
    const auto* in = static_cast<const float*>(source);
    for (uint32_t i = 0; i < kRun; i += 8)
        storeGreyU16AsRgba16<Out>(bytesOf(destination) + 8 * i,
                             halvesOfFloats(_mm_loadu_ps(in + i), _mm_loadu_ps(in + i + 4)),
                             0x3C00);
}

template <class Out> void l32fToRgba32F(void* destination, const void* source, uint32_t) {
    const auto* in = static_cast<const float*>(source);
    for (uint32_t i = 0; i < kRun; i += 4) storeGreyFloatsAsRgba32F<Out>(bytesOf(destination) + 16 * i, _mm_loadu_ps(in + i));
}

// ---- RGBA32F sources ----

// m = grey; 0 unless m > 0, 255 unless m < 1, else m x 255 + 0.5 truncated.
template <class Out> void rgba32fToL8(void* destination, const void* source, uint32_t) {
    const auto* in = static_cast<const float*>(source);
    for (uint32_t i = 0; i < kRun; i += 16) {
        __m128i greys[4];
        for (int k = 0; k < 4; ++k) {
            const __m128 grey = greyOfRgba32F(in + 4 * (i + 4 * k));
            const __m128i scaled =
                _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(grey, _mm_set1_ps(255.0f)), _mm_set1_ps(0.5f)));
            const __m128i belowOne = _mm_castps_si128(_mm_cmplt_ps(grey, _mm_set1_ps(1.0f)));
            const __m128i aboveZero = _mm_castps_si128(_mm_cmpgt_ps(grey, _mm_setzero_ps()));
            greys[k] = _mm_and_si128(aboveZero, selectBits(belowOne, scaled, _mm_set1_epi32(255)));
        }
        Out::bytes(bytesOf(destination) + i, packSaturatedU8(greys[0], greys[1], greys[2], greys[3]));
    }
}

// 0 unless m > 0, s unless m < 1, else m x s; then + 0.5, truncated.
template <class Out> void rgba32fToL16(void* destination, const void* source, uint32_t sourceLinear) {
    const __m128 scale = _mm_set1_ps(sourceLinear ? 65535.0f : 32767.0f);
    const auto* in = static_cast<const float*>(source);
    for (uint32_t i = 0; i < kRun; i += 8) {
        __m128i greys[2];
        for (int k = 0; k < 2; ++k) {
            const __m128 grey = greyOfRgba32F(in + 4 * (i + 4 * k));
            const __m128 belowOne = _mm_cmplt_ps(grey, _mm_set1_ps(1.0f));
            const __m128 aboveZero = _mm_cmpgt_ps(grey, _mm_setzero_ps());
            const __m128 value = _mm_and_ps(aboveZero, selectBits(belowOne, _mm_mul_ps(grey, scale), scale));
            greys[k] = _mm_cvttps_epi32(_mm_add_ps(value, _mm_set1_ps(0.5f)));
        }
        Out::bytes(bytesOf(destination) + 2 * i, packLow16(greys[0], greys[1]));
    }
}

template <class Out> void rgba32fToRgba8(void* destination, const void* source, uint32_t) {
    const auto* in = static_cast<const float*>(source);
    for (uint32_t i = 0; i < kRun; i += 4) {
        __m128i channels[4];
        for (int k = 0; k < 4; ++k) channels[k] = scaleToSaturatingByte(_mm_loadu_ps(in + 4 * (i + k)));
        Out::bytes(bytesOf(destination) + 4 * i, packSaturatedU8(channels[0], channels[1], channels[2], channels[3]));
    }
}

// 0xFFFF unless c < 1; else c x 65535 + 0.5 truncated if c > 0, else 0.
template <class Out> void rgba32fToRgba16(void* destination, const void* source, uint32_t) {
    const auto* in = static_cast<const float*>(source);
    for (uint32_t i = 0; i < kRun; i += 2) {
        __m128i channels[2];
        for (int k = 0; k < 2; ++k) {
            const __m128 value = _mm_loadu_ps(in + 4 * (i + k));
            const __m128i scaled =
                _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(value, _mm_set1_ps(65535.0f)), _mm_set1_ps(0.5f)));
            const __m128i belowOne = _mm_castps_si128(_mm_cmplt_ps(value, _mm_set1_ps(1.0f)));
            const __m128i aboveZero = _mm_castps_si128(_mm_cmpgt_ps(value, _mm_setzero_ps()));
            channels[k] = selectBits(belowOne, _mm_and_si128(aboveZero, scaled), _mm_set1_epi32(0xFFFF));
        }
        Out::bytes(bytesOf(destination) + 8 * i, packLow16(channels[0], channels[1]));
    }
}

template <class Out> void rgba32fToL32F(void* destination, const void* source, uint32_t) {
    const auto* in = static_cast<const float*>(source);
    auto* out = static_cast<float*>(destination);
    for (uint32_t i = 0; i < kRun; i += 4) Out::floats(out + i, greyOfRgba32F(in + 4 * i));
}

template <class Out> void rgba32fToL16F(void* destination, const void* source, uint32_t) {
    const auto* in = static_cast<const float*>(source);
    for (uint32_t i = 0; i < kRun; i += 8)
        Out::bytes(bytesOf(destination) + 2 * i,
                   halvesOfFloats(greyOfRgba32F(in + 4 * i), greyOfRgba32F(in + 4 * i + 16)));
}

template <class Out> void rgba32fToRgba16F(void* destination, const void* source, uint32_t) {
    const auto* in = static_cast<const float*>(source);
    for (uint32_t i = 0; i < kRun; i += 2)
        Out::bytes(bytesOf(destination) + 8 * i,
                   halvesOfFloats(_mm_loadu_ps(in + 4 * i), _mm_loadu_ps(in + 4 * i + 4)));
}

constexpr PixelRunConverter kNone = noConversion;

// Rows: source code; columns: destination code (L8, L16, RGBA8, RGBA16,
// L16F, L32F, RGBA16F, RGBA32F).
template <class Out> constexpr std::array<PixelRunConverter, 64> makeConverterTable() {
    return {
        copyRun<1, Out>, kNone, kNone, kNone, kNone, kNone, kNone, kNone,
        l16ToL8<Out>, copyRun<2, Out>, l16ToRgba8<Out>, l16ToRgba16<Out>, l16ToL16F<Out>, l16ToL32F<Out>,
        l16ToRgba16F<Out>, l16ToRgba32F<Out>,
        rgba8ToL8<Out>, rgba8ToL16<Out>, copyRun<4, Out>, rgba8ToRgba16<Out>, rgba8ToL16F<Out>, rgba8ToL32F<Out>,
        rgba8ToRgba16F<Out>, rgba8ToRgba32F<Out>,
        kNone, kNone, kNone, copyRun<8, Out>, kNone, kNone, kNone, kNone,
        kNone, kNone, kNone, kNone, copyRun<2, Out>, kNone, kNone, kNone,
        l32fToL8<Out>, l32fToL16<Out>, l32fToRgba8<Out>, l32fToRgba16<Out>, l32fToL16F<Out>, copyRun<4, Out>,
        l32fToRgba16F<Out>, l32fToRgba32F<Out>,
        kNone, kNone, kNone, kNone, kNone, kNone, copyRun<8, Out>, kNone,
        rgba32fToL8<Out>, rgba32fToL16<Out>, rgba32fToRgba8<Out>, rgba32fToRgba16<Out>, rgba32fToL16F<Out>,
        rgba32fToL32F<Out>, rgba32fToRgba16F<Out>, copyRun<16, Out>,
    };
}

constexpr std::array<PixelRunConverter, 64> kStreamingConverters = makeConverterTable<StreamedStores>();

// Whether the processor has F16C (CPUID leaf 1): Clang's
// __builtin_cpu_supports knows no such name. Asked only together with
// AVX2 or AVX-512F, whose checks include that the system saves the 256-bit
// registers.
bool hasF16c() { return (cpuFeatureWord() & CpuFeature_F16C) != 0; }

// Whether this process may run the 256-bit half cast: the processor has
// AVX2 and F16C and the system saves the 256-bit registers. Found once.
bool wideHalfCastAvailable() {
    static const bool available = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0 && hasF16c());
    return available;
}

// Whether this process may run the 512-bit half cast: the processor has
// AVX-512F and F16C and the system saves the 512-bit registers. Found once.
bool quadHalfCastAvailable() {
    static const bool available = (__builtin_cpu_init(), __builtin_cpu_supports("avx512f") != 0 && hasF16c());
    return available;
}

// The widest RGBA8 to RGBA16F form this process may run; null where it has
// neither of the wide ones.
PixelRunConverter widestRgba8ToRgba16FConverter(bool streamed) {
    if (const PixelRunConverter quads = quadRgba8ToRgba16FConverter(streamed)) return quads;
    return wideRgba8ToRgba16FConverter(streamed);
}

} // namespace

const std::array<PixelRunConverter, 64> converterTable = makeConverterTable<CachedStores>();

PixelRunConverter wideRgba8ToRgba16FConverter(bool streamed) {
    if (!wideHalfCastAvailable()) return nullptr;
    return streamed ? rgba8ToRgba16FWide<StreamedStores> : rgba8ToRgba16FWide<CachedStores>;
}

PixelRunConverter quadRgba8ToRgba16FConverter(bool streamed) {
    if (!quadHalfCastAvailable()) return nullptr;
    return streamed ? rgba8ToRgba16FQuads<StreamedStores> : rgba8ToRgba16FQuads<CachedStores>;
}

PixelRunConverter pixelRunConverter(uint32_t sourceFormat, uint32_t destinationFormat) {
    const uint32_t source = formatCode(sourceFormat);
    const uint32_t destination = formatCode(destinationFormat);
    if (source > ImageFormat_Rgba32F || destination > ImageFormat_Rgba32F) return noConversion;
    if (source == ImageFormat_Rgba8 && destination == ImageFormat_Rgba16F)
        if (const PixelRunConverter wide = widestRgba8ToRgba16FConverter(false)) return wide;
    return converterTable[source * 8 + destination];
}

PixelRunConverter streamingPixelRunConverter(uint32_t sourceFormat, uint32_t destinationFormat) {
    const uint32_t source = formatCode(sourceFormat);
    const uint32_t destination = formatCode(destinationFormat);
    if (source > ImageFormat_Rgba32F || destination > ImageFormat_Rgba32F) return noConversion;
    if (source == ImageFormat_Rgba8 && destination == ImageFormat_Rgba16F)
        if (const PixelRunConverter wide = widestRgba8ToRgba16FConverter(true)) return wide;
    return kStreamingConverters[source * 8 + destination];
}

bool convertsFormat(uint32_t sourceFormat, uint32_t destinationFormat) {
    return pixelRunConverter(sourceFormat, destinationFormat) != noConversion;
}

} // namespace korvalith::engine
