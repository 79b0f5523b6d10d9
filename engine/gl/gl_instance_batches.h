// Instanced drawing of the OpenGL engine: pattern instance batches and the
// translation of instance blend codes into GL blend state.
#pragma once

#include "engine/gpu/gpu_records.h"

#include <cstdint>

namespace korvalith::engine::gl {

// GL equation of an equation code (0 and codes above 4 are none: GL's add
// stands in) and GL factor of a factor code (10-15: zero).
uint32_t blendEquationOf(uint32_t code);
uint32_t blendFactorOf(uint32_t code);

// Makes the device's blend state that of the code, issuing only the GL
// calls whose part of the code differs from the backend's current code,
// which then becomes the code (for blending off: the current code with bits
// 0-3 cleared, so the factors last set stay recorded).
void applyInstanceBlendCode(gpu::GpuBackendRecord& backend, uint32_t code);

} // namespace korvalith::engine::gl
