// The node harness's bring-up on the OpenGL engine: its context on
// llvmpipe under the run's Xvfb.
#include "tests/support/gpu_node_harness.h"

#include "korvalith/engine_api.h"
#include "tests/support/gl_test_engine.h"

#include <gtest/gtest.h>

namespace korvalith::testing::nodes {

bool openEngineContext(KorvalithContext_*& context) {
    if (!gl::testXServerUp()) {
        ADD_FAILURE() << "the run's Xvfb is not up";
        return false;
    }
    KorvalithDevice_ platform{};
    const uint32_t status = korvalithContextInitImpl(&context, &platform, KorvalithApiVersion_Current, 0);
    EXPECT_EQ(status, 0u);
    return status == 0;
}

void closeEngineContext(KorvalithContext_*& context) {
    if (context != nullptr) {
        EXPECT_EQ(korvalithContextRelease(context), 0u);
    }
    context = nullptr;
}

} // namespace korvalith::testing::nodes
