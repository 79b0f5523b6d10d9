// OpenGL 3 device layer. The GLX bring-up is not part of this build yet:
// opening the device fails, so context creation answers that the platform
// could not be initialised.
#include "engine/core/backend_hooks.h"
#include "engine/gpu/gpu_device.h"

namespace korvalith::engine {

uint32_t enginePlatformId() { return KorvalithEngineID_ogl3; }
const char* gpuEngineName() { return "OpenGL 3.x"; }
bool gpuDeviceTakesAdapterIndex() { return false; }

uint32_t openGraphicsDevice(uint32_t) { return 1; }
uint32_t initDeviceState(KorvalithContext_&, const KorvalithDevice_*) { return 1; }
uint32_t makeDeviceCurrent() { return 1; }
void closeGraphicsDevice() {}

} // namespace korvalith::engine
