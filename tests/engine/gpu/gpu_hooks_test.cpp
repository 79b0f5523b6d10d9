// The GPU bodies of the core's hooks over the mock backend: the node
// dispatcher's size clamp, results handed to the host cache and back,
// trimming, idle waits and context release with and without a device.
#include "engine/core/backend_hooks.h"
#include "engine/core/compute_job.h"
#include "engine/core/node_eval.h"
#include "engine/gpu/gpu_texture_pool.h"
#include "tests/engine/gpu/gpu_layer_fixture.h"
#include "tests/support/recording_host_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

using namespace korvalith::engine;
using namespace korvalith::engine::gpu;
using namespace korvalith::testing;
namespace binary = korvalith::binary;

namespace {

// Installed in the Malloc slot by EvictionNeedsACacheAndMemory, so that each request for host
// memory fails until the slot is cleared again.
void* failingMalloc(uint64_t, uint64_t) { return nullptr; }

class GpuHooksTest : public GpuLayerTest {
protected:
    void SetUp() override {
        GpuLayerTest::SetUp();
        hostCache.clear();
        cacheOperations.clear();
        // The graph borrows the fixture's own array, so index 1 passed to evaluateNode is nodes[1]
        // here; the count has to stay equal to the array's length.
        handle->graph.nodes = nodes;
        handle->graph.nodeCount = 4;
        job.handle = handle.get();
    }

    void TearDown() override {
        // Runs before the base fixture goes down, so a test may leave a lease in nodes and need
        // not return it itself.
        for (NodeState& state : nodes) releaseNodeResult(*handle, state);
        GpuLayerTest::TearDown();
    }

    // A root frame of node 1 with the given kind and size.
    NodeEvalFrame& frameOf(uint32_t kind, uint8_t sizeLog2) {
        // The one frame is reused by successive calls, so it is cleared first and nothing of an
        // earlier kind stays in it.
        std::memset(static_cast<void*>(&frame), 0, sizeof(frame));
        frame.node = 1;
        frame.singleLevel = 1;
        // params points into this very frame, which is why a reference is handed out: a copy would
        // still point at the member's block.
        frame.params = &frame.paramsBlock;
        frame.paramsBlock.kind = uint8_t(kind);
        frame.paramsBlock.sizeLog2 = sizeLog2;
        return frame;
    }

    GpuTextureRef* leaseOfFormat(GpuPixelFormat format, uint32_t channels) {
        GpuTextureDesc desc{2, 1, 2, format, 0x42, 1, 0, 0}; // 4 x 2
        return acquireTexture(pool(), desc, channels, nullptr, 0);
    }

    NodeState nodes[4]{};
    ComputeJob job{};
    NodeEvalFrame frame{};
};

TEST_F(GpuHooksTest, NodeSizesAreClampedToTheDeviceAndWrittenBack) {
    mockGpuBackend().maxLog2Size = 13;
    // The byte holds two log2 sides, 14 in the high nibble and 5 in the low one. With a limit of
    // 13 only the high one is lowered, so 0xE5 becomes 0xD5.
    NodeEvalFrame& node = frameOf(binary::FilterKind_UniformColor, 0xE5);
    evaluateNode(job, node, 1);
    EXPECT_EQ(node.params->sizeLog2, 0xD5);
}

TEST_F(GpuHooksTest, KindsWithoutARenderFunctionLeaveNoResult) {
    for (uint32_t kind : {28u, 36u, 46u}) {
        // Each round gives the node a fresh lease, so a null result afterwards shows that
        // evaluateNode cleared it and that it was not empty to begin with.
        nodes[1].result = korvalith::engine::gpu::resultOf(leaseOfFormat(GpuFormat_RGBA8, 4));
        ASSERT_NE(nodes[1].result, nullptr);
        evaluateNode(job, frameOf(kind, 0x33), 1);
        EXPECT_EQ(nodes[1].result, nullptr) << kind; // the previous result was given back
    }
    // 4 x 2 texels of 4 bytes are 32. The total is not 96 after three rounds, because each round
    // takes up the texture the one before gave back.
    EXPECT_EQ(pooled(BudgetPool_Gpu), 32u);
}

TEST_F(GpuHooksTest, ValueProgramsLeaveTheResultAsItWas) {
    GpuTextureRef* lease = leaseOfFormat(GpuFormat_RGBA8, 4);
    nodes[1].result = korvalith::engine::gpu::resultOf(lease);
    NodeEvalFrame& node = frameOf(binary::FilterKind_PixelProgram, 0x33);
    node.params->pixelProgram.outputForm = 2;
    evaluateNode(job, node, 1);
    EXPECT_EQ(nodes[1].result, korvalith::engine::gpu::resultOf(lease));
}

TEST_F(GpuHooksTest, ResultPoolFollowsTheUsage) {
    GpuTextureRef* device = leaseOfFormat(GpuFormat_R8, 1);
    // Differs from the first lease only in its usage, 0x18 against 0x42, so the usage alone
    // decides which budget pool is reported.
    GpuTextureRef* cpu = acquireTexture(pool(), GpuTextureDesc{2, 1, 2, GpuFormat_R8, 0x18, 1, 0, 0}, 1, nullptr, 0);
    EXPECT_EQ(resultPool(korvalith::engine::gpu::resultOf(device)), BudgetPool_Gpu);
    EXPECT_EQ(resultPool(korvalith::engine::gpu::resultOf(cpu)), BudgetPool_Cpu);
    releaseTexture(pool(), device);
    releaseTexture(pool(), cpu);
}

// The host gets one channel of a shared 16-bit texture as a 16-bit grey
// image, and the same pixels come back.
TEST_F(GpuHooksTest, EvictedOneChannelLeaseRoundTripsThroughTheHostCache) {
    context->callbacks.set(KorvalithCallbackSlot_CacheEvict, reinterpret_cast<KorvalithCallbackFn>(&onCacheEvict));
    // This lease takes a channel of the texture first, so the next one lands in the same texture
    // with mask 2, its second channel.
    GpuTextureRef* other = leaseOfFormat(GpuFormat_RGBA16, 1);
    GpuTextureRef* lease = leaseOfFormat(GpuFormat_RGBA16, 1);
    ASSERT_EQ(lease->texture, other->texture);
    ASSERT_EQ(lease->channelMask, 2);
    auto* texels = reinterpret_cast<uint16_t*>(static_cast<MockTexture*>(lease->texture)->storage);
    for (uint16_t i = 0; i < 8; ++i) {
        // The neighbouring channel gets a constant that no expected value equals, so an eviction
        // that read the wrong channel would show up.
        texels[4 * i + 0] = 0xAAAA;
        // Values run from 7 to 7007, one for each texel, so swapped texels or rows would be
        // noticed too.
        texels[4 * i + 1] = uint16_t(1000 * i + 7);
    }
    nodes[2].result = korvalith::engine::gpu::resultOf(lease);
    ASSERT_TRUE(evictNodeResult(job, nodes[2]));
    EXPECT_EQ(nodes[2].flags & NodeFlag_HostHeld, NodeFlag_HostHeld);
    // Only the leased channel travels: 8 texels of 2 bytes, not the 64 bytes of the whole shared
    // texture.
    ASSERT_EQ(hostCache[2].size(), 16u); // 4 x 2 texels of R16
    uint16_t held[8];
    std::memcpy(held, hostCache[2].data(), 16);
    for (uint16_t i = 0; i < 8; ++i) EXPECT_EQ(held[i], 1000 * i + 7);
    EXPECT_EQ(nodeResultLocation(*handle, 2), ResultLocation_HostHeld);

    NodeResult* restored = restoreImage(nodes[2].result, 2, *handle);
    // The flag and the result change together: the flag marks a result the host holds, while from
    // here on the node has a device lease again.
    nodes[2].flags &= ~NodeFlag_HostHeld;
    nodes[2].result = restored;
    ASSERT_NE(restored, nullptr);
    GpuTextureRef* back = leaseOf(restored);
    // The pixels come back in a one-channel texture, not in a channel of the RGBA16 one they left.
    EXPECT_EQ(back->texture->desc.format, GpuFormat_R16);
    uint16_t pixels[8];
    std::memcpy(pixels, static_cast<MockTexture*>(back->texture)->storage, 16);
    for (uint16_t i = 0; i < 8; ++i) EXPECT_EQ(pixels[i], 1000 * i + 7);
    EXPECT_EQ(hostCache.count(2), 0u); // fetched and removed
    // No node holds this lease, so TearDown would not return it.
    releaseTexture(pool(), other);
}

TEST_F(GpuHooksTest, EvictionNeedsACacheAndMemory) {
    GpuTextureRef* lease = leaseOfFormat(GpuFormat_RGBA8, 4);
    nodes[1].result = korvalith::engine::gpu::resultOf(lease);
    EXPECT_FALSE(evictNodeResult(job, nodes[1])); // no CacheEvict callback
    context->callbacks.set(KorvalithCallbackSlot_CacheEvict, reinterpret_cast<KorvalithCallbackFn>(&onCacheEvict));
    GpuTextureRef* filler = leaseOfFormat(GpuFormat_R8, 1); // the record pool has its block
    context->callbacks.set(KorvalithCallbackSlot_Malloc, reinterpret_cast<KorvalithCallbackFn>(&failingMalloc));
    EXPECT_FALSE(evictNodeResult(job, nodes[1]));
    // Clearing the slot ends the forced failure before the leases are released and the fixture is
    // torn down.
    context->callbacks.set(KorvalithCallbackSlot_Malloc, nullptr);
    // A refused eviction must leave the node as it was: same lease, no host flag, and no call to
    // the host cache.
    EXPECT_EQ(nodes[1].result, korvalith::engine::gpu::resultOf(lease));
    EXPECT_EQ(nodes[1].flags & NodeFlag_HostHeld, 0);
    EXPECT_TRUE(cacheOperations.empty());
    releaseTexture(pool(), filler);
}

TEST_F(GpuHooksTest, TrimmingDeviceMemoryDestroysWhatNobodyUses) {
    GpuTextureRef* kept = leaseOfFormat(GpuFormat_RGBA8, 4);
    releaseTexture(pool(), leaseOfFormat(GpuFormat_R32F, 1));
    // Taken and returned at once, so one idle buffer is there for the trim to destroy.
    releaseGpuBuffer(gpu().buffers, *acquireGpuBuffer(gpu().buffers, 16, 16, 0));
    trimMemoryPool(*handle, BudgetPool_Gpu);
    // Two textures exist, but only the returned R32F one is idle; the lease in kept must survive.
    EXPECT_EQ(mockGpuBackend().texturesDestroyed, 1u);
    EXPECT_EQ(mockGpuBackend().buffersDestroyed, 1u);
    EXPECT_EQ(pooled(BudgetPool_Gpu), 0u);
    releaseTexture(pool(), kept);
}

TEST_F(GpuHooksTest, FinishingPendingWorkWaitsForTheDevice) {
    finishPendingWork(*handle);
    EXPECT_EQ(mockGpuBackend().idleWaits, 1u);
}

TEST(GpuContextRelease, WithoutADeviceNothingReachesTheBackend) {
    // These tests do not use the fixture, so they reset the global fake device and mock backend
    // themselves, or state from earlier tests would leak into the counts.
    fakeGpuDevice() = FakeGpuDevice{};
    resetMockGpuBackend();
    KorvalithContext_* context = nullptr;
    // The null platform pointer is what makes this a context without a device.
    ASSERT_EQ(korvalithContextInitImpl(&context, nullptr, 0x1000A, 0), 0u);
    ASSERT_EQ(korvalithContextRelease(context), 0u);
    EXPECT_EQ(mockGpuBackend().deviceReleases, 0u);
    EXPECT_TRUE(mockGpuBackend().calls.empty());
}

TEST(GpuContextRelease, AFailedDeviceSetUpIsNotReleased) {
    fakeGpuDevice() = FakeGpuDevice{};
    // Makes the fake device's set-up fail, which context creation has to report as
    // PlatformInitFailed without releasing the device.
    fakeGpuDevice().initResult = 3;
    resetMockGpuBackend();
    KorvalithDevice_ platform{};
    KorvalithContext_* context = nullptr;
    EXPECT_EQ(korvalithContextInitImpl(&context, &platform, 0x1000A, 0), KorvalithErrorCode_PlatformInitFailed);
    EXPECT_EQ(mockGpuBackend().deviceReleases, 0u);
}

} // namespace
