// GLSL to SPIR-V through the reference compiler, glslangValidator, run as
// a subprocess on files in a fresh temporary directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/gpu_harness/fragment_program.h"

namespace korvalith::testing::gpu {

enum class ShaderStage : uint8_t { Vertex, Fragment };

// `glslangValidator -V --target-env vulkan1.1` of a "#version 450" text:
// the SPIR-V words, or the compiler's log (or why it could not run). The
// tool is the one found when the build was configured; its absence is an
// error, never a skip.
Expected<std::vector<uint32_t>, std::string> compileToSpirv(const std::string& text, ShaderStage stage);

} // namespace korvalith::testing::gpu
