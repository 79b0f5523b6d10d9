// Temporaries of the GPU backends on small instruction lists built with the
// compiler's builder: a dying operand's temporary given to the result,
// folded loads, Zero, AllOnes and swizzles without a temporary of their
// own, the reference counts of a temporary named by folded swizzles, and
// values kept over the passes of a loop; then random graphs compiled by
// both GPU compilers, followed on every path by an independent check.
#include "linker/dyncl/gpu/gpu_temporary_allocator.h"
#include "linker/dyncl/ir/graph_compiler.h"
#include "tests/support/function_oracles/function_world.h"
#include "tests/support/function_oracles/gpu_allocation_check.h"
#include "tests/support/function_oracles/random_function_graph.h"
#include "tests/support/function_oracles/standalone_builder.h"

#include <gtest/gtest.h>

#include <bit>

namespace korvalith::testing {
namespace {

using namespace korvalith::linker::dyncl;

struct GpuTemporaryTest : ::testing::Test {
    FunctionWorld world;
    TestFunctionContext context{world};
    korvalith::linker::ConstantPool pool;
    CompileState state{pool};
    StandaloneBuilder b{state, context};
    std::vector<uint32_t> owners;
    std::vector<RegisterMove> moves;
    std::unique_ptr<GpuTemporaryAllocator> allocator;

    // A value computed into a temporary: a local variable's load.
    uint32_t variable(uint32_t word) {
        return b.loadSlot(1, IrOperandClass_LocalVariable, makeSlot(word, 0), IrValueClass_Float);
    }
    uint32_t op(uint32_t opcode, uint32_t a, uint32_t c = kNoValue) {
        return b.emitInstruction(opcode, 1, a, c, kNoValue, 0, IrValueClass_Float);
    }
    uint32_t swizzle(uint32_t a, uint32_t selector) {
        return b.emitInstruction(IrOp_Swizzle, 1, a, kNoValue, kNoValue, selector, IrValueClass_Float);
    }
    uint32_t loop(uint32_t opcode, uint32_t id) { return b.emitInstruction(opcode, 1, kNoValue, kNoValue, kNoValue, id, 0); }
    void breakIf(uint32_t condition, uint32_t id) {
        b.emitInstruction(IrOp_BreakIf, 1, condition, kNoValue, kNoValue, id, 0);
    }
    void result(uint32_t value) { b.storeSlot(1, IrOperandClass_CallSlot, value, 0); }
    uint32_t allocate(BackendKind backend = BackendKind::Glsl) {
        allocator = std::make_unique<GpuTemporaryAllocator>(state.instructions, backendOpTraits(backend), owners, moves);
        return allocator->run();
    }
    const IrInstruction& at(uint32_t i) const { return state.instructions.at(i); }
    bool noCode(uint32_t i) const { return (at(i).flags & IrFlag_NoCode) != 0; }
};

TEST_F(GpuTemporaryTest, AResultTakesTheTemporaryOfAnOperandThatDiesThere) {
    const uint32_t x = variable(0);
    const uint32_t y = variable(1);
    const uint32_t sum = op(IrOp_Add, x, y);
    const uint32_t product = op(IrOp_Multiply, sum, x);
    result(product);
    EXPECT_EQ(allocate(), 2u);
    EXPECT_EQ(at(x).resultRegister, 0u);
    EXPECT_EQ(at(y).resultRegister, 1u);
    EXPECT_EQ(at(sum).resultRegister, 1u); // y died at the sum; x lives on
    EXPECT_EQ(at(sum).sourceRegister[0], 0u);
    EXPECT_EQ(at(sum).sourceRegister[1], 1u);
    EXPECT_EQ(at(product).resultRegister, 0u); // both operands die: the lowest
    EXPECT_EQ(checkGpuTemporaries(state.instructions, moves, BackendKind::Glsl), "");
}

TEST_F(GpuTemporaryTest, AValueReadTwiceByOneInstructionIsReleasedOnce) {
    const uint32_t x = variable(0);
    const uint32_t keep = variable(1);
    const uint32_t square = op(IrOp_Multiply, x, x);
    const uint32_t next = variable(2);
    result(op(IrOp_Add, op(IrOp_Add, square, keep), next));
    allocate();
    EXPECT_EQ(at(square).resultRegister, at(x).resultRegister);
    // A second release of x's temporary would have freed keep's too.
    EXPECT_NE(at(next).resultRegister, at(keep).resultRegister);
    EXPECT_EQ(allocator->referenceCount(at(keep).resultRegister), 0u);
    EXPECT_EQ(checkGpuTemporaries(state.instructions, moves, BackendKind::Glsl), "");
}

TEST_F(GpuTemporaryTest, FoldedValuesTakeNoTemporary) {
    const uint32_t x = variable(0);
    const uint32_t zero = b.zeroValue();
    const uint32_t ones = b.allOnesValue();
    const uint32_t quarter = b.loadEngineConstant(EngineConstant_Quarter, 1);
    const uint32_t unread = variable(5);
    const uint32_t lane = swizzle(x, 0x55);
    const uint32_t a = op(IrOp_Add, lane, quarter);
    const uint32_t c = b.emitInstruction(IrOp_Select, 1, op(IrOp_Less, a, zero), a, ones, 0, IrValueClass_Float);
    result(c);
    allocate();
    for (uint32_t folded : {zero, ones, quarter, unread, lane}) {
        EXPECT_TRUE(noCode(folded)) << folded;
        EXPECT_EQ(at(folded).resultRegister, kNoValue) << folded;
    }
    EXPECT_EQ(at(lane).sourceRegister[0], at(x).resultRegister);
    EXPECT_EQ(at(a).sourceRegister[0], at(x).resultRegister); // the swizzle names x's temporary
    EXPECT_EQ(at(a).sourceRegister[1], kNoValue);
    EXPECT_EQ(at(a).flags & 0x7000, 0x3000u); // both sources folded into the add
    EXPECT_EQ(at(c).flags & 0x7000, 0x4000u); // AllOnes folded into source 2
    EXPECT_EQ(checkGpuTemporaries(state.instructions, moves, BackendKind::Glsl), "");
}

// Swizzles of x are alive after x's last own read: its temporary counts one
// reference per live name and is free only when every name has died.
TEST_F(GpuTemporaryTest, ATemporaryNamedBySwizzlesIsFreeOnlyWhenEveryNameHasDied) {
    const uint32_t x = variable(0);
    const uint32_t first = swizzle(x, 0x55);
    const uint32_t own = op(IrOp_Add, x, x); // x's last read of its own
    const uint32_t second = swizzle(first, 0xAA);
    const uint32_t mixed = op(IrOp_Multiply, first, own);
    const uint32_t last = op(IrOp_Add, second, mixed);
    result(last);

    allocate();
    EXPECT_NE(at(own).resultRegister, at(x).resultRegister);
    EXPECT_NE(at(mixed).resultRegister, at(x).resultRegister); // `second` still names it
    EXPECT_EQ(at(last).resultRegister, at(x).resultRegister); // every name died at `last`
    for (uint32_t t = 0; t < 4; ++t) EXPECT_EQ(allocator->referenceCount(t), 0u) << t;
    EXPECT_EQ(checkGpuTemporaries(state.instructions, moves, BackendKind::Glsl), "");
}

// Direct3D also folds its operand modifiers (Abs, Negate) into their readers.
TEST_F(GpuTemporaryTest, Direct3DFoldsOperandModifiers) {
    const uint32_t x = variable(0);
    const uint32_t negated = op(IrOp_Negate, x);
    const uint32_t sum = op(IrOp_Add, negated, variable(1));
    result(sum);
    allocate(BackendKind::D3D1x);
    EXPECT_TRUE(noCode(negated));
    EXPECT_EQ(at(sum).sourceRegister[0], at(x).resultRegister);
    EXPECT_EQ(checkGpuTemporaries(state.instructions, moves, BackendKind::D3D1x), "");
    allocate(BackendKind::Glsl);
    EXPECT_FALSE(noCode(negated));
}

TEST_F(GpuTemporaryTest, AValueReadInALoopLivesToTheLoopsEnd) {
    const uint32_t before = variable(0);
    const uint32_t begin = loop(IrOp_LoopBegin, 7);
    const uint32_t inside = op(IrOp_Add, before, variable(1)); // before's last read, on the first pass
    const uint32_t later = op(IrOp_Multiply, inside, variable(2));
    breakIf(op(IrOp_Less, later, variable(3)), 7);
    loop(IrOp_LoopEnd, 7);
    result(variable(4));
    allocate();
    (void)begin;
    EXPECT_NE(at(inside).resultRegister, at(before).resultRegister);
    EXPECT_NE(at(later).resultRegister, at(before).resultRegister);
    EXPECT_EQ(checkGpuTemporaries(state.instructions, moves, BackendKind::Glsl), "");
}

// A value computed in a loop and read after it holds its temporary from the
// loop's start: what the loop computes before it on a later pass lies
// elsewhere.
TEST_F(GpuTemporaryTest, AValueReadAfterItsLoopHoldsItsTemporaryFromTheLoopsStart) {
    const uint32_t begin = loop(IrOp_LoopBegin, 3);
    const uint32_t early = variable(0);
    const uint32_t condition = op(IrOp_Less, early, variable(1)); // early dies here
    breakIf(condition, 3);
    const uint32_t kept = variable(2);
    loop(IrOp_LoopEnd, 3);
    result(kept);
    allocate();
    (void)begin;
    EXPECT_NE(at(early).resultRegister, at(kept).resultRegister);
    EXPECT_EQ(at(kept).resultRegister, 0u); // taken at the loop's start
    ASSERT_EQ(moves.size(), 1u); // and zeroed there, for the exit before it is computed
    EXPECT_EQ(moves[0].beforeInstruction, begin);
    EXPECT_EQ(moves[0].value, kept);
    EXPECT_EQ(moves[0].from, kNoValue);
    EXPECT_EQ(moves[0].to, 0u);
    EXPECT_EQ(checkGpuTemporaries(state.instructions, moves, BackendKind::Glsl), "");
}

// The check finds two live values in one temporary.
TEST_F(GpuTemporaryTest, TheCheckFindsASharedTemporary) {
    const uint32_t x = variable(0);
    const uint32_t y = variable(1);
    result(op(IrOp_Add, x, y));
    allocate();
    EXPECT_EQ(checkGpuTemporaries(state.instructions, moves, BackendKind::Glsl), "");
    state.instructions[y].resultRegister = at(x).resultRegister;
    EXPECT_NE(checkGpuTemporaries(state.instructions, moves, BackendKind::Glsl), "");
}

// Random graphs (loops, branches, variables and samples among them)
// compiled by both GPU compilers: every read finds its value on every path.
TEST(GpuTemporaryCheckTest, NoTwoLiveValuesShareATemporaryInRandomGraphs) {
    RandomFunctionGraphs graphs(0x5EED0035);
    CompileTarget gpu;
    gpu.gpu = true;
    for (uint32_t i = 0; i < 1500; ++i) {
        const GeneratedFunction generated = graphs.next();
        for (const BackendKind backend : {BackendKind::Glsl, BackendKind::D3D1x}) {
            korvalith::linker::ConstantPool pool;
            CompileState state(pool);
            TestFunctionContext context(generated.world);
            std::unique_ptr<GraphCompiler> compiler;
            if (backend == BackendKind::Glsl) compiler = std::make_unique<Compiler<BackendGLSL>>(gpu, state, context);
            else compiler = std::make_unique<Compiler<BackendD3D1x>>(gpu, state, context);
            compiler->compileFunction(generated.graph, generated.world.resultMode, 0);
            std::vector<IrInstruction> code = compiler->instructions();
            std::vector<uint32_t> owners;
            std::vector<RegisterMove> moves;
            GpuTemporaryAllocator(code, backendOpTraits(backend), owners, moves).run();
            ASSERT_EQ(checkGpuTemporaries(code, moves, backend), "") << "graph " << i << ", backend " << int(backend);
        }
    }
}

} // namespace
} // namespace korvalith::testing
