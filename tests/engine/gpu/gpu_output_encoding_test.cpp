// Output encoding over the mock backend: formats, channel orders of both
// engines, level buffers, the 2x2 mip rule, and the passes of the block
// formats.
#include "engine/core/backend_hooks.h"
#include "engine/gpu/gpu_output_encoding.h"
#include "engine/gpu/gpu_texture_pool.h"
#include "tests/engine/gpu/gpu_layer_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace korvalith::engine;
using namespace korvalith::engine::gpu;
using namespace korvalith::testing;

namespace {

// Host output buffers, by level; level `failAt` gets none.
struct OutputHost {
    // The default lies above every level these tests reach, so each level gets a buffer unless a
    // test lowers it.
    uint32_t failAt = 99;
    // The fixture owns these buffers and frees them in TearDown. A test that resets outputHost
    // earlier must free them first or they leak.
    std::vector<void*> buffers;
    std::vector<uint64_t> sizes;
} outputHost;

// The callback has no use for its handle, so it leaves its record in the global outputHost, in the
// order of the calls. From level failAt on it returns null and records nothing.
void* onOutputMalloc(KorvalithHandle_*, uint64_t, uint32_t, uint32_t level, uint64_t*, uint64_t bytes, uint64_t) {
    if (level >= outputHost.failAt) return nullptr;
    void* buffer = std::calloc(1, bytes);
    outputHost.buffers.push_back(buffer);
    outputHost.sizes.push_back(bytes);
    return buffer;
}

// The pixel format sits above four low bits that hold the level count, so levels must stay below
// 16. Format 12 with one level gives 0xC1; a count of 0 asks for the whole chain.
uint32_t requestOf(uint32_t pixelFormat, uint32_t levels = 1) { return pixelFormat << 4 | levels; }

class OutputEncodingTest : public GpuLayerTest {
protected:
    // outputHost is global and outlives a test, so it starts afresh here. TearDown has already
    // freed the buffers of the test before.
    void SetUp() override {
        GpuLayerTest::SetUp();
        outputHost = OutputHost{};
    }

    // Each buffer goes back the way it came: host buffers came from calloc, the engine's block
    // goes through hostFree. This runs before the base TearDown because it still needs the context
    // and the pool.
    void TearDown() override {
        for (void* buffer : outputHost.buffers) std::free(buffer);
        if (texture.buffer != nullptr) hostFree(*context, texture.buffer);
        if (lease != nullptr) releaseTexture(pool(), lease);
        GpuLayerTest::TearDown();
    }

    // A node result of the format and log2 size whose texels the test writes.
    uint8_t* makeResult(GpuPixelFormat format, uint32_t log2Size) {
        GpuTextureDesc desc{uint8_t(log2Size), uint8_t(log2Size), 2, format, 0x42, 1, 0, 0};
        // The fixture keeps one lease. A second call in the same test would overwrite it, and the
        // first would not be given back.
        lease = acquireTexture(pool(), desc, channelCountOf(format), nullptr, 0);
        return static_cast<MockTexture*>(lease->texture)->storage;
    }

    // Encodes the held lease into the fixture's one texture record. A test that encodes again
    // after getting an engine block must free that block first, since TearDown frees just the last
    // one.
    bool encode(uint32_t request) {
        return encodeOutput(*handle, korvalith::engine::gpu::resultOf(lease), texture, 0, request, nullptr);
    }

    GpuTextureRef* lease = nullptr;
    KorvalithTexture_ texture{};
};

TEST_F(OutputEncodingTest, FormatTable) {
    struct Case {
        uint32_t code;
        GpuPixelFormat format;
        bool srgb;
    };
    // Code 40 is 8 with the 0x20 bit set, so its row must match that of 8.
    const Case cases[] = {{0, GpuFormat_RGBA8, true},     {1, GpuFormat_BC1, true},      {9, GpuFormat_BC2Alt, true},
                          {17, GpuFormat_BC3Alt, true},   {21, GpuFormat_BC5, false},    {25, GpuFormat_BC4, false},
                          {12, GpuFormat_R8, false},      {24, GpuFormat_RGBA16, false}, {28, GpuFormat_R16, false},
                          {68, GpuFormat_RGBA32F, false}, {76, GpuFormat_R32F, false},  {84, GpuFormat_RGBA16F, false},
                          {92, GpuFormat_R16F, false},    {8, GpuFormat_RGBA8, true},    {40, GpuFormat_RGBA8, true}};
    for (const Case& c : cases) {
        const OutputFormat format = outputFormatOf(requestOf(c.code));
        EXPECT_EQ(format.format, c.format) << c.code;
        // The lookup merely reports whether an sRGB form exists; turning the request down is left
        // to the encoder, as RefusedRequestsProduceNothing checks.
        EXPECT_EQ(format.srgbAllowed, c.srgb) << c.code;
    }
    EXPECT_EQ(outputFormatOf(requestOf(12 | 0x20)).format, GpuFormat_R8); // the sRGB bit is not part of the code
}

TEST_F(OutputEncodingTest, EightBitColourIntoOneEngineBlock) {
    uint8_t* texels = makeResult(GpuFormat_RGBA8, 1);
    for (uint32_t i = 0; i < 4; ++i) std::memcpy(texels + 4 * i, "\xFF\x00\x00\xFF", 4);
    ASSERT_TRUE(encode(requestOf(KorvalithPixelFormat_RGBA8)));
    ASSERT_NE(texture.buffer, nullptr);
    EXPECT_EQ(texture.width, 2);
    EXPECT_EQ(texture.height, 2);
    EXPECT_EQ(texture.mipCount, 1);
    EXPECT_EQ(texture.channelOrder, 0xE4);
    EXPECT_EQ(std::memcmp(texture.buffer, "\xFF\x00\x00\xFF", 4), 0);
}

TEST_F(OutputEncodingTest, MipLevelsFollowTheTwoByTwoRule) {
    uint8_t* texels = makeResult(GpuFormat_R8, 2);
    // Four rows of four texels. The 2x2 boxes are {1, 2, 2, 2}, {10, 20, 30, 40}, {0, 0, 0, 1} and
    // {255, 255, 255, 254}, which reduce to 2, 25, 0 and 255. Without the + 1 the first and last
    // would be 1 and 254.
    const uint8_t values[16] = {1, 2, 10, 20, 2, 2, 30, 40, 0, 0, 255, 255, 0, 1, 255, 254};
    std::memcpy(texels, values, 16);
    ASSERT_TRUE(encode(requestOf(KorvalithPixelFormat_L8, 0)));
    ASSERT_EQ(texture.mipCount, 3);
    EXPECT_EQ(texture.channelOrder, 0xE4); // the Vulkan engine's for every uncompressed output
    const auto* out = static_cast<const uint8_t*>(texture.buffer);
    EXPECT_EQ(std::memcmp(out, values, 16), 0);
    // (a + b + c + d + 1) >> 2 for each 2x2 box, then again.
    const uint8_t level1[4] = {(1 + 2 + 2 + 2 + 1) >> 2, (10 + 20 + 30 + 40 + 1) >> 2, (0 + 0 + 0 + 1 + 1) >> 2,
                               (255 + 255 + 255 + 254 + 1) >> 2};
    // Levels follow one another without gaps: level 0 takes bytes 0 to 15, level 1 bytes 16 to 19,
    // level 2 byte 20.
    EXPECT_EQ(std::memcmp(out + 16, level1, 4), 0);
    // 2 + 25 + 0 + 255 + 1 is 283, which gives 70. Rounding with + 2 would give 71, so this texel
    // tells the two rules apart.
    EXPECT_EQ(out[20], (level1[0] + level1[1] + level1[2] + level1[3] + 1) >> 2);
}

TEST_F(OutputEncodingTest, HostBuffersWhileTheHostGivesThem) {
    // The slot holds a generic function pointer, so the compiler cannot check the signature;
    // onOutputMalloc must keep the parameters the engine calls it with.
    context->callbacks.set(KorvalithCallbackSlot_OutputMalloc, reinterpret_cast<KorvalithCallbackFn>(&onOutputMalloc));
    makeResult(GpuFormat_RGBA16, 3);
    ASSERT_TRUE(encode(requestOf(KorvalithPixelFormat_RGBA16, 0)));
    // The levels live in the host's buffers, so there is no engine block for the record to point
    // to.
    EXPECT_EQ(texture.buffer, nullptr);
    EXPECT_EQ(texture.mipCount, 4);
    EXPECT_EQ(texture.channelOrder, 0xE4);
    // Eight bytes a texel: 8 x 8 gives 512, then 128, 32 and 8 for the single texel of the last
    // level.
    EXPECT_EQ(outputHost.sizes, (std::vector<uint64_t>{512, 128, 32, 8}));

    // A host that stops after level 0 ends the chain there; nothing is lost.
    for (void* buffer : outputHost.buffers) std::free(buffer);
    // Drops the pointers just freed, which TearDown would otherwise free again.
    outputHost = OutputHost{};
    outputHost.failAt = 1;
    ASSERT_TRUE(encode(requestOf(KorvalithPixelFormat_RGBA16, 0)));
    EXPECT_EQ(texture.buffer, nullptr);
    // Running out of host buffers after the first level shortens the chain but does not fail the
    // call.
    EXPECT_EQ(texture.mipCount, 1);
    EXPECT_EQ(outputHost.buffers.size(), 1u);
}

TEST_F(OutputEncodingTest, RefusedRequestsProduceNothing) {
    makeResult(GpuFormat_RGBA8, 2);
    EXPECT_FALSE(encode(requestOf(KorvalithPixelFormat_L8 | KorvalithPixelFormat_SrgbBit)));
    EXPECT_FALSE(encode(requestOf(KorvalithPixelFormat_ATI1 | KorvalithPixelFormat_SrgbBit)));
    EXPECT_FALSE(encode(requestOf(KorvalithPixelFormat_ATI2 | KorvalithPixelFormat_SrgbBit)));
    EXPECT_EQ(texture.buffer, nullptr);
    EXPECT_FALSE(encodeOutput(*handle, nullptr, texture, 0, requestOf(0), nullptr));
    // The encoder says why: 35 for an sRGB form the format lacks, 1 for no
    // result; the record stays unset.
    for (uint32_t code : {KorvalithPixelFormat_L8, KorvalithPixelFormat_ATI1, KorvalithPixelFormat_RGBA16F})
        EXPECT_EQ(encodeLeaseOutput(gpu(), *handle, lease, texture, 0, requestOf(code | KorvalithPixelFormat_SrgbBit)),
                  KorvalithErrorCode_NoSrgbForm)
            << code;
    EXPECT_EQ(encodeLeaseOutput(gpu(), *handle, nullptr, texture, 0, requestOf(0)), KorvalithErrorCode(1));
    EXPECT_EQ(texture.buffer, nullptr);
    EXPECT_EQ(texture.pixelFormat, 0);
    // The accepted request comes last because it fills in the record that the checks above expect
    // to be unset.
    ASSERT_TRUE(encode(requestOf(KorvalithPixelFormat_RGBA8 | KorvalithPixelFormat_SrgbBit)));
    // The RGBA8 code adds no bits of its own, so the record holds the sRGB bit alone.
    EXPECT_EQ(texture.pixelFormat, KorvalithPixelFormat_SrgbBit);
}

TEST_F(OutputEncodingTest, AnotherChannelCountIsCopiedFirst) {
    makeResult(GpuFormat_R8, 2);
    ASSERT_TRUE(encode(requestOf(KorvalithPixelFormat_RGBA8)));
    const std::vector<std::string>& calls = mockGpuBackend().calls;
    EXPECT_NE(std::find(calls.begin(), calls.end(), "drawCopyPass"), calls.end());
    // One texture is the result itself, the other the four-channel target of the copy.
    EXPECT_EQ(mockGpuBackend().texturesCreated, 2u);
}

// Each block format draws its passes over the block grid, then the packing
// pass into a target of one texel per 4 bytes of block data; every texture
// the encoder took is given back.
TEST_F(OutputEncodingTest, BlockFormatsDrawTheirPassesThenPack) {
    struct Case {
        uint32_t pixelFormat;
        std::vector<uint32_t> programs;
        uint32_t packedLog2Width;
        float outw, in1offs;
    };
    // The 64 x 64 result has 16 x 16 blocks. A block of 8 bytes packs into 2 texels, so the target
    // is 32 wide (log2 5); one of 16 bytes packs into 4, so it is 64 wide (log2 6). The height
    // stays 16 (log2 4).
    const Case cases[] = {{KorvalithPixelFormat_DXT1, {58, 59, 63}, 5, 8.0f, 0.0f},
                          {KorvalithPixelFormat_DXT3, {58, 59, 62, 63}, 6, 16.0f, 0.03125f},
                          {KorvalithPixelFormat_DXT2, {58, 59, 62, 63}, 6, 16.0f, 0.03125f},
                          {KorvalithPixelFormat_DXT5, {58, 59, 60, 61, 63}, 6, 16.0f, 0.0f},
                          {KorvalithPixelFormat_ATI1, {60, 61, 63}, 5, 8.0f, 0.0f},
                          {KorvalithPixelFormat_ATI2, {60, 61, 60, 61, 63}, 6, 16.0f, 0.0f}};
    makeResult(GpuFormat_RGBA8, 6);
    for (const Case& c : cases) {
        // The backend gathers draws across calls, so the list is emptied for each case to see its
        // own passes.
        mockGpuBackend().draws.clear();
        ASSERT_TRUE(encode(requestOf(c.pixelFormat))) << c.pixelFormat;
        EXPECT_EQ(texture.channelOrder, 0) << c.pixelFormat;
        EXPECT_EQ(texture.pixelFormat, c.pixelFormat);
        std::vector<uint32_t> programs;
        for (const MockDraw& draw : mockGpuBackend().draws) programs.push_back(draw.fragment);
        EXPECT_EQ(programs, c.programs) << c.pixelFormat;
        const MockDraw& packing = mockGpuBackend().draws.back();
        EXPECT_EQ(packing.target->desc.log2Width, c.packedLog2Width) << c.pixelFormat;
        EXPECT_EQ(packing.target->desc.log2Height, 4) << c.pixelFormat;
        // Stops before the copy below could read past the end of a shorter block.
        ASSERT_GE(packing.block.size(), 8u);
        float members[2];
        std::memcpy(members, packing.block.data(), sizeof members);
        EXPECT_FLOAT_EQ(members[0], c.outw) << c.pixelFormat;
        EXPECT_FLOAT_EQ(members[1], c.in1offs) << c.pixelFormat;
        // Walks every texture in the pool's buckets. The result's own texture is left out because
        // the fixture still holds its lease.
        for (const GpuTexture* bucket : pool().buckets)
            for (const GpuTexture* t = bucket; t != nullptr; t = t->next)
                if (t != lease->texture) {
                    EXPECT_EQ(t->leases, nullptr) << c.pixelFormat;
                }
        // The next case encodes into the same record, so this block is freed now. Clearing the
        // record also keeps TearDown from freeing it twice.
        hostFree(*context, texture.buffer);
        texture = {};
    }
}

// An encoder pass without a texture leaves blocks unwritten: the output
// fails and no engine block is handed over.
TEST_F(OutputEncodingTest, ABlockOutputWithoutItsPassesFails) {
    makeResult(GpuFormat_RGBA8, 4);
    mockGpuBackend().failTextureObjects = true;
    EXPECT_FALSE(encode(requestOf(KorvalithPixelFormat_DXT1)));
    EXPECT_FALSE(encode(requestOf(KorvalithPixelFormat_DXT5, 0)));
    EXPECT_EQ(texture.buffer, nullptr);
    mockGpuBackend().failTextureObjects = false;
    // The same request now succeeds on the same lease, so the failed attempts left the result
    // usable.
    EXPECT_TRUE(encode(requestOf(KorvalithPixelFormat_DXT5, 0)));
    // Sides 16, 8, 4, 2 and 1: the chain goes on below the size of a 4 x 4 block.
    EXPECT_EQ(texture.mipCount, 5);
}

// A request for all levels of a 256 x 64 result gives 9 block levels.
TEST_F(OutputEncodingTest, AllLevelsOfAWideBlockOutput) {
    // makeResult gives square results, so this one is leased by hand. Storing it in the fixture's
    // lease lets encode use it and TearDown give it back.
    GpuTextureDesc desc{8, 6, 2, GpuFormat_RGBA8, 0x42, 1, 0, 0};
    lease = acquireTexture(pool(), desc, 4, nullptr, 0);
    ASSERT_TRUE(encode(requestOf(KorvalithPixelFormat_DXT1, 0)));
    // The longer side decides: 256 halves to 1 in 8 steps, which makes 9 levels, while 64 is down
    // to 1 after 6.
    EXPECT_EQ(texture.mipCount, 9);
    EXPECT_EQ(texture.width, 256);
    EXPECT_EQ(texture.height, 64);
}

class OpenGlOutputEncodingTest : public OutputEncodingTest {
protected:
    void chooseRules() override { useOpenGlRules(); }
};

// The OpenGL engine keeps 8-bit colour as B, G, R, A and says so.
TEST_F(OpenGlOutputEncodingTest, EightBitColourCarriesOrder198) {
    uint8_t* texels = makeResult(GpuFormat_RGBA8, 1);
    for (uint32_t i = 0; i < 4; ++i) std::memcpy(texels + 4 * i, "\x00\x00\xFF\xFF", 4); // red, as B, G, R, A
    ASSERT_TRUE(encode(requestOf(KorvalithPixelFormat_RGBA8)));
    // 198 is 0xC6; read two bits at a time from the lowest, it gives 2, 1, 0, 3, which is the B,
    // G, R, A order.
    EXPECT_EQ(texture.channelOrder, 198);
    // The bytes come out as they were stored: the encoder reports the order and does not swap the
    // channels.
    EXPECT_EQ(std::memcmp(texture.buffer, "\x00\x00\xFF\xFF", 4), 0);
}

TEST_F(OpenGlOutputEncodingTest, WiderColourCarriesOrder228) {
    makeResult(GpuFormat_RGBA32F, 1);
    ASSERT_TRUE(encode(requestOf(KorvalithPixelFormat_RGBA32F)));
    // 228 is 0xE4, the same order the Vulkan tests above expect.
    EXPECT_EQ(texture.channelOrder, 228);
}

// One channel: 0 on OpenGL, where the Vulkan engine says 0xE4.
TEST_F(OpenGlOutputEncodingTest, OneChannelCarriesOrder0) {
    makeResult(GpuFormat_R16, 1);
    ASSERT_TRUE(encode(requestOf(KorvalithPixelFormat_L16)));
    EXPECT_EQ(texture.channelOrder, 0);
}

} // namespace
