// Kernels run on threads whose MXCSR the engine sets: flush-to-zero, and
// denormals-are-zero where the processor has SSE3. Test programs that run
// kernels and their scalar references on the main thread set the same bits
// first, so both compute exactly what the engine computes.
#include "engine/core/cpu_features.h"

#include <gtest/gtest.h>

#include <xmmintrin.h>

namespace {

class EngineFloatMode : public ::testing::Environment {
public:
    void SetUp() override { _mm_setcsr(korvalith::engine::engineMxcsrBits()); }
};

[[maybe_unused]] ::testing::Environment* const kEngineFloatMode =
    ::testing::AddGlobalTestEnvironment(new EngineFloatMode);

} // namespace
