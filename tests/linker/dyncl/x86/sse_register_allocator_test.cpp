// Register allocation of the SSE backend on small instruction lists built
// with the compiler's builder: a value read twice by one instruction, loads
// nobody reads, loads folded into their one reader or reloaded from their
// source, eviction of the value read furthest ahead (dropped when it can be
// read again, stored otherwise), operand swaps of commutative instructions
// and the copy of non-commutative ones, the register count of each ABI,
// and the memory homes of values live across loops.
#include "linker/dyncl/ir/graph_compiler.h"
#include "linker/dyncl/x86/sse_register_allocator.h"
#include "tests/support/function_oracles/allocation_check.h"
#include "tests/support/function_oracles/function_world.h"
#include "tests/support/function_oracles/random_function_graph.h"
#include "tests/support/function_oracles/standalone_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <vector>

namespace korvalith::testing {
namespace {

using namespace korvalith::linker::dyncl;

using Builder = StandaloneBuilder;

struct AllocationTest : ::testing::Test {
    FunctionWorld world;
    TestFunctionContext context{world};
    korvalith::linker::ConstantPool pool;
    CompileState state{pool};
    Builder b{state, context};

    // A value that lives in a register until its last read: a local variable.
    uint32_t variable(uint32_t word) { return b.loadSlot(1, IrOperandClass_LocalVariable, makeSlot(word, 0), 0); }
    uint32_t constant(float value, uint32_t lanes = 1) {
        const uint32_t bits = std::bit_cast<uint32_t>(value);
        const uint32_t words[4] = {bits, bits, bits, bits};
        return b.constantValue(words, lanes);
    }
    uint32_t op(uint32_t opcode, uint32_t a, uint32_t c = kNoValue) {
        return b.emitInstruction(opcode, 1, a, c, kNoValue, 0, 0);
    }
    void result(uint32_t value, uint32_t slot = 0) { b.storeSlot(1, IrOperandClass_CallSlot, value, slot); }
    uint32_t allocate(uint32_t registers = 16) {
        SseRegisterAllocator allocator(state.instructions, state.constants(), registers, state.registerOwners,
                                       state.moves, state.allocationTables);
        return allocator.run();
    }
    const IrInstruction& at(uint32_t i) const { return state.instructions.at(i); }
    std::vector<RegisterMove> movesBefore(uint32_t i) const {
        std::vector<RegisterMove> found;
        for (const RegisterMove& move : state.moves)
            if (move.beforeInstruction == i) found.push_back(move);
        return found;
    }
    bool storesToStack(uint32_t registers) const {
        return std::any_of(state.moves.begin(), state.moves.end(), [&](const RegisterMove& move) {
            return move.to >= registers && move.to != kNoValue;
        });
    }
};

TEST_F(AllocationTest, AValueReadTwiceByOneInstructionIsLoadedOnceAndReleasedOnce) {
    const uint32_t x = variable(0);
    const uint32_t square = op(IrOp_Multiply, x, x);
    result(square);
    EXPECT_EQ(allocate(), 1u);
    EXPECT_EQ(at(square).sourceRegister[0], at(x).resultRegister);
    EXPECT_EQ(at(square).sourceRegister[1], at(x).resultRegister);
    EXPECT_EQ(at(square).resultRegister, at(x).resultRegister); // formed where x died
    EXPECT_TRUE(state.moves.empty());
}

TEST_F(AllocationTest, LoadsNobodyReadsOrOneInstructionReadsEmitNothing) {
    const uint32_t unread = variable(3);
    const uint32_t x = variable(0);
    const uint32_t folded = constant(0.3f);
    const uint32_t sum = op(IrOp_Add, x, folded);
    result(sum);
    allocate();
    EXPECT_TRUE(at(unread).flags & IrFlag_NoCode);
    EXPECT_TRUE(at(folded).flags & IrFlag_NoCode);
    EXPECT_FALSE(at(x).flags & IrFlag_NoCode);
    EXPECT_EQ(at(sum).sourceRegister[1], kNoValue); // read from the constant pool
    // A one-lane constant read by the scalar twin stays a scalar.
    EXPECT_EQ(pool.entries.at(at(folded).immediate).lanes, 1u);
}

TEST_F(AllocationTest, AFoldedLoadAnInstructionCannotReadFromMemoryIsReloadedBeforeIt) {
    const uint32_t folded = constant(0.3f);
    result(folded);
    allocate();
    EXPECT_TRUE(at(folded).flags & IrFlag_NoCode);
    const std::vector<RegisterMove> moves = movesBefore(1);
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0].value, folded);
    EXPECT_EQ(moves[0].from, kNoValue);
    EXPECT_EQ(at(1).sourceRegister[0], moves[0].to);
}

TEST_F(AllocationTest, APackedReadOfAOneLaneConstantStoresItAsAVector) {
    const uint32_t folded = constant(0.3f);
    const uint32_t bits = b.emitInstruction(IrOp_IntAdd, 1, variable(0), folded, kNoValue, 0, 0);
    result(bits);
    allocate();
    EXPECT_EQ(at(bits).sourceRegister[1], kNoValue);
    EXPECT_EQ(pool.entries.at(at(folded).immediate).lanes, 4u);
}

// Sixteen values in registers, read in reverse order of their loads; a
// seventeenth needs a register.
TEST_F(AllocationTest, TheValueReadFurthestAheadIsEvictedFirst) {
    std::vector<uint32_t> values;
    for (uint32_t w = 0; w < 16; ++w) values.push_back(variable(w));
    const uint32_t extra = variable(16);
    uint32_t sum = op(IrOp_Add, extra, values[15]);
    for (uint32_t k = 15; k-- > 0;) sum = op(IrOp_Add, sum, values[k]);
    result(sum);
    EXPECT_EQ(allocate(), 17u);
    const std::vector<RegisterMove> spills = movesBefore(extra);
    ASSERT_EQ(spills.size(), 1u);
    EXPECT_EQ(spills[0].value, values[0]); // read last
    EXPECT_EQ(spills[0].to, 16u); // the first stack slot
    EXPECT_EQ(at(extra).resultRegister, spills[0].from);
}

TEST_F(AllocationTest, AValueThatCanBeReadAgainIsDroppedNotStored) {
    std::vector<uint32_t> values;
    const uint32_t reloadable = constant(0.3f);
    values.push_back(op(IrOp_Add, reloadable, reloadable)); // the constant stays, read again at the end
    for (uint32_t w = 1; w < 15; ++w) values.push_back(variable(w));
    const uint32_t extra = variable(16);
    uint32_t sum = extra;
    for (uint32_t k = values.size(); k-- > 0;) sum = op(IrOp_Add, sum, values[k]);
    sum = op(IrOp_Add, sum, reloadable);
    result(sum);
    allocate();
    EXPECT_FALSE(storesToStack(16)); // dropped, not stored
    // Its last read takes it from the constant pool again.
    EXPECT_EQ(at(sum).src[1], reloadable);
    EXPECT_EQ(at(sum).sourceRegister[1], kNoValue);
}

TEST_F(AllocationTest, AValueNobodyReadsIsTheFirstVictim) {
    std::vector<uint32_t> values;
    const uint32_t unread = op(IrOp_Add, variable(20), variable(21)); // computed, never read
    for (uint32_t w = 0; w < 15; ++w) values.push_back(variable(w));
    const uint32_t extra = variable(16);
    uint32_t sum = extra;
    for (uint32_t value : values) sum = op(IrOp_Add, sum, value);
    result(sum);
    allocate();
    EXPECT_EQ(at(extra).resultRegister, at(unread).resultRegister);
    EXPECT_FALSE(storesToStack(16));
}

TEST_F(AllocationTest, ACommutativeInstructionFormsItsResultInTheDyingOperand) {
    const uint32_t kept = variable(0), dying = variable(1);
    const uint32_t sum = op(IrOp_Add, kept, dying);
    result(sum);
    result(kept, 1);
    allocate();
    EXPECT_EQ(at(sum).src[0], dying);
    EXPECT_EQ(at(sum).resultRegister, at(dying).resultRegister);
    EXPECT_TRUE(movesBefore(sum).empty());
}

TEST_F(AllocationTest, ANonCommutativeInstructionCopiesItsFirstOperandFirst) {
    for (const uint32_t opcode : {uint32_t(IrOp_Subtract), uint32_t(IrOp_Min), uint32_t(IrOp_Max)}) {
        state.instructions.clear();
        const uint32_t kept = variable(0), dying = variable(1);
        const uint32_t difference = op(opcode, kept, dying);
        result(difference);
        result(kept, 1);
        allocate();
        EXPECT_EQ(at(difference).src[0], kept) << opcode;
        const std::vector<RegisterMove> moves = movesBefore(difference);
        ASSERT_EQ(moves.size(), 1u) << opcode;
        EXPECT_EQ(moves[0].from, at(kept).resultRegister) << opcode;
        EXPECT_EQ(moves[0].to, at(difference).resultRegister) << opcode;
        EXPECT_EQ(at(difference).sourceRegister[0], at(difference).resultRegister) << opcode;
    }
}

TEST_F(AllocationTest, SpillingStartsWhenTheRegistersOfTheAbiAreTaken) {
    for (const uint32_t registers : {8u, 16u}) {
        for (const uint32_t live : {registers, registers + 1}) {
            state.instructions.clear();
            std::vector<uint32_t> values;
            for (uint32_t w = 0; w < live; ++w) values.push_back(variable(w));
            uint32_t sum = values.back();
            for (uint32_t k = live - 1; k-- > 0;) sum = op(IrOp_Add, sum, values[k]);
            result(sum);
            allocate(registers);
            EXPECT_EQ(storesToStack(registers), live > registers) << registers << " registers, " << live << " values";
        }
    }
}

TEST_F(AllocationTest, AValueLiveAcrossALoopIsKeptInItsHomeForEveryPass) {
    const uint32_t before = variable(0);
    const uint32_t begin = b.emitInstruction(IrOp_LoopBegin, 1, kNoValue, kNoValue, kNoValue, 5, 0);
    const uint32_t inside = op(IrOp_Add, before, variable(1));
    const uint32_t exit = b.emitInstruction(IrOp_BreakIf, 1, op(IrOp_Equal, inside, variable(2)), kNoValue, kNoValue, 5, 0);
    const uint32_t end = b.emitInstruction(IrOp_LoopEnd, 1, kNoValue, kNoValue, kNoValue, 5, 0);
    result(inside);
    allocate();
    (void)exit;
    // Moved to a stack slot once, before the loop.
    const std::vector<RegisterMove> entering = movesBefore(begin);
    ASSERT_GE(entering.size(), 1u);
    EXPECT_EQ(entering[0].value, before);
    EXPECT_GE(entering[0].to, 16u);
    // The value computed in the loop and read after it: a home zeroed
    // before the loop and stored after each computation; read from it after.
    const auto zero = std::find_if(entering.begin(), entering.end(),
                                   [](const RegisterMove& move) { return move.value == kNoValue && move.from == kNoValue; });
    EXPECT_NE(zero, entering.end());
    const std::vector<RegisterMove> stored = movesBefore(inside + 1);
    const auto home = std::find_if(stored.begin(), stored.end(), [&](const RegisterMove& move) {
        return move.value == inside && move.from == at(inside).resultRegister && move.to >= 16;
    });
    ASSERT_NE(home, stored.end());
    const std::vector<RegisterMove> after = movesBefore(end + 1);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].from, home->to);
    // No value of the loop is left in a register across its back edge: the
    // value read inside is reloaded from its home on every pass.
    const std::vector<RegisterMove> reads = movesBefore(inside);
    EXPECT_TRUE(std::any_of(reads.begin(), reads.end(),
                            [&](const RegisterMove& move) { return move.value == before && move.from == entering[0].to; }));
}

// The prologue's feature bits are gathered by the allocation walk, in the
// tables the link's functions share: each function gets its own, none
// left over from the function before.
TEST_F(AllocationTest, TheFeatureBitsAreThoseOfTheFunctionAllocated) {
    const uint32_t sum = op(IrOp_Add, constant(0.3f), b.loadSlot(1, IrOperandClass_Parameter, makeSlot(1, 0), 0));
    b.emitInstruction(IrOp_LoopBegin, 1, kNoValue, kNoValue, kNoValue, 5, 0);
    b.emitInstruction(IrOp_LoopEnd, 1, kNoValue, kNoValue, kNoValue, 5, 0);
    result(sum);
    allocate();
    EXPECT_EQ(state.allocationTables.featureFlags, 0x1u | 0x80u | 0x100u); // pool, value block, loop

    Builder next{state, context}; // the next function of the link, on the same state
    const uint32_t slot = next.loadSlot(1, IrOperandClass_CallSlot, 2, 0);
    next.storeSlot(1, IrOperandClass_CallSlot, next.emitInstruction(IrOp_Sqrt, 1, slot, kNoValue, kNoValue, 0, 0), 0);
    allocate();
    EXPECT_EQ(state.allocationTables.featureFlags, 0u);

    Builder last{state, context};
    const uint32_t local = last.loadSlot(1, IrOperandClass_LocalVariable, makeSlot(3, 0), 0);
    last.storeSlot(1, IrOperandClass_CallSlot, last.emitInstruction(IrOp_Abs, 1, local, kNoValue, kNoValue, 0, 0), 0);
    allocate();
    EXPECT_EQ(state.allocationTables.featureFlags, 0x80u);
}

// A value computed before two nested loops and read only in the inner one
// lives to the outer loop's end: every outer pass enters the inner loop
// again and reads it, however many values the rest of the outer pass
// needs after the inner loop.
TEST_F(AllocationTest, AValueReadInAnInnerLoopLivesToTheOuterLoopsEnd) {
    const uint32_t before = variable(0);
    const uint32_t outer = b.emitInstruction(IrOp_LoopBegin, 1, kNoValue, kNoValue, kNoValue, 1, 0);
    const uint32_t inner = b.emitInstruction(IrOp_LoopBegin, 1, kNoValue, kNoValue, kNoValue, 2, 0);
    const uint32_t sum = op(IrOp_Add, before, variable(1));
    b.emitInstruction(IrOp_BreakIf, 1, op(IrOp_Equal, sum, variable(2)), kNoValue, kNoValue, 2, 0);
    const uint32_t innerEnd = b.emitInstruction(IrOp_LoopEnd, 1, kNoValue, kNoValue, kNoValue, 2, 0);
    // Pressure after the inner loop: more live values than registers.
    std::vector<uint32_t> pressure;
    for (uint32_t i = 0; i < 12; ++i) pressure.push_back(variable(3 + i));
    uint32_t total = pressure[0];
    for (uint32_t i = 1; i < pressure.size(); ++i) total = op(IrOp_Add, total, pressure[i]);
    b.emitInstruction(IrOp_BreakIf, 1, op(IrOp_Equal, total, variable(20)), kNoValue, kNoValue, 1, 0);
    const uint32_t outerEnd = b.emitInstruction(IrOp_LoopEnd, 1, kNoValue, kNoValue, kNoValue, 1, 0);
    result(total);
    (void)outer;
    (void)inner;
    (void)innerEnd;
    (void)outerEnd;
    for (const uint32_t registers : {8u, 16u}) {
        allocate(registers);
        EXPECT_EQ(checkAllocation(state.instructions, state.moves, registers), "") << registers << " registers";
    }
}

// Loops are found nest by nest as allocation reaches them. A value
// computed before two nests that follow one another and read in both keeps
// its home through each; a value one nest carries out is read after it,
// inside the second nest; the second nest's values start fresh.
TEST_F(AllocationTest, NestsOfLoopsOneAfterAnotherEachKeepTheValuesTheyNeed) {
    const uint32_t before = variable(0);
    b.emitInstruction(IrOp_LoopBegin, 1, kNoValue, kNoValue, kNoValue, 1, 0);
    const uint32_t first = op(IrOp_Add, before, variable(1));
    b.emitInstruction(IrOp_BreakIf, 1, op(IrOp_Equal, first, variable(2)), kNoValue, kNoValue, 1, 0);
    b.emitInstruction(IrOp_LoopEnd, 1, kNoValue, kNoValue, kNoValue, 1, 0);
    std::vector<uint32_t> pressure;
    for (uint32_t i = 0; i < 10; ++i) pressure.push_back(variable(3 + i));
    const uint32_t outer = b.emitInstruction(IrOp_LoopBegin, 1, kNoValue, kNoValue, kNoValue, 2, 0);
    b.emitInstruction(IrOp_LoopBegin, 1, kNoValue, kNoValue, kNoValue, 3, 0);
    uint32_t second = op(IrOp_Multiply, before, first);
    for (const uint32_t value : pressure) second = op(IrOp_Add, second, value);
    b.emitInstruction(IrOp_BreakIf, 1, op(IrOp_Less, second, variable(20)), kNoValue, kNoValue, 3, 0);
    b.emitInstruction(IrOp_LoopEnd, 1, kNoValue, kNoValue, kNoValue, 3, 0);
    b.emitInstruction(IrOp_BreakIf, 1, op(IrOp_Equal, second, before), kNoValue, kNoValue, 2, 0);
    b.emitInstruction(IrOp_LoopEnd, 1, kNoValue, kNoValue, kNoValue, 2, 0);
    result(op(IrOp_Subtract, second, first));
    for (const uint32_t registers : {8u, 16u}) {
        allocate(registers);
        EXPECT_EQ(checkAllocation(state.instructions, state.moves, registers), "") << registers << " registers";
        // Entering the second nest, the value from before both goes to a
        // home (its home from the first nest, or a new one) and nothing of
        // it is left in a register.
        const std::vector<RegisterMove> entering = movesBefore(outer);
        EXPECT_TRUE(std::none_of(entering.begin(), entering.end(), [&](const RegisterMove& move) {
            return move.value == before && move.to < registers;
        })) << registers << " registers";
        ASSERT_EQ(state.allocationTables.loops.size(), 3u);
        EXPECT_EQ(state.allocationTables.loops[0].end, state.allocationTables.loops[0].begin + 6);
    }
}

// Loops that do not nest stop allocation, wherever in the function they are.
TEST_F(AllocationTest, LoopsThatDoNotNestAreRefused) {
    enum Mark { Begin1, Begin2, End1, End2 };
    const std::vector<std::vector<Mark>> cases = {
        {End1},                       // an end without its begin
        {Begin1},                     // a begin without its end
        {Begin1, End1, Begin2},       // the second nest does not end
        {Begin1, End1, End2},         // an end after a closed nest
        {Begin1, Begin2, End1, End2}, // crossed
    };
    for (size_t c = 0; c < cases.size(); ++c) {
        Builder function{state, context};
        const uint32_t x = function.loadSlot(1, IrOperandClass_LocalVariable, makeSlot(0, 0), 0);
        for (const Mark mark : cases[c]) {
            const bool begin = mark == Begin1 || mark == Begin2;
            const uint32_t loop = (mark == Begin1 || mark == End1) ? 1 : 2;
            function.emitInstruction(begin ? IrOp_LoopBegin : IrOp_LoopEnd, 1, kNoValue, kNoValue, kNoValue, loop, 0);
            function.emitInstruction(IrOp_Abs, 1, x, kNoValue, kNoValue, 0, 0);
        }
        function.storeSlot(1, IrOperandClass_CallSlot, x, 0);
        EXPECT_THROW(allocate(), std::logic_error) << "case " << c;
    }
}

} // namespace
} // namespace korvalith::testing

namespace korvalith::testing {
namespace {

// Random graphs (loops, branches, variables and samples among them) compiled
// by the SSE compiler and allocated for the 32-bit conventions' 8 registers
// and the 64-bit conventions' 16: followed location by location on every
// path, each read finds its value. The 8-register code cannot run here.
TEST(AllocationCheckTest, EveryReadFindsItsValueOnEveryPathOfRandomGraphs) {
    RandomFunctionGraphs graphs(0x5EED0030);
    for (uint32_t i = 0; i < 2000; ++i) {
        const GeneratedFunction generated = graphs.next();
        korvalith::linker::ConstantPool pool;
        CompileState state(pool);
        TestFunctionContext context(generated.world);
        Compiler<BackendSSE> compiler(makeNativeTarget(i % 2 == 0 ? 0x101 : 0x001), state, context);
        compiler.compileFunction(generated.graph, generated.world.resultMode, 0);
        for (const uint32_t registers : {8u, 16u}) {
            std::vector<IrInstruction> code = compiler.instructions();
            SseRegisterAllocator allocator(code, state.constants(), registers, state.registerOwners, state.moves,
                                           state.allocationTables);
            allocator.run();
            EXPECT_EQ(checkAllocation(code, state.moves, registers), "") << "graph " << i << ", " << registers
                                                                          << " registers";
        }
    }
}

// The check itself finds a value that is not where allocation says.
TEST(AllocationCheckTest, AMisplacedOperandIsFound) {
    FunctionWorld world;
    TestFunctionContext context(world);
    korvalith::linker::ConstantPool pool;
    CompileState state(pool);
    Builder b(state, context);
    const uint32_t x = b.loadSlot(1, IrOperandClass_LocalVariable, 0, 0);
    const uint32_t y = b.loadSlot(1, IrOperandClass_LocalVariable, 4, 0);
    b.storeSlot(1, IrOperandClass_CallSlot, b.emitInstruction(IrOp_Add, 1, x, y, kNoValue, 0, 0), 0);
    SseRegisterAllocator allocator(state.instructions, state.constants(), 16, state.registerOwners, state.moves,
                                   state.allocationTables);
    allocator.run();
    EXPECT_EQ(checkAllocation(state.instructions, state.moves, 16), "");
    std::swap(state.instructions[2].sourceRegister[1], state.instructions[0].resultRegister);
    EXPECT_NE(checkAllocation(state.instructions, state.moves, 16), "");
}

} // namespace
} // namespace korvalith::testing
