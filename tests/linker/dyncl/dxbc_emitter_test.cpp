// Direct3D shader records of compiled function graphs: the record's rows,
// entries and operands for the cases the format singles out, the limits
// the emitter refuses, and every record - of those cases and of random
// graphs - read back by the test reader and accepted by vkd3d (whose
// SPIR-V passes spirv-val).
#include "linker/dyncl/dxbc/dxbc_emitter.h"
#include "linker/dyncl/gpu/shader_limit.h"
#include "linker/dyncl/ir/graph_compiler.h"
#include "linker/layout/binary_writer.h"
#include "linker/layout/fixup_kind.h"
#include "tests/support/dxbc_record_reader.h"
#include "tests/support/function_oracles/oracle_runs.h"
#include "tests/support/function_oracles/random_function_graph.h"
#include "tests/support/vkd3d_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>

namespace korvalith::testing {
namespace {

using namespace korvalith::linker::dyncl;
using korvalith::linker::BinaryBuffer;
using korvalith::linker::BinaryFixup;
using korvalith::linker::BlockPool;
using korvalith::linker::BinaryWriter;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Shader words hold floats as raw bits, so expected values are compared as bit patterns, with no
// rounding tolerance.
constexpr uint32_t f(float value) { return std::bit_cast<uint32_t>(value); }

// What one run of emitRecord leaves behind. `refusal` is set only if emitting hit a shader limit.
// The three counts give the size of the constant pool before compiling, after compiling and after
// emitting, so a test can see which step adds constants and which removes them.
struct EmittedRecord {
    std::optional<std::string> refusal;
    std::vector<uint8_t> bytes;
    std::vector<BinaryFixup> fixups;
    uint32_t slotCount = 0;
    size_t constantsAtReset = 0;
    size_t constantsBeforeEmit = 0;
    size_t constantsAfterEmit = 0;
};

// Compiles `graph` for Direct3D as a pixel program and writes its record
// into a fresh block.
EmittedRecord emitRecord(const FunctionGraph& graph, const FunctionWorld& world, uint32_t constantsBefore = 0) {
    korvalith::linker::ConstantPool pool;
    // Constants of functions compiled earlier in the link stay.
    for (uint32_t i = 0; i < constantsBefore; ++i) pool.entries.push_back({{i, i, i, i}, 1, 1, 0});
    CompileState state(pool);
    TestFunctionContext context(world);
    CompileTarget target;
    target.gpu = true;
    Compiler<BackendD3D1x> compiler(target, state, context);
    EmittedRecord record;
    // Taken before compileFunction, so it counts just the `constantsBefore` entries pushed above.
    record.constantsAtReset = state.constants().size();
    compiler.compileFunction(graph, world.resultMode, 0);
    record.constantsBeforeEmit = state.constants().size();
    BlockPool blocks;
    BinaryBuffer buffer;
    BinaryWriter writer(blocks.newBlock(4), buffer);
    // Only the emit step is guarded, and only against a shader limit, whose text becomes the
    // refusal. Another exception leaves the function and fails the test.
    try {
        compiler.emit(writer);
    } catch (const ShaderLimitExceeded& limit) {
        record.refusal = limit.what();
    }
    record.slotCount = compiler.functionInfo().slotCount;
    writer.finish();
    const auto bytes = writer.view(0, writer.position());
    // Bytes and fix-ups are copied out, since the pool and buffer they were written through end
    // with this function.
    record.bytes.assign(bytes.begin(), bytes.end());
    record.fixups.assign(writer.block().fixups.begin(), writer.block().fixups.end());
    record.constantsAfterEmit = state.constants().size();
    return record;
}

// Reads a record that should have been written and has vkd3d check its container. The function
// returns a value, so it cannot use the ASSERT macros: a problem is reported as a non-fatal
// failure and the caller goes on with an empty view. Callers must therefore check sizes before
// they index into the view.
DxbcRecordView readBack(const EmittedRecord& record) {
    EXPECT_EQ(record.refusal, std::nullopt);
    const auto read = readDxbcRecord(record.bytes);
    if (const auto* problem = std::get_if<std::string>(&read)) {
        ADD_FAILURE() << *problem;
        return {};
    }
    const DxbcRecordView& view = std::get<DxbcRecordView>(read);
    EXPECT_EQ(vkd3dRejects(view.container), std::nullopt);
    return view;
}

FunctionWorld pixelWorld() {
    FunctionWorld world;
    world.resultMode = 1; // a pixel program
    world.gpuTarget = true;
    return world;
}

// Every operand of every instruction.
std::vector<DxbcOperandView> operandsOf(const DxbcRecordView& view) {
    std::vector<DxbcOperandView> operands;
    for (const DxbcInstructionView& instruction : view.instructions)
        operands.insert(operands.end(), instruction.operands.begin(), instruction.operands.end());
    return operands;
}

// Offset in the record of the first row entry: the table follows the 12 leading bytes and the
// container. Entries take four bytes each, so row 1 is at this offset plus 4.
uint32_t recordStart(const DxbcRecordView& view) { return 12 + view.containerSize; }

// Both factors are literals, which need no constant-buffer row, so the declaration of the buffer
// must be left out as well rather than given a size of zero.
TEST(DxbcEmitterTest, AProgramWithoutResourcesHasNoConstantBuffer) {
    FunctionGraphWriter writer;
    writer.node(FunctionNodeType_Multiply, FunctionValueType_Float1, {writer.constant(0.75f), writer.constant(3.0f)});
    const DxbcRecordView view = readBack(emitRecord(decodeWritten(writer), pixelWorld()));
    EXPECT_EQ(view.constantRows, 0u);
    EXPECT_FALSE(view.constantBufferDeclared);
    EXPECT_EQ(view.samplingVariants, 0u);
    EXPECT_TRUE(view.rowEntries.empty());
}

TEST(DxbcEmitterTest, TheSeedIsRowZeroAndThePixelPositionIsV0) {
    FunctionGraphWriter writer;
    const uint32_t random = writer.node(FunctionNodeType_Random, FunctionValueType_Float1, {writer.constant(1.0f)});
    writer.node(FunctionNodeType_Add, FunctionValueType_Float1, {random, writer.parameter(8)});
    const DxbcRecordView view = readBack(emitRecord(decodeWritten(writer), pixelWorld()));
    // Bit 0x10 marks a shader that reads the random seed; the lower four bits stand for the
    // sampling modes and stay clear, as nothing is sampled.
    EXPECT_EQ(view.samplingVariants, 0x10u);
    EXPECT_EQ(view.constantRows, 1u); // the seed alone: the pixel position has no row
    ASSERT_FALSE(view.rowEntries.empty());
    EXPECT_EQ(view.rowEntries[0], 0x0001FFFFu);
    // Operand type 8 is a constant buffer, and the indices {0, 0} are buffer 0, row 0, where the
    // seed must be. Type 1 is an input register: each such operand has to be v0, and at least one
    // must read it as xyyy. The flags make sure that both reads do occur, since a loop that met no
    // such operand would pass unnoticed.
    bool readsSeed = false, readsPosition = false;
    for (const DxbcOperandView& operand : operandsOf(view)) {
        if (operand.type == 8 && operand.indices == std::vector<uint32_t>{0, 0}) readsSeed = true;
        if (operand.type == 1) {
            EXPECT_EQ(operand.indices, std::vector<uint32_t>{0});
            if (operand.maskOrSwizzle == 0x54) readsPosition = true; // v0.xyyy
        }
    }
    EXPECT_TRUE(readsSeed);
    EXPECT_TRUE(readsPosition);
}

// Inputs 7 and 3 are each read twice, with 7 named first in the graph. The record must hold two
// rows, not four, and in the order of the input numbers, not of first use.
TEST(DxbcEmitterTest, RepeatedInputsGetOneRowEach) {
    FunctionWorld world = pixelWorld();
    world.inputs[7] = {f(2.0f), 0, 0, 0};
    world.inputs[3] = {f(5.0f), 0, 0, 0};
    FunctionGraphWriter writer;
    const uint32_t a = writer.node(FunctionNodeType_Add, FunctionValueType_Float1, {writer.input(7), writer.input(3)});
    const uint32_t b = writer.node(FunctionNodeType_Multiply, FunctionValueType_Float1, {a, writer.input(7)});
    writer.node(FunctionNodeType_Add, FunctionValueType_Float1, {b, writer.input(3)});
    const EmittedRecord record = emitRecord(decodeWritten(writer), world);
    const DxbcRecordView view = readBack(record);
    EXPECT_EQ(view.constantRows, 2u);
    // The two entries are equal, so they cannot show the order of the rows; the targets of the
    // fix-ups below do that.
    EXPECT_THAT(view.rowEntries, ElementsAre(0x01010000u, 0x01010000u)); // slot 0, one float component
    // Sorted by UID: row 0 is input 3, row 1 input 7, each with its slot fix-up.
    const uint32_t table = recordStart(view);
    EXPECT_THAT(record.fixups, ElementsAre(BinaryFixup{table, korvalith::linker::FixupKind_InputSlot, 3},
                                           BinaryFixup{table + 4, korvalith::linker::FixupKind_InputSlot, 7}));
}

// Variable 0 is set and then read, while variable 1 is only read. The first needs a temporary and
// no row; the second gets its value from outside and takes the single row.
TEST(DxbcEmitterTest, AWrittenNodeVariableLivesInATemporaryAndHasNoRow) {
    FunctionGraphWriter writer;
    const uint32_t set = writer.setVariable(FunctionNodeType_SetNodeVariable, 0, writer.constant(0.25f),
                                            FunctionValueType_Float1);
    const uint32_t read0 = writer.getVariable(FunctionNodeType_GetNodeVariable, 0, FunctionValueType_Float1);
    const uint32_t read1 = writer.getVariable(FunctionNodeType_GetNodeVariable, 1, FunctionValueType_Float1);
    const uint32_t sum = writer.node(FunctionNodeType_Add, FunctionValueType_Float1, {read0, read1});
    // The sequence puts the store in front of the sum, so that the read of variable 0 comes after
    // its write.
    writer.node(FunctionNodeType_Sequence, FunctionValueType_Float1, {set, sum});
    const EmittedRecord record = emitRecord(decodeWritten(writer), pixelWorld());
    const DxbcRecordView view = readBack(record);
    EXPECT_EQ(view.constantRows, 1u);
    // Fatal checks here and on the fix-ups, because the lines after them index element 0.
    ASSERT_EQ(view.rowEntries.size(), 1u);
    EXPECT_EQ(view.rowEntries[0] >> 16, 0x0101u); // one float component, the slot by fix-up
    ASSERT_EQ(record.fixups.size(), 1u);
    EXPECT_EQ(record.fixups[0].kind, uint32_t(korvalith::linker::FixupKind_Class2Slot));
    EXPECT_EQ(record.fixups[0].target, 1u); // names variable 1
    EXPECT_EQ(record.fixups[0].position, recordStart(view));
    // No global variable: variable 0 is temporary slotCount + 0.
    EXPECT_EQ(view.temporaries, record.slotCount + 1);
    // Looks for a mov of an immediate (type 4) into the temporary (type 0) numbered slotCount, the
    // register of variable 0. Each matching mov overwrites the flag, so the last one must carry
    // 0.25.
    bool stored = false;
    for (const DxbcInstructionView& instruction : view.instructions)
        if (instruction.opcode == DxbcTestOpcode_Mov && instruction.operands[0].type == 0 &&
            instruction.operands[0].indices[0] == record.slotCount && instruction.operands[1].type == 4)
            stored = instruction.operands[1].values[0] == f(0.25f);
    EXPECT_TRUE(stored);
}

// A subtraction comes out as an add whose second source is negated. For a literal the sign goes
// into the value itself: 0.3 (0x3E99999A) becomes -0.3 (0xBE99999A), and the operand carries no
// modifier.
TEST(DxbcEmitterTest, ASubtractedImmediateIsNegated) {
    FunctionWorld world = pixelWorld();
    world.inputs[4] = {f(1.0f), 0, 0, 0};
    FunctionGraphWriter writer;
    writer.node(FunctionNodeType_Subtract, FunctionValueType_Float1, {writer.input(4), writer.constant(0.3f)});
    const DxbcRecordView view = readBack(emitRecord(decodeWritten(writer), world));
    bool found = false;
    for (const DxbcInstructionView& instruction : view.instructions) {
        if (instruction.opcode != DxbcTestOpcode_Add) continue;
        // Operand 0 is the destination and operand 1 the first source, so index 2 is the
        // subtracted value.
        const DxbcOperandView& second = instruction.operands.at(2);
        ASSERT_EQ(second.type, 4u);
        EXPECT_EQ(second.modifier, 0u);
        EXPECT_EQ(second.values[0], f(-0.3f));
        found = true;
    }
    // Without this the test would pass on a shader that has no add at all.
    EXPECT_TRUE(found);
}

// Five constants stand in the pool before the function is compiled. Compiling must add to them,
// and emitting must take the function's own away again, so the count goes from 5 to more than 5
// and back to 5. Constants left behind would pile up in a pool that several functions share.
TEST(DxbcEmitterTest, TheFunctionsConstantsLeaveTheCompileState) {
    FunctionWorld world = pixelWorld();
    world.inputs[4] = {f(1.0f), 0, 0, 0};
    FunctionGraphWriter writer;
    const uint32_t x = writer.node(FunctionNodeType_Multiply, FunctionValueType_Float1, {writer.input(4), writer.constant(0.3f)});
    writer.node(FunctionNodeType_Add, FunctionValueType_Float1, {x, writer.constant(1.7f)});
    const EmittedRecord record = emitRecord(decodeWritten(writer), world, 5);
    readBack(record);
    EXPECT_EQ(record.constantsAtReset, 5u);
    EXPECT_GT(record.constantsBeforeEmit, 5u);
    EXPECT_EQ(record.constantsAfterEmit, 5u);
}

} // namespace
} // namespace korvalith::testing

namespace korvalith::testing {
namespace {

// A pixel program's world for a generated graph: the graph's own, read by
// a pixel program.
FunctionWorld asPixelProgram(FunctionWorld world) {
    // The world is taken by value, so the generated one stays as it was; its inputs and images are
    // carried over and only these two fields change.
    world.resultMode = 1;
    world.gpuTarget = true;
    return world;
}

// How many random graphs the sweep covers: KORVALITH_DXBC_GRAPHS, or
// enough for the suite's time on a small machine (vkd3d and spirv-val
// start twice per graph).
uint32_t sweepSize() {
    const char* configured = std::getenv("KORVALITH_DXBC_GRAPHS");
    // strtoul gives 0 for text that is not a number. The sweep then covers no graph and fails at
    // the coverage checks, as 0 is not greater than 0.
    return configured != nullptr ? uint32_t(std::strtoul(configured, nullptr, 10)) : 400;
}

// Every record of random graphs (several hundred nodes at most, with
// loops, variables, random numbers and images) reads back and passes
// vkd3d, four runs at a time.
TEST(DxbcEmitterTest, RandomGraphsGiveRecordsVkd3dAccepts) {
    RandomFunctionGraphs graphs(0xD3D10011);
    const uint32_t kGraphs = sweepSize();
    std::vector<std::vector<uint8_t>> containers;
    // Filled in step with `containers`, so the index of an answer leads back to the number of its
    // graph.
    std::vector<uint32_t> graphOf;
    // Loops and samples are counted per instruction, so one graph can add several; seed and rows
    // are counted at most once per graph.
    uint32_t withLoops = 0, withSamples = 0, withSeed = 0, withRows = 0;
    for (uint32_t i = 0; i < kGraphs; ++i) {
        GeneratorOptions options;
        // Every tenth graph may be large: of 400 graphs, 40 have up to 300 nodes and the others up
        // to 48.
        options.maxNodes = i % 10 == 0 ? 300 : 48;
        const GeneratedFunction generated = graphs.next(options);
        const EmittedRecord record = emitRecord(generated.graph, asPixelProgram(generated.world));
        ASSERT_EQ(record.refusal, std::nullopt) << "graph " << i;
        const auto read = readDxbcRecord(record.bytes);
        // The message is evaluated only when the assertion fails, and then the variant does hold
        // the string that std::get asks for.
        ASSERT_TRUE(std::holds_alternative<DxbcRecordView>(read)) << "graph " << i << ": " << std::get<std::string>(read);
        const DxbcRecordView& view = std::get<DxbcRecordView>(read);
        EXPECT_EQ(record.constantsAfterEmit, record.constantsAtReset) << "graph " << i;
        for (const DxbcInstructionView& instruction : view.instructions) {
            // Opcode 48 is 0x30, the loop instruction.
            withLoops += instruction.opcode == 48;
            withSamples += instruction.opcode == DxbcTestOpcode_Sample;
        }
        withSeed += (view.samplingVariants & 0x10) != 0;
        // More than one row is asked for because the seed can take one by itself; a second row
        // shows that the shader reads something else too.
        withRows += view.constantRows > 1;
        containers.push_back(view.container);
        graphOf.push_back(i);
    }
    // The graphs reach what the shader can hold.
    EXPECT_GT(withLoops, kGraphs / 20);
    EXPECT_GT(withSamples, kGraphs / 20);
    EXPECT_GT(withSeed, kGraphs / 20);
    EXPECT_GT(withRows, kGraphs / 20);
    // The containers are checked together after the loop, which lets the vkd3d runs overlap.
    const auto answers = vkd3dRejectsEach(containers);
    // Counts all refusals but prints the first five only: with 12 refused, five messages appear
    // and the check at the end reports 12.
    uint32_t refused = 0;
    for (size_t i = 0; i < answers.size(); ++i)
        if (answers[i] && ++refused <= 5) ADD_FAILURE() << "graph " << graphOf[i] << ": " << *answers[i];
    EXPECT_EQ(refused, 0u);
}

} // namespace
} // namespace korvalith::testing

namespace korvalith::testing {
namespace {

// Samples in two of the four modes: one sampler declared per mode, after
// the resources, numbered in mode order; each sample names its mode's.
TEST(DxbcEmitterTest, TheShaderDeclaresTheSamplersItSamples) {
    FunctionWorld world = pixelWorld();
    // The colour image has 2 x 2 texels of four values, 16 in all; the grayscale one has a single
    // value per texel, so 4.
    world.images.push_back(TestImage{2, 2, 1, std::vector<uint32_t>(16, 0x40)});
    world.images.push_back(TestImage{2, 2, 0, std::vector<uint32_t>(4, 0x20)});
    FunctionGraphWriter writer;
    const uint32_t position = writer.constant(FunctionValueType_Float2, {f(0.75f), f(0.25f)});
    // Image 0 is sampled in mode 3, and image 1 below in mode 0. The higher mode comes first in
    // the graph, so numbering samplers by first use would give a different result from numbering
    // them by mode.
    const uint32_t clamped = writer.sample(FunctionNodeType_SampleColor, position, 0, 3, FunctionValueType_Float4);
    const uint32_t nearest = writer.sample(FunctionNodeType_SampleGrayscale, position, 1, 0, FunctionValueType_Float1);
    const uint32_t red = writer.swizzle(clamped, 0, FunctionValueType_Float1);
    // Adding the two makes both samples part of the result.
    writer.node(FunctionNodeType_Add, FunctionValueType_Float1, {red, nearest});
    const DxbcRecordView view = readBack(emitRecord(decodeWritten(writer), world));
    // One bit per mode: 1 << 0 for mode 0 and 1 << 3 for mode 3 give 0x9.
    EXPECT_EQ(view.samplingVariants, 0x9u); // nearest wrap and bilinear clamp
    EXPECT_THAT(view.resources, ElementsAre(0u, 1u));
    EXPECT_THAT(view.samplers, ElementsAre(0u, 1u));
    // The sampler declarations are the last ones, in their token form.
    ASSERT_GE(view.declarations.size(), 2u);
    // With two samplers declared last, the second declaration from the end is sampler 0. The size
    // check above keeps the unsigned subtraction from wrapping.
    const DxbcInstructionView& first = view.declarations[view.declarations.size() - 2];
    EXPECT_EQ(first.token, 0x0300005Au);
    EXPECT_EQ(first.operands.at(0).token, 0x00106000u);
    std::vector<std::pair<uint32_t, uint32_t>> samples; // (texture, sampler)
    for (const DxbcInstructionView& instruction : view.instructions)
        if (instruction.opcode == DxbcTestOpcode_Sample)
            samples.emplace_back(instruction.operands.at(2).indices.at(0), instruction.operands.at(3).indices.at(0));
    // Mode 0 gets sampler 0 and mode 3 sampler 1, so texture 0 pairs with sampler 1 and texture 1
    // with sampler 0. The order of the two sample instructions is left open.
    EXPECT_THAT(samples, ::testing::UnorderedElementsAre(std::pair<uint32_t, uint32_t>{0, 1},
                                                         std::pair<uint32_t, uint32_t>{1, 0}));
}

// A function the register files cannot hold is refused with the reason,
// and nothing is written; at the limits it is written and accepted.
TEST(DxbcEmitterTest, TemporariesAndRowsBeyondDirect3DsLimitsAreRefused) {
    struct Case {
        uint32_t temporaries;
        uint32_t inputs;
        const char* refusal; // nullptr: written
    };
    // Each limit is tried at its last accepted value, 4096, and one above it, while the other
    // quantity stays small, so a refusal can come from one limit only.
    const Case cases[] = {{4096, 0, nullptr},
                          {4097, 0, "more than 4096 Direct3D temporaries"},
                          {1, 4096, nullptr},
                          {1, 4097, "more than 4096 constant-buffer rows"}};
    for (const Case& c : cases) {
        korvalith::linker::ConstantPool pool;
        CompileState state(pool);
        // The state is filled by hand instead of by the compiler, which sets the row count
        // exactly. Each input has its own number, from 100 up, because repeated inputs would share
        // a row.
        for (uint32_t i = 0; i < c.inputs; ++i) state.resources.inputs.push_back({100 + i, 1, 1});
        // One instruction: o0.x = 0.
        state.instructions.push_back({IrOp_Zero, 4, {kNoValue, kNoValue, kNoValue}, 0, IrFlag_NoCode, 1, 1,
                                      {kNoValue, kNoValue, kNoValue}, kNoValue, {kNoValue, kNoValue, kNoValue}});
        // Operand 0 is the index of the zero instruction pushed just before, so the order of the
        // two pushes matters.
        state.instructions.push_back({IrOp_Store, 1, {0, kNoValue, kNoValue}, 0, IrOperandClass_CallSlot | 0x1000,
                                      kNoValue, kNoValue, {kNoValue, kNoValue, kNoValue}, kNoValue,
                                      {kNoValue, kNoValue, kNoValue}});
        FunctionInfo info;
        info.slotCount = c.temporaries;
        BlockPool blocks;
        BinaryBuffer buffer;
        BinaryWriter writer(blocks.newBlock(4), buffer);
        // Called directly, the emitter returns the reason for a refusal, where Compiler::emit in
        // emitRecord reports it by throwing ShaderLimitExceeded.
        const auto refusal = emitDxbcShaderRecord(state, info, writer);
        if (c.refusal != nullptr) {
            ASSERT_TRUE(refusal.has_value()) << c.temporaries << " " << c.inputs;
            EXPECT_THAT(*refusal, HasSubstr(c.refusal));
            // The limits have to be checked before the first write, or a refused function would
            // leave part of a record in the block.
            EXPECT_EQ(writer.position(), 0u);
            continue;
        }
        ASSERT_EQ(refusal, std::nullopt) << c.temporaries << " " << c.inputs;
        const auto bytes = writer.view(0, writer.position());
        const auto read = readDxbcRecord(bytes);
        ASSERT_TRUE(std::holds_alternative<DxbcRecordView>(read)) << std::get<std::string>(read);
        const DxbcRecordView& view = std::get<DxbcRecordView>(read);
        // The function has no variables, so the shader declares exactly slotCount temporaries.
        EXPECT_EQ(view.temporaries, c.temporaries);
        EXPECT_EQ(view.constantRows, c.inputs);
        EXPECT_EQ(vkd3dRejects(view.container), std::nullopt);
    }
}

} // namespace
} // namespace korvalith::testing
