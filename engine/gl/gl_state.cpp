/*
 * Filters GL state changes through the device record: a setter compares the wanted value with the
 * cached one, returns when they match, and otherwise calls GL and stores the new value. Texture
 * binding also depends on the cached active unit, so selectTextureUnit comes before bindTexture.
 * establishKnownState bypasses the comparisons and brings GL and cache back into agreement after
 * other code has touched the context.
 */
#include "engine/gl/gl_state.h"

namespace korvalith::engine::gl {

void setViewport(GpuDeviceState& device, int32_t width, int32_t height) {
    if (device.viewportWidth == width && device.viewportHeight == height) return;
    glViewport(0, 0, width, height);
    device.viewportWidth = width;
    device.viewportHeight = height;
}

void setColorMask(GpuDeviceState& device, uint32_t mask) {
    // Dropping the upper bits first lets 0xFF match a cached 15 instead of causing a redundant
    // call.
    mask &= 15;
    if (device.colorMask == mask) return;
    glColorMask((mask & 1) != 0, (mask & 2) != 0, (mask & 4) != 0, (mask & 8) != 0);
    device.colorMask = mask;
}

void setScissor(GpuDeviceState& device, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
    if (device.scissorEnabled == 0) {
        glEnable(GL_SCISSOR_TEST);
        device.scissorEnabled = 1;
    }
    // The rectangle stays cached while the test is disabled, so re-enabling with the same one
    // needs no glScissor.
    if (device.scissorX0 == x0 && device.scissorY0 == y0 && device.scissorX1 == x1 && device.scissorY1 == y1)
        return;
    // GL takes a size, not a far corner: x0 = 10, x1 = 50 gives width 40.
    glScissor(GLint(x0), GLint(y0), GLsizei(x1 - x0), GLsizei(y1 - y0));
    device.scissorX0 = x0;
    device.scissorY0 = y0;
    device.scissorX1 = x1;
    device.scissorY1 = y1;
}

void disableScissor(GpuDeviceState& device) {
    if (device.scissorEnabled == 0) return;
    glDisable(GL_SCISSOR_TEST);
    device.scissorEnabled = 0;
}

void setBlendEnabled(GpuDeviceState& device, bool enabled) {
    if ((device.blendEnabled != 0) == enabled) return;
    if (enabled)
        glEnable(GL_BLEND);
    else
        glDisable(GL_BLEND);
    device.blendEnabled = enabled ? 1 : 0;
}

void useProgram(GpuDeviceState& device, uint32_t program) {
    if (device.program == program) return;
    glUseProgram(program);
    device.program = program;
}

void bindVertexArray(GpuDeviceState& device, uint32_t vertexArray) {
    if (device.boundVertexArray == vertexArray) return;
    glBindVertexArray(vertexArray);
    device.boundVertexArray = vertexArray;
}

void selectTextureUnit(GpuDeviceState& device, uint32_t unit) {
    // The enum is cached rather than the index, so unit 0 stays distinct from 0, "not yet set".
    const uint32_t unitEnum = GL_TEXTURE0 + unit;
    if (device.activeUnit == unitEnum) return;
    glActiveTexture(unitEnum);
    device.activeUnit = unitEnum;
}

namespace {
void forgetTextureBindings(GpuDeviceState& device) {
    for (uint32_t unit = 0; unit < kCachedTextureUnits; ++unit)
        device.bound2D[unit] = device.bound1D[unit] = kNoGlName;
}
} // namespace

void bindTexture(GpuDeviceState& device, GLenum target, uint32_t name) {
    const uint32_t unit = device.activeUnit - GL_TEXTURE0;
    // With no known unit, or one past the cached range, the bind is issued uncached; this also
    // keeps the index below within the arrays.
    if (device.activeUnit == 0 || unit >= kCachedTextureUnits) {
        glBindTexture(target, name);
        return;
    }
    // Any target other than GL_TEXTURE_1D is tracked as 2D.
    uint32_t& bound = target == GL_TEXTURE_1D ? device.bound1D[unit] : device.bound2D[unit];
    if (bound == name) return;
    glBindTexture(target, name);
    bound = name;
}

void forgetTexture(GpuDeviceState& device, uint32_t name) {
    for (uint32_t unit = 0; unit < kCachedTextureUnits; ++unit) {
        // Otherwise a new texture given the same name would look already bound, and bindTexture
        // would skip it.
        if (device.bound2D[unit] == name) device.bound2D[unit] = kNoGlName;
        if (device.bound1D[unit] == name) device.bound1D[unit] = kNoGlName;
    }
}

void establishKnownState(GpuDeviceState& device) {
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glBindFramebuffer(GL_FRAMEBUFFER, device.framebuffer);
    // No real width matches -1, so the next setViewport reaches GL.
    device.viewportWidth = -1;
    device.viewportHeight = -1;
    device.colorMask = 15;
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    device.scissorEnabled = 0;
    glDisable(GL_SCISSOR_TEST);
    device.scissorX0 = device.scissorY0 = device.scissorX1 = device.scissorY1 = 0;
    device.blendEnabled = 0;
    glDisable(GL_BLEND);
    device.program = kNoGlName;
    device.activeUnit = 0;
    forgetTextureBindings(device);
    glBindVertexArray(device.vertexArray);
    device.boundVertexArray = device.vertexArray;
}

} // namespace korvalith::engine::gl
