// What the renderer acquired at load, shared by its parts (contexts, lists,
// sorter, state blocks, readback, devices, submissions).
#pragma once

#include "korvalith/render/qvr_memory.h"
#include "korvalith/render/qvr_pixel_format.h"
#include "korvalith/render/qvr_renderer.h"
#include "korvalith/render/qvr_resource_table.h"
#include "korvalith/render/qvr_services.h"

#include <utility>

namespace korvalith::render {

struct RendererServices {
    IQVRLogger* logger = nullptr;
    IQVRMemory* memory = nullptr;
    IQVRSpinLock* spinLock = nullptr;
    IQVRHasher* hasher = nullptr;
    IQVRLayeredResourceTable* resources = nullptr;
    IQVRPixelFormatHelpers* formats = nullptr;
    const uint32_t* disableDeviceReleaseCheck = nullptr;
};

// Filled by the renderer's module entry at load, cleared at unload.
RendererServices& rendererServices();

template <typename... Args>
void logError(const char* category, const char* format, Args... args) {
    const IQVRLogger* logger = rendererServices().logger;
    if (logger && logger->log)
        logger->log(QVRLogLevel_Error, category, format, args...);
}

inline constexpr const char* rendererCategory = "Renderer";

} // namespace korvalith::render
