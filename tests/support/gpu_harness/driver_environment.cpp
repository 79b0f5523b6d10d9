#include "tests/support/gpu_harness/driver_environment.h"

#include <cstdlib>

namespace korvalith::testing::gpu {

void useSoftwareDriverDefaults() {
    setenv("LP_NUM_THREADS", "2", 0);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
    setenv("MESA_SHADER_CACHE_DIR", KORVALITH_MESA_SHADER_CACHE_DIR, 0);
}

} // namespace korvalith::testing::gpu
