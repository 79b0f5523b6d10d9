// The texture and buffer pools: sharing, buckets, the nearest-format search
// over both engines' capability tables, byte sizes and memory accounting.
#include "engine/gpu/gpu_memory.h"
#include "engine/gpu/gpu_texture_pool.h"
#include "tests/engine/gpu/gpu_layer_fixture.h"

#include <gtest/gtest.h>

#include <vector>

using namespace korvalith::engine;
using namespace korvalith::engine::gpu;
using namespace korvalith::testing;

namespace {

// Checks the texture and buffer pools against a mock backend, from pure size and format arithmetic
// up to leases and memory accounting. An acquire hands out channels of a pooled texture with the
// same key or creates a new one, and a release puts it back for the next acquire. Bytes move
// between a handle's use and the pooled amount as this happens. Most pool tests build their
// request here: a square, two-dimensional texture with one level, 8 x 8 unless a size is given.
GpuTextureDesc descOf(GpuPixelFormat format, uint8_t usage, uint32_t log2Size = 3) {
    GpuTextureDesc desc{};
    desc.log2Width = uint8_t(log2Size);
    desc.log2Height = uint8_t(log2Size);
    desc.dimension = 2;
    desc.format = format;
    desc.usage = usage;
    desc.mipCount = 1;
    return desc;
}

// --- Byte sizes ---

struct SizeCase {
    GpuPixelFormat format;
    // Sizes are exponents, so 3 and 2 mean 8 x 4 pixels.
    uint32_t log2Width, log2Height;
    // The pitch is the bytes of one row of pixels, or of one row of 4 x 4 blocks for the block
    // formats.
    uint64_t bytes, pitch;
};

class TextureSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(TextureSizes, CountLevelZeroOnly) {
    const SizeCase& c = GetParam();
    EXPECT_EQ(textureByteSize(c.format, c.log2Width, c.log2Height), c.bytes);
    EXPECT_EQ(textureRowPitch(c.format, c.log2Width), c.pitch);
}

// Block formats round each side up to whole blocks. BC1 at 8 x 8 is 2 x 2 blocks of 8 bytes, so 32
// bytes with a pitch of 16, and at 1 x 1 it still takes one block of 8. BC3 at 32 x 2 is 8 blocks
// of 16 bytes in a single row, so size and pitch are both 128. The unknown format 96 gives zero
// for both.
INSTANTIATE_TEST_SUITE_P(
    Formats, TextureSizes,
    ::testing::Values(SizeCase{GpuFormat_R8, 3, 2, 32, 8}, SizeCase{GpuFormat_RG8, 2, 2, 32, 8},
                      SizeCase{GpuFormat_RGBA8, 8, 8, 262144, 1024}, SizeCase{GpuFormat_R16, 0, 0, 2, 2},
                      SizeCase{GpuFormat_RGBA16, 2, 2, 128, 32}, SizeCase{GpuFormat_RG16F, 1, 3, 64, 8},
                      SizeCase{GpuFormat_RGBA16F, 4, 0, 128, 128}, SizeCase{GpuFormat_R32F, 2, 1, 32, 16},
                      SizeCase{GpuFormat_RGBA32F, 1, 1, 64, 32}, SizeCase{GpuFormat_BC1, 3, 3, 32, 16},
                      SizeCase{GpuFormat_BC1, 0, 0, 8, 8}, SizeCase{GpuFormat_BC2Alt, 2, 4, 64, 16},
                      SizeCase{GpuFormat_BC3, 5, 1, 128, 128}, SizeCase{GpuFormat_BC4, 4, 4, 128, 32},
                      SizeCase{GpuFormat_BC5, 2, 2, 16, 16}, SizeCase{GpuFormat_Block8, 2, 2, 8, 8},
                      SizeCase{96, 4, 4, 0, 0}));

// The longer side sets the full chain: 256 x 64 has exponents 8 and 6, so levels run from 256 down
// to 1, which makes 9. A count of 0 asks for the full chain, and a count beyond it is cut to 9.
TEST(TextureLevels, FullChainAndLimits) {
    GpuTextureDesc desc = descOf(GpuFormat_RGBA8, 0x02);
    desc.log2Width = 8;
    desc.log2Height = 6;
    desc.mipCount = 0;
    EXPECT_EQ(textureLevelCount(desc), 9u);
    desc.mipCount = 3;
    EXPECT_EQ(textureLevelCount(desc), 3u);
    desc.mipCount = 20;
    EXPECT_EQ(textureLevelCount(desc), 9u);
}

// --- Nearest supported format ---

struct FormatCase {
    // Picks the capability table in capsOf and also labels a failing case.
    const char* engine;
    GpuPixelFormat wanted;
    // Usage bits the format must support. Bit 0x80 asks for the exact channel count.
    uint8_t needed;
    GpuPixelFormat expected;
};

// Names other than the two engines get a made-up table, so "half only" works merely by matching
// none of the comparisons.
FormatCaps capsOf(const char* engine) {
    if (std::string(engine) == "Vulkan") return vulkanFormatCaps();
    if (std::string(engine) == "OpenGL") return openGlFormatCaps();
    // Only one-channel half float, and float when the name says so.
    FormatCaps caps{};
    // Each component type has its own run of entries, one per channel count, and the index type *
    // 4 is the one-channel entry. 0xFF sets every usage bit, so only type and channel count decide
    // these cases.
    caps.usage[ComponentType_Half * 4] = 0xFF;
    if (std::string(engine) == "half and float") caps.usage[ComponentType_Float * 4] = 0xFF;
    return caps;
}

class NearestFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(NearestFormat, FollowsTheSearchOrder) {
    const FormatCase& c = GetParam();
    EXPECT_EQ(nearestSupportedFormat(capsOf(c.engine), c.wanted, c.needed), c.expected)
        << c.engine << " format " << int(c.wanted) << " usage " << int(c.needed);
}

// The search prefers a wider channel count of the same type to another type: RG16 on OpenGL
// becomes RGBA16. It does not drop channels, so RGBA8 finds nothing where only one-channel formats
// exist. With bit 0x80 the count is fixed and only the type may change, which turns RG8 on Vulkan
// into RG16F.
INSTANTIATE_TEST_SUITE_P(
    Engines, NearestFormat,
    ::testing::Values(
        // Vulkan: only two-channel 8-bit is missing.
        FormatCase{"Vulkan", GpuFormat_R8, 0x03, GpuFormat_R8},
        FormatCase{"Vulkan", GpuFormat_RG8, 0x01, GpuFormat_RGBA8},
        FormatCase{"Vulkan", GpuFormat_RG8, 0x81, GpuFormat_RG16F}, // exact: no wider count, then half
        FormatCase{"Vulkan", GpuFormat_RG16, 0x03, GpuFormat_RG16},
        FormatCase{"Vulkan", GpuFormat_BC1, 0x02, GpuFormat_BC1},
        FormatCase{"Vulkan", GpuFormat_BC4, 0x42, GpuFormat_BC4},
        // OpenGL: one and four channels of every type.
        FormatCase{"OpenGL", GpuFormat_RG16, 0x03, GpuFormat_RGBA16},
        FormatCase{"OpenGL", GpuFormat_RG32F, 0x01, GpuFormat_RGBA32F},
        FormatCase{"OpenGL", GpuFormat_RG16, 0x83, GpuFormat_None}, // exact two channels exist in no type
        FormatCase{"OpenGL", GpuFormat_RG8, 0x81, GpuFormat_None},
        FormatCase{"OpenGL", GpuFormat_BC3, 0x01, GpuFormat_RGBA16F}, // blocks cannot be drawn into
        FormatCase{"OpenGL", GpuFormat_RGBA16F, 0x47, GpuFormat_RGBA16F},
        // 16-bit tries 16-bit, float, then half float; exact skips float.
        FormatCase{"half only", GpuFormat_R16, 0x01, GpuFormat_R16F},
        FormatCase{"half and float", GpuFormat_R16, 0x01, GpuFormat_R32F},
        FormatCase{"half and float", GpuFormat_R16, 0x81, GpuFormat_R16F},
        FormatCase{"half and float", GpuFormat_R8, 0x01, GpuFormat_R16F},
        FormatCase{"half and float", GpuFormat_RGBA8, 0x01, GpuFormat_None}));

// --- The pool ---

class TexturePoolTest : public GpuLayerTest {};

// The third argument of acquireTexture is the number of channels wanted. One-channel leases take
// the lowest free channel, so the masks run 1, 2, 4, and the fourth request needs a second
// texture.
TEST_F(TexturePoolTest, OneChannelLeasesShareAFourChannelTexture) {
    const GpuTextureDesc desc = descOf(GpuFormat_RGBA8, 0x03);
    GpuTextureRef* first = acquireTexture(pool(), desc, 1, nullptr, 0);
    GpuTextureRef* second = acquireTexture(pool(), desc, 1, nullptr, 0);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->texture, second->texture);
    EXPECT_EQ(first->channelMask, 1);
    EXPECT_EQ(second->channelMask, 2);
    EXPECT_NE(first->texture->link, nullptr); // still shareable
    GpuTextureRef* third = acquireTexture(pool(), desc, 1, nullptr, 0);
    EXPECT_EQ(third->texture, first->texture);
    EXPECT_EQ(third->channelMask, 4);
    EXPECT_EQ(first->texture->link, nullptr); // the alpha channel is never leased alone
    GpuTextureRef* fourth = acquireTexture(pool(), desc, 1, nullptr, 0);
    EXPECT_NE(fourth->texture, first->texture);
    EXPECT_EQ(mockGpuBackend().texturesCreated, 2u);
    // Three of these leases name the same texture, yet each lease is released once on its own.
    for (GpuTextureRef* lease : {first, second, third, fourth}) releaseTexture(pool(), lease);
}

TEST_F(TexturePoolTest, NeverSharesATextureOfAnAvoidedLease) {
    const GpuTextureDesc desc = descOf(GpuFormat_RGBA16F, 0x03);
    GpuTextureRef* input = acquireTexture(pool(), desc, 1, nullptr, 0);
    // The list may hold null entries, and the count passed below includes them.
    GpuTextureRef* avoid[] = {nullptr, input};
    GpuTextureRef* target = acquireTexture(pool(), desc, 1, avoid, 2);
    // The input's texture still has free channels, so only the avoid list keeps a pass from
    // drawing into the texture it reads.
    EXPECT_NE(target->texture, input->texture);
    // Without the avoid list the newest texture of the key shares first.
    GpuTextureRef* other = acquireTexture(pool(), desc, 1, nullptr, 0);
    // The target's texture was created last and so stands before the input's. Its first channel is
    // taken, which gives this lease mask 2.
    EXPECT_EQ(other->texture, target->texture);
    EXPECT_EQ(other->channelMask, 2);
    for (GpuTextureRef* lease : {input, target, other}) releaseTexture(pool(), lease);
}

TEST_F(TexturePoolTest, AReleasedTextureGoesInFrontOfOlderOnesWithItsKey) {
    const GpuTextureDesc desc = descOf(GpuFormat_RGBA8, 0x03);
    GpuTextureRef* older = acquireTexture(pool(), desc, 4, nullptr, 0);
    GpuTextureRef* newer = acquireTexture(pool(), desc, 4, nullptr, 0);
    GpuTexture* olderTexture = older->texture;
    GpuTexture* newerTexture = newer->texture;
    EXPECT_EQ(olderTexture->link, nullptr); // fully leased: out of its bucket
    releaseTexture(pool(), older);
    // The newer texture is released last and so lands in front. Among equal keys the pool then
    // works like a stack.
    releaseTexture(pool(), newer);
    GpuTextureRef* again = acquireTexture(pool(), desc, 4, nullptr, 0);
    EXPECT_EQ(again->texture, newerTexture);
    GpuTextureRef* next = acquireTexture(pool(), desc, 4, nullptr, 0);
    EXPECT_EQ(next->texture, olderTexture);
    // Both later leases came out of the pool, so the backend was asked for no third texture.
    EXPECT_EQ(mockGpuBackend().texturesCreated, 2u);
    releaseTexture(pool(), again);
    releaseTexture(pool(), next);
}

// A search can stop at the first larger key only while the bucket is sorted, so a release has to
// insert by key and not simply at the head.
TEST_F(TexturePoolTest, BucketsKeepAscendingKeys) {
    // Same size, three keys: the bucket lists them in key order.
    const GpuTextureRef* leases[] = {acquireTexture(pool(), descOf(GpuFormat_R32F, 0x03), 1, nullptr, 0),
                                     acquireTexture(pool(), descOf(GpuFormat_R8, 0x03), 1, nullptr, 0),
                                     acquireTexture(pool(), descOf(GpuFormat_RGBA16, 0x03), 1, nullptr, 0)};
    for (const GpuTextureRef* lease : leases) releaseTexture(pool(), const_cast<GpuTextureRef*>(lease));
    std::vector<uint32_t> keys;
    // The index combines the two size exponents, 16 per side. Both are 3 for an 8 x 8 texture,
    // giving bucket 51.
    for (GpuTexture* texture = pool().buckets[3 * 16 + 3]; texture != nullptr; texture = texture->next)
        keys.push_back(texture->key);
    ASSERT_EQ(keys.size(), 3u);
    // The comparison is strict because three different formats must give three different keys.
    EXPECT_LT(keys[0], keys[1]);
    EXPECT_LT(keys[1], keys[2]);
}

TEST_F(TexturePoolTest, ExactRequestsNeverShare) {
    // 0x83 is the shareable usage 0x03 plus the exact bit. Each lease takes one channel of four,
    // and the other three stay unused.
    const GpuTextureDesc desc = descOf(GpuFormat_RGBA8, 0x83);
    GpuTextureRef* first = acquireTexture(pool(), desc, 1, nullptr, 0);
    GpuTextureRef* second = acquireTexture(pool(), desc, 1, nullptr, 0);
    EXPECT_NE(first->texture, second->texture);
    releaseTexture(pool(), first);
    releaseTexture(pool(), second);
}

TEST_F(TexturePoolTest, ExclusiveLeasesAreNeverShared) {
    const GpuTextureDesc desc = descOf(GpuFormat_RGBA8, 0x03);
    // The flag is combined with the channel count in one argument. It keeps the free channels of
    // this texture from later leases although usage and key allow sharing.
    GpuTextureRef* exclusive = acquireTexture(pool(), desc, 1 | kExclusiveLease, nullptr, 0);
    GpuTextureRef* other = acquireTexture(pool(), desc, 1, nullptr, 0);
    EXPECT_NE(exclusive->texture, other->texture);
    releaseTexture(pool(), exclusive);
    releaseTexture(pool(), other);
}

TEST_F(TexturePoolTest, TwoChannelEightBitOnVulkanLeasesTwoChannelsOfFour) {
    GpuTextureDesc desc = descOf(GpuFormat_RG8, 0x01);
    // The format is resolved before the acquire, and the lease still asks for the two channels of
    // the original format. It gets mask 3, the two lowest channels of the RGBA8 texture.
    desc.format = nearestSupportedFormat(backend().caps, desc.format, desc.usage);
    ASSERT_EQ(desc.format, GpuFormat_RGBA8);
    GpuTextureRef* lease = acquireTexture(pool(), desc, 2, nullptr, 0);
    EXPECT_EQ(lease->channelMask, 3);
    EXPECT_EQ(lease->texture->desc.format, GpuFormat_RGBA8);
    releaseTexture(pool(), lease);
}

// Both requests must be refused before a device texture is made, so the created count stays at 0.
TEST_F(TexturePoolTest, RefusesFormatZeroAndEmptyLeases) {
    EXPECT_EQ(acquireTexture(pool(), descOf(GpuFormat_None, 0x03), 1, nullptr, 0), nullptr);
    EXPECT_EQ(acquireTexture(pool(), descOf(GpuFormat_R8, 0x03), 0, nullptr, 0), nullptr);
    EXPECT_EQ(mockGpuBackend().texturesCreated, 0u);
}

// Widening adds usages to a request so that one texture can serve more of them later, and it keeps
// the bits asked for. RGBA8 with 0x01 grows to 0x7B, while RG8, which Vulkan does not support
// here, has nothing to add and stays at 0x02.
TEST_F(TexturePoolTest, VulkanWidensByCapabilityOpenGlByItsRule) {
    struct Case {
        GpuPixelFormat format;
        uint8_t usage, vulkan;
    };
    const Case cases[] = {{GpuFormat_RGBA8, 0x01, 0x7B}, {GpuFormat_RGBA8, 0x08, 0x08},
                          {GpuFormat_BC1, 0x02, 0x5A}, {GpuFormat_RG8, 0x02, 0x02}};
    for (const Case& c : cases) EXPECT_EQ(widenedUsage(backend(), descOf(c.format, c.usage)), c.vulkan);
}

// Follows 256 bytes through the two counters: in use while leased, pooled after the release, in
// use again on reuse. They leave both counters only when the trim destroys the texture.
TEST_F(TexturePoolTest, NewDeviceBytesAreChargedAndPooledOnRelease) {
    const GpuTextureDesc desc = descOf(GpuFormat_RGBA8, 0x42); // 8 x 8 x 4 = 256 bytes
    GpuTextureRef* lease = acquireTexture(pool(), desc, 4, nullptr, 0);
    EXPECT_EQ(budget().use[BudgetPool_Gpu], 256u);
    EXPECT_EQ(pooled(BudgetPool_Gpu), 0u);
    releaseTexture(pool(), lease);
    EXPECT_EQ(budget().use[BudgetPool_Gpu], 0u);
    EXPECT_EQ(pooled(BudgetPool_Gpu), 256u);
    lease = acquireTexture(pool(), desc, 4, nullptr, 0);
    EXPECT_EQ(budget().use[BudgetPool_Gpu], 256u);
    EXPECT_EQ(pooled(BudgetPool_Gpu), 0u);
    releaseTexture(pool(), lease);
    trimPooledTextures(pool());
    EXPECT_EQ(pooled(BudgetPool_Gpu), 0u);
    EXPECT_EQ(mockGpuBackend().texturesDestroyed, 1u);
    EXPECT_EQ(budget().use[BudgetPool_Cpu], 0u);
}

// Accounting goes by whole textures. The first lease brings the full 256 bytes into use, a lease
// on a further channel adds nothing, and only the last release moves the bytes to the pooled
// amount.
TEST_F(TexturePoolTest, SharedChannelsMoveNoMemory) {
    const GpuTextureDesc desc = descOf(GpuFormat_RGBA8, 0x42);
    GpuTextureRef* first = acquireTexture(pool(), desc, 1, nullptr, 0);
    GpuTextureRef* second = acquireTexture(pool(), desc, 1, nullptr, 0);
    EXPECT_EQ(budget().use[BudgetPool_Gpu], 256u);
    releaseTexture(pool(), first);
    EXPECT_EQ(pooled(BudgetPool_Gpu), 0u); // still leased by the second
    releaseTexture(pool(), second);
    EXPECT_EQ(pooled(BudgetPool_Gpu), 256u);
}

// The 64 bytes of an 8 x 8 R8 texture count against the CPU pool here. Release destroys the
// texture at once, so the bytes never show up as pooled.
TEST_F(TexturePoolTest, CpuTexturesAreDestroyedAtReleaseOnVulkan) {
    GpuTextureRef* lease = acquireTexture(pool(), descOf(GpuFormat_R8, 0x18), 1, nullptr, 0);
    EXPECT_EQ(budget().use[BudgetPool_Cpu], 64u);
    releaseTexture(pool(), lease);
    EXPECT_EQ(mockGpuBackend().texturesDestroyed, 1u);
    EXPECT_EQ(budget().use[BudgetPool_Cpu], 0u);
    EXPECT_EQ(pooled(BudgetPool_Cpu), 0u);
}

// A handle may give back more than it is counted as using. Its use drops from 100 to 0 instead of
// going below, while the pooled amount still grows by the full 300. Removing 1000 from those 300
// likewise ends at 0.
TEST_F(TexturePoolTest, ChargingMoreThanTheHandleUsesStopsAtZero) {
    budget().use[BudgetPool_Gpu] = 100;
    chargeMemory(backend(), 300, BudgetPool_Gpu);
    EXPECT_EQ(budget().use[BudgetPool_Gpu], 0u);
    EXPECT_EQ(pooled(BudgetPool_Gpu), 300u);
    uncountMemory(backend(), 1000, BudgetPool_Gpu);
    EXPECT_EQ(pooled(BudgetPool_Gpu), 0u);
}

// When creation fails halfway, the bytes already counted must be taken back and no record may stay
// in a bucket, where a later acquire would find it.
TEST_F(TexturePoolTest, AFailedTextureObjectLeavesNothingBehind) {
    mockGpuBackend().failTextureObjects = true;
    EXPECT_EQ(acquireTexture(pool(), descOf(GpuFormat_RGBA8, 0x42), 4, nullptr, 0), nullptr);
    EXPECT_EQ(budget().use[BudgetPool_Gpu], 0u);
    EXPECT_EQ(pooled(BudgetPool_Gpu), 0u);
    for (GpuTexture* bucket : pool().buckets) EXPECT_EQ(bucket, nullptr);
}

// Stands in for the caller's allocator and refuses each request.
void* failingMalloc(uint64_t, uint64_t) { return nullptr; }

TEST_F(TexturePoolTest, AnExhaustedRecordPoolYieldsNoLease) {
    context->callbacks.set(KorvalithCallbackSlot_Malloc, reinterpret_cast<KorvalithCallbackFn>(&failingMalloc));
    EXPECT_EQ(acquireTexture(pool(), descOf(GpuFormat_RGBA8, 0x42), 4, nullptr, 0), nullptr);
    EXPECT_EQ(acquireGpuBuffer(gpu().buffers, 16, 4, 0), nullptr);
    // The callback is taken out again before the fixture tears down, so that only the two acquires
    // above meet the failing allocator.
    context->callbacks.set(KorvalithCallbackSlot_Malloc, nullptr);
    // The record is obtained before the backend is asked for a texture, so a failed allocation
    // leaves no device object to clean up.
    EXPECT_EQ(mockGpuBackend().texturesCreated, 0u);
    EXPECT_EQ(budget().use[BudgetPool_Gpu], 0u);
}

// Runs the same pool under the OpenGL rules, which differ in how usage is widened and in what
// happens at release.
class OpenGlTexturePoolTest : public GpuLayerTest {
protected:
    void chooseRules() override { useOpenGlRules(); }
};

TEST_F(OpenGlTexturePoolTest, WidensByItsRule) {
    struct Case {
        GpuPixelFormat format;
        uint8_t usage, widened;
    };
    // The added bits depend on the request: 0x04 becomes 0x46, 0x08 becomes 0x18 and 0x01 becomes
    // 0x21. RG8 is again left as it was.
    const Case cases[] = {{GpuFormat_RGBA8, 0x04, 0x46}, {GpuFormat_RGBA8, 0x08, 0x18},
                          {GpuFormat_RGBA8, 0x01, 0x21}, {GpuFormat_RG8, 0x03, 0x03},
                          {GpuFormat_BC1, 0x03, 0x43}};
    for (const Case& c : cases)
        EXPECT_EQ(widenedUsage(backend(), descOf(c.format, c.usage)), c.widened) << int(c.usage);
}

// Unlike under the Vulkan rules, the CPU texture survives its release: its 64 bytes become pooled,
// and the next request with the same key gets the same object.
TEST_F(OpenGlTexturePoolTest, ReleaseKeepsCpuTexturesPooled) {
    GpuTextureRef* lease = acquireTexture(pool(), descOf(GpuFormat_R8, 0x08), 1, nullptr, 0);
    GpuTexture* texture = lease->texture;
    releaseTexture(pool(), lease);
    EXPECT_EQ(mockGpuBackend().texturesDestroyed, 0u);
    EXPECT_EQ(pooled(BudgetPool_Cpu), 64u);
    GpuTextureRef* again = acquireTexture(pool(), descOf(GpuFormat_R8, 0x08), 1, nullptr, 0);
    EXPECT_EQ(again->texture, texture);
    releaseTexture(pool(), again);
}

TEST_F(OpenGlTexturePoolTest, BucketsEveryShareableNewTexture) {
    // Usage 0x08 is not poolable by the Vulkan rule; here it is shared.
    GpuTextureRef* first = acquireTexture(pool(), descOf(GpuFormat_RGBA8, 0x08), 1, nullptr, 0);
    GpuTextureRef* second = acquireTexture(pool(), descOf(GpuFormat_RGBA8, 0x08), 1, nullptr, 0);
    EXPECT_EQ(first->texture, second->texture);
    releaseTexture(pool(), first);
    releaseTexture(pool(), second);
}

// --- Buffers ---

struct BufferCase {
    // The bytes asked for are stride times count. The class is a power-of-two exponent, and the
    // capacity is what the buffer really holds.
    uint32_t stride, count;
    uint32_t sizeClass, capacity;
};

// GpuLayerTest already is a test class, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class BufferPoolTest : public GpuLayerTest, public ::testing::WithParamInterface<BufferCase> {};

TEST_P(BufferPoolTest, SizeClassAndCapacity) {
    const BufferCase& c = GetParam();
    EXPECT_EQ(bufferSizeClass(uint64_t(c.stride) * c.count), c.sizeClass);
    GpuBuffer* buffer = acquireGpuBuffer(gpu().buffers, c.stride, c.count, 0);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->capacity, c.capacity);
    // The budget is charged with the capacity and not the request, so 400 bytes cost 512.
    EXPECT_EQ(budget().use[BudgetPool_Gpu], c.capacity);
    releaseGpuBuffer(gpu().buffers, *buffer);
    EXPECT_EQ(pooled(BudgetPool_Gpu), c.capacity);
    EXPECT_EQ(budget().use[BudgetPool_Gpu], 0u);
}

// A size just above a power of two keeps its class and its exact size: 300 bytes are class 8 with
// capacity 300. A size nearer the next power moves up and gets that power in full: 400 bytes
// become class 9 with 512, and 3100 become class 12 with 4096.
INSTANTIATE_TEST_SUITE_P(Classes, BufferPoolTest,
                         ::testing::Values(BufferCase{30, 10, 8, 300}, BufferCase{40, 10, 9, 512},
                                           BufferCase{3000, 1, 11, 3000}, BufferCase{31, 100, 12, 4096},
                                           BufferCase{1, 1, 0, 1}));

class BufferReuseTest : public GpuLayerTest {};

TEST_F(BufferReuseTest, ReusesByClassAndKindAndDestroysAtTrim) {
    GpuBuffer* first = acquireGpuBuffer(gpu().buffers, 48, 10, 0);
    releaseGpuBuffer(gpu().buffers, *first);
    // A smaller request of the same class and kind takes the released buffer rather than a new
    // one.
    EXPECT_EQ(acquireGpuBuffer(gpu().buffers, 48, 9, 0), first); // 432 bytes fit 480, class 8
    releaseGpuBuffer(gpu().buffers, *first);
    GpuBuffer* otherKind = acquireGpuBuffer(gpu().buffers, 48, 10, 1);
    // The first buffer is free and large enough at this point, but a buffer is reused only for its
    // own kind.
    EXPECT_NE(otherKind, first);
    releaseGpuBuffer(gpu().buffers, *otherKind);
    // A stride of 0 makes an empty buffer, which is refused without reaching the backend.
    EXPECT_EQ(acquireGpuBuffer(gpu().buffers, 0, 10, 0), nullptr);
    EXPECT_EQ(mockGpuBackend().buffersCreated, 2u);
    destroyPooledBuffers(gpu().buffers);
    EXPECT_EQ(mockGpuBackend().buffersDestroyed, 2u);
    EXPECT_EQ(pooled(BudgetPool_Gpu), 0u);
}

} // namespace
