// The built-in shaders of the Vulkan engine as GLSL 450 texts, assembled
// from the shared sources at build time and compiled to SPIR-V by the
// framework's shader compiler when a program is first built.
#pragma once

#include <cstdint>

namespace korvalith::engine::gpu {

struct BuiltinShaderText {
    const char* text; // null: no shader of that number
    uint32_t length;
};

extern const BuiltinShaderText kGlslVertexShaders450[];   // 3
extern const BuiltinShaderText kGlslFragmentPrograms450[]; // 64

} // namespace korvalith::engine::gpu
