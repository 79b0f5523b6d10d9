// Pixels between CPU memory and GL textures. The CPU side of a texture is
// its CPU copy: CPU code writes levels there through mapTextureLevel, and
// they reach GL only through commitStagedTexture or an upload; GPU content
// comes back only through readTexture, from the framebuffer.
#include "engine/gl/gl_api.h" // first: it decides how GL names resolve

#include "engine/gl/gl_formats.h"
#include "engine/gl/gl_textures.h"
#include "engine/gpu/gpu_backend.h"
#include "engine/gpu/gpu_pixels.h"
#include "engine/gpu/gpu_texture_pool.h"

#include <bit>

namespace korvalith::engine::gpu {

using gl::GlTexture;
using gl::glTextureOf;

namespace {

uint32_t channelsOf(uint32_t mask) { return uint32_t(std::popcount(mask & 15u)); }
uint8_t allChannelsOf(GpuPixelFormat format) { return fullChannelMask(channelCountOf(format)); }

uint64_t tightRowOf(const PixelLayout& layout) { return textureRowPitch(layout.format, layout.log2Width); }
uint64_t pitchOf(const PixelLayout& layout) { return layout.rowPitch != 0 ? layout.rowPitch : tightRowOf(layout); }

// A level's pixel format in memory: 8-bit four-channel data goes as
// B, G, R, A unless its layout says the bytes are in another order.
GLenum uploadPixelFormat(const PixelLayout& layout) {
    const gl::GlFormat format = gl::glFormatOf(layout.format);
    if (layout.format == GpuFormat_RGBA8 && layout.channelOrder != ChannelOrder_Unset &&
        layout.channelOrder != ChannelOrder_BGRA)
        return GL_RGBA;
    return format.pixelFormat;
}

// Uploads one level of `texture`, from `pixels` laid out as `layout`, or
// without data (storage only) when pixels is null.
void uploadLevel(GpuBackendRecord& backend, GlTexture& texture, uint32_t level, const uint8_t* pixels,
                 const PixelLayout* layout) {
    const GpuTextureDesc& desc = texture.desc;
    const GLint internal = GLint(gl::glInternalFormatOf(desc.format, (desc.flags & kTextureDescSrgb) != 0));
    if (internal == 0) return; // no GL form
    const PixelLayout levelLayout = gl::cpuLevelLayout(desc, level);
    const PixelLayout& source = pixels != nullptr && layout != nullptr ? *layout : levelLayout;
    const gl::GlFormat sourceFormat = gl::glFormatOf(source.format);
    const GLenum pixelFormat = pixels != nullptr ? uploadPixelFormat(source) : sourceFormat.pixelFormat;
    const GLsizei width = GLsizei(1) << levelLayout.log2Width;
    const GLsizei height = GLsizei(1) << levelLayout.log2Height;
    const GLenum target = gl::glTargetOf(desc);
    gl::bindTexture(*backend.device, target, texture.name);
    if (target == GL_TEXTURE_1D)
        glTexImage1D(target, GLint(level), internal, width, 0, pixelFormat, sourceFormat.pixelType, pixels);
    else if (isBlockFormat(desc.format))
        glCompressedTexImage2D(
            target, GLint(level), GLenum(internal), width, height, 0,
            GLsizei(textureByteSize(desc.format, levelLayout.log2Width, levelLayout.log2Height)), pixels);
    else
        glTexImage2D(target, GLint(level), internal, width, height, 0, pixelFormat, sourceFormat.pixelType, pixels);
}

// The mip levels of a texture GL can make: uncompressed ones.
void generateMips(GpuBackendRecord& backend, GlTexture& texture) {
    if (!isBlockFormat(texture.desc.format)) gl::applySamplerState(backend, texture);
}

// Converts the masked channels of the source into the destination: all
// four at once between four-channel layouts, else channel by channel
// (channel i of the source into channel i of the destination).
void convertChannels(uint8_t* dst, const PixelLayout& dstLayout, uint32_t dstMask, const uint8_t* src,
                     const PixelLayout& srcLayout, uint32_t srcMask) {
    const uint32_t order = gpuBackendTraits().rgba8Order;
    if ((dstMask == 15 && srcMask == 15) || (channelsOf(dstMask) == 1 && channelsOf(srcMask) == 1)) {
        convertPixels(dst, dstLayout, dstMask, src, srcLayout, srcMask, order);
        return;
    }
    for (uint32_t channel = 0; channel < 4; ++channel) {
        const uint32_t bit = 1u << channel;
        if ((srcMask & bit) != 0 && (dstMask & bit) != 0) convertPixels(dst, dstLayout, bit, src, srcLayout, bit, order);
    }
}

// Attaches level 0 of the texture to the device's framebuffer and reads
// it whole in the given format and type. The attachment stays: the next
// pass attaches its own target.
void readLevel0(const GlTexture& texture, GLenum format, GLenum type, uint8_t* pixels) {
    const GpuTextureDesc& desc = texture.desc;
    if (desc.dimension == 1)
        glFramebufferTexture1D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_1D, texture.name, 0);
    else
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture.name, 0);
    glReadPixels(0, 0, GLsizei(1) << desc.log2Width, GLsizei(1) << desc.log2Height, format, type, pixels);
}

// The format a copy for reading into `destination` is made in: its own,
// or its one-channel form, in the nearest format the device can draw into
// and sample.
GpuPixelFormat readableFormat(const GpuBackendRecord& backend, GpuPixelFormat destination, bool oneChannel) {
    const GpuPixelFormat wanted = oneChannel ? singleChannelOf(destination) : destination;
    return nearestSupportedFormat(backend.caps, wanted, GpuUsage_RenderTarget | GpuUsage_Sampled);
}

// A copy of the source's channels that the framebuffer can read as the
// destination wants them; null when none is needed or none could be had.
GpuTextureRef* readableCopy(GpuBackendRecord& backend, GlTexture& texture, uint8_t sourceMask,
                            const PixelLayout& destination, uint8_t destinationMask) {
    const GpuPixelFormat sourceFormat = texture.desc.format;
    const bool channelsDiffer = channelsOf(sourceMask) != channelsOf(destinationMask);
    const GpuPixelFormat readable = readableFormat(backend, destination.format, channelsDiffer);
    const bool typeDiffers = componentTypeOf(sourceFormat) != componentTypeOf(destination.format) &&
                             readable != GpuFormat_None &&
                             componentTypeOf(readable) == componentTypeOf(destination.format);
    const bool attachable = (texture.desc.usage & GpuUsage_RenderTarget) != 0;
    if (attachable && !channelsDiffer && !typeDiffers) return nullptr;
    if (readable == GpuFormat_None) return nullptr;
    GpuTextureDesc desc = texture.desc;
    desc.format = readable;
    desc.usage = GpuUsage_RenderTarget | GpuUsage_Sampled;
    desc.mipCount = 1;
    GpuTextureRef* copy = acquireTexture(*backend.textures, desc, channelsOf(destinationMask), nullptr, 0);
    if (copy == nullptr) return nullptr;
    PassTarget target;
    initPassTargetOfLease(target, backend, *copy);
    drawCopyPass(backend, target, texture, sourceMask, nullptr, nullptr);
    return copy;
}

bool directReadPossible(const GlTexture& texture, uint8_t sourceMask, const PixelLayout& destination,
                        uint8_t destinationMask) {
    const uint32_t order = gpuBackendTraits().rgba8Order;
    // GL hands over the destination format's components in its own order.
    const bool orderAsGlGives =
        resolveChannelOrder(destination.format, destination.channelOrder, order) ==
        resolveChannelOrder(destination.format, gl::glChannelOrderOf(destination.format), order);
    return !isBlockFormat(destination.format) && sourceMask == allChannelsOf(texture.desc.format) &&
           destinationMask == allChannelsOf(destination.format) && pitchOf(destination) == tightRowOf(destination) &&
           destination.log2Width == texture.desc.log2Width && destination.log2Height == texture.desc.log2Height &&
           orderAsGlGives && gl::glFormatOf(destination.format).pixelFormat != 0;
}

// Reads the texture in its own format into a CPU scratch texture and
// converts from there.
void readThroughScratch(GpuBackendRecord& backend, GlTexture& texture, uint8_t sourceMask, uint8_t* destination,
                        const PixelLayout& destinationLayout, uint8_t destinationMask) {
    GpuTextureDesc desc = texture.desc;
    desc.usage = GpuUsage_CpuTexture;
    desc.mipCount = 1;
    GpuTextureRef* scratch =
        acquireTexture(*backend.textures, desc, channelCountOf(desc.format) | kExclusiveLease, nullptr, 0);
    if (scratch == nullptr) return;
    GlTexture& copy = glTextureOf(*scratch->texture);
    const gl::GlFormat format = gl::glFormatOf(desc.format);
    if (copy.cpuCopy != nullptr && format.pixelFormat != 0) {
        readLevel0(texture, format.pixelFormat, format.pixelType, copy.cpuCopy);
        convertChannels(destination, destinationLayout, destinationMask, copy.cpuCopy, gl::cpuLevelLayout(desc, 0),
                        sourceMask);
    }
    releaseTexture(*backend.textures, scratch);
}

} // namespace

uint8_t* mapTextureLevel(GpuTexture& record, GpuBackendRecord&, TextureAccess, PixelLayout* layout, uint32_t level) {
    GlTexture& texture = glTextureOf(record);
    if (texture.cpuCopy == nullptr || level >= textureLevelCount(texture.desc)) return nullptr;
    if (layout != nullptr) *layout = gl::cpuLevelLayout(texture.desc, level);
    return texture.cpuCopy + gl::cpuLevelOffset(texture.desc, level);
}

void endTextureAccess(GpuTexture&, GpuBackendRecord&, uint32_t) {}

GpuTextureRef* commitStagedTexture(GpuBackendRecord& backend, uint8_t usage, GpuTextureRef& staged) {
    GlTexture& source = glTextureOf(*staged.texture);
    GpuTextureDesc desc = source.desc;
    desc.usage = usage & kDeviceMemoryUsage;
    GpuTextureRef* lease =
        acquireTexture(*backend.textures, desc, channelsOf(staged.channelMask) | kExclusiveLease, nullptr, 0);
    if (lease == nullptr) return nullptr;
    GlTexture& texture = glTextureOf(*lease->texture);
    const bool mipmapped = (texture.desc.usage & GpuUsage_Mipmapped) != 0;
    const uint32_t levels = textureLevelCount(source.desc);
    for (uint32_t level = 0; level < levels; ++level) {
        PixelLayout layout{};
        const uint8_t* pixels = mapTextureLevel(source, backend, TextureAccess_Read, &layout, level);
        if (mipmapped && pixels == nullptr) {
            // Nothing to upload: the chain gets its storage, without data.
            for (uint32_t each = 0; each < textureLevelCount(texture.desc); ++each)
                uploadLevel(backend, texture, each, nullptr, nullptr);
            break;
        }
        uploadLevel(backend, texture, level, pixels, pixels != nullptr ? &layout : nullptr);
        endTextureAccess(source, backend, level);
    }
    // The levels above 0 come from level 0, as after every pass.
    if (mipmapped && source.cpuCopy != nullptr) generateMips(backend, texture);
    return lease;
}

void readTexture(GpuBackendRecord& backend, GpuTexture& record, uint8_t sourceMask, uint8_t* destination,
                 const PixelLayout& destinationLayout, uint8_t destinationMask) {
    GlTexture& texture = glTextureOf(record);
    if (texture.name == gl::kNoGlName) {
        // A CPU texture: its copy is the content.
        if (texture.cpuCopy != nullptr)
            convertChannels(destination, destinationLayout, destinationMask, texture.cpuCopy,
                            gl::cpuLevelLayout(texture.desc, 0), sourceMask);
        return;
    }
    GpuTextureRef* copy = readableCopy(backend, texture, sourceMask, destinationLayout, destinationMask);
    GlTexture& source = copy != nullptr ? glTextureOf(*copy->texture) : texture;
    const uint8_t mask = copy != nullptr ? copy->channelMask : sourceMask;
    if (directReadPossible(source, mask, destinationLayout, destinationMask)) {
        const gl::GlFormat format = gl::glFormatOf(destinationLayout.format);
        readLevel0(source, format.pixelFormat, format.pixelType, destination);
    } else {
        readThroughScratch(backend, source, mask, destination, destinationLayout, destinationMask);
    }
    if (copy != nullptr) releaseTexture(*backend.textures, copy);
}

namespace {

// The format, usage and level count an upload's texture gets.
struct UploadChoice {
    GpuPixelFormat format = GpuFormat_None;
    uint8_t usage = 0;
    uint8_t mipCount = 1;
};

UploadChoice chooseUploadFormat(const GpuBackendRecord& backend, uint8_t usage, GpuPixelFormat source,
                                uint32_t maskChannels, bool wholeSource) {
    const GpuPixelFormat wanted = wholeSource ? source : singleChannelOf(source);
    const bool mipsAsked = (usage & GpuUsage_Mipmapped) != 0;
    const uint8_t firstUsage = uint8_t(usage & ~GpuUsage_CpuStaging);
    const GpuPixelFormat first = nearestSupportedFormat(backend.caps, wanted, firstUsage);
    const auto keepsType = [&](GpuPixelFormat format) { return componentTypeOf(format) == componentTypeOf(source); };
    const bool firstFits = first != GpuFormat_None && channelCountOf(first) == maskChannels;
    if (firstFits && (!mipsAsked || keepsType(first))) return {first, firstUsage, 1};

    const uint8_t secondUsage = uint8_t(usage & 0xEB);
    const GpuPixelFormat second = nearestSupportedFormat(backend.caps, wanted, secondUsage);
    const auto isHalf = [](GpuPixelFormat format) { return componentTypeOf(format) == ComponentType_Half; };
    if (firstFits && !(isHalf(first) && !isHalf(second)) && !(keepsType(second) && !keepsType(first)))
        return {first, firstUsage, 1};
    return {second, secondUsage, uint8_t(mipsAsked ? 0 : 1)};
}

} // namespace

GpuTextureRef* uploadImage(GpuBackendRecord& backend, uint8_t usage, uint8_t dimension, const uint8_t* source,
                           const PixelLayout& sourceLayout, uint8_t sourceMask) {
    const GpuPixelFormat sourceFormat = sourceLayout.format;
    const bool block = isBlockFormat(sourceFormat);
    const uint8_t allSource = block ? uint8_t(15) : allChannelsOf(sourceFormat);
    const bool wholeSource = block || (sourceMask & allSource) == allSource;
    const uint32_t maskChannels = block ? channelCountOf(sourceFormat) : channelsOf(sourceMask);
    const UploadChoice choice =
        block ? UploadChoice{sourceFormat, uint8_t(usage & 0xEB & ~GpuUsage_CpuStaging), 1}
              : chooseUploadFormat(backend, usage, sourceFormat, maskChannels, wholeSource);
    if (choice.format == GpuFormat_None) return nullptr;

    GpuTextureDesc desc{};
    desc.log2Width = sourceLayout.log2Width;
    desc.log2Height = sourceLayout.log2Height;
    desc.dimension = dimension;
    desc.format = choice.format;
    desc.usage = choice.usage;
    desc.mipCount = choice.mipCount;
    desc.flags = sourceLayout.srgb != 0 ? kTextureDescSrgb : 0;

    const bool mipsAsked = (usage & GpuUsage_Mipmapped) != 0;
    const bool direct = wholeSource && (block || channelCountOf(choice.format) == channelCountOf(sourceFormat)) &&
                        pitchOf(sourceLayout) == textureRowPitch(choice.format, sourceLayout.log2Width) &&
                        (!mipsAsked || (choice.usage & GpuUsage_Mipmapped) != 0);
    // Blocks are never shared by channel.
    const uint32_t leaseChannels = block ? 1 | kExclusiveLease : maskChannels;
    GpuTextureRef* lease = acquireTexture(*backend.textures, desc, leaseChannels, nullptr, 0);
    if (lease == nullptr) return nullptr;
    GlTexture& texture = glTextureOf(*lease->texture);
    if (direct) {
        uploadLevel(backend, texture, 0, source, &sourceLayout);
    } else {
        GpuTextureDesc scratchDesc = desc;
        scratchDesc.usage = GpuUsage_CpuTexture | GpuUsage_CpuStaging;
        scratchDesc.mipCount = 1;
        GpuTextureRef* scratch = acquireTexture(*backend.textures, scratchDesc,
                                                channelCountOf(choice.format) | kExclusiveLease, nullptr, 0);
        if (scratch == nullptr) {
            releaseTexture(*backend.textures, lease);
            return nullptr;
        }
        GlTexture& copy = glTextureOf(*scratch->texture);
        PixelLayout scratchLayout{};
        uint8_t* level0 = mapTextureLevel(copy, backend, TextureAccess_Write, &scratchLayout, 0);
        if (level0 != nullptr) {
            const uint8_t destinationMask = wholeSource ? allChannelsOf(choice.format) : uint8_t(1);
            convertChannels(level0, scratchLayout, destinationMask, source, sourceLayout, sourceMask);
            uploadLevel(backend, texture, 0, level0, &scratchLayout);
        }
        releaseTexture(*backend.textures, scratch);
    }
    // GL makes the lower levels from level 0 (block formats keep the one).
    if (mipsAsked) generateMips(backend, texture);
    return lease;
}

GpuTextureRef* ensureTextureUsage(GpuBackendRecord& backend, uint8_t usage, GpuTextureRef& lease) {
    GlTexture& texture = glTextureOf(*lease.texture);
    const GpuPixelFormat format = texture.desc.format;
    const bool wholeTexture = lease.channelMask == allChannelsOf(format);
    GpuPixelFormat wanted = wholeTexture && !isBlockFormat(format)
                                ? makeFormat(ComponentType_Unorm16, channelCountOf(format))
                                : GpuPixelFormat(GpuFormat_R16);
    const uint8_t wantedUsage = uint8_t((usage & 0xDE) | GpuUsage_RenderTarget);
    wanted = nearestSupportedFormat(backend.caps, wanted, wantedUsage);
    if (wanted == GpuFormat_None) return nullptr;
    GpuTextureDesc desc = texture.desc;
    desc.format = wanted;
    desc.usage = wantedUsage;
    GpuTextureRef* const avoid[] = {&lease};
    GpuTextureRef* copy = acquireTexture(*backend.textures, desc, channelsOf(lease.channelMask), avoid, 1);
    if (copy == nullptr) return nullptr;
    PassTarget target;
    initPassTargetOfLease(target, backend, *copy);
    drawCopyPass(backend, target, texture, lease.channelMask, nullptr, nullptr);
    return copy;
}

} // namespace korvalith::engine::gpu
