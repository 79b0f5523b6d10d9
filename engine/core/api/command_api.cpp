// The exported functions that queue commands on a handle, and read its
// state and outputs.
#include "engine/core/command_queue.h"

#include "korvalith/engine_api.h"

using namespace korvalith::engine;

extern "C" {

// Nothing here reads list, so what a null list or a zero count means is decided in
// handlePushOutputs. userValue is a 64-bit integer here, while korvalithHandlePushSetInput takes a
// pointer.
KORVALITH_EXPORT KorvalithErrorCode korvalithHandlePushOutputs(KorvalithHandle_* handle, uint32_t flags,
                                                               const uint32_t* list, uint32_t count,
                                                               uint64_t userValue) {
    return handlePushOutputs(handle, flags, list, count, userValue);
}

// value is untyped, and type travels beside it unchecked; a caller passing a mismatched pair gets
// no help from the compiler.
KORVALITH_EXPORT KorvalithErrorCode korvalithHandlePushSetInput(KorvalithHandle_* handle, uint32_t flags,
                                                                uint32_t input, uint32_t type, const void* value,
                                                                void* userValue) {
    return handlePushSetInput(handle, flags, input, type, value, userValue);
}

KORVALITH_EXPORT KorvalithErrorCode korvalithHandleFlush(KorvalithHandle_* handle) {
    return handleFlush(handle);
}

KORVALITH_EXPORT KorvalithErrorCode korvalithHandleSyncSetLabel(KorvalithHandle_* handle, uint64_t label) {
    return handleSyncSetLabel(handle, label);
}

// The label comes back through out, which leaves the return value free for the error code.
KORVALITH_EXPORT KorvalithErrorCode korvalithHandleSyncGetLabel(KorvalithHandle_* handle, uint64_t* out) {
    return handleSyncGetLabel(handle, out);
}

// asynchronous is forwarded as the full 32-bit word, not reduced to 0 or 1.
KORVALITH_EXPORT KorvalithErrorCode korvalithHandleStop(KorvalithHandle_* handle, uint32_t asynchronous) {
    return handleStop(handle, asynchronous);
}

// now and later have the same type, so swapping them would still compile; keep the order when
// editing this call.
KORVALITH_EXPORT KorvalithErrorCode korvalithHandleSwitchHard(KorvalithHandle_* handle, uint32_t asynchronous,
                                                              const KorvalithHardResources_* now,
                                                              const KorvalithHardResources_* later,
                                                              uint32_t delayMicroseconds) {
    return handleSwitchHard(handle, asynchronous, now, later, delayMicroseconds);
}

KORVALITH_EXPORT KorvalithErrorCode korvalithHandleGetState(KorvalithHandle_* handle, uint64_t* jobUserValue,
                                                            uint32_t* state) {
    return handleGetState(handle, jobUserValue, state);
}

// out is untyped: the element layout follows from the request, and the compiler cannot check that
// the host's buffer matches it.
KORVALITH_EXPORT KorvalithErrorCode korvalithHandleGetOutputs(KorvalithHandle_* handle, uint32_t flags, uint32_t first,
                                                              uint32_t count, void* out) {
    return handleGetOutputs(handle, flags, first, count, out);
}

} // extern "C"
