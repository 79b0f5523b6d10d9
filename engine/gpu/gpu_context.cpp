/*
 * Creates, restores and releases the process's single engine context together with its GPU part,
 * both held in static storage. Creation claims an atomic word, sets up the core and the pools,
 * opens the graphics device, and sets up device state if the host gave a platform block. Release
 * runs only for the caller that moves the word from created to releasing. Flags in the GPU part
 * record how far set-up got, so teardown touches device objects and the mailbox only where they
 * were made. Pattern instancing adds its mailbox later, on demand.
 */
#include "engine/gpu/gpu_context.h"

#include "engine/core/backend_hooks.h"
#include "engine/gpu/gpu_backend.h"
#include "engine/gpu/gpu_device.h"
#include "engine/gpu/gpu_texture_pool.h"

#include <algorithm>

#include <atomic>

using namespace korvalith::engine;

namespace {

// The process's one engine context, claimed by an atomic exchange.
KorvalithContext_ engineContext;
BackendContext gpuPart;
// 0 is free, 1 is created (or being created) and 2 is being released. Creation swaps 0 for 1 and
// release swaps 1 for 2, so two competing calls cannot both succeed.
std::atomic<uint64_t> claimWord{0};

} // namespace

namespace korvalith::engine {

// Compares addresses only, so a foreign pointer is rejected without being read. It says nothing
// about whether the context is currently created; claimWord or the flags tell that.
bool isEngineContext(const KorvalithContext_* context) { return context == &engineContext; }

namespace {

constexpr uint32_t kGpuRecordsPerBlock = 128;

// Every record the layer takes from the record pool fits the backend's size.
constexpr uint32_t kLargestSharedRecord =
    std::max({sizeof(gpu::GpuTexture), sizeof(gpu::GpuTextureRef), sizeof(gpu::GpuBuffer),
              sizeof(gpu::DynamicProgramEntry), sizeof(gpu::EvictedResult)});

// The backend record starts with no blend state known and empty counters.
void attachGpuDevice(gpu::GpuBackendRecord& backend, BackendContext& gpuContext) {
    backend.device = &gpu::gpuDeviceState();
    backend.blendCode = gpu::kUnknownBlendCode;
    backend.caps = gpu::FormatCaps{};
    // These point into the GPU part itself, which has static storage, so they stay valid and may
    // be taken before the pools are initialised.
    backend.textures = &gpuContext.textures;
    backend.buffers = &gpuContext.buffers;
    backend.programs = &gpuContext.programs;
    backend.context = &gpuContext;
    backend.pooledBytes[0] = 0;
    backend.pooledBytes[1] = 0;
}

} // namespace

KorvalithErrorCode initBackendContext(KorvalithContext_& context) {
    const uint32_t recordSize = gpu::gpuBackendTraits().recordSize;
    // Textures, leases, buffers, program entries and evicted descriptors share one slab of equal
    // slots, so a backend whose slot is smaller than the largest of them must be refused before
    // anything is set up.
    if (recordSize < kLargestSharedRecord) return KorvalithErrorCode_PlatformInitFailed;
    gpuPart.context = &context;
    context.backend = &gpuPart;
    gpuPart.currentHandle = nullptr;
    gpuPart.opaqueDevice = nullptr;
    gpuPart.deviceReady = false;
    initSlabPool(gpuPart.records, recordSize, kGpuRecordsPerBlock);
    attachGpuDevice(gpuPart.backend, gpuPart);
    gpu::initTexturePool(gpuPart.textures, gpuPart.backend);
    gpu::initGpuBufferPool(gpuPart.buffers, gpuPart.backend);
    gpu::initProgramTable(gpuPart.programs, gpuPart.backend);
    gpuPart.instancingFlags = 0;
    startWorkerPool(context.workers, context.workerCount + 1, workerPoolMalloc, workerPoolFree, &context);
    gpuPart.dynamicPrograms = gpu::DynamicProgramCache{};
    // Set last: releaseBackendContext returns at once without it, and clears it again, so a
    // repeated release does nothing.
    gpuPart.initialised = true;
    return KorvalithErrorCode_None;
}

// Device objects exist only once the device state was set up: without it
// (no platform block, a failed bring-up) nothing here reaches the device.
void releaseBackendContext(KorvalithContext_& context) {
    if (!gpuPart.initialised) return;
    if (gpuPart.mailboxReady) destroyRenderThreadMailbox(gpuPart.mailbox);
    gpuPart.mailboxReady = false;
    gpuPart.instancingFlags = 0;
    if (gpuPart.deviceReady) {
        gpu::destroyDynamicPrograms(gpuPart.dynamicPrograms, gpuPart.programs);
        gpu::destroyPrograms(gpuPart.programs);
        gpu::destroyPooledBuffers(gpuPart.buffers);
        gpu::destroyAllPooledTextures(gpuPart.textures);
        gpu::releaseDeviceState(*gpuPart.backend.device);
        gpuPart.deviceReady = false;
    }
    // Has to follow the device teardown above, which walks pooled records living in this slab to
    // destroy their device objects.
    destroySlabPool(gpuPart.records, context);
    stopWorkerPool(context.workers);
    gpuPart.initialised = false;
    context.backend = nullptr;
}

} // namespace korvalith::engine

namespace korvalith::engine {

void getCurrentVersionImpl(KorvalithVersion* out, uint32_t interfaceVersion) {
    fillVersionRecord(out, interfaceVersion, enginePlatformId(), enginePlatformId(), gpuEngineName());
}

KorvalithErrorCode contextInitImpl(KorvalithContext_** out, KorvalithDevice_* platform,
                                                             uint32_t interfaceVersion, uint32_t reserved) {
    // Checked ahead of the claim, so a call with bad arguments leaves claimWord untouched.
    if (KorvalithErrorCode code = checkContextCreateArguments(out, interfaceVersion, reserved)) return code;
    uint64_t free = 0;
    // Fails for 1 and for 2 alike, so a context still being released also counts as existing. From
    // here on each failing path must give the claim back.
    if (!claimWord.compare_exchange_strong(free, 1, std::memory_order_acq_rel)) return KorvalithErrorCode_ContextExists;

    if (initContext(engineContext) != KorvalithErrorCode_None) {
        claimWord.store(0, std::memory_order_release);
        return KorvalithErrorCode_PlatformInitFailed;
    }
    engineContext.apiVersion = interfaceVersion;

    // The adapter index is read only from hosts that know about it; without
    // a platform block the context serves descriptions only, on adapter 0.
    uint32_t adapter = 0;
    if (gpuDeviceTakesAdapterIndex() && interfaceVersion > KorvalithApiVersion_AdapterIndex && platform != nullptr)
        adapter = platform->adapterIndex;
    // The device is opened even without a platform block; initDeviceState is what that case skips,
    // so deviceReady stays false and contextRelease still closes the device.
    if (openGraphicsDevice(adapter) != 0) {
        releaseBackendContext(engineContext);
        claimWord.store(0, std::memory_order_release);
        return KorvalithErrorCode_PlatformInitFailed;
    }
    if (platform == nullptr) {
        engineContext.noDevice = 1;
        *out = &engineContext;
        return KorvalithErrorCode_None;
    }
    if (initDeviceState(engineContext, platform) != 0) {
        engineContext.noDevice = 1;
        // The claim is 1 at this point, so the ordinary release path works: deviceReady is still
        // false, hence no device objects are destroyed, and the claim and the device are given up
        // there.
        contextRelease(&engineContext);
        return KorvalithErrorCode_PlatformInitFailed;
    }
    gpuPart.deviceReady = true;
    *out = &engineContext;
    return KorvalithErrorCode_None;
}

KorvalithErrorCode contextRelease(KorvalithContext_* context) {
    if (context == nullptr || !isEngineContext(context)) return KorvalithErrorCode_InvalidContext;
    uint64_t claimed = 1;
    if (!claimWord.compare_exchange_strong(claimed, 2, std::memory_order_acq_rel))
        return KorvalithErrorCode_InvalidContext; // not created, or released already
    releaseContext(*context);
    claimWord.store(0, std::memory_order_release);
    closeGraphicsDevice();
    return KorvalithErrorCode_None;
}

KorvalithErrorCode contextRestoreStates(KorvalithContext_* context) {
    if (context == nullptr || !isEngineContext(context)) return KorvalithErrorCode_InvalidContext;
    if (context->noDevice) return KorvalithErrorCode_NoDevice;
    // The device must be current on this thread before its state is touched. The null platform
    // below then selects restoring instead of first-time set-up.
    if (makeDeviceCurrent() != 0) return KorvalithErrorCode_PlatformInitFailed;
    if (initDeviceState(*context, nullptr) != 0) return KorvalithErrorCode_PlatformInitFailed;
    return KorvalithErrorCode_None;
}

void* contextGetOpaqueGraphicsDevice(KorvalithContext_* context) {
    if (context == nullptr || !isEngineContext(context)) return nullptr;
    return gpuPart.opaqueDevice;
}

// Safe to repeat: mailboxReady keeps the mailbox from being made twice, so if the drawing set-up
// fails, a later call retries only that step. The mailbox then stays until releaseBackendContext
// destroys it.
bool preparePatternInstancing(BackendContext& gpu) {
    if (!gpu.mailboxReady) {
        if (!initRenderThreadMailbox(gpu.mailbox, gpu.context)) return false;
        gpu.mailboxReady = true;
    }
    return gpu::preparePatternDrawing(gpu);
}

void contextJoinChildrenThread(KorvalithContext_* context) {
    if (context == nullptr || !isEngineContext(context) || !gpuPart.initialised) return;
    if ((gpuPart.instancingFlags & InstancingFlag_Pattern) == 0) return;
    WorkerPool& pool = context->workers;
    // The settings are copied out before the stop, so the restart does not depend on what
    // stopWorkerPool leaves in the pool.
    const uint32_t records = pool.recordCount;
    const WorkerAllocFn allocate = pool.allocate;
    const WorkerFreeFn release = pool.release;
    void* owner = pool.allocOwner;
    stopWorkerPool(pool);
    startWorkerPool(pool, records, allocate, release, owner);
}

} // namespace korvalith::engine
