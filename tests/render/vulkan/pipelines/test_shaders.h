// Shaders for the backend's lavapipe tests, compiled from GLSL at test time
// by the framework's shader compiler into the blobs pipeline descriptions
// carry, each module checked by spirv-val first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvalith::render::vulkan::test {

// The blob of `glsl` for the stage (QVRShaderStage); empty when the
// compiler or spirv-val refuses it (the reason in `failure`).
std::vector<uint8_t> compileShaderBlob(const std::string& glsl, uint32_t stage, std::string& failure);

// A full-screen triangle from gl_VertexIndex, with uv in location 0.
extern const char* const fullScreenTriangleVertex;
// Writes a constant colour (one vec4 of push constants); reads uv.
extern const char* const constantColourFragment;
// Samples binding 0 of set 0 at uv.
extern const char* const sampledTextureFragment;
// Does nothing, one invocation per group.
extern const char* const emptyCompute;

} // namespace korvalith::render::vulkan::test
