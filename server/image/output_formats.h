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

// FIF_BMP for a name outside the table (names are upper case, exact).
FREE_IMAGE_FORMAT getFormat(const std::string& formatName);
// Sets the extension and returns true; for an unknown name it rewrites the
// name to "BMP", sets ".bmp" and returns false.
bool getExtension(std::string& extension, std::string& formatName);
// The layout type (1-9) the texture is written in, possibly changing its
// output depth; kLayoutUnwritable for an unknown name or channel format.
uint32_t validateImage(OutputTexture& texture);

} // namespace Korvalith::QVR::FreeImage
