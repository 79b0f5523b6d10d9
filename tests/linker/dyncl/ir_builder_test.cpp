// The builder of the intermediate form: use chains kept as instructions
// are appended, engine constants and the zero and all-ones values cached,
// binary constants shared within a function outside loops; and the
// compiler operations that set the seed, store constants and results.
#include "linker/dyncl/ir/graph_compiler.h"
#include "linker/layout/binary_writer.h"
#include "tests/support/function_oracles/oracle_runs.h"
#include "tests/support/function_oracles/standalone_builder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>

namespace korvalith::testing {
namespace {

using namespace korvalith::linker::dyncl;
using ::testing::ElementsAre;

constexpr uint32_t f(float value) { return std::bit_cast<uint32_t>(value); }

using Builder = StandaloneBuilder;

struct BuilderTest : ::testing::Test {
    FunctionWorld world;
    TestFunctionContext context{world};
    korvalith::linker::ConstantPool pool;
    CompileState state{pool};
    Builder builder{state, context};

    // Tests hold indices, not references, and look each instruction up again here, so they see
    // changes that later calls make to it.
    const IrInstruction& at(uint32_t index) const { return state.instructions.at(index); }
};

// Each value's readers form a list that begins at firstUse, goes on through the reader's nextUse
// at the source position where the value is read, and ends at lastUse. For a, that gives sum,
// other, last; other reads a as source 1, so the link to last is found in nextUse[1], not
// nextUse[0].
TEST_F(BuilderTest, UseChainsLinkEachReaderToTheNext) {
    const uint32_t a = builder.zeroValue();
    const uint32_t b = builder.allOnesValue();
    const uint32_t sum = builder.emitInstruction(IrOp_Add, 1, a, a, kNoValue, 0, 0);
    const uint32_t other = builder.emitInstruction(IrOp_Subtract, 1, b, a, kNoValue, 0, 0);
    const uint32_t last = builder.emitInstruction(IrOp_Multiply, 1, sum, a, kNoValue, 0, 0);
    // Read twice by `sum`: linked once.
    EXPECT_EQ(at(a).firstUse, sum);
    EXPECT_EQ(at(a).lastUse, last);
    // a fills both sources of sum, so both positions carry the same link and a walk may leave sum
    // through either one.
    EXPECT_EQ(at(sum).nextUse[0], other);
    EXPECT_EQ(at(sum).nextUse[1], other);
    EXPECT_EQ(at(other).nextUse[1], last);
    // Source 0 of other is b, which has no later reader, so its list ends here while a's goes on.
    EXPECT_EQ(at(other).nextUse[0], kNoValue);
    EXPECT_EQ(at(b).firstUse, other);
    EXPECT_EQ(at(last).firstUse, kNoValue);
    // No register allocation has run, so this 0 is the initial value of the field and not an
    // assigned register.
    EXPECT_EQ(at(last).resultRegister, 0u);
}

TEST_F(BuilderTest, PowersOfTwoAndZeroAreEngineConstants) {
    const uint32_t ones[4] = {f(1), f(1), f(1), f(1)};
    // Only the first word counts, because the value is requested with one lane; 7, 8 and 9 must
    // not prevent the match with 0.5.
    const uint32_t half[4] = {f(0.5f), 7, 8, 9};
    const uint32_t one = builder.constantValue(ones, 4);
    EXPECT_EQ(at(one).operandClass(), uint32_t(IrOperandClass_EngineConstant));
    EXPECT_EQ(at(one).immediate, 5u);
    const uint32_t h = builder.constantValue(half, 1);
    EXPECT_EQ(at(h).immediate, 4u);
    // Two lanes of zero return the same load as four lanes of engine constant 0. The temporary
    // array lives until the end of the full expression, so its pointer stays valid during the
    // call.
    EXPECT_EQ(builder.loadEngineConstant(0, 4), builder.constantValue(std::array<uint32_t, 4>{}.data(), 2));
    for (float value : {-1.0f, 4.0f, 0.125f}) {
        const uint32_t words[4] = {f(value), f(value), f(value), f(value)};
        EXPECT_EQ(at(builder.constantValue(words, 1)).operandClass(), uint32_t(IrOperandClass_BinaryConstant)) << value;
    }
    EXPECT_EQ(builder.functionInfo().featureFlags & FeatureFlag_BinaryConstants, uint32_t(FeatureFlag_BinaryConstants));
}

TEST_F(BuilderTest, APairIsStoredRepeatedAndSharedOutsideLoops) {
    // The two trailing zeros lie beyond the two lanes asked for and must not reach the pool: the
    // entry repeats the pair as 1, 2, 1, 2.
    const uint32_t pair[4] = {f(1), f(2), 0, 0};
    const uint32_t load = builder.constantValue(pair, 2);
    ASSERT_EQ(pool.entries.size(), 1u);
    EXPECT_THAT(pool.entries[0].value, ElementsAre(f(1), f(2), f(1), f(2)));
    EXPECT_EQ(pool.entries[0].lanes, 2u);
    // The same pair as four lanes reuses the entry and widens its load.
    const uint32_t wide[4] = {f(1), f(2), f(1), f(2)};
    EXPECT_EQ(builder.constantValue(wide, 4), load);
    // Both the entry and the existing load grow from 2 lanes to 4. Reusing the load without
    // widening it would leave the new reader without its upper lanes.
    EXPECT_EQ(pool.entries[0].lanes, 4u);
    EXPECT_EQ(at(load).lanes, 4u);
    const uint32_t three[4] = {f(3), f(3), f(3), f(3)};
    const uint32_t first = builder.constantValue(three, 1);
    EXPECT_EQ(builder.constantValue(three, 1), first);
    // Within a loop neither the earlier load nor its entry is reused. The pool then holds the
    // pair, the 3 from outside and a second 3, hence three entries.
    builder.setLoopDepth(1);
    EXPECT_NE(builder.constantValue(three, 1), first);
    EXPECT_EQ(pool.entries.size(), 3u);
}

TEST_F(BuilderTest, ZeroAndAllOnesAreCachedAndShareTheEngineConstantCache) {
    const uint32_t zero = builder.zeroValue();
    EXPECT_EQ(at(zero).opcode, uint32_t(IrOp_Zero));
    EXPECT_EQ(at(zero).lanes, 4u);
    EXPECT_EQ(builder.zeroValue(), zero);
    // zeroValue and engine constant 0 use one cache slot, so either call finds what the other one
    // made.
    EXPECT_EQ(builder.loadEngineConstant(0, 4), zero);
    const uint32_t k7 = builder.loadEngineConstant(7, 1);
    // A cached constant requested with more lanes keeps its index, and its load is widened from 1
    // lane to 2.
    EXPECT_EQ(builder.loadEngineConstant(7, 2), k7);
    EXPECT_EQ(at(k7).lanes, 2u);
    EXPECT_EQ(at(k7).flags, uint32_t(IrOperandClass_EngineConstant | IrFlag_MemoryOperand));
}

TEST_F(BuilderTest, NodeConstantsConvertIntegersUnlessTheyStayIntegers) {
    EXPECT_EQ(pool.entries.size(), 0u);
    // The integer 3 is stored as the float 3.0, repeated in all four words although one lane is
    // requested.
    const uint32_t asFloat = builder.nodeConstant(3, FunctionValueType_Integer, 1);
    EXPECT_THAT(pool.entries.back().value, ElementsAre(f(3), f(3), f(3), f(3)));
    // The same node constant now keeps its integer bits. They differ from those of 3.0f, so a new
    // entry is appended and back() shows it.
    state.integersNative = 1;
    builder.nodeConstant(3, FunctionValueType_Integer, 1);
    EXPECT_THAT(pool.entries.back().value, ElementsAre(3u, 3u, 3u, 3u));
    EXPECT_NE(asFloat, kNoValue);
    // Booleans: any non-zero word is all ones.
    builder.nodeConstant(2, FunctionValueType_Boolean, 1);
    EXPECT_THAT(pool.entries.back().value, ElementsAre(0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu));
}

// The compiler operations, run by the intermediate-form interpreter.
struct OperationsTest : ::testing::Test {
    FunctionWorld world;
    TestFunctionContext context{world};
    korvalith::linker::ConstantPool pool;
    CompileState state{pool};
    Compiler<BackendSSE> compiler{makeNativeTarget(0x101), state, context};

    // Interprets the instruction list directly, so no emit is needed first; everything given to
    // the compiler so far runs as one program.
    IrOutcome run() { return runIr(compiler.instructions(), pool, world, context.boundImages, BackendKind::Sse); }
};

TEST_F(OperationsTest, SeedConstantsSetOrAddToTheSeed) {
    world.seed = 100;
    compiler.setSeedConstant(5, true);
    EXPECT_EQ(run().seed, 5u);
    // A new compiler on the same state starts with an empty instruction list. If the earlier store
    // of 5 were still in it, adding 5 would give 10 instead of 100 + 5 = 105.
    Compiler<BackendSSE> adding(makeNativeTarget(0x101), state, context);
    adding.setSeedConstant(5, false);
    EXPECT_EQ(runIr(adding.instructions(), pool, world, {}, BackendKind::Sse).seed, 105u);
}

TEST_F(OperationsTest, StoreConstantWritesItsLanesFromTheSlot) {
    const uint32_t value[4] = {f(1), f(2), f(3), f(4)};
    // Two lanes from slot 6 fill slots 6 and 7. The size check below proves that the remaining
    // words, 3 and 4, are not written.
    compiler.storeConstant(value, 2, 6);
    const IrOutcome outcome = run();
    EXPECT_EQ(outcome.callSlots.size(), 2u);
    EXPECT_EQ(outcome.callSlots.at(6), f(1));
    EXPECT_EQ(outcome.callSlots.at(7), f(2));
}

TEST_F(OperationsTest, FunctionsOfOneCompilerStoreIntoTheirOwnSlots) {
    FunctionGraphWriter a, b;
    a.constant(FunctionValueType_Float2, {f(1.5f), f(2.5f)});
    b.node(FunctionNodeType_Negate, FunctionValueType_Float1, {b.constant(3.0f)});
    // The last argument is the first result slot: the Float2 takes 3 and 4, the second function
    // takes 12, and one run must produce both.
    compiler.compileFunction(decodeWritten(a), 0, 3);
    compiler.compileFunction(decodeWritten(b), 0, 12);
    const IrOutcome outcome = run();
    EXPECT_EQ(outcome.callSlots.at(3), f(1.5f));
    EXPECT_EQ(outcome.callSlots.at(4), f(2.5f));
    EXPECT_EQ(outcome.callSlots.at(12), f(-3.0f));
}

TEST_F(OperationsTest, ResultModeEightRoundsHalfUpThenTruncates) {
    // Half is added and the fraction then dropped toward zero: 2.5 becomes 3.0 and gives 3, while
    // -2.6 becomes -2.1 and gives -2, not the nearest integer -3.
    for (const auto& [value, expected] : {std::pair{2.5f, 3}, {-2.5f, -2}, {2.6f, 3}, {-2.6f, -2}}) {
        FunctionGraphWriter writer;
        writer.constant(value);
        Compiler<BackendSSE> rounding(makeNativeTarget(0x101), state, context);
        rounding.compileFunction(decodeWritten(writer), 8, 0);
        EXPECT_EQ(runIr(rounding.instructions(), pool, world, {}, BackendKind::Sse).callSlots.at(0), uint32_t(expected))
            << value;
    }
}

TEST_F(OperationsTest, ACompilerThatDoesNothingLeavesTheConstantsAlone) {
    const size_t before = pool.entries.size();
    { Compiler<BackendNeon> unused(makeNativeTarget(1), state, context); }
    // The compiler has been both constructed and destroyed by now, so neither step may add to the
    // pool.
    EXPECT_EQ(pool.entries.size(), before);
}

// Emit is a compiler's last operation: a second emit starts it over and
// gives the function of a compiler that was given nothing to do.
template <typename Backend>
void expectSecondEmitIsEmpty(const CompileTarget& target, const char* backend) {
    FunctionWorld world;
    TestFunctionContext context{world};
    korvalith::linker::ConstantPool pool;
    CompileState state{pool};
    korvalith::linker::BlockPool blocks;
    korvalith::linker::BinaryBuffer buffer;
    // Each call writes into a new block, and the bytes are copied out so that they can be compared
    // after later calls have used the same buffer.
    const auto emitted = [&](GraphCompiler& compiler) {
        korvalith::linker::BinaryWriter writer(blocks.newBlock(4), buffer);
        compiler.emit(writer);
        writer.finish();
        const auto bytes = writer.view(0, writer.position());
        return std::vector<uint8_t>(bytes.begin(), bytes.end());
    };
    FunctionGraphWriter graph;
    world.inputs[7] = {f(0.25f)};
    graph.node(FunctionNodeType_Sin, FunctionValueType_Float1, {graph.input(7)});
    const FunctionGraph decoded = decodeWritten(graph);
    Compiler<Backend> used(target, state, context);
    if (!target.gpu) used.setSeedConstant(9, false); // shaders store no seed
    used.compileFunction(decoded, 0, 0);
    const std::vector<uint8_t> first = emitted(used);
    // Without a flag set here, the check for zero after the second emit would prove nothing.
    ASSERT_NE(used.functionInfo().featureFlags, 0u) << backend;
    const std::vector<uint8_t> second = emitted(used);
    EXPECT_EQ(used.functionInfo().featureFlags, 0u) << backend;
    EXPECT_TRUE(used.instructions().empty()) << backend;

    Compiler<Backend> idle(target, state, context);
    const std::vector<uint8_t> empty = emitted(idle);
    EXPECT_EQ(second, empty) << backend;
    // Keeps the comparison above meaningful: an emit that gave the same bytes for every function
    // would fail here.
    EXPECT_NE(first, empty) << backend;
}

TEST(CompilerEmitTest, ASecondEmitGivesAnEmptyFunction) {
    CompileTarget gpu;
    gpu.gpu = true;
    // The copy must follow the assignment to gpu.gpu. Otherwise this target would not count as a
    // GPU and the helper would store a seed in a shader.
    CompileTarget vulkan = gpu;
    vulkan.glslFlavour = 1;
    expectSecondEmitIsEmpty<BackendSSE>(makeNativeTarget(0x101), "SSE");
    expectSecondEmitIsEmpty<BackendNeon>(makeNativeTarget(1), "NEON");
    expectSecondEmitIsEmpty<BackendGLSL>(vulkan, "GLSL");
    expectSecondEmitIsEmpty<BackendD3D1x>(gpu, "Direct3D");
}

} // namespace
} // namespace korvalith::testing
