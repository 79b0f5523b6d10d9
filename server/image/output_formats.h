// The output file formats by name: FreeImage format, file extension, and the
// rule that fixes the file's bit depth and channel layout for each source.
#pragma once

#include "server/image/image_types.h"

#include <FreeImage.h>

#include <cstdint>
#include <string>

namespace Korvalith::QVR::FreeImage {

// The channel format of an engine pixel format (the sRGB bit ignored) and,
// through `depth`, its bits per channel (8 for an unsupported format).
uint32_t getChannelFormat(uint32_t pixelFormat, uint32_t& depth);
// 1, 3 or 4 by the texture's channel format; 0 for an unsupported one.
uint32_t getChannels(const OutputTexture& texture);
bool isHalfFloat(uint32_t channelFormat);

// What FreeImage's writer of a format cannot take.
enum WriterLimit : uint32_t {
    WriterLimit_NoWriter = 1, // nothing: the format is never written
    WriterLimit_NoFloat = 2,  // float bitmaps
    WriterLimit_NoAlpha = 4,  // 8-bit colour with alpha: the alpha is dropped before saving
    WriterLimit_NoGrey = 8,   // 8-bit grey: grey is saved as colour
};
// The format's WriterLimit bits; 0 for a name outside the table (BMP).
uint32_t writerLimits(const std::string& formatName);
// Whether a render of the format at the depth a request asks for can be
// written whatever the source's channels: false for the formats never
// written and for a depth at which the rules give any source a float file
// that the format's writer refuses. Names outside the table (written as
// BMP) can be.
bool isWritable(const std::string& formatName, uint32_t requestedDepth);

// FIF_BMP for a name outside the table (names are upper case, exact).
FREE_IMAGE_FORMAT getFormat(const std::string& formatName);
// Sets the extension and returns true; for an unknown name it rewrites the
// name to "BMP", sets ".bmp" and returns false.
bool getExtension(std::string& extension, std::string& formatName);
// The layout type (1-9) the texture is written in, possibly changing its
// output depth; kLayoutUnwritable for an unknown name or channel format.
uint32_t validateImage(OutputTexture& texture);

} // namespace Korvalith::QVR::FreeImage
