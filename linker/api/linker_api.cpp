// The exported linker functions: argument checks first (status 3), then the
// handle's operations. No exception leaves an export: a failed allocation
// becomes KorvalithLinkerErrorCode_OutOfMemory, any other exception
// KorvalithLinkerErrorCode_InternalError.
#include "korvalith/linker_api.h"

#include "linker/api/api_handle.h"
#include "linker/api/linker_context.h"

#include <cstring>
#include <new>

using namespace korvalith::linker;

namespace {

constexpr KorvalithLinkerErrorCode kInvalid = KorvalithLinkerErrorCode_InvalidArgument;

// Runs the operation at once and returns its status, so lambdas passed here may capture the
// caller's parameters by reference. Anything that can allocate or throw belongs inside the
// operation: an exception raised outside it would pass through an extern "C" function into a host
// that may not be C++.
template <typename Operation>
KorvalithLinkerErrorCode guarded(Operation&& operation) {
    try {
        return operation();
    } catch (const std::bad_alloc&) {
        // Running out of memory gets a status of its own. Other standard exceptions, such as
        // std::length_error, fall to the handler below and come back as InternalError.
        return KorvalithLinkerErrorCode_OutOfMemory;
    } catch (...) {
        return KorvalithLinkerErrorCode_InternalError;
    }
}

// An edit on the handle's linker object; 12 when nothing was pushed since
// the handle's creation or the last link.
template <typename Edit>
KorvalithLinkerErrorCode withLinker(KorvalithLinkerHandle_* handle, Edit&& edit) {
    // This test comes before the lambda dereferences the linker object. Callers therefore check
    // their arguments first and leave the object's presence to this function, so a bad argument is
    // reported even when nothing was pushed.
    if (!handle->linker) return KorvalithLinkerErrorCode_NotFound;
    return guarded([&] { return edit(*handle->linker); });
}

// Turns the yes or no of the linker's edits that look something up into a status. A false gives
// the same NotFound as a handle without a linker object, so the host cannot tell the two apart by
// status. Edits that already return a status, such as connect, do not go through here.
KorvalithLinkerErrorCode found(bool handled) {
    return handled ? KorvalithLinkerErrorCode_None : KorvalithLinkerErrorCode_NotFound;
}

} // namespace

extern "C" {

// Any apiVersion up to the maximum is accepted, 0 included, and both numbers are stored as given.
// The pointer reaches the host only after the options are filled in, so a failed allocation leaves
// *out as it was. The callback slots stay null until the host sets them.
KORVALITH_EXPORT KorvalithLinkerErrorCode korvalithLinkerContextInit(KorvalithLinkerContext_** out,
                                                                     uint32_t apiVersion, uint32_t engineId) {
    if (out == nullptr) return kInvalid;
    if (apiVersion > KorvalithLinkerApiVersion_Max) return KorvalithLinkerErrorCode_ApiVersion;
    return guarded([&] {
        auto* context = new KorvalithLinkerContext_();
        context->apiVersion = apiVersion;
        context->engineId = engineId;
        // The member initializers set every slot to 0, and these assignments then put in the
        // starting values. An option added to the enum needs a line here unless 0 is its default.
        // The unpack limit is in MiB: 2048 becomes 2048 << 20 = 2147483648 bytes when
        // maxUnpackBytes reads it.
        context->options[KorvalithLinkerContextOption_MaxUnpackMiB] = kDefaultMaxUnpackMiB;
        context->options[KorvalithLinkerContextOption_Deduplicate] = kDefaultDeduplicate;
        context->options[KorvalithLinkerContextOption_MaxNodeSize] = kDefaultMaxNodeSize;
        context->options[KorvalithLinkerContextOption_ReservedInputRenumber] = kDefaultReservedInputRenumber;
        context->options[KorvalithLinkerContextOption_CpuTarget] = kDefaultCpuTarget;
        *out = context;
        return KorvalithLinkerErrorCode_None;
    });
}

// The handle's push of a package reads options and callbacks through its context, so the host
// should release the handles made from a context before the context itself.
KORVALITH_EXPORT KorvalithLinkerErrorCode korvalithLinkerContextRelease(KorvalithLinkerContext_* context) {
    if (context == nullptr) return kInvalid;
    delete context;
    return KorvalithLinkerErrorCode_None;
}

KORVALITH_EXPORT KorvalithLinkerErrorCode korvalithLinkerContextSetOption(KorvalithLinkerContext_* context,
                                                                          int32_t index, uint64_t value) {
    // The index is signed, so negative values must be refused as well before it is used as a
    // subscript. Count itself is already one past the last slot.
    if (context == nullptr || index < 0 || index >= KorvalithLinkerContextOption_Count) return kInvalid;
    // All 64 bits are stored, but readers take the low 32: 0x100000001 works as 1. The value is
    // not checked against the option's meaning here.
    context->options[index] = value;
    return KorvalithLinkerErrorCode_None;
}

// The function is stored under one general type and cast back to the slot's own type when it is
// called, so the host must pass a function with the signature that slot expects. A null function
// empties the slot; the package push tests for null before each call.
KORVALITH_EXPORT KorvalithLinkerErrorCode korvalithLinkerContextSetCallback(KorvalithLinkerContext_* context,
                                                                            int32_t index,
                                                                            KorvalithLinkerCallbackFn function) {
    if (context == nullptr || index < 0 || index >= KorvalithLinkerCallbackType_Count) return kInvalid;
    context->callbacks[index] = function;
    return KorvalithLinkerErrorCode_None;
}

KORVALITH_EXPORT KorvalithLinkerErrorCode korvalithLinkerHandleInit(KorvalithLinkerHandle_** out,
                                                                    KorvalithLinkerContext_* context) {
    if (out == nullptr || context == nullptr) return kInvalid;
    // If the constructor throws, new gives the memory back and the assignment does not happen, so
    // *out keeps its old value and there is nothing to release.
    return guarded([&] {
        *out = new KorvalithLinkerHandle_(context);
        return KorvalithLinkerErrorCode_None;
    });
}

KORVALITH_EXPORT KorvalithLinkerErrorCode korvalithLinkerHandleRelease(KorvalithLinkerHandle_* handle) {
    if (handle == nullptr) return kInvalid;
    delete handle;
    return KorvalithLinkerErrorCode_None;
}

// Only the pointer is stored; what it points to stays the host's. The archive callbacks receive
// the handle as their first argument, so a host can get back to its own state from there through
// korvalithLinkerHandleGetUserData.
KORVALITH_EXPORT KorvalithLinkerErrorCode korvalithLinkerHandleSetUserData(KorvalithLinkerHandle_* handle,
                                                                           void* userData) {
    if (handle == nullptr) return kInvalid;
    handle->userData = userData;
    return KorvalithLinkerErrorCode_None;
}

KORVALITH_EXPORT KorvalithLinkerErrorCode korvalithLinkerHandleGetUserData(KorvalithLinkerHandle_* handle,
                                                                           void** out) {
    if (handle == nullptr || out == nullptr) return kInvalid;
    *out = handle->userData;
    return KorvalithLinkerErrorCode_None;
}

// The host gets a copy of the metrics, which later work on the handle does not change.
KORVALITH_EXPORT KorvalithLinkerErrorCode korvalithLinkerHandleGetMetrics(KorvalithLinkerHandle_* handle,
                                                                          KorvalithLinkerMetrics* out) {
    if (handle == nullptr || out == nullptr) return kInvalid;
    *out = handle->metrics;
    return KorvalithLinkerErrorCode_None;
}

KORVALITH_EXPORT KorvalithLinkerErrorCode korvalithLinkerHandleGetLastKVXASMVersion(KorvalithLinkerHandle_* handle,
                                                                                    uint32_t* out) {
    // A handle without a linker object answers 0 with status None, not NotFound. Since a link
    // leaves the handle without one until the next push, a host that wants the number must ask
    // before it links.
    if (handle == nullptr || out == nullptr) return kInvalid;
    *out = handle->linker ? handle->linker->lastAssemblyVersion() : 0;
    return KorvalithLinkerErrorCode_None;
}

// The three shorter push functions build a descriptor and end up here, so the handle check and the
// choice by type are made in one place. They pass a user value of 0; only a caller of this
// function can give another.
KORVALITH_EXPORT KorvalithLinkerErrorCode
korvalithLinkerHandlePushAssemblyEx(KorvalithLinkerHandle_* handle, const KorvalithLinkerPushAssemblyDesc* desc) {
    if (handle == nullptr || desc == nullptr) return kInvalid;
    switch (desc->type) {
    case KorvalithLinkerPushAssemblyType_Memory:
        // A null pointer is accepted with size 0, and the empty span goes on to pushData. A null
        // pointer with any other size is refused, since the span would cover memory that is not
        // there.
        if (desc->data == nullptr && desc->size != 0) return kInvalid;
        return guarded([&] {
            const auto* bytes = static_cast<const uint8_t*>(desc->data);
            return handle->pushData({bytes, size_t(desc->size)}, desc->userValue);
        });
    case KorvalithLinkerPushAssemblyType_File:
        if (desc->data == nullptr) return kInvalid;
        // The data pointer is read as a narrow path here, and desc->size is not used.
        return guarded([&] { return handle->pushFile(static_cast<const char*>(desc->data), desc->userValue); });
    case KorvalithLinkerPushAssemblyType_FileWide:
        // Wide paths are not opened on any platform. The host gets a status of its own, which
        // tells it to use the narrow form or to push from memory.
        return KorvalithLinkerErrorCode_WideCharPath;
    default:
        return kInvalid;
    }
}

KORVALITH_EXPORT KorvalithLinkerErrorCode korvalithLinkerHandlePushAssemblyMemory(KorvalithLinkerHandle_* handle,
                                                                                  const void* data, uint64_t size) {
    // This is stricter than the descriptor form: null is refused here even with size 0. The handle
    // is checked in the call below.
    if (data == nullptr) return kInvalid;
    const KorvalithLinkerPushAssemblyDesc desc{KorvalithLinkerPushAssemblyType_Memory, data, size, 0};
    return korvalithLinkerHandlePushAssemblyEx(handle, &desc);
}

KORVALITH_EXPORT KorvalithLinkerErrorCode korvalithLinkerHandlePushAssemblyFileA(KorvalithLinkerHandle_* handle,
                                                                                 const char* path) {
    if (path == nullptr) return kInvalid;
    const KorvalithLinkerPushAssemblyDesc desc{KorvalithLinkerPushAssemblyType_File, path, 0, 0};
    return korvalithLinkerHandlePushAssemblyEx(handle, &desc);
}

// With a valid handle and path the result is WideCharPath; a null handle or path still gives the
// invalid argument status.
KORVALITH_EXPORT KorvalithLinkerErrorCode korvalithLinkerHandlePushAssemblyFileW(KorvalithLinkerHandle_* handle,
                                                                                 const wchar_t* path) {
    if (path == nullptr) return kInvalid;
    const KorvalithLinkerPushAssemblyDesc desc{KorvalithLinkerPushAssemblyType_FileWide, path, 0, 0};
    return korvalithLinkerHandlePushAssemblyEx(handle, &desc);
}

// An outputUid of 0 addresses the whole selection. Clear is handled as Remove with 0, which is why
// it falls through to the next case.
KORVALITH_EXPORT KorvalithLinkerErrorCode korvalithLinkerHandleSelectOutputs(KorvalithLinkerHandle_* handle,
                                                                             int32_t kind, uint32_t outputUid) {
    if (handle == nullptr) return kInvalid;
    switch (kind) {
    case KorvalithLinkerSelect_Add:
        return withLinker(handle, [&](Linker& linker) { return found(linker.selectOutputs(true, outputUid)); });
    case KorvalithLinkerSelect_Clear:
        // A UID passed along with Clear is ignored: (Clear, 7) does the same as (Remove, 0).
        outputUid = 0;
        [[fallthrough]];
    case KorvalithLinkerSelect_Remove:
        // Clearing is allowed before the first push. With no linker object to edit yet, the wish
        // is noted on the handle and reported as done. Only the clear is remembered: Remove with
        // UID 7, or Add with any UID, gives NotFound at this point.
        if (!handle->linker && outputUid == 0) {
            handle->pendingSelectionClear = true;
            return KorvalithLinkerErrorCode_None;
        }
        return withLinker(handle, [&](Linker& linker) { return found(linker.selectOutputs(false, outputUid)); });
    default:
        return kInvalid;
    }
}

KORVALITH_EXPORT KorvalithLinkerErrorCode korvalithLinkerHandleCreateOutputEx(KorvalithLinkerHandle_* handle,
                                                                              uint32_t* newUid,
                                                                              const KorvalithLinkerOutputDesc* desc) {
    if (handle == nullptr || newUid == nullptr || desc == nullptr) return kInvalid;
    if (desc->mirrorFlags < 0 || desc->mirrorFlags > 3) return kInvalid;
    // Width and height must be given together. 256 x 128 passes, and so does -1 x -1, where
    // neither is positive; 256 x 0 is refused.
    if ((desc->width > 0) != (desc->height > 0)) return kInvalid;
    // An output without a base has nothing to take its format or mip count from, so it must bring
    // both and have composite set. With baseOutputUid 5 a format of -1 passes on to the linker
    // object; with 0 it ends here, with a status that differs from the general argument error.
    if (desc->baseOutputUid == 0 && (desc->format < 0 || desc->mipCount < 0 || desc->composite == 0))
        return KorvalithLinkerErrorCode_InvalidOutputDesc;
    return withLinker(handle, [&](Linker& linker) { return found(linker.createOutput(newUid, *desc)); });
}

KORVALITH_EXPORT KorvalithLinkerErrorCode korvalithLinkerHandleCreateOutput(KorvalithLinkerHandle_* handle,
                                                                            uint32_t* newUid, int32_t format,
                                                                            int32_t mipCount, int32_t mirrorFlags,
                                                                            const void* components) {
    // The components are copied before the descriptor form makes its checks, so null has to be
    // caught here. The block must hold the component array and, directly behind it, the levels
    // flag.
    if (components == nullptr) return kInvalid;
    KorvalithLinkerOutputDesc desc{};
    desc.format = format;
    desc.mipCount = mipCount;
    desc.mirrorFlags = mirrorFlags;
    // -1 for both sizes passes the pair check of the descriptor form as "no size given".
    desc.width = -1;
    desc.height = -1;
    desc.composite = 1;
    // Without a base the descriptor form requires format and mipCount to be 0 or more, so a
    // negative one comes back as InvalidOutputDesc.
    desc.baseOutputUid = 0;
    std::memcpy(desc.components, components, sizeof(desc.components));
    // The flag is read at the offset where the component array ends. Copying bytes avoids any
    // demand on the alignment of the host's pointer.
    std::memcpy(&desc.levelsFlag, static_cast<const uint8_t*>(components) + sizeof(desc.components),
                sizeof(desc.levelsFlag));
    return korvalithLinkerHandleCreateOutputEx(handle, newUid, &desc);
}

KORVALITH_EXPORT KorvalithLinkerErrorCode korvalithLinkerHandleSetOutputFormat(KorvalithLinkerHandle_* handle,
                                                                               uint32_t outputUid, int32_t format,
                                                                               int32_t mipCount) {
    // UID 0 is refused here, unlike in the output selection: a format is set for one output at a
    // time.
    if (handle == nullptr || outputUid == 0) return kInvalid;
    return withLinker(handle,
                      [&](Linker& linker) { return found(linker.setOutputFormat(outputUid, format, mipCount)); });
}

// The input comes first and the output second, against the order in the function's name. Two
// swapped UIDs pass the check for 0, so the mix-up is not noticed here.
KORVALITH_EXPORT KorvalithLinkerErrorCode korvalithLinkerConnectOutputToInput(KorvalithLinkerHandle_* handle,
                                                                              uint32_t inputUid, uint32_t outputUid) {
    if (handle == nullptr || inputUid == 0 || outputUid == 0) return kInvalid;
    return withLinker(handle, [&](Linker& linker) { return linker.connect(inputUid, outputUid); });
}

KORVALITH_EXPORT KorvalithLinkerErrorCode korvalithLinkerFuseInputs(KorvalithLinkerHandle_* handle,
                                                                    uint32_t keptUid, uint32_t removedUid) {
    // Equal UIDs are refused because the same input would be both the one kept and the one
    // removed.
    if (handle == nullptr || keptUid == 0 || removedUid == 0 || keptUid == removedUid) return kInvalid;
    return withLinker(handle, [&](Linker& linker) { return linker.fuse(keptUid, removedUid); });
}

KORVALITH_EXPORT KorvalithLinkerErrorCode korvalithLinkerConstifyInput(KorvalithLinkerHandle_* handle,
                                                                       uint32_t inputUid, const void* value) {
    if (handle == nullptr || inputUid == 0) return kInvalid;
    // The value pointer is handed on as given, null included; only the handle and the UID are
    // checked here.
    return withLinker(handle, [&](Linker& linker) { return linker.constify(inputUid, value); });
}

KORVALITH_EXPORT KorvalithLinkerErrorCode korvalithLinkerHandleLink(KorvalithLinkerHandle_* handle,
                                                                    const void** binary, uint64_t* size) {
    // Only the handle and the binary pointer are required at this level; size goes to the handle's
    // link as it is. After a link, edits give NotFound until something is pushed again.
    if (handle == nullptr || binary == nullptr) return kInvalid;
    return guarded([&] { return handle->link(binary, size); });
}

KORVALITH_EXPORT KorvalithLinkerErrorCode
korvalithLinkerHandleGetCacheMapping(KorvalithLinkerHandle_* handle, const KorvalithCacheMapping_** mapping,
                                     uint64_t* size, const KorvalithCacheMapping_* previous) {
    if (handle == nullptr || mapping == nullptr) return kInvalid;
    // Both size and previous are passed through without a check, so a null in either is left to
    // the handle's method.
    return guarded([&] { return handle->getCacheMapping(mapping, size, previous); });
}

KORVALITH_EXPORT void korvalithLinkerGetCurrentVersion(KorvalithLinkerVersion* out) {
    // There is no status to return, so a null pointer simply means nothing is written. No context
    // or handle is needed for the call.
    if (out == nullptr) return;
    *out = KorvalithLinkerVersion{9, 0, 1, 0, "", "Jul  6 2023", 0x57F20D1E, 0};
}

} // extern "C"
