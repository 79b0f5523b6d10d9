// Writing engine results as image files and reading image files for image
// inputs, through FreeImage.
#pragma once

#include "server/image/free_image_library.h"
#include "server/image/image_types.h"

#include "korvalith/engine_binary.h"

#include <string>

namespace Korvalith::QVR::FreeImage {

// Bounds of an image read for an input: each side at most the engine's
// largest node side, at most 2^26 pixels in all.
inline constexpr uint32_t kMaxInputImageSide = 1u << korvalith::binary::kMaxNodeSizeLog2;
inline constexpr uint64_t kMaxInputImagePixels = uint64_t(1) << 26;

// The bitmap of the texture's layout type and output depth; empty when the
// depth is not 8, 16 or 32 or the layout type cannot be written.
Bitmap getBitmap(const OutputTexture& texture);
// Writes the texture to its path; false, with a message printed, when it is
// not saved. Each channel is taken from the memory component the channel
// order names; integer levels are normalised by their largest level, half
// floats widened, and values outside 0-1 clamped in the integer depths.
bool renderImage(OutputTexture texture);
// Releases the bitmaps renderImage keeps for the next images of their shape
// (at most 64 MiB, whichever thread wrote them); also done by deinit.
void releaseKeptBitmaps();

// Sets the texture's channel count and depth from a FreeImage image type and
// bits per pixel; false for a combination that cannot be read.
bool getImageFormat(FREE_IMAGE_TYPE type, uint32_t bitsPerPixel, InputTexture& texture);
// Reads a regular file of bounded size and dimensions; false when it is not
// one, FreeImage cannot read it, or its type or depth is not readable.
bool loadImage(const std::string& path, InputTexture& texture);

} // namespace Korvalith::QVR::FreeImage
