// Program building shared by the built-in and the generated programs.
#pragma once

#include "render/vulkan/engine_device/device_state.h"

namespace korvalith::engine::gpu {

// Samplers a program's resource-list layout can describe.
constexpr uint32_t kMaxDynamicSamplers = 16;

// GLSL text of `length` bytes into a framework shader blob (C heap, freed
// with free()). False when the compiler refuses it.
bool compileShaderText(GpuDeviceState& device, const char* text, uint64_t length, uint32_t stage, uint32_t options,
                       uint64_t& blobSize, void*& blob, const char* preamble = nullptr);
// The resource-list layout (samplerCount combined image samplers) and the
// framework pipeline of a program whose vertex shader, sampler count and
// block size are set. False, with nothing made, when either is refused.
bool createProgramPipeline(GpuDeviceState& device, GpuProgram& program, uint64_t fragmentSize,
                           const void* fragmentBlob);
// Destroys the program's pipeline and layout (not the record).
void destroyProgramObjects(GpuDeviceState& device, GpuProgram& program);

} // namespace korvalith::engine::gpu
