// The soak of a GPU engine context, shared by the test through the engine
// libraries (gpu_soak_test.cpp) and the tests that link one engine and read
// its pools in-process: a thousand frames, each a new handle of a colour
// graph (uniform colour, grayscale, levels) rendered through the exported
// C interface and released, as a server renders request after request.
// Measures are taken after frames 100 (the warm-up, which fills the pools),
// 500 and 1000.
#pragma once

#include "tests/e2e/linked_render_fixture.h"
#include "tests/support/assembly_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace korvalith::testing {

constexpr uint32_t kSoakFrames = 1000;
constexpr std::array<uint32_t, 3> kSoakCheckpoints = {100, 500, kSoakFrames};

inline Bytes soakColourGraph() {
    constexpr uint32_t kColourNode = 13, kGrayscaleNode = 6, kColourLevelsNode = 31, kLog2Size = 6;
    Bytes levels = words({1 | 1 << 2 | 1 << 4 | 1 << 6 | 1 << 8, 0});
    const float groups[5][4] = {{0.05f, 0.0f, 0.1f, 0.0f}, {0.3f, 0.7f, 0.5f, 0.5f}, {1.1f, 1.0f, 1.25f, 1.0f},
                                {0.1f, 0.0f, 0.2f, 0.0f},  {0.9f, 1.0f, 0.8f, 1.0f}};
    for (const auto& group : groups)
        for (float value : group) appendU32(levels, f32Bits(value));
    GraphSpec graph;
    graph.states = {StateSpec{0,
                              0xFFFFFFFF,
                              {{assemblyNodeWord(kColourNode, kLog2Size, kLog2Size, 0, 1),
                                words({f32Bits(0.9f), f32Bits(0.3f), f32Bits(0.1f), f32Bits(1.0f)})},
                               {assemblyNodeWord(kGrayscaleNode, kLog2Size, kLog2Size, 0), words({0})},
                               {assemblyNodeWord(kColourLevelsNode, kLog2Size, kLog2Size, 0), levels}}}};
    graph.outputs = {{1, imageOutput(KorvalithPixelFormat_RGBA8, 1), 0},
                     {2, imageOutput(KorvalithPixelFormat_L8, 1), 1},
                     {3, imageOutput(KorvalithPixelFormat_RGBA8, 1), 2}};
    return writeAssembly(AssemblySpec{9, 0, {graph}});
}

// One frame: a fresh handle of the engine's linked binary renders the
// graph's three outputs, which are taken, and is released.
inline void renderSoakFrame(LinkedEngine& engine, uint32_t frame) {
    const EngineFunctions& functions = engine.functions();
    KorvalithHandle_* handle = nullptr;
    ASSERT_EQ(functions.handleInit(&handle, engine.context, engine.binary.data(), engine.binary.size(), nullptr), 0u)
        << "frame " << frame;
    engine.host->attach(handle);
    ASSERT_EQ(engine.host->render(handle, {0, 1, 2}), 0u) << "frame " << frame;
    for (uint32_t output = 0; output < 3; ++output)
        ASSERT_EQ(engine.host->takeOutput(handle, output).levels.size(), 1u) << "frame " << frame;
    engine.host->clearRecords();
    ASSERT_EQ(functions.handleRelease(handle), 0u) << "frame " << frame;
}

// Renders the soak's thousand frames and calls measure() after each
// checkpoint frame.
template <class Measure> void soakFrames(LinkedEngine& engine, Measure&& measure) {
    for (uint32_t frame = 1; frame <= kSoakFrames; ++frame) {
        ASSERT_NO_FATAL_FAILURE(renderSoakFrame(engine, frame));
        if (std::find(kSoakCheckpoints.begin(), kSoakCheckpoints.end(), frame) != kSoakCheckpoints.end()) {
            ASSERT_NO_FATAL_FAILURE(measure());
        }
    }
}

} // namespace korvalith::testing
