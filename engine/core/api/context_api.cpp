// The exported context functions: those whose behaviour is the same in
// every engine, and the forwarders to the one backend's context functions.
#include "engine/core/backend_hooks.h"
#include "engine/core/context.h"

using namespace korvalith::engine;

extern "C" {

// The short form of korvalithContextInitImpl: the interface version is fixed to
// KorvalithApiVersion_Base inside the library, so a host that wants another version has to call
// the long form. All ones is passed for reserved.
KORVALITH_EXPORT KorvalithErrorCode korvalithContextInit(KorvalithContext_** out, KorvalithDevice_* platform) {
    return contextInitImpl(out, platform, KorvalithApiVersion_Base, 0xFFFFFFFFu);
}

KORVALITH_EXPORT KorvalithErrorCode korvalithContextInitImpl(KorvalithContext_** out, KorvalithDevice_* platform,
                                                             uint32_t interfaceVersion, uint32_t reserved) {
    return contextInitImpl(out, platform, interfaceVersion, reserved);
}

KORVALITH_EXPORT KorvalithErrorCode korvalithContextRelease(KorvalithContext_* context) {
    return contextRelease(context);
}

KORVALITH_EXPORT KorvalithErrorCode korvalithContextRestoreStates(KorvalithContext_* context) {
    return contextRestoreStates(context);
}

// Returns the pointer directly, so unlike its neighbours it has no error code with which to
// explain a failure.
KORVALITH_EXPORT void* korvalithContextGetOpaqueGraphicsDevice(KorvalithContext_* context) {
    return contextGetOpaqueGraphicsDevice(context);
}

KORVALITH_EXPORT void korvalithGetCurrentVersion(KorvalithVersion* out) {
    getCurrentVersionImpl(out, KorvalithApiVersion_Base);
}

KORVALITH_EXPORT void korvalithGetCurrentVersionImpl(KorvalithVersion* out, uint32_t interfaceVersion) {
    getCurrentVersionImpl(out, interfaceVersion);
}

KORVALITH_EXPORT KorvalithErrorCode korvalithContextSetCallback(KorvalithContext_* context, uint32_t slot,
                                                                KorvalithCallbackFn function) {
    // The null test comes first and short-circuits, so isEngineContext is asked only about
    // non-null pointers.
    if (context == nullptr || !isEngineContext(context)) return KorvalithErrorCode_InvalidContext;
    // Slots run from 0 to KorvalithCallbackSlot_Count - 1; the count itself is refused before it
    // can reach callbacks.set.
    if (slot >= KorvalithCallbackSlot_Count) return KorvalithErrorCode_InvalidArgument;
    context->callbacks.set(slot, function);
    return KorvalithErrorCode_None;
}

KORVALITH_EXPORT KorvalithErrorCode korvalithContextMemoryFree(KorvalithContext_* context, void* pointer) {
    if (context == nullptr || !isEngineContext(context)) return KorvalithErrorCode_InvalidContext;
    // No result is taken from the release, so None tells the host only that the context was
    // accepted.
    releaseHostBuffer(*context, pointer);
    return KorvalithErrorCode_None;
}

KORVALITH_EXPORT KorvalithErrorCode korvalithContextTextureRelease(KorvalithContext_* context,
                                                                   KorvalithTexture_* texture) {
    if (context == nullptr || !isEngineContext(context)) return KorvalithErrorCode_InvalidContext;
    if (texture == nullptr || texture->buffer == nullptr) return KorvalithErrorCode_InvalidArgument;
    // Only the buffer is given back. The texture record is left as it was and still holds the old
    // address, so the host must not use that pointer again.
    return korvalithContextMemoryFree(context, texture->buffer);
}

} // extern "C"
