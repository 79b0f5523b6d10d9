#include "vulkan/lavapipe_fixture.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <cstring>

namespace korvalith::render::vulkan::test {
namespace {

// Before main: the loader reads its driver list when volk first opens it,
// and no other installed driver (or a GPU of the machine) may answer.
const bool pinned = [] {
    setenv("VK_DRIVER_FILES", KORVALITH_LAVAPIPE_ICD, 1);
    setenv("VK_ICD_FILENAMES", KORVALITH_LAVAPIPE_ICD, 1);
    setenv("LP_NUM_THREADS", "2", 0);
    return true;
}();

} // namespace

const char* lavapipeManifest() { return pinned ? KORVALITH_LAVAPIPE_ICD : nullptr; }

bool validationRun() {
    const char* value = getenv("KORVALITH_VULKAN_VALIDATION");
    return value && value[0] == '1';
}

void keepLavapipeLoaded() {
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void*) {
            const char* name = info->dlpi_name ? std::strrchr(info->dlpi_name, '/') : nullptr;
            if (name && std::strcmp(name, "/libvulkan_lvp.so") == 0)
                dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
            return 0;
        },
        nullptr);
}

} // namespace korvalith::render::vulkan::test
