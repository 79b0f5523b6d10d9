// A GPU test process in miniature, for what LeakSanitizer reports at its
// exit while the software drivers are kept loaded (driver_environment.h).
//
//   driver_residency_check drivers [--unkept] [--plant-leak]
//     brings llvmpipe up through surfaceless EGL and lavapipe through the
//     Vulkan loader, tears both down again (which unloads a driver nothing
//     keeps), and says which driver libraries are still mapped. With
//     --plant-leak it then drops a block of 128 bytes of its own, which the
//     exit check must report.
//   driver_residency_check library <path> [--unkept]
//     loads <path>, a stand-in driver that keeps a block of 128 bytes in its
//     own data, and unloads it, as GLX, EGL and the loader unload a driver.
//
// Without --unkept the drivers are kept loaded first, as every GPU test
// program keeps them; with it, the environment must already name the
// drivers (LIBGL_ALWAYS_SOFTWARE, VK_DRIVER_FILES).
#include "tests/support/gpu_harness/driver_environment.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>
#include <vulkan/vulkan.h>

#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

namespace gpu = korvalith::testing::gpu;

// Whether a library whose file name is `name` is mapped into the process.
bool mapped(const char* name) {
    struct Search {
        const char* name;
        bool found;
    } search{name, false};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto& search = *static_cast<Search*>(data);
            const char* slash = info->dlpi_name != nullptr ? std::strrchr(info->dlpi_name, '/') : nullptr;
            if (slash != nullptr && std::strcmp(slash + 1, search.name) == 0) search.found = true;
            return 0;
        },
        &search);
    return search.found;
}

const char* mappedWord(const char* name) { return mapped(name) ? "mapped" : "unmapped"; }

// A context on llvmpipe through EGL's surfaceless platform, current for one
// query, then released with its display: EGL unloads the driver.
bool bringUpAndTearDownLlvmpipe() {
    const auto getPlatformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (getPlatformDisplay == nullptr) return false;
    EGLDisplay display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) return false;
    bool drew = false;
    const EGLint configAttributes[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_SURFACE_TYPE, EGL_PBUFFER_BIT,
                                       EGL_NONE};
    EGLConfig config = nullptr;
    EGLint configs = 0;
    if (eglBindAPI(EGL_OPENGL_API) && eglChooseConfig(display, configAttributes, &config, 1, &configs) &&
        configs == 1) {
        const EGLint contextAttributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 2,
                                            EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                            EGL_NONE};
        EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, contextAttributes);
        if (context != EGL_NO_CONTEXT) {
            if (eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
                const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
                drew = renderer != nullptr && std::strstr(renderer, "llvmpipe") != nullptr;
                eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            }
            eglDestroyContext(display, context);
        }
    }
    eglTerminate(display);
    eglReleaseThread();
    return drew;
}

// An instance that enumerates lavapipe, then destroyed: the loader unloads
// the driver with its last instance.
bool bringUpAndTearDownLavapipe() {
    VkApplicationInfo application{};
    application.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    application.apiVersion = VK_API_VERSION_1_1;
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &application;
    VkInstance instance = VK_NULL_HANDLE;
    if (vkCreateInstance(&info, nullptr, &instance) != VK_SUCCESS) return false;
    uint32_t devices = 0;
    const bool found = vkEnumeratePhysicalDevices(instance, &devices, nullptr) == VK_SUCCESS && devices > 0;
    vkDestroyInstance(instance, nullptr);
    return found;
}

// The block of the project's own that nothing frees: its one pointer is
// overwritten where a register or stack slot cannot keep it.
void* volatile plantedBlock = nullptr;
__attribute__((noinline)) void plantLeakOf128Bytes() {
    plantedBlock = std::malloc(128);
    std::memset(plantedBlock, 0x5a, 128);
    plantedBlock = nullptr;
}

int checkDrivers(bool keep, bool plantLeak) {
    if (keep) gpu::useSoftwareDriverDefaults();
    if (!bringUpAndTearDownLlvmpipe()) {
        std::fprintf(stderr, "no llvmpipe context through surfaceless EGL (EGL error 0x%x)\n", eglGetError());
        return 1;
    }
    if (!bringUpAndTearDownLavapipe()) {
        std::fprintf(stderr, "no lavapipe device through the Vulkan loader\n");
        return 1;
    }
    std::fprintf(stderr, "after teardown: swrast_dri.so %s, libvulkan_lvp.so %s\n", mappedWord("swrast_dri.so"),
                 mappedWord("libvulkan_lvp.so"));
    if (plantLeak) plantLeakOf128Bytes();
    return 0;
}

int checkLibrary(const std::string& path, bool keep) {
    if (keep) gpu::keepSoftwareDriversLoaded();
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    const auto keepBlock = reinterpret_cast<void (*)()>(dlsym(library, "korvalithStandInDriverKeepBlock"));
    if (keepBlock == nullptr) {
        std::fprintf(stderr, "%s does not export korvalithStandInDriverKeepBlock\n", path.c_str());
        return 1;
    }
    keepBlock();
    dlclose(library);
    const size_t slash = path.rfind('/');
    std::fprintf(stderr, "after unloading: %s %s\n", path.c_str(),
                 mappedWord(slash == std::string::npos ? path.c_str() : path.c_str() + slash + 1));
    return 0;
}

int usage() {
    std::fprintf(stderr, "usage: driver_residency_check drivers [--unkept] [--plant-leak]\n"
                         "       driver_residency_check library <path> [--unkept]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string_view mode = argv[1];
    const int optionsFrom = mode == "library" ? 3 : 2;
    if (argc < optionsFrom) return usage();
    bool keep = true, plantLeak = false;
    for (int i = optionsFrom; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--unkept") {
            keep = false;
        } else if (option == "--plant-leak" && mode == "drivers") {
            plantLeak = true;
        } else {
            return usage();
        }
    }
    if (mode == "drivers") return checkDrivers(keep, plantLeak);
    if (mode == "library") return checkLibrary(argv[2], keep);
    return usage();
}
