// The renderer's module entry: ties the pools, state blocks, readback,
// device registry and submissions together and registers their interfaces.
#include "render/renderer/renderer_module.h"

#include "render/commands/command_list.h"
#include "render/contexts/resource_context.h"
#include "render/registry/module_lifecycle.h"
#include "render/renderer/device_registry.h"
#include "render/renderer/readback_manager.h"
#include "render/renderer/render_state_blocks.h"
#include "render/renderer/renderer_services.h"
#include "render/submission/submission.h"

namespace korvalith::render {
namespace {

// Returns the block the registry hands back for the name, or null when the registry leaves it
// unset. The default size is only worked out when a caller omits it, which is why acquire<void>
// compiles as long as its size is passed explicitly.
template <typename Table>
Table* acquire(const IQVRInterfaceRegistry* registry, const char* name, uint64_t size = sizeof(Table)) {
    void* block = nullptr;
    registry->acquireInterface(name, size, &block);
    return static_cast<Table*>(block);
}

// Filled by position: each function must stand in the order in which IQVRRenderer declares its
// members.
constexpr IQVRRenderer rendererInterface = {
    internRenderStateBlock, createCommandLists, createResourceContexts, registerDevice,
    unregisterDevice,       getReadbackResult,  disposeReadback,        getDevice,
    submitAndWait,          prepareSubmit,      waitIdle,               submit,
    getSubmissionState,     waitSubmission,
};

void acquireServices(const IQVRInterfaceRegistry* registry) {
    RendererServices& services = rendererServices();
    services.logger = acquire<IQVRLogger>(registry, "IQVRLogger");
    // Acquired without keeping the pointer; nothing is stored in the services for it.
    acquire<void>(registry, "IQVRTaskSystem", QVRInterfaceSize_IQVRTaskSystem);
    services.memory = acquire<IQVRMemory>(registry, "IQVRMemory");
    services.spinLock = acquire<IQVRSpinLock>(registry, "IQVRSpinLock");
    services.hasher = acquire<IQVRHasher>(registry, "IQVRHasher");
    services.resources = acquire<IQVRLayeredResourceTable>(registry, "IQVRLayeredResourceTable");
    services.formats = acquire<IQVRPixelFormatHelpers>(registry, "IQVRPixelFormatHelpers");
}

// The order matters: the resource table and format helpers register first so that acquireServices
// can pick them up, and the pools and state blocks need those services for memory and logging. A
// pool or state-block failure is only logged, and the interfaces are still registered.
void load(const IQVRInterfaceRegistry* registry) {
    qvrLayeredResourceTableModuleEntry(registry, QVRModuleReason_Load);
    qvrPixelFormatHelpersModuleEntry(registry, QVRModuleReason_Load);
    acquireServices(registry);
    if (!loadResourceContextPool() || !loadCommandListPool())
        logError(rendererCategory, "Unable to reserve the resource-context and command-list pools");
    if (!loadRenderStateBlocks())
        logError(rendererCategory, "Unable to create the render-state blocks");
    // Keeps the pointer, not the value, so a reader sees what the option block holds at that
    // moment.
    rendererServices().disableDeviceReleaseCheck = acquire<uint32_t>(
        registry, QVR_OPTION_DISABLE_DEVICE_RELEASE_CHECK, QVRInterfaceSize_Option);
    registry->registerInterface("IQVRRenderer", sizeof rendererInterface, &rendererInterface);
    registry->registerInterface("IQVRReadbackDeviceInterface", sizeof readbackDeviceInterface,
                                &readbackDeviceInterface);
    registry->registerInterface("IQVRCommandSorter", sizeof commandSorter, &commandSorter);
    registry->registerInterface("IQVRResourceContextHelper", sizeof resourceContextHelper, &resourceContextHelper);
    startSubmissions();
}

// The sorter and the resource-context helper stay registered: they hold no
// state.
void unload(const IQVRInterfaceRegistry* registry) {
    // Submissions stop first, while the pools, state blocks and services they may use still exist.
    stopSubmissions();
    registry->unregisterInterface("IQVRReadbackDeviceInterface", sizeof readbackDeviceInterface);
    registry->unregisterInterface("IQVRRenderer", sizeof rendererInterface);
    unloadResourceContextPool();
    unloadCommandListPool();
    releaseRenderStateBlocks();
    releaseReadbackRequests();
    // Cleared only after the releases above: releaseRenderStateBlocks, for one, frees through the
    // memory service held here. From this point logError prints nothing, because the logger is
    // null.
    rendererServices() = {};
    qvrPixelFormatHelpersModuleEntry(registry, QVRModuleReason_Unload);
    qvrLayeredResourceTableModuleEntry(registry, QVRModuleReason_Unload);
}

} // namespace

// One instance for the whole renderer, built on first use with null members.
RendererServices& rendererServices() {
    static RendererServices services;
    return services;
}

// Reasons other than load and unload do nothing.
void qvrRendererModuleEntry(const IQVRInterfaceRegistry* registry, QVRModuleReason reason) {
    if (reason == QVRModuleReason_Load)
        load(registry);
    else if (reason == QVRModuleReason_Unload)
        unload(registry);
}

} // namespace korvalith::render
