// The FreeImage library's life in the server, the bitmaps it hands out, the
// stream it writes files through, and the handler that prints its own error
// messages.
#pragma once

#include <FreeImage.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace Korvalith::QVR::Files {
class OutputFile;
}

namespace Korvalith::QVR::FreeImage {

// FreeImage_Initialise and the message handler; once at server start.
void init();
// FreeImage_DeInitialise; once at shutdown, after every render has ended.
void deinit();
// Prints FreeImage's message between marker lines on standard output, on
// one line of at most kMaxLoggedMessageBytes bytes.
void FreeImageErrorHandler(FREE_IMAGE_FORMAT format, const char* message);

// FreeImage formats a message into a buffer of this size before it calls
// the handler, and need not end it with a NUL when the text fills it.
inline constexpr size_t kFreeImageMessageBytes = 512;
inline constexpr size_t kMaxLoggedMessageBytes = 256;

// The text for one line of the log: bytes below 0x20 and 0x7F become blanks
// (a line break in a name or a message cannot start a line of its own), and
// a text longer than `maxBytes` is cut and ends with "...".
std::string logLine(std::string_view text, size_t maxBytes);

// The stream through which FreeImage writes into an output file; the
// handle to pass with it is the Files::OutputFile.
FreeImageIO outputFileIO();

struct BitmapUnloader {
    void operator()(FIBITMAP* bitmap) const { FreeImage_Unload(bitmap); }
};
// Every bitmap the wrapper makes is held by one of these, so that each is
// released whatever path the call takes.
using Bitmap = std::unique_ptr<FIBITMAP, BitmapUnloader>;

} // namespace Korvalith::QVR::FreeImage
