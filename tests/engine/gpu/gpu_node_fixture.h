// Render functions over the mock backend: a graph of eight node states
// whose results the test gives, a root frame of node 5 with cached inputs
// 1 and 2, and the draws the backend saw.
#pragma once

#include "engine/core/backend_hooks.h"
#include "engine/core/compute_job.h"
#include "engine/core/node_eval.h"
#include "engine/gpu/gpu_program_layouts.h"
#include "engine/gpu/gpu_texture_pool.h"
#include "tests/engine/gpu/gpu_layer_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace korvalith::testing {

class GpuNodeTest : public GpuLayerTest {
protected:
    void SetUp() override {
        GpuLayerTest::SetUp();
        handle->graph.nodes = nodes;
        handle->graph.nodeCount = 8;
        job.handle = handle.get();
    }

    void TearDown() override {
        for (engine::NodeState& state : nodes) engine::releaseNodeResult(*handle, state);
        GpuLayerTest::TearDown();
    }

    // Node `node` holds a fresh 8 x 8 result (or of the log2 sizes) of the
    // format; returns its lease.
    engine::gpu::GpuTextureRef* giveResult(uint32_t node, engine::gpu::GpuPixelFormat format, uint32_t channels = 0,
                                           uint8_t log2Width = 3, uint8_t log2Height = 3) {
        const engine::gpu::GpuTextureDesc desc{log2Width, log2Height, 2, format, 0x42, 1, 0, 0};
        const uint32_t leased = channels != 0 ? channels : engine::gpu::channelCountOf(format);
        engine::gpu::GpuTextureRef* lease = engine::gpu::acquireTexture(pool(), desc, leased, nullptr, 0);
        nodes[node].result = engine::gpu::resultOf(lease);
        return lease;
    }

    // A root frame of node 5 of the kind, with cached inputs 1 and 2.
    engine::NodeEvalFrame& frameOf(uint32_t kind, uint32_t bitDepth = engine::BitDepth_8) {
        std::memset(static_cast<void*>(&frame), 0, sizeof(frame));
        frame.node = 5;
        frame.singleLevel = 1;
        frame.params = &frame.paramsBlock;
        frame.paramsBlock.kind = uint8_t(kind);
        frame.paramsBlock.sizeLog2 = 0x33;
        frame.paramsBlock.formatFlags = uint16_t(bitDepth);
        for (uint32_t i = 0; i < 2; ++i) {
            frame.inputs[i].kind = engine::FrameInput_Cached;
            frame.inputs[i].node = 1 + i;
            frame.inputs[i].result = nodes[1 + i].result;
        }
        return frame;
    }

    const MockDraw& onlyDraw() {
        EXPECT_EQ(mockGpuBackend().draws.size(), 1u);
        return mockGpuBackend().draws.back();
    }

    // Member `member` of the draw's block, as floats.
    std::vector<float> member(const MockDraw& draw, uint32_t member, uint32_t count) {
        const uint16_t offset = engine::gpu::builtinProgramLayout(draw.fragment)->members[member].offset;
        std::vector<float> values(count);
        std::memcpy(values.data(), draw.block.data() + offset, 4 * count);
        return values;
    }

    void evaluate(engine::NodeEvalFrame& node) { engine::evaluateNode(job, node, node.node); }
    engine::gpu::GpuTextureRef* resultOfNode(uint32_t node) { return engine::gpu::leaseOf(nodes[node].result); }

    engine::NodeState nodes[8]{};
    engine::ComputeJob job{};
    engine::NodeEvalFrame frame{};
};

} // namespace korvalith::testing
