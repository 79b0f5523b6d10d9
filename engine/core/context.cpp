/*
 * Sets up and tears down a context, tracks the render locks each thread holds, and routes
 * allocations and events to the host. Callback slots are loaded when a call is made, so a callback
 * set or cleared during a render takes effect from the next call. With an empty slot, plain
 * allocation and freeing fall back to the engine's own memory, while notifications do nothing.
 * initContext empties the callback table, so host callbacks have to be set after it. The lock
 * chain is kept per thread, outside the context.
 */
#include "engine/core/context.h"

#include "engine/core/backend_hooks.h"
#include "engine/core/fresh_pages.h"

#include <algorithm>
#include <cstdlib>
#include <sched.h>

namespace korvalith::engine {

// Slots are emptied one at a time, so a concurrent reader can see some already null and others
// still set.
void HostCallbackTable::clear() {
    for (auto& slot : slots) slot.store(nullptr, std::memory_order_release);
}

namespace {

// The render locks the calling thread holds, innermost first.
thread_local const RenderLock* innermostRenderLock = nullptr;

} // namespace

// outer_ saves the previous chain head before this lock replaces it. The chain is updated only
// once the mutex is held, so heldBy never reports a lock still being waited for.
RenderLock::RenderLock(KorvalithContext_& context) : context_(context), outer_(innermostRenderLock) {
    context_.renderMutex.lock();
    innermostRenderLock = this;
}

// Restoring outer_ is right only if locks are destroyed on their own thread in reverse order of
// construction, as scoped objects are.
RenderLock::~RenderLock() {
    innermostRenderLock = outer_;
    context_.renderMutex.unlock();
}

// Walks the whole chain because a thread may hold locks of several contexts. After locking A and
// then B, a query for A passes B's entry and finds A's. If A was locked twice, the answer stays
// true until the outer lock goes too.
bool RenderLock::heldBy(const KorvalithContext_& context) {
    for (const RenderLock* lock = innermostRenderLock; lock != nullptr; lock = lock->outer_)
        if (&lock->context_ == &context) return true;
    return false;
}

uint32_t affinityWorkerCount() {
    cpu_set_t* set = CPU_ALLOC(1024);
    if (set == nullptr) return 1;
    const size_t setSize = CPU_ALLOC_SIZE(1024);
    CPU_ZERO_S(setSize, set);
    uint32_t count = 1;
    // Pid 0 means the calling thread. The call also fails when the kernel's mask needs more than
    // the 1024 bits allocated here, and count then stays 1.
    if (sched_getaffinity(0, setSize, set) == 0) {
        count = static_cast<uint32_t>(CPU_COUNT_S(setSize, set));
        count = std::clamp<uint32_t>(count, 1, KorvalithMaxWorkers);
    }
    CPU_FREE(set);
    return count;
}

// The worker count is set before the backend starts, so the backend can read it. The backend's
// error code is returned unchanged.
KorvalithErrorCode initContext(KorvalithContext_& context) {
    context.noDevice = 0;
    context.handles = nullptr;
    context.callbacks.clear();
    context.workerCount = affinityWorkerCount();
    return initBackendContext(context);
}

void releaseContext(KorvalithContext_& context) {
    releaseBackendContext(context);
    freeReleasedBlocks(context);
    context.freshBlocks.clear();
}

// The first failed check decides the code, so a null out wins over a bad version. The upper 16
// bits of the version must be 1: 0x00010003 passes, 0x00020000 does not.
KorvalithErrorCode checkContextCreateArguments(KorvalithContext_** out, uint32_t interfaceVersion,
                                               uint32_t reserved) {
    if (out == nullptr) return KorvalithErrorCode_InvalidArgument;
    if ((interfaceVersion >> 16) != 1) return KorvalithErrorCode_UnsupportedApiVersion;
    if (reserved != 0 && reserved != 0xFFFFFFFFu) return KorvalithErrorCode_InvalidReservedWord;
    return KorvalithErrorCode_None;
}

// A null from the host's callback is returned as it is, without trying the fallback. An alignment
// of 1 becomes 8 on either path.
void* hostMalloc(KorvalithContext_& context, uint64_t size, uint64_t alignment) {
    alignment = std::max<uint64_t>(alignment, 8);
    if (auto function = reinterpret_cast<KorvalithMallocFn>(context.callbacks.get(KorvalithCallbackSlot_Malloc))) {
        return function(size, alignment);
    }
    if (void* kept = context.freshBlocks.take(size, alignment)) return kept;
    return allocateFreshBlock(size, alignment);
}

// The Free slot's content now, not at allocation time, picks the path, so the Malloc and Free
// callbacks must be changed as a pair.
void hostFree(KorvalithContext_& context, void* pointer) {
    if (auto function = reinterpret_cast<KorvalithFreeFn>(context.callbacks.get(KorvalithCallbackSlot_Free))) {
        function(pointer);
        return;
    }
    free(pointer);
}

// A block given to the cache here can be handed out again by hostMalloc.
void releaseHostBuffer(KorvalithContext_& context, void* pointer) {
    if (auto function = reinterpret_cast<KorvalithFreeFn>(context.callbacks.get(KorvalithCallbackSlot_Free))) {
        function(pointer);
        return;
    }
    context.freshBlocks.give(pointer);
}

void* workerPoolMalloc(void* context, size_t size, size_t alignment) {
    return hostMalloc(*static_cast<KorvalithContext_*>(context), size, alignment);
}

void workerPoolFree(void* context, void* pointer) { hostFree(*static_cast<KorvalithContext_*>(context), pointer); }

// Loads the slot once, so callers test and call the same pointer even if the host clears the slot
// in between. Fn must match the slot's signature, as the cast checks nothing.
template <typename Fn>
static Fn callbackOf(const KorvalithContext_& context, uint32_t slot) {
    return reinterpret_cast<Fn>(context.callbacks.get(slot));
}

void notifyRenderProgress(KorvalithContext_& context, KorvalithHandle_* handle, uint32_t scanned, uint32_t toScan) {
    if (auto fn = callbackOf<KorvalithRenderProgressFn>(context, KorvalithCallbackSlot_RenderProgress))
        fn(handle, scanned, toScan);
}

void notifyOutputCompleted(KorvalithContext_& context, KorvalithHandle_* handle, uint32_t output,
                           uint64_t jobUserValue) {
    if (auto fn = callbackOf<KorvalithOutputCompletedFn>(context, KorvalithCallbackSlot_OutputCompleted))
        fn(handle, output, jobUserValue);
}

void notifyBudgetExceeded(KorvalithContext_& context, KorvalithHandle_* handle, uint32_t poolCode) {
    if (auto fn = callbackOf<KorvalithBudgetExceededFn>(context, KorvalithCallbackSlot_BudgetExceeded))
        fn(handle, poolCode);
}

void notifyJobCompleted(KorvalithContext_& context, KorvalithHandle_* handle, uint64_t userValue) {
    if (auto fn = callbackOf<KorvalithJobCompletedFn>(context, KorvalithCallbackSlot_JobCompleted))
        fn(handle, userValue);
}

// Null means either no callback or a callback that returned null; there is no fallback to
// hostMalloc.
void* outputMalloc(KorvalithContext_& context, KorvalithHandle_* handle, uint64_t jobUserValue, uint32_t output,
                   uint32_t mipLevel, uint64_t* rowBytes, uint64_t levelBytes, uint64_t alignment) {
    auto fn = callbackOf<KorvalithOutputMallocFn>(context, KorvalithCallbackSlot_OutputMalloc);
    if (fn == nullptr) return nullptr;
    return fn(handle, jobUserValue, output, mipLevel, rowBytes, levelBytes, std::max<uint64_t>(alignment, 8));
}

// With no callback set, imageCell is left untouched, so its earlier value remains.
void lockInputImage(KorvalithContext_& context, KorvalithHandle_* handle, uint64_t inputUserValue, uint32_t input,
                    void** imageCell, const KorvalithInputImageDesc* wanted) {
    if (auto fn = callbackOf<KorvalithInputImageLockFn>(context, KorvalithCallbackSlot_InputImageLock))
        fn(handle, inputUserValue, input, imageCell, wanted);
}

void unlockInputImage(KorvalithContext_& context, KorvalithHandle_* handle, uint64_t inputUserValue,
                      uint32_t input, void* image) {
    if (auto fn = callbackOf<KorvalithInputImageUnlockFn>(context, KorvalithCallbackSlot_InputImageUnlock))
        fn(handle, inputUserValue, input, image);
}

// True means only that the callback ran; it says nothing of the outcome.
bool cacheEvict(KorvalithContext_& context, KorvalithHandle_* handle, uint32_t operation, uint32_t node,
                void* buffer, uint64_t size) {
    auto fn = callbackOf<KorvalithCacheEvictFn>(context, KorvalithCallbackSlot_CacheEvict);
    if (fn == nullptr) return false;
    fn(handle, operation, node, buffer, size);
    return true;
}

// The answer may be outdated by the time cacheEvict reloads the slot, so cacheEvict's own result
// still counts.
bool hasCacheEvict(const KorvalithContext_& context) {
    return context.callbacks.get(KorvalithCallbackSlot_CacheEvict) != nullptr;
}

void notifyNodeProfile(KorvalithContext_& context, KorvalithHandle_* handle, uint64_t jobUserValue, uint32_t phase,
                       uint32_t node) {
    if (auto fn = callbackOf<KorvalithNodeProfileFn>(context, KorvalithCallbackSlot_NodeProfile))
        fn(handle, jobUserValue, phase, node);
}

bool hasNodeProfile(const KorvalithContext_& context) {
    return context.callbacks.get(KorvalithCallbackSlot_NodeProfile) != nullptr;
}

// Only pointers to the strings are stored, so engineName must outlive the record.
void fillVersionRecord(KorvalithVersion* out, uint32_t interfaceVersion, uint32_t legacyEngineId,
                       uint32_t engineId, const char* engineName) {
    if (out == nullptr) return;
    out->engineId = legacyEngineId;
    out->name = engineName;
    out->major = 9;
    out->minor = 0;
    out->patch = 1;
    out->extra = "";
    out->buildDate = "Jul  6 2023";
    out->buildWord = 0x57F20D1E;
    if (interfaceVersion <= KorvalithApiVersion_Base) return;
    out->contextInitWord = 0;
    out->interfaceVersion = KorvalithApiVersion_Current;
    // Replaces the legacy id written above, which therefore remains only for hosts at or below the
    // base version.
    out->engineId = engineId;
    if (interfaceVersion > KorvalithApiVersion_FormatVersion) out->formatVersion = KorvalithBinaryFormatVersion;
}

} // namespace korvalith::engine
