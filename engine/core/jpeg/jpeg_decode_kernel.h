// The JPEG decode kernel (kind 23, slot 0, ImageKernelKind_JpegDecode), a
// whole-image kernel that every engine registers. Its setup phase parses
// the stream into the job's scratch images and finds where each tile row's
// piece of MCU rows starts; each range call then decodes the MCU rows of
// its tile rows, starting at the restart segment that holds their first
// MCU, so the pieces run in parallel when the stream has restart markers.
// Without them, one piece runs the entropy pass alone over the stream and
// publishes where the MCU rows of the tile rows resume, while the piece of
// tile row 0 decodes from the scan's start; the others decode from their
// resume points as these appear.
//
// Job: output the destination (RGBA8 or L16, tiled or linear; at least
// 16x16); inputs three scratch images with pixels of at least the sizes
// below. Pixels the stream does not cover (outside its MCU grid, or in
// rows whose restart segment is missing) are cleared to zero by the colour
// stream; a stream that cannot be decoded clears the whole output.
#pragma once

#include "engine/core/image_job.h"

#include <cstddef>
#include <cstdint>

namespace korvalith::engine {

constexpr ImageKernelId kJpegDecodeKernel = 0x1700;

// Scratch sizes: the four Huffman lookups (L16 256 x 1024); the
// quantisation tables (2 KiB) followed by the fast Huffman lookups (16 KiB;
// L16 128 x 128); one piece start (two u32) per tile row of the output (at
// least L16 64 x 64), which for a stream without restart markers holds as
// many resume points as fit (48 bytes each; fewer points make longer
// pieces).
constexpr uint64_t kJpegHuffmanScratchBytes = 4 * 65536 * 2;
constexpr uint64_t kJpegQuantBytes = 8 * 64 * 4;
constexpr uint64_t kJpegTableScratchBytes = kJpegQuantBytes + 4 * 1024 * 4;

enum JpegStream : uint32_t {
    JpegStream_Colour = 0, // colour, or grey into an L16 output
    JpegStream_Alpha = 1,  // luma into the alpha bytes of an RGBA8 output
};

// The caller's part of the parameter block. With sizeOnly the setup phase
// reads the stream only up to its frame header and the job writes no
// pixel: it needs neither an output nor scratch images. Whenever the frame
// header is read, its width and height go to the non-null outputs (0 when
// the stream has no baseline frame).
struct JpegDecodeRequest {
    const uint8_t* data = nullptr;
    uint64_t length = 0; // the stream is never read beyond it
    uint32_t sizeOnly = 0;
    uint32_t* widthOut = nullptr;
    uint32_t* heightOut = nullptr;
    uint32_t stream = JpegStream_Colour; // JpegStream
    uint32_t swapRedBlue = 0;
};
static_assert(offsetof(JpegDecodeRequest, widthOut) == 24 && offsetof(JpegDecodeRequest, stream) == 40);

void writeJpegDecodeRequest(ImageJob& job, const JpegDecodeRequest& request);

void jpegDecodeKernel(TileCursor* cursor);

} // namespace korvalith::engine
