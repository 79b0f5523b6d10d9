// BMP files written straight from an engine result's rows, in one pass and
// without a bitmap: the bytes FreeImage's BMP writer gives the bitmap that
// the layout rules make of an 8-bit result at output depth 8. Colour is
// written as 32-bit blue, green, red, alpha rows (layout 6 with opaque
// alpha, layout 9 with the result's), grey as 8-bit rows under a grey
// palette, as FreeImage's greyscale conversion of a grey bitmap gives them.
#pragma once

#include "server/image/image_types.h"

namespace Korvalith::QVR::Files {
class OutputFile;
}

namespace Korvalith::QVR::FreeImage {

// Whether writeBmp writes this texture (its layout type already set by
// validateImage); the others go through a FreeImage bitmap.
bool writesBmpDirectly(const OutputTexture& texture);
// The whole file into `file`: headers, palette for grey, then the rows from
// the engine's last row (the file's bottom row) up to its first.
void writeBmp(const OutputTexture& texture, Files::OutputFile& file);

} // namespace Korvalith::QVR::FreeImage
