// A stand-in engine library for the binding's tests, loaded with dlopen like
// a real one. It exports the 27 functions the framework binds (built once
// without korvalithHandleSyncGetLabel, once reporting an old interface),
// keeps a record of what the framework asked of it, and computes nothing:
// a started handle returns at once without calling back.
#include "korvalith/engine_api.h"
#include "tests/framework/render/stub_engine_log.h"

#include <cstdlib>
#include <cstring>

#ifndef STUB_INTERFACE_VERSION
// Answers the engine's C interface with fixed replies and tallies, so a test can see which calls
// the framework made. A handle is a small heap block holding the user pointer and its context; a
// context is a blank block. The calls share one log, and through it a test steers two replies:
// whether context creation fails and which state word is reported. Callback functions are not kept
// and outputs are reported as not ready, so no value comes back. A build may define this version
// beforehand.
#define STUB_INTERFACE_VERSION 0x1000A
#endif

namespace {

// One log per loaded library, shared by its contexts and handles. Nothing here resets it, so
// counts add up while the library stays loaded.
StubEngineLog gLog;

// Allocated zeroed, so the user pointer is null until it is set. The context is only remembered:
// releasing the handle leaves it alone.
struct StubHandle {
    void* userData; // first word, as the engine interface promises
    KorvalithContext_* context;
};

} // namespace

extern "C" {

// Gives out the live log, not a copy: later calls show through the same pointer, which must not be
// used once the library is unloaded.
KORVALITH_EXPORT StubEngineLog* stubEngineLog() {
    return &gLog;
}

KORVALITH_EXPORT void korvalithGetCurrentVersionImpl(KorvalithVersion* out, uint32_t) {
    if (out == nullptr) return;
    std::memset(out, 0, sizeof *out);
    out->engineId = KorvalithEngineID_sse2;
    out->name = "stub";
    out->major = 9;
    out->patch = 1;
    out->extra = "";
    out->buildDate = "";
    out->interfaceVersion = STUB_INTERFACE_VERSION;
    // Taken from the engine header, so it agrees with the one this library was built against,
    // while the interface version can be made to differ.
    out->formatVersion = KorvalithBinaryFormatVersion;
}

KORVALITH_EXPORT KorvalithErrorCode korvalithContextInitImpl(KorvalithContext_** out, KorvalithDevice_* device,
                                                             uint32_t, uint32_t) {
    ++gLog.contextInits;
    // Recorded before the failure check, so a refused attempt still leaves its count and device
    // word, though out is not written. Without a device the earlier word stays.
    if (device != nullptr) gLog.deviceWord = device->adapterIndex;
    if (gLog.failContextInit) return KorvalithErrorCode_PlatformInitFailed;
    *out = static_cast<KorvalithContext_*>(std::calloc(1, 64));
    return 0;
}

KORVALITH_EXPORT KorvalithErrorCode korvalithContextRelease(KorvalithContext_* context) {
    ++gLog.contextReleases;
    std::free(context);
    return 0;
}

KORVALITH_EXPORT KorvalithErrorCode korvalithContextSetCallback(KorvalithContext_*, uint32_t slot, KorvalithCallbackFn fn) {
    // Slot i adds 1 << i to the mask, so slot 0 adds 1. Passing null later does not clear the bit.
    if (slot < KorvalithCallbackSlot_Count && fn != nullptr) gLog.callbackSlots |= 1u << slot;
    return 0;
}

KORVALITH_EXPORT KorvalithErrorCode korvalithContextMemoryFree(KorvalithContext_*, void*) { return 0; }

KORVALITH_EXPORT KorvalithErrorCode korvalithContextTextureRelease(KorvalithContext_*, KorvalithTexture_*) {
    ++gLog.textureReleases;
    return 0;
}

KORVALITH_EXPORT KorvalithErrorCode korvalithContextRestoreStates(KorvalithContext_*) { return 0; }

KORVALITH_EXPORT KorvalithErrorCode korvalithHandleInit(KorvalithHandle_** out, KorvalithContext_* context,
                                                        const void* binary, uint64_t size,
                                                        const KorvalithHardResources_* resources) {
    // The contents are not read; a non-null pointer and a size above zero are enough. A refused
    // binary returns before the count, so handleInits leaves it out.
    if (binary == nullptr || size == 0) return KorvalithErrorCode_InvalidArgument;
    // Copied, so the log does not need the caller's struct to stay alive; null keeps the set
    // recorded earlier.
    if (resources != nullptr) gLog.resources = *resources;
    auto* handle = static_cast<StubHandle*>(std::calloc(1, sizeof(StubHandle)));
    handle->context = context;
    *out = reinterpret_cast<KorvalithHandle_*>(handle);
    ++gLog.handleInits;
    return 0;
}

KORVALITH_EXPORT KorvalithErrorCode korvalithHandleRelease(KorvalithHandle_* handle) {
    ++gLog.handleReleases;
    std::free(handle);
    return 0;
}

KORVALITH_EXPORT KorvalithErrorCode korvalithHandlePushOutputs(KorvalithHandle_* handle, uint32_t, const uint32_t*,
                                                               uint32_t, uint64_t) {
    return handle != nullptr ? 0 : KorvalithErrorCode_InvalidHandle;
}

KORVALITH_EXPORT KorvalithErrorCode korvalithHandleFlush(KorvalithHandle_* handle) {
    return handle != nullptr ? 0 : KorvalithErrorCode_InvalidHandle;
}

KORVALITH_EXPORT KorvalithErrorCode korvalithHandleStart(KorvalithHandle_* handle, uint32_t) {
    // Counted before the handle check, so a start on a null handle counts as well; switches and
    // stops count only with a handle.
    ++gLog.starts;
    return handle != nullptr ? 0 : KorvalithErrorCode_InvalidHandle;
}

KORVALITH_EXPORT KorvalithErrorCode korvalithHandleGetState(KorvalithHandle_* handle, uint64_t*, uint32_t* state) {
    if (handle == nullptr) return KorvalithErrorCode_InvalidHandle;
    // Read afresh at each call, so a test can change the reported state between two polls.
    if (state != nullptr) *state = gLog.stateWord;
    return 0;
}

KORVALITH_EXPORT KorvalithErrorCode korvalithHandleSwitchHard(KorvalithHandle_* handle, uint32_t,
                                                              const KorvalithHardResources_* now,
                                                              const KorvalithHardResources_*, uint32_t) {
    if (handle == nullptr) return KorvalithErrorCode_InvalidHandle;
    ++gLog.switches;
    // Replaces the set stored at handle creation; the other set passed in is not recorded.
    if (now != nullptr) gLog.resources = *now;
    return 0;
}

KORVALITH_EXPORT KorvalithErrorCode korvalithHandleStop(KorvalithHandle_* handle, uint32_t) {
    if (handle == nullptr) return KorvalithErrorCode_InvalidHandle;
    ++gLog.stops;
    return 0;
}

KORVALITH_EXPORT KorvalithErrorCode korvalithHandleGetOutputs(KorvalithHandle_*, uint32_t, uint32_t, uint32_t, void*) {
    return KorvalithErrorCode_OutputNotReady;
}

KORVALITH_EXPORT KorvalithErrorCode korvalithHandlePushSetInput(KorvalithHandle_* handle, uint32_t, uint32_t, uint32_t,
                                                                const void*, void*) {
    return handle != nullptr ? 0 : KorvalithErrorCode_InvalidHandle;
}

KORVALITH_EXPORT KorvalithErrorCode korvalithHandleGetDesc(KorvalithHandle_* handle, KorvalithHandleDesc* out) {
    if (handle == nullptr) return KorvalithErrorCode_InvalidHandle;
    // Any count in the zeroed description reads zero, in keeping with the two functions below,
    // which refuse every index.
    std::memset(out, 0, sizeof *out);
    return 0;
}

KORVALITH_EXPORT KorvalithErrorCode korvalithHandleGetOutputDesc(KorvalithHandle_*, uint32_t, KorvalithOutputDesc*) {
    return KorvalithErrorCode_IndexOutOfRange;
}

KORVALITH_EXPORT KorvalithErrorCode korvalithHandleGetInputDesc(KorvalithHandle_*, uint32_t, KorvalithInputDesc*) {
    return KorvalithErrorCode_IndexOutOfRange;
}

KORVALITH_EXPORT KorvalithErrorCode korvalithHandleSyncSetLabel(KorvalithHandle_*, uint64_t) { return 0; }

#ifndef STUB_OMIT_SYNC_GET_LABEL
// In the build that leaves this out, looking the name up with dlsym finds nothing.
KORVALITH_EXPORT KorvalithErrorCode korvalithHandleSyncGetLabel(KorvalithHandle_*, uint64_t*) { return 0; }
#endif

KORVALITH_EXPORT KorvalithContext_* korvalithHandleGetParentContext(KorvalithHandle_* handle) {
    return handle != nullptr ? reinterpret_cast<StubHandle*>(handle)->context : nullptr;
}

KORVALITH_EXPORT KorvalithErrorCode korvalithHandleTransferCache(KorvalithHandle_*, KorvalithHandle_*,
                                                                 const KorvalithCacheMapping_*) {
    ++gLog.transfers;
    return 0;
}

KORVALITH_EXPORT KorvalithErrorCode korvalithHandleSetUserData(KorvalithHandle_* handle, void* user) {
    if (handle == nullptr) return KorvalithErrorCode_InvalidHandle;
    reinterpret_cast<StubHandle*>(handle)->userData = user;
    return 0;
}

KORVALITH_EXPORT KorvalithErrorCode korvalithHandleGetUserData(KorvalithHandle_* handle, void** out) {
    if (handle == nullptr) return KorvalithErrorCode_InvalidHandle;
    *out = reinterpret_cast<StubHandle*>(handle)->userData;
    return 0;
}

KORVALITH_EXPORT KorvalithErrorCode korvalithHandleSetMaxNodeSize(KorvalithHandle_* handle, uint32_t width,
                                                                  uint32_t height) {
    if (handle == nullptr) return KorvalithErrorCode_InvalidHandle;
    // The log keeps only the last size, whichever handle it was set on.
    gLog.maxNodeSize = width;
    gLog.maxNodeSizeHeight = height;
    return 0;
}

} // extern "C"
