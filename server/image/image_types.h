// What the image-file wrapper reads and writes: normalised pixels, an
// engine result to be written as a file, and an image read from a file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Korvalith::QVR::FreeImage {

// Red, green, blue, alpha; 1.0 is full intensity for integer data, float
// data is carried unchanged.
struct Pixel {
    float r = 0.0f;
    float g = 0.0f;
    float b = 0.0f;
    float a = 1.0f;
};

// Channel formats of a result texture (its KorvalithPixelFormat without the
// sRGB bit): 1-4 one channel, 5-8 three, 9-12 four, in the depths 8, 16,
// half float and float; 13 anything else (block-compressed among them).
enum ChannelFormat : uint32_t {
    ChannelFormat_L8 = 1,
    ChannelFormat_L16 = 2,
    ChannelFormat_L16F = 3,
    ChannelFormat_L32F = 4,
    ChannelFormat_RGB8 = 5,
    ChannelFormat_RGB16 = 6,
    ChannelFormat_RGB16F = 7,
    ChannelFormat_RGB32F = 8,
    ChannelFormat_RGBA8 = 9,
    ChannelFormat_RGBA16 = 10,
    ChannelFormat_RGBA16F = 11,
    ChannelFormat_RGBA32F = 12,
    ChannelFormat_Unsupported = 13,
};

// Layout types: 3 x source class (0 one channel, 1 three, 2 four) + file
// class (0 grey, 1 RGB, 2 RGBA) + 1; 10 cannot be written.
inline constexpr uint32_t kLayoutUnwritable = 10;

struct OutputTexture {
    const void* pixels = nullptr; // the engine's buffer, rows packed; not owned
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t layoutType = 0;
    uint32_t channelFormat = ChannelFormat_Unsupported;
    uint32_t sourceDepth = 8; // bits per channel of the pixel data
    uint32_t outputDepth = 8; // bits per channel asked for the file
    // Four 2-bit fields: field i names the memory component that carries
    // channel i (red, green, blue, alpha); 0 means 0xE4, the identity.
    uint32_t channelOrder = 0xE4;
    std::string formatName;
    std::string extension;
    std::string folder;   // the folder the file is written into
    std::string fileName; // one path component: no separator, no NUL

    std::string path() const { return folder + "/" + fileName; }
};

struct InputTexture {
    uint16_t width = 0;
    uint16_t height = 0;
    uint16_t channels = 0; // 1 or 4 once loadImage returned true
    uint16_t bitDepth = 0; // 8, 16 or 32
    std::vector<Pixel> pixelList; // top row first
};

} // namespace Korvalith::QVR::FreeImage
