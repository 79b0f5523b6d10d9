/*
 * Decodes an image file into normalised pixels, top row first. loadImage reads the whole file into
 * memory, has FreeImage tell the format from the bytes, judges the size and decodes;
 * getImageFormat then sets the channel count and depth by which readPixels steps through the
 * scanlines, so it has to run first.
 */
#include "server/image/image_files.h"
#include "server/package/files.h"

#include <vector>

namespace Korvalith::QVR::FreeImage {

namespace {

struct MemoryCloser {
    void operator()(FIMEMORY* memory) const { FreeImage_CloseMemory(memory); }
};
using Memory = std::unique_ptr<FIMEMORY, MemoryCloser>;

// The product is taken in 64 bits and may equal the limit: 16384 x 4096 is exactly 2^26 pixels and
// passes that test, one more row does not.
bool withinBounds(uint32_t width, uint32_t height) {
    return width != 0 && height != 0 && width <= kMaxInputImageSide && height <= kMaxInputImageSide &&
           uint64_t(width) * height <= kMaxInputImagePixels;
}

// Where the plugin can read the header alone, the dimensions are judged
// before any pixel memory is allocated.
bool headerWithinBounds(FREE_IMAGE_FORMAT format, FIMEMORY* memory) {
    // Without header-only loading the size is first judged in loadImage, after the full decode.
    if (!FreeImage_FIFSupportsNoPixels(format)) return true;
    const Bitmap header(FreeImage_LoadFromMemory(format, memory, FIF_LOAD_NOPIXELS));
    // Reading the header moved the stream, and the full load starts from wherever it stands.
    FreeImage_SeekMemory(memory, 0, SEEK_SET);
    return header != nullptr && withinBounds(FreeImage_GetWidth(header.get()), FreeImage_GetHeight(header.get()));
}

Pixel pixelOf8(const BYTE* values, uint32_t channels) {
    Pixel pixel;
    // Grey goes into red alone; green and blue stay 0 and alpha 1.
    if (channels == 1) {
        pixel.r = float(values[0]) / 255.0f;
        return pixel;
    }
    // Colour bytes lie blue, green, red: 0, 128, 255 gives r 1.0, g about 0.502, b 0.
    pixel.r = float(values[2]) / 255.0f;
    pixel.g = float(values[1]) / 255.0f;
    pixel.b = float(values[0]) / 255.0f;
    if (channels == 4) pixel.a = float(values[3]) / 255.0f;
    return pixel;
}

// 16-bit and float images hold red, green, blue, alpha in that order, as
// far as the image has them.
template <typename T>
Pixel pixelOfRedFirst(const T* values, uint32_t channels, float maxLevel) {
    float components[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    for (uint32_t c = 0; c < channels; ++c) components[c] = float(values[c]) / maxLevel;
    return {components[0], components[1], components[2], components[3]};
}

void readPixels(FIBITMAP* bitmap, InputTexture& texture) {
    const uint32_t channels = texture.channels;
    texture.pixelList.reserve(size_t(texture.width) * texture.height);
    for (uint32_t y = 0; y < texture.height; ++y) {
        const BYTE* line = FreeImage_GetScanLine(bitmap, int(texture.height - 1 - y));
        for (uint32_t x = 0; x < texture.width; ++x) {
            // Counted in components, not bytes, hence added after the cast: pixel 2 of a 16-bit
            // RGB row is at 6, byte 12.
            const size_t at = size_t(x) * channels;
            if (texture.bitDepth == 8)
                texture.pixelList.push_back(pixelOf8(line + at, channels));
            else if (texture.bitDepth == 16)
                texture.pixelList.push_back(pixelOfRedFirst(reinterpret_cast<const uint16_t*>(line) + at, channels, 65535.0f));
            else
                texture.pixelList.push_back(pixelOfRedFirst(reinterpret_cast<const float*>(line) + at, channels, 1.0f));
        }
    }
}

} // namespace

bool getImageFormat(FREE_IMAGE_TYPE type, uint32_t bitsPerPixel, InputTexture& texture) {
    struct Readable {
        FREE_IMAGE_TYPE type;
        uint32_t bitsPerPixel; // 0: any
        uint16_t channels;
        uint16_t depth;
    };
    // Bit depth matters only for FIT_BITMAP, whose 1-, 4- and 16-bit forms match no row and are
    // refused with the texture unchanged.
    static constexpr Readable kReadable[] = {
        {FIT_BITMAP, 8, 1, 8},  {FIT_BITMAP, 24, 3, 8}, {FIT_BITMAP, 32, 4, 8},
        {FIT_UINT16, 0, 1, 16}, {FIT_RGB16, 0, 3, 16},  {FIT_RGBA16, 0, 4, 16},
        {FIT_FLOAT, 0, 1, 32},  {FIT_RGBF, 0, 3, 32},   {FIT_RGBAF, 0, 4, 32},
    };
    for (const Readable& row : kReadable) {
        if (row.type == type && (row.bitsPerPixel == 0 || row.bitsPerPixel == bitsPerPixel)) {
            texture.channels = row.channels;
            texture.bitDepth = row.depth;
            return true;
        }
    }
    return false;
}

bool loadImage(const std::string& path, InputTexture& texture) {
    std::vector<unsigned char> bytes;
    try {
        Files::loadFile(bytes, path, true, Files::kMaxImageFileBytes);
    } catch (const Files::FileError&) {
        return false;
    }
    if (bytes.empty()) return false;
    // The stream reads from `bytes` without copying it, so the vector is declared first and
    // outlives it.
    const Memory memory(FreeImage_OpenMemory(bytes.data(), DWORD(bytes.size())));
    if (memory == nullptr) return false;
    const FREE_IMAGE_FORMAT format = FreeImage_GetFileTypeFromMemory(memory.get(), 0);
    if (format == FIF_UNKNOWN || !headerWithinBounds(format, memory.get())) return false;
    const Bitmap bitmap(FreeImage_LoadFromMemory(format, memory.get(), 0));
    if (bitmap == nullptr) return false;
    const FREE_IMAGE_TYPE type = FreeImage_GetImageType(bitmap.get());
    const uint32_t width = FreeImage_GetWidth(bitmap.get()), height = FreeImage_GetHeight(bitmap.get());
    if (type == FIT_UNKNOWN || !withinBounds(width, height)) return false;
    if (!getImageFormat(type, FreeImage_GetBPP(bitmap.get()), texture)) return false;
    texture.width = uint16_t(width);
    texture.height = uint16_t(height);
    texture.pixelList.clear();
    readPixels(bitmap.get(), texture);
    // Only now may 3 become 4: readPixels needs the file's own count as its stride, and has left
    // alpha at 1.
    if (texture.channels != 1) texture.channels = 4;
    return true;
}

} // namespace Korvalith::QVR::FreeImage
