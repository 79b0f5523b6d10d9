// Programs of the OpenGL engine: the built-in shaders compiled and linked
// from their embedded GLSL 1.50 texts, each program's uniform interface
// found by name after linking, and programs of generated "#version 330"
// shaders with their uniforms set by name.
#pragma once

#include "engine/gl/gl_state.h"
#include "engine/gpu/gpu_program_layouts.h"
#include "engine/gpu/gpu_records.h"

#include <cstdint>

namespace korvalith::engine::gpu {

struct GpuVertexShader {
    uint32_t name = gl::kNoGlName; // GL shader object
};

// A linked program (built-in or dynamic). Sampler locations and member
// offsets are in the order of the program's layout (builtinProgramLayout),
// found by name; -1 where the program has no such name.
struct GpuProgram {
    uint32_t name = gl::kNoGlName; // GL program object
    // Uniform-ring slot that receives the values of the next draw; null
    // when none is pending (always null for dynamic programs, whose values
    // are plain uniforms).
    uint8_t* pendingSlot = nullptr;
    uint64_t pendingTicket = 0; // the ring's handedOut when pendingSlot was taken
    uint32_t blockSize = 0; // GL_UNIFORM_BLOCK_DATA_SIZE of block 0; 0 without a block
    int32_t samplerLocations[kMaxProgramSamplers] = {-1, -1, -1, -1};
    int32_t memberOffsets[kMaxProgramMembers] = {-1, -1, -1, -1, -1, -1, -1, -1};
    bool dynamic = false;
};

} // namespace korvalith::engine::gpu

namespace korvalith::engine::gl {

// Number of characters of a dynamic uniform name: a letter, four
// upper-case hexadecimal digits, the terminating zero.
constexpr uint32_t kDynamicUniformNameSize = 6;
// letter + the 16-bit index as four upper-case hexadecimal digits ("u001A").
void formatDynamicUniformName(char (&name)[kDynamicUniformNameSize], char letter, uint16_t index);
// The location of that name in a dynamic program; -1 when absent.
int32_t dynamicUniformName(const gpu::GpuProgram& program, char letter, uint16_t index);

// Type codes of a dynamic program's values: class (0x100 float, 0x200
// unsigned, 0x300 signed or bool) + component count 1-4.
enum DynamicUniformType : uint32_t {
    DynamicUniformType_Float = 0x100,
    DynamicUniformType_Unsigned = 0x200,
    DynamicUniformType_Signed = 0x300,
};
// Sets one value of the current program: nothing for location -1 or a type
// code outside the table. value holds the components (4 bytes each).
void setDynamicUniform(int32_t location, uint32_t typeCode, const void* value);

} // namespace korvalith::engine::gl
