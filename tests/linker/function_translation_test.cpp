// Function graphs in links whose target has no native code: computed
// parameters, seeds and pixel programs become FunctionBytecode blocks the
// records refer to; equal functions are shared; the inputs and local
// variables functions read tie their nodes to the inputs and to the nodes
// that wrote the variables. Pixel programs on GLSL targets become shader
// records with their CPU fallback.
#include "korvalith/engine_binary.h"
#include "linker/dyncl/bytecode/bytecode_op.h"
#include "linker/dyncl/ir/graph_compiler.h"
#include "linker/layout/binary_writer.h"
#include "tests/linker/link_fixture.h"
#include "tests/support/dxbc_record_reader.h"
#include "tests/support/function_oracles/glsl_records.h"
#include "tests/support/function_oracles/oracle_runs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>

namespace korvalith::testing {
namespace {

using namespace korvalith::linker::dyncl;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr uint32_t f(float value) { return std::bit_cast<uint32_t>(value); }
constexpr uint32_t w(uint32_t op, uint32_t operand = 0) { return bytecodeWord(op, operand); }
constexpr uint32_t kComputedColour = 2u << 24; // uniform colour: the colour's value mode 2
constexpr uint32_t kSeedConstant = 1u << 22;

// The words of the FunctionBytecode a record word refers to, up to its
// Return or seed end.
std::vector<uint32_t> bytecodeAt(const LinkedBinary& binary, uint32_t offset, size_t count) {
    std::vector<uint32_t> words;
    for (size_t i = 0; i < count; ++i) words.push_back(binary.u32(offset + 4 * i));
    return words;
}

LinkOutcome linkBytecode(LinkerSession& session) { return linkAndRead(session, BinaryChecks::StructureOnly); }

struct FunctionTranslationTest : ::testing::Test {
    // Equal records stay apart, so each node keeps its index.
    FunctionTranslationTest() { session.option(KorvalithLinkerContextOption_Deduplicate, 0); }

    LinkerSession session{KorvalithEngineID_neon};
    Bytes blobs;
};

TEST_F(FunctionTranslationTest, AComputedParameterRefersToItsBytecode) {
    FunctionGraphWriter graph;
    const uint32_t input = graph.input(40, FunctionValueType_Float4);
    graph.node(FunctionNodeType_Multiply, FunctionValueType_Float4, {input, graph.constant(0.5f)});
    const uint32_t reference = appendFunctionGraph(blobs, graph);
    ASSERT_EQ(session.push(graphAssembly({{nodeWord(13, 1, 1, kComputedColour), words({reference})}}, {0},
                                         {{40, KorvalithIOType_Float4, {0, 0, 0, 0}}}, blobs)),
              0u);
    const LinkOutcome linked = linkBytecode(session);
    ASSERT_EQ(linked.status, 0u);
    const LinkedBinary& binary = linked.binary;
    EXPECT_EQ(binary.directory.targetWord, 0u); // no native code
    EXPECT_EQ(binary.recordByte(0, 2) & 3, 2u);
    const LinkedInputRecord* record = binary.input(40);
    ASSERT_NE(record, nullptr);
    EXPECT_THAT(record->users, ElementsAre(0u));
    const uint32_t slot = record->head.valueSlot;
    const std::vector<uint32_t> words = bytecodeAt(binary, binary.recordWord(0, 4), 17);
    std::vector<uint32_t> expected;
    for (uint32_t c = 0; c < 4; ++c) {
        expected.insert(expected.end(), {w(BytecodeOp_Load, slot + c), w(BytecodeOp_PushImmediate), f(0.5f),
                                         w(BytecodeOp_Multiply)});
    }
    expected.push_back(w(BytecodeOp_Return));
    EXPECT_THAT(words, ElementsAreArray(expected));
}

TEST_F(FunctionTranslationTest, AnyTargetTakesBytecodeWithoutNativeCode) {
    LinkerSession native{KorvalithEngineID_sse2};
    native.option(KorvalithLinkerContextOption_CpuTarget, 0x1000);
    FunctionGraphWriter graph;
    graph.constant(0.25f);
    const uint32_t reference = appendFunctionGraph(blobs, graph);
    ASSERT_EQ(native.push(graphAssembly({{nodeWord(13, 1, 1, kComputedColour), words({reference})}}, {0}, {}, blobs)), 0u);
    const LinkOutcome linked = linkBytecode(native);
    ASSERT_EQ(linked.status, 0u);
    EXPECT_THAT(bytecodeAt(linked.binary, linked.binary.recordWord(0, 4), 3),
                ElementsAre(w(BytecodeOp_PushImmediate), f(0.25f), w(BytecodeOp_Return)));
}

TEST_F(FunctionTranslationTest, ASeedStartsTheFirstFunctionOfItsNodeAndEqualFunctionsAreShared) {
    FunctionGraphWriter graph;
    graph.constant(1.0f);
    const uint32_t reference = appendFunctionGraph(blobs, graph);
    ASSERT_EQ(session.push(graphAssembly({{nodeWord(13, 1, 1, kComputedColour | kSeedConstant), words({77, reference})},
                                          {nodeWord(13, 1, 1, kComputedColour), words({reference})},
                                          {nodeWord(13, 1, 1, kComputedColour), words({reference})}},
                                         {2}, {}, blobs)),
              0u);
    const LinkOutcome linked = linkBytecode(session);
    ASSERT_EQ(linked.status, 0u);
    const LinkedBinary& binary = linked.binary;
    // Parameter functions set the seed absolutely, as native code does.
    EXPECT_THAT(bytecodeAt(binary, binary.recordWord(0, 4), 5),
                ElementsAre(w(BytecodeOp_PushImmediate), 77u, w(BytecodeOp_SetSeed), w(BytecodeOp_One),
                            w(BytecodeOp_Return)));
    EXPECT_NE(binary.recordWord(0, 4), binary.recordWord(1, 4));
    EXPECT_EQ(binary.recordWord(1, 4), binary.recordWord(2, 4));
}

TEST_F(FunctionTranslationTest, ANodeReadingALocalVariableFollowsTheNodeThatWroteIt) {
    FunctionGraphWriter writes;
    writes.setVariable(FunctionNodeType_SetLocalVariable, 2, writes.constant(3.0f), FunctionValueType_Float1);
    FunctionGraphWriter reads;
    reads.getVariable(FunctionNodeType_GetLocalVariable, 2, FunctionValueType_Float1);
    const uint32_t write = appendFunctionGraph(blobs, writes);
    const uint32_t read = appendFunctionGraph(blobs, reads);
    session.recordMessages();
    ASSERT_EQ(session.push(graphAssembly({{nodeWord(12, 1, 1, kComputedColour), words({read})},
                                          {nodeWord(12, 1, 1, kComputedColour), words({write})},
                                          {nodeWord(12, 1, 1, kComputedColour), words({read})}},
                                         {0, 1, 2}, {}, blobs)),
              0u);
    const LinkOutcome linked = linkBytecode(session);
    ASSERT_EQ(linked.status, 0u);
    EXPECT_THAT(linked.binary.inputsOf(0), ::testing::IsEmpty());
    EXPECT_THAT(linked.binary.inputsOf(2), ElementsAre(1u));
    // The first read comes before any write: a warning, and the link goes on.
    ASSERT_EQ(session.recorder.messages.size(), 1u);
    EXPECT_EQ(session.recorder.messages[0].first, 0u);
    EXPECT_EQ(session.recorder.messages[0].second, "L12292 variable GET before being SET, possible cache injection issue.");
    // Both nodes address the same class-1 slot.
    const uint32_t writeWord = linked.binary.u32(linked.binary.recordWord(1, 4) + 8); // after 1, 3.0
    const uint32_t readWord = linked.binary.u32(linked.binary.recordWord(2, 4));
    EXPECT_EQ(bytecodeOpcode(writeWord), uint32_t(BytecodeOp_Store));
    EXPECT_EQ(bytecodeOpcode(readWord), uint32_t(BytecodeOp_Load));
    EXPECT_EQ(bytecodeOperand(writeWord), bytecodeOperand(readWord));
}

TEST_F(FunctionTranslationTest, APixelProgramListsTheNodesItSamples) {
    FunctionGraphWriter program;
    const uint32_t position = program.parameter(8, FunctionValueType_Float2);
    program.sample(FunctionNodeType_SampleColor, position, 1, 0, FunctionValueType_Float4);
    const uint32_t reference = appendFunctionGraph(blobs, program);
    // Node table [0, 1]: the program samples entry 1, node 1.
    ASSERT_EQ(session.push(graphAssembly({source(true, 1), source(false, 1),
                                          {nodeWord(41, 1, 1), words({2, 0, 1, reference})}},
                                         {2}, {}, blobs)),
              0u);
    const LinkOutcome linked = linkBytecode(session);
    ASSERT_EQ(linked.status, 0u);
    const LinkedBinary& binary = linked.binary;
    EXPECT_EQ(binary.recordByte(2, 2) & 3, 1u); // sampled nodes listed, no seed
    EXPECT_EQ(binary.recordWord(2, 8), 1u);
    EXPECT_EQ(binary.recordWord(2, 12), 1u);
    EXPECT_THAT(binary.inputsOf(2), ElementsAre(1u));
    // Node 1 is grey: a greyscale sample of binding 0, then (g, g, g, 1).
    EXPECT_THAT(bytecodeAt(binary, binary.recordWord(2, 4), 7),
                ElementsAre(w(BytecodeOp_Load, 8), w(BytecodeOp_Load, 9), w(BytecodeOp_SampleGrayscale, 0),
                            w(BytecodeOp_Dup), w(BytecodeOp_Dup), w(BytecodeOp_One), w(BytecodeOp_Return)));
}

// A pixel program on a GLSL target: the record's program word is the
// offset of a DynamicShaderRecord block (Vulkan flavour on id 18, OpenGL
// on 12) that ends with the code of the same graph for the engine's CPU
// fallback: native code where the target has it, else bytecode. The seed
// is set aside while the program compiles and left to the node's seed
// function, which both take theirs from.
TEST_F(FunctionTranslationTest, AProgramOnAGlslTargetGetsAShaderRecordWithItsFallback) {
    const struct {
        uint32_t engine;
        bool bytecode;
    } cases[] = {{KorvalithEngineID_vk, true}, {KorvalithEngineID_vk, false}, {KorvalithEngineID_ogl3, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.engine) + (c.bytecode ? " bytecode" : " native"));
        LinkerSession gpu{c.engine};
        gpu.option(KorvalithLinkerContextOption_Deduplicate, 0);
        if (c.bytecode) gpu.option(KorvalithLinkerContextOption_CpuTarget, 0x1000);
        Bytes data;
        FunctionGraphWriter program;
        const uint32_t input = program.input(40, FunctionValueType_Float4);
        program.node(FunctionNodeType_Multiply, FunctionValueType_Float4, {input, program.constant(0.25f)});
        const uint32_t reference = appendFunctionGraph(data, program);
        ASSERT_EQ(gpu.push(graphAssembly({{nodeWord(41, 1, 1, kSeedConstant), words({0, 7, reference})}}, {0},
                                         {{40, KorvalithIOType_Float4, {0, 0, 0, 0}}}, data)),
                  0u);
        const LinkOutcome linked = linkAndRead(gpu, BinaryChecks::StructureOnly);
        ASSERT_EQ(linked.status, 0u);
        const LinkedBinary& binary = linked.binary;
        const uint32_t at = binary.recordWord(0, 4);
        const uint32_t textLength = binary.u32(at + 28);
        const uint32_t uniforms = binary.u32(at + 4), textures = binary.u32(at + 8);
        const uint32_t size = binary::dynamicShaderTablesAt(textLength) + 4 * (uniforms + textures) + 4;
        const auto view = readGlslRecord(binary.slice(at, size), true);
        ASSERT_TRUE(view);
        EXPECT_EQ(view->vulkan, c.engine == KorvalithEngineID_vk);
        EXPECT_EQ(view->text.substr(0, 12), c.engine == KorvalithEngineID_vk ? "#version 450" : "#version 330");
        EXPECT_NE(view->text.find("uintBitsToFloat(0x3E800000u)"), std::string::npos) << view->text;
        // The input's uniform word names its value slot once laid out.
        ASSERT_EQ(view->uniformWords.size(), 1u);
        const LinkedInputRecord* record = binary.input(40);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(view->uniformWords[0], binary::ShaderUniformWord::make(record->head.valueSlot, 4, 1));
        const uint32_t fallback = binary.u32(at + size - 4);
        if (c.bytecode) {
            EXPECT_EQ(binary.directory.nativeCodeSize, 0u);
            EXPECT_EQ(binary.u32(fallback), w(BytecodeOp_Load, record->head.valueSlot));
        } else {
            EXPECT_EQ(fallback % 16, 0u);
            EXPECT_LT(fallback, binary.directory.nativeCodeSize);
        }
        EXPECT_EQ(binary.recordByte(0, 2) & 2, 2u); // the seed went to the node's seed function
    }
}

// AArch64 code of a pixel program (result mode 1) that samples image 0, an
// image of node word `descriptor`, compiled for a GPU engine's images or
// the CPU engine's.
std::vector<uint8_t> neonProgramCode(const FunctionGraph& graph, uint32_t descriptor, bool gpu, bool openGl) {
    FunctionWorld world;
    world.images.push_back(TestImage{2, 1, descriptor, {}});
    TestFunctionContext context(world);
    linker::ConstantPool pool;
    CompileState state(pool);
    CompileTarget target = makeNativeTarget(1);
    target.gpu = gpu;
    target.openGl = openGl;
    Compiler<BackendNeon> compiler(target, state, context);
    compiler.compileFunction(graph, 1, 0);
    linker::BinaryBuffer buffer;
    linker::BinaryBlock block(16);
    linker::BinaryWriter out(block, buffer);
    compiler.emit(out);
    out.finish();
    const auto bytes = block.bytes();
    return {bytes.begin(), bytes.end()};
}

// On the ARM64 GPU engines (OpenGL 15, Vulkan 23) a pixel program's shader
// record ends with AArch64 code compiled for the GPU engine's images: the
// code a NEON compile with the target's GPU and OpenGL flags gives. An
// 8-bit colour image makes the three compiles differ: OpenGL swaps red and
// blue, and the CPU engine's images are laid out otherwise.
TEST_F(FunctionTranslationTest, AProgramOnAnArm64GpuTargetFallsBackToAArch64CodeForItsImages) {
    FunctionGraphWriter program;
    program.sample(FunctionNodeType_SampleColor, program.parameter(8, FunctionValueType_Float2), 0, 0,
                   FunctionValueType_Float4);
    const uint32_t reference = appendFunctionGraph(blobs, program);
    const NodeSpec sampled = source(true, 1);
    const FunctionGraph graph = decodeWritten(program);
    const std::vector<uint8_t> forOpenGl = neonProgramCode(graph, sampled.word, true, true);
    const std::vector<uint8_t> forVulkan = neonProgramCode(graph, sampled.word, true, false);
    const std::vector<uint8_t> forCpu = neonProgramCode(graph, sampled.word, false, false);
    ASSERT_NE(forOpenGl, forVulkan);
    ASSERT_NE(forVulkan, forCpu);
    for (const uint32_t engine : {uint32_t(KorvalithEngineID_ogl3m1), uint32_t(KorvalithEngineID_vkm1)}) {
        SCOPED_TRACE(engine);
        LinkerSession gpu{engine};
        ASSERT_EQ(gpu.push(graphAssembly({sampled, {nodeWord(41, 1, 1), words({1, 0, reference})}}, {1}, {}, blobs)),
                  0u);
        const LinkOutcome linked = linkAndRead(gpu, BinaryChecks::StructureOnly);
        ASSERT_EQ(linked.status, 0u);
        const LinkedBinary& binary = linked.binary;
        const uint32_t at = binary.recordWord(1, 4);
        const uint32_t textLength = binary.u32(at + 28);
        const uint32_t uniforms = binary.u32(at + 4), textures = binary.u32(at + 8);
        const uint32_t size = binary::dynamicShaderTablesAt(textLength) + 4 * (uniforms + textures) + 4;
        const auto view = readGlslRecord(binary.slice(at, size), true);
        ASSERT_TRUE(view);
        EXPECT_EQ(view->text.substr(0, 12), engine == KorvalithEngineID_vkm1 ? "#version 450" : "#version 330");
        ASSERT_EQ(view->textureCount, 1u);
        const uint32_t fallback = binary.u32(at + size - 4);
        ASSERT_EQ(fallback % 16, 0u);
        const std::vector<uint8_t>& expected = engine == KorvalithEngineID_ogl3m1 ? forOpenGl : forVulkan;
        ASSERT_LE(uint64_t(fallback) + expected.size(), binary.directory.nativeCodeSize);
        EXPECT_EQ(binary.slice(uint64_t(binary.directory.nativeCodeOffset) + fallback, expected.size()), expected);
    }
}

// On the CPU engine the program consumes the seed.
TEST_F(FunctionTranslationTest, AProgramOnTheCpuEngineTakesTheSeedItself) {
    LinkerSession cpu{KorvalithEngineID_sse2};
    FunctionGraphWriter program;
    program.constant(FunctionValueType_Float4, {0, 0, 0, 0});
    const uint32_t reference = appendFunctionGraph(blobs, program);
    ASSERT_EQ(cpu.push(graphAssembly({{nodeWord(41, 1, 1, kSeedConstant), words({0, 7, reference})}}, {0}, {}, blobs)),
              0u);
    const LinkOutcome linked = linkAndRead(cpu, BinaryChecks::StructureOnly);
    ASSERT_EQ(linked.status, 0u);
    EXPECT_EQ(linked.binary.recordByte(0, 2) & 2, 0u);
}

// On Direct3D the program word is the offset of a DxbcShaderRecord block,
// with no fallback behind it.
TEST_F(FunctionTranslationTest, AProgramOnDirect3DGetsARecordWithoutFallback) {
    for (const uint64_t cpuTarget : {uint64_t(0x1000), uint64_t(0)}) {
        LinkerSession direct3d{KorvalithEngineID_d3d11pc};
        if (cpuTarget != 0) direct3d.option(KorvalithLinkerContextOption_CpuTarget, cpuTarget);
        Bytes data;
        FunctionGraphWriter program;
        const uint32_t input = program.input(40, FunctionValueType_Float4);
        program.node(FunctionNodeType_Multiply, FunctionValueType_Float4, {input, program.constant(0.25f)});
        const uint32_t reference = appendFunctionGraph(data, program);
        ASSERT_EQ(direct3d.push(graphAssembly({{nodeWord(41, 1, 1, kSeedConstant), words({0, 7, reference})}}, {0},
                                              {{40, KorvalithIOType_Float4, {0, 0, 0, 0}}}, data)),
                  0u);
        const LinkOutcome linked = linkAndRead(direct3d, BinaryChecks::StructureOnly);
        ASSERT_EQ(linked.status, 0u);
        const LinkedBinary& binary = linked.binary;
        const uint32_t at = binary.recordWord(0, 4);
        const uint32_t rows = binary.u32(at + 4), containerSize = binary.u32(at + 8);
        const auto record = readDxbcRecord(binary.slice(at, 12 + uint64_t(containerSize) + 4 * uint64_t(rows)));
        ASSERT_TRUE(std::holds_alternative<DxbcRecordView>(record)) << std::get<std::string>(record);
        EXPECT_GE(std::get<DxbcRecordView>(record).constantRows, 1u); // the input's row
        EXPECT_EQ(binary.recordByte(0, 2) & 2, 2u); // the seed went to the node's seed function
        EXPECT_EQ(binary.directory.nativeCodeSize == 0, cpuTarget != 0);
    }
}

} // namespace
} // namespace korvalith::testing
