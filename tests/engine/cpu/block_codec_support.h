// Test support of the block codec: block images next to tiled RGBA8 images,
// the blocks the scalar reference makes of a whole image, and runs of the
// kind 5 kernels over chosen tile ranges.
#pragma once

#include "engine/cpu/block_codec/block_codec.h"
#include "engine/cpu/block_codec/block_codec_reference.h"
#include "tests/support/sampling_reference/test_image.h"

#include <cstring>
#include <vector>

namespace korvalith::testing {

using engine::reference::BlockPixels;
using test::OwnedImage;

// A tiled RGBA8 image holding raster pixels (4 bytes each).
inline OwnedImage tiledRgba8(const std::vector<uint8_t>& raster, uint32_t log2Width, uint32_t log2Height) {
    OwnedImage image(log2Width, log2Height, engine::ImageFormat_Rgba8);
    const uint32_t width = 1u << log2Width;
    for (uint32_t y = 0; y < (1u << log2Height); ++y)
        for (uint32_t x = 0; x < width; ++x)
            std::memcpy(image.bytes() + 4 * engine::tiledPixelIndex(x, y, log2Width), &raster[4 * (size_t(y) * width + x)], 4);
    return image;
}

// The raster pixels of a tiled RGBA8 image.
inline std::vector<uint8_t> rasterOf(const OwnedImage& image) {
    const uint32_t width = image.width(), height = image.height();
    std::vector<uint8_t> raster(size_t(width) * height * 4);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            std::memcpy(&raster[4 * (size_t(y) * width + x)],
                        image.bytes() + 4 * engine::tiledPixelIndex(x, y, image.image().log2Width), 4);
    return raster;
}

inline void blockOf(const std::vector<uint8_t>& raster, uint32_t width, uint32_t bx, uint32_t by,
                    BlockPixels& pixels) {
    for (uint32_t i = 0; i < 16; ++i)
        std::memcpy(pixels[i], &raster[4 * ((size_t(4 * by + i / 4)) * width + 4 * bx + i % 4)], 4);
}

// Every block of an image by the scalar reference, in block rows.
inline std::vector<uint8_t> referenceBlocks(uint32_t code, const std::vector<uint8_t>& raster, uint32_t width,
                                            uint32_t height) {
    const uint32_t blockBytes = engine::blockBytesOf(code);
    std::vector<uint8_t> blocks(size_t(width / 4) * (height / 4) * blockBytes);
    BlockPixels pixels;
    for (uint32_t by = 0; by < height / 4; ++by) {
        for (uint32_t bx = 0; bx < width / 4; ++bx) {
            blockOf(raster, width, bx, by, pixels);
            engine::reference::encodeBlock(code, pixels, &blocks[(size_t(by) * (width / 4) + bx) * blockBytes]);
        }
    }
    return blocks;
}

// The raster pixels a block image decodes to by the scalar reference.
inline std::vector<uint8_t> referenceDecode(uint32_t code, const uint8_t* blocks, uint32_t width, uint32_t height) {
    const uint32_t blockBytes = engine::blockBytesOf(code);
    std::vector<uint8_t> raster(size_t(width) * height * 4);
    BlockPixels pixels;
    for (uint32_t by = 0; by < height / 4; ++by) {
        for (uint32_t bx = 0; bx < width / 4; ++bx) {
            engine::reference::decodeBlock(code, blocks + (size_t(by) * (width / 4) + bx) * blockBytes, pixels);
            for (uint32_t i = 0; i < 16; ++i)
                std::memcpy(&raster[4 * ((size_t(4 * by + i / 4)) * width + 4 * bx + i % 4)], pixels[i], 4);
        }
    }
    return raster;
}

// Calls a kernel once with the given phase and tile range (end exclusive).
inline void runKernelRange(engine::ImageKernelFn kernel, engine::TiledImage& output, engine::TiledImage& input1,
                           uint32_t phase, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1,
                           engine::TiledImage* input2 = nullptr) {
    engine::ImageJob job{};
    engine::initImageJob(job, 0x500, &output, &input1, input2, nullptr);
    engine::TileCursor cursor{};
    cursor.job = &job;
    cursor.phase = phase;
    cursor.rangeX0 = x0;
    cursor.rangeY0 = y0;
    cursor.rangeX1 = x1;
    cursor.rangeY1 = y1;
    kernel(&cursor);
}

// The whole image in one range call.
inline void runKernelWhole(engine::ImageKernelFn kernel, engine::TiledImage& output, engine::TiledImage& input1,
                           engine::TiledImage* input2 = nullptr) {
    runKernelRange(kernel, output, input1, engine::TilePhase_SetupAndRange, 0, 0, 1u << (output.log2Width - 4),
                   1u << (output.log2Height - 4), input2);
}

inline std::vector<uint8_t> bytesOf(const OwnedImage& image) {
    return {image.bytes(), image.bytes() + image.size()};
}

} // namespace korvalith::testing
