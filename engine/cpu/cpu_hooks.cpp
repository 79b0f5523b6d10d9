// The CPU engine's answers to the core's hooks. Node evaluation, output
// encoding and eviction over CPU images come with the image machinery; until
// then nodes produce no result and outputs are not encoded.
#include "engine/core/backend_hooks.h"
#include "engine/core/handle.h"

namespace korvalith::engine {

void beginHandleRelease(KorvalithHandle_&) {}
void endHandleRelease(KorvalithHandle_&) {}
void prepareCacheTransfer(KorvalithHandle_&) {}

uint32_t beginRenderLoop(KorvalithHandle_&) { return 0; }

// A 1 in the first worker byte of the current block suspends the CPU engine.
uint32_t renderDeviceState(KorvalithHandle_& handle) {
    return handle.currentResources.workerDisabled[0] == 1 ? 0 : 1;
}

uint32_t evaluateNode(ComputeJob&, NodeEvalFrame&, uint32_t) { return 0; }
void finishPendingWork(KorvalithHandle_&) {}

uint32_t nodeResultLocation(KorvalithHandle_& handle, uint32_t node) {
    const NodeState& state = handle.nodes[node];
    if (state.flags & NodeFlag_HostHeld) return ResultLocation_HostHeld;
    return state.result != nullptr ? ResultLocation_Cpu : ResultLocation_None;
}

uint32_t encodeOutput(KorvalithHandle_&, void*, KorvalithTexture_&, uint32_t, uint32_t, bool*) { return 1; }
void releaseResultImage(void*, KorvalithHandle_&) {}

void setBudgetLimits(MemoryBudget& budget, const KorvalithHardResources_& resources) {
    setBudgetLimitsFrom(budget, resources.cpuBudget, resources.gpuBudget, kUnlimitedBudget);
}
void applyMemoryBudgets(MemoryBudget& budget, const KorvalithHardResources_& resources) {
    setBudgetLimits(budget, resources);
    applyMemoryBudgetsSimple(budget);
}
void reserveBudget(MemoryBudget& budget, uint32_t pool, uint64_t bytes) { reserveBudgetSimple(budget, pool, bytes); }
void trimMemoryPool(KorvalithHandle_& handle, uint32_t pool) {
    if (pool == BudgetPool_Cpu) trimBlockCache(handle.blockCache, false);
}
uint32_t resultPool(void*) { return BudgetPool_Cpu; }
uint32_t evictNodeResult(ComputeJob&, NodeState&) { return 0; }
void* restoreImage(void*, uint32_t, KorvalithHandle_&) { return nullptr; }
void releaseEvictedResult(void*, KorvalithHandle_&) {}

} // namespace korvalith::engine
