// JPEG bitmaps on the GPU engines: the core's baseline decoder (image kernel
// kind 23) run as one image job over the context's workers while the
// render thread waits, into a mapped staging level (JPEG pieces of the
// engine binary) or into an engine buffer (JPEG host images).
#pragma once

#include "engine/core/image_job.h"
#include "engine/gpu/gpu_context.h"

#include <cstdint>
#include <optional>
#include <span>

namespace korvalith::engine::gpu {

// The streams of a JpegPiece: u32 length of the colour stream, with two
// streams u32 length of the alpha stream, then the streams' bytes. Empty
// when the lengths leave the piece.
struct JpegPieceStreams {
    std::span<const uint8_t> colour;
    std::span<const uint8_t> alpha; // empty with one stream
    bool twoStreams = false;
};
std::optional<JpegPieceStreams> splitJpegPiece(std::span<const uint8_t> piece, bool twoStreams);

// Memory the decoder works in: its Huffman lookups, its quantisation and
// fast lookups, and one restart-piece start per tile row of the output.
class JpegWorkspace {
public:
    JpegWorkspace(KorvalithContext_& context, uint32_t outputLog2Height);
    ~JpegWorkspace();
    JpegWorkspace(const JpegWorkspace&) = delete;
    JpegWorkspace& operator=(const JpegWorkspace&) = delete;

    bool valid() const { return memory_ != nullptr; }
    TiledImage* area(uint32_t index) { return &areas_[index]; }

private:
    KorvalithContext_& context_;
    uint8_t* memory_ = nullptr;
    TiledImage areas_[3];
};

// Decodes one stream into the destination (RGBA8 or L16 with linear rows,
// sides of at least 16): stream 0 fills the colour or grey channels, stream
// 1 the alpha bytes of RGBA8 pixels. Colour is written B, G, R, A when
// swapRedBlue is set. False when the stream has no baseline frame the
// decoder accepts; the destination's pixels are then undefined.
bool decodeJpegBitmap(GpuContext& gpu, std::span<const uint8_t> stream, JpegWorkspace& workspace,
                      uint32_t streamIndex, TiledImage& destination, bool swapRedBlue);

// The piece decoded into a new sampleable texture of the given log2 sides
// (at least 4 each): RGBA8 for a three-component colour stream, with the
// alpha stream's luma in A; one 16-bit channel (full range) for a grey one.
// The frame fills the texture from its top-left corner and is clipped to
// it; texels it does not cover are 0. Null when the colour stream has no
// baseline frame, the alpha stream fails, the piece has two streams and a
// grey colour stream (its alpha has no channel to go to), or memory or a
// texture cannot be had.
GpuTextureRef* decodeBitmapToTexture(GpuContext& gpu, const JpegPieceStreams& streams, uint32_t log2Width,
                                     uint32_t log2Height, bool swapRedBlue);

// One stream decoded into a new engine buffer of RGBA8 pixels (grey
// streams as grey, alpha 255) whose sides are the frame's raised to powers
// of two of at least 16, the frame in the top-left corner and 0 elsewhere.
// Sets the layout (format RGBA8, channel order B, G, R, A with
// swapRedBlue) and the frame's width and height. Null, with nothing
// allocated, when the stream has no baseline frame, a side exceeds
// 2^maxLog2Side or memory cannot be had.
uint8_t* decodeBitmapToMemory(GpuContext& gpu, std::span<const uint8_t> stream, PixelLayout& layout,
                              uint32_t& width, uint32_t& height, bool swapRedBlue, uint32_t maxLog2Side);

} // namespace korvalith::engine::gpu
