// The compiler's two operations, as the registry publishes them.
#pragma once

#include "korvalith/render/qvr_shader_compiler.h"

namespace korvalith::render {

QVRShaderStatus compileShader2(const QVRShaderSourceDesc2* desc, QVRShaderBinaryType binaryType,
                               const QVRAllocator* allocator, QVRBlob* out);

// The first-version description: no preamble, source name, message
// callback or extensions, so no includes and messages to the logger.
QVRShaderStatus compileShader(const QVRShaderSourceDesc* desc, const QVRAllocator* allocator, QVRBlob* out);

// GLSL texts of 2^31 bytes or more are refused: glslang takes a signed
// 32-bit length.
inline constexpr uint64_t maxShaderCodeSize = uint64_t{1} << 31;

} // namespace korvalith::render
