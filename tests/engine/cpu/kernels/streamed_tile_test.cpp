// Tile kernels of outputs of 64 MiB and more stream their tiles out (with
// their own non-temporal stores, or through a scratch tile): the streamed
// tile must equal the tile the kernel writes straight into memory, for every kernel that streams, and a
// conversion that writes nothing must not stream a scratch tile over the
// output. The images are large but only the tiles under test are touched.
#include "engine/cpu/kernels/blend_kernels.h"
#include "engine/cpu/kernels/param_image.h"
#include "engine/cpu/kernels/resample_kernels.h"
#include "engine/cpu/kernels/streamed_tile.h"
#include "engine/cpu/pixel_convert.h"

#include "tests/support/sampling_reference/test_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <sys/mman.h>

using namespace korvalith::engine;

namespace {

// An image whose pixels are mapped but not touched, so a 256 MiB image
// costs only the tiles a test writes (mapped directly: an allocator under a
// sanitizer would mark every byte of it on allocation and on release).
class LargeImage {
public:
    LargeImage(uint32_t log2Width, uint32_t log2Height, uint8_t format) {
        image_.log2Width = uint8_t(log2Width);
        image_.log2Height = uint8_t(log2Height);
        image_.format = format;
        bytes_ = imageByteSize(image_);
        void* mapped = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (mapped == MAP_FAILED) std::abort();
        image_.pixels = mapped;
    }
    ~LargeImage() { munmap(image_.pixels, bytes_); }
    LargeImage(const LargeImage&) = delete;
    LargeImage& operator=(const LargeImage&) = delete;
    TiledImage* get() { return &image_; }
    uint8_t* bytes() { return static_cast<uint8_t*>(image_.pixels); }

private:
    TiledImage image_{};
    size_t bytes_ = 0;
};

// Random bytes in the tile (x, y) of an image, indexed as the output of a
// width of 2^log2Width addresses it; float formats get floats in -0.25..1.25.
void fillTile(TiledImage& image, uint32_t x, uint32_t y, uint32_t log2Width, std::mt19937& random) {
    const uint32_t bytes = tileByteSize(image);
    uint8_t* tile = static_cast<uint8_t*>(image.pixels) + tileByteOffset(image, log2Width, x, y);
    const uint32_t code = formatCode(image.format);
    if (code == ImageFormat_L32F || code == ImageFormat_Rgba32F) {
        std::uniform_real_distribution<float> value(-0.25f, 1.25f);
        for (uint32_t i = 0; i < bytes; i += 4) {
            const float v = value(random);
            std::memcpy(tile + i, &v, 4);
        }
    } else {
        for (uint32_t i = 0; i < bytes; ++i) tile[i] = uint8_t(random());
        if (code == ImageFormat_L16)
            for (uint32_t i = 1; i < bytes; i += 2) tile[i] &= 0x7F; // 15-bit values
    }
}

// Runs the job's setup, then tile (x, y) twice: into the output image (the
// kernel streams it) and into a buffer outside the image (written
// directly); the two must hold the same bytes.
void expectStreamedTileMatchesDirect(ImageJob& job, uint32_t x, uint32_t y) {
    TileCursor cursor{};
    cursor.job = &job;
    cursor.phase = TilePhase_Setup;
    job.kernel(&cursor);
    cursor.phase = TilePhase_Tile;
    cursor.tileX = x;
    cursor.tileY = y;
    computeTileAddresses(cursor);
    ASSERT_TRUE(streamsOutputTile(cursor));
    job.kernel(&cursor);
    _mm_sfence();
    const uint32_t bytes = tileByteSize(*job.output);
    const std::vector<uint8_t> streamed(cursor.outputTile, cursor.outputTile + bytes);
    alignas(64) uint8_t direct[kScratchTileBytes];
    std::memset(direct, 0xCD, sizeof direct);
    cursor.outputTile = direct;
    ASSERT_FALSE(streamsOutputTile(cursor));
    job.kernel(&cursor);
    EXPECT_EQ(streamed, std::vector<uint8_t>(direct, direct + bytes)) << "tile " << x << ", " << y;
}

struct TileOf {
    uint32_t x, y;
};
const TileOf kTiles[] = {{0, 0}, {5, 3}, {127, 127}};

} // namespace

TEST(StreamedTile, OnlyTilesOfLargeOutputsStream) {
    LargeImage large(12, 12, ImageFormat_Rgba8); // 64 MiB
    LargeImage small(12, 11, ImageFormat_Rgba8); // 32 MiB
    ImageJob job{};
    initImageJob(job, kConvertFormatKernel, large.get(), nullptr, nullptr, nullptr);
    TileCursor cursor{};
    cursor.job = &job;
    cursor.tileX = 3;
    cursor.tileY = 200;
    computeTileAddresses(cursor);
    EXPECT_TRUE(streamsOutputTile(cursor));
    alignas(64) uint8_t scratch[kScratchTileBytes];
    cursor.outputTile = scratch; // a scratch tile of a fused chain
    EXPECT_FALSE(streamsOutputTile(cursor));
    cursor.outputTile = large.bytes() + 4;
    EXPECT_FALSE(streamsOutputTile(cursor)) << "unaligned";
    initImageJob(job, kConvertFormatKernel, small.get(), nullptr, nullptr, nullptr);
    computeTileAddresses(cursor);
    EXPECT_FALSE(streamsOutputTile(cursor));
    TiledImage withoutPixels = *large.get();
    withoutPixels.pixels = nullptr;
    initImageJob(job, kConvertFormatKernel, &withoutPixels, nullptr, nullptr, nullptr);
    computeTileAddresses(cursor);
    EXPECT_FALSE(streamsOutputTile(cursor));
}

TEST(StreamedTile, BlendTilesMatchTheDirectlyWrittenOnes) {
    korvalith::test::registerKernelsOnce();
    struct Case {
        uint8_t format;
        uint32_t log2Size;
        uint32_t mode, flags;
        uint32_t cropX1 = 0; // 0: the whole width; 87 cuts through tile column 5
        bool fullOpacity = false; // else 0.6875, which weighs every pixel
        uint32_t cropY1 = 0;      // 0: the whole height; 55 cuts through tile row 3
    };
    const Case cases[] = {
        {ImageFormat_Rgba8, 12, BlendMode_Add, 0},
        {ImageFormat_Rgba8, 12, BlendMode_Add, 0, 0, true},
        {ImageFormat_Rgba8, 12, BlendMode_Copy, BlendFlag_Composite},
        {ImageFormat_Rgba8, 12, BlendMode_Overlay, BlendFlag_Composite, 0, true},
        {ImageFormat_Rgba8, 12, BlendMode_Screen, BlendFlag_Composite | BlendFlag_BackgroundAlpha},
        {ImageFormat_Rgba8, 12, BlendMode_Multiply, 0, 87},
        {ImageFormat_Rgba8, 12, BlendMode_Divide, BlendFlag_AlphaWeight},
        {ImageFormat_Rgba8, 12, BlendMode_SoftLight, BlendFlag_AlphaWeight, 0, true},
        {ImageFormat_Rgba8, 12, BlendMode_PremultipliedOver, 0},
        {ImageFormat_L16, 13, BlendMode_Add, 0, 87},
        {ImageFormat_L16, 13, BlendMode_Multiply, 0, 0, true},
        {ImageFormat_L16, 13, BlendMode_Copy, 0},
        {ImageFormat_Rgba32F, 11, BlendMode_Multiply, 0},
        {ImageFormat_Rgba32F, 11, BlendMode_Screen, BlendFlag_Composite | BlendFlag_BackgroundAlpha},
        {ImageFormat_Rgba32F, 11, BlendMode_Copy, BlendFlag_Composite},
        {ImageFormat_Rgba32F, 11, BlendMode_AlphaBlend, 0},
        {ImageFormat_Rgba32F, 11, BlendMode_Add, BlendFlag_AlphaWeight},
        {ImageFormat_Rgba32F, 11, BlendMode_Subtract, 0, 87},
        {ImageFormat_L32F, 12, BlendMode_Overlay, 0},
        {ImageFormat_L32F, 12, BlendMode_Add, 0, 87},
        {ImageFormat_L16, 13, BlendMode_SoftLight, 0},
        // Both fix-ups, made on the way out of streamed tiles: the
        // background's alpha and the crop in both directions.
        {ImageFormat_Rgba8, 12, BlendMode_Add, BlendFlag_BackgroundAlpha, 87, false, 55},
        {ImageFormat_Rgba8, 12, BlendMode_Copy, BlendFlag_Composite | BlendFlag_BackgroundAlpha, 87, true, 55},
        {ImageFormat_Rgba32F, 11, BlendMode_Copy, BlendFlag_Composite | BlendFlag_BackgroundAlpha},
        {ImageFormat_Rgba32F, 11, BlendMode_Copy, BlendFlag_Composite, 87, true, 55},
        {ImageFormat_Rgba32F, 11, BlendMode_Overlay, BlendFlag_BackgroundAlpha, 87, false, 55},
        {ImageFormat_Rgba32F, 11, BlendMode_AlphaBlend, BlendFlag_BackgroundAlpha, 0, false, 55},
        {ImageFormat_L32F, 12, BlendMode_Multiply, 0, 87, true, 55},
        {ImageFormat_L16, 13, BlendMode_Divide, 0, 87, false, 55},
    };
    std::mt19937 random(3);
    for (const Case& c : cases) {
        LargeImage out(c.log2Size, c.log2Size, c.format), a(c.log2Size, c.log2Size, c.format),
            b(c.log2Size, c.log2Size, c.format);
        ImageJob job{};
        initImageJob(job, blendKernelId(c.mode, formatVariant(c.format)), out.get(), a.get(), b.get(), nullptr);
        computeDispatchFlags(job);
        job.params[BlendParam_Opacity16] = c.fullOpacity ? 0xFFFFFFFF : 0xB000B000;
        // A rectangle smaller than the image takes the crop flag, as the
        // blend node gives it.
        const bool cropped = c.cropX1 != 0 || c.cropY1 != 0;
        job.params[BlendParam_Flags] = c.flags | (cropped ? uint32_t(BlendFlag_Crop) : 0u);
        job.setParamFloat(BlendParam_OpacityFloat, c.fullOpacity ? 1.0f : 0.6875f);
        job.params[BlendParam_CropX1] = c.cropX1 != 0 ? c.cropX1 : 1u << c.log2Size;
        job.params[BlendParam_CropY1] = c.cropY1 != 0 ? c.cropY1 : 1u << c.log2Size;
        for (const TileOf& tile : kTiles) {
            fillTile(*a.get(), tile.x, tile.y, c.log2Size, random);
            fillTile(*b.get(), tile.x, tile.y, c.log2Size, random);
            SCOPED_TRACE(testing::Message() << "format " << int(c.format) << " mode " << c.mode);
            expectStreamedTileMatchesDirect(job, tile.x, tile.y);
        }
    }
}

// Every conversion between two codes writes its streamed run straight to
// memory with its own non-temporal stores; 16-bit grey sources in both
// ranges (15-bit and full).
TEST(StreamedTile, EveryConversionMatchesTheDirectlyWrittenOne) {
    korvalith::test::registerKernelsOnce();
    std::mt19937 random(5);
    std::vector<uint8_t> sources;
    for (uint8_t code = ImageFormat_L8; code <= ImageFormat_Rgba32F; ++code) sources.push_back(code);
    sources.push_back(ImageFormat_L16 | ImageFormat_Linear);
    for (const uint8_t source : sources) {
        for (uint8_t destination = ImageFormat_L8; destination <= ImageFormat_Rgba32F; ++destination) {
            if (!convertsFormat(source, destination)) continue;
            // The smallest output of 64 MiB; the input has the same size.
            const uint32_t log2Pixels = 26 - (log2BitsPerPixel(destination) - 3);
            const uint32_t log2Width = (log2Pixels + 1) / 2, log2Height = log2Pixels / 2;
            LargeImage out(log2Width, log2Height, destination), in(log2Width, log2Height, source);
            ImageJob job{};
            initImageJob(job, kConvertFormatKernel, out.get(), in.get(), nullptr, nullptr);
            SCOPED_TRACE(testing::Message() << "from " << int(source) << " to " << int(destination));
            for (const TileOf& tile : kTiles) {
                fillTile(*in.get(), tile.x, tile.y, log2Width, random);
                expectStreamedTileMatchesDirect(job, tile.x, tile.y);
            }
        }
    }
}

TEST(StreamedTile, ResizeAndResampleTilesMatchTheDirectlyWrittenOnes) {
    korvalith::test::registerKernelsOnce();
    std::mt19937 random(5);
    // Halvings and doublings on either axis and both, in every working
    // format (L16 strip rows a 64-byte line of eight rows at a time, the
    // others by the rows themselves). The source tiles around the
    // output tile's own are filled; those further away read as zeros both
    // times.
    struct ResizeCase {
        ImageKernelId kernels;
        uint8_t format;
        uint32_t log2Width, log2Height; // of the output, 64 MiB
        int32_t shiftX, shiftY;         // source size = output size << shift (negative: >>)
        uint32_t edgeMode;
        ImageKernelFn kernel = nullptr; // in place of the table's
    };
    const ResizeCase resizeCases[] = {
        {kDownsample2xKernels, ImageFormat_Rgba8, 12, 12, 1, 1, 0},
        {kDownsample2xKernels, ImageFormat_Rgba32F, 11, 11, 1, 1, 0},
        // The 128-bit four-float halving, where the table holds the 512-bit one.
        {kDownsample2xKernels, ImageFormat_Rgba32F, 11, 11, 1, 1, 0, downsample2xKernelRgba32F},
        {kDownsample2xKernels, ImageFormat_L32F, 12, 12, 1, 1, 0},
        {kDownsample2xKernels, ImageFormat_L16, 13, 12, 1, 1, 0},
        {kDownsampleXKernels, ImageFormat_Rgba8, 12, 12, 1, 0, 0},
        {kDownsampleYKernels, ImageFormat_Rgba32F, 11, 11, 0, 1, 0},
        {kUpsample2xKernels, ImageFormat_Rgba8, 12, 12, -1, -1, TilingBit_ClampX | TilingBit_Bilinear},
        {kUpsample2xKernels, ImageFormat_Rgba32F, 11, 11, -1, -1, TilingBit_ClampY | TilingBit_Bilinear},
        {kUpsample2xKernels, ImageFormat_L16, 13, 12, -1, -1, TilingBit_Bilinear},
        {kDownsampleYKernels, ImageFormat_L16, 13, 12, 0, 1, 0},
        {kDownsampleXKernels, ImageFormat_L16, 13, 12, 1, 0, 0},
        {kUpsample2xKernels, ImageFormat_L16, 13, 12, -1, -1, TilingBit_ClampX | TilingBit_ClampY | TilingBit_Bilinear},
    };
    for (const ResizeCase& c : resizeCases) {
        const auto shifted = [](uint32_t value, int32_t shift) { return shift >= 0 ? value << shift : value >> -shift; };
        const uint32_t inLog2Width = uint32_t(int32_t(c.log2Width) + c.shiftX);
        const uint32_t inLog2Height = uint32_t(int32_t(c.log2Height) + c.shiftY);
        LargeImage out(c.log2Width, c.log2Height, c.format), in(inLog2Width, inLog2Height, c.format);
        ImageJob job{};
        initImageJob(job, c.kernels + formatVariant(c.format), out.get(), in.get(), nullptr, nullptr);
        job.edgeMode = c.edgeMode;
        if (c.kernel != nullptr) job.kernel = c.kernel;
        SCOPED_TRACE(testing::Message() << "kernels " << c.kernels << " format " << int(c.format)
                                        << (c.kernel != nullptr ? " (128-bit)" : ""));
        const uint32_t tilesX = 1u << (inLog2Width - 4), tilesY = 1u << (inLog2Height - 4);
        for (const TileOf& tile : kTiles) {
            const uint32_t x0 = shifted(tile.x, c.shiftX), y0 = shifted(tile.y, c.shiftY);
            for (uint32_t y = y0 == 0 ? 0 : y0 - 1; y <= std::min(shifted(tile.y + 1, c.shiftY), tilesY - 1); ++y)
                for (uint32_t x = x0 == 0 ? 0 : x0 - 1; x <= std::min(shifted(tile.x + 1, c.shiftX), tilesX - 1); ++x)
                    fillTile(*in.get(), x, y, inLog2Width, random);
            expectStreamedTileMatchesDirect(job, tile.x, tile.y);
        }
    }
    // Affine resampling of a 64 x 64 source: a rotation whose tiles read
    // windows of the source (bilinear RGBA8 and RGBA32F), lie across its
    // clamped edge or wrap around it (the per-sample loops), in every
    // working format, nearest and bilinear.
    struct AffineCase {
        uint8_t format;
        uint32_t log2Size; // of the output, 64 MiB
        uint32_t edgeMode;
        AffineMatrix matrix;
    };
    const AffineMatrix rotation{0.8660254f, -0.5f, 3.25f, 0.5f, 0.8660254f, -7.5f};
    const AffineMatrix inside{0.25f, 0.0625f, 20.5f, -0.0625f, 0.25f, 30.25f}; // every tap of tile (5, 3) inside
    const AffineMatrix stretched{5.5f, 1.0f, -3.0f, 0.75f, 4.25f, 1.5f};         // taps far beyond one window
    const AffineCase affineCases[] = {
        {ImageFormat_Rgba32F, 11, TilingBit_ClampX | TilingBit_Bilinear, rotation},
        {ImageFormat_Rgba8, 12, TilingBit_ClampX | TilingBit_ClampY | TilingBit_Bilinear, rotation},
        {ImageFormat_Rgba8, 12, TilingBit_ClampX | TilingBit_ClampY | TilingBit_Bilinear, inside},
        {ImageFormat_Rgba8, 12, TilingBit_Bilinear, stretched},
        {ImageFormat_Rgba8, 12, TilingBit_ClampY, rotation},
        {ImageFormat_L32F, 12, TilingBit_ClampX | TilingBit_Bilinear, stretched},
        {ImageFormat_L16, 13, TilingBit_ClampX | TilingBit_ClampY | TilingBit_Bilinear, rotation},
        {ImageFormat_L16, 13, TilingBit_ClampY, stretched},
    };
    for (const AffineCase& c : affineCases) {
        LargeImage out(c.log2Size, c.log2Size, c.format);
        korvalith::test::OwnedImage source(6, 6, c.format), params(3, 3, kParamImageFormat);
        source.fillRandom(9);
        writeParamImage(*params.get(), c.matrix);
        ImageJob job{};
        initImageJob(job, kResampleAffineKernels + formatVariant(c.format), out.get(), source.get(), nullptr,
                     params.get());
        job.edgeMode = c.edgeMode;
        job.params[0] = 0x80604020; // the border
        SCOPED_TRACE(testing::Message() << "format " << int(c.format) << " edges " << c.edgeMode);
        for (const TileOf& tile : kTiles) expectStreamedTileMatchesDirect(job, tile.x, tile.y);
    }
}

TEST(StreamedTile, AConversionThatWritesNothingLeavesALargeOutput) {
    korvalith::test::registerKernelsOnce();
    LargeImage out(12, 11, ImageFormat_Rgba16), in(12, 11, ImageFormat_L8); // 64 MiB of RGBA16
    std::mt19937 random(8);
    fillTile(*in.get(), 2, 1, 12, random);
    ImageJob job{};
    initImageJob(job, kConvertFormatKernel, out.get(), in.get(), nullptr, nullptr);
    TileCursor cursor{};
    cursor.job = &job;
    cursor.phase = TilePhase_Tile;
    cursor.tileX = 2;
    cursor.tileY = 1;
    computeTileAddresses(cursor);
    std::memset(cursor.outputTile, 0x5A, tileByteSize(*out.get()));
    job.kernel(&cursor);
    for (uint32_t i = 0; i < tileByteSize(*out.get()); ++i) ASSERT_EQ(cursor.outputTile[i], 0x5A) << i;
}
