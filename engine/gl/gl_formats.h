// How each GpuPixelFormat exists in OpenGL: the internal format a texture
// of it is created with, and the pixel format and type its pixels travel
// in between GL and memory. Eight-bit four-channel pixels travel as
// B, G, R, A, which is why this engine keeps them in that order in memory.
#pragma once

#include "engine/gl/gl_api.h"
#include "engine/gpu/gpu_format.h"

#include <cstdint>

namespace korvalith::engine::gl {

struct GlFormat {
    GLenum internalFormat;     // 0: the format has no GL form
    GLenum srgbInternalFormat; // with the description's sRGB flag
    GLenum pixelFormat;
    GLenum pixelType;
};

// The GL form of a format; all zero for a code without one.
GlFormat glFormatOf(gpu::GpuPixelFormat format);
GLenum glInternalFormatOf(gpu::GpuPixelFormat format, bool srgb);

// The channel order this engine gives a layout of the format: B, G, R, A
// for 8-bit four-channel and the four-channel block formats, R, G, B, A for
// the other four-channel formats, none (natural order) otherwise.
uint32_t glChannelOrderOf(gpu::GpuPixelFormat format);

} // namespace korvalith::engine::gl
