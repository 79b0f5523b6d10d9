// Device pointers are stored under the registry lock but read lock-free by
// the completion thread's polling, hence atomics.
#include "render/renderer/device_registry.h"

#include "render/renderer/renderer_services.h"
#include "render/submission/submission.h"

#include <atomic>

namespace korvalith::render {
namespace {

// The three atomics change under the lock: slot 2 is devices[2], renderers[2] and mask bit 0b100.
struct DeviceRegistry {
    std::mutex lock;
    std::atomic<QVRDevice*> devices[QVRMaxDevices] = {};
    std::atomic<IQVRDeviceRenderer*> renderers[QVRMaxDevices] = {};
    std::atomic<uint32_t> registeredMask{0};
};

DeviceRegistry& registry() {
    // Allocated once and not deleted, so a thread still polling during static destruction reads
    // live memory.
    static auto* devices = new DeviceRegistry();
    return *devices;
}

bool validSlot(uint32_t slot, const char* operation) {
    if (slot < QVRMaxDevices)
        return true;
    logError(rendererCategory, "%s: device slot %u is beyond the maximum device count %u", operation, slot,
             uint32_t{QVRMaxDevices});
    return false;
}

} // namespace

uint32_t registeredDeviceMask() { return registry().registeredMask.load(std::memory_order_acquire); }

IQVRDeviceRenderer* deviceRendererAt(uint32_t slot) {
    if (slot >= QVRMaxDevices)
        return nullptr;
    return registry().renderers[slot].load(std::memory_order_acquire);
}

std::mutex& deviceRegistryLock() { return registry().lock; }

void registerDevice(uint32_t slot, QVRDevice* device) {
    DeviceRegistry& r = registry();
    std::lock_guard lock(r.lock);
    if (slot >= QVRMaxDevices) {
        logError(rendererCategory, "Unable to register device at slot %u, maximum device count is %u", slot,
                 uint32_t{QVRMaxDevices});
        return;
    }
    // An occupied slot keeps its device; it has to be unregistered before another can take its
    // place.
    if (r.devices[slot].load()) {
        logError(rendererCategory, "A device is already registered at slot %u", slot);
        return;
    }
    // A null device, or one without the query function, ends in the same error as one that does
    // not offer the interface.
    auto* renderer = device && device->queryDeviceInterface
                         ? static_cast<IQVRDeviceRenderer*>(
                               device->queryDeviceInterface(device->userData, QVR_DEVICE_RENDERER_INTERFACE_ID))
                         : nullptr;
    if (!renderer) {
        logError(rendererCategory, "Unable to get device renderer interface");
        return;
    }
    r.devices[slot].store(device, std::memory_order_release);
    r.renderers[slot].store(renderer, std::memory_order_release);
    // The bit is set after both pointers are stored, so a lock-free reader that sees it also sees
    // the renderer.
    r.registeredMask.fetch_or(1u << slot, std::memory_order_acq_rel);
    // The registry lock is still held here and is not recursive, so attachDevice must not call
    // getDevice, registerDevice or unregisterDevice on this thread.
    renderer->attachDevice(renderer->userData, slot);
}

// Waits for idle first, so that what is queued still executes on the device.
void unregisterDevice(uint32_t slot) {
    if (!validSlot(slot, "unregisterDevice"))
        return;
    // This has to come before the lock is taken: the completion thread needs that lock to execute
    // submissions, so waiting with it held would deadlock.
    waitIdle();
    DeviceRegistry& r = registry();
    std::lock_guard lock(r.lock);
    if (IQVRDeviceRenderer* renderer = r.renderers[slot].load())
        renderer->detachDevice(renderer->userData);
    // Pointers are cleared before the mask bit, so a lock-free reader can still see the bit while
    // deviceRendererAt already returns null. Such readers must test the pointer.
    r.devices[slot].store(nullptr, std::memory_order_release);
    r.renderers[slot].store(nullptr, std::memory_order_release);
    r.registeredMask.fetch_and(~(1u << slot), std::memory_order_acq_rel);
    const RendererServices& services = rendererServices();
    // The leak report is on by default: a null flag pointer or a zero flag both let it run.
    if (!(services.disableDeviceReleaseCheck && *services.disableDeviceReleaseCheck))
        services.resources->reportLeaks(slot);
}

QVRDevice* getDevice(uint32_t slot) {
    if (!validSlot(slot, "getDevice"))
        return nullptr;
    DeviceRegistry& r = registry();
    std::lock_guard lock(r.lock);
    return r.devices[slot].load();
}

} // namespace korvalith::render
