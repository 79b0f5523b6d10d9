#include "tests/support/gl_test_engine.h"

#include "engine/gl/gl_api.h"
#include "tests/support/gpu_harness/driver_environment.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>

#include <string>

namespace korvalith::testing::gl {

namespace {

void failOnGlError(const char* message) { ADD_FAILURE() << "GL error: " << message; }

// Before main: before any test can open an X connection or load a driver.
const bool xServerUp = [] {
    gpu::useSoftwareDriverDefaults();
    engine::gl::glDebugErrorSink = failOnGlError;
    return gpu::useTestXServer();
}();

} // namespace

uint64_t glCalls() { return engine::gl::glCallCount; }
void resetGlCalls() { engine::gl::glCallCount = 0; }
bool testXServerUp() { return xServerUp; }

void pinSoftwareDriver() {
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void*) {
            const std::string path = info->dlpi_name != nullptr ? info->dlpi_name : "";
            if (path.size() >= 13 && path.compare(path.size() - 13, 13, "swrast_dri.so") == 0)
                dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
            return 0;
        },
        nullptr);
}

} // namespace korvalith::testing::gl
