// What the device layer's drawing files share besides the device state:
// the resource list written from the binding tables.
#pragma once

#include "engine/vk/device_state.h"

namespace korvalith::engine::gpu {

// Key of binding slot i in the programs' resource-list layouts.
constexpr uint64_t bindingKey(uint32_t slot) { return 0x4B56000000000000ull | slot; }

// Sets the bindings of the current resource list from the binding tables
// (nodes live in the frame's resource context).
void writeBindings(GpuDeviceState& device);

} // namespace korvalith::engine::gpu
