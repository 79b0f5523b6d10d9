// The framework services the Vulkan backend calls, acquired once when the
// module loads; every unit of the backend reads them here.
#pragma once

#include "korvalith/render/qvr_memory.h"
#include "korvalith/render/qvr_pixel_format.h"
#include "korvalith/render/qvr_registry.h"
#include "korvalith/render/qvr_renderer.h"
#include "korvalith/render/qvr_resource_table.h"
#include "korvalith/render/qvr_services.h"

namespace korvalith::render::vulkan {

struct BackendServices {
    IQVRLogger* logger = nullptr;
    IQVRSpinLock* spinLock = nullptr;
    IQVRMemory* memory = nullptr;
    IQVRHasher* hasher = nullptr;
    IQVRPixelFormatHelpers* pixelFormats = nullptr;
    IQVRReadbackDeviceInterface* readback = nullptr;
    IQVRCommandSorter* commandSorter = nullptr;
    IQVRResourceContextHelper* contextHelper = nullptr;
    IQVRLayeredResourceTable* resourceTable = nullptr;
    IQVRRenderer* renderer = nullptr;
    // The registry's storage of the option word: read at each use, since a
    // host may register it after the module loaded.
    const uint32_t* disableViewportFlip = nullptr;
};

// Valid between the module's load and unload (registry blocks never move).
const BackendServices& backendServices();
void acquireBackendServices(const IQVRInterfaceRegistry* registry);

// IQVRMemory's allocator: backs every record and growable array.
const QVRAllocator& backendAllocator();

inline constexpr const char* logCategory = "Vulkan";
inline constexpr const char* enumLogCategory = "EnumTranslatorVK";

template <typename... Args>
void logVulkan(QVRLogLevel level, const char* format, Args... args) {
    backendServices().logger->log(level, logCategory, format, args...);
}

} // namespace korvalith::render::vulkan
