#include "server/image/free_image_library.h"

#include "server/image/image_files.h"

#include "server/image/output_file.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>

namespace Korvalith::QVR::FreeImage {

namespace {

Files::OutputFile& fileOf(fi_handle handle) { return *static_cast<Files::OutputFile*>(handle); }

// Sizes and counts as fread and fwrite take them; their product fits 64 bits.
unsigned DLL_CALLCONV readOutput(void* buffer, unsigned size, unsigned count, fi_handle handle) {
    if (size == 0) return 0;
    return unsigned(fileOf(handle).read(buffer, size_t(size) * count) / size);
}

// Every item is accepted; the file records a write error for its commit.
unsigned DLL_CALLCONV writeOutput(void* buffer, unsigned size, unsigned count, fi_handle handle) {
    fileOf(handle).write(buffer, size_t(size) * count);
    return count;
}

int DLL_CALLCONV seekOutput(fi_handle handle, long offset, int origin) {
    return fileOf(handle).seek(offset, origin) ? 0 : -1;
}

long DLL_CALLCONV tellOutput(fi_handle handle) { return long(fileOf(handle).tell()); }

// Whether the text lies in FreeImage's own image: a literal it wrote with
// the arguments that go with it, not a text it was handed.
bool isFreeImageLiteral(const char* text) {
    static const void* const library = [] {
        Dl_info info{};
        const void* function = dlsym(RTLD_DEFAULT, "FreeImage_GetVersion");
        return function != nullptr && dladdr(function, &info) != 0 ? info.dli_fbase : nullptr;
    }();
    Dl_info info{};
    return library != nullptr && dladdr(text, &info) != 0 && info.dli_fbase == library;
}

std::string formatted(const char* format, va_list arguments) {
    va_list counting;
    va_copy(counting, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, counting);
    va_end(counting);
    if (length < 0) return format;
    std::string text(std::min(size_t(length), kFreeImageMessageBytes), '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, arguments);
    return text;
}

} // namespace

std::string logLine(std::string_view text, size_t maxBytes) {
    const bool cut = text.size() > maxBytes;
    std::string line(text.substr(0, maxBytes));
    for (char& c : line) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) c = ' ';
    }
    if (cut) line += "...";
    return line;
}

void FreeImageErrorHandler(FREE_IMAGE_FORMAT format, const char* message) {
    const char* formatName = FreeImage_GetFormatFromFIF(format);
    const std::string_view text =
        message != nullptr ? std::string_view(message, strnlen(message, kFreeImageMessageBytes)) : std::string_view();
    // One write, so that messages from the render and main threads do not
    // interleave.
    const std::string block = "\n**** START FREEIMAGE ERROR ****\nFORMAT: " +
                              std::string(formatName != nullptr ? formatName : "") + "\n" +
                              logLine(text, kMaxLoggedMessageBytes) + "\n\n**** END FREEIMAGE ERROR ****\n";
    std::fwrite(block.data(), 1, block.size(), stdout);
    std::fflush(stdout);
}

FreeImageIO outputFileIO() {
    FreeImageIO io{};
    io.read_proc = readOutput;
    io.write_proc = writeOutput;
    io.seek_proc = seekOutput;
    io.tell_proc = tellOutput;
    return io;
}

} // namespace Korvalith::QVR::FreeImage

// FreeImage formats its own messages into a buffer of 512 bytes with strcat
// and takes any text it is handed as a format: a long path overflowed it,
// and a '%' in a text read from a file (an OpenEXR channel name in the
// library's exception) made it read arguments never passed. Its calls of
// this function go through the dynamic linker, which binds them to the
// program's definition, so this one replaces it: a format FreeImage holds as
// a literal is expanded with its arguments, bounded; any other text is
// printed as it is.
extern "C" void DLL_CALLCONV FreeImage_OutputMessageProc(int fif, const char* fmt, ...) {
    using namespace Korvalith::QVR::FreeImage;
    if (fmt == nullptr) return;
    std::string text;
    if (isFreeImageLiteral(fmt)) {
        va_list arguments;
        va_start(arguments, fmt);
        text = formatted(fmt, arguments);
        va_end(arguments);
    } else {
        text.assign(fmt, strnlen(fmt, kFreeImageMessageBytes));
    }
    FreeImageErrorHandler(FREE_IMAGE_FORMAT(fif), text.c_str());
}

namespace Korvalith::QVR::FreeImage {

void init() {
    FreeImage_Initialise(FALSE);
    FreeImage_SetOutputMessage(FreeImageErrorHandler);
}

void deinit() {
    releaseKeptBitmaps();
    FreeImage_DeInitialise();
}

} // namespace Korvalith::QVR::FreeImage
