#include "engine/cpu/kernels/affine_window.h"

#include "engine/cpu/kernels/resample_bilinear.h"
#include "engine/cpu/kernels/streamed_tile.h"
#include "engine/cpu/sse2_ops.h"

#include <emmintrin.h>
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <type_traits>
#include <utility>

namespace korvalith::engine {

namespace {

using namespace sse2;

constexpr uint32_t kWindowSide = 32; // pixels a side

// The source region of one tile's taps: window element (i, j) is source
// pixel (x0 + i, y0 + j), reduced to the source on a wrapping axis; or, for
// a tile whose every tap lies outside a non-wrapping source (border), the
// border value everywhere. A window that crosses the edge of a
// non-wrapping source (partial) holds the border value where it lies
// outside: the value each tap there takes.
struct Window {
    int64_t x0, y0; // x0 a multiple of 4
    int64_t start[2]; // the tile's first sample relative to (x0, y0), 32.32: small and non-negative
    uint32_t groups; // 4-pixel groups a row that hold taps
    uint32_t rows;
    bool border;
    bool partial;
};

// Taps this far from the source keep their place in the kernel's 32-bit
// tile-order encoding; beyond it the window is not used.
constexpr int64_t kFaithfulReach = int64_t(1) << 26;

// The lowest and highest sample positions of one tile on both axes and
// the position of its first sample (output pixel (16 tx, 16 ty)): exact,
// before any reduction, in 32.32 fixed point.
struct TileSpan {
    int64_t low[2], high[2], first[2];
};

// The span of the tile at (x0, y0), or false when a partial sum of a
// position overflows 64 bits (a tile so far out or so stretched has no
// window; it takes the kernel's own loop). The corners are P, P + 15 N,
// P + 15 S and P + 15 (N + S): the lowest adds the negative steps, the
// highest the positive ones.
bool tileSpan(const ResampleAffineState& state, int64_t x0, int64_t y0, TileSpan& span) {
    for (int axis = 0; axis < 2; ++axis) {
        const int64_t across = state.columnStepQ[axis], down = state.rowStepQ[axis];
        int64_t first, alongX, alongY, acrossAll, downAll;
        if (__builtin_mul_overflow(x0, across, &alongX) || __builtin_mul_overflow(y0, down, &alongY) ||
            __builtin_add_overflow(state.originQ[axis], alongX, &first) ||
            __builtin_add_overflow(first, alongY, &first) || __builtin_mul_overflow(int64_t(15), across, &acrossAll) ||
            __builtin_mul_overflow(int64_t(15), down, &downAll))
            return false;
        // Each sum goes to its bound by value: a store through a pointer
        // chosen by the step's sign, loaded back at once, stalled the
        // processor on every tile.
        int64_t lowQ = first, highQ = first;
        for (const int64_t step : {acrossAll, downAll}) {
            int64_t moved;
            if (__builtin_add_overflow(step < 0 ? lowQ : highQ, step, &moved)) return false;
            lowQ = step < 0 ? moved : lowQ;
            highQ = step < 0 ? highQ : moved;
        }
        span.low[axis] = lowQ;
        span.high[axis] = highQ;
        span.first[axis] = first;
    }
    return true;
}

// The window whose taps (each sample's pixel and the next column and row)
// are those of `span`, when they span at most 32 pixels a side: all inside
// the source on the non-wrapping axes, all outside it on one such axis
// (border), or across its edge (partial). Positions are affine in the
// output pixel, so the four corner samples bound every sample. Inlined where the span was just formed, so
// that its halves are not read back from the span's stores (a 32-bit load
// of half a 64-bit store).
[[gnu::always_inline]] inline bool windowOfSpan(const ResampleAffineState& state, const TiledImage& source,
                                                const TileSpan& span, Window& window) {
    if (source.log2Width < 2) return false; // rows hold whole groups of 4 pixels
    int64_t low[2], high[2];
    for (int axis = 0; axis < 2; ++axis) {
        low[axis] = span.low[axis] >> 32;
        high[axis] = (span.high[axis] >> 32) + 1;
        if (low[axis] <= -kFaithfulReach || high[axis] >= kFaithfulReach) return false;
    }
    const int64_t firstColumn = low[0] & ~int64_t(3);
    if (high[0] - firstColumn >= int64_t(kWindowSide) || high[1] - low[1] >= int64_t(kWindowSide)) return false;
    const int64_t sizes[2] = {int64_t(1) << source.log2Width, int64_t(1) << source.log2Height};
    const bool clamps[2] = {(state.flags & TilingBit_ClampX) != 0, (state.flags & TilingBit_ClampY) != 0};
    bool inside = true, outside = false;
    for (int axis = 0; axis < 2; ++axis) {
        if (!clamps[axis]) continue;
        inside = inside && low[axis] >= 0 && high[axis] <= sizes[axis] - 1;
        outside = outside || high[axis] < 0 || low[axis] > sizes[axis] - 1;
    }
    window.x0 = firstColumn;
    window.y0 = low[1];
    // The difference is small, so its low 64 bits are all of it.
    window.start[0] = int64_t(uint64_t(span.first[0]) - (uint64_t(firstColumn) << 32));
    window.start[1] = int64_t(uint64_t(span.first[1]) - (uint64_t(low[1]) << 32));
    window.groups = uint32_t((high[0] - firstColumn) / 4 + 1);
    window.rows = uint32_t(high[1] - low[1] + 1);
    window.border = outside;
    window.partial = !inside && !outside;
    return true;
}

// The span of the tile `tiles` tiles further along its row: every position
// moves by 16 x tiles column steps. False when that overflows.
bool spanAlongRow(const ResampleAffineState& state, const TileSpan& span, int64_t tiles, TileSpan& along) {
    for (int axis = 0; axis < 2; ++axis) {
        int64_t shift;
        if (__builtin_mul_overflow(16 * tiles, state.columnStepQ[axis], &shift) ||
            __builtin_add_overflow(span.low[axis], shift, &along.low[axis]) ||
            __builtin_add_overflow(span.high[axis], shift, &along.high[axis]) ||
            __builtin_add_overflow(span.first[axis], shift, &along.first[axis]))
            return false;
    }
    return true;
}

// Where the groups of 4 pixels of a window row lie in the tiled source. A
// group of 4 aligned pixels is one strip row, and strip rows of one pixel
// row follow each other 64 pixels apart across tile boundaries too, so
// group x >> 2 of row y starts at rowStart(y) + 64 (x >> 2). On a wrapping
// axis the window's groups may run past the last group of the row and go on
// from group 0.
class WindowRows {
public:
    WindowRows(const TiledImage& source, const Window& window, uint32_t pixelBytes)
        : bytes_(static_cast<const uint8_t*>(source.pixels)), pixelBytes_(pixelBytes), log2Width_(source.log2Width),
          yMask_((uint64_t(1) << source.log2Height) - 1), groupMask_((uint64_t(1) << (source.log2Width - 2)) - 1),
          firstGroup_((uint64_t(window.x0) >> 2) & groupMask_), window_(window) {}

    // Address of group `group` of window row `row`, reduced to the source on
    // a wrapping axis (a no-op on a non-wrapping one, whose window lies
    // inside the source).
    const uint8_t* group(uint32_t row, uint32_t group) const {
        return rowStart(row) + groupBytes() * ((firstGroup_ + group) & groupMask_);
    }
    // Address of group 0 of the source row that window row `row` reads.
    const uint8_t* rowStart(uint32_t row) const {
        const uint64_t y = uint64_t(window_.y0 + row) & yMask_;
        return bytes_ + pixelBytes_ * (((y >> 4) << (log2Width_ + 4)) + (y & 15) * 4);
    }
    // Bytes from one group of a source row to the next.
    uint64_t groupBytes() const { return 64 * uint64_t(pixelBytes_); }
    uint64_t firstGroup() const { return firstGroup_; }
    // Groups of 4 pixels in a source row.
    uint64_t groupCount() const { return groupMask_ + 1; }

private:
    const uint8_t* bytes_;
    uint32_t pixelBytes_;
    uint32_t log2Width_;
    uint64_t yMask_, groupMask_, firstGroup_;
    Window window_;
};

constexpr int kLog2WindowSide = 5;
static_assert(kWindowSide == 1u << kLog2WindowSide);

// Window-relative positions of the four samples of one strip row in 32.32
// fixed point, samples 0-1 and 2-3 as 64-bit lanes: small and non-negative,
// so a lane's high half is the sample's window column or row.
struct StripRow {
    __m128i x01, x23, y01, y23;
};

// The low (even) 32-bit halves of four 64-bit lanes.
inline __m128i lowHalves(__m128i lanes01, __m128i lanes23) {
    return _mm_castps_si128(
        _mm_shuffle_ps(_mm_castsi128_ps(lanes01), _mm_castsi128_ps(lanes23), _MM_SHUFFLE(2, 0, 2, 0)));
}

// Asks for the line at `address` with intent to write (a no-op on
// processors without PREFETCHW), so that a store to it finds the line
// already owned. Spelt out: the compiler's write prefetch is a plain
// PREFETCHT0 where the build does not assume the instruction.
inline void prefetchLineForWrite(const void* address) {
    asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(address)));
}

// 16 bytes of the output tile, streamed past the caches or stored.
template <bool Stream> inline void storeOutput(uint8_t* destination, __m128i value) {
    if constexpr (Stream)
        _mm_stream_si128(reinterpret_cast<__m128i*>(destination), value);
    else
        storeBytes(destination, value);
}

// A strip row's positions stored to memory, whose integer halves (the
// samples' window columns and rows) are read back as scalars to form each
// sample's window index: the stores and loads take the load and store
// ports, which the sampling loops leave mostly idle, where moving the
// halves out of the vectors would take vector ports from the blend. The
// sampling loop stores the next row's positions before it blends this row,
// so the loads find them ready. The accesses are volatile because the
// compiler otherwise turns them back into lane moves.
class StoredPositions {
public:
    void store(const StripRow& at) {
        const __m128i lanes[4] = {at.x01, at.x23, at.y01, at.y23};
        for (int i = 0; i < 4; ++i) *reinterpret_cast<volatile __m128i*>(half_ + 4 * i) = lanes[i];
    }
    // Window index of sample `sample`'s top-left tap: row x kWindowSide +
    // column.
    uint64_t index(int sample) const {
        const volatile uint32_t* half = half_;
        return (uint64_t(half[9 + 2 * sample]) << kLog2WindowSide) + half[1 + 2 * sample];
    }

private:
    alignas(32) uint32_t half_[16]; // x01, x23, y01, y23 as 32-bit halves
};

// RGBA8: 4-byte pixels, held in the window as 16-bit channels plus one
// (the form the first blends take, so the copy makes the widening once for
// every tap that reads a pixel); a sample's top taps (t00, t10) and bottom
// taps (t01, t11) are one 16-byte load each. The weights are taken straight
// from the positions' lanes. Each half (samples 0-1, then 2-3) is gathered
// and blended before the next, which keeps its taps in registers.
struct Rgba8Window {
    static constexpr uint32_t kPixelBytes = 4;
    static constexpr uint32_t kWindowPixelBytes = 8;

    // Source pixels 0-3 of a group to the window's form.
    static void copyGroup(const uint8_t* from, uint8_t* to) {
        const __m128i pixels = loadBytes(from), zero = _mm_setzero_si128(), one = _mm_set1_epi16(1);
        storeBytes(to, _mm_add_epi16(_mm_unpacklo_epi8(pixels, zero), one));
        storeBytes(to + 16, _mm_add_epi16(_mm_unpackhi_epi8(pixels, zero), one));
    }
    // 16 bytes of window holding the border pixel.
    static __m128i borderVector(const uint32_t* border) {
        return _mm_add_epi16(_mm_unpacklo_epi8(_mm_set1_epi32(int(border[0])), _mm_setzero_si128()),
                             _mm_set1_epi16(1));
    }

    // Samples at window indices `first` and `second`, blended to 16-bit
    // channels.
    static __m128i sampleHalf(const uint8_t* pixels, uint64_t first, uint64_t second, __m128i weightX,
                              __m128i weightY) {
        __m128i tap[4]; // t00, t10, t01, t11 of both samples
        for (int bottom = 0; bottom < 2; ++bottom) {
            const uint64_t offset = bottom * uint64_t(kWindowSide);
            // (t0, t1) of sample 0 and of sample 1.
            const __m128i a = loadBytes(pixels + kWindowPixelBytes * (first + offset));
            const __m128i b = loadBytes(pixels + kWindowPixelBytes * (second + offset));
            tap[2 * bottom] = _mm_unpacklo_epi64(a, b);
            tap[2 * bottom + 1] = _mm_unpackhi_epi64(a, b);
        }
        return bilinearQ16OfIncremented(tap[0], tap[1], tap[2], tap[3], weightX, weightY);
    }

    // One strip row at `at` whose samples' window indices are `index`.
    template <bool Stream>
    static void sampleRow(const uint8_t* pixels, const StripRow& at, const uint64_t (&index)[4], uint8_t* out) {
        const PixelWeightsQ16 w = pixelWeightsOfPositions(at.x01, at.x23, at.y01, at.y23);
        const __m128i low = sampleHalf(pixels, index[0], index[1], w.xLow, w.yLow);
        const __m128i high = sampleHalf(pixels, index[2], index[3], w.xHigh, w.yHigh);
        storeOutput<Stream>(out, _mm_packus_epi16(low, high));
    }
    // One strip row at `at` whose every tap is the border (borderVector).
    template <bool Stream> static void sampleBorderRow(__m128i border, const StripRow& at, uint8_t* out) {
        const PixelWeightsQ16 w = pixelWeightsOfPositions(at.x01, at.x23, at.y01, at.y23);
        const __m128i low = bilinearQ16OfIncremented(border, border, border, border, w.xLow, w.yLow);
        const __m128i high = bilinearQ16OfIncremented(border, border, border, border, w.xHigh, w.yHigh);
        storeOutput<Stream>(out, _mm_packus_epi16(low, high));
    }
};

// RGBA32F: one vector a pixel, four loads a sample.
struct Rgba32FWindow {
    static constexpr uint32_t kPixelBytes = 16;
    static constexpr uint32_t kWindowPixelBytes = 16;

    static void copyGroup(const uint8_t* from, uint8_t* to) {
        for (uint32_t v = 0; v < 4; ++v) storeBytes(to + 16 * v, loadBytes(from + 16 * v));
    }
    static __m128i borderVector(const uint32_t* border) { return loadBytes(border); }

    static void taps(const uint8_t* pixels, const uint64_t (&index)[4], Rgba32FTap (&tap)[4]) {
        for (int lane = 0; lane < 4; ++lane) {
            const auto* at = reinterpret_cast<const float*>(pixels + kWindowPixelBytes * index[lane]);
            tap[0].pixel[lane] = _mm_load_ps(at);
            tap[1].pixel[lane] = _mm_load_ps(at + 4);
            tap[2].pixel[lane] = _mm_load_ps(at + 4 * kWindowSide);
            tap[3].pixel[lane] = _mm_load_ps(at + 4 * kWindowSide + 4);
        }
    }

    template <bool Stream>
    static void sampleRow(const uint8_t* pixels, const StripRow& at, const uint64_t (&index)[4], uint8_t* out) {
        Rgba32FTap tap[4];
        taps(pixels, index, tap);
        store<Stream>(bilinearRgba32F(tap, lowHalves(at.x01, at.x23), lowHalves(at.y01, at.y23)), out);
    }
    template <bool Stream> static void sampleBorderRow(__m128i border, const StripRow& at, uint8_t* out) {
        const __m128 pixel = _mm_castsi128_ps(border);
        const Rgba32FTap taps{{pixel, pixel, pixel, pixel}};
        const Rgba32FTap tap[4] = {taps, taps, taps, taps};
        store<Stream>(bilinearRgba32F(tap, lowHalves(at.x01, at.x23), lowHalves(at.y01, at.y23)), out);
    }
    template <bool Stream> static void store(const Rgba32FTap& result, uint8_t* out) {
        for (int lane = 0; lane < 4; ++lane) storeOutput<Stream>(out + 16 * lane, _mm_castps_si128(result.pixel[lane]));
    }
};

// Copies Count groups of 4 pixels, consecutive in a source row (a group's
// pixel bytes x 64 apart), to consecutive groups of a window row in the
// window's form, unrolled.
template <class Format, uint32_t Count> void copyRun(const uint8_t* from, uint8_t* to) {
    [&]<uint32_t... Group>(std::integer_sequence<uint32_t, Group...>) {
        (Format::copyGroup(from + uint64_t(64) * Format::kPixelBytes * Group,
                           to + 4 * Format::kWindowPixelBytes * Group),
         ...);
    }(std::make_integer_sequence<uint32_t, Count>());
}

// The routines make.operator()<Count>() for Count 1 to kWindowSide / 4 (the
// groups a window row can hold), indexed by Count - 1.
template <class Make> constexpr auto routinesByGroupCount(Make make) {
    return [&]<size_t... Index>(std::index_sequence<Index...>) {
        return std::array{make.template operator()<uint32_t(Index + 1)>()...};
    }(std::make_index_sequence<kWindowSide / 4>());
}

// Copies a run of `count` (1 to kWindowSide / 4) groups: a run is a few
// groups, so a loop's own counting would cost as much as the copy.
template <class Format> void copyGroups(const uint8_t* from, uint8_t* to, uint32_t count) {
    static constexpr auto kRuns = routinesByGroupCount([]<uint32_t Count>() { return &copyRun<Format, Count>; });
    kRuns[count - 1](from, to);
}

// Window rows 0 to rowCount - 1 of Count groups each, copied from the
// source where no row wraps.
template <class Format, uint32_t Count>
void copyRows(const WindowRows& source, uint32_t rowCount, uint8_t* pixels) {
    constexpr uint32_t rowBytes = Format::kWindowPixelBytes * kWindowSide;
    // A copy of its own, which the window's byte stores cannot alias, keeps
    // the row arithmetic in registers.
    const WindowRows rows = source;
    const uint64_t first = rows.groupBytes() * rows.firstGroup();
    for (uint32_t row = 0; row < rowCount; ++row)
        copyRun<Format, Count>(rows.rowStart(row) + first, pixels + row * rowBytes);
}

// Copies the window's groups of 4 pixels from the tiled source (a window
// that is not the border's).
template <class Format> void copyWindow(const TiledImage& source, const Window& window, uint8_t* pixels) {
    const WindowRows rows(source, window, Format::kPixelBytes);
    if (rows.firstGroup() + window.groups <= rows.groupCount()) {
        static constexpr auto kCopies =
            routinesByGroupCount([]<uint32_t Count>() { return &copyRows<Format, Count>; });
        kCopies[window.groups - 1](rows, window.rows, pixels);
        return;
    }
    // Rows wrap: runs of consecutive source groups, each ending at the
    // source row's last group (more than once on a source narrower than the
    // window).
    constexpr uint32_t rowBytes = Format::kWindowPixelBytes * kWindowSide;
    const uint64_t stride = rows.groupBytes();
    for (uint32_t row = 0; row < window.rows; ++row) {
        const uint8_t* sourceRow = rows.rowStart(row);
        uint8_t* to = pixels + row * rowBytes;
        uint64_t group = rows.firstGroup();
        for (uint32_t left = window.groups; left > 0;) {
            const auto run = uint32_t(std::min<uint64_t>(left, rows.groupCount() - group));
            copyGroups<Format>(sourceRow + stride * group, to, run);
            to += 4 * Format::kWindowPixelBytes * run;
            left -= run;
            group = 0;
        }
    }
}

// Copies a window that crosses the edge of a non-wrapping source: its rows
// and groups outside the source hold the border value (borderVector),
// the rest are copied. Groups are 4 aligned pixels and a source row holds
// whole groups, so each group lies wholly inside or outside. Such windows
// are few (tiles on the source's outline), so this copy goes group by group.
template <class Format>
void copyPartialWindow(const ResampleAffineState& state, const TiledImage& source, const Window& window,
                       uint8_t* pixels) {
    const WindowRows rows(source, window, Format::kPixelBytes);
    const __m128i border = Format::borderVector(state.border);
    const bool clampX = (state.flags & TilingBit_ClampX) != 0, clampY = (state.flags & TilingBit_ClampY) != 0;
    const int64_t width = int64_t(1) << source.log2Width, height = int64_t(1) << source.log2Height;
    constexpr uint32_t rowBytes = Format::kWindowPixelBytes * kWindowSide;
    constexpr uint32_t groupBytes = 4 * Format::kWindowPixelBytes;
    for (uint32_t row = 0; row < window.rows; ++row) {
        const int64_t y = window.y0 + row;
        const bool rowOutside = clampY && (y < 0 || y >= height);
        for (uint32_t group = 0; group < window.groups; ++group) {
            const int64_t x = window.x0 + 4 * int64_t(group);
            uint8_t* to = pixels + row * rowBytes + group * groupBytes;
            if (rowOutside || (clampX && (x < 0 || x >= width))) {
                for (uint32_t offset = 0; offset < groupBytes; offset += 16) storeBytes(to + offset, border);
            } else {
                Format::copyGroup(rows.group(row, group), to);
            }
        }
    }
}

// The cache lines of a window, asked for a few at each strip row while an
// earlier tile is sampled: a burst of requests would queue behind each
// other and stall the loop that issues them. A line holds a group of
// 64 / (4 x pixel bytes) source rows whose first is a multiple of that
// count, so one window row of each such block is listed: the first row of
// the window and then each row that starts a block.
template <class Format> class WindowPrefetch {
public:
    static constexpr uint32_t kRowsPerLine = Format::kPixelBytes >= 16 ? 1 : 64 / (4 * Format::kPixelBytes);
    static constexpr uint32_t kSteps = 64; // strip rows of a tile
    // Lines asked for at each step: a 32 x 32 RGBA32F window has 256, the
    // windows of a tile turned by 30 degrees about 45 in RGBA8.
    static constexpr uint32_t kPerStep = Format::kPixelBytes >= 16 ? 4 : 1;

    // Lists the lines of `window`. Lines beyond what the steps take are
    // asked for at once; up to a whole pair of steps, the places left
    // repeat the last line, which is then in the cache, and steps past the
    // lines listed ask for none.
    void list(const TiledImage& source, const Window& window) {
        const WindowRows rows(source, window, Format::kPixelBytes);
        const auto firstRow = uint64_t(window.y0);
        const bool wraps = rows.firstGroup() + window.groups > rows.groupCount();
        const uint64_t first = rows.groupBytes() * rows.firstGroup();
        uint32_t count = 0;
        for (uint32_t row = 0; row < window.rows;
             row = uint32_t(((firstRow + row) | (kRowsPerLine - 1)) + 1 - firstRow)) {
            if (!wraps && count + window.groups <= kCapacity) {
                // The common case: the row's groups follow each other. All
                // kWindowSide / 4 places are written, two at a time; those
                // past the window's groups are taken by the next row.
                const auto start = int64_t(reinterpret_cast<uintptr_t>(rows.rowStart(row) + first));
                const auto step = int64_t(rows.groupBytes());
                const __m128i pair = _mm_set_epi64x(start + step, start), twoSteps = _mm_set1_epi64x(2 * step);
                storeBytes(&line_[count], pair);
                storeBytes(&line_[count + 2], _mm_add_epi64(pair, twoSteps));
                storeBytes(&line_[count + 4], _mm_add_epi64(pair, _mm_add_epi64(twoSteps, twoSteps)));
                storeBytes(&line_[count + 6],
                           _mm_add_epi64(_mm_add_epi64(pair, twoSteps), _mm_add_epi64(twoSteps, twoSteps)));
                count += window.groups;
                continue;
            }
            for (uint32_t group = 0; group < window.groups; ++group) {
                const uint8_t* line = rows.group(row, group);
                if (count < kCapacity)
                    line_[count++] = line;
                else
                    prefetchLine(line);
            }
        }
        for (; count % (2 * kPerStep) != 0; ++count) line_[count] = line_[count - 1];
        listed_ = count;
    }

    // list where the processor has AVX-512, for a window whose rows do not
    // wrap and whose lines all fit the list (else as list): a row's places
    // in one 512-bit store.
    __attribute__((target("avx512bw"))) void listQuads(const TiledImage& source, const Window& window) {
        const WindowRows rows(source, window, Format::kPixelBytes);
        const auto firstRow = uint64_t(window.y0);
        const uint32_t groups = window.groups;
        const uint64_t blocks = (firstRow % kRowsPerLine + window.rows - 1) / kRowsPerLine + 1; // rows listed
        if (rows.firstGroup() + groups > rows.groupCount() || blocks * groups > kCapacity) {
            list(source, window);
            return;
        }
        const auto start = int64_t(rows.groupBytes() * rows.firstGroup()), step = int64_t(rows.groupBytes());
        const __m512i places = _mm512_add_epi64(_mm512_set1_epi64(start),
                                                _mm512_setr_epi64(0, step, 2 * step, 3 * step, 4 * step, 5 * step,
                                                                  6 * step, 7 * step));
        uint32_t count = 0;
        for (uint32_t row = 0; row < window.rows;
             row = uint32_t(((firstRow + row) | (kRowsPerLine - 1)) + 1 - firstRow), count += groups) {
            const auto rowStart = int64_t(reinterpret_cast<uintptr_t>(rows.rowStart(row)));
            _mm512_storeu_si512(&line_[count], _mm512_add_epi64(_mm512_set1_epi64(rowStart), places));
        }
        for (; count % (2 * kPerStep) != 0; ++count) line_[count] = line_[count - 1];
        listed_ = count;
    }

    // Step `index` (below kSteps) asks for its share of the listed lines.
    void step(uint32_t index) const {
        if (index * kPerStep >= listed_) return;
        for (uint32_t k = 0; k < kPerStep; ++k)
            prefetchLine(line_[index * kPerStep + k]);
    }
    // Steps 2 x pair and 2 x pair + 1 at once.
    void stepPair(uint32_t pair) const {
        if (pair * 2 * kPerStep >= listed_) return;
        for (uint32_t k = 0; k < 2 * kPerStep; ++k)
            prefetchLine(line_[pair * 2 * kPerStep + k]);
    }

private:
    static constexpr uint32_t kCapacity = kSteps * kPerStep;
    static_assert(kWindowSide / 4 == 8);
    const uint8_t* line_[kCapacity + kWindowSide / 4]; // room for a row's places past the last line
    uint32_t listed_ = 0; // lines listed, a whole number of step pairs
};

// Samples every strip row of the tile from the window (copied to `pixels`)
// or, for a window of the border (Border), from the border value alone.
template <class Format, bool Stream, bool Border>
void sampleTile(const ResampleAffineState& state, const TileCursor& cursor, const Window& window,
                const uint8_t* pixels, const WindowPrefetch<Format>& prefetch) {
    // Window-relative positions of the tile's first sample: small and
    // non-negative, as every sample's is.
    const int64_t (&start)[2] = window.start;
    const __m128i rowStepX = _mm_set1_epi64x(state.rowStepQ[0]), rowStepY = _mm_set1_epi64x(state.rowStepQ[1]);
    const int64_t stepX = state.columnStepQ[0], stepY = state.columnStepQ[1];
    const __m128i border = Format::borderVector(state.border);

    uint8_t* out = cursor.outputTile;
    for (int strip = 0; strip < 4; ++strip) {
        const int64_t x = start[0] + 4 * strip * stepX, y = start[1] + 4 * strip * stepY;
        StripRow at{_mm_set_epi64x(x + stepX, x), _mm_set_epi64x(x + 3 * stepX, x + 2 * stepX),
                    _mm_set_epi64x(y + stepY, y), _mm_set_epi64x(y + 3 * stepY, y + 2 * stepY)};
        // Each row stores the next row's positions before it blends; those
        // stored after the strip's last row are never read.
        StoredPositions stored;
        if constexpr (!Border) stored.store(at);
        for (int row = 0; row < 16; ++row, out += 4 * Format::kPixelBytes) {
            const StripRow current = at;
            at.x01 = _mm_add_epi64(at.x01, rowStepX);
            at.x23 = _mm_add_epi64(at.x23, rowStepX);
            at.y01 = _mm_add_epi64(at.y01, rowStepY);
            at.y23 = _mm_add_epi64(at.y23, rowStepY);
            if constexpr (Border) {
                Format::template sampleBorderRow<Stream>(border, current, out);
            } else {
                const uint64_t index[4] = {stored.index(0), stored.index(1), stored.index(2), stored.index(3)};
                stored.store(at);
                Format::template sampleRow<Stream>(pixels, current, index, out);
            }
            prefetch.step(16 * strip + row);
        }
    }
}

// The RGBA8 window sampling of sampleTile in 256-bit vectors: two strip
// rows at once, each 128-bit lane holding samples 0-1 or 2-3 of one row
// exactly as a half of the 128-bit form does, so every lane takes the same
// products and sums (bit-identical).
namespace wide {

// GCC 12's 512-bit intrinsics start from a self-initialised "undefined"
// vector, which -Wuninitialized and -Wmaybe-uninitialized report wherever
// they are inlined. Clang has no -Wmaybe-uninitialized, GCC no
// -Wunknown-warning-option: each is told to let the other's name pass.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wunknown-warning-option"
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// Four samples' position fractions (the low halves of their 32.32
// positions) as 32-bit lanes: x0, x1, y0, y1 in the low 128-bit lane, x2,
// x3, y2, y3 in the high one. A row's step adds to them in one 32-bit add,
// the same low halves as the 64-bit sums.
__attribute__((target("avx2"))) inline __m256i stripFractions(const int64_t (&x)[4], const int64_t (&y)[4]) {
    return _mm256_setr_epi32(int32_t(x[0]), int32_t(x[1]), int32_t(y[0]), int32_t(y[1]), int32_t(x[2]),
                             int32_t(x[3]), int32_t(y[2]), int32_t(y[3]));
}

// stripFractions of four samples that all lie at (x, y).
__attribute__((target("avx2"))) inline __m256i sameFractions(int64_t x, int64_t y) {
    const __m128i lane = _mm_setr_epi32(int32_t(x), int32_t(x), int32_t(y), int32_t(y));
    return _mm256_broadcastsi128_si256(lane);
}

// The fractions of a tile's first two strip rows (stripFractions), samples
// 0-1 (left) and 2-3 (right), from the window-relative position of its
// first sample.
__attribute__((target("avx2"))) inline void firstStripFractions(const ResampleAffineState& state, const Window& window,
                                                                __m256i& left, __m256i& right) {
    const int64_t x = window.start[0], y = window.start[1];
    const int64_t stepX = state.columnStepQ[0], stepY = state.columnStepQ[1];
    const int64_t rowStepX = state.rowStepQ[0], rowStepY = state.rowStepQ[1];
    const int64_t leftX[4] = {x, x + stepX, x + rowStepX, x + stepX + rowStepX};
    const int64_t leftY[4] = {y, y + stepY, y + rowStepY, y + stepY + rowStepY};
    const int64_t rightX[4] = {leftX[0] + 2 * stepX, leftX[1] + 2 * stepX, leftX[2] + 2 * stepX, leftX[3] + 2 * stepX};
    const int64_t rightY[4] = {leftY[0] + 2 * stepY, leftY[1] + 2 * stepY, leftY[2] + 2 * stepY, leftY[3] + 2 * stepY};
    left = stripFractions(leftX, leftY);
    right = stripFractions(rightX, rightY);
}

// The window-relative positions of the four samples of each strip's first
// row, in 32.32 in the 64-bit lanes: each strip on moves every position by
// four column steps.
__attribute__((target("avx2"))) inline void stripPositions(const ResampleAffineState& state, const Window& window,
                                                           __m256i (&x)[4], __m256i (&y)[4]) {
    const int64_t x0 = window.start[0], y0 = window.start[1];
    const int64_t stepX = state.columnStepQ[0], stepY = state.columnStepQ[1];
    const __m256i stripStepX = _mm256_set1_epi64x(4 * stepX), stripStepY = _mm256_set1_epi64x(4 * stepY);
    x[0] = _mm256_setr_epi64x(x0, x0 + stepX, x0 + 2 * stepX, x0 + 3 * stepX);
    y[0] = _mm256_setr_epi64x(y0, y0 + stepY, y0 + 2 * stepY, y0 + 3 * stepY);
    for (int strip = 1; strip < 4; ++strip) {
        x[strip] = _mm256_add_epi64(x[strip - 1], stripStepX);
        y[strip] = _mm256_add_epi64(y[strip - 1], stripStepY);
    }
}

// The top 16 bits of the x (Axis 0) or y (Axis 1) fractions over the four
// 16-bit channels of each sample, samples 0-1 in the low lane: one byte
// shuffle.
template <int Axis> __attribute__((target("avx2"))) inline __m256i weightsOfFractions(__m256i fractions) {
    constexpr char b = 8 * Axis;
    const __m256i weightBytes =
        _mm256_setr_epi8(b + 2, b + 3, b + 2, b + 3, b + 2, b + 3, b + 2, b + 3, b + 6, b + 7, b + 6, b + 7, b + 6,
                         b + 7, b + 6, b + 7, b + 2, b + 3, b + 2, b + 3, b + 2, b + 3, b + 2, b + 3, b + 6, b + 7,
                         b + 6, b + 7, b + 6, b + 7, b + 6, b + 7);
    return _mm256_shuffle_epi8(fractions, weightBytes);
}

// lerpQ16OfIncremented of 256-bit vectors.
__attribute__((target("avx2"))) inline __m256i lerpQ16OfIncremented(__m256i pPlusOne, __m256i qPlusOne,
                                                                     __m256i weight) {
    const __m256i inverse = _mm256_xor_si256(weight, _mm256_set1_epi16(-1));
    return _mm256_adds_epu16(_mm256_mulhi_epu16(pPlusOne, inverse), _mm256_mulhi_epu16(qPlusOne, weight));
}

// Window offsets, in 8-byte pixels, of the top-left taps of four samples at
// window-relative positions x and y (row x kWindowSide + column), in the
// high 32-bit half of each 64-bit lane; the low halves hold nothing of use.
// The high halves of positions this small are the samples' window columns
// and rows, so the offsets are formed in 32-bit lanes, and no fraction bit
// reaches them.
__attribute__((target("avx2"))) inline __m256i windowIndices(__m256i x, __m256i y) {
    return _mm256_add_epi32(_mm256_slli_epi32(y, kLog2WindowSide), x);
}

// The window indices of every sample of a tile, formed in vectors before
// the tile is sampled and read back as scalars to address its taps (the
// loads take the load ports, which sampling leaves mostly idle). The
// indices are stored well before they are loaded: storing each row's a
// row ahead of its loads, as StoredPositions does for the 128-bit form,
// left this loop about a fifth slower on the processor measured (AMD Zen
// 5), and forming them in scalar code took more instructions than the
// loop could issue. Each pair of rows of a strip is 32 bytes: samples 0-1
// of the upper row, then of the lower, then samples 2-3 of each.
class TileIndices {
public:
    static constexpr int kPairs = 32; // row pairs of the tile: 4 strips of 8

    // Positions `x`, `y` of the samples of the tile's strip rows, moved
    // along by `rowStepX`, `rowStepY` each row: the strip's first row in
    // the 64-bit lanes of (x[strip], y[strip]).
    __attribute__((target("avx2"))) void form(const __m256i (&x)[4], const __m256i (&y)[4], __m256i rowStepX,
                                              __m256i rowStepY) {
        for (int strip = 0; strip < 4; ++strip) {
            __m256i atX = x[strip], atY = y[strip];
            for (int pair = 0; pair < 8; ++pair) {
                const __m256i belowX = _mm256_add_epi64(atX, rowStepX), belowY = _mm256_add_epi64(atY, rowStepY);
                const __m256i upper = windowIndices(atX, atY), lower = windowIndices(belowX, belowY);
                const __m256 both = _mm256_shuffle_ps(_mm256_castsi256_ps(upper), _mm256_castsi256_ps(lower),
                                                      _MM_SHUFFLE(3, 1, 3, 1));
                _mm256_store_si256(reinterpret_cast<__m256i*>(index_[8 * strip + pair]), _mm256_castps_si256(both));
                atX = _mm256_add_epi64(belowX, rowStepX);
                atY = _mm256_add_epi64(belowY, rowStepY);
            }
        }
        // The sampling loop reads the indices from memory, not from the
        // vectors just stored.
        __asm__ volatile("" ::: "memory");
    }
    // form in 512-bit vectors for sampleTileRgba8Quads, with the row steps
    // given as scalars: two pairs of rows a step. A vector holds the
    // positions of two rows (the second's in its high half), whose indices
    // are then its odd 32-bit halves; those of rows r, r + 1 and of r + 2,
    // r + 3 are picked into the two pairs' order.
    __attribute__((target("avx512bw"))) void formQuads(const __m256i (&x)[4], const __m256i (&y)[4],
                                                       int64_t rowStepX, int64_t rowStepY) {
        const __m512i pairOrder = _mm512_setr_epi32(1, 3, 9, 11, 5, 7, 13, 15, 17, 19, 25, 27, 21, 23, 29, 31);
        const __m512i twoRowsX = _mm512_set1_epi64(2 * rowStepX), twoRowsY = _mm512_set1_epi64(2 * rowStepY);
        const __m512i fourRowsX = _mm512_set1_epi64(4 * rowStepX), fourRowsY = _mm512_set1_epi64(4 * rowStepY);
        const __m256i rowX = _mm256_set1_epi64x(rowStepX), rowY = _mm256_set1_epi64x(rowStepY);
        for (int strip = 0; strip < 4; ++strip) {
            __m512i firstX = _mm512_inserti64x4(_mm512_zextsi256_si512(x[strip]), _mm256_add_epi64(x[strip], rowX), 1);
            __m512i firstY = _mm512_inserti64x4(_mm512_zextsi256_si512(y[strip]), _mm256_add_epi64(y[strip], rowY), 1);
            __m512i secondX = _mm512_add_epi64(firstX, twoRowsX), secondY = _mm512_add_epi64(firstY, twoRowsY);
            for (int pair = 8 * strip; pair < 8 * strip + 8; pair += 2) {
                const __m512i first = _mm512_add_epi32(_mm512_slli_epi32(firstY, kLog2WindowSide), firstX);
                const __m512i second = _mm512_add_epi32(_mm512_slli_epi32(secondY, kLog2WindowSide), secondX);
                _mm512_store_si512(index_[pair], _mm512_permutex2var_epi32(first, pairOrder, second));
                firstX = _mm512_add_epi64(firstX, fourRowsX);
                firstY = _mm512_add_epi64(firstY, fourRowsY);
                secondX = _mm512_add_epi64(secondX, fourRowsX);
                secondY = _mm512_add_epi64(secondY, fourRowsY);
            }
        }
        __asm__ volatile("" ::: "memory");
    }
    // Indices of samples 0-1 (Right false) or 2-3 of pair `pair`: those
    // of the upper row, then those of the lower.
    template <bool Right> void halves(int pair, uint64_t (&index)[4]) const {
        const uint32_t* at = index_[pair] + (Right ? 4 : 0);
        for (int k = 0; k < 4; ++k) index[k] = at[k];
    }

    // Indices of samples 0-1 (Right false) or 2-3 of the four rows of
    // pairs `pair` and `pair` + 1, two a row, rows in order.
    template <bool Right> void quadHalves(int pair, uint64_t (&index)[8]) const {
        for (int k = 0; k < 8; ++k) index[k] = index_[pair + k / 4][(Right ? 4 : 0) + k % 4];
    }

private:
    alignas(64) uint32_t index_[kPairs][8]; // 64: formQuads stores two pairs at once
};

// Taps (t0, t1) of four samples at window indices `index`: the samples'
// first taps, then their second taps, the samples at index[0] and index[1]
// in the low lane.
__attribute__((target("avx2"))) inline void tapPairs(const uint8_t* pixels, const uint64_t (&index)[4],
                                                     __m256i& first, __m256i& second) {
    constexpr uint64_t kBytes = Rgba8Window::kWindowPixelBytes;
    const __m256i even = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(pixels + kBytes * index[2]),
                                             reinterpret_cast<const __m128i*>(pixels + kBytes * index[0]));
    const __m256i odd = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(pixels + kBytes * index[3]),
                                            reinterpret_cast<const __m128i*>(pixels + kBytes * index[1]));
    first = _mm256_unpacklo_epi64(even, odd);
    second = _mm256_unpackhi_epi64(even, odd);
}

// Four samples blended to 16-bit channels: samples 0-1 or 2-3 of the upper
// strip row of a pair in the low lane and of the lower row in the high
// lane, from the window at the indices stored, or, with Border, from the
// border value alone.
template <bool Border>
__attribute__((target("avx2"))) inline __m256i blendHalves(const uint8_t* pixels, const uint64_t (&index)[4],
                                                        __m256i fractions, __m256i border) {
    constexpr uint64_t kBelow = kWindowSide; // pixels from a tap to the tap below it
    __m256i t00 = border, t10 = border, t01 = border, t11 = border;
    if constexpr (!Border) {
        const uint64_t below[4] = {index[0] + kBelow, index[1] + kBelow, index[2] + kBelow, index[3] + kBelow};
        tapPairs(pixels, index, t00, t10);
        tapPairs(pixels, below, t01, t11);
    }
    const __m256i one = _mm256_set1_epi16(1);
    const __m256i weightX = weightsOfFractions<0>(fractions), weightY = weightsOfFractions<1>(fractions);
    const __m256i top = lerpQ16OfIncremented(t00, t10, weightX);
    const __m256i bottom = lerpQ16OfIncremented(t01, t11, weightX);
    return lerpQ16OfIncremented(_mm256_add_epi16(top, one), _mm256_add_epi16(bottom, one), weightY);
}

// 32 bytes of the output tile, streamed past the caches or stored.
template <bool Stream> __attribute__((target("avx2"))) inline void storeOutput(uint8_t* destination, __m256i value) {
    if constexpr (Stream)
        _mm256_stream_si256(reinterpret_cast<__m256i*>(destination), value);
    else
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination), value);
}

// Rgba8Window::copyGroup in one 256-bit widening: the same bytes.
__attribute__((target("avx2"))) inline void copyGroupRgba8(const uint8_t* from, uint8_t* to) {
    const __m256i channels = _mm256_cvtepu8_epi16(loadBytes(from));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), _mm256_add_epi16(channels, _mm256_set1_epi16(1)));
}

// copyRows<Rgba8Window, Count> with copyGroupRgba8. A window row's groups
// start 16 bytes after the row above's, except across a tile row.
template <uint32_t Count>
__attribute__((target("avx2"))) void copyRowsRgba8(const WindowRows& source, uint32_t rowCount, uint8_t* pixels,
                                                   uint64_t firstRow) {
    constexpr uint32_t rowBytes = Rgba8Window::kWindowPixelBytes * kWindowSide;
    constexpr uint64_t groupBytes = 64 * Rgba8Window::kPixelBytes;
    const WindowRows rows = source;
    const uint64_t first = groupBytes * rows.firstGroup();
    const uint8_t* from = rows.rowStart(0) + first;
    for (uint32_t row = 0; row < rowCount; ++row) {
        uint8_t* to = pixels + row * rowBytes;
        for (uint32_t group = 0; group < Count; ++group)
            copyGroupRgba8(from + groupBytes * group, to + 4 * Rgba8Window::kWindowPixelBytes * group);
        from += 4 * Rgba8Window::kPixelBytes;
        if (((firstRow + row + 1) & 15) == 0) from = rows.rowStart(row + 1) + first;
    }
}

// copyWindow<Rgba8Window> in 256-bit vectors where no row wraps.
__attribute__((target("avx2"))) void copyWindowRgba8(const TiledImage& source, const Window& window,
                                                     uint8_t* pixels) {
    const WindowRows rows(source, window, Rgba8Window::kPixelBytes);
    if (rows.firstGroup() + window.groups > rows.groupCount()) {
        copyWindow<Rgba8Window>(source, window, pixels);
        return;
    }
    static constexpr auto kCopies = routinesByGroupCount([]<uint32_t Count>() { return &copyRowsRgba8<Count>; });
    kCopies[window.groups - 1](rows, window.rows, pixels, uint64_t(window.y0));
}

// Border: every tap is the border value (no pixels are read). Two strip
// rows are blended, packed and written (32 bytes, half a line) at a time:
// the samples 0-1 of both rows in one vector and 2-3 in another, so that
// packing the two gives the bytes of the upper row, then of the lower, in
// storage order. As each half line is stored (not streamed), the same half
// of the output tile at `outputAhead` is asked for with intent to write,
// so that its read for ownership is under way long before it is written.
template <bool Stream, bool Border>
__attribute__((target("avx2"))) void sampleTileRgba8(const ResampleAffineState& state, const TileCursor& cursor,
                                                     const Window& window, const uint8_t* pixels,
                                                     const WindowPrefetch<Rgba8Window>& prefetch,
                                                     const uint8_t* outputAhead) {
    const int64_t stepX = state.columnStepQ[0], stepY = state.columnStepQ[1];
    const int64_t rowStepX = state.rowStepQ[0], rowStepY = state.rowStepQ[1];
    const __m256i pairStep = sameFractions(2 * rowStepX, 2 * rowStepY);
    const __m256i border = _mm256_broadcastsi128_si256(Rgba8Window::borderVector(state.border));
    const __m256i stripStep = sameFractions(4 * stepX, 4 * stepY);
    __m256i left, right;
    firstStripFractions(state, window, left, right);

    TileIndices indices;
    if constexpr (!Border) {
        __m256i atX[4], atY[4];
        stripPositions(state, window, atX, atY);
        indices.form(atX, atY, _mm256_set1_epi64x(rowStepX), _mm256_set1_epi64x(rowStepY));
    }

    uint8_t* out = cursor.outputTile;
    const uint8_t* ahead = outputAhead;
    for (int strip = 0; strip < 4; ++strip) {
        const __m256i nextLeft = _mm256_add_epi32(left, stripStep), nextRight = _mm256_add_epi32(right, stripStep);
        for (int pair = 0; pair < 8; ++pair, out += 32, ahead += 32) {
            uint64_t index[4] = {};
            if constexpr (!Border) indices.halves<false>(8 * strip + pair, index);
            const __m256i samples01 = blendHalves<Border>(pixels, index, left, border);
            if constexpr (!Border) indices.halves<true>(8 * strip + pair, index);
            const __m256i samples23 = blendHalves<Border>(pixels, index, right, border);
            left = _mm256_add_epi32(left, pairStep);
            right = _mm256_add_epi32(right, pairStep);
            prefetch.stepPair(8 * strip + pair);
            if constexpr (!Stream) prefetchLineForWrite(ahead);
            storeOutput<Stream>(out, _mm256_packus_epi16(samples01, samples23));
        }
        left = nextLeft;
        right = nextRight;
    }
}

// The window sampling of sampleTileRgba8 in 512-bit vectors where the
// processor has AVX-512 (BW): four strip rows at once, each 128-bit lane
// holding samples 0-1 or 2-3 of one row exactly as a lane of the 256-bit
// form does (the same products and sums, so the same bytes). Packing the
// two gives the four rows' 64 bytes, a whole line, in storage order. The
// 512-bit forms are named for the four rows (quads) they take.

// Fractions (stripFractions) of strip rows r, r + 1 (`first`) and r + 2,
// r + 3 (`second`) in one vector, row k's in lane k.
__attribute__((target("avx512bw"))) inline __m512i quadFractions(__m256i first, __m256i second) {
    return _mm512_inserti64x4(_mm512_zextsi256_si512(first), second, 1);
}

// weightsOfFractions over four lanes: the same byte shuffle in each.
template <int Axis> __attribute__((target("avx512bw"))) inline __m512i quadWeights(__m512i fractions) {
    constexpr char b = 8 * Axis;
    const __m128i weightBytes = _mm_setr_epi8(b + 2, b + 3, b + 2, b + 3, b + 2, b + 3, b + 2, b + 3, b + 6, b + 7,
                                              b + 6, b + 7, b + 6, b + 7, b + 6, b + 7);
    return _mm512_shuffle_epi8(fractions, _mm512_broadcast_i32x4(weightBytes));
}

// lerpQ16OfIncremented of 512-bit vectors.
__attribute__((target("avx512bw"))) inline __m512i lerpQ16OfIncremented(__m512i pPlusOne, __m512i qPlusOne,
                                                                         __m512i weight) {
    const __m512i inverse = _mm512_xor_si512(weight, _mm512_set1_epi32(-1));
    return _mm512_adds_epu16(_mm512_mulhi_epu16(pPlusOne, inverse), _mm512_mulhi_epu16(qPlusOne, weight));
}

// `vector` with its 128-bit lane Lane replaced by `bytes`, as a broadcast
// under a mask: fed by a load, it takes a load and a blend, where an insert
// from memory takes a shuffle, the unit the sampling loop leaves least of.
template <int Lane> __attribute__((target("avx512bw"))) inline __m512i withLane(__m512i vector, __m128i bytes) {
    return _mm512_mask_broadcast_i32x4(vector, __mmask16(0xF << (4 * Lane)), bytes);
}

// Taps (t0, t1) of eight samples at window indices `index` plus `below`
// (two samples of each of four strip rows, in row order; see
// TileIndices::quadHalves): the samples' first taps, then their second
// taps, row k's two samples in lane k.
__attribute__((target("avx512bw"))) inline void quadTapPairs(const uint8_t* pixels, const uint64_t (&index)[8],
                                                            uint64_t below, __m512i& first, __m512i& second) {
    constexpr uint64_t kBytes = Rgba8Window::kWindowPixelBytes;
    const auto taps = [&](int sample) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + kBytes * (index[sample] + below)));
    };
    __m512i even = _mm512_zextsi128_si512(taps(0)), odd = _mm512_zextsi128_si512(taps(1));
    even = withLane<1>(even, taps(2));
    odd = withLane<1>(odd, taps(3));
    even = withLane<2>(even, taps(4));
    odd = withLane<2>(odd, taps(5));
    even = withLane<3>(even, taps(6));
    odd = withLane<3>(odd, taps(7));
    first = _mm512_unpacklo_epi64(even, odd);
    second = _mm512_unpackhi_epi64(even, odd);
}

// blendHalves of four strip rows from the window: samples 0-1 or 2-3 of
// row k in lane k.
__attribute__((target("avx512bw"))) inline __m512i blendQuad(const uint8_t* pixels, const uint64_t (&index)[8],
                                                             __m512i fractions) {
    __m512i t00, t10, t01, t11;
    quadTapPairs(pixels, index, 0, t00, t10);
    quadTapPairs(pixels, index, kWindowSide, t01, t11);
    const __m512i one = _mm512_set1_epi16(1);
    const __m512i weightX = quadWeights<0>(fractions), weightY = quadWeights<1>(fractions);
    const __m512i top = lerpQ16OfIncremented(t00, t10, weightX);
    const __m512i bottom = lerpQ16OfIncremented(t01, t11, weightX);
    return lerpQ16OfIncremented(_mm512_add_epi16(top, one), _mm512_add_epi16(bottom, one), weightY);
}

// 64 bytes of the output tile, streamed past the caches or stored.
template <bool Stream> __attribute__((target("avx512bw"))) inline void storeOutput(uint8_t* destination, __m512i value) {
    if constexpr (Stream)
        _mm512_stream_si512(reinterpret_cast<__m512i*>(destination), value);
    else
        _mm512_storeu_si512(reinterpret_cast<__m512i*>(destination), value);
}

// sampleTileRgba8<Stream, false> four strip rows at a time (a window's
// pixels; border windows take the 256-bit form), with `outputAhead` as
// there, a line at a time.
template <bool Stream>
__attribute__((target("avx512bw"))) void sampleTileRgba8Quads(const ResampleAffineState& state,
                                                             const TileCursor& cursor, const Window& window,
                                                             const uint8_t* pixels,
                                                             const WindowPrefetch<Rgba8Window>& prefetch,
                                                             const uint8_t* outputAhead) {
    const int64_t stepX = state.columnStepQ[0], stepY = state.columnStepQ[1];
    const int64_t rowStepX = state.rowStepQ[0], rowStepY = state.rowStepQ[1];
    const __m512i quadStep = _mm512_broadcast_i32x4(_mm256_castsi256_si128(sameFractions(4 * rowStepX, 4 * rowStepY)));
    const __m512i stripStep = _mm512_broadcast_i32x4(_mm256_castsi256_si128(sameFractions(4 * stepX, 4 * stepY)));

    // Strip 0: the fractions of its first four rows, samples 0-1 (left) and
    // 2-3 (right), from those of its first two.
    const __m256i pairStep = sameFractions(2 * rowStepX, 2 * rowStepY);
    __m256i firstLeft, firstRight;
    firstStripFractions(state, window, firstLeft, firstRight);
    __m512i left = quadFractions(firstLeft, _mm256_add_epi32(firstLeft, pairStep));
    __m512i right = quadFractions(firstRight, _mm256_add_epi32(firstRight, pairStep));

    TileIndices indices;
    __m256i atX[4], atY[4];
    stripPositions(state, window, atX, atY);
    indices.formQuads(atX, atY, rowStepX, rowStepY);

    uint8_t* out = cursor.outputTile;
    const uint8_t* ahead = outputAhead;
    for (int strip = 0; strip < 4; ++strip) {
        const __m512i nextLeft = _mm512_add_epi32(left, stripStep), nextRight = _mm512_add_epi32(right, stripStep);
        for (int pair = 8 * strip; pair < 8 * strip + 8; pair += 2, out += 64, ahead += 64) {
            uint64_t index[8];
            indices.quadHalves<false>(pair, index);
            const __m512i samples01 = blendQuad(pixels, index, left);
            indices.quadHalves<true>(pair, index);
            const __m512i samples23 = blendQuad(pixels, index, right);
            left = _mm512_add_epi32(left, quadStep);
            right = _mm512_add_epi32(right, quadStep);
            prefetch.stepPair(pair);
            prefetch.stepPair(pair + 1);
            if constexpr (!Stream) prefetchLineForWrite(ahead);
            storeOutput<Stream>(out, _mm512_packus_epi16(samples01, samples23));
        }
        left = nextLeft;
        right = nextRight;
    }
}

// zeroTile with one 64-byte store a line (four strip rows): a streamed line
// leaves whole in one store instead of four.
template <bool Stream>
__attribute__((target("avx512bw"))) void zeroTileQuads(uint8_t* out, const WindowPrefetch<Rgba8Window>& prefetch) {
    for (int pair = 0; pair < TileIndices::kPairs; pair += 2, out += 64) {
        storeOutput<Stream>(out, _mm512_setzero_si512());
        prefetch.stepPair(pair);
        prefetch.stepPair(pair + 1);
    }
}

#pragma GCC diagnostic pop

} // namespace wide

// An RGBA8 tile whose every tap is a zero border: each channel's taps are
// 1 in the window's form, every product of the blends (1 x a weight, high
// half) is 0, and so is every sample. The window two tiles on is still
// asked for a step at a time.
template <bool Stream> void zeroTile(uint8_t* out, const WindowPrefetch<Rgba8Window>& prefetch) {
    const __m128i zero = _mm_setzero_si128();
    for (uint32_t step = 0; step < WindowPrefetch<Rgba8Window>::kSteps; ++step, out += 16) {
        storeOutput<Stream>(out, zero);
        prefetch.step(step);
    }
}

// The output tile two on in the band (tiles of a row follow each other in
// the output), or this tile where there is none, in a format of
// `pixelBytes` bytes a pixel.
const uint8_t* outputAhead(const TileCursor& cursor, uint32_t pixelBytes) {
    return cursor.outputTile + (cursor.tileX + 2 < cursor.rangeX1 ? 2 * 256 * pixelBytes : 0);
}

template <class Format, bool Stream>
bool resampleTileFromWindow(const ResampleAffineState& state, const TileCursor& cursor, WindowSampling sampling) {
    const TiledImage& source = *cursor.job->inputs[0];
    TileSpan span;
    Window window;
    if (!tileSpan(state, 16 * int64_t(cursor.tileX), 16 * int64_t(cursor.tileY), span) ||
        !windowOfSpan(state, source, span, window))
        return false;
    // A band's tiles run left to right along each row: the window two tiles
    // on in the band is fetched while this one is sampled, so its lines
    // have a whole tile's time to arrive. (Its span is this tile's moved
    // along the row; it only chooses lines to fetch.)
    TileSpan aheadSpan;
    Window ahead;
    WindowPrefetch<Format> prefetch;
    if (cursor.tileX + 2 < cursor.rangeX1 && spanAlongRow(state, span, 2, aheadSpan) &&
        windowOfSpan(state, source, aheadSpan, ahead) && !ahead.border) {
        if (sampling == WindowSampling::Avx512)
            prefetch.listQuads(source, ahead);
        else
            prefetch.list(source, ahead);
    }
    // Every tap of a border window is the border value: its blends take
    // that value in place of the window's pixels, which need no copy.
    if (window.border) {
        if constexpr (std::is_same_v<Format, Rgba8Window>) {
            if (state.border[0] == 0) {
                // Nothing here reads the tile: where the output may stream,
                // its zeros go past the caches, without reading its lines.
                const bool stream = Stream || streamsOutputTile(cursor);
                if (sampling == WindowSampling::Avx512 && stream)
                    wide::zeroTileQuads<true>(cursor.outputTile, prefetch);
                else if (sampling == WindowSampling::Avx512)
                    wide::zeroTileQuads<false>(cursor.outputTile, prefetch);
                else if (stream)
                    zeroTile<true>(cursor.outputTile, prefetch);
                else
                    zeroTile<false>(cursor.outputTile, prefetch);
                return true;
            }
            if (sampling != WindowSampling::Sse2) {
                wide::sampleTileRgba8<Stream, true>(state, cursor, window, nullptr, prefetch,
                                                    outputAhead(cursor, sizeof(uint32_t)));
                return true;
            }
        }
        sampleTile<Format, Stream, true>(state, cursor, window, nullptr, prefetch);
        return true;
    }
    alignas(32) uint8_t pixels[kWindowSide * kWindowSide * Format::kWindowPixelBytes];
    if (window.partial)
        copyPartialWindow<Format>(state, source, window, pixels);
    if constexpr (std::is_same_v<Format, Rgba8Window>)
        if (sampling != WindowSampling::Sse2) {
            if (!window.partial) wide::copyWindowRgba8(source, window, pixels);
            if (sampling == WindowSampling::Avx512)
                wide::sampleTileRgba8Quads<Stream>(state, cursor, window, pixels, prefetch,
                                                   outputAhead(cursor, sizeof(uint32_t)));
            else
                wide::sampleTileRgba8<Stream, false>(state, cursor, window, pixels, prefetch,
                                                     outputAhead(cursor, sizeof(uint32_t)));
            return true;
        }
    if (!window.partial) copyWindow<Format>(source, window, pixels);
    sampleTile<Format, Stream, false>(state, cursor, window, pixels, prefetch);
    return true;
}

} // namespace

WindowSampling fastestWindowSampling() {
    static const WindowSampling sampling = __builtin_cpu_supports("avx512bw") ? WindowSampling::Avx512
                                           : __builtin_cpu_supports("avx2")   ? WindowSampling::Avx2
                                                                              : WindowSampling::Sse2;
    return sampling;
}

bool resampleTileFromWindowRgba8(const ResampleAffineState& state, const TileCursor& cursor, bool streamOutput,
                                 WindowSampling sampling) {
    return streamOutput ? resampleTileFromWindow<Rgba8Window, true>(state, cursor, sampling)
                        : resampleTileFromWindow<Rgba8Window, false>(state, cursor, sampling);
}

bool resampleTileFromWindowRgba32F(const ResampleAffineState& state, const TileCursor& cursor, bool streamOutput) {
    return streamOutput ? resampleTileFromWindow<Rgba32FWindow, true>(state, cursor, WindowSampling::Sse2)
                        : resampleTileFromWindow<Rgba32FWindow, false>(state, cursor, WindowSampling::Sse2);
}

} // namespace korvalith::engine
