/*
 * Frees charged memory until a pool's use falls to a target, giving up what costs least to lose
 * first. evictToTarget is the entry point: it trims the pool, then runs evictCachedResults, which
 * assigns each candidate node to the first job that needs it and empties those groups from the
 * least urgent to the job being computed. The eviction words of nodes and jobs carry the group
 * numbers and marks between these steps, so groups must be assigned before evictGroup selects by
 * them. The reserve and limit functions at the end only work out a target and pass it on.
 */
#include "engine/core/memory_budget.h"

#include "engine/core/backend_hooks.h"
#include "engine/core/compute_job.h"
#include "engine/core/handle.h"
#include "engine/core/node_eval.h"

#include <algorithm>

using namespace korvalith;

namespace korvalith::engine {

namespace {

// A shift by 64 or more is undefined, so such sizes saturate at the largest value.
uint64_t resultSize(const NodeState& state) {
    return state.log2Size < 64 ? uint64_t(1) << state.log2Size : ~uint64_t(0);
}

// Size in units of 128 bytes minus the work it took: a larger key goes first.
int64_t evictionKey(const NodeState& state) {
    // Sizes up to 128 bytes all count as one unit. With log2Size 20 and cost 1000 the key is 2^13
    // - 1000 = 7192; with cost 10000 it is -1808, so the result that took more work stays longer.
    const uint32_t log2Size = state.log2Size;
    const uint32_t units = log2Size - std::min<uint32_t>(log2Size, 7);
    // Both terms are capped at INT64_MAX / 2, so the subtraction below cannot overflow in either
    // direction.
    const int64_t size = units < 62 ? int64_t(1) << units : INT64_MAX / 2;
    const int64_t cost = state.cost > uint64_t(INT64_MAX / 2) ? INT64_MAX / 2 : static_cast<int64_t>(state.cost);
    return size - cost;
}

// kNoEvictionGroup serves both as the mask of the group bits and as the group of nodes that no job
// needs.
uint16_t groupOf(const NodeState& state) { return state.evictionWord & kNoEvictionGroup; }
void setGroup(NodeState& state, uint16_t group) {
    // Keeps the mark and replaces the group, so the two can be updated independently.
    state.evictionWord = static_cast<uint16_t>((state.evictionWord & kEvictionMark) | (group & kNoEvictionGroup));
}
// Bit 0 of a job's word records that the marks were built; the ordinal starts at bit 1.
uint16_t ordinalOf(const ComputeJob& job) { return static_cast<uint16_t>((job.evictionWord >> 1) & kNoEvictionGroup); }

// The candidates of one eviction, in the handle's scratch array.
struct Candidates {
    NodeState** items;
    uint64_t count;
};

// Releases a batch and, when a job is given, marks each node as needed by it again, since the job
// has to recompute what it lost. A null job means nobody needs the results.
void releaseAndRemark(KorvalithHandle_& handle, ComputeJob* job, NodeState** results, uint64_t count,
                      BudgetPool pool) {
    for (uint64_t i = 0; i < count; ++i) releaseNodeResult(handle, *results[i]);
    trimMemoryPool(handle, pool);
    if (job == nullptr) return;
    // Runs after the whole batch is released, so marking never sees a result that is about to go.
    for (uint64_t i = 0; i < count; ++i) markNeeded(*job, nodeIndexOf(handle, *results[i]));
}

// Moves the items for which keep is false to the end; returns the first
// moved index.
template <typename Keep>
uint64_t partitionToEnd(Candidates& candidates, Keep keep) {
    // std::partition does not keep the relative order, so indices into the array taken before this
    // call are no longer valid.
    return static_cast<uint64_t>(std::partition(candidates.items, candidates.items + candidates.count, keep) -
                                 candidates.items);
}

// Evicts one group until the target is met. Survivors stay in candidates for later stages;
// released nodes are cut off its end.
void evictGroup(KorvalithHandle_& handle, ComputeJob* job, BudgetPool pool, uint64_t target, Candidates& candidates,
                uint16_t group, uint64_t groupBytes) {
    MemoryBudget& budget = handle.caches.budget;
    if (groupBytes == 0 || budget.use[pool] <= target) return;
    const uint64_t first = partitionToEnd(candidates, [group](NodeState* state) { return groupOf(*state) != group; });
    NodeState** members = candidates.items + first;
    uint64_t memberCount = candidates.count - first;
    // The early return above guarantees use > target, so this cannot wrap. With use 1000, target
    // 600 and a group of 300 bytes, even the whole group is too little, so it goes at once without
    // sorting; a group of 500 is released one by one.
    if (budget.use[pool] - target > groupBytes) {
        releaseAndRemark(handle, job, members, memberCount, pool);
        candidates.count = first;
        return;
    }
    // Ascending order puts the largest key last, where releasing it only shortens the count.
    std::sort(members, members + memberCount,
              [](const NodeState* a, const NodeState* b) { return evictionKey(*a) < evictionKey(*b); });
    while (memberCount > 0 && budget.use[pool] > target) {
        releaseAndRemark(handle, job, &members[memberCount - 1], 1, pool);
        --memberCount;
    }
    // The released ones were at the end of the array.
    candidates.count = first + memberCount;
}

// Marks what the current output still needs: the node and, where it has no
// result, its active inputs. Iterative, so a long chain cannot exhaust the
// stack.
void markForOutput(ComputeJob& job, uint32_t node) {
    KorvalithHandle_& handle = *job.handle;
    walkNodes(handle, node, [&](uint32_t current, auto push) {
        NodeState& state = handle.graph.nodes[current];
        // The mark doubles as the visited flag, so a node shared by several consumers is expanded
        // once.
        if (state.evictionWord & kEvictionMark) return;
        state.evictionWord |= kEvictionMark;
        // A node that has a result needs no inputs, so the walk ends here and whatever lies behind
        // it stays unmarked.
        if (nodeResultLocation(handle, current) != ResultLocation_None) return;
        // Leaves the word equal to kEvictionMark alone, which is the exact value
        // stillNeededForOutput looks for in a consumer.
        setGroup(state, 0);
        const ActiveInputs active = activeInputs(job, current);
        for (uint32_t i = 0; i < active.count; ++i)
            if ((handle.graph.nodes[active.inputs[i]].evictionWord & kEvictionMark) == 0) push(active.inputs[i]);
    });
}

// A node is still needed when a marked consumer reads it and has yet to run. An inline consumer
// behind the scan position counts too if it is itself still needed, hence the recursion, which
// gives up with false beyond kMaxInlineFrames.
bool stillNeededForOutput(const ComputeJob& job, uint32_t node, uint32_t outputNode, uint32_t depth = 0) {
    const KorvalithHandle_& handle = *job.handle;
    if (depth > kMaxInlineFrames) return false;
    const NodeState& state = handle.graph.nodes[node];
    for (uint32_t i = 0; i < state.dependentCount; ++i) {
        const uint32_t dependent = state.dependents[i];
        if (dependent > outputNode) continue;
        const NodeState& consumer = handle.graph.nodes[dependent];
        if (consumer.evictionWord != kEvictionMark) continue; // marked, group 0
        if (!isActiveInput(job, node, dependent)) continue;
        if (dependent < job.scanPosition &&
            !(consumer.inline_ && stillNeededForOutput(job, dependent, outputNode, depth + 1)))
            continue;
        return true;
    }
    return false;
}

void evictCachedResults(KorvalithHandle_& handle, BudgetPool pool, uint64_t target) {
    MemoryBudget& budget = handle.caches.budget;

    // Number the output jobs; F is the one being computed.
    ComputeJob* first = nullptr;
    uint32_t ordinal = 0;
    for (ComputeJob* job = handle.loop.jobs; job != nullptr; job = job->next) {
        if (job->isInputJob()) continue;
        // Ordinals stop one short of kNoEvictionGroup, so a long job list cannot produce the
        // number that means unclaimed. Bit 0 is kept because marks from an earlier pass may still
        // be usable.
        job->evictionWord = (job->evictionWord & 1) | (std::min<uint32_t>(ordinal++, kNoEvictionGroup - 1) << 1);
        job->groupBytes = 0;
        if (first == nullptr) first = job;
    }

    // Candidates: cached, not host-held, in this pool and not in use.
    Candidates candidates{handle.caches.evictionScratch, 0};
    uint64_t unclaimed = 0;
    for (uint64_t node = 0; node < handle.graph.nodeCount; ++node) {
        NodeState& state = handle.graph.nodes[node];
        if (state.result == nullptr || (state.flags & (NodeFlag_HostHeld | NodeFlag_Busy))) continue;
        if (resultPool(state.result) != pool) continue;
        candidates.items[candidates.count++] = &state;
        // The earliest job claims the node, so a later job's group holds nothing that an earlier
        // one needs.
        ComputeJob* needing = first != nullptr ? firstJobNeeding(*first, static_cast<uint32_t>(node)) : nullptr;
        if (needing != nullptr) {
            setGroup(state, ordinalOf(*needing));
            needing->groupBytes += resultSize(state);
        } else {
            setGroup(state, kNoEvictionGroup);
            unclaimed += resultSize(state);
        }
    }

    // What no job needs goes first.
    evictGroup(handle, nullptr, pool, target, candidates, kNoEvictionGroup, unclaimed);
    if (budget.use[pool] <= target || first == nullptr || candidates.count == 0) return;

    // Then what only later jobs need, the last job first, back to the job
    // after F (or F itself when it is a look-ahead job, never computed).
    ComputeJob* stop = first->isLookAhead() ? first : first->next;
    ComputeJob* tail = first;
    while (tail->next != nullptr) tail = tail->next;
    // With jobs F, A and B numbered 0, 1 and 2, group 2 goes first, then group 1. If F is the only
    // job and not a look-ahead, stop is null and the loop is skipped.
    for (ComputeJob* job = stop != nullptr ? tail : nullptr; job != nullptr; job = job->prev) {
        // Input jobs were given no ordinal in this pass, so they have no group to evict.
        if (!job->isInputJob()) evictGroup(handle, job, pool, target, candidates, ordinalOf(*job), job->groupBytes);
        if (budget.use[pool] <= target || candidates.count == 0) return;
        if (job == stop) break;
    }

    // The job being computed: what its current output no longer needs.
    if (first->outputCursor >= first->outputCount) return;
    const uint32_t outputNode =
        handle.graph.mainState.view.outputRecord(first->outputList[first->outputCursor]).nodeIndex;
    // Existing marks only need thinning out: a candidate whose consumers have all run loses its
    // mark. Otherwise the marks are cleared up to the output node and built anew.
    if (first->marksValid()) {
        for (uint64_t i = 0; i < candidates.count; ++i) {
            NodeState& state = *candidates.items[i];
            if (!stillNeededForOutput(*first, nodeIndexOf(handle, state), outputNode))
                state.evictionWord &= ~kEvictionMark;
        }
    } else {
        for (uint32_t node = 0; node <= outputNode && node < handle.graph.nodeCount; ++node)
            handle.graph.nodes[node].evictionWord &= ~kEvictionMark;
        markForOutput(*first, outputNode);
        first->evictionWord |= 1;
    }
    const uint64_t unmarkedStart =
        partitionToEnd(candidates, [](NodeState* state) { return (state->evictionWord & kEvictionMark) != 0; });
    // Counted again because F's groupBytes also covers the marked results, which must not be
    // evicted here.
    uint64_t unmarkedBytes = 0;
    for (uint64_t i = unmarkedStart; i < candidates.count; ++i) unmarkedBytes += resultSize(*candidates.items[i]);
    if (unmarkedBytes != 0) {
        Candidates unmarked{candidates.items + unmarkedStart, candidates.count - unmarkedStart};
        // Everything in this range belongs to F's group for this pass.
        for (uint64_t i = 0; i < unmarked.count; ++i) setGroup(*unmarked.items[i], 0);
        // Works on the tail of the array only, so the marked candidates in front keep their
        // places; the count is then rebuilt from the survivors.
        evictGroup(handle, first, pool, target, unmarked, 0, unmarkedBytes);
        candidates.count = unmarkedStart + unmarked.count;
    }

    // Last: hand what the current output needs to the host's cache.
    if (budget.use[pool] <= target || candidates.count == 0 || !hasCacheEvict(*handle.context)) return;
    // Largest first, so few results need to be handed over.
    std::sort(candidates.items, candidates.items + candidates.count,
              [](const NodeState* a, const NodeState* b) { return a->log2Size > b->log2Size; });
    for (uint64_t i = 0; i < candidates.count && budget.use[pool] > target; ++i)
        if (evictNodeResult(*first, *candidates.items[i])) trimMemoryPool(handle, pool);
}

} // namespace

void evictToTarget(MemoryBudget& budget, BudgetPool pool, uint64_t target) {
    KorvalithHandle_& handle = *budget.handle;
    trimMemoryPool(handle, pool);
    if (budget.use[pool] <= target) return;
    // The flag stops a nested call from starting a second pass over the shared scratch array; such
    // a call goes straight to the notice.
    if ((handle.loop.stateWord & HandleState_Evicting) == 0) {
        handle.loop.stateWord |= HandleState_Evicting;
        // With no jobs and a target below 4096 bytes nothing is worth choosing between, so all
        // results and the backend's state for the handle are dropped.
        if (handle.loop.jobs != nullptr || target > 4095) {
            evictCachedResults(handle, pool, target);
        } else {
            releaseAllNodeResults(handle);
            releaseBackendHandleState(handle);
            trimMemoryPool(handle, pool);
        }
        handle.loop.stateWord &= ~HandleState_Evicting;
        if (budget.use[pool] <= target) return;
    }
    if (!handle.resources.budgetNoticeHeld) notifyBudgetExceeded(*handle.context, &handle, budgetPoolCode(pool));
}

// Stops at the first handle that completes the sum. For 100 bytes and free rooms of 30 and 80, the
// second handle is asked for the remaining 70 and the answer is true.
bool roomInOtherHandles(const KorvalithContext_& context, BudgetPool pool, uint64_t bytes) {
    // The budgets themselves change only under the render lock, which the
    // caller holds.
    std::lock_guard lock(context.handleListMutex);
    uint64_t room = 0;
    for (const KorvalithHandle_* handle = context.handles; handle != nullptr; handle = handle->nextHandle) {
        // A handle over its limit contributes zero instead of a wrapped difference.
        const MemoryBudget& budget = handle->caches.budget;
        // room < bytes here, so the comparison cannot wrap where the sum
        // could (an unlimited handle's room is nearly 2^64).
        const uint64_t free = budget.limit[pool] - std::min(budget.use[pool], budget.limit[pool]);
        if (free >= bytes - room) return true;
        room += free;
    }
    return false;
}

void reserveWithinLimit(MemoryBudget& budget, BudgetPool pool, uint64_t bytes) {
    const uint64_t use = budget.use[pool];
    const uint64_t limit = budget.limit[pool];
    // Testing bytes against the limit first keeps limit - bytes from wrapping.
    if (bytes <= limit && use <= limit - bytes) return;
    // With limit 100, use 80 and 30 bytes wanted, the excess is 10 and the target 70. For 150
    // bytes the excess is capped at the use, giving target 0. The bytes are not charged here.
    const uint64_t excess = std::min(use, use + bytes - limit);
    evictToTarget(budget, pool, use - excess);
}

void enforceLimits(MemoryBudget& budget) {
    for (BudgetPool pool : {BudgetPool_Cpu, BudgetPool_Gpu})
        if (budget.use[pool] > budget.limit[pool]) evictToTarget(budget, pool, budget.limit[pool]);
}

// --- The budget hooks' common part -------------------------------------------

void setBudgetLimits(MemoryBudget& budget, const KorvalithHardResources_& resources) {
    // A budget of 0 in the resource block means unlimited.
    budget.limit[BudgetPool_Cpu] = resources.cpuBudget != 0 ? resources.cpuBudget : kUnlimitedBudget;
    budget.limit[BudgetPool_Gpu] = resources.gpuBudget != 0 ? resources.gpuBudget : kUnlimitedBudget;
}

void applyMemoryBudgets(MemoryBudget& budget, const KorvalithHardResources_& resources) {
    // The new limits must be stored before they are enforced.
    setBudgetLimits(budget, resources);
    enforceBudgets(budget);
}

} // namespace korvalith::engine
