// The pieces of bitmap nodes: pixels of the assembly converted at placement
// into the format the target engine works in, and JPEG streams copied with
// their lengths for the engines to decode. Both live in the piece area of
// the binary and are named by piece index.
#pragma once

#include "korvalith/linker_api.h"
#include "linker/layout/piece_fill.h"

#include <cstdint>
#include <span>

namespace korvalith::linker {

class BinaryBlock;
class LinkState;

// Pixel format of bitmap data: bits 0-1 the channels (1 grey, 2 RGB, 3
// RGBA), the rest the channel type (0 8-bit, 4 16-bit unsigned normalised,
// 16 half float, 32 float). Channels in the order R, G, B, A, little-endian.
enum BitmapPixelFormat : uint32_t {
    BitmapPixelFormat_L8 = 1,
    BitmapPixelFormat_RGB8 = 2,
    BitmapPixelFormat_RGBA8 = 3,
    BitmapPixelFormat_L16 = 5,
    BitmapPixelFormat_RGB16 = 6,
    BitmapPixelFormat_RGBA16 = 7,
    BitmapPixelFormat_Jpeg = 8, // one JPEG stream
    BitmapPixelFormat_JpegWithAlpha = 9, // a JPEG stream and a second one for alpha
    BitmapPixelFormat_L16F = 17,
    BitmapPixelFormat_RGB16F = 18,
    BitmapPixelFormat_RGBA16F = 19,
    BitmapPixelFormat_L32F = 33,
    BitmapPixelFormat_RGB32F = 34,
    BitmapPixelFormat_RGBA32F = 35,
};

// Bytes per pixel of a raw format; 0 for the JPEG codes and unknown codes.
uint32_t bitmapBytesPerPixel(uint32_t format);
bool isJpegBitmapFormat(uint32_t format);

// The format the engine reads a bitmap node's pixels in: by engine class,
// the node's channel count (kind parity) and its depth class (node word
// bits 20-21).
uint32_t bitmapTargetFormat(bool gpu, bool colour, uint32_t depth);

class DecodeBitmapConvert final : public PieceFillBase {
public:
    // source: pixelCount pixels of sourceFormat in the assembly data, valid
    // until the layout.
    DecodeBitmapConvert(const uint8_t* source, uint32_t sourceFormat, uint32_t targetFormat, uint64_t pixelCount);

    uint64_t size() const override { return size_; }
    uint32_t kind() const override { return PieceKind_BitmapConvert; }
    bool equals(const PieceFillBase& other) const override;
    uint64_t hash() const override;
    void write(BinaryWriter& writer) const override;

private:
    const uint8_t* source_;
    uint32_t sourceFormat_;
    uint32_t targetFormat_;
    uint64_t pixelCount_;
    uint64_t size_;
};

// Writes u32 streamLength, u32 alphaLength (exactly when the node reads two
// streams, so an empty alpha stream still has its word), the stream's
// bytes and the alpha stream's bytes.
class DecodeBitmapJpeg final : public PieceFillBase {
public:
    DecodeBitmapJpeg(const uint8_t* stream, uint64_t streamLength, const uint8_t* alphaStream, uint64_t alphaLength,
                     bool twoStreams);

    uint64_t size() const override;
    uint32_t kind() const override { return PieceKind_BitmapJpeg; }
    bool equals(const PieceFillBase& other) const override;
    uint64_t hash() const override;
    void write(BinaryWriter& writer) const override;

private:
    const uint8_t* stream_;
    uint64_t streamLength_;
    const uint8_t* alphaStream_;
    uint64_t alphaLength_;
    bool twoStreams_;
};

// The piece index of a bitmap node's pixels, appended to the piece list: a
// block (alignment 64) of the assembly's bytes as they stand when the
// formats match, else a conversion piece. Counts the node's pixels into the
// metrics. The caller checked that the pixels of sourceFormat lie in the
// assembly data.
uint32_t makeBitmapPiece(LinkState& link, uint32_t nodeWord, const uint8_t* pixels, uint32_t sourceFormat,
                         KorvalithLinkerMetrics& metrics);

// The conversions with a vector form, each with its scalar reference. The
// vector forms take 16 pixels (L8 to L16) or 2 pixels (RGBA16 to RGBA32F)
// per step when the destination is 16-byte aligned and finish with the
// scalar rule; their results equal the references bit for bit.
void convertL8ToL16Scalar(std::span<const uint8_t> source, uint8_t* destination);
void convertL8ToL16(std::span<const uint8_t> source, uint8_t* destination);
void convertRgba16ToRgba32FScalar(std::span<const uint8_t> source, uint8_t* destination);
void convertRgba16ToRgba32F(std::span<const uint8_t> source, uint8_t* destination);

} // namespace korvalith::linker
