// A device layer that succeeds or fails as a test asks; it stands in for the
// Vulkan and GLX bring-up in tests of the GPU context logic.
#include "tests/support/fake_gpu_device.h"

#include "engine/core/backend_hooks.h"
#include "engine/core/context.h"
#include "engine/gpu/gpu_context.h"
#include "engine/gpu/gpu_device.h"
#include "tests/support/mock_gpu_backend.h"

namespace korvalith::testing {
FakeGpuDevice& fakeGpuDevice() {
    static FakeGpuDevice device;
    return device;
}
} // namespace korvalith::testing

namespace korvalith::engine {

using korvalith::testing::fakeGpuDevice;

static int deviceObject;

uint32_t enginePlatformId() { return KorvalithEngineID_vk; }
const char* gpuEngineName() { return "Vulkan"; }
bool gpuDeviceTakesAdapterIndex() { return true; }

uint32_t openGraphicsDevice(uint32_t adapterIndex) {
    fakeGpuDevice().lastAdapter = adapterIndex;
    ++fakeGpuDevice().opens;
    return fakeGpuDevice().openResult;
}

uint32_t initDeviceState(KorvalithContext_& context, const KorvalithDevice_* platform) {
    if (platform == nullptr) ++fakeGpuDevice().restores;
    if (fakeGpuDevice().initResult != 0) return fakeGpuDevice().initResult;
    gpuContextOf(context).opaqueDevice = &deviceObject;
    if (platform != nullptr) gpuContextOf(context).backend.caps = korvalith::testing::mockGpuBackend().caps;
    return 0;
}

uint32_t makeDeviceCurrent() { return fakeGpuDevice().makeCurrentResult; }

void closeGraphicsDevice() { ++fakeGpuDevice().closes; }

} // namespace korvalith::engine
