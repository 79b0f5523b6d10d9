// Kind 24 (ImageKernelKind_VectorRaster): the vector drawing node's
// rasteriser. Each 16 x 16 tile interprets the whole command list
// (engine_binary.h, DrawingOpcode): a colour command sets the current
// colour, a strip command computes the strip's one-bit coverage mask for
// the tile, sampled at pixel centres without anti-aliasing, and replaces the
// covered pixels with the colour. The tile's existing pixels are the
// background; uncovered pixels keep them.
//
// Edge arithmetic is 16.16 fixed point in output pixels. Row r of the mask
// holds the pixels whose centre lies in (ymin, ymax] of an edge and strictly
// right of it; a triangle is the parity of its three edges, a strip the
// union of its triangles. Positions are carried in 64 bits and clamped far
// outside any output, so coordinates far outside 0..1 cannot overflow;
// within the range where 32-bit positions do not overflow the results are
// those of 32-bit arithmetic.
#pragma once

#include "engine/core/image_job.h"

#include <cstdint>

namespace korvalith::engine {

// Group base id; add the FormatVariant. The job's words 0-1 hold the
// command list's address; the list ends with DrawingOpcode_End.
constexpr ImageKernelId kVectorRasterKernels = 0x1800;

enum VectorRasterWord : uint32_t {
    VectorRasterWord_CommandsLow = 0,
    VectorRasterWord_CommandsHigh = 1,
};

// Bit c of row r covers tile pixel (c, r): bits 0-3 the first 4-pixel
// strip, 4-7 the second, and so on.
struct CoverageMask {
    alignas(16) uint16_t rows[16];
};

struct VectorTileFrame {
    uint8_t* pixels; // the tile's pixels in the output (or the chain's scratch tile)
    uint32_t tileX, tileY;
    float scaleX, scaleY; // the output size in 16.16: 65536 x width, 65536 x height
    // The tile's edges in output units (0 to 1 across the output).
    float left, top, right, bottom;
};

// What a tile of the list's raster costs in cast tiles (capped at 255): every
// tile walks every triangle of every strip. Measured (bench_tile_costs, one
// worker, 256 x 256) with strips of random points across the output: a
// tile costs about a quarter of a cast tile a triangle (4 strips of 4
// triangles 2.6 cast tiles, 16 strips 15, 64 strips 68); triangles outside
// a tile cost less, so small shapes are overestimated, which costs at most
// a needless wake of the workers.
uint8_t vectorRasterTileCost(const uint8_t* commands);

// Fills the frame from the cursor and the job's output; returns the command
// list the job's words name.
const uint8_t* initVectorTileFrame(VectorTileFrame& frame, const TileCursor& cursor);

// The mask of the strip command at command (opcode 1) over the frame's
// tile; returns the command after it.
const uint8_t* fillTriangleStrip(CoverageMask& mask, const VectorTileFrame& frame, const uint8_t* command);

// The mask of one edge over tile (tx, ty), end points in 16.16 pixels.
void edgeMask(CoverageMask& mask, uint32_t tileX, uint32_t tileY, int64_t x0, int64_t y0, int64_t x1, int64_t y1);

// A point in output units to 16.16 pixels along an axis of the given
// 16.16 size: trunc(v x size + 0.5), limited to +-2^40 (NaN gives -2^40).
int64_t vectorFixedPoint(float value, float size16);

void vectorRasterKernelL16(TileCursor* cursor);
void vectorRasterKernelL32F(TileCursor* cursor);
void vectorRasterKernelRgba8(TileCursor* cursor);
void vectorRasterKernelRgba32F(TileCursor* cursor);

} // namespace korvalith::engine
