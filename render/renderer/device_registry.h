// The renderer's devices: up to 8, one per device slot. The registry lock is
// also held by the completion thread while it executes a submission.
#pragma once

#include "korvalith/render/qvr_renderer.h"

#include <mutex>

namespace korvalith::render {

// Bit i set while slot i holds a device; read without the lock.
uint32_t registeredDeviceMask();
// The slot's device interface, null where none (or for a slot above 7).
// Lock-free; the completion thread holds deviceRegistryLock() while it
// executes, so no device leaves meanwhile.
IQVRDeviceRenderer* deviceRendererAt(uint32_t slot);

std::mutex& deviceRegistryLock();

void registerDevice(uint32_t slot, QVRDevice* device);
void unregisterDevice(uint32_t slot);
QVRDevice* getDevice(uint32_t slot);

} // namespace korvalith::render
