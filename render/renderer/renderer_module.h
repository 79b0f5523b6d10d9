#pragma once

#include "korvalith/render/qvr_registry.h"

namespace korvalith::render {

// Also runs the layered resource table's and the pixel-format helpers'
// entries with the same reason. Devices are unregistered before unload.
void qvrRendererModuleEntry(const IQVRInterfaceRegistry* registry, QVRModuleReason reason);

} // namespace korvalith::render
