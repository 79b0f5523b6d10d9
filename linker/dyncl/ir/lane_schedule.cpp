// Before any instruction of a graph is emitted: the lanes the result needs
// are found and put in an order in which every lane follows the lanes it
// reads, and each lane learns the innermost IfElse branch that holds all
// its users. Side effects inside a branch (variable stores, random draws,
// unbounded loops) are masked by that branch's condition, which must then
// be compiled even when nothing else reads it.
#include "linker/dyncl/ir/graph_compiler.h"

#include <map>
#include <tuple>

namespace korvalith::linker::dyncl {

namespace {

// A place inside the branches of IfElse lanes: the innermost IfElse lane
// (null outside every branch), the number of enclosing branches, the key of
// the branch, and whether it is the else branch.
struct ScopePosition {
    NodeCompileRecord* scope;
    int32_t depth;
    uint32_t key;
    uint32_t elseBranch;
};

ScopePosition positionOf(const NodeCompileRecord& lane) {
    return {lane.scope, lane.scopeDepth, lane.scopeKey, lane.flags & LaneFlag_ElseBranch};
}

} // namespace

void GraphCompiler::prepareGraph(const FunctionGraph& graph) {
    scalarizeGraph(graph);
    if (state_.outputNode != kNoValue) {
        NodeRecordGroup& output = state_.nodeGroups[state_.outputNode];
        for (uint32_t l = 0; l < output.laneCount; ++l)
            if (output.lanes[l].group != nullptr)
                output.lanes[l].flags |= LaneFlag_Output | LaneFlag_Compile | LaneFlag_Propagate;
    }
    scheduleLanes(LaneFlag_Live);
    assignScopes();
}

// A post-order walk from the result lanes: extra dependencies first, then
// inputs in order, then the lane. Lanes the result does not need are not
// scheduled, so they are not compiled.
void GraphCompiler::scheduleLanes(uint32_t bit) {
    scheduledBit_ = bit;
    std::vector<NodeCompileRecord*>& schedule = state_.schedule;
    auto& worklist = state_.worklist;
    schedule.clear();
    schedule.reserve(4 * state_.nodeGroups.size());
    worklist.clear();
    if (state_.outputNode == kNoValue) return;
    NodeRecordGroup& output = state_.nodeGroups[state_.outputNode];
    for (uint32_t l = output.laneCount; l-- > 0;) {
        NodeCompileRecord& lane = output.lanes[l];
        if (lane.group == nullptr) continue;
        lane.flags |= bit;
        worklist.emplace_back(&lane, 0);
    }
    while (!worklist.empty()) {
        NodeCompileRecord* record = worklist.back().first;
        const uint32_t next = worklist.back().second;
        NodeCompileRecord* visit = nullptr;
        if (record->extraDependencies != nullptr) {
            visit = record->extraDependencies;
            record->extraDependencies = visit->nextDependent;
        } else if (next >= record->inputCount) {
            record->schedulePosition = uint32_t(schedule.size());
            schedule.push_back(record);
            worklist.pop_back();
            continue;
        } else {
            worklist.back().second = next + 1;
            visit = record->inputs[next].source;
            if (visit == nullptr) continue;
        }
        if (!(visit->flags & bit)) {
            visit->flags |= bit;
            worklist.emplace_back(visit, 0);
        }
    }
}

// Users come after the lanes they read, so one walk from the end of the
// schedule sees every user's scope before the lane's own.
void GraphCompiler::assignScopes() {
    // One key per place: the branch of an IfElse node entered from one
    // place. The lanes of a vector IfElse share their condition, so their
    // branches are one place too: a vector variable stored in a branch
    // keeps its branch's mask in every lane.
    std::map<std::tuple<uint32_t, const NodeRecordGroup*, bool>, uint32_t> keys;
    bool reschedule = false;
    std::vector<NodeCompileRecord*>& schedule = state_.schedule;
    for (size_t i = schedule.size(); i-- > 0;) {
        NodeCompileRecord& n = *schedule[i];
        if (n.users == nullptr) continue;
        n.scopeDepth = -1;
        NodeCompileRecord* common = nullptr;
        for (LaneInput* use = n.users; use != nullptr; use = use->nextUser) {
            NodeCompileRecord& owner = *use->owner;
            if (!(owner.flags & LaneFlag_Live)) continue;
            if (owner.flags & LaneFlag_Propagate) n.flags |= use->kind;
            ScopePosition position = positionOf(owner);
            const uint32_t input = uint32_t(use - owner.inputs);
            if ((owner.flags & LaneFlag_IfElse) && (input == 1 || input == 2)) {
                const auto place = std::make_tuple(owner.scopeKey, owner.group, input == 2);
                const uint32_t key = keys.try_emplace(place, uint32_t(keys.size() + 1)).first->second;
                position = {&owner, owner.scopeDepth + 1, key, input == 2 ? uint32_t(LaneFlag_ElseBranch) : 0u};
            }
            if (n.scopeDepth == -1) {
                n.scopeKey = position.key;
                n.scope = position.scope;
                n.scopeDepth = position.depth;
                n.flags = (n.flags & ~LaneFlag_ElseBranch) | position.elseBranch;
                continue;
            }
            if (position.key == n.scopeKey) continue;
            // Climb both chains to the innermost place that holds both; the
            // IfElse lane climbed out of last is the one whose branches
            // both reach n.
            ScopePosition mine = positionOf(n);
            NodeCompileRecord* climbedMine = nullptr;
            NodeCompileRecord* climbedTheirs = nullptr;
            bool climbed = true;
            while (climbed && mine.key != position.key) {
                climbed = false;
                const int32_t depth = mine.depth;
                if (depth >= position.depth && mine.scope != nullptr) {
                    climbedMine = mine.scope;
                    mine = positionOf(*mine.scope);
                    climbed = true;
                }
                if (position.depth >= depth && position.scope != nullptr) {
                    climbedTheirs = position.scope;
                    position = positionOf(*position.scope);
                    climbed = true;
                }
            }
            n.scopeKey = mine.key;
            n.scope = mine.scope;
            n.scopeDepth = mine.depth;
            n.flags = (n.flags & ~LaneFlag_ElseBranch) | mine.elseBranch;
            common = climbedMine != nullptr ? climbedMine : climbedTheirs;
        }
        if (common != nullptr && common->schedulePosition < n.schedulePosition) {
            NodeCompileRecord* thenSource = common->inputSource(1);
            if (thenSource != nullptr && thenSource != &n) {
                n.nextDependent = thenSource->extraDependencies;
                thenSource->extraDependencies = &n;
                reschedule = true;
            }
        }
        const FunctionNode& node = graph_->nodes[n.group->nodeIndex];
        const bool unboundedLoop = node.type == FunctionNodeType_Loop && node.payload[0] == 0;
        const bool effect = (n.flags & (LaneFlag_Random | LaneFlag_SetVariable)) != 0 || unboundedLoop;
        if (!effect || !(n.flags & LaneFlag_Propagate)) continue;
        for (NodeCompileRecord* s = n.scope; s != nullptr && !(s->flags & LaneFlag_ScopeVisited); s = s->scope) {
            s->flags |= LaneFlag_ScopeVisited;
            if (NodeCompileRecord* condition = s->inputSource(0))
                condition->flags |= LaneFlag_Compile | LaneFlag_Propagate;
        }
    }
    if (reschedule) scheduleLanes(LaneFlag_Reached);
}

} // namespace korvalith::linker::dyncl
