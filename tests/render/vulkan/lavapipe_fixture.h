// What the Vulkan backend's tests share: the driver pinned to lavapipe
// before any loader is opened.
#pragma once

namespace korvalith::render::vulkan::test {

// The manifest the build found; tests fail when it is missing.
const char* lavapipeManifest();
// True in the run labelled "vulkan_validation".
bool validationRun();
// Keeps the loaded driver mapped until the process exits, so that
// LeakSanitizer's exit report can name it in the stacks of what it keeps
// for itself (the loader unloads it with its last instance).
void keepLavapipeLoaded();

} // namespace korvalith::render::vulkan::test
