// The GPU engine layer's answers to the core's hooks. Without a device
// layer that can be brought up, a GPU context only describes binaries
// (starting a handle answers that there is no device), so no node is ever
// evaluated here.
#include "engine/core/backend_hooks.h"
#include "engine/core/handle.h"

namespace korvalith::engine {

void beginHandleRelease(KorvalithHandle_& handle) { handle.context->currentHandle = &handle; }
void endHandleRelease(KorvalithHandle_& handle) { handle.context->currentHandle = nullptr; }
void prepareCacheTransfer(KorvalithHandle_&) {}
void releaseBackendHandleState(KorvalithHandle_&) {}

uint32_t beginRenderLoop(KorvalithHandle_& handle) {
    handle.context->currentHandle = &handle;
    return 0;
}

// Byte 0 of the current block suspends the GPU engines.
uint32_t renderDeviceState(KorvalithHandle_& handle) { return handle.currentResources.suspend == 1 ? 0 : 2; }

uint32_t evaluateNode(ComputeJob&, NodeEvalFrame&, uint32_t) { return 0; }
void finishPendingWork(KorvalithHandle_&) {}

uint32_t nodeResultLocation(KorvalithHandle_& handle, uint32_t node) {
    const NodeState& state = handle.nodes[node];
    if (state.flags & NodeFlag_HostHeld) return ResultLocation_HostHeld;
    return state.result != nullptr ? ResultLocation_Gpu : ResultLocation_None;
}

uint32_t encodeOutput(KorvalithHandle_&, void*, KorvalithTexture_&, uint32_t, uint32_t, bool*) { return 1; }
void releaseResultImage(void*, KorvalithHandle_&) {}

void setBudgetLimits(MemoryBudget& budget, const KorvalithHardResources_& resources) {
    setBudgetLimitsFrom(budget, resources.cpuBudget, resources.gpuBudget, kUnlimitedBudget);
}
void applyMemoryBudgets(MemoryBudget& budget, const KorvalithHardResources_& resources) {
    setBudgetLimits(budget, resources);
    applyMemoryBudgetsPooled(budget);
}
void reserveBudget(MemoryBudget& budget, uint32_t pool, uint64_t bytes) { reserveBudgetPooled(budget, pool, bytes); }
void trimMemoryPool(KorvalithHandle_& handle, uint32_t pool) {
    if (pool == BudgetPool_Cpu) trimBlockCache(handle.blockCache, false);
}
uint32_t resultPool(void*) { return 0; }
uint32_t evictNodeResult(ComputeJob&, NodeState&) { return 0; }
void* restoreImage(void*, uint32_t, KorvalithHandle_&) { return nullptr; }
void releaseEvictedResult(void*, KorvalithHandle_&) {}

} // namespace korvalith::engine
