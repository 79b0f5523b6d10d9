// The compile driver's preparation of a graph: component lanes wired to
// the lanes they read, the schedule of the lanes the result needs, the
// branch scopes of lanes inside IfElse branches, and the hidden slots of
// random states and loop counters.
#include "linker/dyncl/ir/graph_compiler.h"
#include "tests/support/function_oracles/oracle_runs.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace korvalith::testing {
namespace {

using namespace korvalith::linker::dyncl;

// compileFunction leaves its node groups, lanes and schedule in state, and the tests inspect them
// there after compile has returned.
struct LaneScheduleTest : ::testing::Test {
    FunctionWorld world;
    TestFunctionContext context{world};
    korvalith::linker::ConstantPool pool;
    CompileState state{pool};
    Compiler<BackendSSE> compiler{makeNativeTarget(0x101), state, context};

    void compile(const FunctionGraphWriter& writer) { compiler.compileFunction(decodeWritten(writer), 0, 0); }
    // Groups of the graph's own nodes come first, at their node indices; hidden groups follow
    // them. The node index is range-checked here, the lane index is not.
    NodeCompileRecord& lane(uint32_t node, uint32_t l) { return state.nodeGroups.at(node).lanes[l]; }
    // True if at least one lane of the node is scheduled. The comparison uses the group's
    // nodeIndex, so a hidden group made for the node counts as well.
    bool scheduled(uint32_t node) {
        return std::any_of(state.schedule.begin(), state.schedule.end(),
                           [&](const NodeCompileRecord* r) { return r->group->nodeIndex == node; });
    }
    // Lane `l` of node `node` reads lane `c` of node `source` (kNone: nothing) as input i.
    void expectInput(uint32_t node, uint32_t l, uint32_t i, uint32_t source, uint32_t c, uint32_t kind = 6) {
        const NodeCompileRecord& r = lane(node, l);
        // Stops the helper before it reads past the inputs in use. An ASSERT in a helper returns
        // only from the helper; the calling test continues.
        ASSERT_LT(i, r.inputCount) << node << "." << l;
        const LaneInput& input = r.inputs[i];
        // An absent component still occupies an input position, with a null source, so the inputs
        // after it keep their places. Its kind is not compared.
        if (source == kNone) {
            EXPECT_EQ(input.source, nullptr) << node << "." << l << " input " << i;
            return;
        }
        // Compares addresses: the input must point at the lane record itself, not at an equal one.
        EXPECT_EQ(input.source, &lane(source, c)) << node << "." << l << " input " << i;
        EXPECT_EQ(input.kind, kind) << node << "." << l << " input " << i;
    }
};

TEST_F(LaneScheduleTest, OnlyTheLanesTheResultReadsAreScheduled) {
    FunctionGraphWriter writer;
    // Nodes are numbered in the order they are written, so a is 0 and b is 1; the last node
    // written is the graph's result.
    const uint32_t a = writer.constant(1.0f), b = writer.constant(2.0f);
    writer.node(FunctionNodeType_Negate, FunctionValueType_Float1, {a}); // 2, unread
    const uint32_t read = writer.node(FunctionNodeType_Negate, FunctionValueType_Float1, {b}); // 3
    writer.node(FunctionNodeType_Abs, FunctionValueType_Float1, {read});
    compile(writer);
    EXPECT_FALSE(scheduled(2));
    // Constant 0 is read only by node 2, which nothing reads, so it drops out along with its
    // reader.
    EXPECT_FALSE(scheduled(0));
    EXPECT_TRUE(scheduled(3));
    EXPECT_EQ(lane(2, 0).value, kNoValue);
    // Inputs come before their users; the result lanes last.
    EXPECT_LT(lane(3, 0).schedulePosition, lane(4, 0).schedulePosition);
    EXPECT_EQ(state.schedule.back(), &lane(4, 0));
}

TEST_F(LaneScheduleTest, ComponentsAreWiredByNodeType) {
    FunctionGraphWriter writer;
    const uint32_t v3 = writer.input(1, FunctionValueType_Float3); // 0
    const uint32_t v1 = writer.input(2, FunctionValueType_Float1); // 1
    const uint32_t v2 = writer.input(3, FunctionValueType_Float2); // 2
    const uint32_t v4 = writer.input(4, FunctionValueType_Float4); // 3
    const uint32_t add = writer.node(FunctionNodeType_Add, FunctionValueType_Float3, {v3, v1}); // 4
    const uint32_t mul = writer.node(FunctionNodeType_Multiply, FunctionValueType_Float3, {v3, v1}); // 5
    const uint32_t compose = writer.node(FunctionNodeType_Compose14, FunctionValueType_Float3, {v2, kNone, v1}); // 6
    const uint32_t swizzle = writer.swizzle(v4, 0x1B, FunctionValueType_Float4); // 7
    const uint32_t dot = writer.node(FunctionNodeType_Dot, FunctionValueType_Float1, {v3, v3}); // 8
    writer.node(FunctionNodeType_Compose13, FunctionValueType_Float4, {add, mul, compose, swizzle, dot});
    compile(writer);
    expectInput(add, 0, 0, v3, 0);
    expectInput(add, 0, 1, v1, 0);
    expectInput(add, 2, 0, v3, 2);
    expectInput(add, 2, 1, kNone, 0); // the Float1 has no component 2
    for (uint32_t l = 0; l < 3; ++l) expectInput(mul, l, 1, v1, 0); // a scalar scales every component
    // The missing middle input takes up no component: v2 supplies components 0 and 1, and v1
    // follows directly as component 2.
    expectInput(compose, 0, 0, v2, 0);
    expectInput(compose, 1, 0, v2, 1);
    expectInput(compose, 2, 0, v1, 0);
    // The selector holds two bits per component, lowest first: 0x1B is 00 01 10 11 in binary, so
    // component 0 reads lane 3, component 1 lane 2, and so on down to lane 0.
    for (uint32_t l = 0; l < 4; ++l) expectInput(swizzle, l, 0, v4, 3 - l);
    // A dot product has one lane that reads all components of both operands: 3 components times 2
    // operands make 6 inputs, with the pair for component c at 2c and 2c + 1.
    ASSERT_EQ(lane(dot, 0).inputCount, 6u);
    for (uint32_t c = 0; c < 3; ++c) {
        expectInput(dot, 0, 2 * c, v3, c);
        expectInput(dot, 0, 2 * c + 1, v3, c);
    }
}

TEST_F(LaneScheduleTest, VectorVariablesAndSequencesWireThroughTheirWholeValue) {
    FunctionGraphWriter writer;
    const uint32_t a = writer.input(1, FunctionValueType_Float2); // 0
    const uint32_t get = writer.getVariable(FunctionNodeType_GetGlobalVariable, 3, FunctionValueType_Float2); // 1
    const uint32_t b = writer.node(FunctionNodeType_Add, FunctionValueType_Float2, {get, a}); // 2
    writer.node(FunctionNodeType_Sequence, FunctionValueType_Float2, {a, b, kNone}); // 3
    compile(writer);
    // The hidden group of the Float2 get follows the node groups.
    ASSERT_EQ(state.nodeGroups.size(), 5u);
    const uint32_t hidden = 4;
    // The hidden group carries the index of the node it serves, so its nodeIndex (1) differs from
    // its position in nodeGroups (4).
    EXPECT_EQ(state.nodeGroups[hidden].nodeIndex, get);
    for (uint32_t l = 0; l < 2; ++l) {
        // Each component of the get depends on both hidden lanes, not only on its own, so the
        // variable is fetched as a whole.
        expectInput(get, l, 0, hidden, 0);
        expectInput(get, l, 1, hidden, 1);
        // Every component of a and b as ordering, then b's component l.
        expectInput(3, l, 0, a, 0, 0);
        expectInput(3, l, 1, a, 1, 0);
        expectInput(3, l, 2, b, 0, 0);
        expectInput(3, l, 3, b, 1, 0);
        // The value follows the four ordering inputs, two components each of a and b, at position
        // 4. It comes from b, the last input that is present; the trailing kNone does not displace
        // it.
        expectInput(3, l, 4, b, l);
        EXPECT_TRUE(lane(hidden, l).flags & LaneFlag_GetVariable);
    }
}

// A lane belongs to an IfElse branch only if its readers all lie in that branch. Both yes and no
// read shared, so it stays outside; onlyElse is read by no alone and gets the scope of choice,
// marked as its else side.
TEST_F(LaneScheduleTest, BranchScopesFollowTheUsersOfALane) {
    FunctionGraphWriter writer;
    const uint32_t condition = writer.input(1, FunctionValueType_Boolean); // 0
    const uint32_t x = writer.input(2); // 1
    const uint32_t shared = writer.node(FunctionNodeType_Negate, FunctionValueType_Float1, {x}); // 2
    const uint32_t onlyElse = writer.node(FunctionNodeType_Abs, FunctionValueType_Float1, {x}); // 3
    const uint32_t yes = writer.node(FunctionNodeType_Add, FunctionValueType_Float1, {shared, x}); // 4
    const uint32_t no = writer.node(FunctionNodeType_Multiply, FunctionValueType_Float1, {shared, onlyElse}); // 5
    const uint32_t choice = writer.node(FunctionNodeType_IfElse, FunctionValueType_Float1, {condition, yes, no}); // 6
    writer.node(FunctionNodeType_Negate, FunctionValueType_Float1, {choice});
    compile(writer);
    // Read by both branches: computed regardless of the IfElse.
    EXPECT_EQ(lane(shared, 0).scope, nullptr);
    EXPECT_EQ(lane(shared, 0).scopeDepth, 0);
    EXPECT_EQ(lane(onlyElse, 0).scope, &lane(choice, 0));
    EXPECT_TRUE(lane(onlyElse, 0).flags & LaneFlag_ElseBranch);
    EXPECT_EQ(lane(onlyElse, 0).scopeDepth, 1);
    EXPECT_EQ(lane(yes, 0).scope, &lane(choice, 0));
    // The scope pointer is the same for both sides of an IfElse; this flag alone tells them apart.
    EXPECT_FALSE(lane(yes, 0).flags & LaneFlag_ElseBranch);
}

TEST_F(LaneScheduleTest, AStoreInABranchHasItsConditionCompiledAndNestedBranchesCount) {
    FunctionGraphWriter writer;
    // Elements of a braced list are evaluated from left to right, so the inputs become nodes 0 and
    // 1 and the comparison node 2.
    const uint32_t outer = writer.node(FunctionNodeType_Less, FunctionValueType_Boolean,
                                       {writer.input(1), writer.input(2)}); // 2
    const uint32_t inner = writer.input(3, FunctionValueType_Boolean); // 3
    const uint32_t value = writer.constant(5.0f); // 4
    const uint32_t store = writer.setVariable(FunctionNodeType_SetLocalVariable, 0, value, FunctionValueType_Float1); // 5
    const uint32_t innerChoice = writer.node(FunctionNodeType_IfElse, FunctionValueType_Float1, {inner, store, value}); // 6
    const uint32_t outerChoice =
        writer.node(FunctionNodeType_IfElse, FunctionValueType_Float1, {outer, value, innerChoice}); // 7
    const uint32_t read = writer.getVariable(FunctionNodeType_GetLocalVariable, 0, FunctionValueType_Float1); // 8
    // The sequence puts the choice before the read, so the result shows what the variable holds
    // after the store was made or skipped.
    writer.node(FunctionNodeType_Sequence, FunctionValueType_Float1, {outerChoice, read});
    compile(writer);
    // The IfElse nodes are only ordered, never read: their conditions are
    // compiled for the store's mask.
    EXPECT_FALSE(lane(outerChoice, 0).flags & LaneFlag_Compile);
    EXPECT_TRUE(lane(outer, 0).flags & LaneFlag_Compile);
    EXPECT_NE(lane(outer, 0).value, kNoValue);
    EXPECT_NE(lane(inner, 0).value, kNoValue);
    // The store lies in two nested branches, and its scope names the inner one. The outer one is
    // reached through the scope of innerChoice, which sits on the else side of outerChoice.
    EXPECT_EQ(lane(store, 0).scopeDepth, 2);
    EXPECT_EQ(lane(store, 0).scope, &lane(innerChoice, 0));
    EXPECT_TRUE(lane(innerChoice, 0).flags & LaneFlag_ElseBranch);
    // The store keeps the old value unless both branches are taken.
    for (const auto& [outerValue, innerValue, expected] :
         {std::tuple{2.0f, 1u, 5.0f}, {0.0f, 1u, 0.0f}, {2.0f, 0u, 0.0f}}) {
        // The store needs input 1 < 1 to be false and input 3 to be true. 2.0 with true stores 5;
        // 0.0 takes the outer first branch and 2.0 with false the inner else, so both leave the
        // variable at 0.
        world.inputs[1] = {std::bit_cast<uint32_t>(outerValue)};
        world.inputs[2] = {std::bit_cast<uint32_t>(1.0f)};
        world.inputs[3] = {innerValue ? 0xFFFFFFFFu : 0u};
        const CompiledRun run = runCompiled(backendsUnderTest()[0], decodeWritten(writer), world);
        EXPECT_EQ(run.results.at(0), std::bit_cast<uint32_t>(expected)) << outerValue << " " << innerValue;
    }
}

TEST_F(LaneScheduleTest, RandomStatesAndLoopCountersTakeHiddenSlots) {
    FunctionGraphWriter random;
    const uint32_t one = random.constant(1.0f);
    const uint32_t r1 = random.node(FunctionNodeType_Random, FunctionValueType_Float1, {one});
    const uint32_t r2 = random.node(FunctionNodeType_Random, FunctionValueType_Float1, {one});
    random.node(FunctionNodeType_Add, FunctionValueType_Float1, {r1, r2});
    compile(random);
    EXPECT_EQ(state.randomStateVariable, 0); // both nodes share it
    // Hidden slots are numbered across all functions of a compiler, so the same graph compiled
    // again must not reuse slot 0, which belongs to the first function.
    compile(random);
    EXPECT_EQ(state.randomStateVariable, 1); // a second graph of the same compiler gets its own
    EXPECT_EQ(compiler.functionInfo().featureFlags & (FeatureFlag_Seed | FeatureFlag_ValueBlock),
              uint32_t(FeatureFlag_Seed | FeatureFlag_ValueBlock));

    for (const auto& [passes, flags] : {std::pair{3u, 0x180u}, {0u, 0x100u}}) {
        // Each case gets its own pool and state, so the flags and the stores counted below come
        // from one loop only.
        korvalith::linker::ConstantPool loopPool;
        CompileState loopState(loopPool);
        Compiler<BackendSSE> loops(makeNativeTarget(0x101), loopState, context);
        FunctionGraphWriter writer;
        const uint32_t stop = writer.constantBoolean(true);
        writer.loop(kNone, stop, writer.constant(3.0f), passes, FunctionValueType_Float1);
        loops.compileFunction(decodeWritten(writer), 0, 0);
        EXPECT_EQ(loops.functionInfo().featureFlags & 0x180u, flags) << passes;
        // Counts stores to global variables in the whole instruction list. The graph itself sets
        // no variable, so those found belong to the loop counter; with a pass limit of 0 there are
        // none.
        const auto globals = std::count_if(loopState.instructions.begin(), loopState.instructions.end(),
                                           [](const IrInstruction& ins) {
                                               return ins.opcode == IrOp_Store &&
                                                      ins.operandClass() == IrOperandClass_GlobalVariable;
                                           });
        EXPECT_EQ(globals, passes == 0 ? 0 : 2) << passes; // the counter set before, stored each pass
    }
}

} // namespace
} // namespace korvalith::testing
