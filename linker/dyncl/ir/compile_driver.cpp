// The compile driver: a graph is split into component lanes, the lanes the
// result needs are ordered and scoped, the function's hidden state gets its
// slots, and every lane flagged for compilation goes through the node
// compiler, inputs before users; the result lanes are stored to the
// per-call output slots.
#include "linker/dyncl/ir/graph_compiler.h"

#include <algorithm>

namespace korvalith::linker::dyncl {

namespace {

// Marks a link with no source. The lane still gets an input entry for it, so later inputs keep
// their positions.
constexpr uint32_t kNoGroup = 0xFFFFFFFF;
constexpr uint32_t kOutputResultMode = 8; // results rounded to integers

// One LaneInput to be made: lane `component` of group `group` (a node's
// index, or a hidden group's) with a LaneInputKind.
struct LaneLink {
    uint32_t group;
    uint32_t component;
    uint32_t kind;
};

// Relies on the variable node types being numbered consecutively, with the three getters before
// the three setters.
bool isVariableNode(uint32_t type) {
    return type >= FunctionNodeType_GetLocalVariable && type <= FunctionNodeType_SetGlobalVariable;
}

bool isSetVariable(uint32_t type) {
    return type >= FunctionNodeType_SetLocalVariable && type <= FunctionNodeType_SetGlobalVariable;
}

// Must agree with the lane test in setUpNode: a node counted here takes one hidden group there,
// and a mismatch would index past the groups that scalarizeGraph allocates.
bool hasHiddenGroup(const FunctionNode& node) {
    return isVariableNode(node.type) && valueTypeComponents(node.valueType) >= 2;
}

// Types whose nodes yield nothing: their lanes are never set up, so a lane
// that reads one reads zero.
bool yieldsNothing(uint32_t type) {
    return type == FunctionNodeType_Reserved10 || type == FunctionNodeType_Reserved25;
}

// The links of the lane being set up are gathered in `links`, handed to
// lane() and cleared: counted in a first pass, made in the second.
struct LaneCounter {
    std::vector<LaneLink> links;
    uint64_t total = 0;
    // Adds up sizes without touching any record, so the input array can be allocated once at its
    // final size.
    void lane(NodeRecordGroup&, uint32_t, uint32_t, const std::vector<LaneLink>& links) { total += links.size(); }
};

struct LaneLinker {
    std::vector<LaneLink> links;
    std::vector<NodeRecordGroup>& groups;
    // Cursor into state_.laneInputs. Records and user lists keep pointers into that array, so it
    // must not be resized once linking starts.
    LaneInput* next;

    void lane(NodeRecordGroup& group, uint32_t lane, uint32_t flags, const std::vector<LaneLink>& links) {
        NodeCompileRecord& record = group.lanes[lane];
        record = NodeCompileRecord{};
        record.group = &group;
        record.value = kNoValue;
        record.flags = flags;
        record.inputCount = uint32_t(links.size());
        record.inputs = next;
        for (const LaneLink& link : links) {
            LaneInput& entry = *next++;
            // Starts as an entry without a source and stays so when a check below fails, which
            // keeps the lane's input count and order unchanged.
            entry = LaneInput{&record, nullptr, LaneInputKind_Data, nullptr};
            if (link.group == kNoGroup) continue;
            NodeRecordGroup& target = groups[link.group];
            // Drops a link to a component the target lacks, such as component 2 of a two-lane
            // node, and a link to a lane that is not set up yet. Lane counts are known from the
            // first pass, so for a later node it is the null group that gives this away.
            if (link.component >= target.laneCount || target.lanes[link.component].group == nullptr) continue;
            NodeCompileRecord& source = target.lanes[link.component];
            entry.kind = link.kind;
            entry.source = &source;
            // Pushes the entry at the head of the source's user list, so the list runs from the
            // latest link to the earliest.
            entry.nextUser = source.users;
            source.users = &entry;
        }
    }
};

} // namespace

void GraphCompiler::compileGraph(const FunctionGraph& graph) {
    // Set before the helpers run, as assignHiddenSlots reads the nodes through it. Loop membership
    // and hidden slots are also settled before the first lane is compiled, while outputs are
    // stored as soon as their lane has been handled.
    graph_ = &graph;
    closedLoops_ = 0;
    prepareGraph(graph);
    findLoopMembers(graph);
    LoopCounterSlots counters;
    assignHiddenSlots(counters);
    for (NodeCompileRecord* record : state_.schedule) {
        if (record->flags & LaneFlag_Compile) compileNodeLane(*record, graph, counters);
        if (record->flags & LaneFlag_Output) storeOutput(*record);
    }
    // Every loop opens only when its Loop lane is scheduled after it, which
    // closes it; should one stay open, it runs once rather than forever.
    for (size_t j = graph.loops.size(); j-- > 0;) {
        // openLoops_ holds one bit per loop index, so indices must stay below 64. The walk goes
        // from the highest index down.
        if (!(openLoops_ & (uint64_t(1) << j))) continue;
        // The condition is all ones, so the break is taken on the first pass.
        emitInstruction(IrOp_BreakIf, lanes_, allOnesValue(), kNoValue, kNoValue, graph.loops[j].loopNode, 0);
        emitInstruction(IrOp_LoopEnd, lanes_, kNoValue, kNoValue, kNoValue, graph.loops[j].loopNode, 0);
        openLoops_ &= ~(uint64_t(1) << j);
        --loopDepth_;
        enterConstantScope();
    }
}

void GraphCompiler::storeOutput(const NodeCompileRecord& record) {
    // A lane that ended up without a value yields zero.
    uint32_t value = record.value == kNoValue ? zeroValue() : record.value;
    // In this mode one half is added before the conversion, so 2.7 enters it as 3.2.
    if (state_.resultMode == kOutputResultMode)
        value = op1(IrOp_FloatToInt, op2(IrOp_Add, value, k(EngineConstant_Half)));
    if (!state_.integersNative)
        storeSlot(lanes_, IrOperandClass_CallSlot, value, state_.outputSlotBase + record.lane());
}

void GraphCompiler::assignHiddenSlots(LoopCounterSlots& counters) {
    for (NodeCompileRecord* record : state_.schedule) {
        if (!(record->flags & LaneFlag_Compile)) continue;
        const uint32_t n = record->group->nodeIndex;
        const FunctionNode& node = graph_->nodes[n];
        // The first scheduled Random lane allots and seeds one slot. Later ones find the variable
        // no longer negative and share that slot, so the state is seeded once.
        if (node.type == FunctionNodeType_Random && state_.randomStateVariable < 0) {
            state_.randomStateVariable = int32_t(internalSlotCount_++);
            seedRandomState(uint32_t(state_.randomStateVariable));
        }
        // A loop node can have several lanes; lane 0 stands for the node, so the others do not
        // take further slots.
        if (node.type != FunctionNodeType_Loop || record->lane() != 0) continue;
        info_.featureFlags |= FeatureFlag_Loop;
        if (node.payload[0] == 0) continue;
        info_.featureFlags |= FeatureFlag_ValueBlock;
        const uint32_t slot = internalSlotCount_++;
        // Keeps one entry per node index: a repeated node has its slot replaced instead of gaining
        // a second entry.
        auto known = std::find_if(counters.begin(), counters.end(), [&](const auto& entry) { return entry.first == n; });
        if (known != counters.end()) {
            known->second = slot;
        } else {
            counters.emplace_back(n, slot);
        }
        if (gpuBackend()) {
            state_.resources.markSlot(SlotKind_Global, slot, 1, 1, SlotUsage_Written);
            state_.resources.markSlot(SlotKind_Global, slot, 1, 1, SlotUsage_Read);
        }
    }
}

// Loop j must run, on every pass, each node its condition or body reads
// that can change between passes; nodes that cannot (constants, inputs,
// parameters and what is computed from them alone) may be computed before
// the loop. The condition itself is always inside.
void GraphCompiler::findLoopMembers(const FunctionGraph& graph) {
    const uint32_t count = graph.nodeCount();
    loopMembers_.assign(count, 0);
    std::fill(std::begin(loopBranchMasks_), std::end(loopBranchMasks_), kNoValue);
    if (graph.loops.empty()) return;
    std::vector<bool> variant(count, false);
    // Marks what can change between passes. One sweep is enough when inputs have lower indices
    // than their readers: a product of two constants stays unmarked, while a sum that reads a
    // variable is marked, and so is whatever reads that sum.
    for (uint32_t n = 0; n < count; ++n) {
        const uint32_t type = graph.nodes[n].type;
        bool changes = isVariableNode(type) || type == FunctionNodeType_Loop || type == FunctionNodeType_Random;
        for (uint32_t input : graph.inputs(graph.nodes[n])) changes = changes || (input != kNoNode && variant[input]);
        variant[n] = changes;
    }
    std::vector<uint32_t> pending;
    std::vector<bool> seen(count);
    for (size_t j = 0; j < graph.loops.size(); ++j) {
        const uint32_t loopNode = graph.loops[j].loopNode;
        const uint64_t bit = uint64_t(1) << j;
        std::fill(seen.begin(), seen.end(), false);
        // The walk starts at the loop's inputs 1 and 2 and follows inputs backwards. Unconnected
        // entries may be pushed freely because they are discarded when popped.
        pending = {graph.input(loopNode, 1), graph.input(loopNode, 2)};
        while (!pending.empty()) {
            const uint32_t n = pending.back();
            pending.pop_back();
            if (n == kNoNode || seen[n]) continue;
            // Marking on the first visit keeps a node shared by several readers from being
            // expanded again.
            seen[n] = true;
            if (variant[n]) loopMembers_[n] |= bit;
            for (uint32_t input : graph.inputs(graph.nodes[n])) pending.push_back(input);
        }
        const uint32_t condition = graph.input(loopNode, 1);
        if (condition != kNoNode) loopMembers_[condition] |= bit;
    }
}

// --- Scalarisation -------------------------------------------------------------

void GraphCompiler::scalarizeGraph(const FunctionGraph& graph) {
    const uint32_t count = graph.nodeCount();
    // The last node is the function's result; an empty graph has none.
    state_.outputNode = count == 0 ? kNoValue : count - 1;
    const size_t hidden = size_t(std::count_if(graph.nodes.begin(), graph.nodes.end(), hasHiddenGroup));
    std::vector<NodeRecordGroup>& groups = state_.nodeGroups;
    // Clearing first makes resize build fresh records. The linker depends on this, since a null
    // group is how it recognises a lane not yet set up.
    groups.clear();
    // Hidden groups follow the nodes' own: five nodes and two hidden groups use indices 0..4 and
    // 5..6.
    groups.resize(count + hidden);

    LaneCounter counter;
    counter.links.reserve(64);
    uint32_t hiddenGroup = count;
    for (uint32_t n = 0; n < count; ++n) setUpNode(graph, n, hiddenGroup, counter);
    state_.laneInputs.clear();
    // Sized once to the exact total before any pointer into it is taken.
    state_.laneInputs.resize(counter.total);
    // The counting pass wrote only what the linking pass writes again; the
    // records are still as resize made them.
    LaneLinker linker{std::move(counter.links), groups, state_.laneInputs.data()};
    // The linking pass has to hand out the same hidden indices as the counting pass, so the
    // counter starts over.
    hiddenGroup = count;
    for (uint32_t n = 0; n < count; ++n) setUpNode(graph, n, hiddenGroup, linker);
}

// One body serves both sinks, so the number of links counted and the number made cannot drift
// apart. Any choice in here must depend on things that are the same in both passes; a difference
// would send the linker past the end of the input array.
template <typename Sink>
void GraphCompiler::setUpNode(const FunctionGraph& graph, uint32_t n, uint32_t& hiddenGroup, Sink& sink) {
    const FunctionNode& node = graph.nodes[n];
    std::vector<NodeRecordGroup>& groups = state_.nodeGroups;
    NodeRecordGroup& group = groups[n];
    const uint32_t lanes = yieldsNothing(node.type) ? 0 : valueTypeComponents(node.valueType);
    group.nodeIndex = n;
    group.laneCount = lanes;
    group.cachedValue0 = group.cachedValue1 = group.spare[0] = group.spare[1] = kNoValue;

    std::vector<LaneLink>& links = sink.links;
    auto in = [&](uint32_t k) {
        const uint32_t input = graph.input(n, k);
        return input == kNoNode ? kNoGroup : input;
    };
    auto componentsOf = [&](uint32_t k) {
        const uint32_t input = graph.input(n, k);
        return input == kNoNode ? 0u : valueTypeComponents(graph.nodes[input].valueType);
    };
    auto add = [&](uint32_t target, uint32_t component, uint32_t kind = LaneInputKind_Data) {
        links.push_back({target, component, kind});
    };
    auto lane = [&](NodeRecordGroup& owner, uint32_t index, uint32_t flags) {
        sink.lane(owner, index, flags, links);
        // Links are collected afresh for each lane; leftovers would be attached to the next one.
        links.clear();
    };
    // One entry per node input, the first linked to component `component` of input 0.
    auto firstInputLinked = [&](uint32_t component) {
        // Inputs after the first become entries without a source, so the lane still has one entry
        // per node input.
        for (uint32_t k = 0; k < node.inputCount; ++k) add(k == 0 ? in(0) : kNoGroup, component);
    };

    switch (node.type) {
    case FunctionNodeType_GetLocalVariable:
    case FunctionNodeType_GetNodeVariable:
    case FunctionNodeType_GetGlobalVariable:
    case FunctionNodeType_SetLocalVariable:
    case FunctionNodeType_SetNodeVariable:
    case FunctionNodeType_SetGlobalVariable: {
        // A setter is marked for compilation from the start, whether or not a lane reads it; a
        // getter gets no such mark here.
        const uint32_t flags = isSetVariable(node.type)
                                   ? LaneFlag_SetVariable | LaneFlag_Compile | LaneFlag_Propagate
                                   : uint32_t(LaneFlag_GetVariable);
        if (lanes <= 1) {
            firstInputLinked(0);
            lane(group, 0, flags);
            break;
        }
        // A hidden group loads or stores the whole variable; the node's
        // lanes each read all of it.
        const uint32_t hiddenIndex = hiddenGroup++;
        NodeRecordGroup& hidden = groups[hiddenIndex];
        hidden.nodeIndex = n;
        hidden.laneCount = lanes;
        hidden.cachedValue0 = hidden.cachedValue1 = hidden.spare[0] = hidden.spare[1] = 0;
        for (uint32_t k = 0; k < lanes; ++k) {
            firstInputLinked(k);
            lane(hidden, k, flags);
        }
        // These lanes come after the hidden ones because the linker drops links to lanes not yet
        // set up. A three-component variable gives three node lanes with three links each, nine in
        // all.
        for (uint32_t k = 0; k < lanes; ++k) {
            for (uint32_t j = 0; j < lanes; ++j) add(hiddenIndex, j);
            lane(group, k, 0);
        }
        break;
    }
    case FunctionNodeType_IfElse:
        for (uint32_t l = 0; l < lanes; ++l) {
            // The condition is component 0 for each lane, while the two branches are read lane by
            // lane.
            add(in(0), 0);
            add(in(1), l);
            add(in(2), l);
            lane(group, l, LaneFlag_IfElse);
        }
        break;
    case FunctionNodeType_Reserved10:
    case FunctionNodeType_Reserved25:
        break;
    case FunctionNodeType_Loop:
    case FunctionNodeType_Sequence: {
        const bool loop = node.type == FunctionNodeType_Loop;
        uint32_t result = kNoValue;
        for (uint32_t k = 0; k < node.inputCount; ++k)
            if (graph.input(n, k) != kNoNode) result = k;
        const uint32_t flags = LaneFlag_Ordered | (loop ? LaneFlag_Compile | LaneFlag_Propagate : 0u);
        // A node with no components still gets a record for lane 0, so its inputs are tied to
        // something. Its lane count stays 0, so other lanes cannot link to it.
        for (uint32_t l = 0; l < std::max(lanes, 1u); ++l) {
            if (result != kNoValue) {
                // Lists each component of the inputs up to the result, then the result's own
                // component last. A sequence over inputs of one and three components gives lane 1
                // four ordering links followed by one data link. Unconnected inputs count zero
                // components and add nothing.
                for (uint32_t k = 0; k <= result; ++k)
                    for (uint32_t c = 0; c < componentsOf(k); ++c)
                        add(in(k), c, loop ? LaneInputKind_Data : LaneInputKind_Ordering);
            }
            add(result == kNoValue ? kNoGroup : in(result), l);
            lane(group, l, flags);
        }
        break;
    }
    case FunctionNodeType_Compose13:
    case FunctionNodeType_Compose14:
    case FunctionNodeType_Compose15:
        for (uint32_t l = 0; l < lanes; ++l) {
            uint32_t before = 0, target = kNoGroup, component = 0;
            // Finds the input whose span covers lane l. With inputs of two and one components,
            // lane 2 lies past the first span (0..1) and becomes component 0 of the second input.
            // An unconnected input takes up no lanes.
            for (uint32_t k = 0; k < node.inputCount && target == kNoGroup; ++k) {
                if (in(k) == kNoGroup) continue;
                if (l < before + componentsOf(k)) {
                    target = in(k);
                    component = l - before;
                }
                before += componentsOf(k);
            }
            add(target, component);
            lane(group, l, 0);
        }
        break;
    case FunctionNodeType_Swizzle:
        for (uint32_t l = 0; l < lanes; ++l) {
            // Two bits per lane choose the component: 0x1B makes lane 0 read component 3 and lane
            // 3 read component 0.
            add(in(0), (node.payload[0] >> (2 * l)) & 3);
            lane(group, l, 0);
        }
        break;
    case FunctionNodeType_Multiply: {
        // An unconnected input counts as one component.
        const uint32_t c0 = in(0) == kNoGroup ? 1 : componentsOf(0);
        const uint32_t c1 = in(1) == kNoGroup ? 1 : componentsOf(1);
        for (uint32_t l = 0; l < lanes; ++l) {
            // Clamping repeats the last component, so a one-component factor applies to each lane
            // of a vector. The test for zero keeps the unsigned c0 - 1 from wrapping.
            add(in(0), c0 == 0 ? l : std::min(l, c0 - 1));
            add(in(1), c1 == 0 ? l : std::min(l, c1 - 1));
            lane(group, l, 0);
        }
        break;
    }
    case FunctionNodeType_Dot:
        // Links come in pairs, a0, b0, a1, b1, and so on, with the count taken from input 0. If
        // that input is unconnected the lane has no inputs.
        if (in(0) != kNoGroup) {
            for (uint32_t c = 0; c < componentsOf(0); ++c) {
                add(in(0), c);
                add(in(1), c);
            }
        }
        lane(group, 0, 0);
        break;
    case FunctionNodeType_Atan2:
        add(in(0), 0);
        add(in(0), 1);
        lane(group, 0, 0);
        break;
    case FunctionNodeType_PolarToCartesian:
        add(in(0), 0);
        add(in(1), 0);
        lane(group, 0, 0);
        // Lane 1 refers to lane 0 of the same node instead of reading the inputs itself. Lane 0
        // must be set up first, or the linker would drop this link.
        add(n, 0, LaneInputKind_SameNode);
        lane(group, 1, 0);
        break;
    case FunctionNodeType_Lerp:
        for (uint32_t l = 0; l < lanes; ++l) {
            add(in(0), l);
            add(in(1), l);
            // The third input supplies one weight, component 0, for all lanes.
            add(in(2), 0);
            lane(group, l, 0);
        }
        break;
    case FunctionNodeType_Random:
        for (uint32_t l = 0; l < lanes; ++l) {
            add(in(0), l);
            lane(group, l, LaneFlag_Random);
        }
        break;
    case FunctionNodeType_SampleGrayscale:
    case FunctionNodeType_SampleColor:
        // An image index that names no image leaves the sample without
        // inputs, and its value zero.
        if (context_.imageDescriptor(node.identifier())) {
            add(in(0), 0);
            add(in(0), 1);
        }
        lane(group, 0, 0);
        // Lane 0 alone reads the coordinates; lanes 1 to 3 link to it, so they depend on the same
        // sample.
        if (node.type == FunctionNodeType_SampleColor) {
            for (uint32_t l = 1; l < 4; ++l) {
                add(n, 0, LaneInputKind_SameNode);
                lane(group, l, 0);
            }
        }
        break;
    default:
        for (uint32_t l = 0; l < lanes; ++l) {
            // Lane l reads component l of each input. Where an input is narrower than the node,
            // the entry stays without a source.
            for (uint32_t k = 0; k < node.inputCount; ++k) add(in(k), l);
            lane(group, l, 0);
        }
        break;
    }
}

} // namespace korvalith::linker::dyncl
