#include "server/image/free_image_library.h"

#include "server/image/output_file.h"

#include <cstdio>
#include <cstring>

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

void init() {
    FreeImage_Initialise(FALSE);
    FreeImage_SetOutputMessage(FreeImageErrorHandler);
}

void deinit() { FreeImage_DeInitialise(); }

} // namespace Korvalith::QVR::FreeImage
