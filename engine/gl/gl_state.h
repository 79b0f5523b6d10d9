// The OpenGL engine's device state: a cache of the GL state every pass
// changes, so that a pass issues only the calls whose values differ from
// the last known state. The cache is true only while no other code changes
// GL state on the context; restoring the device state re-establishes it.
// Used on the thread on which the GLX context is current, nothing locked.
#pragma once

#include "engine/gl/gl_api.h"
#include "engine/gpu/gpu_records.h"

#include <cstdint>

namespace korvalith::engine::gl {

// A GL object name that names nothing (GL never hands out 0xFFFFFFFF).
constexpr uint32_t kNoGlName = 0xFFFFFFFF;
// Texture units whose bindings the cache remembers.
constexpr uint32_t kCachedTextureUnits = 32;

} // namespace korvalith::engine::gl

namespace korvalith::engine::gpu {

struct GpuDeviceState {
    GpuBackendRecord* link = nullptr;
    uint32_t maxLog2Size = 0;
    uint32_t framebuffer = gl::kNoGlName; // used for every pass and every read-back
    int32_t viewportWidth = -1;       // -1: not yet set
    int32_t viewportHeight = -1;
    uint32_t colorMask = 15;          // bit 0 red ... bit 3 alpha
    uint32_t scissorEnabled = 0;
    uint32_t scissorX0 = 0, scissorY0 = 0, scissorX1 = 0, scissorY1 = 0; // x1, y1 exclusive
    uint32_t blendEnabled = 0;
    uint32_t program = gl::kNoGlName;     // kNoGlName: not yet set
    uint32_t activeUnit = 0;          // GL_TEXTURE0 + unit; 0: not yet set
    uint32_t vertexArray = gl::kNoGlName;
    uint32_t boundVertexArray = gl::kNoGlName;
    // Texture units a draw may use: GL_MAX_TEXTURE_IMAGE_UNITS, at most the
    // units the cache remembers.
    uint32_t textureUnits = 1;
    // The texture bound to each unit's 2D and 1D target; kNoGlName: unknown.
    uint32_t bound2D[gl::kCachedTextureUnits];
    uint32_t bound1D[gl::kCachedTextureUnits];
};

// True once the first set-up made the device's GL objects: a context
// without a device never made them and must not touch GL at release.
inline bool deviceStateReady(const GpuDeviceState& device) { return device.framebuffer != gl::kNoGlName; }

} // namespace korvalith::engine::gpu

namespace korvalith::engine::gl {

using gpu::GpuDeviceState;

void setViewport(GpuDeviceState& device, int32_t width, int32_t height);
// Channels written by draws and clears: bit i = channel i.
void setColorMask(GpuDeviceState& device, uint32_t mask);
// Draws and clears limited to [x0, x1) x [y0, y1), or not limited.
void setScissor(GpuDeviceState& device, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1);
void disableScissor(GpuDeviceState& device);
void setBlendEnabled(GpuDeviceState& device, bool enabled);
void useProgram(GpuDeviceState& device, uint32_t program);
void bindVertexArray(GpuDeviceState& device, uint32_t vertexArray);
// Makes texture unit `unit` (0, 1, ...) the active one.
void selectTextureUnit(GpuDeviceState& device, uint32_t unit);
// Binds a texture to a target (GL_TEXTURE_1D or GL_TEXTURE_2D) of the
// active unit. Every texture binding of the engine goes through here.
void bindTexture(GpuDeviceState& device, GLenum target, uint32_t name);
// A texture name is being deleted (and may be handed out again by GL):
// the cache no longer says it is bound anywhere.
void forgetTexture(GpuDeviceState& device, uint32_t name);

// The state a pass may count on: alignment 1 both ways, the device's
// framebuffer and vertex array bound, all channels written, no scissor, no
// blending, and nothing cached about program, viewport or texture unit.
void establishKnownState(GpuDeviceState& device);

} // namespace korvalith::engine::gl
