// GL texture objects of the OpenGL engine: the engine's texture record with
// its GL name, its CPU copy and the sampler state last set on the GL
// object, and how a pass binds a texture with a SamplerState.
#pragma once

#include "engine/gl/gl_api.h"
#include "engine/gl/gl_state.h"
#include "engine/gpu/gpu_format.h"
#include "engine/gpu/gpu_records.h"

#include <cstdint>

namespace korvalith::engine::gl {

using gpu::GpuBackendRecord;
using gpu::GpuTexture;
using gpu::PixelLayout;
using gpu::SamplerState;

// The texture parameters last set on a GL texture object; a parameter is
// set again only when a pass asks for a different value.
struct GlSamplerCache {
    uint32_t minFilter;
    uint32_t magFilter;
    uint32_t wrapS;
    uint32_t wrapT;
    uint32_t baseLevel;
    uint32_t maxLevel;
    float border[4];
};

// A texture record of the OpenGL engine: the shared part, then the GL
// object and the CPU copy. Usage 0x01 or 0x02 gives a GL object; 0x08 or
// 0x10 a CPU copy holding every level, which is the only CPU storage of
// this engine.
struct GlTexture : GpuTexture {
    uint32_t name;    // gpu::kNoGlName without a GL object
    uint8_t* cpuCopy; // levels one after the other; null without one
    GlSamplerCache sampler;
};
static_assert(sizeof(GlTexture) == 96, "a record of the GPU record pool of this engine");

inline GlTexture& glTextureOf(GpuTexture& texture) { return static_cast<GlTexture&>(texture); }

inline GLenum glTargetOf(const gpu::GpuTextureDesc& desc) {
    return desc.dimension == 1 ? GL_TEXTURE_1D : GL_TEXTURE_2D;
}

// Levels of the CPU copy lie one after the other, each with the tight row
// pitch of textureRowPitch: with pack and unpack alignment 1 that is how GL
// reads and writes rows too, down to levels one texel wide.
// The CPU copy's layout of a level: level sizes, format, sRGB byte, row
// pitch and this engine's channel order.
PixelLayout cpuLevelLayout(const gpu::GpuTextureDesc& desc, uint32_t level);
// Byte offset of a level in the CPU copy: the sizes of the levels before it.
uint64_t cpuLevelOffset(const gpu::GpuTextureDesc& desc, uint32_t level);

// Sets the sampler state on the texture bound to its target, calling GL
// only for the parameters whose value differs from the texture's cache.
void applySampler(GlTexture& texture, const SamplerState& sampler);
// Binds the texture on a unit (selected through the state cache) and sets
// the sampler state on it.
void bindSampledTexture(GpuDeviceState& device, uint32_t unit, GlTexture& texture, const SamplerState& sampler);
// Binds the texture, gives it the default mip sampler (repeat, linear,
// every level) and regenerates its lower levels from level 0. Runs after a
// pass into a mipmapped texture and after uploads that asked for mips.
void applySamplerState(GpuBackendRecord& backend, GlTexture& texture);

// The sampler of a copy pass given none: clamp to edge, linear, level 0.
extern const SamplerState kDefaultCopySampler;
// The sampler applySamplerState gives: repeat, linear, every level.
extern const SamplerState kDefaultMipSampler;

} // namespace korvalith::engine::gl
