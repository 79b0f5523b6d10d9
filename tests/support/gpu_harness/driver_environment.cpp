#include "tests/support/gpu_harness/driver_environment.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace korvalith::testing::gpu {

void useSoftwareDriverDefaults() {
    setenv("LP_NUM_THREADS", "2", 0);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
    setenv("MESA_SHADER_CACHE_DIR", KORVALITH_MESA_SHADER_CACHE_DIR, 0);
    // The Vulkan loader sees lavapipe alone: no other installed driver (or
    // a GPU of the machine) answers the engine's adapter enumeration.
    setenv("VK_DRIVER_FILES", KORVALITH_LAVAPIPE_ICD, 0);
    setenv("VK_ICD_FILENAMES", KORVALITH_LAVAPIPE_ICD, 0);
}

bool useTestXServer() {
    std::ifstream file(KORVALITH_XVFB_DISPLAY_FILE);
    std::string display;
    if (!std::getline(file, display) || display.size() < 2 || display[0] != ':') return false;
    setenv("DISPLAY", display.c_str(), 1);
    return true;
}

} // namespace korvalith::testing::gpu

#if defined(__SANITIZE_ADDRESS__)
// Mesa 22.3's drivers keep blocks that nothing frees and nothing points to
// where LeakSanitizer looks: lavapipe the same four per process whatever the
// number of draws, llvmpipe some 30 after a few dozen programs. They are the
// drivers' own, so allocations made inside the two driver libraries are
// ignored, and only those: every other leak of a program that links the
// harnesses still fails it. The harnesses are never torn down, so that the
// drivers stay loaded and their blocks are attributed to them. This file
// is linked whenever a harness is, because both call the function above.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libvulkan_lvp.so\n"
           "leak:swrast_dri.so\n";
}
#endif
