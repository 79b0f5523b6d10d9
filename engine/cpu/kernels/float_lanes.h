// Float vectors of two widths behind one set of names, so that a loop
// written once over RGBA32F pixels runs in 128-bit SSE2 vectors (4 floats)
// or in 256-bit AVX2 vectors (8 floats) with the same operation on every
// float: each width gives the same bits. A loop takes pixels in channel
// form: four pixels (or eight) as one vector per channel, so a per-pixel
// value (an alpha, a coverage) is one vector that meets every channel as it
// is, with no broadcast, and alpha takes no colour arithmetic.
//
// Channel order of the 256-bit form: pixels 0 2 4 6 in the low 128 bits,
// 1 3 5 7 in the high (what a transposition within each 128-bit half of
// four two-pixel vectors gives); per-pixel inputs such as weights are
// loaded in that order (Avx2Lanes::loadPerPixel).
//
// The AVX2 functions carry their own target attribute: a loop instantiated
// with Avx2Lanes must be called, wholly inlined, from a function that has
// target("avx2") and flatten, and only where the processor and OS offer
// AVX2 (__builtin_cpu_supports).
#pragma once

#include <emmintrin.h>
#include <immintrin.h>

#include <cstdint>

namespace korvalith::engine {

struct Sse2Lanes {
    using Vector = __m128;
    static constexpr uint32_t kPixels = 4;
    // kPixels pixels, one vector per channel.
    struct Channels {
        Vector r, g, b, a;
    };

    static Vector splat(float x) { return _mm_set1_ps(x); }
    static Vector add(Vector x, Vector y) { return _mm_add_ps(x, y); }
    static Vector sub(Vector x, Vector y) { return _mm_sub_ps(x, y); }
    static Vector mul(Vector x, Vector y) { return _mm_mul_ps(x, y); }
    static Vector div(Vector x, Vector y) { return _mm_div_ps(x, y); }
    static Vector max(Vector x, Vector y) { return _mm_max_ps(x, y); }

    // Rows p0-p3 to columns, in place (a 4 x 4 transposition, its own inverse).
    static void transpose(Vector& p0, Vector& p1, Vector& p2, Vector& p3) {
        const Vector rg01 = _mm_unpacklo_ps(p0, p1), rg23 = _mm_unpacklo_ps(p2, p3);
        const Vector ba01 = _mm_unpackhi_ps(p0, p1), ba23 = _mm_unpackhi_ps(p2, p3);
        p0 = _mm_movelh_ps(rg01, rg23);
        p1 = _mm_movehl_ps(rg23, rg01);
        p2 = _mm_movelh_ps(ba01, ba23);
        p3 = _mm_movehl_ps(ba23, ba01);
    }

    // kPixels RGBA32F pixels from pixels (any alignment).
    static Channels loadChannels(const float* pixels) {
        Channels c{_mm_loadu_ps(pixels), _mm_loadu_ps(pixels + 4), _mm_loadu_ps(pixels + 8),
                                _mm_loadu_ps(pixels + 12)};
        transpose(c.r, c.g, c.b, c.a);
        return c;
    }

    // Through stores.put, one pixel a vector (blend_simd.h).
    template <class Stores> static void storeChannels(const Stores& stores, float* out, Channels c) {
        transpose(c.r, c.g, c.b, c.a);
        stores.put(out, c.r);
        stores.put(out + 4, c.g);
        stores.put(out + 8, c.b);
        stores.put(out + 12, c.a);
    }

    // One float per pixel of the group at `first`: stride 1 reads
    // values[first..], stride 0 the first vector of values for every group.
    static Vector loadPerPixel(const float* values, uint32_t first, uint32_t stride) {
        return _mm_loadu_ps(values + first * stride);
    }

};

struct Avx2Lanes {
    using Vector = __m256;
    static constexpr uint32_t kPixels = 8;
    struct Channels {
        Vector r, g, b, a;
    };

    __attribute__((target("avx2"))) static Vector splat(float x) { return _mm256_set1_ps(x); }
    __attribute__((target("avx2"))) static Vector add(Vector x, Vector y) { return _mm256_add_ps(x, y); }
    __attribute__((target("avx2"))) static Vector sub(Vector x, Vector y) { return _mm256_sub_ps(x, y); }
    __attribute__((target("avx2"))) static Vector mul(Vector x, Vector y) { return _mm256_mul_ps(x, y); }
    __attribute__((target("avx2"))) static Vector div(Vector x, Vector y) { return _mm256_div_ps(x, y); }
    __attribute__((target("avx2"))) static Vector max(Vector x, Vector y) { return _mm256_max_ps(x, y); }

    // The 4 x 4 transposition within each 128-bit half.
    __attribute__((target("avx2"))) static void transpose(Vector& p0, Vector& p1, Vector& p2, Vector& p3) {
        const Vector rg01 = _mm256_unpacklo_ps(p0, p1), rg23 = _mm256_unpacklo_ps(p2, p3);
        const Vector ba01 = _mm256_unpackhi_ps(p0, p1), ba23 = _mm256_unpackhi_ps(p2, p3);
        p0 = _mm256_shuffle_ps(rg01, rg23, _MM_SHUFFLE(1, 0, 1, 0));
        p1 = _mm256_shuffle_ps(rg01, rg23, _MM_SHUFFLE(3, 2, 3, 2));
        p2 = _mm256_shuffle_ps(ba01, ba23, _MM_SHUFFLE(1, 0, 1, 0));
        p3 = _mm256_shuffle_ps(ba01, ba23, _MM_SHUFFLE(3, 2, 3, 2));
    }

    __attribute__((target("avx2"))) static Channels loadChannels(const float* pixels) {
        Channels c{_mm256_loadu_ps(pixels), _mm256_loadu_ps(pixels + 8), _mm256_loadu_ps(pixels + 16),
                                _mm256_loadu_ps(pixels + 24)};
        transpose(c.r, c.g, c.b, c.a);
        return c;
    }

    // Plain stores only (Stores::kStream: past the caches, out 32-byte
    // aligned).
    template <class Stores> __attribute__((target("avx2"))) static void storeChannels(const Stores&, float* out,
                                                                                       Channels c) {
        static_assert(!Stores::kFixesUp);
        constexpr bool Stream = Stores::kStream;
        transpose(c.r, c.g, c.b, c.a);
        store<Stream>(out, c.r);
        store<Stream>(out + 8, c.g);
        store<Stream>(out + 16, c.b);
        store<Stream>(out + 24, c.a);
    }

    // As Sse2Lanes::loadPerPixel over eight pixels (stride 0: the first
    // four values repeat), in channel order.
    __attribute__((target("avx2"))) static Vector loadPerPixel(const float* values, uint32_t first,
                                                               uint32_t stride) {
        const Vector natural = stride != 0 ? _mm256_loadu_ps(values + first)
                                           : _mm256_broadcast_ps(reinterpret_cast<const __m128*>(values));
        return _mm256_permutevar8x32_ps(natural, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
    }

private:
    template <bool Stream> __attribute__((target("avx2"))) static void store(float* out, Vector value) {
        if constexpr (Stream) _mm256_stream_ps(out, value);
        else _mm256_storeu_ps(out, value);
    }
};

} // namespace korvalith::engine
