// TIF files written from an engine result's rows without a FreeImage
// bitmap, holding the bytes FreeImage's TIFF writer gives the bitmap the
// layout rules make (save flags 0): the same tags through the same libtiff,
// strips of about 8 KiB, LZW with horizontal differencing for integer
// samples and without for float ones, little-endian, the directory after
// the strips. LZW starts afresh in every strip, so the strips are
// compressed apart, by the writer and the helper threads, and written in
// order.
#pragma once

#include "server/image/image_types.h"

#include <string>

namespace Korvalith::QVR::Files {
class OutputFile;
}

namespace Korvalith::QVR::FreeImage {

class HelperThreads;

// Whether writeTif writes this texture (its layout type already set by
// validateImage): every bitmap the rules give a TIF file (8-bit grey, RGB
// and RGBA; 16-bit grey and RGBA; float grey and RGBA), with rows of at
// most kMaxTifRowBytes. The others go through a FreeImage bitmap.
bool writesTifDirectly(const OutputTexture& texture);
inline constexpr size_t kMaxTifRowBytes = size_t(64) << 20;

// The whole file into `file`, its strips compressed on `helpers` too;
// false, with the reason, when libtiff refuses the image (a file past the
// 4 GiB of a classic TIFF) or memory runs out.
bool writeTif(const OutputTexture& texture, Files::OutputFile& file, HelperThreads& helpers, std::string& reason);

} // namespace Korvalith::QVR::FreeImage
