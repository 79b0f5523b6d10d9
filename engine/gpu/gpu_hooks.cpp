// The GPU engine layer's answers to the core's hooks. Without a device
// layer that can be brought up, a GPU context only describes binaries
// (starting a handle answers that there is no device), so no node is ever
// evaluated here.
#include "engine/core/backend_hooks.h"
#include "engine/core/handle.h"
#include "engine/gpu/gpu_context.h"

namespace korvalith::engine {

void beginHandleRelease(KorvalithHandle_& handle) { gpuContextOf(*handle.context).currentHandle = &handle; }
void endHandleRelease(KorvalithHandle_& handle) { gpuContextOf(*handle.context).currentHandle = nullptr; }
void prepareCacheTransfer(KorvalithHandle_&) {}
void releaseBackendHandleState(KorvalithHandle_&) {}

KorvalithErrorCode beginRenderLoop(KorvalithHandle_& handle) {
    gpuContextOf(*handle.context).currentHandle = &handle;
    return KorvalithErrorCode_None;
}

// Byte 0 of the current block suspends the GPU engines.
bool renderDeviceReady(KorvalithHandle_& handle) { return handle.resources.currentResources.suspend != 1; }

void evaluateNode(ComputeJob&, NodeEvalFrame&, uint32_t) {}
void finishPendingWork(KorvalithHandle_&) {}

ResultLocation backendResultLocation() { return ResultLocation_Gpu; }

bool encodeOutput(KorvalithHandle_&, NodeResult*, KorvalithTexture_&, uint32_t, uint32_t, bool*) { return false; }
void releaseResultImage(NodeResult*, KorvalithHandle_&) {}

void trimMemoryPool(KorvalithHandle_& handle, BudgetPool pool) {
    if (pool == BudgetPool_Cpu) trimBlockCache(handle.caches.blockCache, false);
}
BudgetPool resultPool(const NodeResult*) { return BudgetPool_Cpu; }
bool evictNodeResult(ComputeJob&, NodeState&) { return false; }
NodeResult* restoreImage(NodeResult*, uint32_t, KorvalithHandle_&) { return nullptr; }
void releaseEvictedResult(NodeResult*, KorvalithHandle_&) {}

} // namespace korvalith::engine
