// The node harness of the GPU engines: one node rendered on Mesa's
// software drivers exactly as the engine renders it, without a linked
// package. The same tests build against either engine: a test program
// links the engine's objects and its bring-up (gl_node_harness.cpp:
// llvmpipe under the run's Xvfb; vk_node_harness.cpp: lavapipe).
//
//   - The fixture GpuNodeTest makes the engine's context (the process's
//     one) for its suite and a bare handle with kNodeCount node states per
//     test.
//   - putImage() uploads a HostImage as the result of an input node.
//   - frameOf() gives a root frame of a node of some kind, size and bit
//     depth whose parameters (frame.paramsBlock) the test fills in, as the
//     core's decoder would; connect() makes an input node's result one of
//     its cached inputs.
//   - render() runs the frame through the core's evaluateNode hook: size
//     clamp, forwarding, the kind's GPU render function; the result lands in
//     the node's state.
//   - readImage() reads a node's result back into a HostImage.
//
// A HostImage is plain: rows tight and in memory order (row 0 first), each
// texel's components R, G, B, A in that order whatever the engine's 8-bit
// channel order is. On the OpenGL engine every GL error fails the running
// test.
//
//   class MyNodeTest : public korvalith::testing::nodes::GpuNodeTest {};
//   TEST_F(MyNodeTest, Something) {
//       ASSERT_TRUE(putImage(1, HostImage::fromFloats(GpuFormat_RGBA8, 2, 2, texels)));
//       NodeEvalFrame& node = frameOf(2, binary::FilterKind_Hsl, 2, 2, BitDepth_8);
//       node.paramsBlock.hsl = {0, 0.75f, 0.5f, 0.5f};
//       connect(node, 0, 1);
//       ASSERT_TRUE(render(node));
//       const HostImage result = readImage(2);
//   }
#pragma once

#include "engine/core/handle.h"
#include "engine/core/node_eval.h"
#include "engine/gpu/gpu_context.h"
#include "engine/gpu/gpu_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace korvalith::testing::nodes {

struct HostImage {
    engine::gpu::GpuPixelFormat format = engine::gpu::GpuFormat_None; // uncompressed: 1, 2 or 4 channels
    uint8_t log2Width = 0;
    uint8_t log2Height = 0;
    std::vector<uint8_t> bytes; // texelBytesOf(format) << (log2Width + log2Height)

    uint32_t width() const { return 1u << log2Width; }
    uint32_t height() const { return 1u << log2Height; }
    uint32_t channels() const { return engine::gpu::channelCountOf(format); }

    // Components in row order, texel by texel: 8-bit and 16-bit values
    // rounded from [0, 1] (clamped), halfs to nearest with ties away from
    // zero (floatToHalf).
    static HostImage fromFloats(engine::gpu::GpuPixelFormat format, uint8_t log2Width, uint8_t log2Height,
                                const std::vector<float>& components);
    // Component c of texel (x, y): 8-bit and 16-bit values as v / 255 and
    // v / 65535, halfs and floats as they are.
    float at(uint32_t x, uint32_t y, uint32_t c) const;
    // Every component as at() gives it, in row order.
    std::vector<float> toFloats() const;
    // Component c of texel (x, y) as stored (a byte, a 16-bit word, a
    // half's bits, a float's bits).
    uint32_t raw(uint32_t x, uint32_t y, uint32_t c) const;
};

class GpuNodeTest : public ::testing::Test {
public:
    static constexpr uint32_t kNodeCount = 16;

protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Node `node` holds the image, uploaded as a node result texture of the
    // nearest format the device has (an exact one for every format above).
    bool putImage(uint32_t node, const HostImage& image);
    // A root frame of node `node`: the kind byte, sizes, bit depth
    // (BitDepth_8 ...) and singleLevel 1; everything else zero. The frame
    // stays valid until the next frameOf() of the same node.
    engine::NodeEvalFrame& frameOf(uint32_t node, uint32_t kind, uint8_t log2Width, uint8_t log2Height,
                                   uint32_t bitDepth);
    // Input `slot` of the frame is node `input`'s result, as a cached input.
    void connect(engine::NodeEvalFrame& frame, uint32_t slot, uint32_t input);
    // Evaluates the frame as the engine does; true when its node has a
    // result. GL work is finished when this returns.
    bool render(engine::NodeEvalFrame& frame);
    // The node's result in its own format (one channel when the result is
    // one channel of a shared texture); an empty image when it has none.
    HostImage readImage(uint32_t node);

    KorvalithContext_& context() { return *context_; }
    KorvalithHandle_& handle() { return *handle_; }
    engine::gpu::GpuContext& gpu() { return engine::gpuContextOf(*context_); }
    engine::ComputeJob& job() { return job_; }
    engine::NodeState& nodeState(uint32_t node) { return nodes_[node]; }

private:
    static inline KorvalithContext_* context_ = nullptr;
    std::unique_ptr<KorvalithHandle_> handle_;
    engine::NodeState nodes_[kNodeCount]{};
    engine::NodeEvalFrame frames_[kNodeCount]{};
    engine::ComputeJob job_{};
};

// The engine's context for a suite, made by the engine's bring-up file;
// false (with a failure) when it cannot be made. The context is released
// with closeEngineContext.
bool openEngineContext(KorvalithContext_*& context);
void closeEngineContext(KorvalithContext_*& context);

} // namespace korvalith::testing::nodes
