// How the draw harnesses run Mesa's software drivers.
#pragma once

#include <string>
#include <vector>

namespace korvalith::testing::gpu {

// Sets, before the first driver is loaded and only where the environment
// does not already say otherwise:
// - LP_NUM_THREADS=2: llvmpipe's and lavapipe's rasteriser threads; the
//   completion thread busy-polls and competes with them, and the tests draw
//   small targets, often several test processes at once;
// - LIBGL_ALWAYS_SOFTWARE=1: EGL's surfaceless platform takes llvmpipe even
//   on a machine with a GPU's render node;
// - MESA_SHADER_CACHE_DIR: Mesa's shader cache in the build tree, not in the
//   home directory (a cold program build costs about 80 ms);
// - VK_DRIVER_FILES and VK_ICD_FILENAMES: lavapipe as the only Vulkan driver.
// Then keeps the drivers loaded (keepSoftwareDriversLoaded).
// Called by each harness while it is made, before any driver thread exists.
void useSoftwareDriverDefaults();

// Loads Mesa's software drivers once, never to be unloaded
// (RTLD_NODELETE), so that the driver a GL display or a Vulkan instance
// loads stays mapped after GLX, EGL or the Vulkan loader let it go. On some
// processors a driver keeps blocks it never frees (processor topology) in
// its own data; unloaded before the process exits, they are left with
// nothing pointing at them and LeakSanitizer reports them as leaks of an
// "<unknown module>", which no suppression can name. Kept mapped, they stay
// reachable from the driver's data, while a leak of the tests or of the
// engines is still reported. Call before the first driver is loaded; later
// calls do nothing. A driver that cannot be loaded is reported on stderr
// and left to the test that uses it to fail.
void keepSoftwareDriversLoaded();

// The driver libraries keepSoftwareDriversLoaded loads, as the drivers'
// loaders would find them in the current environment:
// - llvmpipe: the first "swrast_dri.so" in the directories of
//   LIBGL_DRIVERS_PATH (colon-separated), then in Mesa's driver directory;
// - lavapipe and any other Vulkan driver: the "library_path" of each
//   manifest that VK_DRIVER_FILES (or else VK_ICD_FILENAMES) lists,
//   relative paths taken from the manifest's directory.
// What cannot be read or found is left out.
std::vector<std::string> softwareDriverLibraries();

// Points DISPLAY at the test run's Xvfb (started by the CTest fixture
// "xvfb", tests/CMakeLists.txt) when that server is up; false when it is
// not, and DISPLAY is then left as it was. A run with a server of its own
// (make fuzz) names that server's display file in the environment variable
// KORVALITH_XVFB_DISPLAY_FILE, which then takes the place of the test
// run's. Call before the first X connection; GLX contexts of the OpenGL
// engine need an X server.
bool useTestXServer();

} // namespace korvalith::testing::gpu
