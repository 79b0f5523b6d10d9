/*
 * Fetches the framework's service tables from the interface registry by name and size, and keeps
 * the pointers in one file-local struct that the rest of the backend reads through
 * backendServices(). acquireBackendServices has to run first: until then every pointer is null,
 * and backendAllocator dereferences the memory table without a test.
 */
#include "render/vulkan/backend_services.h"

namespace korvalith::render::vulkan {
namespace {

BackendServices services;

// The cast is unchecked, so Table, name and size must all belong to the same interface at each
// call.
template <typename Table>
Table* acquire(const IQVRInterfaceRegistry* registry, const char* name, uint64_t size) {
    // Starts null, so a registry that leaves it unwritten yields a null table rather than a stray
    // pointer.
    void* block = nullptr;
    registry->acquireInterface(name, size, &block);
    return static_cast<Table*>(block);
}

} // namespace

const BackendServices& backendServices() { return services; }

void acquireBackendServices(const IQVRInterfaceRegistry* registry) {
    services.logger = acquire<IQVRLogger>(registry, "IQVRLogger", QVRInterfaceSize_IQVRLogger);
    services.spinLock = acquire<IQVRSpinLock>(registry, "IQVRSpinLock", QVRInterfaceSize_IQVRSpinLock);
    services.memory = acquire<IQVRMemory>(registry, "IQVRMemory", QVRInterfaceSize_IQVRMemory);
    services.hasher = acquire<IQVRHasher>(registry, "IQVRHasher", QVRInterfaceSize_IQVRHasher);
    services.pixelFormats =
        acquire<IQVRPixelFormatHelpers>(registry, "IQVRPixelFormatHelpers", QVRInterfaceSize_IQVRPixelFormatHelpers);
    services.readback = acquire<IQVRReadbackDeviceInterface>(registry, "IQVRReadbackDeviceInterface",
                                                             QVRInterfaceSize_IQVRReadbackDeviceInterface);
    services.commandSorter =
        acquire<IQVRCommandSorter>(registry, "IQVRCommandSorter", QVRInterfaceSize_IQVRCommandSorter);
    services.contextHelper = acquire<IQVRResourceContextHelper>(registry, "IQVRResourceContextHelper",
                                                                QVRInterfaceSize_IQVRResourceContextHelper);
    services.resourceTable = acquire<IQVRLayeredResourceTable>(registry, "IQVRLayeredResourceTable",
                                                               QVRInterfaceSize_IQVRLayeredResourceTable);
    services.renderer = acquire<IQVRRenderer>(registry, "IQVRRenderer", QVRInterfaceSize_IQVRRenderer);
    services.disableViewportFlip =
        acquire<const uint32_t>(registry, QVR_OPTION_DISABLE_VK_VIEWPORT_FLIP, QVRInterfaceSize_Option);
}

// The reference points into the table IQVRMemory supplied, so it holds only after
// acquireBackendServices has run.
const QVRAllocator& backendAllocator() { return *services.memory->allocator; }

} // namespace korvalith::render::vulkan
