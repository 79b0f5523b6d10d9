// An engine's exported functions as a table, so that a test renders through
// whichever engine it holds: the one linked into the program, or an engine
// library loaded as a host loads it (dlopen, then dlsym by name). Each
// library is loaded with RTLD_LOCAL, so one process holds the CPU engine and
// a GPU engine side by side.
//
//   EngineLibrary gl("libkorvalith_ogl3_blend.so");
//   ASSERT_TRUE(gl.loaded()) << gl.error();
//   gl.functions().contextInit(&context, &platform, KorvalithApiVersion_Current, 0);
#pragma once

#include "korvalith/engine_api.h"

#include <string>

namespace korvalith::testing {

// ROW(member, exported function)
#define KORVALITH_ENGINE_TEST_FUNCTIONS(ROW)                                                                           \
    ROW(getVersion, korvalithGetCurrentVersionImpl)                                                                    \
    ROW(contextInit, korvalithContextInitImpl)                                                                         \
    ROW(contextRelease, korvalithContextRelease)                                                                       \
    ROW(contextSetCallback, korvalithContextSetCallback)                                                               \
    ROW(contextTextureRelease, korvalithContextTextureRelease)                                                         \
    ROW(handleInit, korvalithHandleInit)                                                                               \
    ROW(handleRelease, korvalithHandleRelease)                                                                         \
    ROW(handleSetUserData, korvalithHandleSetUserData)                                                                 \
    ROW(handleGetUserData, korvalithHandleGetUserData)                                                                 \
    ROW(handlePushOutputs, korvalithHandlePushOutputs)                                                                 \
    ROW(handlePushSetInput, korvalithHandlePushSetInput)                                                               \
    ROW(handleStart, korvalithHandleStart)                                                                             \
    ROW(handleGetOutputs, korvalithHandleGetOutputs)                                                                   \
    ROW(handleTransferCache, korvalithHandleTransferCache)

struct EngineFunctions {
#define KORVALITH_ENGINE_FUNCTION_MEMBER(member, function) decltype(&function) member = nullptr;
    KORVALITH_ENGINE_TEST_FUNCTIONS(KORVALITH_ENGINE_FUNCTION_MEMBER)
#undef KORVALITH_ENGINE_FUNCTION_MEMBER
};

// The engine linked into the test program. Inline, so that only a program
// that asks for it needs an engine linked in.
inline const EngineFunctions& linkedEngineFunctions() {
#define KORVALITH_ENGINE_FUNCTION_LINKED(member, function) .member = &function,
    static const EngineFunctions functions{KORVALITH_ENGINE_TEST_FUNCTIONS(KORVALITH_ENGINE_FUNCTION_LINKED)};
#undef KORVALITH_ENGINE_FUNCTION_LINKED
    return functions;
}

// An engine library of the build's engine directory (or at an absolute
// path), loaded while this lives.
class EngineLibrary {
public:
    explicit EngineLibrary(const std::string& file);
    ~EngineLibrary();
    EngineLibrary(const EngineLibrary&) = delete;
    EngineLibrary& operator=(const EngineLibrary&) = delete;

    // True when the library loaded and exports every function of the table.
    bool loaded() const { return loaded_; }
    const std::string& error() const { return error_; }
    const EngineFunctions& functions() const { return functions_; }

private:
    void* library_ = nullptr;
    bool loaded_ = false;
    std::string error_;
    EngineFunctions functions_;
};

} // namespace korvalith::testing
