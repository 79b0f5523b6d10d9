#include "vulkan/lavapipe_fixture.h"

#include "tests/support/gpu_harness/driver_environment.h"

#include <cstdlib>

namespace korvalith::render::vulkan::test {
namespace {

// Before main: the loader reads its driver list when volk first opens it,
// and no other installed driver (or a GPU of the machine) may answer.
const bool pinned = [] {
    setenv("VK_DRIVER_FILES", KORVALITH_LAVAPIPE_ICD, 1);
    setenv("VK_ICD_FILENAMES", KORVALITH_LAVAPIPE_ICD, 1);
    setenv("LP_NUM_THREADS", "2", 0);
    korvalith::testing::gpu::keepSoftwareDriversLoaded();
    return true;
}();

} // namespace

const char* lavapipeManifest() { return pinned ? KORVALITH_LAVAPIPE_ICD : nullptr; }

bool validationRun() {
    const char* value = getenv("KORVALITH_VULKAN_VALIDATION");
    return value && value[0] == '1';
}

} // namespace korvalith::render::vulkan::test
