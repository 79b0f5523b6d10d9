// A real CPU engine context with one handle, for tests of the CPU backend's
// images, image jobs and hooks. The handle's binary: two uniform nodes, a
// blend of them (node 2) with an image output, and a value output on node 0.
#pragma once

#include "engine/core/handle.h"
#include "engine/core/node_eval.h"
#include "engine/cpu/cpu_context.h"
#include "engine/cpu/cpu_images.h"
#include "korvalith/engine_api.h"
#include "tests/support/engine_binary_builder.h"
#include "tests/support/engine_test_host.h"
#include "tests/support/test_graphs.h"

#include <gtest/gtest.h>

#include <deque>
#include <initializer_list>
#include <utility>
#include <vector>

namespace korvalith::testing {

inline BuiltBinary smallCpuGraph() {
    EngineBinaryBuilder builder;
    const uint32_t a = addUniform(builder, 0.25f);
    const uint32_t b = addUniform(builder, 0.5f);
    const uint32_t blend = addBlend(builder, a, b);
    builder.addImageOutput(10, blend, KorvalithPixelFormat_L8);
    builder.addValueOutput(20, a, KorvalithIOType_Float);
    return builder.build();
}

// A frame of a node's parameters whose inputs are the given images, as
// cached results (null: no image for that input).
inline engine::NodeEvalFrame nodeFrameOf(const engine::NodeParams& params,
                                         std::initializer_list<engine::TiledImage*> inputs) {
    engine::NodeEvalFrame frame{};
    frame.paramsBlock = params;
    frame.params = &frame.paramsBlock;
    uint32_t i = 0;
    for (engine::TiledImage* input : inputs) {
        if (input != nullptr) frame.inputs[i] = {engine::FrameInput_Cached, i, nullptr, engine::resultOf(input)};
        ++i;
    }
    return frame;
}

class CpuEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(korvalithContextInitImpl(&context, nullptr, KorvalithApiVersion_Current, 0), 0u);
        handle = makeHandle();
        ASSERT_NE(handle, nullptr);
    }
    void TearDown() override {
        for (KorvalithHandle_* made : handles) EXPECT_EQ(korvalithHandleRelease(made), 0u);
        EXPECT_EQ(korvalithContextRelease(context), 0u);
    }

    // The binary must outlive the handle: the fixture keeps it.
    KorvalithHandle_* makeHandle(const KorvalithHardResources_* resources = nullptr) {
        return makeHandle(smallCpuGraph(), resources);
    }
    KorvalithHandle_* makeHandle(BuiltBinary binary, const KorvalithHardResources_* resources = nullptr) {
        const BuiltBinary& kept = binaries.emplace_back(std::move(binary));
        KorvalithHandle_* made = nullptr;
        EXPECT_EQ(korvalithHandleInit(&made, context, kept.bytes.data(), kept.bytes.size(), resources), 0u);
        if (made != nullptr) handles.push_back(made);
        return made;
    }

    // The one level of an output, rendered by a host of its own; empty when
    // the render gives none.
    RenderedLevel renderLevel(KorvalithHandle_* target, uint32_t output = 0) {
        EngineTestHost host(context);
        host.attach(target);
        EXPECT_EQ(host.render(target, {output}), 0u);
        RenderedOutput out = host.takeOutput(target, output);
        EXPECT_EQ(out.levels.size(), 1u);
        return out.levels.empty() ? RenderedLevel{} : out.levels[0];
    }

    engine::CpuContext& cpu() { return engine::cpuContextOf(*context); }

    engine::TiledImage* newImage(uint32_t log2Width, uint32_t log2Height, uint32_t format, bool pixels = true) {
        engine::TiledImage* image = engine::createImage(cpu().imagePool, *context, log2Width, log2Height, format);
        EXPECT_NE(image, nullptr);
        if (image != nullptr && pixels) {
            EXPECT_TRUE(engine::allocateImagePixels(*handle, *image));
        }
        return image;
    }
    void release(engine::TiledImage* image) { engine::releaseImage(cpu().imagePool, *handle, image); }

    // Uses the first `workers` worker slots of the handle's current block.
    void useWorkers(uint32_t workers) {
        for (uint32_t w = 0; w < KorvalithMaxWorkers; ++w) handle->resources.currentResources.workerDisabled[w] = w >= workers;
    }

    KorvalithContext_* context = nullptr;
    KorvalithHandle_* handle = nullptr;
    std::vector<KorvalithHandle_*> handles;
    std::deque<BuiltBinary> binaries;
};

} // namespace korvalith::testing
