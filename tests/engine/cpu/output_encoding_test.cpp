// Output encoding on a real CPU engine context: the format table, and
// encodeOutput on images with random pixels, each level compared with a
// mip chain built from the scalar references of the resize steps, the
// affine squeeze, the linear layout and the converters.
#include "engine/core/backend_hooks.h"
#include "engine/cpu/block_codec/block_codec_reference.h"
#include "engine/cpu/kernel_tables.h"
#include "engine/cpu/output_encoding.h"
#include "engine/cpu/pixel_convert.h"
#include "tests/engine/cpu/cpu_engine_fixture.h"
#include "tests/support/engine_test_host.h"
#include "tests/support/sampling_reference/output_encoding_reference.h"
#include "tests/support/sampling_reference/resample_reference.h"
#include "tests/support/sampling_reference/test_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

using namespace korvalith::engine;
using namespace korvalith::testing;
using korvalith::test::deliveredLevel;
using korvalith::test::OwnedImage;
using korvalith::test::referenceResampleAffine;
using korvalith::test::referenceResizeStep;
using korvalith::test::ResizeStep;

TEST(OutputFormatTable, FourteenFormatsHaveRowsAndEveryOtherCodeDeliversRgba8) {
    // bytes is the size of one unit: a 4x4 block for the BC formats, a single pixel for the
    // others.
    struct Row {
        uint32_t code;
        uint8_t format;
        uint8_t bytes;
        ImageKernelId encoder;
    };
    const Row rows[] = {
        {1, ImageFormat_BC1, 8, 0x500},    {5, ImageFormat_BC2, 16, 0x501},      {9, ImageFormat_BC2, 16, 0x501},
        {12, ImageFormat_L8, 1, 0x1D09},   {13, ImageFormat_BC3, 16, 0x502},     {16, ImageFormat_Rgba16, 8, 0x1D09},
        {17, ImageFormat_BC3, 16, 0x502},  {21, ImageFormat_BC5, 16, 0x504},     {25, ImageFormat_BC4, 8, 0x503},
        {28, ImageFormat_L16, 2, 0x1D09},  {64, ImageFormat_Rgba32F, 16, 0x1D09}, {76, ImageFormat_L32F, 4, 0x1D09},
        {80, ImageFormat_Rgba16F, 8, 0x1D09}, {92, ImageFormat_L16F, 2, 0x1D09},
    };
    for (uint32_t code = 0; code < 256; ++code) {
        // Codes without a row fall back to four-byte Rgba8 and no encoder kernel.
        Row expected{code, ImageFormat_Rgba8, 4, kNoImageKernel};
        // The lookup ignores bits 5 and 7 of the code: 33 is 0x21, and 0x21 & 0x5F is 1, so it
        // gets the BC1 row as well.
        for (const Row& row : rows)
            if (row.code == (code & 0x5F)) expected = row;
        // A format word holds the pixel format from bit 4 up and the requested level count in the
        // low four bits. The 3 checks that the count does not disturb the lookup.
        const OutputFormatRow row = outputFormatRow(code << 4 | 3);
        EXPECT_EQ(row.format, expected.format | ImageFormat_Linear) << code;
        EXPECT_EQ(row.unitBytes, expected.bytes) << code;
        EXPECT_EQ(row.encoder, expected.encoder) << code;
    }
}

namespace {

// Picks the formats made of 32-bit floats, which expectLevels compares as numbers. Half floats are
// not among them and are compared bit by bit.
bool isFloatCode(uint32_t code) { return code == ImageFormat_L32F || code == ImageFormat_Rgba32F; }

// Produces one level's bytes from the level's source image (the level
// repeated when the level is smaller than 16 pixels on an axis).
using LevelWriter = std::function<std::vector<uint8_t>(const TiledImage& source, uint32_t width, uint32_t height)>;

// The mip chain as output encoding defines it: each level from the
// previous level's source, by one resize step while the level is at least
// 16x16, else by a squeeze of 2 per axis (1 on an axis that reached one
// pixel) inside a 16-pixel image that wraps.
std::vector<std::vector<uint8_t>> referenceMipChain(const OwnedImage& top, uint32_t levels, const LevelWriter& write) {
    const uint32_t log2Width = top.image().log2Width, log2Height = top.image().log2Height;
    std::vector<std::vector<uint8_t>> chain;
    // Works on a copy, since each level replaces the image that the next one is made from.
    auto current = std::make_unique<OwnedImage>(log2Width, log2Height, top.image().format);
    std::memcpy(current->bytes(), top.bytes(), top.size());
    for (uint32_t level = 0; level < levels; ++level) {
        // The min keeps the unsigned subtraction from wrapping once an axis is down to one pixel.
        // For 64x16 at level 5, w is 6 - 5 = 1 and h is 4 - 4 = 0, a 2x1 level.
        const uint32_t w = log2Width - std::min(level, log2Width), h = log2Height - std::min(level, log2Height);
        if (level > 0) {
            // Storage never drops below 16 pixels per axis, even when the level does. The 32x8
            // level of a 64x16 image sits in a 32x16 image.
            auto next = std::make_unique<OwnedImage>(std::max(w, 4u), std::max(h, 4u), top.image().format);
            if (w >= 4 && h >= 4) {
                const bool shrinkX = w < current->image().log2Width, shrinkY = h < current->image().log2Height;
                const ResizeStep step = shrinkX && shrinkY ? ResizeStep::Downsample2x
                                        : shrinkX          ? ResizeStep::DownsampleX
                                                           : ResizeStep::DownsampleY;
                referenceResizeStep(step, *next->get(), current->image(), 4);
            } else {
                // An axis is halved as long as the level still shrinks it. For 64x16 at level 5
                // the height reached one pixel at level 4, so sx is 2 and sy is 1; squeezing y
                // again would change a level that must keep its height.
                const float sx = level <= log2Width ? 2.0f : 1.0f, sy = level <= log2Height ? 2.0f : 1.0f;
                const uint32_t border[4] = {};
                referenceResampleAffine(*next->get(), current->image(), {sx, 0, 0, 0, sy, 0}, 4, border);
            }
            current = std::move(next);
        }
        // The writer receives the stored image together with the true level size and has to cut
        // the level out of the repeated pixels itself.
        chain.push_back(write(current->image(), 1u << w, 1u << h));
    }
    return chain;
}

// Random pixels, floats in -0.25..1.25, 15-bit grey at most 0x7FFF.
OwnedImage randomImage(uint32_t log2Width, uint32_t log2Height, uint8_t format, uint32_t seed) {
    // Values above 0x7FFF are not valid 15-bit grey, so the top bit of each L16 pixel is cleared
    // after the random fill.
    OwnedImage image(log2Width, log2Height, format);
    image.fillRandom(seed);
    if (formatCode(format) == ImageFormat_L16)
        for (size_t i = 0; i < image.size(); i += 2) image.bytes()[i + 1] &= 0x7F;
    return image;
}

// Adds a test host to the engine fixture. A test sets the host's buffer policy, calls encode,
// which queues the output and collects the finished levels, and hands them to expectLevels with a
// reference chain built from the same pixels.
class OutputEncodingTest : public CpuEngineTest {
protected:
    void SetUp() override {
        CpuEngineTest::SetUp();
        // The host is built on the context and handle of the base fixture, so it comes after the
        // base SetUp and has to go before the base TearDown.
        host = std::make_unique<EngineTestHost>(context);
        host->attach(handle);
    }
    void TearDown() override {
        host.reset();
        CpuEngineTest::TearDown();
    }

    // An engine image holding a copy of the pixels.
    TiledImage* engineImage(const OwnedImage& pixels) {
        TiledImage* image = newImage(pixels.image().log2Width, pixels.image().log2Height, pixels.image().format);
        std::memcpy(image->pixels, pixels.bytes(), pixels.size());
        return image;
    }

    // Encodes, checks the reference count came back, and collects the levels.
    RenderedOutput encode(const OwnedImage& pixels, uint32_t formatWord, uint32_t* code = nullptr) {
        // The test's single reference must be the only one left after encoding, whether it
        // succeeded or not. On an error code nothing is collected and the returned output is
        // empty, so a caller that expects failure passes code to see the reason.
        TiledImage* image = engineImage(pixels);
        KorvalithTexture_ texture{};
        const uint32_t result = encodeImageOutput(*handle, *image, texture, 0, formatWord);
        if (code != nullptr) *code = result;
        EXPECT_EQ(image->refCount, 1u);
        release(image);
        if (result != 0) return {};
        return host->collect(handle, 0, texture);
    }

    void expectLevels(const RenderedOutput& out, const std::vector<std::vector<uint8_t>>& expected,
                      uint32_t outputCode, const std::string& what) {
        // Size mismatches stop the comparison here, because the loops below index both sides with
        // the expected level count and the actual byte count.
        ASSERT_EQ(out.levels.size(), expected.size()) << what;
        for (size_t level = 0; level < expected.size(); ++level) {
            const std::vector<uint8_t>& actual = out.levels[level].bytes;
            ASSERT_EQ(actual.size(), expected[level].size()) << what << " level " << level;
            size_t wrong = 0;
            // Bytes are compared in words of four. Small levels can end in a shorter word, such as
            // the single byte of a 1x1 L8 level; a and e start at zero, so the missing bytes
            // compare equal.
            for (size_t i = 0; i < actual.size(); i += 4) {
                uint32_t a = 0, e = 0;
                std::memcpy(&a, &actual[i], std::min<size_t>(4, actual.size() - i));
                std::memcpy(&e, &expected[level][i], std::min<size_t>(4, actual.size() - i));
                // Mismatches are counted and reported once per level, so a broken level does not
                // flood the log with one message per pixel.
                wrong += isFloatCode(outputCode) ? !korvalith::test::sameFloat(a, e) : a != e;
            }
            EXPECT_EQ(wrong, 0u) << what << " level " << level;
        }
    }

    std::unique_ptr<EngineTestHost> host;
};

// The lambda takes the format by value because it is called after this function has returned.
LevelWriter delivered(uint32_t pixelFormat) {
    return [pixelFormat](const TiledImage& source, uint32_t width, uint32_t height) {
        return deliveredLevel(source, width, height, pixelFormat);
    };
}

} // namespace

TEST_F(OutputEncodingTest, MipChainsMatchTheReferenceInEveryLayoutAndFormat) {
    struct Case {
        const char* name;
        uint32_t log2Width, log2Height;
        uint8_t working;
        uint32_t pixelFormat, requestedLevels, expectedLevels;
    };
    // A requested count of 0 means the full chain, down to 1x1: the larger log2 size plus one, so
    // 64x16 gives 7 levels. A count above that is taken as asked, as the case with 15 levels
    // shows.
    const Case cases[] = {
        {"64x16 grey, full chain: 64x16 32x8 16x4 8x2 4x1 2x1 1x1", 6, 4, ImageFormat_L16, KorvalithPixelFormat_L16, 0,
         7},
        {"16x64 grey floats as half floats", 4, 6, ImageFormat_L32F, KorvalithPixelFormat_L16F, 0, 7},
        {"32x32 colour floats as RGBA8, three levels", 5, 5, ImageFormat_Rgba32F, KorvalithPixelFormat_RGBA8, 3, 3},
        {"64x64 RGBA8 as L8", 6, 6, ImageFormat_Rgba8, KorvalithPixelFormat_L8, 0, 7},
        {"32x16 RGBA8 as RGBA16F", 5, 4, ImageFormat_Rgba8, KorvalithPixelFormat_RGBA16F, 0, 6},
        {"16x16 grey, 15 levels: past 1x1 they stay 1x1", 4, 4, ImageFormat_L16, KorvalithPixelFormat_L8, 15, 15},
        {"32x32 grey as RGB32F, delivered as RGBA8", 5, 5, ImageFormat_L16, KorvalithPixelFormat_RGB32F, 0, 6},
    };
    uint32_t seed = 1;
    for (const Case& c : cases) {
        // Each case runs with memory from the engine and with buffers from the host. The seed
        // moves on each time, so no two runs share their pixels.
        for (bool hostBuffers : {false, true}) {
            const std::string what = std::string(c.name) + (hostBuffers ? " (host buffers)" : " (engine block)");
            host->setBufferPolicy({.provide = hostBuffers});
            const OwnedImage pixels = randomImage(c.log2Width, c.log2Height, c.working, seed++);
            const RenderedOutput out = encode(pixels, c.pixelFormat << 4 | c.requestedLevels);
            EXPECT_EQ(out.hostBuffers, hostBuffers) << what;
            EXPECT_EQ(out.texture.width, 1u << c.log2Width) << what;
            EXPECT_EQ(out.texture.height, 1u << c.log2Height) << what;
            // The texture reports the code that was asked for even when other pixels are
            // delivered, as in the RGB32F case, which arrives as RGBA8.
            EXPECT_EQ(out.texture.pixelFormat, c.pixelFormat) << what;
            EXPECT_EQ(out.texture.mipCount, c.expectedLevels) << what;
            // The comparison depends on the format delivered, not the one requested, so RGB32F
            // output is compared as plain bytes.
            expectLevels(out, referenceMipChain(pixels, c.expectedLevels, delivered(c.pixelFormat)),
                         korvalith::test::deliveredImageCode(c.pixelFormat), what);
        }
    }
}

TEST_F(OutputEncodingTest, ABlockHoldsEveryLevelOneAfterAnother) {
    std::vector<std::pair<uint64_t, uint64_t>> allocations;
    // The callback must be a plain function pointer, so the lambda cannot capture. It reaches the
    // local vector through this static pointer instead.
    static std::vector<std::pair<uint64_t, uint64_t>>* seen = nullptr;
    seen = &allocations;
    auto onMalloc = [](uint64_t size, uint64_t alignment) -> void* {
        seen->emplace_back(size, alignment);
        void* memory = nullptr;
        // posix_memalign reports failure through its return value and not through the pointer, so
        // a failed call is turned into null here.
        return posix_memalign(&memory, alignment, size) == 0 ? memory : nullptr;
    };
    // The unary plus turns the lambda into a function pointer, which reinterpret_cast needs; a
    // closure object cannot be cast that way.
    ASSERT_EQ(korvalithContextSetCallback(context, KorvalithCallbackSlot_Malloc,
                                          reinterpret_cast<KorvalithCallbackFn>(+onMalloc)),
              0u);
    // A level count of 0 asks for all 9 levels of the 256x256 image, one byte per pixel in L8.
    const RenderedOutput out = encode(randomImage(8, 8, ImageFormat_Rgba8, 5), KorvalithPixelFormat_L8 << 4);
    EXPECT_EQ(out.texture.mipCount, 9u);
    EXPECT_EQ(out.texture.channelOrder, 0u);
    // 65536 + 16384 + ... + 1 bytes, 64-byte aligned.
    EXPECT_NE(std::find(allocations.begin(), allocations.end(), std::make_pair(uint64_t(87381), uint64_t(64))),
              allocations.end());
    // Clears the callback while the vector is still alive, since the lambda writes to it on each
    // allocation.
    ASSERT_EQ(korvalithContextSetCallback(context, KorvalithCallbackSlot_Malloc, nullptr), 0u);
}

TEST_F(OutputEncodingTest, TextureDescribesChannelOrderAndTheRequestedCode) {
    struct Case {
        uint32_t pixelFormat;
        uint32_t channelOrder;
        uint32_t pixelBytes;
    };
    // Grey formats report channel order 0 and colour formats 0xE4. RGB8 and RGB16F have no row in
    // the format table and arrive as four-byte RGBA8. The sRGB bit leaves L8 at one byte per
    // pixel.
    const Case cases[] = {
        {KorvalithPixelFormat_RGB8, 0xE4, 4},       {KorvalithPixelFormat_L16, 0, 2},
        {KorvalithPixelFormat_RGBA16, 0xE4, 8},     {KorvalithPixelFormat_L32F, 0, 4},
        {KorvalithPixelFormat_RGB16F, 0xE4, 4},     {KorvalithPixelFormat_L8 | KorvalithPixelFormat_SrgbBit, 0, 1},
    };
    for (const Case& c : cases) {
        const RenderedOutput out = encode(randomImage(4, 5, ImageFormat_Rgba8, 9), c.pixelFormat << 4 | 1);
        EXPECT_EQ(out.texture.pixelFormat, c.pixelFormat);
        EXPECT_EQ(out.texture.channelOrder, c.channelOrder) << c.pixelFormat;
        EXPECT_EQ(out.texture.mipCount, 1u);
        ASSERT_EQ(out.levels.size(), 1u);
        // The images are 16x32 and only one level is requested, so RGBA16 gives 16 * 32 * 8 = 4096
        // bytes.
        EXPECT_EQ(out.levels[0].bytes.size(), 16u * 32u * c.pixelBytes) << c.pixelFormat;
    }
}

TEST_F(OutputEncodingTest, APaddedPitchGoesThroughAScratchImageRowByRow) {
    host->setBufferPolicy({.provide = true, .pitchPadding = 64});
    const OwnedImage pixels = randomImage(8, 4, ImageFormat_Rgba8, 11);
    const RenderedOutput out = encode(pixels, KorvalithPixelFormat_RGBA8 << 4 | 2);
    ASSERT_EQ(out.levels.size(), 2u);
    EXPECT_EQ(out.texture.buffer, nullptr);
    // A row of 256 RGBA8 pixels takes 1024 bytes and the host adds 64. The next level has 128
    // pixels, so 512 + 64 = 576.
    EXPECT_EQ(out.levels[0].pitch, 1088u);
    EXPECT_EQ(out.levels[1].pitch, 576u);
    ASSERT_EQ(host->bufferRequests().size(), 2u);
    // The request carries the tight pitch; the padding appears only in the host's answer. The
    // level size is tight too: 1024 * 16 rows = 16384.
    EXPECT_EQ(host->bufferRequests()[0].pitch, 1024u);
    EXPECT_EQ(host->bufferRequests()[0].levelBytes, 16384u);
    // The reference levels have no padding, so the sizes match only if the collected bytes leave
    // it out.
    expectLevels(out, referenceMipChain(pixels, 2, delivered(KorvalithPixelFormat_RGBA8)), ImageFormat_Rgba8,
                 "padded rows");
}

TEST_F(OutputEncodingTest, HostBuffersThatStopEndTheChainAtTheLastWrittenLevel) {
    // The host serves levels 0 and 1 and refuses level 2. That makes three requests but two
    // levels, and the refusal shortens the mip count without turning the encode into an error.
    host->setBufferPolicy({.provide = true, .failFromLevel = 2});
    const OwnedImage pixels = randomImage(5, 5, ImageFormat_L32F, 13);
    const RenderedOutput out = encode(pixels, KorvalithPixelFormat_L32F << 4);
    EXPECT_EQ(out.texture.mipCount, 2u);
    EXPECT_EQ(host->bufferRequests().size(), 3u);
    expectLevels(out, referenceMipChain(pixels, 2, delivered(KorvalithPixelFormat_L32F)), ImageFormat_L32F,
                 "two levels");
}

TEST_F(OutputEncodingTest, NullImagesAndFormatsWithoutAnEncoderProduceNothing) {
    KorvalithTexture_ texture{};
    EXPECT_FALSE(encodeOutput(*handle, nullptr, texture, 0, KorvalithPixelFormat_RGBA8 << 4, nullptr));
    host->setBufferPolicy({.provide = true});
    // Codes whose bits 0-1 ask for blocks but whose row has no encoder.
    for (uint32_t pixelFormat : {2u, 3u, 7u, 29u}) {
        uint32_t code = 0;
        const RenderedOutput out = encode(randomImage(4, 4, ImageFormat_Rgba8, 3), pixelFormat << 4, &code);
        // An unknown block code is an error, unlike other unknown codes, which fall back to RGBA8.
        EXPECT_EQ(code, uint32_t(KorvalithErrorCode_NoBlockEncoder)) << pixelFormat;
        EXPECT_TRUE(out.levels.empty());
    }
    // The format is rejected before the host is asked for memory, so no buffer is left without
    // contents.
    EXPECT_TRUE(host->bufferRequests().empty());
}

namespace {

// Stands in for a BC1 encoder: each 4x4 block holds its top-left pixel
// twice (8 bytes), so a test can tell which source pixel reached which
// block of which level.
void topLeftBlockKernel(TileCursor* cursor) {
    // The kernel needs no preparation, so a call without the range phase returns before touching
    // the image.
    if ((cursor->phase & TilePhase_Range) == 0) return;
    const ImageJob& job = *cursor->job;
    const TiledImage& source = *job.inputs[0];
    // The output's log2 width counts pixels, and a block spans four of them, hence the minus 2.
    const uint32_t blocksPerRow = 1u << (job.output->log2Width - 2);
    auto* blocks = static_cast<uint8_t*>(job.output->pixels);
    // The cursor counts tiles of 16x16 pixels, which is 4x4 blocks, so tile bounds times 4 give
    // block bounds.
    for (uint32_t y = cursor->rangeY0 * 4; y < cursor->rangeY1 * 4; ++y) {
        for (uint32_t x = cursor->rangeX0 * 4; x < cursor->rangeX1 * 4; ++x) {
            const uint8_t* pixel =
                static_cast<const uint8_t*>(source.pixels) + 4 * tiledPixelIndex(4 * x, 4 * y, source.log2Width);
            // The source is read in tiled order, but blocks are written row by row. In a
            // 64-pixel-wide output, block (3, 1) starts at 8 * (16 + 3) = 152 bytes.
            uint8_t* block = blocks + 8 * (uint64_t(y) * blocksPerRow + x);
            std::memcpy(block, pixel, 4);
            std::memcpy(block + 4, pixel, 4);
        }
    }
}

std::vector<uint8_t> topLeftBlocks(const TiledImage& source, uint32_t width, uint32_t height) {
    std::vector<uint8_t> blocks;
    for (uint32_t y = 0; y < std::max(1u, height / 4); ++y) {
        for (uint32_t x = 0; x < std::max(1u, width / 4); ++x) {
            const auto* pixel =
                static_cast<const uint8_t*>(source.pixels) + 4 * tiledPixelIndex(4 * x, 4 * y, source.log2Width);
            blocks.insert(blocks.end(), pixel, pixel + 4);
            blocks.insert(blocks.end(), pixel, pixel + 4);
        }
    }
    return blocks;
}

} // namespace

TEST_F(OutputEncodingTest, BlockFormatsEncodeEveryLevelInBlocksOfFourByFour) {
    struct StandIn {
        // The kernel table outlives this test, so the destructor registers the real block kernels
        // again. Being a destructor, it also runs when the test leaves early.
        StandIn() { setImageKernel(ImageKernelKind_BlockCodec, 0, topLeftBlockKernel); }
        ~StandIn() { registerBlockCodecKernels(kFeatureSse2); }
    } standIn;
    for (bool hostBuffers : {false, true}) {
        host->setBufferPolicy({.provide = hostBuffers});
        const OwnedImage pixels = randomImage(6, 5, ImageFormat_Rgba8, 17);
        const RenderedOutput out = encode(pixels, KorvalithPixelFormat_DXT1 << 4);
        EXPECT_EQ(out.texture.channelOrder, 0u);
        EXPECT_EQ(out.texture.mipCount, 7u);
        // 16x8 blocks, 8x4, 4x2, 2x1, then one block for 4x2, 2x1 and 1x1.
        expectLevels(out, referenceMipChain(pixels, 7, topLeftBlocks), ImageFormat_Rgba8, "BC1 stand-in");
    }
}

namespace {

// The blocks the scalar reference encodes of a level source: the level's
// top-left blocks, at least one per axis.
LevelWriter referenceBlocksOf(uint32_t code) {
    // The code is captured by value, as the lambda outlives this call. The block buffer takes its
    // size from the code and is reused for each block.
    return [code](const TiledImage& source, uint32_t width, uint32_t height) {
        std::vector<uint8_t> blocks;
        std::vector<uint8_t> block(blockBytesOf(code));
        reference::BlockPixels pixels;
        for (uint32_t y = 0; y < std::max(1u, height / 4); ++y) {
            for (uint32_t x = 0; x < std::max(1u, width / 4); ++x) {
                // The 16 pixels are gathered row by row: i = 6 is x 2, y 1 within the block. For
                // levels under four pixels the reads still stay inside the image, which is at
                // least 16 pixels per axis and repeats the level.
                for (uint32_t i = 0; i < 16; ++i)
                    std::memcpy(pixels[i],
                                static_cast<const uint8_t*>(source.pixels) +
                                    4 * tiledPixelIndex(4 * x + i % 4, 4 * y + i / 4, source.log2Width),
                                4);
                reference::encodeBlock(code, pixels, block.data());
                blocks.insert(blocks.end(), block.begin(), block.end());
            }
        }
        return blocks;
    };
}

} // namespace

TEST_F(OutputEncodingTest, EveryBlockFormatEncodesItsMipChain) {
    struct Case {
        uint32_t pixelFormat, code;
        uint32_t log2Width, log2Height;
        uint8_t working;
    };
    const Case cases[] = {
        {KorvalithPixelFormat_DXT1, ImageFormat_BC1, 6, 5, ImageFormat_Rgba8},
        {KorvalithPixelFormat_DXT2, ImageFormat_BC2, 5, 5, ImageFormat_Rgba8},
        {KorvalithPixelFormat_DXT3, ImageFormat_BC2, 4, 6, ImageFormat_Rgba8},
        {KorvalithPixelFormat_DXT4, ImageFormat_BC3, 5, 4, ImageFormat_Rgba8},
        {KorvalithPixelFormat_DXT5, ImageFormat_BC3, 6, 6, ImageFormat_Rgba8},
        {KorvalithPixelFormat_ATI1, ImageFormat_BC4, 5, 5, ImageFormat_Rgba8},
        {KorvalithPixelFormat_ATI2, ImageFormat_BC5, 6, 4, ImageFormat_Rgba8},
        // A grey result is converted to RGBA8 before its blocks are made.
        {KorvalithPixelFormat_DXT1, ImageFormat_BC1, 5, 5, ImageFormat_L16},
    };
    uint32_t seed = 30;
    for (const Case& c : cases) {
        for (bool hostBuffers : {false, true}) {
            host->setBufferPolicy({.provide = hostBuffers});
            const OwnedImage pixels = randomImage(c.log2Width, c.log2Height, c.working, seed++);
            // The reference chain starts from RGBA8 whatever the working format, so a grey source
            // is converted before the first level is shrunk, not at each level.
            OwnedImage rgba(c.log2Width, c.log2Height, ImageFormat_Rgba8);
            if (c.working == ImageFormat_Rgba8) {
                std::memcpy(rgba.bytes(), pixels.bytes(), pixels.size());
            } else {
                // This is the engine's own converter, so this test checks the order of the steps
                // and the blocks, not the conversion itself.
                const PixelRunConverter convert = pixelRunConverter(ImageFormat_L16, ImageFormat_Rgba8);
                // A run has the same number of pixels on both sides but not the same number of
                // bytes: 2 per L16 pixel read, 4 per RGBA8 pixel written.
                for (size_t run = 0; run < pixels.size() / (2 * kPixelRunLength); ++run)
                    convert(rgba.bytes() + 4 * kPixelRunLength * run, pixels.bytes() + 2 * kPixelRunLength * run, 0);
            }
            const RenderedOutput out = encode(pixels, c.pixelFormat << 4);
            // The longer axis sets the length of the chain: 64x16 needs 7 levels to reach 1x1.
            const uint32_t levels = std::max(c.log2Width, c.log2Height) + 1;
            EXPECT_EQ(out.texture.mipCount, levels);
            EXPECT_EQ(out.texture.channelOrder, 0u);
            EXPECT_EQ(out.texture.pixelFormat, c.pixelFormat);
            expectLevels(out, referenceMipChain(rgba, levels, referenceBlocksOf(c.code)), ImageFormat_Rgba8,
                         "format " + std::to_string(c.pixelFormat) + (hostBuffers ? " host" : " block"));
        }
    }
}

TEST_F(OutputEncodingTest, A256SquareDxt1OutputIsOneLevelOf32768Bytes) {
    const RenderedOutput out = encode(randomImage(8, 8, ImageFormat_Rgba8, 41), KorvalithPixelFormat_DXT1 << 4 | 1);
    ASSERT_EQ(out.levels.size(), 1u);
    // 256 / 4 gives 64 blocks per axis, and 64 * 64 blocks of 8 bytes make 32768.
    EXPECT_EQ(out.levels[0].bytes.size(), 32768u);
    EXPECT_EQ(out.texture.width, 256u);
    EXPECT_EQ(out.texture.channelOrder, 0u);
}
