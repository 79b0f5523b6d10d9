/*
 * Works out the bytes an output delivers for pixels of a tiled working image. Pixels are copied
 * out of the tiled layout, 16-bit grey is widened in that copy, and the result is converted in
 * runs of up to 256 pixels. Widening has to come first, because the converter is told that its
 * input is already full range.
 */
#include "tests/support/sampling_reference/output_encoding_reference.h"

#include "engine/core/image_job.h"
#include "korvalith/engine_api.h"
#include "tests/support/sampling_reference/pixel_convert_reference.h"

#include <cstring>

namespace korvalith::test {

using namespace engine;

namespace {

// Bytes per pixel, indexed by ImageFormat code; code 7, four floats, takes 16.
constexpr uint32_t kCodeBytes[8] = {1, 2, 4, 8, 2, 4, 8, 16};

} // namespace

uint32_t deliveredImageCode(uint32_t pixelFormat) {
    // The mask drops bits 0x20 and 0x80, so codes that differ only there are delivered alike.
    switch (pixelFormat & 0x5F) {
    case KorvalithPixelFormat_L8: return ImageFormat_L8;
    case KorvalithPixelFormat_L16: return ImageFormat_L16;
    case KorvalithPixelFormat_RGBA16: return ImageFormat_Rgba16;
    case KorvalithPixelFormat_L16F: return ImageFormat_L16F;
    case KorvalithPixelFormat_L32F: return ImageFormat_L32F;
    case KorvalithPixelFormat_RGBA16F: return ImageFormat_Rgba16F;
    case KorvalithPixelFormat_RGBA32F: return ImageFormat_Rgba32F;
    default: return ImageFormat_Rgba8;
    }
}

namespace {

// Converts count linear pixels (at most 256) of the working code.
std::vector<uint8_t> convertLinear(uint32_t workingCode, const uint8_t* linear, uint32_t count, uint32_t pixelFormat) {
    const uint32_t destination = deliveredImageCode(pixelFormat);
    const uint32_t sourceBytes = kCodeBytes[workingCode], destinationBytes = kCodeBytes[destination];
    if (destination == workingCode) return {linear, linear + count * sourceBytes};
    // The converter handles 256 pixels whatever the count, so both buffers hold a full run at 16
    // bytes per pixel, the largest size. The zeroed tail is converted too and then cut off.
    std::vector<uint8_t> run(256 * 16), converted(256 * 16);
    std::memcpy(run.data(), linear, count * sourceBytes);
    referenceConvertRun(workingCode, destination, converted.data(), run.data(), 1);
    return {converted.begin(), converted.begin() + count * destinationBytes};
}

// The linear layout widens 15-bit grey to full range.
void linearizePixel(uint32_t workingCode, uint8_t* pixel) {
    if (workingCode != ImageFormat_L16) return;
    uint16_t value;
    std::memcpy(&value, pixel, 2);
    // Doubling and adding bit 14 maps 32767 to 65535 and 16384 to 32769, while 0 stays 0.
    value = uint16_t(value * 2 + (value >> 14));
    std::memcpy(pixel, &value, 2);
}

} // namespace

std::vector<uint8_t> deliveredPixel(uint32_t workingCode, const void* pixel, uint32_t pixelFormat) {
    uint8_t linear[16] = {};
    std::memcpy(linear, pixel, kCodeBytes[workingCode]);
    linearizePixel(workingCode, linear);
    return convertLinear(workingCode, linear, 1, pixelFormat);
}

std::vector<uint8_t> deliveredLevel(const TiledImage& tiled, uint32_t width, uint32_t height, uint32_t pixelFormat) {
    const uint32_t code = formatCode(tiled.format);
    const uint32_t pixelBytes = kCodeBytes[code];
    std::vector<uint8_t> delivered, linear;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const auto* pixel =
                static_cast<const uint8_t*>(tiled.pixels) + tiledPixelIndex(x, y, tiled.log2Width) * pixelBytes;
            linear.insert(linear.end(), pixel, pixel + pixelBytes);
            linearizePixel(code, linear.data() + linear.size() - pixelBytes);
            // Runs ignore row ends, so a run may span several rows or stop in the middle of one.
            if (linear.size() == 256 * pixelBytes) {
                const std::vector<uint8_t> run = convertLinear(code, linear.data(), 256, pixelFormat);
                delivered.insert(delivered.end(), run.begin(), run.end());
                linear.clear();
            }
        }
    }
    // Converts what is left after the last full run, which is nothing when width * height is a
    // multiple of 256.
    const std::vector<uint8_t> rest = convertLinear(code, linear.data(), uint32_t(linear.size() / pixelBytes),
                                                    pixelFormat);
    delivered.insert(delivered.end(), rest.begin(), rest.end());
    return delivered;
}

} // namespace korvalith::test
