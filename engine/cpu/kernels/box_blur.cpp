// boxBlurKernel and boxBlurSubpixelKernel (kind 1): every output pixel is a
// weighted sum of input pixels of its own column. The running-sum kernels
// keep the window sum S(y) = x[y - m] + ... + x[y + m] of each column and
// move it one row with one subtraction and one addition, whatever m is:
// S(y + 1) = (S(y) - x[y - m]) + x[y + m + 1]; the end taps
// E(y) = x[y - m - 1] + x[y + m + 1] add the fractional part of the radius.
// The three-tap kernels blend x[y - 1], x[y] and x[y + 1].
//
// Calls own whole columns (the kind is dispatched by ranges of tile
// columns) and walk groups of columns inside one tile column from row 0
// to the bottom; rows whose window reaches outside the image take the edge
// rule, the rows in between run without it.
#include "engine/cpu/kernel_tables.h"
#include "engine/cpu/kernels/blur_kernels.h"
#include "engine/cpu/kernels/column_walk.h"
#include "engine/cpu/sse2_ops.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

namespace korvalith::engine {

namespace {

using namespace sse2;

struct BoxBlurState {
    uint32_t taps; // m, at most kMaxBoxBlurTaps
    uint32_t clamp;
    uint32_t centreWeight; // word 1 as given (integer or float bits)
    uint32_t endWeight;
};
static_assert(kBlurStateWord * 4 + sizeof(BoxBlurState) <= kImageJobParamWords * 4);

void setupBoxBlur(ImageJob& job) {
    const BoxBlurState state{std::min(job.params[BoxBlurWord_Taps], kMaxBoxBlurTaps),
                             (job.edgeMode & 2) != 0 ? 1u : 0u, job.params[BoxBlurWord_CentreWeight],
                             job.params[BoxBlurWord_EndWeight]};
    std::memcpy(&job.params[kBlurStateWord], &state, sizeof state);
}

BoxBlurState loadBoxBlurState(const ImageJob& job) {
    BoxBlurState state;
    std::memcpy(&state, &job.params[kBlurStateWord], sizeof state);
    return state;
}

__m128 broadcastFloatBits(uint32_t bits) { return _mm_castsi128_ps(_mm_set1_epi32(int(bits))); }
__m128i broadcastU16(uint32_t value) { return _mm_set1_epi16(short(value)); }

// ---- formats: what a group of columns holds per row and how it is blended ----
//
// Each format reads the pixels of its column group in one row as a Value
// (Lanes vectors), adds and subtracts Values lane by lane, and blends a
// row's output from the window sum S and the end taps E.

// N vectors of one row of a column group (plain arrays: vector types lose
// their alignment attributes as template arguments of std::array).
template <size_t N> struct Lanes {
    __m128i lane[N];
    __m128i& operator[](size_t i) { return lane[i]; }
    const __m128i& operator[](size_t i) const { return lane[i]; }
};
template <size_t N> struct FloatLanes {
    __m128 lane[N];
    __m128& operator[](size_t i) { return lane[i]; }
    const __m128& operator[](size_t i) const { return lane[i]; }
};

template <size_t N> Lanes<N> add32(const Lanes<N>& a, const Lanes<N>& b) {
    Lanes<N> r;
    for (size_t i = 0; i < N; ++i) r[i] = _mm_add_epi32(a[i], b[i]);
    return r;
}
template <size_t N> Lanes<N> sub32(const Lanes<N>& a, const Lanes<N>& b) {
    Lanes<N> r;
    for (size_t i = 0; i < N; ++i) r[i] = _mm_sub_epi32(a[i], b[i]);
    return r;
}
template <size_t N> Lanes<N> add16(const Lanes<N>& a, const Lanes<N>& b) {
    Lanes<N> r;
    for (size_t i = 0; i < N; ++i) r[i] = _mm_add_epi16(a[i], b[i]);
    return r;
}
template <size_t N> Lanes<N> sub16(const Lanes<N>& a, const Lanes<N>& b) {
    Lanes<N> r;
    for (size_t i = 0; i < N; ++i) r[i] = _mm_sub_epi16(a[i], b[i]);
    return r;
}
template <size_t N> FloatLanes<N> addFloat(const FloatLanes<N>& a, const FloatLanes<N>& b) {
    FloatLanes<N> r;
    for (size_t i = 0; i < N; ++i) r[i] = _mm_add_ps(a[i], b[i]);
    return r;
}
template <size_t N> FloatLanes<N> subFloat(const FloatLanes<N>& a, const FloatLanes<N>& b) {
    FloatLanes<N> r;
    for (size_t i = 0; i < N; ++i) r[i] = _mm_sub_ps(a[i], b[i]);
    return r;
}

// Four 16-bit values as 32-bit lanes.
__m128i widenU16(__m128i low4) { return _mm_unpacklo_epi16(low4, _mm_setzero_si128()); }
// Four RGBA8 pixels as four vectors of float channels, pixel by pixel.
FloatLanes<4> rgba8ToFloats(__m128i pixels) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i low = _mm_unpacklo_epi8(pixels, zero), high = _mm_unpackhi_epi8(pixels, zero);
    return {_mm_cvtepi32_ps(_mm_unpacklo_epi16(low, zero)), _mm_cvtepi32_ps(_mm_unpackhi_epi16(low, zero)),
            _mm_cvtepi32_ps(_mm_unpacklo_epi16(high, zero)), _mm_cvtepi32_ps(_mm_unpackhi_epi16(high, zero))};
}
__m128i truncToU8(const FloatLanes<4>& channels) {
    return packSaturatedU8(_mm_cvttps_epi32(channels[0]), _mm_cvttps_epi32(channels[1]),
                           _mm_cvttps_epi32(channels[2]), _mm_cvttps_epi32(channels[3]));
}

const uint8_t* pixelAddress(const void* pixels, uint64_t index, uint32_t pixelBytes) {
    return static_cast<const uint8_t*>(pixels) + index * pixelBytes;
}
uint8_t* pixelAddress(void* pixels, uint64_t index, uint32_t pixelBytes) {
    return static_cast<uint8_t*>(pixels) + index * pixelBytes;
}

// L16: 16 columns (four strips) as 32-bit integer sums; out = trunc((S + W2 E)
// x W1 + 0.5) in floats with W1, W2 float words, signed 16-bit saturation.
struct L16Sums {
    static constexpr uint32_t kColumns = 16, kPixelBytes = 2;
    using Value = Lanes<4>;
    __m128 centre, end;
    explicit L16Sums(const BoxBlurState& state)
        : centre(broadcastFloatBits(state.centreWeight)), end(broadcastFloatBits(state.endWeight)) {}
    static Value load(const void* pixels, uint64_t index) {
        const uint8_t* at = pixelAddress(pixels, index, kPixelBytes);
        return {widenU16(loadLow8(at)), widenU16(loadLow8(at + 128)), widenU16(loadLow8(at + 256)),
                widenU16(loadLow8(at + 384))};
    }
    static Value add(const Value& a, const Value& b) { return add32(a, b); }
    static Value sub(const Value& a, const Value& b) { return sub32(a, b); }
    void store(void* pixels, uint64_t index, const Value& sum, const Value& ends) const {
        uint8_t* at = pixelAddress(pixels, index, kPixelBytes);
        for (int strip = 0; strip < 4; ++strip) {
            const __m128 weighted =
                _mm_add_ps(_mm_cvtepi32_ps(sum[strip]), _mm_mul_ps(end, _mm_cvtepi32_ps(ends[strip])));
            const __m128i out = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(weighted, centre), _mm_set1_ps(0.5f)));
            storeLow8(at + 128 * strip, _mm_packs_epi32(out, out));
        }
    }
};

// L32F: 16 columns as float sums; out = S W1 + E W2.
struct L32FSums {
    static constexpr uint32_t kColumns = 16, kPixelBytes = 4;
    using Value = FloatLanes<4>;
    __m128 centre, end;
    explicit L32FSums(const BoxBlurState& state)
        : centre(broadcastFloatBits(state.centreWeight)), end(broadcastFloatBits(state.endWeight)) {}
    static Value load(const void* pixels, uint64_t index) {
        const auto* at = reinterpret_cast<const float*>(pixelAddress(pixels, index, kPixelBytes));
        return {_mm_loadu_ps(at), _mm_loadu_ps(at + 64), _mm_loadu_ps(at + 128), _mm_loadu_ps(at + 192)};
    }
    static Value add(const Value& a, const Value& b) { return addFloat(a, b); }
    static Value sub(const Value& a, const Value& b) { return subFloat(a, b); }
    void store(void* pixels, uint64_t index, const Value& sum, const Value& ends) const {
        auto* at = reinterpret_cast<float*>(pixelAddress(pixels, index, kPixelBytes));
        for (int strip = 0; strip < 4; ++strip)
            _mm_storeu_ps(at + 64 * strip, _mm_add_ps(_mm_mul_ps(sum[strip], centre), _mm_mul_ps(ends[strip], end)));
    }
};

// Rgba8 below 128 taps: 8 columns (two strips) as 16-bit channel sums (the
// window holds at most 255 bytes of 255); out = ((E W2) >> 16 + (S W1) >> 16)
// >> 1 with 16-bit high products and 16-bit integer weights.
struct Rgba8Sums {
    static constexpr uint32_t kColumns = 8, kPixelBytes = 4;
    using Value = Lanes<4>;
    __m128i centre, end;
    explicit Rgba8Sums(const BoxBlurState& state)
        : centre(broadcastU16(state.centreWeight)), end(broadcastU16(state.endWeight)) {}
    static Value load(const void* pixels, uint64_t index) {
        const uint8_t* at = pixelAddress(pixels, index, kPixelBytes);
        const __m128i zero = _mm_setzero_si128();
        const __m128i first = loadBytes(at), second = loadBytes(at + 256);
        return {_mm_unpacklo_epi8(first, zero), _mm_unpackhi_epi8(first, zero), _mm_unpacklo_epi8(second, zero),
                _mm_unpackhi_epi8(second, zero)};
    }
    static Value add(const Value& a, const Value& b) { return add16(a, b); }
    static Value sub(const Value& a, const Value& b) { return sub16(a, b); }
    __m128i blend(__m128i sum, __m128i ends) const {
        return _mm_srli_epi16(_mm_adds_epu16(_mm_mulhi_epu16(ends, end), _mm_mulhi_epu16(sum, centre)), 1);
    }
    void store(void* pixels, uint64_t index, const Value& sum, const Value& ends) const {
        uint8_t* at = pixelAddress(pixels, index, kPixelBytes);
        storeBytes(at, _mm_packus_epi16(blend(sum[0], ends[0]), blend(sum[1], ends[1])));
        storeBytes(at + 256, _mm_packus_epi16(blend(sum[2], ends[2]), blend(sum[3], ends[3])));
    }
};

// Rgba8 from 128 taps: 4 columns as float channel sums (no 16-bit sum
// holds the window); out = trunc(S W1 + 0.5), end taps unused.
struct Rgba8WideSums {
    static constexpr uint32_t kColumns = 4, kPixelBytes = 4;
    using Value = FloatLanes<4>;
    __m128 centre;
    explicit Rgba8WideSums(const BoxBlurState& state) : centre(broadcastFloatBits(state.centreWeight)) {}
    static Value load(const void* pixels, uint64_t index) {
        return rgba8ToFloats(loadBytes(pixelAddress(pixels, index, kPixelBytes)));
    }
    static Value add(const Value& a, const Value& b) { return addFloat(a, b); }
    static Value sub(const Value& a, const Value& b) { return subFloat(a, b); }
    void store(void* pixels, uint64_t index, const Value& sum, const Value&) const {
        FloatLanes<4> out;
        for (int i = 0; i < 4; ++i) out[i] = _mm_add_ps(_mm_mul_ps(sum[i], centre), _mm_set1_ps(0.5f));
        storeBytes(pixelAddress(pixels, index, kPixelBytes), truncToU8(out));
    }
};

// Rgba32F: 4 columns, one vector per pixel; out = S W1 + E W2, or S W1 from
// 128 taps (where the builder drops the fraction).
template <bool Wide> struct Rgba32FSums {
    static constexpr uint32_t kColumns = 4, kPixelBytes = 16;
    using Value = FloatLanes<4>;
    __m128 centre, end;
    explicit Rgba32FSums(const BoxBlurState& state)
        : centre(broadcastFloatBits(state.centreWeight)), end(broadcastFloatBits(state.endWeight)) {}
    static Value load(const void* pixels, uint64_t index) {
        const auto* at = reinterpret_cast<const float*>(pixelAddress(pixels, index, kPixelBytes));
        return {_mm_loadu_ps(at), _mm_loadu_ps(at + 4), _mm_loadu_ps(at + 8), _mm_loadu_ps(at + 12)};
    }
    static Value add(const Value& a, const Value& b) { return addFloat(a, b); }
    static Value sub(const Value& a, const Value& b) { return subFloat(a, b); }
    void store(void* pixels, uint64_t index, const Value& sum, const Value& ends) const {
        auto* at = reinterpret_cast<float*>(pixelAddress(pixels, index, kPixelBytes));
        for (int i = 0; i < 4; ++i) {
            const __m128 weighted = _mm_mul_ps(sum[i], centre);
            _mm_storeu_ps(at + 4 * i, Wide ? weighted : _mm_add_ps(weighted, _mm_mul_ps(ends[i], end)));
        }
    }
};

// ---- the running sum over one column group ----

template <typename Format>
void runningSumColumn(const Format& format, const void* in, void* out, uint64_t strip, const ColumnRows& rows,
                      uint32_t taps) {
    using Value = typename Format::Value;
    const int64_t m = taps;
    auto load = [&](uint32_t row) { return Format::load(in, strip + rows.offset(row)); };
    Value sum = load(rows.edgeRow(-m));
    for (int64_t k = -m + 1; k <= m; ++k) sum = Format::add(sum, load(rows.edgeRow(k)));
    Value leaving = load(rows.edgeRow(-m - 1)); // x[y - m - 1]
    auto row = [&](uint32_t y, uint32_t leavingRow, uint32_t enteringRow) {
        const Value outgoing = load(leavingRow), incoming = load(enteringRow);
        format.store(out, strip + rows.offset(y), sum, Format::add(leaving, incoming));
        sum = Format::add(Format::sub(sum, outgoing), incoming);
        leaving = outgoing;
    };
    const WindowRows window = windowRows(rows.height, taps, uint64_t(taps) + 1);
    uint32_t y = 0;
    for (; y < window.first; ++y) row(y, rows.edgeRow(int64_t(y) - m), rows.edgeRow(int64_t(y) + m + 1));
    for (; y < window.last; ++y) row(y, y - taps, y + taps + 1);
    for (; y < rows.height; ++y) row(y, rows.edgeRow(int64_t(y) - m), rows.edgeRow(int64_t(y) + m + 1));
}

// The column groups of the cursor's range, each walked from top to bottom.
template <typename Walk> void forEachColumnGroup(const TileCursor& cursor, uint32_t columns, Walk&& walk) {
    for (uint32_t x = 16 * cursor.rangeX0; x < 16 * cursor.rangeX1; x += columns) walk(stripBaseIndex(x));
}

bool sameSizeInput(const ImageJob& job) {
    const TiledImage& in = *job.inputs[0];
    const TiledImage& out = *job.output;
    return in.pixels != nullptr && out.pixels != nullptr && in.log2Width == out.log2Width &&
           in.log2Height == out.log2Height;
}

ColumnRows columnRowsOf(const TiledImage& image, bool clamp) {
    return {image.log2Width, 1u << image.log2Height, clamp};
}

template <typename Format> void runRunningSums(const TileCursor& cursor, const BoxBlurState& state) {
    const ImageJob& job = *cursor.job;
    const ColumnRows rows = columnRowsOf(*job.output, state.clamp != 0);
    const Format format(state);
    forEachColumnGroup(cursor, Format::kColumns, [&](uint64_t strip) {
        runningSumColumn(format, job.inputs[0]->pixels, job.output->pixels, strip, rows, state.taps);
    });
}

// Below 128 taps every format sums its own way; from 128 on Rgba8 and
// Rgba32F drop to plain float sums without end taps.
constexpr uint32_t kWideTaps = 128;

template <uint32_t Variant> void boxBlurKernel(TileCursor* cursor) {
    ImageJob& job = *cursor->job;
    if (cursor->phase & TilePhase_Setup) setupBoxBlur(job);
    if ((cursor->phase & TilePhase_Range) == 0 || !sameSizeInput(job)) return;
    const BoxBlurState state = loadBoxBlurState(job);
    const bool wide = state.taps >= kWideTaps;
    if constexpr (Variant == FormatVariant_L16) runRunningSums<L16Sums>(*cursor, state);
    else if constexpr (Variant == FormatVariant_L32F) runRunningSums<L32FSums>(*cursor, state);
    else if constexpr (Variant == FormatVariant_Rgba8) {
        if (wide) runRunningSums<Rgba8WideSums>(*cursor, state);
        else runRunningSums<Rgba8Sums>(*cursor, state);
    } else {
        if (wide) runRunningSums<Rgba32FSums<true>>(*cursor, state);
        else runRunningSums<Rgba32FSums<false>>(*cursor, state);
    }
}

// ---- three taps: previous row p, centre c, next row n ----

// L16, 8 columns: ((c + 1) W1) >> 16 + (avg(p + 1, n + 1) W2) >> 16 with
// 16-bit wrapping + 1 and rounding-up mean, summed in 32 bits, signed
// 16-bit saturation.
struct L16Taps {
    static constexpr uint32_t kColumns = 8, kPixelBytes = 2;
    using Value = __m128i;
    __m128i centre, ends;
    explicit L16Taps(const BoxBlurState& state)
        : centre(broadcastU16(state.centreWeight)), ends(broadcastU16(state.endWeight)) {}
    static Value load(const void* pixels, uint64_t index) {
        const uint8_t* at = pixelAddress(pixels, index, kPixelBytes);
        return _mm_unpacklo_epi64(loadLow8(at), loadLow8(at + 128));
    }
    void store(void* pixels, uint64_t index, Value previous, Value current, Value next) const {
        const __m128i one = _mm_set1_epi16(1);
        const __m128i mean = _mm_avg_epu16(_mm_add_epi16(previous, one), _mm_add_epi16(next, one));
        const __m128i a = _mm_mulhi_epu16(_mm_add_epi16(current, one), centre);
        const __m128i b = _mm_mulhi_epu16(mean, ends);
        const __m128i zero = _mm_setzero_si128();
        const __m128i low = _mm_add_epi32(_mm_unpacklo_epi16(a, zero), _mm_unpacklo_epi16(b, zero));
        const __m128i high = _mm_add_epi32(_mm_unpackhi_epi16(a, zero), _mm_unpackhi_epi16(b, zero));
        const __m128i out = _mm_packs_epi32(low, high);
        uint8_t* at = pixelAddress(pixels, index, kPixelBytes);
        storeLow8(at, out);
        storeLow8(at + 128, _mm_unpackhi_epi64(out, out));
    }
};

// Rgba8, 4 columns: bytes widened as v x 257; min(0xFFFF, (avg(p, n) W2) >> 16
// + (c W1) >> 16) >> 8.
struct Rgba8Taps {
    static constexpr uint32_t kColumns = 4, kPixelBytes = 4;
    using Value = __m128i;
    __m128i centre, ends;
    explicit Rgba8Taps(const BoxBlurState& state)
        : centre(broadcastU16(state.centreWeight)), ends(broadcastU16(state.endWeight)) {}
    static Value load(const void* pixels, uint64_t index) { return loadBytes(pixelAddress(pixels, index, kPixelBytes)); }
    __m128i blend(__m128i previous, __m128i current, __m128i next) const {
        const __m128i sum = _mm_adds_epu16(_mm_mulhi_epu16(_mm_avg_epu16(previous, next), ends),
                                           _mm_mulhi_epu16(current, centre));
        return _mm_srli_epi16(sum, 8);
    }
    void store(void* pixels, uint64_t index, Value previous, Value current, Value next) const {
        const __m128i low = blend(_mm_unpacklo_epi8(previous, previous), _mm_unpacklo_epi8(current, current),
                                  _mm_unpacklo_epi8(next, next));
        const __m128i high = blend(_mm_unpackhi_epi8(previous, previous), _mm_unpackhi_epi8(current, current),
                                   _mm_unpackhi_epi8(next, next));
        storeBytes(pixelAddress(pixels, index, kPixelBytes), _mm_packus_epi16(low, high));
    }
};

// Floats: (p + n) W2 + c W1; L32F 16 columns, Rgba32F 4.
template <uint32_t PixelBytes> struct FloatTaps {
    static constexpr uint32_t kColumns = PixelBytes == 4 ? 16 : 4, kPixelBytes = PixelBytes;
    // A row of the group is four vectors: one per strip for L32F (64 floats
    // apart), one per pixel for Rgba32F (4 floats apart).
    using Value = FloatLanes<4>;
    static constexpr uint32_t kVectorStride = PixelBytes == 4 ? 64 : 4;
    __m128 centre, ends;
    explicit FloatTaps(const BoxBlurState& state)
        : centre(broadcastFloatBits(state.centreWeight)), ends(broadcastFloatBits(state.endWeight)) {}
    static Value load(const void* pixels, uint64_t index) {
        const auto* at = reinterpret_cast<const float*>(pixelAddress(pixels, index, kPixelBytes));
        return {_mm_loadu_ps(at), _mm_loadu_ps(at + kVectorStride), _mm_loadu_ps(at + 2 * kVectorStride),
                _mm_loadu_ps(at + 3 * kVectorStride)};
    }
    void store(void* pixels, uint64_t index, const Value& previous, const Value& current, const Value& next) const {
        auto* at = reinterpret_cast<float*>(pixelAddress(pixels, index, kPixelBytes));
        for (uint32_t i = 0; i < 4; ++i)
            _mm_storeu_ps(at + i * kVectorStride, _mm_add_ps(_mm_mul_ps(_mm_add_ps(previous[i], next[i]), ends),
                                                             _mm_mul_ps(current[i], centre)));
    }
};

template <typename Format>
void threeTapColumn(const Format& format, const void* in, void* out, uint64_t strip, const ColumnRows& rows) {
    using Value = typename Format::Value;
    auto load = [&](uint32_t row) { return Format::load(in, strip + rows.offset(row)); };
    Value previous = load(rows.edgeRow(-1)), current = load(0);
    auto row = [&](uint32_t y, uint32_t nextRow) {
        const Value next = load(nextRow);
        format.store(out, strip + rows.offset(y), previous, current, next);
        previous = current;
        current = next;
    };
    const WindowRows window = windowRows(rows.height, 1, 1);
    uint32_t y = 0;
    for (; y < window.last; ++y) row(y, y + 1);
    for (; y < rows.height; ++y) row(y, rows.edgeRow(int64_t(y) + 1));
}

template <typename Format> void runThreeTaps(const TileCursor& cursor, const BoxBlurState& state) {
    const ImageJob& job = *cursor.job;
    const ColumnRows rows = columnRowsOf(*job.output, state.clamp != 0);
    const Format format(state);
    forEachColumnGroup(cursor, Format::kColumns, [&](uint64_t strip) {
        threeTapColumn(format, job.inputs[0]->pixels, job.output->pixels, strip, rows);
    });
}

template <uint32_t Variant> void boxBlurSubpixelKernel(TileCursor* cursor) {
    ImageJob& job = *cursor->job;
    if (cursor->phase & TilePhase_Setup) setupBoxBlur(job);
    if ((cursor->phase & TilePhase_Range) == 0 || !sameSizeInput(job)) return;
    const BoxBlurState state = loadBoxBlurState(job);
    if constexpr (Variant == FormatVariant_L16) runThreeTaps<L16Taps>(*cursor, state);
    else if constexpr (Variant == FormatVariant_L32F) runThreeTaps<FloatTaps<4>>(*cursor, state);
    else if constexpr (Variant == FormatVariant_Rgba8) runThreeTaps<Rgba8Taps>(*cursor, state);
    else runThreeTaps<FloatTaps<16>>(*cursor, state);
}

} // namespace

void boxBlurKernelL16(TileCursor* cursor) { boxBlurKernel<FormatVariant_L16>(cursor); }
void boxBlurKernelL32F(TileCursor* cursor) { boxBlurKernel<FormatVariant_L32F>(cursor); }
void boxBlurKernelRgba8(TileCursor* cursor) { boxBlurKernel<FormatVariant_Rgba8>(cursor); }
void boxBlurKernelRgba32F(TileCursor* cursor) { boxBlurKernel<FormatVariant_Rgba32F>(cursor); }
void boxBlurSubpixelKernelL16(TileCursor* cursor) { boxBlurSubpixelKernel<FormatVariant_L16>(cursor); }
void boxBlurSubpixelKernelL32F(TileCursor* cursor) { boxBlurSubpixelKernel<FormatVariant_L32F>(cursor); }
void boxBlurSubpixelKernelRgba8(TileCursor* cursor) { boxBlurSubpixelKernel<FormatVariant_Rgba8>(cursor); }
void boxBlurSubpixelKernelRgba32F(TileCursor* cursor) { boxBlurSubpixelKernel<FormatVariant_Rgba32F>(cursor); }

// Slots 0-3 hold no kernel of their own; 4-7 the running sums, 8-11 the
// three-tap blurs.
void registerBoxBlurKernels(uint32_t features) {
    if ((features & kFeatureSse2) == 0) {
        fillImageKernelKind(ImageKernelKind_BoxBlur, noopImageKernel);
        return;
    }
    for (uint32_t slot = 0; slot < 4; ++slot) setImageKernel(ImageKernelKind_BoxBlur, slot, noopImageKernel);
    setImageKernelGroup(ImageKernelKind_BoxBlur, kBoxBlurKernels & 0xFF,
                        {boxBlurKernelL16, boxBlurKernelL32F, boxBlurKernelRgba8, boxBlurKernelRgba32F});
    setImageKernelGroup(ImageKernelKind_BoxBlur, kBoxBlurSubpixelKernels & 0xFF,
                        {boxBlurSubpixelKernelL16, boxBlurSubpixelKernelL32F, boxBlurSubpixelKernelRgba8,
                         boxBlurSubpixelKernelRgba32F});
    // Measured (bench_tile_costs, one worker, 256 x 256): a running-sum tile
    // costs about 0.8, 0.6, 1.3 and 2.1 cast tiles (L16, L32F, Rgba8,
    // Rgba32F), a three-tap tile 0.7, 0.4, 1.3 and 1.7.
    setImageKernelGroupTileCosts(ImageKernelKind_BoxBlur, kBoxBlurKernels & 0xFF, {1, 1, 1, 2});
    setImageKernelGroupTileCosts(ImageKernelKind_BoxBlur, kBoxBlurSubpixelKernels & 0xFF, {1, 1, 1, 2});
}

} // namespace korvalith::engine
