// Register allocation of the NEON backend on small instruction lists built
// with the compiler's builder: eviction of the value read furthest ahead
// when all 32 registers are taken (stored, or dropped when it can be read
// again), results kept apart from the operands their encodings read after
// writing them (Select's b and c, Swizzles 1, 2, 3 and 64), and random
// graphs followed location by location on every path.
#include "linker/dyncl/ir/graph_compiler.h"
#include "linker/dyncl/neon/neon_register_allocator.h"
#include "tests/support/function_oracles/allocation_check.h"
#include "tests/support/function_oracles/function_world.h"
#include "tests/support/function_oracles/random_function_graph.h"
#include "tests/support/function_oracles/standalone_builder.h"

#include <gtest/gtest.h>

#include <bit>

namespace korvalith::testing {
namespace {

using namespace korvalith::linker::dyncl;

// One instruction list and its allocation.
struct Rig {
    FunctionWorld world;
    TestFunctionContext context{world};
    korvalith::linker::ConstantPool pool;
    CompileState state{pool};
    StandaloneBuilder b{state, context};

    // A value that must be stored when it leaves its register.
    uint32_t variable(uint32_t word) { return b.loadSlot(1, IrOperandClass_LocalVariable, makeSlot(word, 0), 0); }
    uint32_t op(uint32_t opcode, uint32_t a, uint32_t c = kNoValue, uint32_t d = kNoValue, uint32_t immediate = 0) {
        return b.emitInstruction(opcode, 4, a, c, d, immediate, 0);
    }
    void result(uint32_t value, uint32_t slot = 0) { b.storeSlot(1, IrOperandClass_CallSlot, value, slot); }
    uint32_t allocate(uint32_t registers = kNeonRegisterCount) {
        NeonRegisterAllocator allocator(state.instructions, state.registerOwners, state.moves, state.allocationTables,
                                        registers);
        const uint32_t used = allocator.run();
        EXPECT_EQ(checkAllocation(state.instructions, state.moves, registers, BackendKind::Neon), "");
        return used;
    }
    const IrInstruction& at(uint32_t i) const { return state.instructions.at(i); }
    std::vector<RegisterMove> movesBefore(uint32_t i) const {
        std::vector<RegisterMove> found;
        for (const RegisterMove& move : state.moves)
            if (move.beforeInstruction == i) found.push_back(move);
        return found;
    }
};

struct NeonAllocationTest : ::testing::Test, Rig {};

// 32 values fill the registers; the 33rd takes the register of the one
// read last, which goes to the first stack slot and comes back for its read.
TEST_F(NeonAllocationTest, AllRegistersTakenEvictsTheValueReadFurthestAhead) {
    std::vector<uint32_t> held;
    for (uint32_t i = 0; i < kNeonRegisterCount; ++i) held.push_back(variable(i));
    const uint32_t extra = variable(40);
    uint32_t sum = op(IrOp_Add, extra, held[0]);
    for (uint32_t i = 1; i < held.size(); ++i) sum = op(IrOp_Add, sum, held[i]);
    result(sum);
    EXPECT_EQ(allocate(), kNeonRegisterCount + 1);
    const uint32_t furthest = held.back();
    const uint32_t freed = at(furthest).resultRegister;
    EXPECT_EQ(at(extra).resultRegister, freed);
    const std::vector<RegisterMove> spill = movesBefore(extra);
    ASSERT_EQ(spill.size(), 1u);
    EXPECT_EQ(spill[0].value, furthest);
    EXPECT_EQ(spill[0].from, freed);
    EXPECT_EQ(spill[0].to, kNeonRegisterCount);
    const std::vector<RegisterMove> reload = movesBefore(sum);
    ASSERT_EQ(reload.size(), 1u);
    EXPECT_EQ(reload[0].value, furthest);
    EXPECT_EQ(reload[0].from, kNeonRegisterCount);
}

// The same with an engine constant read furthest ahead: it is dropped
// without a store and loaded from its source again for its read.
TEST_F(NeonAllocationTest, AValueThatCanBeReadAgainIsDroppedNotStored) {
    std::vector<uint32_t> held;
    for (uint32_t i = 0; i + 1 < kNeonRegisterCount; ++i) held.push_back(variable(i));
    held.push_back(b.loadEngineConstant(EngineConstant_Half, 4));
    const uint32_t extra = variable(40);
    uint32_t sum = op(IrOp_Add, extra, held[0]);
    for (uint32_t i = 1; i < held.size(); ++i) sum = op(IrOp_Add, sum, held[i]);
    result(sum);
    EXPECT_EQ(allocate(), kNeonRegisterCount);
    EXPECT_TRUE(movesBefore(extra).empty());
    const std::vector<RegisterMove> reload = movesBefore(sum);
    ASSERT_EQ(reload.size(), 1u);
    EXPECT_EQ(reload[0].value, held.back());
    EXPECT_EQ(reload[0].from, kNoValue);
}

// BSL overwrites d with the mask before it reads b and c: the result takes
// a's register when a dies, and never b's or c's, even when they die and
// their registers are the lowest free.
TEST_F(NeonAllocationTest, SelectKeepsItsResultApartFromItsTwoValues) {
    const uint32_t whenSet = variable(0), whenClear = variable(1), mask = variable(2);
    const uint32_t chosen = op(IrOp_Select, mask, whenSet, whenClear);
    result(op(IrOp_Add, chosen, mask));
    allocate();
    EXPECT_NE(at(chosen).resultRegister, at(whenSet).resultRegister);
    EXPECT_NE(at(chosen).resultRegister, at(whenClear).resultRegister);
    EXPECT_NE(at(chosen).resultRegister, at(mask).resultRegister); // the mask is read again
    EXPECT_EQ(at(chosen).resultRegister, 3u);

    Rig other;
    const uint32_t x = other.variable(0), y = other.variable(1), m = other.variable(2);
    const uint32_t dying = other.op(IrOp_Select, m, x, y);
    other.result(dying);
    other.allocate();
    EXPECT_EQ(other.at(dying).resultRegister, other.at(m).resultRegister);
}

// Swizzles 1, 2, 3 and 64 broadcast lane 0 into d and then insert a lane
// of a: d needs its own register even when a dies; other immediates reuse it.
TEST(NeonAllocationSwizzleTest, BroadcastThenInsertSwizzlesNeedTheirOwnRegister) {
    for (const uint32_t immediate : {0u, 1u, 2u, 3u, 57u, 64u, 85u}) {
        SCOPED_TRACE(immediate);
        Rig rig;
        const uint32_t x = rig.variable(0);
        const uint32_t swizzled = rig.op(IrOp_Swizzle, x, kNoValue, kNoValue, immediate);
        rig.result(swizzled);
        rig.allocate();
        const bool own = immediate == 1 || immediate == 2 || immediate == 3 || immediate == 64;
        EXPECT_EQ(rig.at(swizzled).resultRegister != rig.at(x).resultRegister, own);
    }
}

// Random graphs (loops, branches, variables and samples among them)
// compiled by the NEON compiler, allocated with its 32 registers and with
// 6 so that eviction happens everywhere: every read finds its value on
// every path, and no result shares a register its encoding reads late.
TEST(NeonAllocationCheckTest, EveryReadFindsItsValueOnEveryPathOfRandomGraphs) {
    RandomFunctionGraphs graphs(0x5EED0043);
    for (uint32_t i = 0; i < 1500; ++i) {
        const GeneratedFunction generated = graphs.next();
        korvalith::linker::ConstantPool pool;
        CompileState state(pool);
        TestFunctionContext context(generated.world);
        Compiler<BackendNeon> compiler(makeNativeTarget(0x001), state, context);
        compiler.compileFunction(generated.graph, generated.world.resultMode, 0);
        for (const uint32_t registers : {6u, kNeonRegisterCount}) {
            std::vector<IrInstruction> code = compiler.instructions();
            NeonRegisterAllocator allocator(code, state.registerOwners, state.moves, state.allocationTables, registers);
            allocator.run();
            EXPECT_EQ(checkAllocation(code, state.moves, registers, BackendKind::Neon), "")
                << "graph " << i << ", " << registers << " registers";
        }
    }
}

// The check finds a Select whose result was put on one of its values.
TEST_F(NeonAllocationTest, TheCheckFindsAResultOnALateOperand) {
    const uint32_t x = variable(0), y = variable(1), m = variable(2);
    const uint32_t chosen = op(IrOp_Select, m, x, y);
    result(chosen);
    allocate();
    state.instructions[chosen].resultRegister = at(chosen).sourceRegister[1];
    EXPECT_NE(checkAllocation(state.instructions, state.moves, kNeonRegisterCount, BackendKind::Neon), "");
}

} // namespace
} // namespace korvalith::testing
