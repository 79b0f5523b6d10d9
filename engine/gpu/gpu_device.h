// What the GPU engine layer needs of a device layer (the Vulkan build and
// the OpenGL build each supply one).
#pragma once

#include "korvalith/engine_api.h"

#include <cstdint>

struct KorvalithContext_;

namespace korvalith::engine {

// Engine identity of the library.
const char* gpuEngineName();
// True when the device layer takes an adapter index (Vulkan).
bool gpuDeviceTakesAdapterIndex();

// Brings the device up; 0 on success. A failed open closes what it opened.
uint32_t openGraphicsDevice(uint32_t adapterIndex);
// Sets up the device state from the platform block, or restores it after
// the host changed device state when platform is null; stores the device
// object in the GPU part of the context (opaqueDevice) and, at set-up,
// fills the format capabilities of its backend record
// (gpuContextOf(context).backend.caps). 0 on success.
uint32_t initDeviceState(KorvalithContext_& context, const KorvalithDevice_* platform);
// Makes the device current on the calling thread (OpenGL); 0 on success.
uint32_t makeDeviceCurrent();
// Closes the device after the context has been released.
void closeGraphicsDevice();

} // namespace korvalith::engine
