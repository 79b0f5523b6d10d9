// Host images made uploadable: every host format's layout, when the host's
// pixels are used as they are and when they are converted, padding,
// channel orders for both engines' 8-bit order, block rows, JPEG data and
// the refusals (unusable records, refused memory).
#include "engine/gpu/gpu_program_layouts.h"
#include "engine/gpu/gpu_texture_pool.h"
#include "engine/gpu/nodes/bitmap_node.h"
#include "engine/gpu/nodes/host_image.h"
#include "tests/engine/gpu/gpu_layer_fixture.h"
#include "tests/support/jpeg_fixture.h"
#include "tests/support/synthetic_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace korvalith::engine::gpu;

namespace korvalith::testing {
namespace {

constexpr uint32_t kRgbaOrder = ChannelOrder_RGBA;
constexpr uint32_t kBgraOrder = ChannelOrder_BGRA;
// Allows sides up to 32768, so the device limit plays no part unless a test passes a smaller one.
constexpr uint32_t kMaxLog2 = 15;

// Keeps the latest record and its prepared image. A conversion buffer comes from the context's
// host allocator and belongs to the caller, so the fixture frees it, either at the next prepare or
// at the end of the test.
class HostImageTest : public GpuLayerTest {
protected:
    void TearDown() override {
        // Has to come before the base TearDown, since hostFree needs the context.
        if (prepared.buffer != nullptr) engine::hostFree(*context, prepared.buffer);
        GpuLayerTest::TearDown();
    }

    // Prepares host pixels of the given record fields.
    const PreparedHostImage& prepare(const std::vector<uint8_t>& pixels, uint32_t pixelFormat, uint32_t width,
                                     uint32_t height, uint8_t order, uint32_t rgba8Order,
                                     uint32_t maxLog2Side = kMaxLog2) {
        // The reference handed back is to the prepared member, and the next call frees its buffer
        // and overwrites it. A test therefore checks one image completely before it prepares
        // another.
        KorvalithTexture_ texture{};
        // An empty vector stands for a record without pixels.
        texture.buffer = pixels.empty() ? nullptr : const_cast<uint8_t*>(pixels.data());
        texture.channelOrder = order;
        // The record is a member because preparing JPEG data writes the frame's size back into it,
        // where the test reads it. All fields not set below stay 0, dataLength among them.
        record = KorvalithInputImageDesc{};
        // The texture's fields travel in the record's reserved bytes, so they are copied in
        // bytewise.
        std::memcpy(record.reserved0, &texture, sizeof texture);
        record.width = width;
        record.height = height;
        record.pixelFormat = uint8_t(pixelFormat);
        if (prepared.buffer != nullptr) engine::hostFree(*context, prepared.buffer);
        prepared = prepareHostImage(gpu(), record, rgba8Order, maxLog2Side);
        return prepared;
    }

    KorvalithInputImageDesc record{};
    PreparedHostImage prepared;
};

// Makes repeatable test bytes. The factor 131 is odd, so 256 neighbouring bytes all differ, and
// the i >> 8 term shifts each further run by 7. With seed 1, byte 0 is 17 and byte 256 is 24.
// Without that term, rows whose pitch is a multiple of 256 would be identical and a wrong row
// would go unnoticed.
std::vector<uint8_t> patternBytes(size_t count, uint32_t seed) {
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = uint8_t((i * 131 + seed * 17 + (i >> 8) * 7) & 0xFF);
    return bytes;
}

// The layout of every host format for a 256 x 256 image in natural order,
// and whether its pixels need a buffer; codes the table does not have give
// format 0; bits 5 and 7 of the code do not count.
TEST_F(HostImageTest, EveryHostFormatHasItsLayout) {
    struct Case {
        uint32_t code;
        uint32_t hostBytes; // a pixel, or a 4x4 block
        GpuPixelFormat format;
        uint64_t pitch;
        bool buffer;
    };
    // The pitch is that of the device format, not of the host's pixels: code 8 has 3 bytes a pixel
    // but becomes RGBA8, so 256 x 4 = 1024 and a buffer is needed. Block formats count blocks, so
    // BC1 has 64 x 8 = 512. Codes such as 0x20 | 12 and 0xA0 | 1 must act just like 12 and 1.
    const Case cases[] = {
        {0, 4, GpuFormat_RGBA8, 1024, false},     {4, 4, GpuFormat_RGBA8, 1024, true},
        {8, 3, GpuFormat_RGBA8, 1024, true},      {12, 1, GpuFormat_R8, 256, false},
        {16, 8, GpuFormat_RGBA16, 2048, false},   {20, 8, GpuFormat_RGBA16, 2048, true},
        {24, 6, GpuFormat_RGBA16, 2048, true},    {28, 2, GpuFormat_R16, 512, false},
        {64, 16, GpuFormat_RGBA32F, 4096, false}, {68, 16, GpuFormat_RGBA32F, 4096, true},
        {72, 12, GpuFormat_RGBA32F, 4096, true},  {76, 4, GpuFormat_R32F, 1024, false},
        {80, 8, GpuFormat_RGBA16F, 2048, false},  {84, 8, GpuFormat_RGBA16F, 2048, true},
        {88, 6, GpuFormat_RGBA16F, 2048, true},   {92, 2, GpuFormat_R16F, 512, false},
        {1, 8, GpuFormat_BC1, 512, false},        {5, 16, GpuFormat_BC2, 1024, false},
        {9, 16, GpuFormat_BC2Alt, 1024, false},   {13, 16, GpuFormat_BC3, 1024, false},
        {17, 16, GpuFormat_BC3Alt, 1024, false},  {21, 16, GpuFormat_BC5, 1024, false},
        {25, 8, GpuFormat_BC4, 512, false},       {0x20 | 12, 1, GpuFormat_R8, 256, false},
        {0x80 | 16, 8, GpuFormat_RGBA16, 2048, false}, {0xA0 | 1, 8, GpuFormat_BC1, 512, false},
        {3, 4, GpuFormat_None, 0, false},         {31, 4, GpuFormat_None, 0, false},
        {62, 4, GpuFormat_None, 0, false},        {127, 4, GpuFormat_None, 0, false},
        {0x20 | 64, 16, GpuFormat_RGBA32F, 4096, false},
    };
    for (const Case& c : cases) {
        const std::string name = "code " + std::to_string(c.code);
        // Format values from 32 up are the block formats here; 256 x 256 pixels are then 64 x 64
        // blocks.
        const bool blocks = c.format >= 32;
        const size_t units = blocks ? 64 * 64 : 256 * 256;
        const std::vector<uint8_t> pixels = patternBytes(units * c.hostBytes, c.code);
        const PreparedHostImage& result = prepare(pixels, c.code, 256, 256, 0, kRgbaOrder);
        EXPECT_EQ(result.layout.format, c.format) << name;
        // Nothing else in a refused layout is defined by the test, so only the absent buffer is
        // checked.
        if (c.format == GpuFormat_None) {
            EXPECT_EQ(result.buffer, nullptr) << name;
            continue;
        }
        EXPECT_EQ(result.layout.log2Width, 8) << name;
        EXPECT_EQ(result.layout.log2Height, 8) << name;
        EXPECT_EQ(result.layout.rowPitch, c.pitch) << name;
        EXPECT_EQ(result.buffer != nullptr, c.buffer) << name;
        // Only 8-bit colour carries a channel order; the other formats are expected to report 0.
        EXPECT_EQ(result.layout.channelOrder, c.format == GpuFormat_RGBA8 ? kRgbaOrder : 0u) << name;
    }
}

// The expansions: alpha 255, 0xFFFF, half 1.0 or float 1.0 after the first
// three channels, which are copied as they are.
TEST_F(HostImageTest, ExpandedFormatsGetAnOpaqueAlpha) {
    struct Case {
        uint32_t code;
        uint32_t hostBytes;
        uint32_t copied;              // bytes of the three channels
        std::vector<uint8_t> opaque;  // the alpha's bytes
    };
    // Codes 4, 20, 84 and 68 do have a fourth channel in the host's pixels, filled by the pattern,
    // and it must be replaced rather than copied. The alpha bytes are little-endian: half 1.0 is
    // 0x3C00, so 00 3C, and float 1.0 is 0x3F800000, so 00 00 80 3F.
    const Case cases[] = {
        {4, 4, 3, {0xFF}},
        {8, 3, 3, {0xFF}},
        {20, 8, 6, {0xFF, 0xFF}},
        {24, 6, 6, {0xFF, 0xFF}},
        {84, 8, 6, {0x00, 0x3C}},
        {88, 6, 6, {0x00, 0x3C}},
        {68, 16, 12, {0x00, 0x00, 0x80, 0x3F}},
        {72, 12, 12, {0x00, 0x00, 0x80, 0x3F}},
    };
    for (const Case& c : cases) {
        const std::string name = "code " + std::to_string(c.code);
        const std::vector<uint8_t> pixels = patternBytes(16 * 16 * c.hostBytes, c.code);
        const PreparedHostImage& result = prepare(pixels, c.code, 16, 16, 0, kRgbaOrder);
        ASSERT_NE(result.buffer, nullptr) << name;
        // The size of a converted texel, for example 3 + 1 = 4 bytes for code 8 or 12 + 4 = 16 for
        // code 72.
        const uint32_t texel = uint32_t(c.copied + c.opaque.size());
        // The first pixel, the one at row 1 and column 1, and the last one, so a wrong row step or
        // a conversion that stops early is caught.
        for (uint32_t pixel : {0u, 17u, 255u}) {
            // The converted rows are addressed through the layout's pitch, while the host's pixels
            // are packed without gaps.
            const uint8_t* out = result.buffer + (pixel / 16) * result.layout.rowPitch + (pixel % 16) * texel;
            const uint8_t* in = pixels.data() + pixel * c.hostBytes;
            EXPECT_EQ(std::memcmp(out, in, c.copied), 0) << name << " pixel " << pixel;
            EXPECT_EQ(std::vector<uint8_t>(out + c.copied, out + texel), c.opaque) << name << " pixel " << pixel;
        }
    }
}

// The worked cases: padding, and the channel orders of 8-bit colour on
// both engines.
TEST_F(HostImageTest, PaddingAndChannelOrdersFollowTheEnginesOrder) {
    // 300 x 200 in natural order: 512 x 256, pitch 2048, the pixels at the
    // top left and zeros elsewhere.
    const std::vector<uint8_t> rgba = patternBytes(300 * 200 * 4, 1);
    // Each side is raised to the next power of two by itself: 300 to 512 (log2 9) and 200 to 256
    // (log2 8). The pitch is 512 x 4 = 2048.
    const PreparedHostImage& padded = prepare(rgba, KorvalithPixelFormat_RGBA8, 300, 200, 0, kRgbaOrder);
    ASSERT_NE(padded.buffer, nullptr);
    EXPECT_EQ(padded.layout.log2Width, 9);
    EXPECT_EQ(padded.layout.log2Height, 8);
    EXPECT_EQ(padded.layout.rowPitch, 2048u);
    // A host row is 300 x 4 = 1200 bytes, which leaves 848 bytes of padding in the 2048-byte row.
    // Row 199 is the last one with pixels.
    for (uint32_t y : {0u, 99u, 199u}) {
        EXPECT_EQ(std::memcmp(padded.buffer + y * 2048, &rgba[y * 1200], 1200), 0) << "row " << y;
        EXPECT_EQ(std::vector<uint8_t>(padded.buffer + y * 2048 + 1200, padded.buffer + (y + 1) * 2048),
                  std::vector<uint8_t>(848, 0))
            << "row " << y;
    }
    // The 56 rows below the image, 200 to 255, must be zero as well.
    EXPECT_EQ(std::vector<uint8_t>(padded.buffer + 200 * 2048, padded.buffer + 256 * 2048),
              std::vector<uint8_t>(56 * 2048, 0));

    // 256 x 256: orders the engine keeps need nothing; others are moved.
    struct Case {
        const char* name;
        uint8_t hostOrder;
        uint32_t engineOrder;
        bool buffer;
        uint32_t layoutOrder;
        uint8_t expected[4]; // bytes of host pixel (10, 20, 30, 40)
    };
    // The order byte holds two bits for each of R, G, B and A, lowest first, naming the host byte
    // to read. 0xC6 gives 2, 1, 0, 3, so (10, 20, 30, 40) becomes (30, 20, 10, 40). 0x1B gives 3,
    // 2, 1, 0; on the B, G, R, A engine red 40, green 30, blue 20 and alpha 10 are then stored as
    // 20, 30, 40, 10. Natural order is kept on both engines, and the layout reports it.
    const Case cases[] = {
        {"natural order, natural engine", 0xE4, kRgbaOrder, false, kRgbaOrder, {10, 20, 30, 40}},
        {"order 0 means natural", 0, kRgbaOrder, false, kRgbaOrder, {10, 20, 30, 40}},
        {"B, G, R, A on the natural engine", 0xC6, kRgbaOrder, true, kRgbaOrder, {30, 20, 10, 40}},
        {"B, G, R, A on the B, G, R, A engine", 0xC6, kBgraOrder, false, kBgraOrder, {10, 20, 30, 40}},
        {"natural order on the B, G, R, A engine", 0xE4, kBgraOrder, false, kRgbaOrder, {10, 20, 30, 40}},
        {"A, B, G, R on the B, G, R, A engine", 0x1B, kBgraOrder, true, kBgraOrder, {20, 30, 40, 10}},
        {"A, B, G, R on the natural engine", 0x1B, kRgbaOrder, true, kRgbaOrder, {40, 30, 20, 10}},
    };
    // All pixels are alike, so looking at one is enough to tell which order was applied.
    std::vector<uint8_t> pixels(256 * 256 * 4);
    for (size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = 10;
        pixels[i + 1] = 20;
        pixels[i + 2] = 30;
        pixels[i + 3] = 40;
    }
    for (const Case& c : cases) {
        const PreparedHostImage& result = prepare(pixels, KorvalithPixelFormat_RGBA8, 256, 256, c.hostOrder, c.engineOrder);
        ASSERT_EQ(result.layout.format, GpuFormat_RGBA8) << c.name;
        EXPECT_EQ(result.layout.rowPitch, 1024u) << c.name;
        EXPECT_EQ(result.layout.channelOrder, c.layoutOrder) << c.name;
        ASSERT_EQ(result.buffer != nullptr, c.buffer) << c.name;
        // The last pixel is read, from the buffer or from the host's own pixels, so a conversion
        // that ended early would fail.
        const uint8_t* last = (c.buffer ? result.buffer : pixels.data()) + 255 * 1024 + 255 * 4;
        EXPECT_EQ(std::vector<uint8_t>(last, last + 4), std::vector<uint8_t>(c.expected, c.expected + 4)) << c.name;
    }

    // RGB8 always gets a buffer with alpha 255, in the engine's order; an
    // order that names a fourth byte reads 255 there, not the next pixel.
    const std::vector<uint8_t> rgb = {1, 2, 3, 4, 5, 6};
    // Both pixels have red and blue swapped for this engine: 1, 2, 3 is stored as 3, 2, 1 and then
    // alpha 255.
    const PreparedHostImage& bgra = prepare(rgb, KorvalithPixelFormat_RGB8, 2, 1, 0, kBgraOrder);
    ASSERT_NE(bgra.buffer, nullptr);
    EXPECT_EQ(bgra.layout.channelOrder, kBgraOrder);
    EXPECT_EQ(std::vector<uint8_t>(bgra.buffer, bgra.buffer + 8), (std::vector<uint8_t>{3, 2, 1, 255, 6, 5, 4, 255}));
    // 0xE7 gives 3, 1, 2, 3, so red reads the fourth byte that RGB8 does not have. It must come
    // out as 255; reading on in memory would give 4, the next pixel's red.
    const PreparedHostImage& fourth = prepare(rgb, KorvalithPixelFormat_RGB8, 2, 1, 0xE7, kRgbaOrder);
    ASSERT_NE(fourth.buffer, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(fourth.buffer, fourth.buffer + 8),
              (std::vector<uint8_t>{255, 2, 3, 255, 255, 5, 6, 255}));
}

// Block images: whole powers of two need nothing; 256 x 200 BC1 is padded
// to 256 x 256 with 50 rows of 64 blocks copied and 14 left 0; sides that
// are not multiples of 4 count their partial blocks, as the host's rows
// hold them.
TEST_F(HostImageTest, BlockImagesCopyRowsOfBlocks) {
    const std::vector<uint8_t> whole = patternBytes(64 * 64 * 8, 2);
    // 256 x 256 is already a power of two on both sides, and blocks are not reordered, so the
    // host's blocks are used in place.
    EXPECT_EQ(prepare(whole, KorvalithPixelFormat_DXT1, 256, 256, 0, kRgbaOrder).buffer, nullptr);

    const std::vector<uint8_t> blocks = patternBytes(64 * 50 * 8, 3);
    const PreparedHostImage& padded = prepare(blocks, KorvalithPixelFormat_DXT1, 256, 200, 0, kRgbaOrder);
    ASSERT_NE(padded.buffer, nullptr);
    EXPECT_EQ(padded.layout.format, GpuFormat_BC1);
    EXPECT_EQ(padded.layout.log2Height, 8);
    EXPECT_EQ(padded.layout.rowPitch, 512u);
    // The host's rows and the padded rows are both 64 x 8 = 512 bytes, so the 50 copied rows lie
    // back to back and one comparison covers them.
    EXPECT_EQ(std::memcmp(padded.buffer, blocks.data(), blocks.size()), 0);
    EXPECT_EQ(std::vector<uint8_t>(padded.buffer + blocks.size(), padded.buffer + 64 * 512),
              std::vector<uint8_t>(14 * 512, 0));

    // 250 x 198 BC3: 63 blocks a row (the last one partial) in 50 rows.
    const std::vector<uint8_t> partial = patternBytes(63 * 50 * 16, 4);
    const PreparedHostImage& rows = prepare(partial, KorvalithPixelFormat_DXT5, 250, 198, 0, kRgbaOrder);
    ASSERT_NE(rows.buffer, nullptr);
    EXPECT_EQ(rows.layout.rowPitch, 64u * 16u);
    // The first and the last block row; the last would be off by 49 x 16 bytes if the copy ignored
    // the difference in pitch.
    for (uint32_t row : {0u, 49u}) {
        EXPECT_EQ(std::memcmp(rows.buffer + row * 1024, &partial[row * 63 * 16], 63 * 16), 0) << row;
        EXPECT_EQ(std::vector<uint8_t>(rows.buffer + row * 1024 + 63 * 16, rows.buffer + (row + 1) * 1024),
                  std::vector<uint8_t>(16, 0));
    }

    // Sides below 4: one block, one row.
    const std::vector<uint8_t> tiny = patternBytes(16, 5);
    // Sides of 2 are powers of two, so no padding is needed, yet the pitch must still be one whole
    // 16-byte block.
    const PreparedHostImage& small = prepare(tiny, KorvalithPixelFormat_ATI2, 2, 2, 0, kRgbaOrder);
    EXPECT_EQ(small.layout.rowPitch, 16u);
    EXPECT_EQ(small.buffer, nullptr);
}

// Records that cannot be used give format 0 and no buffer.
TEST_F(HostImageTest, UnusableRecordsGiveNoLayout) {
    const std::vector<uint8_t> pixels = patternBytes(64 * 64 * 4, 6);
    struct Case {
        const char* name;
        bool withPixels;
        uint32_t width, height, maxLog2;
    };
    // The sides count after they are raised to a power of two: 40000 becomes 65536, log2 16, above
    // the limit of 15. In the last case 64 is log2 6, above the device limit of 5.
    const Case cases[] = {
        {"no pixels", false, 64, 64, kMaxLog2},
        {"width 0", true, 0, 64, kMaxLog2},
        {"height 0", true, 64, 0, kMaxLog2},
        {"wider than any host image", true, 40000, 1, kMaxLog2},
        {"beyond the device's sides", true, 64, 33, 5},
    };
    for (const Case& c : cases) {
        // RGB8 would otherwise always ask for a buffer, so a null buffer shows that the record was
        // refused before any conversion. The 40000-wide case names more pixels than the vector
        // holds, so it must be refused before they are read.
        const PreparedHostImage& result = prepare(c.withPixels ? pixels : std::vector<uint8_t>{},
                                                  KorvalithPixelFormat_RGB8, c.width, c.height, 0, kRgbaOrder,
                                                  c.maxLog2);
        EXPECT_EQ(result.layout.format, GpuFormat_None) << c.name;
        EXPECT_EQ(result.buffer, nullptr) << c.name;
    }
}

// The two callbacks are installed as a pair, so that while allocation is refused no pointer
// reaches a free function that does not belong to it.
void* refuseEverything(uint64_t, uint64_t) { return nullptr; }
void freeNothing(void*) {}

// A conversion buffer the host's allocator refuses: no layout, no crash.
TEST_F(HostImageTest, ARefusedBufferGivesNoLayout) {
    // RGB8 is used because it always needs a conversion buffer, so the refused allocation is sure
    // to be met.
    const std::vector<uint8_t> pixels = patternBytes(16 * 16 * 3, 7);
    korvalithContextSetCallback(context, KorvalithCallbackSlot_Malloc, reinterpret_cast<KorvalithCallbackFn>(refuseEverything));
    korvalithContextSetCallback(context, KorvalithCallbackSlot_Free, reinterpret_cast<KorvalithCallbackFn>(freeNothing));
    // The result is a local, so the fixture's prepared stays empty and TearDown has nothing to
    // free. The lambda fills the record inside the call, and the assignment passes the member
    // itself on.
    const PreparedHostImage result = prepareHostImage(
        gpu(), record = [&] {
            KorvalithInputImageDesc image{};
            KorvalithTexture_ texture{};
            texture.buffer = const_cast<uint8_t*>(pixels.data());
            std::memcpy(image.reserved0, &texture, sizeof texture);
            image.width = 16;
            image.height = 16;
            image.pixelFormat = KorvalithPixelFormat_RGB8;
            return image;
        }(), kRgbaOrder, kMaxLog2);
    // Both slots are cleared before the checks, so the fixture is torn down with the allocator it
    // was set up with.
    korvalithContextSetCallback(context, KorvalithCallbackSlot_Malloc, nullptr);
    korvalithContextSetCallback(context, KorvalithCallbackSlot_Free, nullptr);
    EXPECT_EQ(result.layout.format, GpuFormat_None);
    EXPECT_EQ(result.buffer, nullptr);
}

// JPEG data is decoded into RGBA8 of the frame's sides raised to powers of
// two (at least 16), in the engine's order; the frame's size goes back into
// the record. A stream whose end lies beyond what the host handed over is
// not read.
TEST_F(HostImageTest, JpegDataIsDecodedIntoTheEnginesOrder) {
    // Luma factors of 1 x 1 keep chroma at full resolution, so differences in how decoders enlarge
    // chroma cannot affect the comparison.
    const std::vector<uint8_t> stream =
        encodeJpeg(dropAlpha(syntheticRgba(40, 24, 9), 3), 40, 24, {.lumaH = 1, .lumaV = 1, .quality = 95});
    // The reference is the same stream decoded by libjpeg, not the source image, so the loss from
    // encoding does not count against the decoder under test.
    const DecodedJpeg oracle = decodeJpegWithLibjpeg(stream);
    ASSERT_EQ(oracle.components, 3u);
    for (const uint32_t order : {kRgbaOrder, kBgraOrder}) {
        // The record's 1 x 1 is a placeholder: the size comes from the JPEG frame, and the checks
        // below expect 40 x 24 in its place.
        const PreparedHostImage& result = prepare(stream, KorvalithPixelFormat_JpegData, 1, 1, 0, order);
        ASSERT_NE(result.buffer, nullptr);
        EXPECT_EQ(result.layout.format, GpuFormat_RGBA8);
        // 40 is raised to 64 and 24 to 32, so the pitch is 64 x 4 = 256 bytes.
        EXPECT_EQ(result.layout.log2Width, 6);
        EXPECT_EQ(result.layout.log2Height, 5);
        EXPECT_EQ(result.layout.rowPitch, 256u);
        EXPECT_EQ(result.layout.channelOrder, order);
        EXPECT_EQ(record.width, 40u);
        EXPECT_EQ(record.height, 24u);
        // Red is byte 0 or byte 2 depending on the engine's order and blue is the other one; green
        // and alpha do not move.
        const uint32_t red = order == kBgraOrder ? 2 : 0, blue = 2 - red;
        int largest = 0;
        // Only the 40 x 24 frame is compared; the padding up to 64 x 32 is not looked at.
        for (uint32_t y = 0; y < 24; ++y)
            for (uint32_t x = 0; x < 40; ++x) {
                const uint8_t* out = result.buffer + y * 256 + x * 4;
                const uint8_t* want = &oracle.pixels[(y * 40 + x) * 3];
                largest = std::max({largest, std::abs(out[red] - want[0]), std::abs(out[1] - want[1]),
                                    std::abs(out[blue] - want[2]), std::abs(out[3] - 255)});
            }
        // Decoders may round the inverse transform and the colour conversion differently, so a
        // small difference is accepted instead of equal bytes.
        EXPECT_LE(largest, 3) << "order " << order;
    }
    // The record is built by hand because prepare has no argument for the data's length.
    KorvalithTexture_ texture{};
    texture.buffer = const_cast<uint8_t*>(stream.data());
    record = KorvalithInputImageDesc{};
    std::memcpy(record.reserved0, &texture, sizeof texture);
    record.pixelFormat = KorvalithPixelFormat_JpegData;
    // One byte less than the stream holds, so its end marker is no longer complete. With the
    // length left at 0, as prepare leaves it, the same stream was decoded above.
    record.dataLength = uint32_t(stream.size() - 1);
    const PreparedHostImage cut = prepareHostImage(gpu(), record, kRgbaOrder, kMaxLog2);
    EXPECT_EQ(cut.layout.format, GpuFormat_None);
    EXPECT_EQ(cut.buffer, nullptr);
}

// Fitting a host image to the node: the pass sequence of each worked case.
TEST_F(HostImageTest, HostImagesAreFittedByOneConversionDrawAndAResizeDrawAnOctave) {
    // One row gives an image, the node it must fit, and the passes expected. The fields about the
    // conversion draw are only checked when one conversion is expected.
    struct Case {
        const char* name;
        GpuPixelFormat imageFormat;
        uint8_t imageLog2Width, imageLog2Height;
        uint32_t width, height;
        GpuPixelFormat nodeFormat;
        uint8_t nodeLog2;
        uint32_t conversions, resizes;
        uint8_t convertedLog2Width, convertedLog2Height; // of the conversion draw's target
        float scale[2];                                  // of its transform
        float weights[4];                                // its channel weights
    };
    // Grey is the plain mean of red, green and blue, with alpha left out.
    constexpr float kThird = 0.33333334f;
    // Both the conversion draw and each resize can lower a side by one octave. Colour 512 to grey
    // 128 is therefore a conversion at 256 and one resize, while grey to grey needs no conversion
    // and takes two resizes. In the padded case the scales 300 / 512 and 200 / 256 limit sampling
    // to the image's part of the texture, so the padding is not drawn.
    const Case cases[] = {
        {"300 x 200 on a 256 x 256 node: padded, one side lowered, no resize", GpuFormat_RGBA8, 9, 8, 300, 200,
         GpuFormat_RGBA8, 8, 1, 0, 8, 8, {300.0f / 512, 200.0f / 256}, {0, 0, 0, 1}},
        {"512 x 512 colour on a 128 x 128 grey node: grey at 256, one resize", GpuFormat_RGBA8, 9, 9, 512, 512,
         GpuFormat_R8, 7, 1, 1, 8, 8, {1, 1}, {kThird, kThird, kThird, 0}},
        {"512 x 512 grey on a 128 x 128 grey node: two resizes, no conversion", GpuFormat_R8, 9, 9, 512, 512,
         GpuFormat_R8, 7, 0, 2, 0, 0, {1, 1}, {0, 0, 0, 0}},
        {"an image that matches the node: one upload", GpuFormat_RGBA8, 7, 7, 128, 128, GpuFormat_RGBA8, 7, 0, 0, 0,
         0, {1, 1}, {0, 0, 0, 0}},
        {"a half-float image on a float node: one conversion", GpuFormat_R16F, 5, 5, 32, 32, GpuFormat_R32F, 5, 1, 0,
         5, 5, {1, 1}, {1, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        // The calls and draws are counted for each case, so the record of the previous case has to
        // go first.
        resetMockGpuBackend();
        PixelLayout layout{};
        layout.log2Width = c.imageLog2Width;
        layout.log2Height = c.imageLog2Height;
        layout.format = c.imageFormat;
        layout.rowPitch = textureRowPitch(c.imageFormat, c.imageLog2Width);
        layout.channelOrder = channelCountOf(c.imageFormat) == 4 ? kRgbaOrder : 0;
        // The pitch times the height in rows, 2048 << 8 bytes in the first case. The content is
        // uniform because only the sequence of passes is tested, not the pixels.
        const std::vector<uint8_t> pixels(layout.rowPitch << c.imageLog2Height, 0x40);
        const GpuTextureDesc desc{c.nodeLog2, c.nodeLog2, 2, c.nodeFormat, 0x46, 0, 0, 0};
        GpuTextureRef* result = fitHostImage(gpu(), pixels.data(), layout, c.width, c.height, desc);
        ASSERT_NE(result, nullptr) << c.name;
        EXPECT_EQ(result->texture->desc.log2Width, c.nodeLog2) << c.name;
        EXPECT_EQ(result->texture->desc.log2Height, c.nodeLog2) << c.name;
        // Only the number of channels is compared: a one-channel lease may sit in any channel of a
        // shared texture, so its mask need not be the lowest bit.
        EXPECT_EQ(std::popcount(uint32_t(result->channelMask)), std::popcount(uint32_t(fullChannelMask(channelCountOf(c.nodeFormat))))) << c.name;
        const std::vector<std::string>& calls = mockGpuBackend().calls;
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "uploadImage"), 1) << c.name;
        EXPECT_EQ(mockGpuBackend().draws.size(), c.conversions) << c.name;
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "drawCopyPass"), c.resizes) << c.name;
        // The draw count above is only an EXPECT and does not stop the test, so the size is asked
        // again before the first draw is read.
        if (c.conversions == 1 && mockGpuBackend().draws.size() == 1) {
            const MockDraw& draw = mockGpuBackend().draws[0];
            EXPECT_EQ(draw.fragment, uint32_t(BuiltinProgram_TransformedCopy)) << c.name;
            EXPECT_EQ(draw.target->desc.log2Width, c.convertedLog2Width) << c.name;
            EXPECT_EQ(draw.target->desc.log2Height, c.convertedLog2Height) << c.name;
            // The offsets come from the program's own layout, so the test keeps working if the
            // members move inside the block; it does rely on the weights being member 0 and the
            // transform member 1.
            const BuiltinProgramLayout& program = *builtinProgramLayout(draw.fragment);
            float weights[4], transform[12];
            std::memcpy(weights, draw.block.data() + program.members[0].offset, sizeof weights);
            std::memcpy(transform, draw.block.data() + program.members[1].offset, sizeof transform);
            for (uint32_t i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(weights[i], c.weights[i]) << c.name << " weight " << i;
            // The transform is read as rows of four floats, so elements 0 and 5 are the diagonal:
            // the horizontal and the vertical scale.
            EXPECT_FLOAT_EQ(transform[0], c.scale[0]) << c.name;
            EXPECT_FLOAT_EQ(transform[5], c.scale[1]) << c.name;
        }
        // Returned in each round, as no node or fixture member holds the lease.
        releaseTexture(pool(), result);
    }
}

} // namespace
} // namespace korvalith::testing
