// The node harness's bring-up on the Vulkan engine: its context on
// lavapipe (the driver pinned before main, lavapipe_fixture.cpp), with the
// Khronos validation layer on in the run that asks for it, where any
// message the layer sends fails the running test.
#include "tests/support/gpu_node_harness.h"

#include "engine/vk/device_state.h"
#include "korvalith/engine_api.h"
#include "vulkan/lavapipe_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace korvalith::testing::nodes {

namespace {

void failOnLayerMessage(void*, uint32_t, const char* category, const char* message) {
    const std::string text = message != nullptr ? message : "";
    if (category != nullptr && std::string(category) == "Vulkan" && text.rfind("[", 0) == 0 &&
        text.find("] Code ") != std::string::npos)
        ADD_FAILURE() << text;
}

const QVRLogListener kLayerMessages{failOnLayerMessage, nullptr};

} // namespace

bool openEngineContext(KorvalithContext_*& context) {
    if (render::vulkan::test::lavapipeManifest() == nullptr) {
        ADD_FAILURE() << "no lavapipe manifest";
        return false;
    }
    engine::gpu::setDeviceTestHooks({render::vulkan::test::validationRun(), &kLayerMessages});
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
    engine::gpu::setDeviceTestHooks({});
}

} // namespace korvalith::testing::nodes
