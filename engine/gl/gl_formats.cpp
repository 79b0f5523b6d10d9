/*
 * Maps pixel format codes to the GL enums used for storage and transfer, and to a channel order in
 * memory. The table in glFormatOf is the single source for the enums, and glInternalFormatOf picks
 * one of its two internal formats. glChannelOrderOf decides separately, so a change to a
 * four-channel row's pixel format must be matched there by hand.
 */
#include "engine/gl/gl_formats.h"

namespace korvalith::engine::gl {

using namespace gpu;

GlFormat glFormatOf(GpuPixelFormat format) {
    switch (format) {
    case GpuFormat_R8: return {GL_R8, GL_R8, GL_RED, GL_UNSIGNED_BYTE};
    case GpuFormat_RGBA8: return {GL_RGBA8, GL_SRGB8_ALPHA8, GL_BGRA, GL_UNSIGNED_BYTE};
    case GpuFormat_R16: return {GL_R16, GL_R16, GL_RED, GL_UNSIGNED_SHORT};
    case GpuFormat_RG16: return {GL_RG16, GL_RG16, GL_RG, GL_UNSIGNED_SHORT};
    case GpuFormat_RGBA16: return {GL_RGBA16, GL_RGBA16, GL_RGBA, GL_UNSIGNED_SHORT};
    case GpuFormat_R16F: return {GL_R16F, GL_R16F, GL_RED, GL_HALF_FLOAT};
    case GpuFormat_RG16F: return {GL_RG16F, GL_RG16F, GL_RG, GL_HALF_FLOAT};
    case GpuFormat_RGBA16F: return {GL_RGBA16F, GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT};
    case GpuFormat_R32F: return {GL_R32F, GL_R32F, GL_RED, GL_FLOAT};
    case GpuFormat_RG32F: return {GL_RG32F, GL_RG32F, GL_RG, GL_FLOAT};
    case GpuFormat_RGBA32F: return {GL_RGBA32F, GL_RGBA32F, GL_RGBA, GL_FLOAT};
    // The RGB form of DXT1 has no alpha, so sampling gives alpha 1 even for blocks encoded with
    // transparent texels.
    case GpuFormat_BC1:
        return {GL_COMPRESSED_RGB_S3TC_DXT1_EXT, GL_COMPRESSED_SRGB_S3TC_DXT1_EXT, GL_RGBA, GL_UNSIGNED_BYTE};
    case GpuFormat_BC2:
    case GpuFormat_BC2Alt:
        return {GL_COMPRESSED_RGBA_S3TC_DXT3_EXT, GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT3_EXT, GL_RGBA,
                GL_UNSIGNED_BYTE};
    case GpuFormat_BC3:
    case GpuFormat_BC3Alt:
        return {GL_COMPRESSED_RGBA_S3TC_DXT5_EXT, GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5_EXT, GL_RGBA,
                GL_UNSIGNED_BYTE};
    case GpuFormat_BC4: return {GL_COMPRESSED_RED_RGTC1, GL_COMPRESSED_RED_RGTC1, GL_RED, GL_UNSIGNED_BYTE};
    case GpuFormat_BC5: return {GL_COMPRESSED_RG_RGTC2, GL_COMPRESSED_RG_RGTC2, GL_RG, GL_UNSIGNED_BYTE};
    default: return {0, 0, 0, 0};
    }
}

// Formats without an sRGB twin repeat their linear format in the table, so the flag changes
// nothing for them: RGBA16F gives GL_RGBA16F either way.
GLenum glInternalFormatOf(GpuPixelFormat format, bool srgb) {
    const GlFormat gl = glFormatOf(format);
    return srgb ? gl.srgbInternalFormat : gl.internalFormat;
}

uint32_t glChannelOrderOf(GpuPixelFormat format) {
    switch (format) {
    // These must be picked out before the block format test below, which would leave them Unset.
    case GpuFormat_BC2:
    case GpuFormat_BC2Alt:
    case GpuFormat_BC3:
    case GpuFormat_BC3Alt: return ChannelOrder_BGRA;
    default: break;
    }
    if (isBlockFormat(format) || channelCountOf(format) != 4) return ChannelOrder_Unset;
    // Agrees with the table's transfer formats: RGBA8 uses GL_BGRA, while RGBA16 and the float
    // formats use GL_RGBA.
    return componentTypeOf(format) == ComponentType_Unorm8 ? ChannelOrder_BGRA : ChannelOrder_RGBA;
}

} // namespace korvalith::engine::gl
