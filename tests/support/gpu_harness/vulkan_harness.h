// A test-only Vulkan harness: draws one full-screen pass of a "#version 450"
// fragment program on Mesa's lavapipe into an RGBA 32-bit float image and
// reads the floats back through a buffer copy, with the Khronos validation
// layer on and every message it (or the loader) sends collected.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/gpu_harness/fragment_program.h"

namespace korvalith::testing::gpu {

struct VulkanState;

class VulkanHarness {
public:
    // The process's one harness, made on first use: a Vulkan 1.1 instance
    // with VK_LAYER_KHRONOS_validation and a debug messenger, and a device
    // on lavapipe, kept to the end of the process. When that failed, every
    // call gives the same reason. The first call sets the driver's defaults
    // in the environment (driver_environment.h), so make it before starting
    // other threads.
    static Expected<VulkanHarness*, std::string> instance();

    // Draws `program` at width x height (see fragment_program.h for the
    // layout of the result): its SPIR-V when given, else its text compiled
    // by glslangValidator. The uniforms fill the block at set 1, binding 0;
    // texture i is the combined image sampler at set 0, binding i. A shader
    // that does not compile, a refused object or a draw that does not end
    // within a minute gives a message. Draws are serialised.
    Expected<std::vector<float>, std::string> drawFragment(const FragmentProgram& program, uint32_t width = 16,
                                                           uint32_t height = 16);

    // The validation layer's and the loader's warnings and errors since
    // the last call, one line each: "<severity> <message id>: <text>".
    std::vector<std::string> takeMessages();

    // The device's name, as the driver gives it.
    const std::string& deviceName() const { return deviceName_; }

    ~VulkanHarness();
    VulkanHarness(const VulkanHarness&) = delete;
    VulkanHarness& operator=(const VulkanHarness&) = delete;

private:
    VulkanHarness();
    static Expected<std::unique_ptr<VulkanHarness>, std::string> create();

    std::unique_ptr<VulkanState> state_;
    std::string deviceName_;
    std::mutex drawing_;
};

} // namespace korvalith::testing::gpu
