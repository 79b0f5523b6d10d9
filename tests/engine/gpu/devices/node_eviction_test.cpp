// Node results handed to the host's cache and taken back through the
// device, on each GPU engine (llvmpipe and lavapipe): the core's eviction,
// restore and release hooks over the engine's textures keep every bit of
// 8-bit, 16-bit, half and float results of one and four channels, uploaded
// or rendered, with or without mips.
#include "engine/core/backend_hooks.h"
#include "engine/gpu/gpu_backend.h"
#include "engine/gpu/gpu_texture_pool.h"
#include "korvalith/engine_api.h"
#include "korvalith/engine_binary.h"
#include "tests/support/gpu_node_harness.h"
#include "tests/support/recording_host_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

using namespace korvalith::engine;
using namespace korvalith::engine::gpu;
using korvalith::testing::nodes::GpuNodeTest;
using korvalith::testing::nodes::HostImage;
namespace binary = korvalith::binary;
using korvalith::testing::cacheOperations;
using korvalith::testing::hostCache;
using korvalith::testing::onCacheEvict;

namespace {

class NodeEvictionTest : public GpuNodeTest {
protected:
    void SetUp() override {
        GpuNodeTest::SetUp();
        hostCache.clear();
        cacheOperations.clear();
        context().callbacks.set(KorvalithCallbackSlot_CacheEvict, reinterpret_cast<KorvalithCallbackFn>(&onCacheEvict));
    }
    void TearDown() override {
        GpuNodeTest::TearDown();
        context().callbacks.set(KorvalithCallbackSlot_CacheEvict, nullptr);
    }

    // Evicts the node's result and restores it as the core does; false
    // (with a failure) when either step gives nothing.
    bool evictAndRestore(uint32_t node) {
        NodeState& state = nodeState(node);
        EXPECT_TRUE(evictNodeResult(job(), state));
        if ((state.flags & NodeFlag_HostHeld) == 0) return false;
        EXPECT_EQ(nodeResultLocation(handle(), node), ResultLocation_HostHeld);
        EXPECT_EQ(hostCache.count(node), 1u);
        NodeResult* restored = korvalith::engine::restoreImage(state.result, node, handle());
        state.flags &= ~NodeFlag_HostHeld;
        state.result = restored;
        EXPECT_NE(restored, nullptr);
        EXPECT_EQ(hostCache.count(node), 0u); // fetched and removed
        return restored != nullptr;
    }
};

// Components whose bits are all different and not the result of any
// conversion: bytes and 16-bit words from a counter, halfs over every
// exponent (subnormals and negatives included), floats with fractions, of
// both signs and far outside 0..1.
HostImage patternImage(GpuPixelFormat format, uint8_t log2Width, uint8_t log2Height) {
    HostImage image{format, log2Width, log2Height, {}};
    const uint32_t components = image.channels() << (log2Width + log2Height);
    image.bytes.resize(size_t{components} * componentBytesOf(format));
    for (uint32_t i = 0; i < components; ++i) {
        switch (componentTypeOf(format)) {
        case ComponentType_Unorm8: image.bytes[i] = uint8_t(i * 97 + 13); break;
        case ComponentType_Unorm16: {
            const uint16_t value = uint16_t(i * 40503u + 7);
            std::memcpy(&image.bytes[2 * i], &value, 2);
            break;
        }
        case ComponentType_Half: {
            const uint16_t value = uint16_t((i * 0x1F3u + 1) % 0x7C00) | uint16_t(i % 3 == 0 ? 0x8000 : 0);
            std::memcpy(&image.bytes[2 * i], &value, 2);
            break;
        }
        default: {
            const float value = (float(i) - 37.3f) * (i % 2 == 0 ? 0.0137f : 113.9f);
            std::memcpy(&image.bytes[4 * i], &value, 4);
            break;
        }
        }
    }
    return image;
}

constexpr GpuPixelFormat kFormats[] = {GpuFormat_R8,     GpuFormat_RGBA8,   GpuFormat_R16,  GpuFormat_RGBA16,
                                       GpuFormat_R16F,   GpuFormat_RGBA16F, GpuFormat_R32F, GpuFormat_RGBA32F};

} // namespace

TEST_F(NodeEvictionTest, UploadedResultsComeBackBitExact) {
    for (const GpuPixelFormat format : kFormats) {
        SCOPED_TRACE(int(format));
        const HostImage image = patternImage(format, 4, 3);
        ASSERT_TRUE(putImage(2, image));
        ASSERT_TRUE(evictAndRestore(2));
        const HostImage back = readImage(2);
        EXPECT_EQ(back.format, format);
        EXPECT_EQ(back.bytes, image.bytes);
    }
}

// What the host holds is the result's pixels, tight, one texel's
// components together: for 8-bit colour in the engine's 8-bit order (B, G,
// R, A on the OpenGL engine, R, G, B, A on the Vulkan engine).
TEST_F(NodeEvictionTest, TheHostHoldsTheTightPixels) {
    for (const GpuPixelFormat format : {GpuFormat_RGBA8, GpuFormat_R16F, GpuFormat_RGBA32F}) {
        SCOPED_TRACE(int(format));
        const HostImage image = patternImage(format, 3, 2);
        ASSERT_TRUE(putImage(3, image));
        ASSERT_TRUE(evictNodeResult(job(), nodeState(3)));
        std::vector<uint8_t> expected = image.bytes;
        if (format == GpuFormat_RGBA8 && gpuBackendTraits().rgba8Order == ChannelOrder_BGRA) {
            for (size_t i = 0; i < expected.size(); i += 4) std::swap(expected[i], expected[i + 2]);
        } else if (format == GpuFormat_RGBA8) {
            EXPECT_EQ(gpuBackendTraits().rgba8Order, uint32_t(ChannelOrder_RGBA));
        }
        EXPECT_EQ(hostCache[3], expected);
        releaseNodeResult(handle(), nodeState(3));
        EXPECT_EQ(hostCache.count(3), 0u);
        EXPECT_EQ(cacheOperations.back(), uint32_t(KorvalithCacheOp_Remove));
    }
}

// Results the engine rendered, of a single level and with a mip chain, at
// every bit depth and both colours: level 0 comes back bit for bit, a mip
// chain comes back as one.
TEST_F(NodeEvictionTest, RenderedResultsComeBackBitExact) {
    const std::vector<float> colours = [] {
        std::vector<float> values;
        for (int i = 0; i < 4 * 64; ++i) values.push_back(float((i * 59 + 3) % 256) / 255.0f);
        return values;
    }();
    ASSERT_TRUE(putImage(1, HostImage::fromFloats(GpuFormat_RGBA16, 3, 3, colours)));
    for (const uint32_t bitDepth : {BitDepth_8, BitDepth_16, BitDepth_16F, BitDepth_32F})
        for (const uint32_t kind : {uint32_t(binary::FilterKind_Levels), binary::FilterKind_Levels + 1u})
            for (const uint8_t singleLevel : {uint8_t(1), uint8_t(0)}) {
                SCOPED_TRACE(testing::Message() << "depth " << bitDepth << " kind " << kind << " single "
                                                << int(singleLevel));
                NodeEvalFrame& node = frameOf(4, kind, 3, 3, bitDepth);
                node.singleLevel = singleLevel;
                LevelsParams& levels = node.paramsBlock.levels;
                for (uint32_t c = 0; c < 4; ++c) {
                    levels.inputLow[c] = 0.1f * float(c);
                    levels.inputHigh[c] = 0.9f;
                    levels.inputMid[c] = 0.3f + 0.1f * float(c);
                    levels.outputLow[c] = 0.05f;
                    levels.outputHigh[c] = 0.95f;
                }
                connect(node, 0, 1);
                ASSERT_TRUE(render(node));
                const HostImage rendered = readImage(4);
                const uint32_t mipCount = leaseOf(nodeState(4).result)->texture->desc.mipCount;
                ASSERT_TRUE(evictAndRestore(4));
                const HostImage back = readImage(4);
                EXPECT_EQ(back.format, rendered.format);
                EXPECT_EQ(back.bytes, rendered.bytes);
                EXPECT_EQ(leaseOf(nodeState(4).result)->texture->desc.mipCount, mipCount);
            }
}
