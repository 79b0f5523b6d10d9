#include "server/app/engine_library.h"

#include "server/render/framework_render_service.h"

#include <QCoreApplication>

#include <cstdio>
#include <dlfcn.h>

namespace Korvalith::QVR {

EngineLibrary engineLibraryOf(int32_t engine) {
    switch (engine) {
    case 1: return {"libkorvalith_ogl3_blend.so", "OpenGL"};
    case 2: return {"", "DirectX"};
    case 3: return {"", "Metal"};
    case 4: return {"libkorvalith_vk_blend.so", "Vulkan"};
    default: return {"libkorvalith_sse2_blend.so", "CPU"};
    }
}

std::unique_ptr<Engine> makeEngine(const DataIn::Args& args) {
    const EngineLibrary library = engineLibraryOf(args.engine);
    const std::string path = QCoreApplication::applicationDirPath().toStdString() + "/engines/" + library.file;
    void* handle = *library.file != '\0' ? dlopen(path.c_str(), RTLD_NOW) : nullptr;
    if (handle != nullptr)
        std::printf("Using %s engine\n", library.displayName);
    else
        std::printf("%s engine not found\n", library.displayName);
    std::printf("ENGINE PATH: %s\n", path.c_str());
    std::fflush(stdout);
    return std::make_unique<Engine>(
        std::make_unique<FrameworkRenderService>(handle, std::chrono::milliseconds(args.notifyTimeoutMs)),
        uint32_t(args.packageMemoryMiB));
}

} // namespace Korvalith::QVR
