// JPEG streams for tests, made and read by libjpeg-turbo (test and
// benchmark only): baseline streams of chosen sampling factors, quality and
// restart intervals, and the oracle decode the engine's decoder is compared
// with (accurate integer IDCT, chroma replicated without smoothing, which
// is the up-sampling the engine does).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvalith::testing {

struct JpegEncoding {
    uint32_t components = 3;          // 1 or 3 (input: grey or RGB bytes)
    uint32_t lumaH = 2, lumaV = 2;    // luma sampling factors
    uint32_t chromaH = 1, chromaV = 1; // factors of both chroma components
    int quality = 85;
    uint32_t restartMcus = 0; // restart interval in MCUs (0: none)
    uint32_t restartRows = 0; // or in MCU rows
    bool progressive = false;
    bool optimizeTables = false;
};

// Encodes width x height pixels of `components` bytes each.
std::vector<uint8_t> encodeJpeg(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height,
                                const JpegEncoding& encoding);

struct DecodedJpeg {
    uint32_t width = 0, height = 0, components = 0;
    std::vector<uint8_t> pixels; // rows of `components` bytes a pixel
};
// The oracle decode; components 0 when libjpeg refuses the stream. With
// smoothChroma, libjpeg-turbo's default up-sampling (triangle filter)
// instead of replication, as a user of the library gets it.
DecodedJpeg decodeJpegWithLibjpeg(const std::vector<uint8_t>& stream, bool smoothChroma = false);
// The same decode into `pixels`, which must hold the frame (width x height
// x components bytes): no allocation of the output. False when libjpeg
// refuses the stream or the frame does not fit.
bool decodeJpegWithLibjpegInto(const std::vector<uint8_t>& stream, bool smoothChroma, uint8_t* pixels, size_t capacity);

// RGB or grey bytes of an RGBA raster (alpha dropped; grey = green).
std::vector<uint8_t> dropAlpha(const std::vector<uint8_t>& rgba, uint32_t components);

} // namespace korvalith::testing
