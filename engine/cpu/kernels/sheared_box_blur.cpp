// shearedBoxBlurKernel and shearedBoxBlurSubpixelKernel (kind 4): box blurs
// along a slanted line, one pixel down and s / 65536 pixels sideways per
// row.
//
// Slots 0-3 work in the sheared frame: output column X holds, at row y,
// the blur of the sample line S_X(j) = L(row j, X_rel + j s / 65536) around
// j = y, where L is the interpolated read of line_samples.h. The running
// sum h of the 2r - 1 inner samples moves by one subtraction and one
// addition per row; the full end taps S(y - r), S(y + r) and the partial
// ones S(y - r - 1), S(y + r + 1) are carried from row to row, so each row
// reads two samples: the one leaving the sum and the one entering the taps.
// Without horizontal wrap the output is twice as wide, every line that can
// meet the image is written, and a sample beyond a side takes the value
// where the line crosses that side.
//
// Slots 4-7 blend each pixel with the reads one row up at -s and one row
// down at +s, in the image's own frame.
//
// Calls own whole columns (dispatched by ranges of tile columns) and walk
// one strip of four columns from the top row to the bottom.
#include "engine/cpu/kernel_tables.h"
#include "engine/cpu/kernels/blur_kernels.h"
#include "engine/cpu/kernels/column_walk.h"
#include "engine/cpu/kernels/line_samples.h"

#include <algorithm>
#include <cstring>

namespace korvalith::engine {

namespace {

using namespace sse2;

struct ShearedBlurState {
    int32_t radius; // r, 0..kMaxBoxBlurTaps
    int32_t shear;  // s
    uint32_t wrapX, clampY;
    uint32_t centreBits, endBits; // words 1 and 2 as given
    int64_t reciprocal;           // E = trunc(2^30 / s); -2^30 for s = 0
    int64_t firstColumn;          // the first column the double-width branch writes
};
static_assert(kBlurStateWord * 4 + sizeof(ShearedBlurState) <= kImageJobParamWords * 4);

// s = 0 (which a builder can produce for a tiny negative slope) counts as
// the smallest negative shear: lines never cross a side, and a lane beyond
// one takes the crossing far below, clamped or wrapped into the column.
int64_t crossingReciprocal(int32_t shear) {
    return shear != 0 ? int64_t((int64_t(1) << 30) / shear) : -(int64_t(1) << 30);
}

// With s > 0 the lines that meet the image start from floor(-s H / 65536)
// columns left of it (down to a multiple of 4); exact in 64 bits.
int64_t firstShearedColumn(int32_t shear, uint32_t width, uint32_t height) {
    if (shear <= 0) return 0;
    const int64_t behind = (-int64_t(shear) * height) >> 16;
    return std::max<int64_t>(0, int64_t(width) + (behind & ~int64_t(3)));
}

void setupShearedBlur(ImageJob& job) {
    const TiledImage& source = *job.inputs[0];
    ShearedBlurState state{};
    state.radius = std::clamp<int32_t>(int32_t(job.params[ShearedBlurWord_Radius]), 0, int32_t(kMaxBoxBlurTaps));
    state.shear = int32_t(job.params[ShearedBlurWord_Shear]);
    state.wrapX = (job.edgeMode & 1) == 0;
    state.clampY = (job.edgeMode & 2) != 0;
    state.centreBits = job.params[ShearedBlurWord_CentreWeight];
    state.endBits = job.params[ShearedBlurWord_EndWeight];
    state.reciprocal = crossingReciprocal(state.shear);
    state.firstColumn = firstShearedColumn(state.shear, 1u << source.log2Width, 1u << source.log2Height);
    std::memcpy(&job.params[kBlurStateWord], &state, sizeof state);
}

ShearedBlurState loadShearedBlurState(const ImageJob& job) {
    ShearedBlurState state;
    std::memcpy(&state, &job.params[kBlurStateWord], sizeof state);
    return state;
}

const __m128i kLaneIndex = _mm_setr_epi32(0, 1, 2, 3);

// 32-bit lane masks of the lanes m with m > limit (right of the source) or
// m < limit (left of it); limits far outside are brought to -8..8 first.
__m128i lanesAbove(int64_t limit) {
    return _mm_cmpgt_epi32(kLaneIndex, _mm_set1_epi32(int32_t(std::clamp<int64_t>(limit, -8, 8))));
}
__m128i lanesBelow(int64_t limit) {
    return _mm_cmpgt_epi32(_mm_set1_epi32(int32_t(std::clamp<int64_t>(limit, -8, 8))), kLaneIndex);
}

// The sample line of one group of four output columns (slots 0-3).
template <typename Line> class ShearedLines {
public:
    using Samples = typename Line::Samples;

    ShearedLines(const LineSource& source, const ShearedBlurState& state, int64_t column)
        : source_(source), shear_(state.shear), wrapX_(state.wrapX != 0), clampY_(state.clampY != 0) {
        relative_ = (!wrapX_ && shear_ > 0) ? column - int64_t(source.width) : column;
        if (!wrapX_) setUpEdges(state.reciprocal);
        if (clampY_) {
            top_ = wrapX_ ? Line::gather4(source.pixels, rowPixels(0).index) : line(0);
            bottom_ = line(int64_t(source.height) - 1);
        }
    }

    // S(j) for the four lanes; rows outside a clamped column repeat the
    // first or last row's sample (above the image of a wrapping line: the
    // pixels of the columns themselves, the line starting at fraction 0).
    Samples operator()(int64_t j) const {
        if (clampY_) {
            if (j < 0) return top_;
            if (j >= int64_t(source_.height)) return bottom_;
        }
        return line(j);
    }

private:
    FiveColumns rowPixels(uint32_t row) const { return fiveColumns(source_, row, relative_, false); }

    Samples line(int64_t j) const {
        const uint32_t row = uint32_t(uint64_t(j) & (source_.height - 1));
        const LinePosition at = linePosition(relative_ * 65536 + j * int64_t(shear_));
        if (wrapX_) return Line::lerp(source_.pixels, fiveColumns(source_, row, at.column, false), at.fraction);
        const Samples inside = Line::lerp(source_.pixels, fiveColumns(source_, row, at.column, true), at.fraction);
        const int64_t lastInside = int64_t(source_.width) - 1 - at.column - (at.fraction != 0 ? 1 : 0);
        if (at.column >= 0 && lastInside >= 3) return inside;
        return Line::select(lanesAbove(lastInside), right_, Line::select(lanesBelow(-at.column), left_, inside));
    }

    // The pixel where each lane's line crosses the left and the right side:
    // row ((X_rel - edge) x (-E) + 8192) >> 14, the nearest row.
    void setUpEdges(int64_t reciprocal) {
        uint64_t left[4], right[4];
        for (int m = 0; m < 4; ++m) {
            const int64_t relative = relative_ + m;
            left[m] = source_.index(0, edgeRow((relative * -reciprocal + 8192) >> 14));
            right[m] = source_.index(source_.width - 1,
                                     edgeRow(((relative - (int64_t(source_.width) - 1)) * -reciprocal + 8192) >> 14));
        }
        left_ = Line::gather4(source_.pixels, left);
        right_ = Line::gather4(source_.pixels, right);
    }
    uint32_t edgeRow(int64_t row) const {
        if (clampY_) return uint32_t(std::clamp<int64_t>(row, 0, int64_t(source_.height) - 1));
        return uint32_t(uint64_t(row) & (source_.height - 1));
    }

    const LineSource& source_;
    int32_t shear_;
    bool wrapX_, clampY_;
    int64_t relative_;
    Samples top_{}, bottom_{}, left_{}, right_{};
};

__m128 floatBits(uint32_t bits) { return _mm_castsi128_ps(_mm_set1_epi32(int(bits))); }

// (x W2) >> 16 on 16-bit lanes for W2 up to 65536: x (W2 >> 16) plus the
// high product with the low half.
// A larger word counts as 65536.
struct EndWeight16 {
    __m128i whole, low;
    explicit EndWeight16(uint32_t weight) : EndWeight16(weight, std::min<uint32_t>(weight, 65536)) {}
    EndWeight16(uint32_t, uint32_t clamped)
        : whole(_mm_set1_epi16(clamped >> 16 ? -1 : 0)), low(_mm_set1_epi16(short(clamped & 0xFFFF))) {}
    __m128i apply(__m128i x) const { return _mm_add_epi16(_mm_and_si128(x, whole), _mm_mulhi_epu16(x, low)); }
};

__m128i widenGrey(__m128i samples) { return _mm_unpacklo_epi16(samples, _mm_setzero_si128()); }

// ---- per format: running sums (slots 0-3) and three taps (slots 4-7) ----

// L16: 32-bit integer sums of unbiased 16-bit reads; trunc(((f32(o1 + o2) w2
// + f32(e1 + e2)) + f32(h)) w1), signed 16-bit saturation.
struct L16Blur {
    using Line = L16Line;
    using Sum = __m128i;
    __m128 centre, end;
    explicit L16Blur(const ShearedBlurState& state) : centre(floatBits(state.centreBits)), end(floatBits(state.endBits)) {}
    static Sum zero() { return _mm_setzero_si128(); }
    static Sum toSum(__m128i samples) { return widenGrey(samples); }
    static Sum add(Sum a, Sum b) { return _mm_add_epi32(a, b); }
    static Sum sub(Sum a, Sum b) { return _mm_sub_epi32(a, b); }
    void storeSum(uint8_t* out, __m128i o1, __m128i o2, __m128i e1, __m128i e2, Sum h) const {
        const __m128 ends = _mm_cvtepi32_ps(_mm_add_epi32(widenGrey(o1), widenGrey(o2)));
        const __m128 full = _mm_cvtepi32_ps(_mm_add_epi32(widenGrey(e1), widenGrey(e2)));
        const __m128 sum = _mm_add_ps(_mm_add_ps(_mm_mul_ps(ends, end), full), _mm_cvtepi32_ps(h));
        const __m128i result = _mm_cvttps_epi32(_mm_mul_ps(sum, centre));
        storeLow8(out, _mm_packs_epi32(result, result));
    }
    void storeTaps(uint8_t* out, __m128i up, __m128i down, __m128i middle) const {
        const __m128 ends = _mm_cvtepi32_ps(_mm_add_epi32(widenGrey(up), widenGrey(down)));
        const __m128 sum = _mm_add_ps(_mm_mul_ps(ends, end), _mm_cvtepi32_ps(widenGrey(middle)));
        const __m128i result = _mm_cvttps_epi32(_mm_mul_ps(sum, centre));
        storeLow8(out, _mm_packs_epi32(result, result));
    }
};

// Floats, per lane: w1 ((w2 (o1 + o2) + (e1 + e2)) + h); three taps
// ((down + up) w2 + centre) w1. One vector per pixel for Rgba32F.
template <typename LineFormat> struct FloatBlur {
    using Line = LineFormat;
    using Samples = typename Line::Samples;
    using Sum = Samples;
    static constexpr bool kOneVector = Line::kPixelBytes == 4; // L32F: four pixels in one vector
    __m128 centre, end;
    explicit FloatBlur(const ShearedBlurState& state)
        : centre(floatBits(state.centreBits)), end(floatBits(state.endBits)) {}

    template <typename Op> static Sum each(const Sum& a, const Sum& b, Op op) {
        if constexpr (kOneVector) {
            return op(a, b);
        } else {
            Sum r;
            for (int m = 0; m < 4; ++m) r.pixel[m] = op(a.pixel[m], b.pixel[m]);
            return r;
        }
    }
    static Sum zero() {
        if constexpr (kOneVector) return _mm_setzero_ps();
        else return Sum{{_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()}};
    }
    static Sum toSum(const Samples& samples) { return samples; }
    static Sum add(const Sum& a, const Sum& b) { return each(a, b, [](__m128 x, __m128 y) { return _mm_add_ps(x, y); }); }
    static Sum sub(const Sum& a, const Sum& b) { return each(a, b, [](__m128 x, __m128 y) { return _mm_sub_ps(x, y); }); }

    __m128 blendSum(__m128 o1, __m128 o2, __m128 e1, __m128 e2, __m128 h) const {
        return _mm_mul_ps(centre, _mm_add_ps(_mm_add_ps(_mm_mul_ps(end, _mm_add_ps(o1, o2)), _mm_add_ps(e1, e2)), h));
    }
    __m128 blendTaps(__m128 up, __m128 down, __m128 middle) const {
        return _mm_mul_ps(_mm_add_ps(_mm_mul_ps(_mm_add_ps(down, up), end), middle), centre);
    }
    void storeSum(uint8_t* out, const Samples& o1, const Samples& o2, const Samples& e1, const Samples& e2,
                  const Sum& h) const {
        if constexpr (kOneVector) {
            Line::store4(out, blendSum(o1, o2, e1, e2, h));
        } else {
            Samples r;
            for (int m = 0; m < 4; ++m)
                r.pixel[m] = blendSum(o1.pixel[m], o2.pixel[m], e1.pixel[m], e2.pixel[m], h.pixel[m]);
            Line::store4(out, r);
        }
    }
    void storeTaps(uint8_t* out, const Samples& up, const Samples& down, const Samples& middle) const {
        if constexpr (kOneVector) {
            Line::store4(out, blendTaps(up, down, middle));
        } else {
            Samples r;
            for (int m = 0; m < 4; ++m) r.pixel[m] = blendTaps(up.pixel[m], down.pixel[m], middle.pixel[m]);
            Line::store4(out, r);
        }
    }
};

// Rgba8: byte reads with the + 1 bias; end and full taps summed as
// integers, the running sum in floats per channel:
// trunc((f32((e1 + e2) + (((o1 + o2) W2) >> 16)) + h) (W1 x 2^-16)), clamped
// to 0..255. Three taps: ((centre + (((up + down) W2) >> 16)) W1) >> 16.
struct Rgba8Blur {
    using Line = Rgba8Line;
    struct Sum {
        __m128 channel[4]; // one vector per pixel
    };
    __m128 centre;
    __m128i centre16;
    EndWeight16 end;
    explicit Rgba8Blur(const ShearedBlurState& state)
        : centre(_mm_set1_ps(float(state.centreBits) * 0x1p-16f)), centre16(_mm_set1_epi16(short(state.centreBits))),
          end(state.endBits) {}

    static Sum zero() { return {{_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()}}; }
    static Sum toSum(__m128i samples) {
        const __m128i zero = _mm_setzero_si128();
        const __m128i low = _mm_unpacklo_epi8(samples, zero), high = _mm_unpackhi_epi8(samples, zero);
        return {{_mm_cvtepi32_ps(_mm_unpacklo_epi16(low, zero)), _mm_cvtepi32_ps(_mm_unpackhi_epi16(low, zero)),
                 _mm_cvtepi32_ps(_mm_unpacklo_epi16(high, zero)), _mm_cvtepi32_ps(_mm_unpackhi_epi16(high, zero))}};
    }
    static Sum add(const Sum& a, const Sum& b) {
        return {{_mm_add_ps(a.channel[0], b.channel[0]), _mm_add_ps(a.channel[1], b.channel[1]),
                 _mm_add_ps(a.channel[2], b.channel[2]), _mm_add_ps(a.channel[3], b.channel[3])}};
    }
    static Sum sub(const Sum& a, const Sum& b) {
        return {{_mm_sub_ps(a.channel[0], b.channel[0]), _mm_sub_ps(a.channel[1], b.channel[1]),
                 _mm_sub_ps(a.channel[2], b.channel[2]), _mm_sub_ps(a.channel[3], b.channel[3])}};
    }
    // e + ((o W2) >> 16) of the channels of two pixels (16-bit lanes).
    __m128i taps16(__m128i o1, __m128i o2, __m128i e1, __m128i e2) const {
        return _mm_add_epi16(_mm_add_epi16(e1, e2), end.apply(_mm_add_epi16(o1, o2)));
    }
    void storeSum(uint8_t* out, __m128i o1, __m128i o2, __m128i e1, __m128i e2, const Sum& h) const {
        const __m128i zero = _mm_setzero_si128();
        auto low = [&](__m128i v) { return _mm_unpacklo_epi8(v, zero); };
        auto high = [&](__m128i v) { return _mm_unpackhi_epi8(v, zero); };
        const __m128i tapsLow = taps16(low(o1), low(o2), low(e1), low(e2));
        const __m128i tapsHigh = taps16(high(o1), high(o2), high(e1), high(e2));
        const __m128i taps[4] = {_mm_unpacklo_epi16(tapsLow, zero), _mm_unpackhi_epi16(tapsLow, zero),
                                 _mm_unpacklo_epi16(tapsHigh, zero), _mm_unpackhi_epi16(tapsHigh, zero)};
        __m128i result[4];
        for (int m = 0; m < 4; ++m)
            result[m] = _mm_cvttps_epi32(_mm_mul_ps(_mm_add_ps(_mm_cvtepi32_ps(taps[m]), h.channel[m]), centre));
        storeBytes(out, packSaturatedU8(result[0], result[1], result[2], result[3]));
    }
    __m128i blendTaps16(__m128i up, __m128i down, __m128i middle) const {
        return _mm_mulhi_epu16(_mm_add_epi16(middle, end.apply(_mm_add_epi16(up, down))), centre16);
    }
    void storeTaps(uint8_t* out, __m128i up, __m128i down, __m128i middle) const {
        const __m128i zero = _mm_setzero_si128();
        const __m128i low = blendTaps16(_mm_unpacklo_epi8(up, zero), _mm_unpacklo_epi8(down, zero),
                                        _mm_unpacklo_epi8(middle, zero));
        const __m128i high = blendTaps16(_mm_unpackhi_epi8(up, zero), _mm_unpackhi_epi8(down, zero),
                                         _mm_unpackhi_epi8(middle, zero));
        storeBytes(out, _mm_packus_epi16(low, high));
    }
};

// ---- the two walks ----

struct GroupTarget {
    uint8_t* pixels;
    uint32_t log2Width;
    uint8_t* row(int64_t column, uint32_t y, uint32_t pixelBytes) const {
        return pixels + (stripBaseIndex(uint32_t(column)) + ColumnRows{log2Width, 0, false}.offset(y)) * pixelBytes;
    }
};

template <typename Blur>
void runningSumGroup(const Blur& blur, const ShearedLines<typename Blur::Line>& line, const GroupTarget& out,
                     int64_t column, uint32_t height, int64_t r) {
    using Samples = typename Blur::Line::Samples;
    using Sum = typename Blur::Sum;
    Sum h = Blur::zero();
    for (int64_t j = -r; j <= r - 2; ++j) h = j == -r ? Blur::toSum(line(j)) : Blur::add(h, Blur::toSum(line(j)));
    Samples up0 = line(-r - 1), down0 = line(r - 1), down1 = line(r);
    for (uint32_t y = 0; y < height; ++y) {
        const Samples up1 = line(int64_t(y) - r), down2 = line(int64_t(y) + r + 1);
        h = Blur::add(Blur::sub(h, Blur::toSum(up1)), Blur::toSum(down0));
        blur.storeSum(out.row(column, y, Blur::Line::kPixelBytes), up0, down2, up1, down1, h);
        up0 = up1;
        down0 = down1;
        down1 = down2;
    }
}

template <typename Blur> void runShearedBlur(const TileCursor& cursor, const ShearedBlurState& state) {
    const ImageJob& job = *cursor.job;
    const LineSource source = lineSourceOf(*job.inputs[0]);
    const GroupTarget out{static_cast<uint8_t*>(job.output->pixels), job.output->log2Width};
    const Blur blur(state);
    const int64_t start = std::max<int64_t>(16 * int64_t(cursor.rangeX0), state.wrapX ? 0 : state.firstColumn);
    for (int64_t column = start; column < 16 * int64_t(cursor.rangeX1); column += 4) {
        const ShearedLines<typename Blur::Line> line(source, state, column);
        runningSumGroup(blur, line, out, column, source.height, state.radius);
    }
}

template <typename Blur> void runShearedTaps(const TileCursor& cursor, const ShearedBlurState& state) {
    using Line = typename Blur::Line;
    const ImageJob& job = *cursor.job;
    const LineSource source = lineSourceOf(*job.inputs[0]);
    const GroupTarget out{static_cast<uint8_t*>(job.output->pixels), job.output->log2Width};
    const ColumnRows rows{source.log2Width, source.height, state.clampY != 0};
    const Blur blur(state);
    const bool clampX = state.wrapX == 0;
    auto read = [&](uint32_t row, int64_t position) {
        const LinePosition at = linePosition(position);
        return Line::lerp(source.pixels, fiveColumns(source, row, at.column, clampX), at.fraction);
    };
    for (int64_t column = 16 * int64_t(cursor.rangeX0); column < 16 * int64_t(cursor.rangeX1); column += 4) {
        const uint8_t* middle = source.pixels + stripBaseIndex(uint32_t(column)) * Line::kPixelBytes;
        for (uint32_t y = 0; y < source.height; ++y) {
            const auto up = read(rows.edgeRow(int64_t(y) - 1), column * 65536 - state.shear);
            const auto down = read(rows.edgeRow(int64_t(y) + 1), column * 65536 + state.shear);
            blur.storeTaps(out.row(column, y, Line::kPixelBytes), up, down,
                           Line::load4(middle + rows.offset(y) * Line::kPixelBytes));
        }
    }
}

// Slots 0-3 with bit 0 set write twice the source's width; every other job
// keeps the source's size.
bool imagesFit(const ImageJob& job, bool doubleWidth) {
    const TiledImage& in = *job.inputs[0];
    const TiledImage& out = *job.output;
    return in.pixels != nullptr && out.pixels != nullptr && out.log2Height == in.log2Height &&
           out.log2Width == in.log2Width + (doubleWidth ? 1 : 0);
}

template <typename Blur> void shearedBoxBlurKernel(TileCursor* cursor) {
    ImageJob& job = *cursor->job;
    if (cursor->phase & TilePhase_Setup) setupShearedBlur(job);
    if ((cursor->phase & TilePhase_Range) == 0) return;
    const ShearedBlurState state = loadShearedBlurState(job);
    if (imagesFit(job, state.wrapX == 0)) runShearedBlur<Blur>(*cursor, state);
}

template <typename Blur> void shearedBoxBlurSubpixelKernel(TileCursor* cursor) {
    ImageJob& job = *cursor->job;
    if (cursor->phase & TilePhase_Setup) setupShearedBlur(job);
    if ((cursor->phase & TilePhase_Range) == 0 || !imagesFit(job, false)) return;
    runShearedTaps<Blur>(*cursor, loadShearedBlurState(job));
}

} // namespace

void shearedBoxBlurKernelL16(TileCursor* cursor) { shearedBoxBlurKernel<L16Blur>(cursor); }
void shearedBoxBlurKernelL32F(TileCursor* cursor) { shearedBoxBlurKernel<FloatBlur<L32FLine>>(cursor); }
void shearedBoxBlurKernelRgba8(TileCursor* cursor) { shearedBoxBlurKernel<Rgba8Blur>(cursor); }
void shearedBoxBlurKernelRgba32F(TileCursor* cursor) { shearedBoxBlurKernel<FloatBlur<Rgba32FLine>>(cursor); }
void shearedBoxBlurSubpixelKernelL16(TileCursor* cursor) { shearedBoxBlurSubpixelKernel<L16Blur>(cursor); }
void shearedBoxBlurSubpixelKernelL32F(TileCursor* cursor) { shearedBoxBlurSubpixelKernel<FloatBlur<L32FLine>>(cursor); }
void shearedBoxBlurSubpixelKernelRgba8(TileCursor* cursor) { shearedBoxBlurSubpixelKernel<Rgba8Blur>(cursor); }
void shearedBoxBlurSubpixelKernelRgba32F(TileCursor* cursor) {
    shearedBoxBlurSubpixelKernel<FloatBlur<Rgba32FLine>>(cursor);
}

void registerShearedBoxBlurKernels(uint32_t features) {
    if ((features & kFeatureSse2) == 0) {
        fillImageKernelKind(ImageKernelKind_ShearedBoxBlur, noopImageKernel);
        return;
    }
    setImageKernelGroup(ImageKernelKind_ShearedBoxBlur, kShearedBoxBlurKernels & 0xFF,
                        {shearedBoxBlurKernelL16, shearedBoxBlurKernelL32F, shearedBoxBlurKernelRgba8,
                         shearedBoxBlurKernelRgba32F});
    setImageKernelGroup(ImageKernelKind_ShearedBoxBlur, kShearedBoxBlurSubpixelKernels & 0xFF,
                        {shearedBoxBlurSubpixelKernelL16, shearedBoxBlurSubpixelKernelL32F,
                         shearedBoxBlurSubpixelKernelRgba8, shearedBoxBlurSubpixelKernelRgba32F});
    // Measured (bench_tile_costs, one worker, 256 x 256): a sheared
    // running-sum tile costs about 6.1, 5.5, 10.1 and 6.0 cast tiles (L16,
    // L32F, Rgba8, Rgba32F), a three-tap tile along the line 3.2, 2.9, 4.7
    // and 3.4.
    setImageKernelGroupTileCosts(ImageKernelKind_ShearedBoxBlur, kShearedBoxBlurKernels & 0xFF, {6, 5, 10, 6});
    setImageKernelGroupTileCosts(ImageKernelKind_ShearedBoxBlur, kShearedBoxBlurSubpixelKernels & 0xFF, {3, 3, 5, 3});
}

} // namespace korvalith::engine
