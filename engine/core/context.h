// The engine context: the host's callback table, the live handles, the
// worker count and pool, and the backend's part. Contexts live in static
// slots owned by the engine library (eight in the CPU engine, one in each
// GPU engine); the pointer the host holds is the slot's address.
#pragma once

#include "engine/core/worker_pool.h"
#include "korvalith/engine_api.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace korvalith::engine {

struct BackendContext; // defined by the one backend linked into the library

// Every slot is read at the moment of the call: the host may set or clear
// callbacks at any time, and engine threads read them without a lock.
struct HostCallbackTable {
    std::atomic<KorvalithCallbackFn> slots[KorvalithCallbackSlot_Count];

    KorvalithCallbackFn get(uint32_t slot) const { return slots[slot].load(std::memory_order_acquire); }
    void set(uint32_t slot, KorvalithCallbackFn function) { slots[slot].store(function, std::memory_order_release); }
    void clear();
};

} // namespace korvalith::engine

struct KorvalithContext_ {
    korvalith::engine::HostCallbackTable callbacks{};
    KorvalithHandle_* handles = nullptr;
    uint32_t noDevice = 0; // 1: no render device (the CPU engine's failed SSE2 check)
    uint32_t workerCount = 1;
    uint32_t apiVersion = 0;
    void* opaqueDevice = nullptr;           // GPU engines
    KorvalithHandle_* currentHandle = nullptr; // GPU engines: whose budget the GPU layer charges
    std::atomic<uint64_t> pooledBytes[2]{}; // GPU engines: bytes held in reuse pools
    // Held while a handle works with what its context shares (the worker
    // pool, the image-job queue and pools, the device): a job step, budget
    // changes, releasing a handle and moving results between handles.
    // Recursive, because host callbacks made during a step may start,
    // release or transfer other handles of the context.
    std::recursive_mutex renderMutex;
    korvalith::engine::WorkerPool workers;
    korvalith::engine::BackendContext* backend = nullptr;
};

namespace korvalith::engine {

// min(CPUs in the calling thread's affinity mask, 32); 1 when the query fails.
uint32_t affinityWorkerCount();

// Clears the callbacks, handle list and flags, sets the worker count and
// runs the backend's context initialisation.
uint32_t initContext(KorvalithContext_& context);
void releaseContext(KorvalithContext_& context);

// Checks shared by every engine's context creation, in order: 16, 30, 31.
KorvalithErrorCode checkContextCreateArguments(KorvalithContext_** out, uint32_t interfaceVersion,
                                               uint32_t reserved);

// Allocation through the host's callbacks (slots 5 and 6), falling back to
// posix_memalign and free. The alignment is raised to at least 8.
void* hostMalloc(KorvalithContext_& context, uint64_t size, uint64_t alignment);
void hostFree(KorvalithContext_& context, void* pointer);
void* hostTypedMalloc(KorvalithContext_& context, uint32_t kind, uint64_t size, uint64_t alignment);
void hostTypedFree(KorvalithContext_& context, uint32_t kind, void* pointer);

// Allocation functions with the worker pool's signature (owner = context).
void* workerPoolMalloc(void* context, size_t size, size_t alignment);
void workerPoolFree(void* context, void* pointer);

// Wrappers of the host callback slots; an unset slot does nothing (or
// returns null).
void notifyRenderProgress(KorvalithContext_& context, KorvalithHandle_* handle, uint32_t scanned, uint32_t toScan);
void notifyOutputCompleted(KorvalithContext_& context, KorvalithHandle_* handle, uint32_t output,
                           uint64_t jobUserValue);
void notifyBudgetExceeded(KorvalithContext_& context, KorvalithHandle_* handle, uint32_t poolCode);
void notifyJobCompleted(KorvalithContext_& context, KorvalithHandle_* handle, uint64_t userValue);
void* outputMalloc(KorvalithContext_& context, KorvalithHandle_* handle, uint64_t jobUserValue, uint32_t output,
                   uint32_t mipLevel, uint64_t* rowBytes, uint64_t levelBytes, uint64_t alignment);
void lockInputImage(KorvalithContext_& context, KorvalithHandle_* handle, uint64_t inputUserValue, uint32_t input,
                    void** imageCell, const KorvalithInputImageDesc* wanted);
void unlockInputImage(KorvalithContext_& context, KorvalithHandle_* handle, uint64_t inputUserValue,
                      uint32_t input, void* image);
// Returns false when no CacheEvict callback is set (nothing was called).
bool cacheEvict(KorvalithContext_& context, KorvalithHandle_* handle, uint32_t operation, uint32_t node,
                void* buffer, uint64_t size);
bool hasCacheEvict(const KorvalithContext_& context);
void notifyNodeProfile(KorvalithContext_& context, KorvalithHandle_* handle, uint64_t jobUserValue, uint32_t phase,
                       uint32_t node);
bool hasNodeProfile(const KorvalithContext_& context);

// Fills the version record as far as the interface version allows. An
// engine that reports a different id to pre-extension hosts passes it as
// legacyEngineId.
void fillVersionRecord(KorvalithVersion* out, uint32_t interfaceVersion, uint32_t legacyEngineId,
                       uint32_t engineId, const char* engineName);

} // namespace korvalith::engine
