#include "engine/cpu/cpu_context.h"

#include "engine/core/backend_hooks.h"
#include "engine/core/cpu_features.h"
#include "engine/core/handle.h"
#include "engine/core/image_job.h"
#include "engine/cpu/cpu_image_jobs.h"
#include "engine/cpu/cpu_images.h"
#include "engine/cpu/kernel_tables.h"

#include <atomic>

using namespace korvalith::engine;

namespace {

// The only mutable globals of the library: the context slots the interface
// hands out, each claimed by an atomic exchange of its claim word.
KorvalithContext_ contextSlots[kCpuContextSlots];
CpuContext cpuParts[kCpuContextSlots];
std::atomic<uint64_t> claimWords[kCpuContextSlots];

} // namespace

namespace korvalith::engine {

int cpuContextSlotIndex(const KorvalithContext_* context) {
    const auto address = reinterpret_cast<uintptr_t>(context);
    const auto first = reinterpret_cast<uintptr_t>(&contextSlots[0]);
    if (address < first) return -1;
    const uintptr_t offset = address - first;
    if (offset % sizeof(KorvalithContext_) != 0) return -1;
    const uintptr_t index = offset / sizeof(KorvalithContext_);
    return index < kCpuContextSlots ? static_cast<int>(index) : -1;
}

bool isEngineContext(const KorvalithContext_* context) { return cpuContextSlotIndex(context) >= 0; }

uint32_t enginePlatformId() { return KorvalithEngineID_sse2; }

CpuContext& cpuContextOf(const KorvalithHandle_& handle) { return *handle.context->backend; }

uint32_t initCpuContext(CpuContext& cpu, KorvalithContext_& context) {
    cpu.context = &context;
    context.backend = &cpu;
    cpu.inlineChainTileJobs = kInlineChainTileJobs;
    initImagePool(cpu.imagePool);
    startWorkerPool(context.workers, context.workerCount + 1, workerPoolMalloc, workerPoolFree, &context);
    initImageJobPool(cpu);
    initSlabPool(cpu.descriptorPool, sizeof(TiledImage), kResultDescriptorsPerBlock);
    // The SSE2 bit alone: a context exists only on processors that have it.
    registerImageKernels(kFeatureSse2);
    return 0;
}

void releaseCpuContext(KorvalithContext_& context) {
    CpuContext& cpu = cpuContextOf(context);
    // No piece may still run on a job record about to be freed.
    waitWorkerPool(context.workers);
    destroySlabPool(cpu.descriptorPool, context);
    destroyImageJobPool(cpu, context);
    stopWorkerPool(context.workers);
    destroyImagePool(cpu.imagePool, context);
    context.backend = nullptr;
}

uint32_t initBackendContext(KorvalithContext_& context) {
    return initCpuContext(cpuParts[cpuContextSlotIndex(&context)], context);
}

void releaseBackendContext(KorvalithContext_& context) { releaseCpuContext(context); }

} // namespace korvalith::engine

namespace korvalith::engine {

void getCurrentVersionImpl(KorvalithVersion* out, uint32_t interfaceVersion) {
    // Hosts of the first interface version know the CPU engine as id 0.
    fillVersionRecord(out, interfaceVersion, 0, KorvalithEngineID_sse2, "SSE2");
}

KorvalithErrorCode contextInitImpl(KorvalithContext_** out, KorvalithDevice_* platform,
                                                             uint32_t interfaceVersion, uint32_t reserved) {
    if (KorvalithErrorCode code = checkContextCreateArguments(out, interfaceVersion, reserved)) return code;
    uint32_t slot = 0;
    auto claim = [](std::atomic<uint64_t>& word) {
        uint64_t free = 0;
        return word.compare_exchange_strong(free, 1, std::memory_order_acq_rel);
    };
    while (slot < kCpuContextSlots && !claim(claimWords[slot])) ++slot;
    if (slot == kCpuContextSlots) return KorvalithErrorCode_ContextExists;

    KorvalithContext_& context = contextSlots[slot];
    initContext(context);
    context.apiVersion = interfaceVersion;
    if ((cpuFeatureWord() & CpuFeature_SSE2) == 0) {
        context.noDevice = 1;
        contextRelease(&context);
        return KorvalithErrorCode_PlatformInitFailed;
    }
    *out = &context;
    return KorvalithErrorCode_None;
}

KorvalithErrorCode contextRelease(KorvalithContext_* context) {
    if (context == nullptr) return KorvalithErrorCode_InvalidContext;
    const int slot = cpuContextSlotIndex(context);
    if (slot < 0) return KorvalithErrorCode_InvalidContext;
    // A slot that is not claimed (released already) has nothing to release;
    // 2 marks the release under way, so two releases cannot both run.
    uint64_t claimed = 1;
    if (!claimWords[slot].compare_exchange_strong(claimed, 2, std::memory_order_acq_rel))
        return KorvalithErrorCode_InvalidContext;
    releaseContext(*context);
    claimWords[slot].store(0, std::memory_order_release);
    return KorvalithErrorCode_None;
}

KorvalithErrorCode contextRestoreStates(KorvalithContext_* context) {
    if (context == nullptr || !isEngineContext(context)) return KorvalithErrorCode_InvalidContext;
    return context->noDevice ? KorvalithErrorCode_NoDevice : KorvalithErrorCode_None;
}

void* contextGetOpaqueGraphicsDevice(KorvalithContext_* context) { return nullptr; }

} // namespace korvalith::engine
