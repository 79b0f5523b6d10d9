// Handle family of the engine interface. Handles are created from engine
// binaries; until the binary reader lands every handle creation is refused,
// so no other handle function can be reached with a live handle.
#include "engine/core/backend_hooks.h"
#include "engine/core/context.h"

using namespace korvalith::engine;

extern "C" {

// Tests its arguments in a fixed order and returns at the first failure, so a null out is reported
// even when the context is bad as well. The size and the resource block are unnamed because
// nothing here reads them, and *out stays as the caller had it on every path; only the return code
// tells the result.
KORVALITH_EXPORT KorvalithErrorCode korvalithHandleInit(KorvalithHandle_** out, KorvalithContext_* context,
                                                        const void* binary, uint64_t, const KorvalithHardResources_*) {
    if (out == nullptr) return KorvalithErrorCode_InvalidHandle;
    // The null test comes first so that isEngineContext is called only with a non-null pointer.
    if (context == nullptr || !isEngineContext(context)) return KorvalithErrorCode_InvalidContext;
    if (binary == nullptr) return KorvalithErrorCode_InvalidArgument;
    // An address of 0x1010 passes; 0x1008 leaves a remainder of 8 and is refused before a byte of
    // the binary is read.
    if (reinterpret_cast<uintptr_t>(binary) % 16 != 0) return KorvalithErrorCode_UnalignedBinary;
    return KorvalithErrorCode_BadBinaryHeader;
}

// Defines an exported function that refuses whatever handle it is given without looking at it. The
// extra parameters are types without names, so out pointers among them stay unwritten; the ##
// before __VA_ARGS__ drops the comma when there are none, as for korvalithHandleRelease and
// korvalithHandleFlush.
#define KORVALITH_NULL_HANDLE_ONLY(name, ...)                                                                   \
    KORVALITH_EXPORT KorvalithErrorCode name(KorvalithHandle_* handle, ##__VA_ARGS__) {                         \
        (void)handle;                                                                                           \
        return KorvalithErrorCode_InvalidHandle;                                                                \
    }

KORVALITH_NULL_HANDLE_ONLY(korvalithHandleRelease)
KORVALITH_NULL_HANDLE_ONLY(korvalithHandleGetDesc, KorvalithHandleDesc*)
KORVALITH_NULL_HANDLE_ONLY(korvalithHandleGetOutputDesc, uint32_t, KorvalithOutputDesc*)
KORVALITH_NULL_HANDLE_ONLY(korvalithHandleGetInputDesc, uint32_t, KorvalithInputDesc*)
KORVALITH_NULL_HANDLE_ONLY(korvalithHandleGetInputImageDesc, uint32_t, KorvalithInputImageDesc*)
KORVALITH_NULL_HANDLE_ONLY(korvalithHandleSetUserData, void*)
KORVALITH_NULL_HANDLE_ONLY(korvalithHandleGetUserData, void**)
KORVALITH_NULL_HANDLE_ONLY(korvalithHandleSetMaxNodeSize, uint32_t, uint32_t)
KORVALITH_NULL_HANDLE_ONLY(korvalithHandlePushOutputs, uint32_t, const uint32_t*, uint32_t, uint64_t)
KORVALITH_NULL_HANDLE_ONLY(korvalithHandlePushSetInput, uint32_t, uint32_t, uint32_t, const void*, void*)
KORVALITH_NULL_HANDLE_ONLY(korvalithHandleFlush)
KORVALITH_NULL_HANDLE_ONLY(korvalithHandleSyncSetLabel, uint64_t)
KORVALITH_NULL_HANDLE_ONLY(korvalithHandleSyncGetLabel, uint64_t*)
KORVALITH_NULL_HANDLE_ONLY(korvalithHandleStart, uint32_t)
KORVALITH_NULL_HANDLE_ONLY(korvalithHandleStop, uint32_t)
KORVALITH_NULL_HANDLE_ONLY(korvalithHandleSwitchHard, uint32_t, const KorvalithHardResources_*,
                           const KorvalithHardResources_*, uint32_t)
KORVALITH_NULL_HANDLE_ONLY(korvalithHandleGetState, uint64_t*, uint32_t*)
KORVALITH_NULL_HANDLE_ONLY(korvalithHandleGetOutputs, uint32_t, uint32_t, uint32_t, void*)

KORVALITH_EXPORT KorvalithErrorCode korvalithHandleTransferCache(KorvalithHandle_*, KorvalithHandle_*,
                                                                 const KorvalithCacheMapping_*) {
    return KorvalithErrorCode_InvalidHandle;
}

// Returns a pointer instead of an error code, so it cannot come from the macro, and null is its
// only way to refuse.
KORVALITH_EXPORT KorvalithContext_* korvalithHandleGetParentContext(KorvalithHandle_*) { return nullptr; }

} // extern "C"
