// The engine function table: the 27 functions of an engine library that the
// framework binds by name, and the version record the engine reported when
// it was bound. Nothing in the framework links against an engine library.
#pragma once

#include "korvalith/engine_api.h"

#include <cstddef>
#include <type_traits>

// Row, exported name: the one list the enumeration, the name table and the
// typed entries are made from, in table order.
#define VANTOREL_ENGINE_FUNCTIONS(X)                                                                                   \
    X(GetCurrentVersionImpl, korvalithGetCurrentVersionImpl)                                                          \
    X(ContextInitImpl, korvalithContextInitImpl)                                                                      \
    X(ContextRelease, korvalithContextRelease)                                                                        \
    X(ContextSetCallback, korvalithContextSetCallback)                                                                \
    X(ContextMemoryFree, korvalithContextMemoryFree)                                                                  \
    X(ContextTextureRelease, korvalithContextTextureRelease)                                                          \
    X(ContextRestoreStates, korvalithContextRestoreStates)                                                            \
    X(HandleInit, korvalithHandleInit)                                                                                \
    X(HandleRelease, korvalithHandleRelease)                                                                          \
    X(HandlePushOutputs, korvalithHandlePushOutputs)                                                                  \
    X(HandleFlush, korvalithHandleFlush)                                                                              \
    X(HandleStart, korvalithHandleStart)                                                                              \
    X(HandleGetState, korvalithHandleGetState)                                                                        \
    X(HandleSwitchHard, korvalithHandleSwitchHard)                                                                    \
    X(HandleStop, korvalithHandleStop)                                                                                \
    X(HandleGetOutputs, korvalithHandleGetOutputs)                                                                    \
    X(HandlePushSetInput, korvalithHandlePushSetInput)                                                                \
    X(HandleGetDesc, korvalithHandleGetDesc)                                                                          \
    X(HandleGetOutputDesc, korvalithHandleGetOutputDesc)                                                              \
    X(HandleGetInputDesc, korvalithHandleGetInputDesc)                                                                \
    X(HandleSyncSetLabel, korvalithHandleSyncSetLabel)                                                                \
    X(HandleSyncGetLabel, korvalithHandleSyncGetLabel)                                                                \
    X(HandleGetParentContext, korvalithHandleGetParentContext)                                                        \
    X(HandleTransferCache, korvalithHandleTransferCache)                                                              \
    X(HandleSetUserData, korvalithHandleSetUserData)                                                                  \
    X(HandleGetUserData, korvalithHandleGetUserData)                                                                  \
    X(HandleSetMaxNodeSize, korvalithHandleSetMaxNodeSize)

namespace Vantorel::Details {

class DynLoad {
public:
#define VANTOREL_ENGINE_ROW(row, name) row,
    enum Functions : size_t { VANTOREL_ENGINE_FUNCTIONS(VANTOREL_ENGINE_ROW) Count };
#undef VANTOREL_ENGINE_ROW

    // The signature of a row, from the engine interface's declaration.
    template <Functions F>
    struct Signature;

    using Entry = void (*)();
    static const char* const mFuncNames[Count];
    // The engine interface version below which a library is refused.
    static constexpr uint32_t kMinimumInterfaceVersion = 0x10009;

    DynLoad();

    // Binds the 27 names of `library` (a dlopen handle). A null library
    // empties the table; a library lacking a name or reporting an interface
    // version below kMinimumInterfaceVersion leaves table and version as
    // they were. True when bound.
    bool switchLibrary(void* library);
    Entry operator[](Functions row) const { return mEntries[row]; }
    void setDefaults();
    bool isBound() const { return mEntries[GetCurrentVersionImpl] != nullptr; }
    const KorvalithVersion& version() const { return mVersion; }

    template <Functions F>
    typename Signature<F>::type* get() const {
        return reinterpret_cast<typename Signature<F>::type*>(mEntries[F]);
    }

private:
    Entry mEntries[Count];
    KorvalithVersion mVersion;
};

#define VANTOREL_ENGINE_SIGNATURE(row, name)                                                                           \
    template <>                                                                                                        \
    struct DynLoad::Signature<DynLoad::row> {                                                                          \
        using type = decltype(::name);                                                                                 \
    };
VANTOREL_ENGINE_FUNCTIONS(VANTOREL_ENGINE_SIGNATURE)
#undef VANTOREL_ENGINE_SIGNATURE

} // namespace Vantorel::Details
