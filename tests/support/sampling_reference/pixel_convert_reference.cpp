/*
 * Converts runs of 256 pixels between image formats, one pixel at a time, and separately moves
 * whole images between the tiled and the linear layout. The conversion picks its arithmetic by the
 * pair of source and destination codes, and rounding, clamping and the result for NaN differ from
 * pair to pair, so the cases can't be merged freely. Sixteen-bit grey has two ranges: 15 bits in
 * tiled images and the full 16 bits in linear ones. The converter is told which applies by a flag,
 * while the layout move changes the range itself.
 */
#include "tests/support/sampling_reference/pixel_convert_reference.h"

#include "engine/cpu/pixel_convert.h"

#include <bit>
#include <cstring>

namespace korvalith::test {

using namespace engine;

namespace {

// Goes through memcpy, so the buffer needs no particular alignment or element type; the index
// counts elements of T, not pixels.
template <typename T> T load(const void* base, uint32_t index) {
    T value;
    std::memcpy(&value, static_cast<const uint8_t*>(base) + index * sizeof(T), sizeof(T));
    return value;
}
template <typename T> void put(void* base, uint32_t index, T value) {
    std::memcpy(static_cast<uint8_t*>(base) + index * sizeof(T), &value, sizeof(T));
}
uint32_t bitsOf(float value) { return std::bit_cast<uint32_t>(value); }

// The SSE minimum and maximum: the second operand when either is NaN.
float minimum(float x, float limit) { return x < limit ? x : limit; }
// Applied after minimum(x, 1.0f) this never sees a NaN, since minimum has already turned it into
// 1.0f. A NaN clamped by the two therefore ends at the top of the range, not at 0.
float maximum(float x, float limit) { return x > limit ? x : limit; }
// Truncation toward zero; values out of range (and NaN) give INT32_MIN.
int32_t truncate(float x) { return (x > -2147483648.0f && x < 2147483648.0f) ? int32_t(x) : INT32_MIN; }
// INT32_MIN, which truncate gives for NaN and out-of-range values, becomes 0 here.
uint8_t saturateByte(int32_t value) { return uint8_t(value < 0 ? 0 : value > 255 ? 255 : value); }

// Widens 15-bit grey to 16 bits unless it is already full range: 32767 * 2 + 1 = 65535.
uint32_t fullRange(uint32_t value, uint32_t linear) { return linear ? value : uint16_t(value * 2 + (value >> 14)); }
float greyOfRgba8(uint32_t pixel) {
    const uint32_t sum = (pixel & 0xFF) + ((pixel >> 8) & 0xFF) + ((pixel >> 16) & 0xFF);
    // Scales first and divides by 3 afterwards; another order could round differently in the last
    // bit. Alpha takes no part.
    return float(sum) * kInverse255 / 3.0f;
}
float greyOfRgba32F(const void* source, uint32_t pixel) {
    return (load<float>(source, 4 * pixel) + load<float>(source, 4 * pixel + 1) + load<float>(source, 4 * pixel + 2)) *
           kOneThird;
}
uint32_t unitToInt(float x, float scale, uint32_t top) {
    // NaN fails both comparisons and reaches truncate, giving 0x80000000. Both callers reduce that
    // to 0, one by saturating it as a negative number, the other by keeping the low 16 bits.
    return x < 0 ? 0 : x > 1 ? top : uint32_t(truncate(x * scale + 0.5f));
}

} // namespace

void referenceConvertRun(uint32_t sourceCode, uint32_t destinationCode, void* out, const void* in, uint32_t linear) {
    // Unique as long as the destination code is below 8; L16 (1) to RGBA8 (2) gives 10.
    const uint32_t pair = sourceCode * 8 + destinationCode;
    // The linear flag only sets the range of 16-bit grey, as the factor for reading it and the top
    // value for writing it.
    const float scale16 = linear ? kInverse65535 : kInverse32767;
    const float top16 = linear ? 65535.0f : 32767.0f;
    for (uint32_t i = 0; i < 256; ++i) {
        switch (pair) {
        case 0 * 8 + 0: put(out, i, load<uint8_t>(in, i)); break;
        case 1 * 8 + 0: put(out, i, uint8_t(load<uint16_t>(in, i) >> 8)); break;
        case 1 * 8 + 1: put(out, i, load<uint16_t>(in, i)); break;
        case 1 * 8 + 2: {
            // Shifting by 7 maps 15-bit 32767 to 255. A stored 32768 would give 256 and spill into
            // the next channel when replicated, hence the limit.
            const uint32_t grey = std::min<uint32_t>(load<uint16_t>(in, i) >> (linear ? 8 : 7), 255);
            put(out, i, grey * 0x010101u | 0xFF000000u);
            break;
        }
        case 1 * 8 + 3: {
            const uint16_t w = uint16_t(fullRange(load<uint16_t>(in, i), linear));
            for (int c = 0; c < 4; ++c) put(out, 4 * i + c, c == 3 ? uint16_t(0xFFFF) : w);
            break;
        }
        // Scales the stored value directly, whereas the RGBA float cases widen it first. For
        // 15-bit 16384 that is 16384 / 32767 here but 32769 / 65535 there, which are slightly
        // different floats.
        case 1 * 8 + 4: put(out, i, halfFromFloat(float(load<uint16_t>(in, i)) * scale16)); break;
        case 1 * 8 + 5: put(out, i, float(load<uint16_t>(in, i)) * scale16); break;
        case 1 * 8 + 6: {
            const uint16_t h = halfFromFloat(float(fullRange(load<uint16_t>(in, i), linear)) * kInverse65535);
            // 0x3C00 is 1.0 as a half float, making alpha opaque.
            for (int c = 0; c < 4; ++c) put(out, 4 * i + c, c == 3 ? uint16_t(0x3C00) : h);
            break;
        }
        case 1 * 8 + 7: {
            const float f = float(fullRange(load<uint16_t>(in, i), linear)) * kInverse65535;
            for (int c = 0; c < 4; ++c) put(out, 4 * i + c, c == 3 ? 1.0f : f);
            break;
        }
        case 2 * 8 + 0: {
            const uint32_t p = load<uint32_t>(in, i);
            // Adding 1 before dividing rounds the mean to nearest: channels 10, 10 and 12 sum to
            // 32, and 33 / 3 = 11.
            put(out, i, uint8_t(((p & 0xFF) + ((p >> 8) & 0xFF) + ((p >> 16) & 0xFF) + 1) / 3));
            break;
        }
        case 2 * 8 + 1: {
            const uint32_t p = load<uint32_t>(in, i);
            const uint32_t sum = (p & 0xFF) + ((p >> 8) & 0xFF) + ((p >> 16) & 0xFF) + 1;
            // White needs the limit: its sum is 766 with the added 1, and 766 * 257 / 3 = 65620
            // would wrap in 16 bits.
            put(out, i, uint16_t(std::min<uint32_t>(sum * 257 / 3, 65535)));
            break;
        }
        case 2 * 8 + 2: put(out, i, load<uint32_t>(in, i)); break;
        case 2 * 8 + 3:
            // Multiplying by 257 repeats the byte in both halves, so 255 becomes exactly 65535.
            for (int c = 0; c < 4; ++c) put(out, 4 * i + c, uint16_t(load<uint8_t>(in, 4 * i + c) * 257));
            break;
        case 2 * 8 + 4: put(out, i, halfFromFloat(greyOfRgba8(load<uint32_t>(in, i)))); break;
        case 2 * 8 + 5: put(out, i, greyOfRgba8(load<uint32_t>(in, i))); break;
        case 2 * 8 + 6:
            for (int c = 0; c < 4; ++c)
                put(out, 4 * i + c, halfFromFloat(float(load<uint8_t>(in, 4 * i + c)) * kInverse255));
            break;
        case 2 * 8 + 7:
            for (int c = 0; c < 4; ++c) put(out, 4 * i + c, float(load<uint8_t>(in, 4 * i + c)) * kInverse255);
            break;
        case 3 * 8 + 3: put(out, i, load<uint64_t>(in, i)); break;
        case 4 * 8 + 4: put(out, i, load<uint16_t>(in, i)); break;
        case 5 * 8 + 0: {
            // NaN comes out as 255 here, while the L32F to RGBA8 case below gives 0 for it.
            const float x = maximum(minimum(load<float>(in, i), 1.0f), 0.0f);
            put(out, i, saturateByte(truncate(x * 255.0f + 0.5f)));
            break;
        }
        case 5 * 8 + 1: {
            const float x = maximum(minimum(load<float>(in, i), 1.0f), 0.0f);
            put(out, i, uint16_t(truncate(x * top16 + 0.5f)));
            break;
        }
        case 5 * 8 + 2: {
            const uint32_t grey = saturateByte(int32_t(unitToInt(load<float>(in, i), 255.0f, 255)));
            put(out, i, grey * 0x010101u | 0xFF000000u);
            break;
        }
        case 5 * 8 + 3: {
            const uint16_t w = uint16_t(unitToInt(load<float>(in, i), 65535.0f, 0xFFFF));
            for (int c = 0; c < 4; ++c) put(out, 4 * i + c, c == 3 ? uint16_t(0xFFFF) : w);
            break;
        }
        case 5 * 8 + 4: put(out, i, halfFromFloat(load<float>(in, i))); break;
        // Copied as an integer, so the bit pattern is kept exactly, NaN payloads included.
        case 5 * 8 + 5: put(out, i, load<uint32_t>(in, i)); break;
        case 5 * 8 + 6: {
            const uint16_t h = halfFromFloat(load<float>(in, i));
            for (int c = 0; c < 4; ++c) put(out, 4 * i + c, c == 3 ? uint16_t(0x3C00) : h);
            break;
        }
        case 5 * 8 + 7: {
            const uint32_t x = load<uint32_t>(in, i);
            for (int c = 0; c < 4; ++c) put(out, 4 * i + c, c == 3 ? bitsOf(1.0f) : x);
            break;
        }
        case 6 * 8 + 6: put(out, i, load<uint64_t>(in, i)); break;
        case 7 * 8 + 0: {
            const float m = greyOfRgba32F(in, i);
            // The negated comparisons send a NaN mean to 0, because !(m > 0) is true for it and is
            // tested first.
            put(out, i, saturateByte(!(m > 0) ? 0 : !(m < 1) ? 255 : truncate(m * 255.0f + 0.5f)));
            break;
        }
        case 7 * 8 + 1: {
            const float m = greyOfRgba32F(in, i);
            const float value = !(m > 0) ? 0.0f : !(m < 1) ? top16 : m * top16;
            put(out, i, uint16_t(truncate(value + 0.5f)));
            break;
        }
        case 7 * 8 + 2:
            for (int c = 0; c < 4; ++c) {
                // All four channels, alpha included, are clamped alike, and a NaN channel becomes
                // 255.
                const float x = maximum(minimum(load<float>(in, 4 * i + c), 1.0f), 0.0f);
                put(out, 4 * i + c, saturateByte(truncate(x * 255.0f + 0.5f)));
            }
            break;
        case 7 * 8 + 3:
            for (int c = 0; c < 4; ++c) {
                const float x = load<float>(in, 4 * i + c);
                // The upper limit is tested first and negated, so NaN gives 0xFFFF, unlike the
                // grey cases above, where it gives 0.
                put(out, 4 * i + c, uint16_t(!(x < 1) ? 0xFFFF : x > 0 ? truncate(x * 65535.0f + 0.5f) : 0));
            }
            break;
        case 7 * 8 + 4: put(out, i, halfFromFloat(greyOfRgba32F(in, i))); break;
        case 7 * 8 + 5: put(out, i, greyOfRgba32F(in, i)); break;
        case 7 * 8 + 6:
            for (int c = 0; c < 4; ++c) put(out, 4 * i + c, halfFromFloat(load<float>(in, 4 * i + c)));
            break;
        case 7 * 8 + 7:
            for (int c = 0; c < 4; ++c) put(out, 4 * i + c, load<uint32_t>(in, 4 * i + c));
            break;
        // An unlisted pair returns at the first pixel and leaves the output untouched.
        default: return; // no conversion
        }
    }
}

namespace {

enum class Direction { ToLinear, ToTiled };

// Size and format are read from the output only, so the input must have the same ones and the two
// must not share pixels.
void movePixels(TiledImage& output, const TiledImage& input, Direction direction) {
    // The left shift is done first: 32 bits per pixel is 1 << 5 = 32, and 32 >> 3 = 4 bytes.
    const uint32_t pixelBytes = 1u << log2BitsPerPixel(output.format) >> 3;
    const bool grey16 = formatCode(output.format) == ImageFormat_L16;
    const uint32_t width = 1u << output.log2Width, height = 1u << output.log2Height;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const uint64_t tiled = tiledPixelIndex(x, y, output.log2Width);
            const uint64_t linear = uint64_t(y) * width + x;
            // One side is always addressed by tiled index and the other by row order; the
            // direction only decides which of them is read.
            const uint64_t from = direction == Direction::ToLinear ? tiled : linear;
            const uint64_t to = direction == Direction::ToLinear ? linear : tiled;
            const uint8_t* source = static_cast<const uint8_t*>(input.pixels) + from * pixelBytes;
            uint8_t* destination = static_cast<uint8_t*>(output.pixels) + to * pixelBytes;
            if (!grey16) {
                std::memcpy(destination, source, pixelBytes);
                continue;
            }
            uint16_t value;
            std::memcpy(&value, source, 2);
            // Going to tiled drops the lowest bit, so a 15-bit value survives the trip to linear
            // and back, but a full-range one may not: 65534 becomes 32767 and returns as 65535.
            value = direction == Direction::ToLinear ? uint16_t(value * 2 + (value >> 14)) : uint16_t(value >> 1);
            std::memcpy(destination, &value, 2);
        }
    }
}

} // namespace

void referenceTiledToLinear(TiledImage& linear, const TiledImage& tiled) {
    movePixels(linear, tiled, Direction::ToLinear);
}
void referenceLinearToTiled(TiledImage& tiled, const TiledImage& linear) {
    movePixels(tiled, linear, Direction::ToTiled);
}

} // namespace korvalith::test
