// The FreeImage library's life in the server, the bitmaps it hands out, and
// the handler that prints its own error messages.
#pragma once

#include <FreeImage.h>

#include <memory>

namespace Korvalith::QVR::FreeImage {

// FreeImage_Initialise and the message handler; once at server start.
void init();
// FreeImage_DeInitialise; once at shutdown, after every render has ended.
void deinit();
// Prints FreeImage's message between marker lines on standard output.
void FreeImageErrorHandler(FREE_IMAGE_FORMAT format, const char* message);

struct BitmapUnloader {
    void operator()(FIBITMAP* bitmap) const { FreeImage_Unload(bitmap); }
};
// Every bitmap the wrapper makes is held by one of these, so that each is
// released whatever path the call takes.
using Bitmap = std::unique_ptr<FIBITMAP, BitmapUnloader>;

} // namespace Korvalith::QVR::FreeImage
