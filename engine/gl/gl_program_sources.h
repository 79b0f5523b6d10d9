// The built-in shader texts of the OpenGL engine: GLSL 1.50 texts assembled
// at build time from the shared sources in engine/gpu/programs.
#pragma once

#include <cstdint>

namespace korvalith::engine::gl {

inline constexpr uint32_t kVertexShaderCount = 3;
inline constexpr uint32_t kFragmentProgramCount = 64;

struct ShaderText {
    const char* text = nullptr; // zero-terminated
    uint32_t length = 0;        // bytes, without the terminating zero; 0 = no shader of this number
};

// Indexed by vertex-shader number (0-2) and fragment-program number (0-63).
extern const ShaderText kGlslVertexShaders[kVertexShaderCount];
extern const ShaderText kGlslFragmentPrograms[kFragmentProgramCount];

} // namespace korvalith::engine::gl
