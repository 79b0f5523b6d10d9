// Function graphs in links whose target has native code (the CPU engine and
// the two GPU engines): computed parameters become x86-64 functions in the
// NativeCodeBlock, each starting on a multiple of 16 behind zero padding,
// equal functions shared; the layout resolves their input, variable and
// constant operands, and the engine's reader runs them to the values the
// graphs compute. Pixel programs of the GPU engines still need a shader
// record.
#include "engine/core/node_params.h"
#include "korvalith/engine_binary.h"
#include "linker/dyncl/function_graph.h"
#include "tests/linker/link_fixture.h"
#include "tests/support/aligned_bytes.h"
#include "tests/support/disassembly.h"
#include "tests/support/loaded_engine_binary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <set>

namespace korvalith::testing {
namespace {

using namespace korvalith::linker::dyncl;

constexpr uint32_t kComputedColour = 2u << 24;
constexpr uint32_t kSse41Target = 0x101, kSse2Target = 0x001;

std::vector<uint32_t> floatWords(std::initializer_list<float> values) {
    std::vector<uint32_t> words;
    for (float value : values) words.push_back(std::bit_cast<uint32_t>(value));
    return words;
}

// The colour each node's record decodes to, its functions run by the
// engine's reader on executable copies of the code.
std::vector<std::array<float, 4>> decodedColours(std::span<const uint8_t> bytes) {
    const auto loaded = LoadedEngineBinary::load(bytes);
    EXPECT_NE(loaded, nullptr);
    if (loaded == nullptr) return {};
    const engine::EngineBinaryView& view = loaded->view;
    engine::NativeStateBlock& state = loaded->state;
    std::vector<std::array<float, 4>> colours;
    for (uint64_t node = 0; node < view.nodeCount; ++node) {
        engine::NodeParams params;
        EXPECT_EQ(engine::decodeNodeParams(state, node, params), engine::DecodeResult::Decoded);
        const float* colour = params.uniformColor.color;
        colours.push_back({colour[0], colour[1], colour[2], colour[3]});
    }
    return colours;
}

struct Target {
    uint32_t engineId;
    uint32_t cpuTarget;
};

class NativeTranslationTest : public ::testing::TestWithParam<Target> {
protected:
    NativeTranslationTest() : session(GetParam().engineId) {
        session.option(KorvalithLinkerContextOption_Deduplicate, 0);
        session.option(KorvalithLinkerContextOption_CpuTarget, GetParam().cpuTarget);
    }
    LinkerSession session;
    Bytes blobs;
};

TEST_P(NativeTranslationTest, ComputedParametersRunAsNativeFunctions) {
    // input x 0.3 (a constant of the link's pool); a local variable written
    // and read back plus 0.5 (a constant of the engine's table).
    FunctionGraphWriter scaled;
    scaled.node(FunctionNodeType_Multiply, FunctionValueType_Float4,
                {scaled.input(40, FunctionValueType_Float4), scaled.constant(0.3f)});
    FunctionGraphWriter stored;
    stored.setVariable(FunctionNodeType_SetLocalVariable, 1, stored.input(41, FunctionValueType_Float4),
                       FunctionValueType_Float4);
    FunctionGraphWriter loaded;
    loaded.node(FunctionNodeType_Add, FunctionValueType_Float4,
                {loaded.getVariable(FunctionNodeType_GetLocalVariable, 1, FunctionValueType_Float4),
                 loaded.constant(FunctionValueType_Float4, {0x3F000000u, 0x3F000000u, 0x3F000000u, 0x3F000000u})});
    const uint32_t scale = appendFunctionGraph(blobs, scaled), store = appendFunctionGraph(blobs, stored),
                   load = appendFunctionGraph(blobs, loaded);
    const std::vector<InputSpec> inputs = {{40, KorvalithIOType_Float4, floatWords({1.0f, 2.0f, 0.5f, 0.25f})},
                                           {41, KorvalithIOType_Float4, floatWords({0.125f, 0.25f, 1.0f, 3.0f})}};
    ASSERT_EQ(session.push(graphAssembly({{nodeWord(13, 1, 1, kComputedColour), words({scale})},
                                          {nodeWord(13, 1, 1, kComputedColour), words({scale})},
                                          {nodeWord(13, 1, 1, kComputedColour), words({store})},
                                          {nodeWord(13, 1, 1, kComputedColour), words({load})}},
                                         {0, 1, 2, 3}, inputs, blobs)),
              0u);
    const LinkOutcome linked = linkAndRead(session);
    ASSERT_EQ(linked.status, 0u);
    const LinkedBinary& binary = linked.binary;
    EXPECT_EQ(binary.directory.targetWord & 0xFF, 1u); // native code
    EXPECT_EQ((binary.directory.targetWord >> 8) & 0xFF, GetParam().cpuTarget >> 8);
    const uint32_t size = binary.directory.nativeCodeSize;
    ASSERT_GT(size, 0u);
    EXPECT_EQ(size % 16, 0u);
    EXPECT_GT(binary.directory.constantPoolSize, 0u);

    // The two nodes with the same graph share one function.
    std::vector<uint32_t> offsets;
    for (size_t node = 0; node < 4; ++node) offsets.push_back(binary.recordWord(node, 4));
    EXPECT_EQ(offsets[0], offsets[1]);
    std::set<uint32_t> starts(offsets.begin(), offsets.end());
    EXPECT_EQ(starts.size(), 3u);
    std::vector<uint64_t> ordered(starts.begin(), starts.end());
    // Each function ends with its one RET, zero bytes pad it to the next.
    const std::vector<uint8_t> code = binary.slice(binary.directory.nativeCodeOffset, size);
    std::vector<uint8_t> trimmed;
    std::vector<uint64_t> trimmedStarts;
    for (size_t f = 0; f < ordered.size(); ++f) {
        EXPECT_EQ(ordered[f] % 16, 0u);
        const uint64_t end = f + 1 < ordered.size() ? ordered[f + 1] : size;
        uint64_t last = end;
        while (last > ordered[f] && code[last - 1] == 0) --last;
        EXPECT_EQ(code[last - 1], 0xC3) << "function at " << ordered[f];
        EXPECT_LT(end - last, 16u);
        trimmedStarts.push_back(trimmed.size());
        trimmed.insert(trimmed.end(), code.begin() + long(ordered[f]), code.begin() + long(last));
    }
    EXPECT_EQ(checkDisassembly(disassemble(trimmed), trimmedStarts, trimmed.size()), "");

    const auto colours = decodedColours(std::span<const uint8_t>(linked.binary.bytes.data(), linked.binary.bytes.size()));
    ASSERT_EQ(colours.size(), 4u);
    EXPECT_EQ(colours[0], (std::array<float, 4>{1.0f * 0.3f, 2.0f * 0.3f, 0.5f * 0.3f, 0.25f * 0.3f}));
    EXPECT_EQ(colours[2], (std::array<float, 4>{0.125f, 0.25f, 1.0f, 3.0f}));
    // The node that reads the variable follows the one that wrote it.
    EXPECT_EQ(colours[3], (std::array<float, 4>{0.625f, 0.75f, 1.5f, 3.5f}));
    EXPECT_EQ(binary.inputsOf(3), (std::vector<uint32_t>{2}));
}

TEST_P(NativeTranslationTest, PixelProgramsAreNativeCodeOnTheCpuEngineAndShaderRecordsOnTheGpuEngines) {
    session.recordMessages();
    FunctionGraphWriter program;
    program.constant(FunctionValueType_Float4, {0, 0, 0, 0});
    const uint32_t reference = appendFunctionGraph(blobs, program);
    ASSERT_EQ(session.push(graphAssembly({{nodeWord(41, 1, 1), words({0, reference})}}, {0}, {}, blobs)), 0u);
    const LinkOutcome linked = linkAndRead(session, BinaryChecks::StructureOnly);
    if (GetParam().engineId == KorvalithEngineID_sse2) {
        ASSERT_EQ(linked.status, 0u);
        EXPECT_EQ(linked.binary.recordWord(0, 4), 0u); // the first function of the block
        EXPECT_GT(linked.binary.directory.nativeCodeSize, 0u);
        return;
    }
    // The GPU engines draw a shader record; its last word is the same
    // program as native code, for a driver that refuses the text.
    ASSERT_EQ(linked.status, 0u);
    EXPECT_TRUE(session.recorder.messages.empty());
    const LinkedBinary& binary = linked.binary;
    const uint32_t at = binary.recordWord(0, 4);
    const uint32_t tables = binary.u32(at + 4) + binary.u32(at + 8);
    const uint32_t size = binary::dynamicShaderTablesAt(binary.u32(at + 28)) + 4 * tables + 4;
    const uint32_t fallback = binary.u32(at + size - 4);
    EXPECT_EQ(fallback % 16, 0u);
    EXPECT_LT(fallback, binary.directory.nativeCodeSize);
}

INSTANTIATE_TEST_SUITE_P(Engines, NativeTranslationTest,
                         ::testing::Values(Target{KorvalithEngineID_sse2, kSse41Target},
                                           Target{KorvalithEngineID_sse2, kSse2Target},
                                           Target{KorvalithEngineID_vk, kSse41Target},
                                           Target{KorvalithEngineID_ogl3, kSse2Target}),
                         [](const auto& info) {
                             return std::to_string(info.param.engineId) + (info.param.cpuTarget == kSse41Target ? "_Sse41" : "_Sse2");
                         });

} // namespace
} // namespace korvalith::testing
