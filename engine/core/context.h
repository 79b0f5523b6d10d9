// The engine context: the host's callback table, the live handles, the
// worker count and pool, and the backend's part. Contexts live in static
// slots owned by the engine library (eight in the CPU engine, one in each
// GPU engine); the pointer the host holds is the slot's address.
#pragma once

#include "engine/core/block_cache.h"
#include "engine/core/fresh_pages.h"
#include "engine/core/worker_pool.h"
#include "korvalith/engine_api.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace korvalith::engine {

struct BackendContext; // defined by the one backend linked into the library
// What the backend keeps for one handle between nodes; defined, where it
// keeps anything, by the backend.
struct BackendHandleState;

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
    KorvalithHandle_* handles = nullptr; // guarded by handleListMutex
    uint32_t noDevice = 0; // 1: no render device (the CPU engine's failed SSE2 check)
    uint32_t workerCount = 1;
    uint32_t apiVersion = 0;

    // Lock order of the engine. A thread that holds one of these locks takes
    // only locks further down the list, never one above it:
    //   1. renderMutex (through RenderLock): held while a handle works with
    //      what its context shares (the worker pool, the image-job queue and
    //      pools, the device, the other handles' budgets): a job step with
    //      the host callbacks it makes, budgets applied by a resource switch,
    //      releasing a handle, moving results between handles. Recursive,
    //      because those callbacks may start, release or transfer other
    //      handles of the context.
    //   2. a handle mutex (CommandQueue::mutex): its commands, jobs, state
    //      word, waiter and delayed switch. Two handles' mutexes are held
    //      together only under 1, and taken with std::scoped_lock.
    //   3. a handle's outputMutex: its output slots.
    //   4. the mutex of a handle's BlockCache.
    //   5. handleListMutex: the context's list of handles (handles).
    // The worker pool's own synchronisation and the mutexes of the
    // fresh-block cache and of the released blocks are leaves below all of
    // them.
    // Host callbacks are made with at most 1 held (the allocation callbacks
    // of slots 5 and 6 excepted, which must not call into the engine), so a
    // callback may call any exported function. A render loop therefore
    // releases 2 before it takes 1 to apply a switch's budgets, and signals
    // the switch's waiter after them. A thread that holds 1 never waits for
    // a render loop of the same context (a synchronous stop or switch): that
    // loop may need 1 to finish. A loop clears its running bit only once it
    // no longer needs 1 or 2, so that its handle can be released.
    std::recursive_mutex renderMutex;
    mutable std::mutex handleListMutex;
    korvalith::engine::WorkerPool workers;
    korvalith::engine::BackendContext* backend = nullptr;
    // Large output blocks of the fallback allocator that the host gave
    // back (no host allocator set); emptied when the context is released.
    korvalith::engine::FreshBlockCache freshBlocks;
    // Image blocks of handles that are gone, for the next handle's images;
    // freed when the context is released.
    korvalith::engine::ReleasedBlocks releasedBlocks;
};

namespace korvalith::engine {

// Holds a context's render mutex for a scope and records it for the calling
// thread, so that code reached from a host callback knows when waiting for
// a render loop of that context would wait forever.
class RenderLock {
public:
    explicit RenderLock(KorvalithContext_& context);
    ~RenderLock();
    RenderLock(const RenderLock&) = delete;
    RenderLock& operator=(const RenderLock&) = delete;

    // True when the calling thread holds the context's render mutex.
    static bool heldBy(const KorvalithContext_& context);

private:
    KorvalithContext_& context_;
    const RenderLock* outer_; // the lock this thread took before, if any
};

// min(CPUs in the calling thread's affinity mask, 32); 1 when the query fails.
uint32_t affinityWorkerCount();

// Clears the callbacks, handle list and flags, sets the worker count and
// runs the backend's context initialisation.
KorvalithErrorCode initContext(KorvalithContext_& context);
void releaseContext(KorvalithContext_& context);

// Checks shared by every engine's context creation, in order: 16, 30, 31.
KorvalithErrorCode checkContextCreateArguments(KorvalithContext_** out, uint32_t interfaceVersion,
                                               uint32_t reserved);

// Allocation through the host's callbacks (slots 5 and 6), falling back to
// posix_memalign and free (allocateFreshBlock: large blocks on huge pages).
// The alignment is raised to at least 8.
void* hostMalloc(KorvalithContext_& context, uint64_t size, uint64_t alignment);
void hostFree(KorvalithContext_& context, void* pointer);
// A buffer the engine gave the host (an output's block), given back: the
// Free callback, or with none the context's fresh-block cache, which keeps
// large blocks for the next render's outputs.
void releaseHostBuffer(KorvalithContext_& context, void* pointer);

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
