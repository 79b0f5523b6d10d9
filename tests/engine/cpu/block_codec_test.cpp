// The block codec's byte vectors, each checked on the SSE2 kernels and on
// the scalar reference, the solid-colour tables against their rule, the
// tile ranges the kernels honour, and the kernels against the reference on
// random and synthetic images.
#include "engine/cpu/kernel_tables.h"
#include "tests/engine/cpu/block_codec_support.h"
#include "tests/support/synthetic_image.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

using namespace korvalith::engine;
using namespace korvalith::testing;
using korvalith::test::OwnedImage;
namespace ref = korvalith::engine::reference;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kAllBlockCodes[] = {ImageFormat_BC1, ImageFormat_BC2, ImageFormat_BC3, ImageFormat_BC4,
                                       ImageFormat_BC5};

// The table is indexed by the distance from BC1, so the code must be a bare BC1 to BC5 code. With
// the linear flag still set, or for another format, the index would leave the array.
ImageKernelFn encoderOf(uint32_t code) {
    constexpr ImageKernelFn kernels[] = {encodeBc1Kernel, encodeBc2Kernel, encodeBc3Kernel, encodeBc4Kernel,
                                         encodeBc5Kernel};
    return kernels[code - ImageFormat_BC1];
}
ImageKernelFn linearEncoderOf(uint32_t code) {
    constexpr ImageKernelFn kernels[] = {encodeBc1LinearKernel, encodeBc2LinearKernel, encodeBc3LinearKernel,
                                         encodeBc4LinearKernel, encodeBc5LinearKernel};
    return kernels[code - ImageFormat_BC1];
}
ImageKernelFn decoderOf(uint32_t code) {
    constexpr ImageKernelFn kernels[] = {decodeBc1Kernel, decodeBc2Kernel, decodeBc3Kernel, decodeBc4Kernel,
                                         decodeBc5Kernel};
    return kernels[code - ImageFormat_BC1];
}

// A 16x16 raster made of one block repeated.
Bytes repeatedBlock(const BlockPixels& pixels) {
    Bytes raster(16 * 16 * 4);
    // Pixel (5, 2) of the raster takes block pixel 4 * 2 + 1 = 9, so each of the 16 blocks on the
    // 4-pixel grid is a whole copy.
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) std::memcpy(&raster[4 * (16 * y + x)], pixels[4 * (y % 4) + x % 4], 4);
    return raster;
}

// The block the tiled kernel, the row-layout kernel and the reference make
// of the pixels; the test fails unless all three (and all 16 copies) agree.
Bytes encodeVector(uint32_t code, const BlockPixels& pixels) {
    const uint32_t size = blockBytesOf(code);
    Bytes expected(size);
    // The reference gives the expected bytes, which are also what is returned. A caller's
    // comparison with literal bytes thus checks the reference, while the loop below ties both
    // kernels to it.
    ref::encodeBlock(code, pixels, expected.data());
    const Bytes raster = repeatedBlock(pixels);
    OwnedImage tiled = tiledRgba8(raster, 4, 4);
    OwnedImage linear(4, 4, ImageFormat_Rgba8 | ImageFormat_Linear);
    std::memcpy(linear.bytes(), raster.data(), raster.size());
    for (const bool rows : {false, true}) {
        // A new block image for each layout, so that blocks left by the tiled kernel cannot make
        // the row-layout kernel pass.
        OwnedImage blocks(4, 4, uint8_t(code | ImageFormat_Linear));
        runKernelWhole(rows ? linearEncoderOf(code) : encoderOf(code), *blocks.get(), rows ? *linear.get() : *tiled.get());
        for (uint32_t b = 0; b < 16; ++b)
            EXPECT_EQ(Bytes(blocks.bytes() + b * size, blocks.bytes() + (b + 1) * size), expected)
                << "block " << b << (rows ? " (row layout)" : " (tiled)");
    }
    return expected;
}

void fill(BlockPixels& pixels, std::array<uint8_t, 4> colour) {
    for (auto& p : pixels) std::memcpy(p, colour.data(), 4);
}

Bytes hex(std::initializer_list<uint8_t> bytes) { return Bytes(bytes); }

} // namespace

TEST(SolidColorTables, FollowTheirRuleAndTheListedRows) {
    // Tries every endpoint pair with c1 <= c0 and keeps the one whose two-thirds point comes
    // closest to v, then the one with the smaller spread. The ordering c1 <= c0 also keeps the
    // unsigned c0 - c1 from wrapping.
    const auto brute = [](uint32_t bits, uint32_t v) {
        // Widens an endpoint to 8 bits by repeating its top bits below it, so the largest code
        // gives 255. In five bits 16 becomes 128 | 4 = 132, in six bits 32 becomes 128 | 2 = 130.
        const auto expand = [bits](uint32_t c) { return bits == 5 ? (c << 3) | (c >> 2) : (c << 2) | (c >> 4); };
        uint32_t best = 0, bestError = ~0u, bestSpread = ~0u;
        for (uint32_t c0 = 0; c0 < (1u << bits); ++c0) {
            for (uint32_t c1 = 0; c1 <= c0; ++c1) {
                // For v = 127 in five bits, 16 and 14 expand to 132 and 115, and (264 + 115 + 1) /
                // 3 = 126, an error of 1.
                const int32_t third = int32_t((2 * expand(c0) + expand(c1) + 1) / 3);
                const uint32_t error = uint32_t(std::abs(third - int32_t(v)));
                // The comparisons are strict, so of pairs equal in error and spread the first one
                // found stays, which is the one with the lowest c0. Another loop order could pick
                // other table entries.
                if (error < bestError || (error == bestError && c0 - c1 < bestSpread)) {
                    best = c0 | c1 << 16;
                    bestError = error;
                    bestSpread = c0 - c1;
                }
            }
        }
        return best;
    };
    for (uint32_t v = 0; v < 256; ++v) {
        EXPECT_EQ(solidColorEndpoints5[v], brute(5, v)) << v;
        EXPECT_EQ(solidColorEndpoints6[v], brute(6, v)) << v;
    }
    struct Row {
        uint32_t v, c0Five, c1Five, c0Six, c1Six;
    };
    // Literal rows check the tables apart from the search above. In five bits v = 2 stays at 0, 0
    // with error 2, because 1, 0 gives (16 + 0 + 1) / 3 = 5 and error 3; at v = 3 the pair 1, 0
    // wins with 2 against 3.
    const Row rows[] = {{0, 0, 0, 0, 0},       {2, 0, 0, 1, 0},       {3, 1, 0, 1, 0},     {4, 1, 0, 1, 1},
                        {50, 6, 6, 16, 5},     {100, 12, 12, 25, 24}, {127, 16, 14, 32, 30}, {128, 16, 15, 32, 31},
                        {200, 25, 23, 50, 48}, {254, 31, 31, 63, 62}, {255, 31, 31, 63, 63}};
    for (const Row& row : rows) {
        EXPECT_EQ(solidColorEndpoints5[row.v], row.c0Five | row.c1Five << 16) << row.v;
        EXPECT_EQ(solidColorEndpoints6[row.v], row.c0Six | row.c1Six << 16) << row.v;
    }
}

TEST(BlockEncoders, ColourBlockVectors) {
    BlockPixels pixels;
    fill(pixels, {200, 100, 50, 255});
    // The endpoints come from the solid-colour tables: 200 gives 25 and 23, 100 gives 25 and 24,
    // 50 gives 6 and 6. Packed 5:6:5 these are 0xCB26 and 0xBB06, low byte first. Each index is 2,
    // the two-thirds point that the tables are fitted to.
    EXPECT_EQ(encodeVector(ImageFormat_BC1, pixels), hex({0x26, 0xCB, 0x06, 0xBB, 0xAA, 0xAA, 0xAA, 0xAA}));
    fill(pixels, {200, 100, 50, 0});
    EXPECT_EQ(encodeVector(ImageFormat_BC1, pixels), hex({0x26, 0xCB, 0x06, 0xBB, 0xAA, 0xAA, 0xAA, 0xAA}));
    // One colour with alternating alphas is not a single-colour block.
    for (uint32_t i = 0; i < 16; ++i) pixels[i][3] = i % 2 ? 255 : 0;
    // The endpoints are now the grid neighbours on both sides of the colour: red 25 and 24, green
    // 24 and 25, blue 7 and 6. Green runs against the other two, and each index is 3.
    EXPECT_EQ(encodeVector(ImageFormat_BC1, pixels), hex({0x07, 0xCB, 0x26, 0xC3, 0xFF, 0xFF, 0xFF, 0xFF}));

    for (uint32_t i = 0; i < 16; ++i) {
        const uint8_t v = (i / 4 + i % 4) % 2 ? 255 : 0; // black at pixel 0
        std::memcpy(pixels[i], std::array<uint8_t, 4>{v, v, v, 255}.data(), 4);
    }
    // White is the larger endpoint and so c0, which leaves black at index 1. The first row, black
    // first, reads 1, 0, 1, 0 from the low bits up and gives 0x11; the next row starts with white
    // and gives 0x44.
    EXPECT_EQ(encodeVector(ImageFormat_BC1, pixels), hex({0xFF, 0xFF, 0x00, 0x00, 0x11, 0x44, 0x11, 0x44}));

    for (uint32_t i = 0; i < 16; ++i) std::memcpy(pixels[i], std::array<uint8_t, 4>{uint8_t(17 * i), uint8_t(17 * i), uint8_t(17 * i), 255}.data(), 4);
    // The grey ramp checks where the index changes. Between black and white the inner values are
    // 87 and 168, so 34 still takes black (index 1), 51 already takes 87 (index 3), 136 takes 168
    // (index 2) and 221 takes white (index 0).
    EXPECT_EQ(encodeVector(ImageFormat_BC1, pixels), hex({0xFF, 0xFF, 0x00, 0x00, 0xD5, 0xFF, 0xAA, 0x02}));

    for (uint32_t i = 0; i < 16; ++i)
        std::memcpy(pixels[i], (i < 8 ? std::array<uint8_t, 4>{255, 0, 0, 255} : std::array<uint8_t, 4>{0, 255, 0, 255}).data(), 4);
    // The box around red and green has black and yellow as its extreme corners. The expected
    // endpoints 0xF800 and 0x07E0 are the other diagonal, with green exchanged, and fit both
    // colours exactly.
    EXPECT_EQ(encodeVector(ImageFormat_BC1, pixels), hex({0x00, 0xF8, 0xE0, 0x07, 0x00, 0x00, 0x55, 0x55}));

    // On the grid: lo = hi in every channel, c0 = c1 and indices 0.
    fill(pixels, {8, 4, 8, 255});
    // One differing alpha keeps the block out of the solid-colour path, whose indices would all be
    // 2.
    pixels[5][3] = 7;
    EXPECT_EQ(encodeVector(ImageFormat_BC1, pixels), hex({0x21, 0x08, 0x21, 0x08, 0x00, 0x00, 0x00, 0x00}));

    for (uint32_t i = 0; i < 16; ++i)
        std::memcpy(pixels[i], std::array<uint8_t, 4>{uint8_t(i % 2 ? 101 : 100), 50, 25, 255}.data(), 4);
    // Red is snapped outward to 12 and 13, which expand to 99 and 107. A single step of red is
    // enough to part the pixels: 100 takes index 1 and 101 takes index 3.
    EXPECT_EQ(encodeVector(ImageFormat_BC1, pixels), hex({0xA4, 0x69, 0x83, 0x61, 0xDD, 0xDD, 0xDD, 0xDD}));
}

TEST(BlockEncoders, ExplicitAlphaKeepsTheTopNibble) {
    BlockPixels pixels;
    fill(pixels, {10, 20, 30, 255});
    // The alphas lie on both sides of nibble limits, to tell truncation from rounding: 15 / 17
    // would round to 1, but 15 >> 4 is 0.
    pixels[0][3] = 15;
    pixels[1][3] = 16;
    pixels[2][3] = 255;
    pixels[3][3] = 240;
    pixels[4][3] = 239;
    const Bytes block = encodeVector(ImageFormat_BC2, pixels);
    EXPECT_EQ(block[0], 0x10); // pixel 0: 0, pixel 1: 1
    EXPECT_EQ(block[1], 0xFF); // 255 and 240 both give 15
    // The low nibble belongs to pixel 4, where 239 >> 4 = 14. The mask drops pixel 5, which shares
    // the byte.
    EXPECT_EQ(block[2] & 15, 14);
}

TEST(BlockEncoders, InterpolatedBlockVectors) {
    // Reads the block as a little-endian word: two endpoint bytes, then 3 bits for each pixel.
    // Pixel 15 starts at bit 61 and fills the word to its top.
    const auto indexOf = [](const Bytes& block, uint32_t pixel) {
        uint64_t word = 0;
        std::memcpy(&word, block.data(), 8);
        return uint32_t(word >> (16 + 3 * pixel)) & 7;
    };
    BlockPixels pixels;
    fill(pixels, {0, 0, 0, 255});
    for (uint32_t i = 0; i < 16; ++i) pixels[i][0] = i % 2 ? 255 : 0;
    Bytes block = encodeVector(ImageFormat_BC4, pixels);
    EXPECT_EQ(block[0], 255);
    EXPECT_EQ(block[1], 0);
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(indexOf(block, i), i % 2 ? 0u : 1u) << i;
    // 128 lies as far from 146 as from 110.
    pixels[2][0] = 128;
    pixels[4][0] = 64;
    pixels[6][0] = 37;
    block = encodeVector(ImageFormat_BC4, pixels);
    // Both candidates are 18 away, and the tie goes to the lower value, 110, at index 5.
    EXPECT_EQ(indexOf(block, 2), 5u);
    EXPECT_EQ(indexOf(block, 4), 6u);
    EXPECT_EQ(indexOf(block, 6), 7u);

    fill(pixels, {0, 0, 0, 255});
    pixels[0][0] = 2;
    pixels[1][0] = 1;
    block = encodeVector(ImageFormat_BC4, pixels);
    EXPECT_EQ(block[0], 2);
    // With endpoints 2 and 0 the distance from a0 is truncated, as in the decoder vectors: index 4
    // gives 2 - 6 / 7 = 2 and index 5 gives 2 - 8 / 7 = 1. Indices 6 and 7 give 1 as well, and the
    // first of the three is expected.
    EXPECT_EQ(indexOf(block, 1), 5u);
    pixels[0][0] = 1;
    block = encodeVector(ImageFormat_BC4, pixels);
    // The largest value is now 1 and so is a0 itself. Indices 2 to 7 decode to 1 as well, but the
    // endpoint's own index must win.
    EXPECT_EQ(indexOf(block, 1), 0u);
    // All equal: every index 1.
    fill(pixels, {77, 0, 0, 255});
    block = encodeVector(ImageFormat_BC4, pixels);
    // When both endpoints are equal the pixel matches a1 as well as a0, and index 1 is written.
    // The three bytes 0x49, 0x92, 0x24 are the bits 001 repeated over eight pixels.
    EXPECT_EQ(block, hex({77, 77, 0x49, 0x92, 0x24, 0x49, 0x92, 0x24}));
}

TEST(BlockEncoders, Bc4ReadsOnlyRedAndBc5RedThenGreen) {
    std::mt19937 random(3);
    BlockPixels pixels, redOnly, greenAsRed;
    for (uint32_t i = 0; i < 16; ++i) {
        for (auto& channel : pixels[i]) channel = uint8_t(random());
        // The other channels hold noise in one image and constants in the next (0 here, 9 below),
        // so an encoder that mixed one of them in would give different bytes.
        std::memcpy(redOnly[i], std::array<uint8_t, 4>{pixels[i][0], 0, 0, 0}.data(), 4);
        std::memcpy(greenAsRed[i], std::array<uint8_t, 4>{pixels[i][1], 9, 9, 9}.data(), 4);
    }
    const Bytes bc4 = encodeVector(ImageFormat_BC4, pixels);
    EXPECT_EQ(encodeVector(ImageFormat_BC4, redOnly), bc4);
    const Bytes bc5 = encodeVector(ImageFormat_BC5, pixels);
    EXPECT_EQ(Bytes(bc5.begin(), bc5.begin() + 8), bc4);
    EXPECT_EQ(Bytes(bc5.begin() + 8, bc5.end()), encodeVector(ImageFormat_BC4, greenAsRed));
}

TEST(BlockEncoders, WriteOnlyTheBlocksOfTheirTileRange) {
    const Bytes raster = syntheticRgba(32, 64, 5);
    OwnedImage source = tiledRgba8(raster, 5, 6);
    OwnedImage blocks(5, 6, ImageFormat_BC1 | ImageFormat_Linear);
    // The state before any run. The comparisons with 0xCD further down rely on a new image being
    // filled with that byte.
    const Bytes untouched = bytesOf(blocks);
    runKernelRange(encodeBc1Kernel, *blocks.get(), *source.get(), TilePhase_Setup, 0, 0, 2, 4);
    runKernelRange(encodeBc1Kernel, *blocks.get(), *source.get(), TilePhase_Tile, 0, 0, 2, 4);
    // A range is half open, so x0 = x1 = 1 holds no tile. Together with the two calls above, which
    // pass a full range in the setup and tile phases, it must leave the image untouched.
    runKernelRange(encodeBc1Kernel, *blocks.get(), *source.get(), TilePhase_Range, 1, 1, 1, 3);
    EXPECT_EQ(bytesOf(blocks), untouched);
    // Tile column 1 and tile rows 1 and 2 of a 2x4 tile image. A tile is 4x4 blocks, so these are
    // block columns 4 to 7 and block rows 4 to 11.
    runKernelRange(encodeBc1Kernel, *blocks.get(), *source.get(), TilePhase_Range, 1, 1, 2, 3);
    const Bytes expected = referenceBlocks(ImageFormat_BC1, raster, 32, 64);
    uint32_t written = 0;
    for (uint32_t by = 0; by < 16; ++by) {
        for (uint32_t bx = 0; bx < 8; ++bx) {
            const size_t offset = (by * 8 + bx) * 8;
            const bool inRange = bx >= 4 && by >= 4 && by < 12;
            const Bytes actual(blocks.bytes() + offset, blocks.bytes() + offset + 8);
            if (inRange) EXPECT_EQ(actual, Bytes(&expected[offset], &expected[offset + 8])) << bx << "," << by;
            else EXPECT_EQ(actual, Bytes(8, 0xCD)) << bx << "," << by;
            written += inRange;
        }
    }
    // One tile column by two tile rows is 4 * 8 = 32 blocks. The count guards the inRange
    // condition itself, since a condition that was never true would skip the comparison with the
    // reference.
    EXPECT_EQ(written, 32u);
    // The row-layout twin over a 64x32 image: tile columns 1 and 2 of both rows.
    const Bytes wide = syntheticRgba(64, 32, 6);
    OwnedImage linear(6, 5, ImageFormat_Rgba8 | ImageFormat_Linear);
    std::memcpy(linear.bytes(), wide.data(), wide.size());
    OwnedImage wideBlocks(6, 5, ImageFormat_BC3 | ImageFormat_Linear);
    // The image is 4x2 tiles, so the range covers block columns 4 to 11 in all 8 block rows and
    // leaves one tile column untouched on each side.
    runKernelRange(encodeBc3LinearKernel, *wideBlocks.get(), *linear.get(), TilePhase_Range, 1, 0, 3, 2);
    const Bytes wideExpected = referenceBlocks(ImageFormat_BC3, wide, 64, 32);
    for (uint32_t by = 0; by < 8; ++by) {
        for (uint32_t bx = 0; bx < 16; ++bx) {
            const size_t offset = (by * 16 + bx) * 16;
            const Bytes actual(wideBlocks.bytes() + offset, wideBlocks.bytes() + offset + 16);
            if (bx >= 4 && bx < 12) EXPECT_EQ(actual, Bytes(&wideExpected[offset], &wideExpected[offset + 16]));
            else EXPECT_EQ(actual, Bytes(16, 0xCD));
        }
    }
}

TEST(BlockEncoders, KernelsEqualTheReferenceOnEveryFormat) {
    std::mt19937 random(11);
    for (uint32_t seed = 0; seed < 6; ++seed) {
        // The sizes cycle through 16x32, 32x64 and 64x16, so width and height always differ and a
        // mix-up of the two shows.
        const uint32_t log2Width = 4 + seed % 3, log2Height = 4 + (seed + 1) % 3;
        const uint32_t width = 1u << log2Width, height = 1u << log2Height;
        Bytes raster = syntheticRgba(width, height, seed);
        // Seed 3 becomes noise over the full byte range, while seeds 1 and 5 draw each byte from
        // 0, 127 and 254. Alpha is replaced too, so equal channel values with unequal alphas can
        // occur. Even seeds keep the synthetic picture.
        if (seed % 2) // noise, and blocks of few colours
            for (size_t i = 0; i < raster.size(); ++i) raster[i] = uint8_t(seed == 3 ? random() : (random() % 3) * 127);
        OwnedImage tiled = tiledRgba8(raster, log2Width, log2Height);
        OwnedImage linear(log2Width, log2Height, ImageFormat_Rgba8 | ImageFormat_Linear);
        std::memcpy(linear.bytes(), raster.data(), raster.size());
        for (const uint32_t code : kAllBlockCodes) {
            const Bytes expected = referenceBlocks(code, raster, width, height);
            OwnedImage blocks(log2Width, log2Height, uint8_t(code | ImageFormat_Linear));
            runKernelWhole(encoderOf(code), *blocks.get(), *tiled.get());
            EXPECT_EQ(bytesOf(blocks), expected) << "BC" << code - 7 << " seed " << seed;
            OwnedImage rowBlocks(log2Width, log2Height, uint8_t(code | ImageFormat_Linear));
            runKernelWhole(linearEncoderOf(code), *rowBlocks.get(), *linear.get());
            EXPECT_EQ(bytesOf(rowBlocks), expected) << "row-layout BC" << code - 7 << " seed " << seed;
        }
    }
}

TEST(BlockEncoders, PunchThroughAlphaVectors) {
    const auto encodeAlpha = [](const BlockPixels& pixels) {
        Bytes expected(8);
        ref::encodeBc1AlphaBlock(pixels, expected.data());
        OwnedImage linear(4, 4, ImageFormat_Rgba8 | ImageFormat_Linear);
        const Bytes raster = repeatedBlock(pixels);
        std::memcpy(linear.bytes(), raster.data(), raster.size());
        OwnedImage blocks(4, 4, ImageFormat_BC1 | ImageFormat_Linear);
        runKernelWhole(encodeBc1AlphaLinearKernel, *blocks.get(), *linear.get());
        // Only the first of the 16 equal blocks is compared here, unlike in encodeVector.
        EXPECT_EQ(Bytes(blocks.bytes(), blocks.bytes() + 8), expected);
        return expected;
    };
    BlockPixels pixels;
    for (const uint8_t alpha : {0, 127}) {
        fill(pixels, {100, 150, 200, alpha});
        // An alpha of 127 still counts as transparent and 128 below as opaque. With no opaque
        // pixel the colour is dropped: endpoints 0 and 1 are in ascending order, which selects the
        // three-colour mode, and index 3 is transparent black there.
        EXPECT_EQ(encodeAlpha(pixels), hex({0x00, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF})) << int(alpha);
    }
    fill(pixels, {100, 150, 200, 128});
    EXPECT_EQ(encodeAlpha(pixels), encodeVector(ImageFormat_BC1, pixels));
    // Opaque pixels everywhere: the opaque block.
    for (uint32_t i = 0; i < 16; ++i)
        std::memcpy(pixels[i], std::array<uint8_t, 4>{uint8_t(16 * i), uint8_t(255 - 9 * i), 40, uint8_t(128 + i)}.data(), 4);
    EXPECT_EQ(encodeAlpha(pixels), encodeVector(ImageFormat_BC1, pixels));
    // One RGB colour with alphas 255 and 0: exchanged endpoints, opaque
    // pixels mapped 0 -> 1, 1 -> 0, 2 and 3 -> 2, transparent ones at 3.
    fill(pixels, {100, 150, 200, 255});
    for (uint32_t i = 0; i < 16; i += 3) pixels[i][3] = 0;
    // The opaque encoder sees the same mixed alphas. They keep it from the solid-colour path, so
    // both blocks start from the same box endpoints and can be compared field by field.
    const Bytes opaque = encodeVector(ImageFormat_BC1, pixels);
    const Bytes block = encodeAlpha(pixels);
    EXPECT_EQ(Bytes(block.begin(), block.begin() + 2), Bytes(opaque.begin() + 2, opaque.begin() + 4));
    EXPECT_EQ(Bytes(block.begin() + 2, block.begin() + 4), Bytes(opaque.begin(), opaque.begin() + 2));
    uint32_t opaqueIndices, indices;
    std::memcpy(&opaqueIndices, &opaque[4], 4);
    std::memcpy(&indices, &block[4], 4);
    // Exchanging the endpoints swaps indices 0 and 1. The three-colour mode has a single middle
    // value, so both thirds fall on index 2, and index 3 is left free for transparency.
    constexpr uint32_t kMapped[4] = {1, 0, 2, 2};
    for (uint32_t i = 0; i < 16; ++i)
        EXPECT_EQ((indices >> (2 * i)) & 3, i % 3 == 0 ? 3u : kMapped[(opaqueIndices >> (2 * i)) & 3]) << i;
    // Transparent pixels far from the opaque ones still widen the endpoints.
    fill(pixels, {100, 100, 100, 255});
    pixels[15][0] = pixels[15][1] = pixels[15][2] = 255;
    const Bytes withFar = encodeAlpha(pixels);
    pixels[15][3] = 0;
    const Bytes transparentFar = encodeAlpha(pixels);
    EXPECT_EQ(Bytes(transparentFar.begin(), transparentFar.begin() + 2), Bytes(withFar.begin() + 2, withFar.begin() + 4));
}

TEST(BlockDecoders, ColourBlockVectors) {
    struct Case {
        Bytes block;
        std::array<std::array<uint8_t, 4>, 4> first; // pixels 0-3
    };
    // The index byte 0xE4 gives pixels 0 to 3 the indices 0, 1, 2, 3. The first two cases have c0
    // > c1 and decode to two inner colours, 168 and 87 where exact thirds would be 170 and 85. The
    // others have c0 <= c1, equality included, and decode to one midpoint and transparent black.
    const Case cases[] = {
        {hex({0xFF, 0xFF, 0x00, 0x00, 0xE4, 0, 0, 0}), {{{255, 255, 255, 255}, {0, 0, 0, 255}, {168, 168, 168, 255}, {87, 87, 87, 255}}}},
        {hex({0x00, 0xF8, 0x1F, 0x00, 0xE4, 0, 0, 0}), {{{255, 0, 0, 255}, {0, 0, 255, 255}, {168, 0, 87, 255}, {87, 0, 168, 255}}}},
        {hex({0x00, 0x00, 0xFF, 0xFF, 0xE4, 0, 0, 0}), {{{0, 0, 0, 255}, {255, 255, 255, 255}, {128, 128, 128, 255}, {0, 0, 0, 0}}}},
        {hex({0x21, 0x08, 0x21, 0x08, 0xE4, 0, 0, 0}), {{{8, 4, 8, 255}, {8, 4, 8, 255}, {8, 4, 8, 255}, {0, 0, 0, 0}}}},
    };
    for (const Case& c : cases) {
        BlockPixels reference;
        ref::decodeBlock(ImageFormat_BC1, c.block.data(), reference);
        for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(Bytes(reference[i], reference[i] + 4), Bytes(c.first[i].begin(), c.first[i].end()));
    }
    // The same blocks through the kernel: a 16x16 block image of them.
    OwnedImage blocks(4, 4, ImageFormat_BC1 | ImageFormat_Linear);
    // With four blocks to a row, b % 4 puts each case into its own block column, so each is
    // decoded in all four block rows.
    for (uint32_t b = 0; b < 16; ++b) std::memcpy(blocks.bytes() + 8 * b, cases[b % 4].block.data(), 8);
    OwnedImage decoded(4, 4, ImageFormat_Rgba8);
    runKernelWhole(decodeBc1Kernel, *decoded.get(), *blocks.get());
    const Bytes raster = rasterOf(decoded);
    for (uint32_t b = 0; b < 16; ++b)
        for (uint32_t i = 0; i < 4; ++i)
            EXPECT_EQ(Bytes(&raster[4 * ((4 * (b / 4)) * 16 + 4 * (b % 4) + i)], &raster[4 * ((4 * (b / 4)) * 16 + 4 * (b % 4) + i)] + 4),
                      Bytes(cases[b % 4].first[i].begin(), cases[b % 4].first[i].end()))
                << b << " " << i;
}

TEST(BlockDecoders, InterpolatedBlockVectors) {
    struct Case {
        uint8_t a0, a1;
        std::array<uint8_t, 8> values;
    };
    // With a0 > a1 there are six inner values, each a0 less a truncated share of the difference:
    // 255 - 255 / 7 = 255 - 36 = 219. Otherwise there are four, a fifth of the way apart, and
    // indices 6 and 7 are fixed at 0 and 255: from 10 to 20 the steps are 2.
    const Case cases[] = {{255, 0, {255, 0, 219, 183, 146, 110, 73, 37}},
                          {0, 255, {0, 255, 51, 102, 153, 204, 0, 255}},
                          {100, 93, {100, 93, 99, 98, 97, 96, 95, 94}},
                          {10, 20, {10, 20, 12, 14, 16, 18, 0, 255}}};
    for (const Case& c : cases) {
        // Pixel i has index i % 8.
        Bytes block = {c.a0, c.a1, 0, 0, 0, 0, 0, 0};
        uint64_t word = 0;
        // The counter is 64 bits wide because the shift reaches 16 + 3 * 15 = 61, beyond a 32-bit
        // operand.
        for (uint64_t i = 0; i < 16; ++i) word |= (i % 8) << (16 + 3 * i);
        word |= uint64_t(c.a0) | uint64_t(c.a1) << 8;
        std::memcpy(block.data(), &word, 8);
        OwnedImage blocks(4, 4, ImageFormat_BC4 | ImageFormat_Linear);
        for (uint32_t b = 0; b < 16; ++b) std::memcpy(blocks.bytes() + 8 * b, block.data(), 8);
        OwnedImage decoded(4, 4, ImageFormat_Rgba8);
        runKernelWhole(decodeBc4Kernel, *decoded.get(), *blocks.get());
        BlockPixels reference;
        ref::decodeBlock(ImageFormat_BC4, block.data(), reference);
        for (uint32_t i = 0; i < 16; ++i) {
            const uint8_t v = c.values[i % 8];
            EXPECT_EQ(Bytes(reference[i], reference[i] + 4), Bytes({v, v, v, 255})) << int(c.a0) << " " << i;
            // The multiplication copies v into the three low bytes, so red, green and blue all
            // carry the single channel, with alpha 255 on top.
            EXPECT_EQ(korvalith::test::pixelOf<uint32_t>(decoded, i % 4, i / 4), (uint32_t(v) * 0x010101u) | 0xFF000000u);
        }
    }
}

TEST(BlockDecoders, AlphaHalvesAndTransparentBlack) {
    // BC2: nibbles 1, 0, 3, 2, ...; colour block three-colour with indices 0, 1, 2, 3.
    const Bytes bc2 = hex({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x00, 0x00, 0xFF, 0xFF, 0xE4, 0xE4, 0xE4, 0xE4});
    BlockPixels pixels;
    ref::decodeBlock(ImageFormat_BC2, bc2.data(), pixels);
    // A nibble n becomes 17 * n, and the low nibble of a byte comes first: 0x01 gives 17 and then
    // 0. Pixel 3 has nibble 2, which would be 34, but its colour index 3 in the three-colour mode
    // makes the whole pixel transparent black, alpha included.
    const uint8_t expected2[4][4] = {{0, 0, 0, 17}, {255, 255, 255, 0}, {128, 128, 128, 51}, {0, 0, 0, 0}};
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(Bytes(pixels[i], pixels[i] + 4), Bytes(expected2[i], expected2[i] + 4)) << i;
    // BC3: a0 255, a1 0, alpha indices 0-7 on pixels 0-7; colour FF FF 00 00.
    Bytes bc3(16, 0);
    // The value 255 sets the low byte a0 and leaves a1 at 0, which gives the order with six inner
    // values. Pixels 8 to 15 keep index 0 and thus alpha 255.
    uint64_t alpha = 255;
    for (uint64_t i = 0; i < 8; ++i) alpha |= i << (16 + 3 * i);
    std::memcpy(bc3.data(), &alpha, 8);
    const Bytes colour = hex({0xFF, 0xFF, 0x00, 0x00, 0xE4, 0xE4, 0xE4, 0xE4});
    std::copy(colour.begin(), colour.end(), bc3.begin() + 8);
    ref::decodeBlock(ImageFormat_BC3, bc3.data(), pixels);
    // Here c0 > c1, so colour index 3 is an ordinary inner colour and every pixel keeps the alpha
    // of its own index, as pixel 3 does with 183.
    const uint8_t expected3[8][4] = {{255, 255, 255, 255}, {0, 0, 0, 0},    {168, 168, 168, 219}, {87, 87, 87, 183},
                                     {255, 255, 255, 146}, {0, 0, 0, 110}, {168, 168, 168, 73},  {87, 87, 87, 37}};
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(Bytes(pixels[i], pixels[i] + 4), Bytes(expected3[i], expected3[i] + 4)) << i;
    for (const auto& [code, block] : {std::pair{uint32_t(ImageFormat_BC2), bc2}, std::pair{uint32_t(ImageFormat_BC3), bc3}}) {
        OwnedImage blocks(4, 4, uint8_t(code | ImageFormat_Linear));
        for (uint32_t b = 0; b < 16; ++b) std::memcpy(blocks.bytes() + 16 * b, block.data(), 16);
        OwnedImage decoded(4, 4, ImageFormat_Rgba8);
        runKernelWhole(decoderOf(code), *decoded.get(), *blocks.get());
        BlockPixels reference;
        ref::decodeBlock(code, block.data(), reference);
        for (uint32_t i = 0; i < 16; ++i) {
            uint32_t word;
            std::memcpy(&word, reference[i], 4);
            // Looks at block column 3, block row 2, which is block 11. A position away from the
            // origin also checks where the kernel puts a block inside the tiled image.
            EXPECT_EQ(korvalith::test::pixelOf<uint32_t>(decoded, 12 + i % 4, 8 + i / 4), word) << code << " " << i;
        }
    }
}

TEST(BlockDecoders, WriteOnlyTheTilesOfTheirRange) {
    OwnedImage blocks(5, 6, ImageFormat_BC5 | ImageFormat_Linear);
    blocks.fillRandom(4);
    OwnedImage decoded(5, 6, ImageFormat_Rgba8);
    const Bytes untouched = bytesOf(decoded);
    runKernelRange(decodeBc5Kernel, *decoded.get(), *blocks.get(), TilePhase_Setup, 0, 2, 2, 4);
    runKernelRange(decodeBc5Kernel, *decoded.get(), *blocks.get(), TilePhase_Tile, 0, 2, 2, 4);
    runKernelRange(decodeBc5Kernel, *decoded.get(), *blocks.get(), TilePhase_Range, 0, 2, 0, 4);
    EXPECT_EQ(bytesOf(decoded), untouched);
    // Both tile columns of tile rows 2 and 3, that is pixel rows 32 to 63. The upper half must
    // keep its 0xCD fill.
    runKernelRange(decodeBc5Kernel, *decoded.get(), *blocks.get(), TilePhase_Range, 0, 2, 2, 4);
    const Bytes expected = referenceDecode(ImageFormat_BC5, blocks.bytes(), 32, 64);
    for (uint32_t y = 0; y < 64; ++y) {
        for (uint32_t x = 0; x < 32; ++x) {
            uint32_t word;
            std::memcpy(&word, &expected[4 * (y * 32 + x)], 4);
            EXPECT_EQ(korvalith::test::pixelOf<uint32_t>(decoded, x, y), y >= 32 ? word : 0xCDCDCDCDu) << x << "," << y;
            if (y >= 32) {
                // BC5 carries only red and green, so the upper half of the word is fixed whatever
                // the random blocks hold.
                EXPECT_EQ(word >> 16, 0xFF00u); // blue 0, alpha 255
            }
        }
    }
}

TEST(BlockDecoders, KernelsEqualTheReferenceOnRandomBlocks) {
    for (const uint32_t code : kAllBlockCodes) {
        OwnedImage blocks(6, 5, uint8_t(code | ImageFormat_Linear));
        blocks.fillRandom(code);
        // Some colour blocks with c0 = c1 and some with equal alpha endpoints.
        const uint32_t size = blockBytesOf(code);
        for (uint32_t b = 0; b < 128; b += 7) {
            uint8_t* block = blocks.bytes() + b * size;
            // Makes the alpha endpoints of BC3 and the red endpoints of BC5 equal. In BC2 these
            // bytes are plain alpha nibbles, so nothing special arises there.
            if (size == 16) block[1] = block[0];
            // Copies c0 over c1 in the colour half, which is the last 8 bytes of a BC2 or BC3
            // block and the whole of a BC1 block. In BC4 and BC5 the target bytes are index bits,
            // so only some indices change.
            std::memcpy(block + size - 6, block + size - 8, 2);
        }
        OwnedImage decoded(6, 5, ImageFormat_Rgba8);
        runKernelWhole(decoderOf(code), *decoded.get(), *blocks.get());
        EXPECT_EQ(rasterOf(decoded), referenceDecode(code, blocks.bytes(), 64, 32)) << "BC" << code - 7;
    }
}

TEST(BlockCodecKernelTable, EncodersInSlotsZeroToFourDecodersInElevenToFifteen) {
    const auto kernelAt = [](uint32_t slot) { return findImageKernel(0x500 + slot)->kernel.load(); };
    registerBlockCodecKernels(0);
    // The empty state is checked before the call with 8, so a slot filled below must have been
    // filled by that call. The test leaves those kernels registered.
    for (uint32_t slot = 0; slot < 22; ++slot) EXPECT_EQ(kernelAt(slot), noopImageKernel) << slot;
    registerBlockCodecKernels(8);
    for (uint32_t slot = 0; slot < 22; ++slot) {
        ImageKernelFn expected = noopImageKernel;
        if (slot < 5) expected = encoderOf(ImageFormat_BC1 + slot);
        if (slot >= 11 && slot < 16) expected = decoderOf(ImageFormat_BC1 + slot - 11);
        EXPECT_EQ(kernelAt(slot), expected) << slot;
    }
    EXPECT_EQ(findImageKernel(0x516), nullptr);
    // The id must come out the same with the linear flag set, which the bare code in the sum
    // shows. BC1 has code 8 and gives 0x50B, which is slot 11.
    for (const uint32_t code : kAllBlockCodes) EXPECT_EQ(decodeBlockKernelId(code | ImageFormat_Linear), 0x503 + code);
}
