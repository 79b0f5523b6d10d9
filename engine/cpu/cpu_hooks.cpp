// The CPU engine's answers to the core's hooks. Every node result is a
// TiledImage in host memory charged to pool 0; the GPU pool is never used.
// Node evaluation is node_dispatch.cpp, output encoding output_encoding.cpp.
#include "engine/cpu/cpu_hooks.h"

#include "engine/core/backend_hooks.h"
#include "engine/core/compute_job.h"
#include "engine/core/handle.h"
#include "engine/cpu/builders/pattern/pattern_workers.h"
#include "engine/cpu/cpu_context.h"
#include "engine/cpu/cpu_image_jobs.h"
#include "engine/cpu/cpu_images.h"

#include <new>

namespace korvalith::engine {

void beginHandleRelease(KorvalithHandle_& handle) {
    discardImageJobs(handle);
    destroyPatternWorkers(handle);
}
void endHandleRelease(KorvalithHandle_&) {}
void prepareCacheTransfer(KorvalithHandle_& source) {
    finishImageJobs(source);
    destroyPatternWorkers(source);
}
void releaseBackendHandleState(KorvalithHandle_& handle) { destroyPatternWorkers(handle); }

uint32_t beginRenderLoop(KorvalithHandle_&) { return 0; }

// A 1 in the first worker byte of the current block suspends the CPU engine.
uint32_t renderDeviceState(KorvalithHandle_& handle) {
    return handle.currentResources.workerDisabled[0] == 1 ? 0 : 1;
}

void finishPendingWork(KorvalithHandle_& handle) { finishImageJobs(handle); }

uint32_t nodeResultLocation(KorvalithHandle_& handle, uint32_t node) {
    const NodeState& state = handle.nodes[node];
    if (state.flags & NodeFlag_HostHeld) return ResultLocation_HostHeld;
    return state.result != nullptr ? ResultLocation_Cpu : ResultLocation_None;
}

void releaseResultImage(void* result, KorvalithHandle_& handle) {
    releaseImage(cpuContextOf(handle).imagePool, handle, static_cast<TiledImage*>(result));
}

void setBudgetLimits(MemoryBudget& budget, const KorvalithHardResources_& resources) {
    // No device default: a GPU budget of 0 is unlimited as well.
    setBudgetLimitsFrom(budget, resources.cpuBudget, resources.gpuBudget, kUnlimitedBudget);
}

void applyMemoryBudgets(MemoryBudget& budget, const KorvalithHardResources_& resources) {
    setBudgetLimits(budget, resources);
    applyMemoryBudgetsSimple(budget);
}

void reserveBudget(MemoryBudget& budget, uint32_t pool, uint64_t bytes) { reserveBudgetSimple(budget, pool, bytes); }

void trimMemoryPool(KorvalithHandle_& handle, uint32_t pool) {
    if (pool == BudgetPool_Cpu) trimHostMemory(handle);
}

void trimHostMemory(KorvalithHandle_& handle) {
    reapImageJobs(handle);
    trimBlockCache(handle.blockCache, false);
}

uint32_t resultPool(void*) { return BudgetPool_Cpu; }

uint32_t evictNodeResult(ComputeJob& job, NodeState& state) {
    KorvalithHandle_& handle = *job.handle;
    if (state.result == nullptr || (state.flags & NodeFlag_HostHeld)) return 0;
    TiledImage* descriptor = evictImage(*static_cast<TiledImage*>(state.result), nodeIndexOf(handle, state), handle);
    if (descriptor == nullptr) return 0;
    state.result = descriptor;
    state.flags |= NodeFlag_HostHeld;
    return 1;
}

TiledImage* evictImage(TiledImage& image, uint32_t node, KorvalithHandle_& handle) {
    KorvalithContext_& context = *handle.context;
    CpuContext& cpu = cpuContextOf(handle);
    // Another reference means a job or a builder still reads the pixels.
    if (image.refCount > 1 || image.pixels == nullptr || !hasCacheEvict(context)) return nullptr;
    void* record = acquireSlab(cpu.descriptorPool, context);
    if (record == nullptr) return nullptr;
    auto* descriptor = new (record) TiledImage(image);
    cacheEvict(context, &handle, KorvalithCacheOp_Store, node, image.pixels, imageByteSize(image));
    releaseImage(cpu.imagePool, handle, &image);
    return descriptor;
}

void* restoreImage(void* descriptor, uint32_t node, KorvalithHandle_& handle) {
    KorvalithContext_& context = *handle.context;
    CpuContext& cpu = cpuContextOf(handle);
    const auto& held = *static_cast<const TiledImage*>(descriptor);
    TiledImage* image = createImage(cpu.imagePool, context, held.log2Width, held.log2Height, held.format);
    releaseSlab(cpu.descriptorPool, context, descriptor);
    if (image != nullptr && allocateImagePixels(handle, *image)) {
        cacheEvict(context, &handle, KorvalithCacheOp_Fetch | KorvalithCacheOp_Remove, node, image->pixels,
                   imageByteSize(*image));
        return image;
    }
    // No memory to take the pixels back into: the host drops its copy and
    // the node has no result.
    releaseImage(cpu.imagePool, handle, image);
    cacheEvict(context, &handle, KorvalithCacheOp_Remove, node, nullptr, 0);
    return nullptr;
}

void releaseEvictedResult(void* descriptor, KorvalithHandle_& handle) {
    releaseSlab(cpuContextOf(handle).descriptorPool, *handle.context, descriptor);
}

} // namespace korvalith::engine
