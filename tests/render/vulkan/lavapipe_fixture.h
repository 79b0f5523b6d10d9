// What the Vulkan backend's tests share: the driver pinned to lavapipe
// before any loader is opened, and kept loaded to the end of the process
// (driver_environment.h), although the loader unloads it with its last
// instance.
#pragma once

namespace korvalith::render::vulkan::test {

// The manifest the build found; tests fail when it is missing.
const char* lavapipeManifest();
// True in the run labelled "vulkan_validation".
bool validationRun();

} // namespace korvalith::render::vulkan::test
