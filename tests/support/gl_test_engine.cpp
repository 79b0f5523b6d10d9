#include "tests/support/gl_test_engine.h"

#include "engine/gl/gl_api.h"
#include "tests/support/gpu_harness/driver_environment.h"

#include <gtest/gtest.h>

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

} // namespace korvalith::testing::gl
