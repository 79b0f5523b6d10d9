#include "server/image/image_files.h"
#include "server/image/output_formats.h"

#include "korvalith/half_float.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace Korvalith::QVR::FreeImage {

namespace {

struct BitmapShape {
    FREE_IMAGE_TYPE type;
    int bitsPerPixel;
};

// The bitmap of a file class (0 grey, 1 RGB, 2 RGBA) at a depth; grey at
// depth 8 is drawn as 32-bit colour and converted to grey when saved.
BitmapShape shapeOf(uint32_t fileClass, uint32_t depth) {
    static constexpr BitmapShape kShapes[3][3] = {
        {{FIT_BITMAP, 32}, {FIT_UINT16, 16}, {FIT_FLOAT, 32}},
        {{FIT_BITMAP, 24}, {FIT_RGB16, 48}, {FIT_RGBF, 96}},
        {{FIT_BITMAP, 32}, {FIT_RGBA16, 64}, {FIT_RGBAF, 128}},
    };
    return kShapes[fileClass][depth == 8 ? 0 : depth == 16 ? 1 : 2];
}

// Layout types that exist: 1, 2, 5, 6, 8, 9.
bool isWritableLayout(uint32_t layout) {
    return layout == 1 || layout == 2 || layout == 5 || layout == 6 || layout == 8 || layout == 9;
}
uint32_t fileClassOf(uint32_t layout) { return (layout - 1) % 3; }

// The memory component of each channel; the identity when the order byte
// is 0 or names a component the pixel does not have.
void componentsOf(uint32_t order, uint32_t channels, uint32_t components[4]) {
    const uint32_t effective = order == 0 ? 0xE4 : order;
    bool valid = true;
    for (uint32_t i = 0; i < 4; ++i) {
        components[i] = (effective >> (2 * i)) & 3;
        if (i < channels && components[i] >= channels) valid = false;
    }
    if (!valid || channels == 1)
        for (uint32_t i = 0; i < 4; ++i) components[i] = i;
}

template <typename T, typename Convert>
void appendPixels(OutputTexture& texture, uint32_t channels, Convert convert) {
    uint32_t component[4];
    componentsOf(texture.channelOrder, channels, component);
    const auto* values = static_cast<const T*>(texture.pixels);
    const size_t count = size_t(texture.width) * texture.height;
    texture.pixelList.reserve(texture.pixelList.size() + count);
    for (size_t i = 0; i < count; ++i, values += channels) {
        Pixel pixel;
        pixel.r = convert(values[component[0]]);
        if (channels >= 3) {
            pixel.g = convert(values[component[1]]);
            pixel.b = convert(values[component[2]]);
        }
        if (channels == 4) pixel.a = convert(values[component[3]]);
        texture.pixelList.push_back(pixel);
    }
}

// A normalised value as an integer level: clamped to 0-1 (NaN to 0), then
// scaled and truncated.
template <typename Level>
Level toLevel(float value, float maxLevel) {
    const float clamped = value > 0.0f ? std::min(value, 1.0f) : 0.0f;
    return Level(clamped * maxLevel);
}

// The channel values a layout stores for one pixel, red-first: one (grey),
// three or four.
struct Stored {
    float values[4];
    uint32_t count;
};
// Layout 6 has no alpha in its source and writes it opaque.
Stored storedValues(uint32_t layout, const Pixel& pixel) {
    switch (layout) {
    case 1: return {{pixel.r, 0, 0, 0}, 1};
    case 2: return {{pixel.r, pixel.r, pixel.r, 0}, 3};
    case 5:
    case 8: return {{pixel.r, pixel.g, pixel.b, 0}, 3};
    case 6: return {{pixel.r, pixel.g, pixel.b, 1.0f}, 4};
    default: return {{pixel.r, pixel.g, pixel.b, pixel.a}, 4};
    }
}

// 8-bit FreeImage pixels lie blue, green, red, alpha in memory; grey
// (layout 1) is drawn into all three colours with opaque alpha.
void writeRow8(uint8_t* line, const Pixel* pixels, uint32_t width, uint32_t layout) {
    const uint32_t bytesPerPixel = shapeOf(fileClassOf(layout), 8).bitsPerPixel / 8;
    for (uint32_t x = 0; x < width; ++x, line += bytesPerPixel) {
        const Pixel& pixel = pixels[x];
        if (layout == 1) {
            const uint8_t level = toLevel<uint8_t>(pixel.r, 255.0f);
            line[0] = line[1] = line[2] = level;
            line[3] = 255;
            continue;
        }
        const Stored stored = storedValues(layout, pixel);
        line[0] = toLevel<uint8_t>(stored.values[2], 255.0f);
        line[1] = toLevel<uint8_t>(stored.values[1], 255.0f);
        line[2] = toLevel<uint8_t>(stored.values[0], 255.0f);
        if (stored.count == 4) line[3] = toLevel<uint8_t>(stored.values[3], 255.0f);
    }
}

// 16-bit and float FreeImage pixels lie red first.
template <typename T, typename Convert>
void writeRowRedFirst(T* line, const Pixel* pixels, uint32_t width, uint32_t layout, Convert convert) {
    for (uint32_t x = 0; x < width; ++x) {
        const Stored stored = storedValues(layout, pixels[x]);
        for (uint32_t c = 0; c < stored.count; ++c) *line++ = convert(stored.values[c]);
    }
}

void writeRows(const OutputTexture& texture, FIBITMAP* bitmap) {
    const uint32_t layout = texture.layoutType;
    for (uint32_t row = 0; row < texture.height; ++row) {
        BYTE* line = FreeImage_GetScanLine(bitmap, int(texture.height - 1 - row));
        const Pixel* pixels = texture.pixelList.data() + size_t(row) * texture.width;
        if (texture.outputDepth == 8) {
            writeRow8(line, pixels, texture.width, layout);
        } else if (texture.outputDepth == 16) {
            writeRowRedFirst(reinterpret_cast<uint16_t*>(line), pixels, texture.width, layout,
                             [](float v) { return toLevel<uint16_t>(v, 65535.0f); });
        } else {
            writeRowRedFirst(reinterpret_cast<float*>(line), pixels, texture.width, layout,
                             [](float v) { return v; });
        }
    }
}

void printBitmapFailure(const OutputTexture& texture) {
    std::printf("RENDER IMAGE GET BITMAP FAILED\n\tPATH: %s\n\tCHANNEL FORMAT: %u\n\tOUTPUT DEPTH: %u\n\tTYPE: %u\n",
                texture.path.c_str(), texture.channelFormat, texture.outputDepth, texture.layoutType);
    std::fflush(stdout);
}

} // namespace

Bitmap getBitmap(const OutputTexture& texture) {
    const uint32_t depth = texture.outputDepth;
    if ((depth != 8 && depth != 16 && depth != 32) || !isWritableLayout(texture.layoutType)) return nullptr;
    if (texture.width == 0 || texture.height == 0) return nullptr;
    const BitmapShape shape = shapeOf(fileClassOf(texture.layoutType), depth);
    return Bitmap(FreeImage_AllocateT(shape.type, int(texture.width), int(texture.height), shape.bitsPerPixel, 0, 0, 0));
}

void getBuffer(OutputTexture& texture) {
    const uint32_t channels = getChannels(texture);
    if (channels == 0 || texture.pixels == nullptr) return;
    if (isHalfFloat(texture.channelFormat))
        appendPixels<uint16_t>(texture, channels, [](uint16_t v) { return korvalith::halfToFloat(v); });
    else if (texture.sourceDepth == 8)
        appendPixels<uint8_t>(texture, channels, [](uint8_t v) { return float(v) / 255.0f; });
    else if (texture.sourceDepth == 16)
        appendPixels<uint16_t>(texture, channels, [](uint16_t v) { return float(v) / 65535.0f; });
    else
        appendPixels<float>(texture, channels, [](float v) { return v; });
}

bool renderImage(OutputTexture texture) {
    texture.layoutType = validateImage(texture);
    if (texture.layoutType == kLayoutUnwritable || texture.pixels == nullptr) {
        std::printf("RENDER IMAGE IMAGE CONVERSION FAILED%s\n", texture.path.c_str());
        std::fflush(stdout);
        return false;
    }
    Bitmap bitmap = getBitmap(texture);
    if (bitmap == nullptr) {
        printBitmapFailure(texture);
        return false;
    }
    getBuffer(texture);
    writeRows(texture, bitmap.get());
    const FREE_IMAGE_FORMAT format = getFormat(texture.formatName);
    if (texture.outputDepth == 8 && texture.layoutType == 1)
        bitmap.reset(FreeImage_ConvertToGreyscale(bitmap.get()));
    else if (format == FIF_GIF)
        bitmap.reset(FreeImage_ColorQuantize(bitmap.get(), FIQ_WUQUANT));
    if (bitmap == nullptr || !FreeImage_Save(format, bitmap.get(), texture.path.c_str(), 0)) {
        std::printf("RENDER IMAGE SAVE FAILED: %s\n", texture.path.c_str());
        std::fflush(stdout);
        return false;
    }
    return true;
}

} // namespace Korvalith::QVR::FreeImage
