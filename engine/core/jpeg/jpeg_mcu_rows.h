// The MCU loop of baseline JPEG: decodes runs of MCU rows from a bit reader
// into an output image and converts the samples to what the output holds.
// Outputs are tiled (the CPU engine) or linear (the GPU engines), RGBA8 or
// 16-bit grey; a stream may fill the colour channels or only the alpha
// byte. Pixels outside the output image are decoded and dropped, so a frame
// larger than its image never writes outside it.
#pragma once

#include "engine/core/jpeg/jpeg_entropy.h"
#include "engine/core/jpeg/jpeg_idct.h"

#include <cstdint>

namespace korvalith::engine::jpeg {

enum class JpegTarget : uint32_t {
    Colour, // RGBA8: colour converted, alpha 255; one component as grey R = G = B
    Grey,   // 16-bit grey of the luma: tiled (v << 7) | v (15-bit), linear v x 257
    Alpha,  // RGBA8: the luma into the alpha byte, the colour bytes kept
};

struct JpegOutput {
    uint8_t* pixels = nullptr;
    uint32_t log2Width = 0, log2Height = 0; // at least 4: MCUs lie wholly inside or outside
    bool linear = false;
    JpegTarget target = JpegTarget::Colour;
    bool swapRedBlue = false; // colour stored B, G, R, A
    JpegTransform transform = fastestJpegTransform();
};

// Decodes MCUs from the reader, which stands at the start of a restart
// segment (or of the scan): the first skipMcus are decoded and dropped,
// then MCU rows [firstRow, endRow) are stored. Restart markers are expected
// every frame.restartInterval MCUs counted from that start.
void decodeJpegMcuRows(const JpegFrame& frame, const JpegTables& tables, BitReader& reader, uint32_t skipMcus,
                       uint32_t firstRow, uint32_t endRow, const JpegOutput& output);

// Where decoding of a stream without restart markers resumes at the start
// of an MCU row: the reader there and the DC predictors. Trivially
// copyable; the reader points into the stream.
struct JpegResumePoint {
    BitReader reader;
    int32_t predictors[kMaxComponents] = {};
};

// The entropy pass alone over the next `rows` MCU rows of a stream without
// restart markers: moves the point on as decoding would, storing nothing.
void skipJpegMcuRows(const JpegFrame& frame, const JpegTables& tables, JpegResumePoint& point, uint32_t rows);

// Decodes and stores MCU rows [firstRow, endRow) of a stream without
// restart markers from the point at the start of firstRow.
void decodeJpegMcuRowsFrom(const JpegFrame& frame, const JpegTables& tables, JpegResumePoint& point,
                           uint32_t firstRow, uint32_t endRow, const JpegOutput& output);

// Writes zero (transparent black, or grey 0) into the pixels of
// [x0, x1) x [y0, y1), clipped to the image; x0 and x1 multiples of 4. The
// alpha target writes nothing.
void clearJpegOutput(const JpegOutput& output, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1);

// The colour conversion in 8.8 fixed point, Cb' = Cb - 128, Cr' = Cr - 128:
// R = (256 Y + 359 Cr' + 128) >> 8, G = (256 Y - 88 Cb' - 183 Cr' + 128)
// >> 8, B = (256 Y + 454 Cb' + 128) >> 8, each clamped to 0..255. The
// scalar form (R in the low byte, alpha 255), and the SSE2 form the MCU
// loop uses, for eight pixels (32 bytes out).
uint32_t ycbcrToRgbaReference(uint32_t y, uint32_t cb, uint32_t cr);
void ycbcrToRgba8(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, uint8_t* rgba);

} // namespace korvalith::engine::jpeg
