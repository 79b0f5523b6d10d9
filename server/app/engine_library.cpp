#include "server/app/engine_library.h"

#include "server/app/display_probe.h"
#include "server/render/framework_render_service.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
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

namespace {

// Package loads that run at once; each may hold what its file unpacks to
// (at most the package memory setting) and its copy, so this bounds the
// memory all loads together take.
constexpr unsigned kLoadWorkers = 2;

// How long start-up waits for an X display to accept a connection.
constexpr std::chrono::milliseconds kDisplayProbeDeadline{1000};

} // namespace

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
    auto service = std::make_unique<FrameworkRenderService>(handle, std::chrono::milliseconds(args.notifyTimeoutMs));
    // The OpenGL engine makes its context on an X display at the first
    // render; without one, say so now, and in each failed render's
    // notification.
    if (args.engine == 1 && handle != nullptr) {
        const DisplayProbe probe = probeXDisplay(std::getenv("DISPLAY"), kDisplayProbeDeadline);
        const std::string warning = displayWarning(probe);
        if (!warning.empty()) {
            std::fprintf(stderr, "qvr_server: %s\n", warning.c_str());
            std::fflush(stderr);
        }
        service->callback().setFailureHint(displayHint(probe));
    }
    return std::make_unique<Engine>(std::move(service), uint32_t(args.packageMemoryMiB),
                                    std::make_unique<WorkerLoadRunner>(kLoadWorkers));
}

} // namespace Korvalith::QVR
