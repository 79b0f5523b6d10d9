// CPU pixel conversion and mip reduction of the GPU engines, for both
// engines' order of 8-bit pixels.
#include "engine/gpu/gpu_pixels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <vector>

using namespace korvalith::engine::gpu;

namespace {

// The two orders are passed as the last argument of the calls below. They settle how an 8-bit RGBA
// layout whose own channelOrder is 0 (unset) is read or written.
constexpr uint32_t kVulkanOrder = ChannelOrder_RGBA;
constexpr uint32_t kOpenGlOrder = ChannelOrder_BGRA;

// Sizes are base-2 logarithms, so the defaults describe a single 1 x 1 pixel. rowPitch stays 0
// from the value initialisation; tests that need padded rows set it on the returned layout.
PixelLayout layoutOf(GpuPixelFormat format, uint32_t order = 0, uint32_t log2Width = 0, uint32_t log2Height = 0) {
    PixelLayout layout{};
    layout.log2Width = uint8_t(log2Width);
    layout.log2Height = uint8_t(log2Height);
    layout.format = format;
    layout.channelOrder = order;
    return layout;
}

// Keeps the first `size` bytes of the value in memory, which are its low bytes on a little-endian
// host. `size` must not exceed 4, because the copy reads from a single uint32_t.
std::vector<uint8_t> bytesOf(uint32_t value, uint32_t size) {
    std::vector<uint8_t> bytes(size);
    std::memcpy(bytes.data(), &value, size);
    return bytes;
}

uint32_t floatBits(float value) { return std::bit_cast<uint32_t>(value); }

// One component between two one-channel formats.
struct ComponentCase {
    GpuPixelFormat from;
    uint32_t source; // raw value: integer, half bits or float bits
    GpuPixelFormat to;
    uint32_t expected;
};

class ComponentConversion : public ::testing::TestWithParam<ComponentCase> {};

// Converts one 1 x 1 pixel and compares raw bytes rather than numbers, so NaN, infinity and the
// sign of a float result are checked by their exact bit pattern.
TEST_P(ComponentConversion, MatchesTheTable) {
    const ComponentCase& c = GetParam();
    const std::vector<uint8_t> source = bytesOf(c.source, componentBytesOf(c.from));
    // The 0xCD fill makes a component that was never written show up as a mismatch instead of
    // passing by chance as 0.
    std::vector<uint8_t> destination(componentBytesOf(c.to), 0xCD);
    convertPixels(destination.data(), layoutOf(c.to), 1, source.data(), layoutOf(c.from), 1, kVulkanOrder);
    EXPECT_EQ(destination, bytesOf(c.expected, componentBytesOf(c.to)));
}

// Rounding differs by pair, so a row can't be derived from its neighbour. 8-bit to 16-bit repeats
// the byte: 200 x 257 = 0xC8C8. Half to 8-bit expects floor(v x 256) capped at 255, while float to
// 8-bit expects truncate(v x 255 + 0.5): 0.2 gives 51.5, hence 51. The 16-bit value 1 is about
// 2^-16, which is 256 subnormal steps of 2^-24, hence 0x0100. Negative values and NaN become 0 in
// integer targets.
INSTANTIATE_TEST_SUITE_P(
    Matrix, ComponentConversion,
    ::testing::Values(
        // 8-bit to each type.
        ComponentCase{GpuFormat_R8, 200, GpuFormat_R16, 200 * 257},
        ComponentCase{GpuFormat_R8, 255, GpuFormat_R16F, 0x3C00},
        ComponentCase{GpuFormat_R8, 128, GpuFormat_R16F, 0x3804}, // 0.50196 truncated to the half below
        ComponentCase{GpuFormat_R8, 1, GpuFormat_R16F, 0x1C04},   // 1/255 truncated
        ComponentCase{GpuFormat_R8, 51, GpuFormat_R32F, floatBits(51 * 0.003921569f)},
        // 16-bit to each type.
        ComponentCase{GpuFormat_R16, 0x8000, GpuFormat_R8, 0x80},
        ComponentCase{GpuFormat_R16, 0xFFFF, GpuFormat_R8, 0xFF},
        ComponentCase{GpuFormat_R16, 0xFFFF, GpuFormat_R16F, 0x3C00},
        ComponentCase{GpuFormat_R16, 0x8000, GpuFormat_R16F, 0x3800},
        // Below 2^-14 the value is a half subnormal, not 0.
        ComponentCase{GpuFormat_R16, 1, GpuFormat_R16F, 0x0100},
        ComponentCase{GpuFormat_R16, 3, GpuFormat_R16F, 0x0300},
        ComponentCase{GpuFormat_R16, 0, GpuFormat_R16F, 0},
        ComponentCase{GpuFormat_R16, 0x4000, GpuFormat_R32F, floatBits(0x4000 * 1.5259022e-05f)},
        // Half to each type.
        ComponentCase{GpuFormat_R16F, 0x3800, GpuFormat_R8, 128},  // floor(0.5 x 256)
        ComponentCase{GpuFormat_R16F, 0x3C00, GpuFormat_R8, 255},  // 1.0
        ComponentCase{GpuFormat_R16F, 0x3BFF, GpuFormat_R8, 255},  // floor(0.99951 x 256)
        ComponentCase{GpuFormat_R16F, 0x4000, GpuFormat_R8, 255},  // 2.0 saturates
        ComponentCase{GpuFormat_R16F, 0xB800, GpuFormat_R8, 0},    // -0.5
        ComponentCase{GpuFormat_R16F, 0x3C00, GpuFormat_R16, 65535},
        ComponentCase{GpuFormat_R16F, 0x3400, GpuFormat_R16, 16384}, // 0.25
        ComponentCase{GpuFormat_R16F, 0x8000, GpuFormat_R16, 0},     // -0
        ComponentCase{GpuFormat_R16F, 0x3555, GpuFormat_R32F, floatBits(0.333251953125f)},
        ComponentCase{GpuFormat_R16F, 0x0001, GpuFormat_R32F, floatBits(0x1p-24f)}, // subnormal, exact
        ComponentCase{GpuFormat_R16F, 0x7C00, GpuFormat_R32F, 0x7F800000},          // infinity
        // Float to each type.
        ComponentCase{GpuFormat_R32F, floatBits(0.5f), GpuFormat_R8, 128},          // truncate(128.0)
        ComponentCase{GpuFormat_R32F, floatBits(0.2f), GpuFormat_R8, 51},           // truncate(51.5)
        ComponentCase{GpuFormat_R32F, floatBits(-1.0f), GpuFormat_R8, 0},
        ComponentCase{GpuFormat_R32F, floatBits(7.0f), GpuFormat_R8, 255},
        ComponentCase{GpuFormat_R32F, 0x7FC00000, GpuFormat_R8, 0},                 // NaN
        ComponentCase{GpuFormat_R32F, floatBits(0.5f), GpuFormat_R16, 32768},       // truncate(32768.0)
        ComponentCase{GpuFormat_R32F, floatBits(1.0f), GpuFormat_R16, 65535},
        ComponentCase{GpuFormat_R32F, floatBits(1.0f / 3), GpuFormat_R16F, 0x3555}, // rounded
        ComponentCase{GpuFormat_R32F, floatBits(1e6f), GpuFormat_R16F, 0x7C00},     // too large: infinity
        ComponentCase{GpuFormat_R32F, 0x7FC00000, GpuFormat_R16F, 0x7E00},
        ComponentCase{GpuFormat_R32F, floatBits(-2.0f), GpuFormat_R16F, 0xC000}));

// Four-channel conversions and the order of 8-bit pixels.
struct OrderCase {
    // Printed when a case fails. It holds spaces and punctuation, which GoogleTest does not accept
    // in test names, so the suite names its cases by index instead.
    const char* name;
    // Order that stands in wherever an 8-bit side below has order 0.
    uint32_t rgba8Order;
    GpuPixelFormat from;
    uint32_t fromOrder;
    std::vector<uint8_t> source;
    GpuPixelFormat to;
    uint32_t toOrder;
    // Its length also sizes the destination buffer, so it must hold the full converted pixel.
    std::vector<uint8_t> expected;
};

// Gives the bytes of the floats in host order, four per value, so float pixels can sit in the same
// byte vectors as the integer ones.
std::vector<uint8_t> floatBytes(std::initializer_list<float> values) {
    std::vector<uint8_t> bytes(values.size() * 4);
    std::memcpy(bytes.data(), values.begin(), bytes.size());
    return bytes;
}

class FourChannelConversion : public ::testing::TestWithParam<OrderCase> {};

// Mask 15 selects all four channels on both sides, so what is tested is purely where each
// component lands and how it is widened or narrowed.
TEST_P(FourChannelConversion, PlacesEveryComponent) {
    const OrderCase& c = GetParam();
    std::vector<uint8_t> destination(c.expected.size(), 0xCD);
    convertPixels(destination.data(), layoutOf(c.to, c.toOrder), 15, c.source.data(), layoutOf(c.from, c.fromOrder),
                  15, c.rgba8Order);
    EXPECT_EQ(destination, c.expected) << c.name;
}

// The same float red lands in byte 2 or byte 0 depending only on the engine order. In the 8-bit to
// 16-bit case red is read from byte 2 (0x30), widened to 0x3030 and written first, because 16-bit
// pixels don't follow the engine order. In the last case the bytes {0, 0x11} are the little-endian
// value 0x1100, which narrows to 0x11.
INSTANTIATE_TEST_SUITE_P(
    Orders, FourChannelConversion,
    ::testing::Values(
        OrderCase{"float red into unset 8-bit order on OpenGL: B, G, R, A", kOpenGlOrder, GpuFormat_RGBA32F, 0,
                  floatBytes({1, 0, 0, 1}), GpuFormat_RGBA8, 0, {0, 0, 255, 255}},
        OrderCase{"float red into unset 8-bit order on Vulkan: R, G, B, A", kVulkanOrder, GpuFormat_RGBA32F, 0,
                  floatBytes({1, 0, 0, 1}), GpuFormat_RGBA8, 0, {255, 0, 0, 255}},
        OrderCase{"198 into unset on OpenGL is a plain copy", kOpenGlOrder, GpuFormat_RGBA8, ChannelOrder_BGRA,
                  {1, 2, 3, 4}, GpuFormat_RGBA8, 0, {1, 2, 3, 4}},
        OrderCase{"228 into 198 exchanges bytes 0 and 2", kOpenGlOrder, GpuFormat_RGBA8, ChannelOrder_RGBA,
                  {1, 2, 3, 4}, GpuFormat_RGBA8, ChannelOrder_BGRA, {3, 2, 1, 4}},
        OrderCase{"B, G, R, A bytes into 16-bit R, G, B, A", kOpenGlOrder, GpuFormat_RGBA8, 0, {0x10, 0x20, 0x30, 0x40},
                  GpuFormat_RGBA16, 0, {0x30, 0x30, 0x20, 0x20, 0x10, 0x10, 0x40, 0x40}},
        OrderCase{"16-bit R, G, B, A keeps its order for both engines", kOpenGlOrder, GpuFormat_RGBA16, 0,
                  {0, 0x11, 0, 0x22, 0, 0x33, 0, 0x44}, GpuFormat_RGBA8, ChannelOrder_RGBA, {0x11, 0x22, 0x33, 0x44}}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return "Case" + std::to_string(info.index); });

// One channel: the memory position follows the order on each side.
TEST(OneChannelConversion, ChannelTwoOfAFourChannelImageIntoGrey) {
    const uint8_t source[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t destination[2] = {0xCD, 0xCD};
    // The masks are bit sets and may name different channels: 4 picks source channel 2, and 1
    // picks the only destination channel. With log2 width 1 there are two pixels, so bytes 2 and 6
    // of the source are expected.
    convertPixels(destination, layoutOf(GpuFormat_R8, 0, 1), 1, source, layoutOf(GpuFormat_RGBA8, 0, 1), 4,
                  kVulkanOrder);
    EXPECT_EQ(destination[0], 3);
    EXPECT_EQ(destination[1], 7);
}

TEST(OneChannelConversion, ChannelZeroOfUnsetOrderIsByteTwoOnOpenGl) {
    const uint8_t source[4] = {10, 20, 30, 40};
    uint8_t destination = 0;
    // The source layout leaves its order unset, so the B, G, R, A order passed last applies and
    // channel 0 is found in byte 2, which holds 30.
    convertPixels(&destination, layoutOf(GpuFormat_R8), 1, source, layoutOf(GpuFormat_RGBA8), 1, kOpenGlOrder);
    EXPECT_EQ(destination, 30);
    // A 16-bit four-channel image keeps R, G, B, A: channel 0 is bytes 0 and 1.
    const uint16_t wide[4] = {0x1234, 0x5678, 0x9ABC, 0xDEF0};
    uint16_t narrow = 0;
    // Passes the same OpenGL order as above to show that it has no effect on 16-bit components.
    convertPixels(reinterpret_cast<uint8_t*>(&narrow), layoutOf(GpuFormat_R16), 1,
                  reinterpret_cast<const uint8_t*>(wide), layoutOf(GpuFormat_RGBA16), 1, kOpenGlOrder);
    EXPECT_EQ(narrow, 0x1234);
}

TEST(OneChannelConversion, LeavesTheOtherComponentsAlone) {
    const float source[1] = {0.5f};
    uint8_t destination[4] = {9, 9, 9, 9};
    // Destination mask 2 is channel 1, so only byte 1 may change: 0.5 x 255 + 0.5 = 128. The 9s in
    // the other bytes must survive, which means a partial mask has to merge into existing pixels.
    convertPixels(destination, layoutOf(GpuFormat_RGBA8, ChannelOrder_RGBA), 2, reinterpret_cast<const uint8_t*>(source),
                  layoutOf(GpuFormat_R32F), 1, kVulkanOrder);
    EXPECT_EQ(destination[0], 9);
    EXPECT_EQ(destination[1], 128);
    EXPECT_EQ(destination[2], 9);
    EXPECT_EQ(destination[3], 9);
}

// Rows advance by each side's own pitch; padding is never written.
TEST(PitchedConversion, CopiesRowsBetweenPitches) {
    std::vector<uint8_t> source(2 * 8, 0);
    // Each pixel value encodes its row and column, so a wrong row start is visible in the result:
    // row 1 holds 10 to 13.
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < 4; ++x) source[y * 8 + x] = uint8_t(10 * y + x);
    // Log2 sizes 2 and 1 give 4 x 2 pixels. The pitches are in bytes, so row 1 starts at byte 8 in
    // the source and at byte 6 in the destination.
    PixelLayout sourceLayout = layoutOf(GpuFormat_R8, 0, 2, 1);
    sourceLayout.rowPitch = 8;
    // 0xEE marks the two padding bytes after each row; the comparison covers the whole buffer, so
    // writing them would fail.
    std::vector<uint8_t> destination(2 * 6, 0xEE);
    PixelLayout destinationLayout = layoutOf(GpuFormat_R8, 0, 2, 1);
    destinationLayout.rowPitch = 6;
    convertPixels(destination.data(), destinationLayout, 1, source.data(), sourceLayout, 1, kVulkanOrder);
    EXPECT_EQ(destination, (std::vector<uint8_t>{0, 1, 2, 3, 0xEE, 0xEE, 10, 11, 12, 13, 0xEE, 0xEE}));
}

TEST(PitchedConversion, BlockImagesAreCopiedByBlockRows) {
    // 8 x 8 BC1: two block rows of two 8-byte blocks.
    std::vector<uint8_t> source(32);
    for (size_t i = 0; i < source.size(); ++i) source[i] = uint8_t(i);
    std::vector<uint8_t> destination(2 * 20, 0);
    // The log2 sizes count texels, not blocks: 3 and 3 mean 8 x 8 texels, or 2 x 2 blocks. The
    // pitch covers one row of blocks, here 16 bytes of data and 4 of padding.
    PixelLayout destinationLayout = layoutOf(GpuFormat_BC1, 0, 3, 3);
    destinationLayout.rowPitch = 20;
    convertPixels(destination.data(), destinationLayout, 15, source.data(), layoutOf(GpuFormat_BC1, 0, 3, 3), 15,
                  kVulkanOrder);
    EXPECT_TRUE(std::equal(source.begin(), source.begin() + 16, destination.begin()));
    // The source has pitch 0 and is read as tightly packed, so its second block row starts at byte
    // 16, while the destination's starts at byte 20.
    EXPECT_TRUE(std::equal(source.begin() + 16, source.end(), destination.begin() + 20));
}

TEST(PitchedConversion, LayoutsOfDifferentSizesWriteNothing) {
    const uint8_t source[2] = {1, 2};
    uint8_t destination[4] = {9, 9, 9, 9};
    // The destination is 4 pixels wide and the source 2. The call neither scales nor copies the
    // part they share; the destination keeps its 9s.
    convertPixels(destination, layoutOf(GpuFormat_R8, 0, 2), 1, source, layoutOf(GpuFormat_R8, 0, 1), 1, kVulkanOrder);
    EXPECT_EQ(destination[0], 9);
    EXPECT_EQ(destination[3], 9);
}

// Mip reduction.
struct ReduceCase {
    const char* name;
    GpuPixelFormat format;
    // Base-2 logarithms, so a difference of 1 between source and destination halves that side.
    uint32_t sourceLog2Width, sourceLog2Height, destinationLog2Width, destinationLog2Height;
    std::vector<uint8_t> source;
    std::vector<uint8_t> expected;
};

class MipReduction : public ::testing::TestWithParam<ReduceCase> {};

// Both levels share one format, and mask 15 is passed even for one-channel formats, where the
// expected result is still the plain average of that channel.
TEST_P(MipReduction, AveragesBoxes) {
    const ReduceCase& c = GetParam();
    std::vector<uint8_t> destination(c.expected.size(), 0xCD);
    downsampleLevelCpu(destination.data(), layoutOf(c.format, 0, c.destinationLog2Width, c.destinationLog2Height),
                       c.source.data(), layoutOf(c.format, 0, c.sourceLog2Width, c.sourceLog2Height), 15,
                       kVulkanOrder);
    EXPECT_EQ(destination, c.expected) << c.name;
}

// Holds raw 16-bit patterns, used both for 16-bit integer texels and for half floats.
std::vector<uint8_t> halves(std::initializer_list<uint16_t> values) {
    std::vector<uint8_t> bytes(values.size() * 2);
    std::memcpy(bytes.data(), values.begin(), bytes.size());
    return bytes;
}

// Four integer texels round to nearest: 1 + 2 + 2 + 2 = 7, and (7 + 2) / 4 = 2. Two texels
// truncate: (1 + 2) / 2 = 1 and (10 + 21) / 2 = 15. For halves, 1.0 and 0.5 average to 0.75, which
// is 0x3A00. Where the sizes are equal there is nothing to reduce, so the expected byte is the
// test's own 0xCD fill.
INSTANTIATE_TEST_SUITE_P(
    Boxes, MipReduction,
    ::testing::Values(
        ReduceCase{"four 8-bit texels round", GpuFormat_R8, 1, 1, 0, 0, {1, 2, 2, 2}, {2}},
        ReduceCase{"two 8-bit texels truncate", GpuFormat_R8, 1, 0, 0, 0, {1, 2}, {1}},
        ReduceCase{"a column halves its height", GpuFormat_R8, 0, 1, 0, 0, {10, 21}, {15}},
        ReduceCase{"1 x 1 into 1 x 1 writes nothing", GpuFormat_R8, 0, 0, 0, 0, {50}, {0xCD}},
        ReduceCase{"16-bit", GpuFormat_R16, 1, 1, 0, 0, halves({1, 2, 2, 2}), halves({2})},
        ReduceCase{"half floats average in float", GpuFormat_R16F, 1, 0, 0, 0, halves({0x3C00, 0x3800}),
                   halves({0x3A00})},
        ReduceCase{"floats", GpuFormat_R32F, 1, 1, 0, 0, floatBytes({1, 2, 3, 4}), floatBytes({2.5f})},
        ReduceCase{"four channels each on their own", GpuFormat_RGBA8, 1, 0, 0, 0, {0, 10, 20, 255, 2, 11, 21, 254},
                   {1, 10, 20, 254}}),
    [](const ::testing::TestParamInfo<ReduceCase>& info) { return "Case" + std::to_string(info.index); });

TEST(MipReductionMask, OneChannelThroughTheOrder) {
    // OpenGL: channel 0 of unset 8-bit RGBA lies in byte 2.
    const uint8_t source[8] = {1, 1, 100, 1, 1, 1, 200, 1};
    uint8_t destination[4] = {7, 7, 7, 7};
    // Reduces two pixels to one with only channel 0 selected: byte 2 becomes (100 + 200) / 2 =
    // 150. The other source bytes average to 1, so a 7 left in the destination proves they were
    // not written.
    downsampleLevelCpu(destination, layoutOf(GpuFormat_RGBA8, 0, 0, 0), source, layoutOf(GpuFormat_RGBA8, 0, 1, 0), 1,
                       kOpenGlOrder);
    EXPECT_EQ(destination[0], 7);
    EXPECT_EQ(destination[2], 150);
    EXPECT_EQ(destination[3], 7);
}

} // namespace
