// Walking the columns of a tiled image row by row, as the column blurs do:
// a group of columns inside one 16-pixel tile column is addressed by its
// first pixel's index in row 0 plus the offset of each row, and rows outside
// the image are brought back by the column's edge rule (clamp to the first
// and last row, or wrap modulo the height). Indices count pixels and are
// 64-bit: a 16384 x 16384 Rgba32F image holds 4 GiB.
#pragma once

#include <algorithm>
#include <cstdint>

namespace korvalith::engine {

// Pixel index of column x's strip in row 0 (x a multiple of 4).
constexpr uint64_t stripBaseIndex(uint32_t x) { return uint64_t(x >> 4) * 256 + ((x >> 2) & 3) * 64; }

struct ColumnRows {
    uint32_t log2Width;
    uint32_t height; // a power of two
    bool clamp;      // rows outside read the first or last row; else they wrap

    // Pixel offset of row y from row 0 of the same strip.
    uint64_t offset(uint32_t y) const { return (uint64_t(y >> 4) << (log2Width + 4)) + (y & 15) * 4; }

    // The row that stands for row k by the edge rule; k any integer.
    uint32_t edgeRow(int64_t k) const {
        if (clamp) return uint32_t(std::clamp<int64_t>(k, 0, int64_t(height) - 1));
        return uint32_t(uint64_t(k) & (height - 1));
    }
};

// The three row ranges of a window reaching `below` rows above and `above`
// rows below each output row: [0, first) reaches above the image,
// [first, last) stays inside (no edge rule needed), [last, height) reaches
// below it.
struct WindowRows {
    uint32_t first, last;
};
inline WindowRows windowRows(uint32_t height, uint64_t reachUp, uint64_t reachDown) {
    const uint32_t first = uint32_t(std::min<uint64_t>(reachUp, height));
    const int64_t inside = int64_t(height) - int64_t(reachDown);
    return {first, uint32_t(std::max<int64_t>(first, inside))};
}

} // namespace korvalith::engine
