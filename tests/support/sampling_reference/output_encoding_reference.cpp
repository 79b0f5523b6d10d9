#include "tests/support/sampling_reference/output_encoding_reference.h"

#include "engine/core/image_job.h"
#include "korvalith/engine_api.h"
#include "tests/support/sampling_reference/pixel_convert_reference.h"

#include <cstring>

namespace korvalith::test {

using namespace engine;

namespace {

constexpr uint32_t kCodeBytes[8] = {1, 2, 4, 8, 2, 4, 8, 16};

} // namespace

uint32_t deliveredImageCode(uint32_t pixelFormat) {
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

std::vector<uint8_t> deliveredPixel(uint32_t workingCode, const void* pixel, uint32_t pixelFormat) {
    const uint32_t sourceBytes = kCodeBytes[workingCode];
    uint8_t linear[16] = {};
    std::memcpy(linear, pixel, sourceBytes);
    if (workingCode == ImageFormat_L16) {
        uint16_t value;
        std::memcpy(&value, linear, 2);
        value = uint16_t(value * 2 + (value >> 14));
        std::memcpy(linear, &value, 2);
    }
    const uint32_t destination = deliveredImageCode(pixelFormat);
    if (destination == workingCode) return {linear, linear + sourceBytes};
    std::vector<uint8_t> run(256 * 16), converted(256 * 16);
    for (uint32_t i = 0; i < 256; ++i) std::memcpy(&run[i * sourceBytes], linear, sourceBytes);
    referenceConvertRun(workingCode, destination, converted.data(), run.data(), 1);
    return {converted.begin(), converted.begin() + kCodeBytes[destination]};
}

} // namespace korvalith::test
