// How the draw harnesses run Mesa's software drivers.
#pragma once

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
// Called by each harness while it is made, before any driver thread exists.
void useSoftwareDriverDefaults();

// Points DISPLAY at the test run's Xvfb (started by the CTest fixture
// "xvfb", tests/CMakeLists.txt) when that server is up; false when it is
// not, and DISPLAY is then left as it was. Call before the first X
// connection; GLX contexts of the OpenGL engine need an X server.
bool useTestXServer();

} // namespace korvalith::testing::gpu
