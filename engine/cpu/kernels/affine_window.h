// Bilinear affine resampling of an RGBA8 or RGBA32F tile through a window
// of the source: when every tap of the tile lies in a region of at most
// 32 x 32 source pixels, that region is copied once into a linear window,
// with the border value wherever it lies outside the source on a
// non-wrapping axis, and each sample then reads its taps at one index
// formed from its window-relative position, without border tests (RGBA8:
// the window holds 16-bit channels, one 16-byte load for each pair of
// taps). When every tap lies outside the source on a non-wrapping axis,
// each tap is the border value and nothing is copied.
// The sample positions are the kernel's own (O + X N + Y S in exact 32.32
// fixed point, reduced to the source on a wrapping axis), so the pixels are
// those of the tile-order loop.
#pragma once

#include "engine/cpu/kernels/resample_kernels.h"

namespace korvalith::engine {

// How the RGBA8 window is sampled: sixteen samples in 512-bit vectors where
// the processor and the system offer AVX-512 (BW), four in 256-bit vectors
// where they offer AVX2, else two in 128-bit vectors; all give the same
// bytes.
enum class WindowSampling { Sse2, Avx2, Avx512 };

// Avx512 when the processor has AVX-512 BW and the system keeps its
// registers, else Avx2 when it has AVX2, else Sse2; found once per process.
WindowSampling fastestWindowSampling();

// Fills the cursor's output tile and returns true, or returns false without
// writing when the tile's taps do not fit one window. With streamOutput the
// tile is written with non-temporal stores (see streamed_tile.h).
bool resampleTileFromWindowRgba8(const ResampleAffineState& state, const TileCursor& cursor, bool streamOutput,
                                 WindowSampling sampling);
bool resampleTileFromWindowRgba32F(const ResampleAffineState& state, const TileCursor& cursor, bool streamOutput);

} // namespace korvalith::engine
