// Replacing an image output's pixel format that the host's output options do
// not allow by the nearest allowed one.
#include "framework/desc/package_desc.h"

#include <optional>

namespace Vantorel {

namespace {

constexpr int kFormatCount = 11;

// Format index -> pixel format (bit i of the allowed-formats mask).
constexpr int fmtList[kFormatCount] = {0, 12, 16, 28, 1, 9, 17, 80, 92, 64, 76};

// Per format index: the other indices, most preferred first.
constexpr int matrixFmt[kFormatCount][kFormatCount - 1] = {
    {6, 5, 4, 2, 7, 9, 1, 3, 8, 10},  // RGBA8
    {0, 3, 8, 10, 4, 6, 5, 2, 7, 9},  // L8
    {9, 7, 0, 6, 5, 4, 3, 10, 8, 1},  // RGBA16
    {10, 8, 2, 9, 7, 1, 0, 4, 6, 5},  // L16
    {6, 5, 0, 2, 7, 9, 1, 3, 8, 10},  // DXT1
    {6, 4, 0, 2, 7, 9, 1, 3, 8, 10},  // DXT3
    {5, 4, 0, 2, 7, 9, 1, 3, 8, 10},  // DXT5
    {9, 2, 0, 6, 5, 4, 8, 10, 3, 1},  // RGBA16F
    {10, 7, 9, 3, 2, 1, 0, 4, 6, 5},  // L16F
    {7, 2, 0, 6, 5, 4, 10, 8, 3, 1},  // RGBA32F
    {9, 8, 7, 3, 2, 1, 0, 4, 6, 5},   // L32F
};

// The format index a described format belongs to; none for formats that
// are never replaced.
std::optional<int> formatIndex(int format) {
    switch (format) {
    case 0: case 4: case 8: return 0;
    case 12: return 1;
    case 16: case 20: case 24: return 2;
    case 28: return 3;
    case 1: return 4;
    case 5: case 9: return 5;
    case 13: case 17: return 6;
    case 80: case 84: case 88: return 7;
    case 92: return 8;
    case 64: case 68: case 72: return 9;
    case 76: return 10;
    default: return std::nullopt;
    }
}

} // namespace

void PackageDesc::fixFormat(int& format, uint32_t allowedFormats) {
    const std::optional<int> index = formatIndex(format);
    if (!index || (allowedFormats & (1u << *index)) != 0) return;
    for (int replacement : matrixFmt[*index]) {
        if ((allowedFormats & (1u << replacement)) != 0) {
            format = fmtList[replacement];
            return;
        }
    }
}

} // namespace Vantorel
