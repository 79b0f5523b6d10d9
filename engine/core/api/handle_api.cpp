// The exported functions of render handles: creation, release, descriptions
// and user data.
#include "engine/core/handle.h"

#include "korvalith/engine_api.h"

using namespace korvalith::engine;

extern "C" {

// The new handle is delivered through out, and the return value says whether that worked. The
// binary is passed on with its size and is not read here.
KORVALITH_EXPORT KorvalithErrorCode korvalithHandleInit(KorvalithHandle_** out, KorvalithContext_* context,
                                                        const void* binary, uint64_t size,
                                                        const KorvalithHardResources_* resources) {
    return handleInit(out, context, binary, size, resources);
}

// The backend joins in at both ends of a release, through beginHandleRelease and endHandleRelease.
KORVALITH_EXPORT KorvalithErrorCode korvalithHandleRelease(KorvalithHandle_* handle) {
    return handleRelease(handle);
}

KORVALITH_EXPORT KorvalithErrorCode korvalithHandleGetDesc(KorvalithHandle_* handle, KorvalithHandleDesc* out) {
    return handleGetDesc(handle, out);
}

KORVALITH_EXPORT KorvalithErrorCode korvalithHandleGetOutputDesc(KorvalithHandle_* handle, uint32_t output,
                                                                 KorvalithOutputDesc* out) {
    return handleGetOutputDesc(handle, output, out);
}

KORVALITH_EXPORT KorvalithErrorCode korvalithHandleGetInputDesc(KorvalithHandle_* handle, uint32_t input,
                                                                KorvalithInputDesc* out) {
    return handleGetInputDesc(handle, input, out);
}

// Takes the same handle and input as korvalithHandleGetInputDesc but fills a different record
// type, so the two out pointers are not interchangeable.
KORVALITH_EXPORT KorvalithErrorCode korvalithHandleGetInputImageDesc(KorvalithHandle_* handle, uint32_t input,
                                                                     KorvalithInputImageDesc* out) {
    return handleGetInputImageDesc(handle, input, out);
}

KORVALITH_EXPORT KorvalithErrorCode korvalithHandleSetUserData(KorvalithHandle_* handle, void* userData) {
    return handleSetUserData(handle, userData);
}

// Because the pointer comes back through out, a stored null can be told apart from a failed call
// by the error code.
KORVALITH_EXPORT KorvalithErrorCode korvalithHandleGetUserData(KorvalithHandle_* handle, void** out) {
    return handleGetUserData(handle, out);
}

// Returns the context itself, so there is no error code to check here.
KORVALITH_EXPORT KorvalithContext_* korvalithHandleGetParentContext(KorvalithHandle_* handle) {
    return handleGetParentContext(handle);
}

// Both limits are base-2 logarithms, not sizes: 11 stands for 2048, and adding one doubles the
// limit.
KORVALITH_EXPORT KorvalithErrorCode korvalithHandleSetMaxNodeSize(KorvalithHandle_* handle, uint32_t log2Width,
                                                                  uint32_t log2Height) {
    return handleSetMaxNodeSize(handle, log2Width, log2Height);
}

} // extern "C"
