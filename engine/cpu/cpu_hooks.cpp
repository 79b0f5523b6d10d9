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

KorvalithErrorCode beginRenderLoop(KorvalithHandle_&) { return KorvalithErrorCode_None; }

// A 1 in the first worker byte of the current block suspends the CPU engine.
bool renderDeviceReady(KorvalithHandle_& handle) { return handle.resources.currentResources.workerDisabled[0] != 1; }

void finishPendingWork(KorvalithHandle_& handle) { finishImageJobs(handle); }

ResultLocation backendResultLocation() { return ResultLocation_Cpu; }

// CPU results have one level whatever the record asks: the pattern node
// builds the mip chains of the images it stamps from level 0 itself.
bool resultServesLevels(const NodeResult*, bool) { return true; }

void releaseResultImage(NodeResult* result, KorvalithHandle_& handle) {
    releaseImage(cpuContextOf(handle).imagePool, handle, imageOf(result));
}

// The CPU engine's budget policy: each handle within its own limits.
void reserveBudget(MemoryBudget& budget, BudgetPool pool, uint64_t bytes) { reserveWithinLimit(budget, pool, bytes); }
void enforceBudgets(MemoryBudget& budget) { enforceLimits(budget); }

void trimMemoryPool(KorvalithHandle_& handle, BudgetPool pool) {
    if (pool == BudgetPool_Cpu) trimHostMemory(handle);
}

void trimHostMemory(KorvalithHandle_& handle) {
    reapImageJobs(handle);
    trimBlockCache(handle.caches.blockCache, false);
}

BudgetPool resultPool(const NodeResult*) { return BudgetPool_Cpu; }

bool evictNodeResult(ComputeJob& job, NodeState& state) {
    KorvalithHandle_& handle = *job.handle;
    if (state.result == nullptr || (state.flags & NodeFlag_HostHeld)) return false;
    TiledImage* descriptor = evictImage(*imageOf(state.result), nodeIndexOf(handle, state), handle);
    if (descriptor == nullptr) return false;
    state.result = resultOf(descriptor);
    state.flags |= NodeFlag_HostHeld;
    return true;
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

NodeResult* restoreImage(NodeResult* descriptor, uint32_t node, KorvalithHandle_& handle) {
    KorvalithContext_& context = *handle.context;
    CpuContext& cpu = cpuContextOf(handle);
    const TiledImage& held = *imageOf(descriptor);
    TiledImage* image = createImage(cpu.imagePool, context, held.log2Width, held.log2Height, held.format);
    releaseSlab(cpu.descriptorPool, context, imageOf(descriptor));
    if (image != nullptr && allocateImagePixels(handle, *image)) {
        cacheEvict(context, &handle, KorvalithCacheOp_Fetch | KorvalithCacheOp_Remove, node, image->pixels,
                   imageByteSize(*image));
        return resultOf(image);
    }
    // No memory to take the pixels back into: the host drops its copy and
    // the node has no result.
    releaseImage(cpu.imagePool, handle, image);
    cacheEvict(context, &handle, KorvalithCacheOp_Remove, node, nullptr, 0);
    return nullptr;
}

void releaseEvictedResult(NodeResult* descriptor, KorvalithHandle_& handle) {
    releaseSlab(cpuContextOf(handle).descriptorPool, *handle.context, imageOf(descriptor));
}

} // namespace korvalith::engine
