/*
 * Gives a texture record its CPU copy and GL object, takes them away again, and keeps the GL
 * object's sampling parameters in step with what a pass asks for. Creation sets the sampler cache
 * to GL's initial values, and from then on each parameter change goes through that cache. GL
 * applies parameters to whatever is bound, so a texture must be bound before applySampler runs.
 * The level helpers define one packed mip layout, used both to size the CPU copy and to find
 * levels in it.
 */
#include "engine/gl/gl_textures.h"

#include "engine/core/context.h"
#include "engine/gl/gl_formats.h"
#include "engine/gpu/gpu_backend.h"
#include "engine/gpu/gpu_context.h"

#include <algorithm>
#include <cstring>

namespace korvalith::engine::gl {

using namespace gpu;

// Mip mode 2 selects entry 2 * 2 + 1 = 5 of kMinFilters, GL_LINEAR, and pins base and max level to
// 0.
const SamplerState kDefaultCopySampler{0x00, 0x11, 2, 0, {0, 0, 0, 0}};
// Mip mode 0 with linear minification selects entry 1, GL_LINEAR_MIPMAP_NEAREST.
const SamplerState kDefaultMipSampler{SamplerAddress_RepeatU | SamplerAddress_RepeatV, 0x11, 0, kAllSamplerLevels,
                                      {0, 0, 0, 0}};

namespace {

// What GL gives a new texture object.
constexpr GlSamplerCache kNewTextureSampler{GL_NEAREST_MIPMAP_LINEAR, GL_LINEAR, GL_REPEAT, GL_REPEAT, 0, 1000,
                                            {0, 0, 0, 0}};

// Minification filter by mip mode x 2 + linear minification.
constexpr GLenum kMinFilters[6] = {GL_NEAREST_MIPMAP_NEAREST, GL_LINEAR_MIPMAP_NEAREST, GL_NEAREST_MIPMAP_LINEAR,
                                   GL_LINEAR_MIPMAP_LINEAR,   GL_NEAREST,              GL_LINEAR};

// The clamp keeps the unsigned subtraction from wrapping once a side is down to one texel: an 8x2
// texture (log2 3 and 1) at level 2 gives 1 and 0, so 2x1.
uint32_t levelSide(uint32_t log2Side, uint32_t level) { return log2Side - std::min(level, log2Side); }

// The offset one past the last level is the sum of all level sizes, hence the size of the whole
// copy.
uint64_t cpuCopyBytes(const GpuTextureDesc& desc) { return cpuLevelOffset(desc, textureLevelCount(desc)); }

// Storage without data for the levels a render target is drawn into: the
// whole chain of a mipmapped texture, else level 0.
void allocateTargetStorage(GpuDeviceState& device, const GlTexture& texture) {
    const GpuTextureDesc& desc = texture.desc;
    const GlFormat format = glFormatOf(desc.format);
    if (format.internalFormat == 0) return; // no GL form: the texture stays without storage
    const GLint internal = GLint(glInternalFormatOf(desc.format, (desc.flags & kTextureDescSrgb) != 0));
    const GLenum target = glTargetOf(desc);
    bindTexture(device, target, texture.name);
    const uint32_t levels = (desc.usage & GpuUsage_Mipmapped) != 0 ? textureLevelCount(desc) : 1;
    for (uint32_t level = 0; level < levels; ++level) {
        const GLsizei width = GLsizei(1) << levelSide(desc.log2Width, level);
        const GLsizei height = GLsizei(1) << levelSide(desc.log2Height, level);
        if (target == GL_TEXTURE_1D)
            glTexImage1D(target, GLint(level), internal, width, 0, format.pixelFormat, format.pixelType, nullptr);
        else if (isBlockFormat(desc.format))
            glCompressedTexImage2D(target, GLint(level), GLenum(internal), width, height, 0,
                                   GLsizei(textureByteSize(desc.format, levelSide(desc.log2Width, level),
                                                           levelSide(desc.log2Height, level))),
                                   nullptr);
        else
            glTexImage2D(target, GLint(level), internal, width, height, 0, format.pixelFormat, format.pixelType,
                         nullptr);
    }
}

// `cached` must belong to the texture bound to `target`; otherwise it records a value that object
// never received, and later calls skip the needed change.
void setParameter(GLenum target, GLenum name, uint32_t value, uint32_t& cached) {
    if (cached == value) return;
    glTexParameteri(target, name, GLint(value));
    cached = value;
}

// Repeat wins over border, and is chosen per axis, while the border flag covers both axes.
GLenum wrapOf(uint8_t addressFlags, uint8_t repeatBit) {
    if ((addressFlags & repeatBit) != 0) return GL_REPEAT;
    return (addressFlags & SamplerAddress_Border) != 0 ? GL_CLAMP_TO_BORDER : GL_CLAMP_TO_EDGE;
}

} // namespace

// Level 0 gives 0 and level 2 gives the sizes of levels 0 and 1 added; `level` may equal the level
// count, which cpuCopyBytes relies on.
uint64_t cpuLevelOffset(const GpuTextureDesc& desc, uint32_t level) {
    uint64_t offset = 0;
    for (uint32_t i = 0; i < level; ++i)
        offset += textureByteSize(desc.format, levelSide(desc.log2Width, i), levelSide(desc.log2Height, i));
    return offset;
}

PixelLayout cpuLevelLayout(const GpuTextureDesc& desc, uint32_t level) {
    PixelLayout layout{};
    layout.log2Width = uint8_t(levelSide(desc.log2Width, level));
    layout.log2Height = uint8_t(levelSide(desc.log2Height, level));
    layout.format = desc.format;
    // Holds the masked flag bit itself, so test it against zero.
    layout.srgb = desc.flags & kTextureDescSrgb;
    layout.rowPitch = textureRowPitch(desc.format, layout.log2Width);
    layout.channelOrder = glChannelOrderOf(desc.format);
    return layout;
}

void applySampler(GlTexture& texture, const SamplerState& sampler) {
    const GLenum target = glTargetOf(texture.desc);
    GlSamplerCache& cache = texture.sampler;
    // The clamp keeps the kMinFilters index at 5 or below.
    const uint32_t mipMode = std::min<uint32_t>(sampler.mipMode, 2);
    // Any non-zero high nibble means linear here, while magnification is linear just for a low
    // nibble of exactly 1.
    const uint32_t linearMin = (sampler.filters >> 4) != 0 ? 1 : 0;
    setParameter(target, GL_TEXTURE_MIN_FILTER, kMinFilters[mipMode * 2 + linearMin], cache.minFilter);
    setParameter(target, GL_TEXTURE_MAG_FILTER, (sampler.filters & 0xF) == 1 ? GL_LINEAR : GL_NEAREST,
                 cache.magFilter);
    setParameter(target, GL_TEXTURE_WRAP_S, wrapOf(sampler.addressFlags, SamplerAddress_RepeatU), cache.wrapS);
    // Without the border flag the colour has no effect, so neither GL nor the cache is touched and
    // the two still agree.
    if ((sampler.addressFlags & SamplerAddress_Border) != 0 &&
        std::memcmp(cache.border, sampler.border, sizeof(cache.border)) != 0) {
        glTexParameterfv(target, GL_TEXTURE_BORDER_COLOR, sampler.border);
        std::memcpy(cache.border, sampler.border, sizeof(cache.border));
    }
    uint32_t base = sampler.level;
    uint32_t max = sampler.level;
    // Mode 2 samples without mips and overrides sampler.level; otherwise a specific level sets
    // base and max alike, so level 3 gives the range 3 to 3.
    if (mipMode == 2) {
        base = max = 0;
    } else if (sampler.level == kAllSamplerLevels) {
        base = 0;
        // This is GL's initial max level, so a new texture needs no call for it.
        max = 1000;
    }
    setParameter(target, GL_TEXTURE_BASE_LEVEL, base, cache.baseLevel);
    setParameter(target, GL_TEXTURE_MAX_LEVEL, max, cache.maxLevel);
    // A 1D texture has no T axis.
    if (target == GL_TEXTURE_2D)
        setParameter(target, GL_TEXTURE_WRAP_T, wrapOf(sampler.addressFlags, SamplerAddress_RepeatV), cache.wrapT);
}

void bindSampledTexture(GpuDeviceState& device, uint32_t unit, GlTexture& texture, const SamplerState& sampler) {
    // The unit comes first because binding and parameter calls act on the active unit.
    selectTextureUnit(device, unit);
    bindTexture(device, glTargetOf(texture.desc), texture.name);
    applySampler(texture, sampler);
}

void applySamplerState(GpuBackendRecord& backend, GlTexture& texture) {
    const GLenum target = glTargetOf(texture.desc);
    bindTexture(*backend.device, target, texture.name);
    // Must precede generation: GL fills the levels between base and max level, so a range of 0 to
    // 0 left by an earlier sampler would produce none.
    applySampler(texture, kDefaultMipSampler);
    glGenerateMipmap(target);
}

} // namespace korvalith::engine::gl

namespace korvalith::engine::gpu {

using gl::GlTexture;

bool createTextureObject(GpuTexture& record, GpuBackendRecord& backend, GpuTextureDesc desc) {
    GlTexture& texture = gl::glTextureOf(record);
    texture.desc = desc;
    texture.name = gl::kNoGlName;
    texture.cpuCopy = nullptr;
    texture.sampler = gl::kNewTextureSampler;
    if ((desc.usage & (GpuUsage_CpuTexture | GpuUsage_CpuStaging)) != 0) {
        // Allocated before the GL name, so a failure returns with neither resource held.
        texture.cpuCopy = static_cast<uint8_t*>(hostMalloc(*backend.context->context, gl::cpuCopyBytes(desc), 64));
        if (texture.cpuCopy == nullptr) return false;
    }
    // A texture that is sampled but not a render target gets just a name here; its storage comes
    // with an upload.
    if ((desc.usage & (GpuUsage_RenderTarget | GpuUsage_Sampled)) != 0) glGenTextures(1, &texture.name);
    if ((desc.usage & GpuUsage_RenderTarget) != 0) gl::allocateTargetStorage(*backend.device, texture);
    return true;
}

void destroyTextureObject(GpuTexture& record, GpuBackendRecord& backend) {
    GlTexture& texture = gl::glTextureOf(record);
    if (texture.name != gl::kNoGlName) {
        // GL may hand out a deleted name again, so the device state has to drop it before a new
        // texture can carry the same number.
        gl::forgetTexture(*backend.device, texture.name);
        glDeleteTextures(1, &texture.name);
    }
    // Resetting the name and the pointer lets a repeated call find nothing to free.
    texture.name = gl::kNoGlName;
    if (texture.cpuCopy != nullptr) hostFree(*backend.context->context, texture.cpuCopy);
    texture.cpuCopy = nullptr;
}

} // namespace korvalith::engine::gpu
