// One component lane of one node into instructions, in schedule order (its
// inputs are compiled already). The node compiler also opens the graph's
// loops before the first lane that must run on every pass and closes each
// at its Loop node's last scheduled lane.
#include "linker/dyncl/ir/graph_compiler.h"

#include <bit>

namespace korvalith::linker::dyncl {

namespace {

// Selects the integer forms of Cast, Divide and Modulo in lowerNode, which round their results.
bool isIntegerType(const FunctionNode& node) { return isIntegerValueType(node.valueType); }

} // namespace

// An input with no source, or whose source has no value yet, reads as zero, so the lowerings never
// have to handle a missing operand. The result is the id of an IR value, not a number known at
// compile time.
uint32_t GraphCompiler::input(const NodeCompileRecord& record, uint32_t i) {
    const NodeCompileRecord* source = record.inputSource(i);
    if (source == nullptr || source->value == kNoValue) return zeroValue();
    return source->value;
}

// The order matters. The counters are stored first because lowerNode hands them to closeLoop
// through loopCounters_. Loops open before the lane is lowered, so that its instructions land
// inside them, and a condition can break only once its value exists. Only the address of counters
// is kept, so the object must outlive the call.
void GraphCompiler::compileNodeLane(NodeCompileRecord& record, const FunctionGraph& graph,
                                    const LoopCounterSlots& counters) {
    const uint32_t n = record.group->nodeIndex;
    const FunctionNode& node = graph.nodes[n];
    loopCounters_ = &counters;
    if (loopMembers_[n] != 0) openLoops(n, counters);
    record.value = lowerNode(record, node, n);
    if (node.flags & FunctionNodeFlag_LoopCondition) breakOnCondition(n, record.value);
}

// The loops that must run this node, outermost first, that are not open
// yet and whose Loop lane is compiled after it.
void GraphCompiler::openLoops(uint32_t n, const LoopCounterSlots& counters) {
    const FunctionGraph& graph = *graph_;
    for (size_t j = 0; j < graph.loops.size(); ++j) {
        // Loop j owns bit j in loopMembers_, openLoops_ and closedLoops_, so a graph can have at
        // most 64 loops; a larger j would shift past the width of the word.
        const uint64_t bit = uint64_t(1) << j;
        // The closed bit matters as much as the open one: a member lane compiled after its loop
        // has ended must not begin the loop a second time.
        if (!(loopMembers_[n] & bit) || ((openLoops_ | closedLoops_) & bit)) continue;
        const uint32_t loopNode = graph.loops[j].loopNode;
        NodeCompileRecord& loopLane = state_.nodeGroups[loopNode].lanes[0];
        // closeLoop emits the LoopEnd when the Loop node itself is compiled. If its first lane is
        // not compiled or not scheduled, opening here could leave a LoopBegin without an end.
        if (loopLane.group == nullptr || !(loopLane.flags & LaneFlag_Compile) || !(loopLane.flags & scheduledBit_))
            continue;
        // A pass count of 0 means that no counter limits the loop; it then ends through breakLoop
        // only.
        const uint32_t passes = graph.nodes[loopNode].payload[0];
        for (const auto& [counterNode, slot] : counters) {
            if (counterNode != loopNode || passes == 0) continue;
            // The counter is kept as a float because closeLoop subtracts 1.0 from it and compares
            // it with zero. Counts up to 2^24 are exact as floats: 3 is stored as 3.0 and steps
            // through 2.0 and 1.0 to 0.0.
            const uint32_t count = std::bit_cast<uint32_t>(float(passes));
            const uint32_t words[4] = {count, count, count, count};
            // Stored ahead of LoopBegin, so it is set once; inside the loop each pass would reset
            // the count.
            storeSlotKind(SlotKind_Global, constantValue(words, 1), makeSlot(slot, 0));
        }
        // An unbounded loop in a branch that is not taken would wait forever
        // for a condition its masked stores never change: it also ends when
        // its branch is not taken.
        if (passes == 0 && loopLane.scope != nullptr && branchConditionReady(loopLane))
            loopBranchMasks_[j] = emitNot(branchConditionMask(loopLane));
        enterConstantScope();
        emitInstruction(IrOp_LoopBegin, lanes_, kNoValue, kNoValue, kNoValue, loopNode, 0);
        ++loopDepth_;
        // From here on other member lanes do not open this loop again, and innermostOpenLoop
        // accepts it as a target for conditions.
        openLoops_ |= bit;
        // A condition computed before the loop is tested on every pass.
        const uint32_t conditionNode = graph.input(loopNode, 1);
        // A condition compiled inside the loop still has no value at this point. Its test is then
        // left to compileNodeLane, which breaks right after lowering a node flagged as a loop
        // condition.
        if (conditionNode != kNoNode) {
            const NodeCompileRecord& condition = state_.nodeGroups[conditionNode].lanes[0];
            if (condition.group != nullptr && condition.value != kNoValue) breakLoop(uint32_t(j), condition.value);
        }
    }
}

// Maps a Loop node to its index, which is also its bit position in the loop masks. Returns
// kNoValue for a node that is not in the loop list.
uint32_t GraphCompiler::loopIndex(uint32_t loopNode) const {
    for (size_t j = 0; j < graph_->loops.size(); ++j)
        if (graph_->loops[j].loopNode == loopNode) return uint32_t(j);
    return kNoValue;
}

// The loop with the smallest Loop node whose region holds node n, or
// kNoValue when that loop is not open.
uint32_t GraphCompiler::innermostOpenLoop(uint32_t n) const {
    // Later matches overwrite earlier ones, and the list runs from the highest Loop node down, so
    // the innermost loop wins. With regions 3 to 20 and 5 to 12, node 8 matches both and gets the
    // second, while node 15 gets the first. If the innermost loop is not open, an enclosing open
    // loop is not used instead, since the condition would end the wrong loop.
    uint32_t innermost = kNoValue;
    for (size_t j = 0; j < graph_->loops.size(); ++j) {
        const FunctionGraphLoop& loop = graph_->loops[j];
        if (loop.regionStart <= n && n <= loop.loopNode) innermost = uint32_t(j); // ordered highest first
    }
    if (innermost == kNoValue || !(openLoops_ & (uint64_t(1) << innermost))) return kNoValue;
    return innermost;
}

// Emits nothing when the innermost loop is not open. A condition computed ahead of its loop takes
// this path, and openLoops tests the value once the loop begins.
void GraphCompiler::breakOnCondition(uint32_t n, uint32_t value) {
    const uint32_t j = innermostOpenLoop(n);
    if (j != kNoValue) breakLoop(j, value);
}

// The value is combined lane by lane with the mask of lanes whose branch is not taken, if
// openLoops recorded one. With a condition of (true, false, false, true) and a not-taken mask of
// (false, true, true, false), the exit value is true in all four lanes, so idle lanes do not hold
// the loop open.
void GraphCompiler::breakLoop(uint32_t j, uint32_t value) {
    uint32_t exit = value;
    if (loopBranchMasks_[j] != kNoValue) exit = op2(IrOp_Or, exit, loopBranchMasks_[j], lanes_, IrValueClass_Boolean);
    emitInstruction(IrOp_BreakIf, lanes_, exit, kNoValue, kNoValue, graph_->loops[j].loopNode, 0);
    enterConstantScope();
}

// Whether no other lane of the record's group is compiled after it.
bool GraphCompiler::lastScheduledLane(const NodeCompileRecord& record) const {
    // Lanes of one node can be scheduled apart. Those without a group, not compiled or not
    // scheduled do not count. With lanes at positions 7 and 9, only the one at 9 is last, and
    // closeLoop ends the loop there.
    const NodeRecordGroup& group = *record.group;
    for (uint32_t l = 0; l < group.laneCount; ++l) {
        const NodeCompileRecord& other = group.lanes[l];
        if (&other == &record || other.group == nullptr) continue;
        if ((other.flags & LaneFlag_Compile) && (other.flags & scheduledBit_) &&
            other.schedulePosition > record.schedulePosition)
            return false;
    }
    return true;
}

// Each lane of a Loop node passes through its last input, or zero without inputs. Only the last
// scheduled lane of a loop that is open also emits the counter test and the LoopEnd.
uint32_t GraphCompiler::closeLoop(const NodeCompileRecord& record, uint32_t n, const LoopCounterSlots& counters) {
    info_.featureFlags |= FeatureFlag_Loop;
    const uint32_t value = record.inputCount == 0 ? zeroValue() : input(record, record.inputCount - 1);
    const uint32_t j = loopIndex(n);
    // Earlier lanes return here because instructions for the remaining lanes still have to go
    // inside the loop. A Loop node that was never opened returns too, as a LoopEnd would have no
    // matching LoopBegin.
    if (j == kNoValue || !(openLoops_ & (uint64_t(1) << j)) || !lastScheduledLane(record)) return value;
    const uint32_t passes = graph_->nodes[n].payload[0];
    for (const auto& [counterNode, slot] : counters) {
        if (counterNode != n || passes == 0) continue;
        // Counts down at the end of the pass, after the body: a count of 1 runs the body once, and
        // a count of 3 leaves when the third pass brings the counter to 0.0. The counter lives in
        // a global slot so that it carries over from one pass to the next.
        const uint32_t counter = makeSlot(slot, 0);
        uint32_t remaining = loadSlotKind(SlotKind_Global, counter, IrValueClass_Float);
        remaining = op2(IrOp_Subtract, remaining, k(EngineConstant_One));
        storeSlotKind(SlotKind_Global, remaining, counter);
        emitInstruction(IrOp_BreakIf, lanes_, op2(IrOp_Equal, remaining, zeroValue()), kNoValue, kNoValue, n, 0);
    }
    emitInstruction(IrOp_LoopEnd, lanes_, kNoValue, kNoValue, kNoValue, n, 0);
    enterConstantScope();
    --loopDepth_;
    // Moving the bit from open to closed stops both further breaks into this loop and a second
    // opening.
    openLoops_ &= ~(uint64_t(1) << j);
    closedLoops_ |= uint64_t(1) << j;
    return value;
}

uint32_t GraphCompiler::lowerComparison(const NodeCompileRecord& record, uint32_t n, uint32_t opcode) {
    // Booleans compare as 1.0 and 0.0: masks, read as floats, are NaNs.
    uint32_t operands[2];
    for (uint32_t i = 0; i < 2; ++i) {
        // A mask of all ones ANDed with the bits of 1.0 gives 1.0, and an empty mask gives 0.0, so
        // true == true holds. The type is looked up on the graph's source node, because the IR
        // value alone does not tell a mask from a number.
        operands[i] = input(record, i);
        const uint32_t source = graph_->input(n, i);
        if (source != kNoNode && valueClassOf(graph_->nodes[source].valueType) == kValueClassBoolean)
            operands[i] = op2(IrOp_And, operands[i], k(EngineConstant_One));
    }
    // CMPPS has no ordered greater-than: its "not less" predicates hold for
    // NaN. a > b is b < a, false for NaN like every other comparison.
    if (backend_ == BackendKind::Sse && (opcode == IrOp_Greater || opcode == IrOp_GreaterEqual))
        return op2(opcode == IrOp_Greater ? IrOp_Less : IrOp_LessEqual, operands[1], operands[0]);
    return op2(opcode, operands[0], operands[1]);
}

// Returns the value of one component; in(i) is the input already routed to this lane. Cases that
// return in(0) directly emit no instruction and share the id of their source.
uint32_t GraphCompiler::lowerNode(NodeCompileRecord& record, const FunctionNode& node, uint32_t n) {
    const uint32_t lane = record.lane();
    auto in = [&](uint32_t i) { return input(record, i); };
    switch (node.type) {
    case FunctionNodeType_Constant:
        return nodeConstant(node.payload[lane], node.valueType, lanes_);
    case FunctionNodeType_GetParameter: {
        const uint32_t id = node.identifier();
        // A parameter with identifier 0 is fetched like a GetInput node and does not set the value
        // block feature.
        if (id == 0) return emitInputFetch(node, lane);
        info_.featureFlags |= FeatureFlag_ValueBlock;
        if (gpuBackend())
            state_.resources.markSlot(SlotKind_Parameter, id, valueTypeComponents(node.valueType), 1, SlotUsage_Read);
        return loadSlot(lanes_, IrOperandClass_Parameter, makeSlot(id, lane), IrValueClass_Float);
    }
    case FunctionNodeType_GetInput:
        return emitInputFetch(node, lane);
    case FunctionNodeType_GetLocalVariable:
    case FunctionNodeType_GetNodeVariable:
    case FunctionNodeType_GetGlobalVariable:
        // The slot kind comes from the distance between node types, so the three Get types must be
        // consecutive and in the same order as the slot kinds from SlotKind_Local on. The Set
        // types below rely on the same rule.
        return emitGetVariable(node, record, node.type - FunctionNodeType_GetLocalVariable + SlotKind_Local);
    case FunctionNodeType_SetLocalVariable:
    case FunctionNodeType_SetNodeVariable:
    case FunctionNodeType_SetGlobalVariable:
        return emitSetVariable(node, record, node.type - FunctionNodeType_SetLocalVariable + SlotKind_Local);
    case FunctionNodeType_IfElse: {
        const uint32_t valueClass =
            backend_ != BackendKind::Glsl ? 0
            : valueClassOf(node.valueType) == kValueClassBoolean ? IrValueClass_Boolean
                                                                 : IrValueClass_Float;
        // Both alternatives are already computed by now; this only picks between them per lane,
        // with no jump.
        return emitSelect(in(0), in(1), in(2), valueClass);
    }
    case FunctionNodeType_Loop:
        return closeLoop(record, n, *loopCounters_);
    case FunctionNodeType_Sequence:
        // The sequence's value is its last input. The earlier inputs were compiled before this
        // node, and their values are not used here.
        return record.inputCount == 0 ? zeroValue() : in(record.inputCount - 1);
    case FunctionNodeType_Compose13:
    case FunctionNodeType_Compose14:
    case FunctionNodeType_Compose15:
    case FunctionNodeType_Swizzle:
        // Which component goes where is settled by the record's input sources, so composing and
        // swizzling only forward the first one.
        return in(0);
    case FunctionNodeType_Cast:
        // Casting rounds down, unlike the integer division below: -1.5 becomes -2.
        return isIntegerType(node) ? emitFloor(in(0)) : in(0);
    case FunctionNodeType_Add:
        return op2(state_.integersNative ? IrOp_IntAdd : IrOp_Add, in(0), in(1));
    case FunctionNodeType_Subtract:
        return op2(IrOp_Subtract, in(0), in(1));
    case FunctionNodeType_Multiply:
        return op2(IrOp_Multiply, in(0), in(1));
    case FunctionNodeType_Divide: {
        // The division is done in floating point, so an integer quotient has to be cut toward
        // zero: -7 / 2 gives -3.5 and then -3.
        const uint32_t quotient = op2(IrOp_Divide, in(0), in(1));
        return isIntegerType(node) ? emitTrunc(quotient) : quotient;
    }
    case FunctionNodeType_Modulo: {
        // Computes a - floor(a / b) * b, whose result takes the sign of b: for -7 and 3 the floor
        // is -3, and -7 + 9 is 2.
        const uint32_t a = in(0), b = in(1);
        const uint32_t quotient = emitFloor(op2(IrOp_Divide, a, b));
        const uint32_t remainder = op2(IrOp_Subtract, a, op2(IrOp_Multiply, quotient, b));
        return isIntegerType(node) ? emitTrunc(remainder) : remainder;
    }
    case FunctionNodeType_Negate:
        return emitNegate(in(0));
    case FunctionNodeType_Dot: {
        // One lane receives the components of both vectors as pairs, so inputs (1, 2, 3, 4) give 1
        // * 2 + 3 * 4 = 14. An unpaired last input is ignored.
        if (record.inputCount < 2) return zeroValue();
        uint32_t sum = op2(IrOp_Multiply, in(0), in(1));
        for (uint32_t i = 2; i + 1 < record.inputCount; i += 2)
            sum = op2(IrOp_Add, sum, op2(IrOp_Multiply, in(i), in(i + 1)));
        return sum;
    }
    case FunctionNodeType_And:
        return op2(IrOp_And, in(0), in(1), lanes_, IrValueClass_Boolean);
    case FunctionNodeType_Or:
        return op2(IrOp_Or, in(0), in(1), lanes_, IrValueClass_Boolean);
    case FunctionNodeType_Not:
        return emitNot(in(0));
    case FunctionNodeType_Equal:
        return lowerComparison(record, n, IrOp_Equal);
    case FunctionNodeType_NotEqual:
        return lowerComparison(record, n, IrOp_NotEqual);
    case FunctionNodeType_Greater:
        return lowerComparison(record, n, IrOp_Greater);
    case FunctionNodeType_GreaterEqual:
        return lowerComparison(record, n, IrOp_GreaterEqual);
    case FunctionNodeType_Less:
        return lowerComparison(record, n, IrOp_Less);
    case FunctionNodeType_LessEqual:
        return lowerComparison(record, n, IrOp_LessEqual);
    case FunctionNodeType_Abs:
        return emitAbs(in(0));
    case FunctionNodeType_Floor:
        return emitFloor(in(0));
    case FunctionNodeType_Ceil:
        return emitCeil(in(0));
    case FunctionNodeType_Cos:
        return emitCos(in(0));
    case FunctionNodeType_Sin:
        return emitSin(in(0));
    case FunctionNodeType_Sqrt:
        // Negative inputs are raised to zero first, so their root is 0 instead of NaN.
        return op1(IrOp_Sqrt, op2(IrOp_Max, in(0), zeroValue()));
    case FunctionNodeType_Log:
        return emitLog(in(0));
    case FunctionNodeType_Exp:
        return emitExp(in(0), resultValueClass(node.valueType));
    case FunctionNodeType_Exp2:
        return emitExp2(in(0));
    case FunctionNodeType_Tan:
        return emitTan(in(0));
    case FunctionNodeType_Atan2:
        if (backend_ == BackendKind::Glsl) return op2(IrOp_Atan2, in(0), in(1));
        return emitAtan2Polynomial(in(0), in(1));
    case FunctionNodeType_PolarToCartesian:
        return lowerPolarToCartesian(record);
    case FunctionNodeType_Lerp:
        // Computes a + (b - a) * t: for 2, 6 and 0.25 the result is 3. The weight is not clamped,
        // so values outside 0 to 1 extrapolate.
        return op2(IrOp_Add, in(0), op2(IrOp_Multiply, op2(IrOp_Subtract, in(1), in(0)), in(2)));
    case FunctionNodeType_Min:
        return op2(IrOp_Min, in(0), in(1));
    case FunctionNodeType_Max:
        return op2(IrOp_Max, in(0), in(1));
    case FunctionNodeType_Random:
        return lowerRandom(record, in(0));
    case FunctionNodeType_SampleGrayscale:
    case FunctionNodeType_SampleColor:
        return lowerSample(record, node);
    case FunctionNodeType_Log2:
        // Uses log2(x) = ln(x) / ln(2), so that the SSE backend shares the lowering of Log.
        if (backend_ == BackendKind::Sse) return op2(IrOp_Divide, emitLog(in(0)), k(EngineConstant_Ln2));
        return emitLog2(in(0));
    case FunctionNodeType_Pow:
        return emitPow(in(0), in(1), resultValueClass(node.valueType));
    default: // types above 54; 10 and 25 have no lanes
        return zeroValue();
    }
}

} // namespace korvalith::linker::dyncl
