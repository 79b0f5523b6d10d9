// Readback requests: created by readback commands, completed per device
// slot by backends, read and disposed by clients (or right after their
// notification). Handles have the form of resource handles: index in bits
// 0-23, the index's generation in bits 24-31.
#pragma once

#include "korvalith/render/qvr_renderer.h"

namespace korvalith::render {

// 0 (logged) when no request can be made.
uint32_t createReadbackRequest(const QVRReadbackNotification& notification, uint32_t expectedMask);
// Recycles a request that no command carries.
void abandonReadbackRequest(uint32_t handle);
// Tells the notification that its readback failed: an all-zero result,
// outside every lock.
void failReadback(const QVRReadbackNotification& notification);

uint32_t getReadbackResult(uint32_t handle, uint32_t deviceSlot, void* result32);
void disposeReadback(uint32_t handle, uint32_t deviceSlot);

extern const IQVRReadbackDeviceInterface readbackDeviceInterface;

// Frees every request and the arrays (renderer unload).
void releaseReadbackRequests();

} // namespace korvalith::render
