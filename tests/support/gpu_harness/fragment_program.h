// One fragment program as the test-only draw harnesses take it: the shader
// text (or SPIR-V), the values of its uniforms and the textures it samples,
// described without any graphics API, so that the OpenGL and the Vulkan
// harness draw the same description and a shader record's tables translate
// into it once.
//
// Conventions both harnesses keep:
// - The vertex stage writes the varying "uv0", texel-centre coordinates in
//   0..1: pixel (x, y) of a W x H target gets ((x + 0.5) / W, (y + 0.5) / H).
//   In the Vulkan flavour it is at location 1.
// - The result is W x H RGBA 32-bit floats, row y (uv0.y = (y + 0.5) / H)
//   after row y - 1, as the fragment stage wrote them to "ocolor0".
// - Texel row j of a texture holds the texels at v = (j + 0.5) / height.
// - OpenGL looks uniforms and samplers up by name ("#version 330" texts with
//   loose uniforms); texture i is bound to texture unit i.
// - Vulkan feeds the uniforms as one std140 block at set 1, binding 0, each
//   uniform at its byte offset, and texture i as the combined image sampler
//   at set 0, binding i ("#version 450" texts).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "linker/expected.h"

namespace korvalith::testing::gpu {

using korvalith::linker::Expected;

// The value classes of a uniform. Float, Uint and Bool have the numbers of
// a shader record's uniform words; Int is a test-only addition. A Bool is a
// GLSL bool: OpenGL sets it with glUniform*iv, Vulkan stores 0 or 1 in its
// 32-bit std140 word.
enum class UniformClass : uint8_t { Float = 1, Uint = 2, Bool = 3, Int = 4 };

struct UniformValue {
    std::string name;         // OpenGL: the uniform's name in the text
    uint32_t blockOffset = 0; // Vulkan: byte offset in the uniform block
    uint32_t lanes = 1;       // 1 to 4
    UniformClass valueClass = UniformClass::Float;
    std::array<uint32_t, 4> words{}; // lane bits: float bits, two's complement ints, bools 0 or 1
};

UniformValue floatUniform(std::string name, uint32_t blockOffset, std::span<const float> lanes);
UniformValue uintUniform(std::string name, uint32_t blockOffset, std::span<const uint32_t> lanes);
UniformValue intUniform(std::string name, uint32_t blockOffset, std::span<const int32_t> lanes);
UniformValue boolUniform(std::string name, uint32_t blockOffset, std::span<const bool> lanes);

enum class TexelFormat : uint8_t { Rgba32Float, Rgba8Unorm };
enum class TextureFilter : uint8_t { Nearest, Bilinear };
enum class TextureAddress : uint8_t { Wrap, Clamp }; // repeat, or clamp to the edge texels

struct TextureInput {
    std::string samplerName; // OpenGL: the sampler uniform's name
    uint32_t width = 0;
    uint32_t height = 0;
    TexelFormat format = TexelFormat::Rgba32Float;
    std::vector<float> floats;  // width x height x 4 when Rgba32Float
    std::vector<uint8_t> bytes; // width x height x 4 when Rgba8Unorm
    TextureFilter filter = TextureFilter::Nearest;
    TextureAddress address = TextureAddress::Clamp;
};

struct FragmentProgram {
    std::string text;            // the fragment shader's GLSL
    std::vector<uint32_t> spirv; // Vulkan only: when not empty, drawn instead of compiling `text`
    std::vector<UniformValue> uniforms;
    // Vulkan only: the std140 block's byte size; the block is at least as
    // long as its last uniform, and at least 16 bytes.
    uint32_t uniformBlockSize = 0;
    std::vector<TextureInput> textures;
};

// The largest target and texture side the harnesses accept.
inline constexpr uint32_t kMaxDrawSide = 4096;

// The description's own faults (lanes out of 1-4, texel arrays of the wrong
// length, sides of 0 or above kMaxDrawSide), checked by both harnesses
// before any driver call; an empty string when there are none.
std::string describeFault(const FragmentProgram& program, uint32_t width, uint32_t height);

// The byte size of the Vulkan uniform block `program` needs.
uint32_t uniformBlockBytes(const FragmentProgram& program);

} // namespace korvalith::testing::gpu
