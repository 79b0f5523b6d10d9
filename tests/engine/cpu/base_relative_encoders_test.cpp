// The base-relative block encoders: their byte vectors, whole-image calls
// whatever the phase, and the kernels against the scalar reference.
#include "tests/engine/cpu/block_codec_support.h"

#include <gtest/gtest.h>

#include <array>
#include <random>

using namespace korvalith::engine;
using namespace korvalith::testing;
using korvalith::test::OwnedImage;
namespace ref = korvalith::engine::reference;

namespace {

using Bytes = std::vector<uint8_t>;
using Form = ref::BaseRelativeForm;

// Each row binds a form of the scalar reference to the kernel that must give the same bytes. The
// code sets the block size as well as the image format: 8 bytes for BC1, 16 for BC2 and BC3.
struct FormKernel {
    Form form;
    ImageKernelFn kernel;
    uint32_t code; // the block format the base and output have
};
// The tests pick rows by position: 0 and 1 store endpoint deltas, 2 to 4 offsets from the base.
// Add new rows at the end, or the subscripts in the tests select another form.
constexpr FormKernel kForms[] = {
    {Form::EndpointDeltaBc1, endpointDeltaBc1Kernel, ImageFormat_BC1},
    {Form::EndpointDeltaBc23, endpointDeltaBc23Kernel, ImageFormat_BC3},
    {Form::OffsetBc1, offsetEncodeBc1Kernel, ImageFormat_BC1},
    {Form::OffsetBc2, offsetEncodeBc2Kernel, ImageFormat_BC2},
    {Form::OffsetBc3, offsetEncodeBc3Kernel, ImageFormat_BC3},
};

// The kernel's and the reference's block for one source block over a base
// block, both of which are repeated over a 16x16 image.
Bytes encodeOne(const FormKernel& form, const BlockPixels& pixels, const Bytes& baseBlock) {
    // baseBlock must hold at least this many bytes. Callers may pass 16 zero bytes for a BC1 form
    // too, since only the first 8 go into its base image.
    const uint32_t size = blockBytesOf(form.code);
    Bytes expected(size);
    ref::encodeBaseRelativeBlock(form.form, pixels, baseBlock.data(), expected.data());
    Bytes raster(16 * 16 * 4);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) std::memcpy(&raster[4 * (16 * y + x)], pixels[4 * (y % 4) + x % 4], 4);
    OwnedImage source = tiledRgba8(raster, 4, 4);
    OwnedImage base(4, 4, uint8_t(form.code | ImageFormat_Linear));
    for (uint32_t b = 0; b < 16; ++b) std::memcpy(base.bytes() + b * size, baseBlock.data(), size);
    OwnedImage out(4, 4, uint8_t(form.code | ImageFormat_Linear));
    runKernelWhole(form.kernel, *out.get(), *base.get(), source.get());
    // The 16 source blocks are alike and so are the base blocks, so each output block must equal
    // the one reference block. This catches a block left unwritten but not blocks swapped with
    // each other; the random image in the last test covers those.
    for (uint32_t b = 0; b < 16; ++b) EXPECT_EQ(Bytes(out.bytes() + b * size, out.bytes() + (b + 1) * size), expected);
    // The block returned is the reference's, not the kernel's. What callers check on it holds for
    // the kernel through the comparison above.
    return expected;
}

// The index word is the last four bytes of an 8-byte and of a 16-byte block alike. Pixel 0 has the
// lowest two bits, so pixel 5 is read from bits 10 and 11.
uint32_t indexOf(const Bytes& block, uint32_t pixel) {
    uint32_t word;
    std::memcpy(&word, &block[block.size() - 4], 4);
    return (word >> (2 * pixel)) & 3;
}
// The colour half is the last 8 bytes, so endpoint 0 is at byte 0 of an 8-byte block and at byte 8
// of a 16-byte one.
uint16_t endpoint(const Bytes& block, uint32_t which) {
    uint16_t value;
    std::memcpy(&value, &block[block.size() - 8 + 2 * which], 2);
    return value;
}

void fill(BlockPixels& pixels, std::array<uint8_t, 4> colour) {
    for (auto& p : pixels) std::memcpy(p, colour.data(), 4);
}

} // namespace

TEST(BaseRelativeEncoders, ZeroBaseGivesTheFittedEndpointsAndProjectedIndices) {
    BlockPixels ramp;
    for (uint32_t i = 0; i < 16; ++i) std::memcpy(ramp[i], std::array<uint8_t, 4>{uint8_t(17 * i), 0, 0, 255}.data(), 4);
    const Bytes zero(16, 0);
    for (const FormKernel& form : {kForms[2], kForms[3], kForms[4]}) {
        const Bytes block = encodeOne(form, ramp, zero);
        EXPECT_EQ(endpoint(block, 0), 0xF800);
        EXPECT_EQ(endpoint(block, 1), 0x0000);
        // Red runs from 0 to 255 in steps of 17, and the palette is 0 (index 1), 85 (3), 170 (2)
        // and 255 (0). The nearest entry changes at 42.5, 127.5 and 212.5, which is after pixels
        // 2, 7 and 12.
        const uint32_t expected[16] = {1, 1, 1, 3, 3, 3, 3, 3, 2, 2, 2, 2, 2, 0, 0, 0};
        for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(indexOf(block, i), expected[i]) << i;
    }
    // From (0, 255, 128) to (240, 15, 128): c0 = 0x07F0 < c1 = 0xF070, so
    // even an opaque block is three-colour: 0 near c0, 2 between, 1 near c1.
    BlockPixels diagonal;
    for (uint32_t i = 0; i < 16; ++i)
        std::memcpy(diagonal[i], std::array<uint8_t, 4>{uint8_t(16 * i), uint8_t(255 - 16 * i), 128, 255}.data(), 4);
    const Bytes block = encodeOne(kForms[2], diagonal, zero);
    // Endpoints keep the top 5, 6 and 5 bits of the channels: 240 gives 30, 15 gives 3 and 128
    // gives 16, which packs to 0xF070.
    EXPECT_EQ(endpoint(block, 0), 0x07F0);
    EXPECT_EQ(endpoint(block, 1), 0xF070);
    EXPECT_EQ(indexOf(block, 0), 0u);
    EXPECT_EQ(indexOf(block, 8), 2u);
    EXPECT_EQ(indexOf(block, 15), 1u);
    constexpr uint32_t kPosition[4] = {0, 2, 1, 3}; // along the line, by index
    // Only the order along the line is checked, so the exact pixel where the index changes stays
    // free.
    for (uint32_t i = 1; i < 16; ++i)
        EXPECT_LE(kPosition[indexOf(block, i - 1)], kPosition[indexOf(block, i)]) << i;
}

TEST(BaseRelativeEncoders, SolidSourcesAndPunchThroughAlpha) {
    const Bytes zero(16, 0);
    BlockPixels pixels;
    fill(pixels, {100, 150, 200, 255});
    // Pixels 3 and 4 lie on either side of the alpha threshold: 127 must become transparent in
    // BC1, 128 must not.
    pixels[3][3] = 127;
    pixels[4][3] = 128;
    // Solid colour: e0 = e1, three-colour, every index 0; BC1 makes alpha
    // below 128 transparent (index 3), the 16-byte forms do not.
    Bytes block = encodeOne(kForms[2], pixels, zero);
    EXPECT_EQ(endpoint(block, 0), endpoint(block, 1));
    EXPECT_EQ(endpoint(block, 0), uint16_t(12 << 11 | 37 << 5 | 25));
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(indexOf(block, i), i == 3 ? 3u : 0u) << i;
    block = encodeOne(kForms[3], pixels, zero);
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(indexOf(block, i), 0u) << i;
    // Endpoint deltas: each field negated modulo its range.
    block = encodeOne(kForms[0], pixels, zero);
    // The fields 12, 37 and 25 become 32 - 12 = 20, 64 - 37 = 27 and 32 - 25 = 7, packed as 0xA367
    // and stored low byte first.
    EXPECT_EQ(block, Bytes({0x67, 0xA3, 0x67, 0xA3, 0, 0, 0, 0})); // 20 << 11 | 27 << 5 | 7
    block = encodeOne(kForms[1], pixels, zero);
    EXPECT_EQ(Bytes(block.begin(), block.begin() + 8), Bytes(8, 0xFF));
    // A four-colour block ignores alpha.
    BlockPixels ramp;
    for (uint32_t i = 0; i < 16; ++i)
        std::memcpy(ramp[i], std::array<uint8_t, 4>{uint8_t(17 * i), 0, 0, uint8_t(i % 2 ? 0 : 255)}.data(), 4);
    block = encodeOne(kForms[2], ramp, zero);
    EXPECT_GT(endpoint(block, 0), endpoint(block, 1));
    EXPECT_EQ(indexOf(block, 1), 1u);
}

TEST(BaseRelativeEncoders, BaseFieldsCombineWithoutCarries) {
    BlockPixels pixels;
    fill(pixels, {8, 4, 8, 255}); // fitted 1 << 11 | 1 << 5 | 1
    // Base red 31 plus fitted 1 gives red 0 without touching green; base
    // index 3 plus chosen 0 gives 3, and the base's endpoints equal to the
    // fitted ones give zero deltas.
    Bytes base(8, 0);
    const uint16_t baseEndpoint = 31 << 11 | 5 << 5 | 2;
    std::memcpy(&base[0], &baseEndpoint, 2);
    std::memcpy(&base[2], &baseEndpoint, 2);
    // Byte 4 holds the indices of pixels 0 to 3 only, so pixel 0 shows a sum with 3 and pixel 4 a
    // sum with 0.
    base[4] = 0xFF;
    Bytes block = encodeOne(kForms[2], pixels, base);
    EXPECT_EQ(endpoint(block, 0), uint16_t(0 << 11 | 6 << 5 | 3));
    EXPECT_EQ(indexOf(block, 0), 3u);
    EXPECT_EQ(indexOf(block, 4), 0u);
    const uint16_t fitted = 1 << 11 | 1 << 5 | 1;
    std::memcpy(&base[0], &fitted, 2);
    std::memcpy(&base[2], &fitted, 2);
    block = encodeOne(kForms[0], pixels, base);
    EXPECT_EQ(endpoint(block, 0), 0);
    EXPECT_EQ(endpoint(block, 1), 0);
    // Base indices 3 add to every chosen index modulo 4 (chosen 2 gives 1).
    BlockPixels ramp;
    for (uint32_t i = 0; i < 16; ++i) std::memcpy(ramp[i], std::array<uint8_t, 4>{uint8_t(240 - 16 * i), 0, 0, 255}.data(), 4);
    Bytes zero(8, 0), threes(8, 0);
    threes[4] = threes[5] = threes[6] = threes[7] = 0xFF;
    // The ramp uses all four indices, so the comparison below also covers the sums that wrap: 1, 2
    // and 3 become 0, 1 and 2.
    const Bytes plain = encodeOne(kForms[2], ramp, zero);
    const Bytes shifted = encodeOne(kForms[2], ramp, threes);
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(indexOf(shifted, i), (indexOf(plain, i) + 3) & 3) << i;
}

TEST(BaseRelativeEncoders, EveryCallWritesTheWholeImageAndAlphaHalvesMatchTheEncoders) {
    std::mt19937 random(21);
    for (const FormKernel& form : kForms) {
        const uint32_t size = blockBytesOf(form.code);
        Bytes raster(32 * 64 * 4);
        for (uint8_t& byte : raster) byte = uint8_t(random());
        OwnedImage source = tiledRgba8(raster, 5, 6);
        OwnedImage base(5, 6, uint8_t(form.code | ImageFormat_Linear));
        base.fillRandom(uint32_t(form.form) + 40);
        Bytes expected(base.size());
        BlockPixels pixels;
        for (uint32_t b = 0; b < 8 * 16; ++b) {
            blockOf(raster, 32, b % 8, b / 8, pixels);
            ref::encodeBaseRelativeBlock(form.form, pixels, base.bytes() + b * size, &expected[b * size]);
            // The base is random here, so equality with the plain encoder's first 8 bytes shows
            // that the base's alpha half takes no part in the offset forms.
            if (form.form == Form::OffsetBc2 || form.form == Form::OffsetBc3) {
                Bytes plain(16);
                ref::encodeBlock(form.code, pixels, plain.data());
                EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 8, &expected[b * size]));
            }
        }
        for (const uint32_t phase : {uint32_t(TilePhase_Setup), uint32_t(TilePhase_Tile), uint32_t(TilePhase_Range)}) {
            // A new output for each phase keeps the blocks of an earlier call from hiding ones
            // this call did not write. The range arguments stay the same, and the whole image must
            // still come out.
            OwnedImage out(5, 6, uint8_t(form.code | ImageFormat_Linear));
            runKernelRange(form.kernel, *out.get(), *base.get(), phase, 1, 1, 1, 1, source.get());
            EXPECT_EQ(bytesOf(out), expected) << int(form.form) << " phase " << phase;
        }
    }
}
