// Program building shared by the built-in and the generated programs.
#pragma once

#include "engine/vk/device_state.h"

namespace korvalith::engine::gpu {

// Samplers a program's resource-list layout can describe.
constexpr uint32_t kMaxDynamicSamplers = 16;

// The one output of each built-in vertex shader that some fragment programs
// never read: its location, and the define that compiles the shader
// without it (the coordinate of vertex shaders 0 and 1, the shape parameter
// of vertex shader 2). A stage that writes what the next never reads costs
// the driver an unused interpolant and the validation layer reports it.
struct ReducedVertexForm {
    uint32_t location;
    const char* define;
};
inline constexpr ReducedVertexForm kReducedVertexForms[kBuiltinVertexShaders] = {
    {1, "#define KV_POSITION_ONLY 1\n"}, {1, "#define KV_POSITION_ONLY 1\n"}, {3, "#define KV_WITHOUT_SHAPE 1\n"}};

// Whether the entry point of a compiled shader blob reads an input at the
// location. A blob that cannot be read counts as reading it.
bool shaderReadsInputLocation(const void* blob, uint64_t blobSize, uint32_t location);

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
