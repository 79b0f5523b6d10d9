// Bring-up of the Vulkan engine's device: the framework modules, one
// device on the chosen adapter registered with the renderer in slot 0, and
// the device state of the engine context.
#include "engine/core/backend_hooks.h"
#include "engine/gpu/gpu_context.h"
#include "engine/gpu/gpu_device.h"
#include "korvalith/render/qvr_vulkan_backend.h"
#include "render/registry/module_lifecycle.h"
#include "render/renderer/renderer_module.h"
#include "engine/vk/device_state.h"

#include <cstring>

namespace korvalith::engine {
namespace {

using namespace gpu;

// The one device of the process; only the thread that opens and closes it
// touches these.
struct OpenDevice {
    const IQVRInterfaceRegistry* registry = nullptr;
    render::FrameworkModules modules{}; // loaded, and unloaded at close
    IQVRRenderer* renderer = nullptr;
    IQVRRenderBackend* backend = nullptr;
    IQVRLogger* logger = nullptr;
    const QVRLogListener* listener = nullptr; // added to the logger
    QVRDevice* device = nullptr;
};
OpenDevice openDevice;
DeviceTestHooks testHooks;

render::FrameworkModules engineModules() {
    render::FrameworkModules modules = render::frameworkServiceModules();
    modules.renderer = render::qvrRendererModuleEntry;
    modules.vulkanBackend = qvrVulkanBackendModuleEntry;
    if (testHooks.editModules)
        testHooks.editModules(modules);
    return modules;
}

template <typename Table>
Table* acquireTable(const IQVRInterfaceRegistry* registry, const char* name, uint64_t size) {
    void* table = nullptr;
    registry->acquireInterface(name, size, &table);
    return static_cast<Table*>(table);
}

// A name no module registered is acquired as a block of zeros, so a table
// counts as found when the operations bring-up and release call are there.
bool interfacesFound(const OpenDevice& open) {
    const IQVRRenderer* renderer = open.renderer;
    const IQVRRenderBackend* backend = open.backend;
    const IQVRLogger* logger = open.logger;
    return renderer && renderer->registerDevice && renderer->unregisterDevice && backend &&
           backend->setValidationEnabled && backend->enumerateAdapters && backend->createDevices &&
           backend->destroyDevices && logger && logger->log && logger->addLogListener && logger->removeLogListener;
}

} // namespace

uint32_t enginePlatformId() { return KorvalithEngineID_vk; }
const char* gpuEngineName() { return "Vulkan"; }
bool gpuDeviceTakesAdapterIndex() { return true; }

uint32_t openGraphicsDevice(uint32_t adapterIndex) {
    if (openDevice.device)
        return 0;
    const IQVRInterfaceRegistry* registry = qvrGetInterfaceRegistry();
    openDevice.registry = registry;
    openDevice.modules = engineModules();
    render::loadModules(registry, openDevice.modules);
    openDevice.renderer = acquireTable<IQVRRenderer>(registry, "IQVRRenderer", QVRInterfaceSize_IQVRRenderer);
    openDevice.backend =
        acquireTable<IQVRRenderBackend>(registry, "IQVRRenderBackend", QVRInterfaceSize_IQVRRenderBackend);
    openDevice.logger = acquireTable<IQVRLogger>(registry, "IQVRLogger", QVRInterfaceSize_IQVRLogger);
    // A module that did not register leaves nothing to call: the context
    // cannot have a device.
    if (!interfacesFound(openDevice)) {
        closeGraphicsDevice();
        return 1;
    }

    if (testHooks.listener) {
        openDevice.logger->addLogListener(testHooks.listener);
        openDevice.listener = testHooks.listener;
    }
    openDevice.backend->setValidationEnabled(testHooks.validation ? 1 : 0);
    uint32_t count = 0;
    QVRAdapterDesc adapters[QVRMaxAdapters];
    openDevice.backend->enumerateAdapters(&count, adapters);
    if (adapterIndex >= count) {
        openDevice.logger->log(QVRLogLevel_Error, "TRV Context creation", "adapter index out of bound");
        adapterIndex = 0;
    }
    QVRDeviceDesc desc{};
    desc.adapterIndex = adapterIndex;
    desc.graphicsQueueCount = 1;
    QVRDevice* device = nullptr;
    if (count)
        openDevice.backend->createDevices(1, &desc, &device);
    if (!device) {
        closeGraphicsDevice();
        return 1;
    }
    openDevice.device = device;
    openDevice.renderer->registerDevice(0, device);
    return 0;
}

void closeGraphicsDevice() {
    if (!openDevice.registry)
        return;
    if (openDevice.device) {
        openDevice.renderer->unregisterDevice(0);
        openDevice.backend->destroyDevices(1, &openDevice.device);
    }
    if (openDevice.listener)
        openDevice.logger->removeLogListener(openDevice.listener);
    render::unloadModules(openDevice.registry, openDevice.modules);
    openDevice = OpenDevice{};
}

uint32_t makeDeviceCurrent() { return 0; }

// At context creation the state is set up; at restore (no platform data)
// nothing changes, as the Vulkan device keeps no per-thread state.
uint32_t initDeviceState(KorvalithContext_& context, const KorvalithDevice_* platform) {
    if (platform == nullptr)
        return 0;
    if (!openDevice.device)
        return 1;
    BackendContext& gpuContext = gpuContextOf(context);
    GpuDeviceState& device = gpuDeviceState();
    device.~GpuDeviceState();
    new (&device) GpuDeviceState{};
    device.backend = &gpuContext.backend;
    device.registry = openDevice.registry;
    device.renderer = openDevice.renderer;
    device.logger = openDevice.logger;
    for (uint32_t i = 0; i < kDrawStatePairs; ++i)
        device.statePairs[i][0] = i == 0 ? DeviceRenderState_Topology : i == 1 ? DeviceRenderState_WriteMask
                                                                                : DeviceRenderState_BlendEnable + i - 2;
    device.statePairs[0][1] = DevicePrimitive_TriangleList;
    device.statePairs[1][1] = 15;
    gpuContext.opaqueDevice = device.renderer;
    gpuContext.backend.device = &device;

    beginFrame(device);
    const QVRBufferDesc uniformDesc{{4}, kUniformBufferBytes, nullptr};
    device.resources->createBuffer(device.resources->userData, &uniformDesc, &device.uniformBuffer);
    device.uniformBufferSize = kUniformBufferBytes;

    FormatCaps& caps = gpuContext.backend.caps;
    std::memset(caps.usage, 0xFF, sizeof caps.usage);
    caps.usage[1] = 0;
    return 0;
}

} // namespace korvalith::engine

namespace korvalith::engine::gpu {

void setDeviceTestHooks(const DeviceTestHooks& hooks) { testHooks = hooks; }

} // namespace korvalith::engine::gpu
