// The validation run of the GPU suites (label "vulkan_node_validation"):
// with KORVALITH_VULKAN_VALIDATION=1 the suites load, in place of the
// shipped Vulkan engine, the test-only library of the same objects that
// turns the Khronos validation layer on at bring-up and keeps every message
// the layer sends (tests/support/vk_validating_engine.h). Each test that
// ran on the Vulkan engine then fails on any message, after each test and
// after the context is released (which reports objects left alive).
#pragma once

#include "tests/support/vk_validating_engine.h"
#include "korvalith_test_paths.h"

#include <dlfcn.h>
#include <link.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace korvalith::testing {

inline bool vulkanValidationRun() {
    const char* value = std::getenv("KORVALITH_VULKAN_VALIDATION");
    return value != nullptr && value[0] == '1';
}

// The Vulkan engine library the suites load: the shipped one, or in the
// validation run the validating one (an absolute path; empty when this
// build made none).
inline const char* vulkanEngineFile() {
    if (!vulkanValidationRun()) return "libkorvalith_vk_blend.so";
#ifdef KORVALITH_VK_VALIDATING_ENGINE
    return KORVALITH_VK_VALIDATING_ENGINE;
#else
    return "";
#endif
}

// True when the Khronos layer's library is mapped into the process: the
// instance was made with the layer, so zero messages mean something.
inline bool validationLayerLoaded() {
    bool found = false;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* found) {
            const char* name = info->dlpi_name != nullptr ? std::strrchr(info->dlpi_name, '/') : nullptr;
            if (name != nullptr && std::strcmp(name, "/libVkLayer_khronos_validation.so") == 0)
                *static_cast<bool*>(found) = true;
            return 0;
        },
        &found);
    return found;
}

// Fails the running test (or suite) on every layer message kept since the
// last look; `when` says at which step. Nothing outside the validation run
// or before the validating library is loaded.
inline void expectNoLayerMessages(const char* when) {
    if (!vulkanValidationRun()) return;
    void* library = dlopen(vulkanEngineFile(), RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) return;
    const auto take = reinterpret_cast<KorvalithTakeLayerMessagesFn>(dlsym(library, kTakeLayerMessagesName));
    if (take == nullptr) {
        ADD_FAILURE() << vulkanEngineFile() << " does not export " << kTakeLayerMessagesName;
    } else {
        take([](void* when, const char* message) {
            ADD_FAILURE() << "validation layer, " << static_cast<const char*>(when) << ": " << message;
        }, const_cast<char*>(when));
    }
    dlclose(library);
}

} // namespace korvalith::testing
