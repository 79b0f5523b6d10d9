// Textures of the Vulkan device layer: framework textures for device
// usage, CPU storage for CPU textures (upload allocations for staging
// textures), mappings through upload allocations and readbacks, and the
// transfers of the GPU layer (read, upload, commit).
#include "engine/core/context.h"
#include "engine/gpu/gpu_context.h"
#include "engine/gpu/gpu_pixels.h"
#include "engine/gpu/gpu_texture_pool.h"
#include "korvalith/render/qvr_pixel_format.h"
#include "engine/vk/device_state.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace korvalith::engine::gpu {

namespace {

// Bits above the low four are ignored, so a mask of 5 (channels 0 and 2) counts as 2. An empty
// mask gives 0, which uploadImage refuses.
uint32_t channelsOf(uint32_t mask) { return uint32_t(std::popcount(mask & 15u)); }
// Mask of the channels a format has, from its channel count. Callers replace it with 15 for block
// formats, which move whole.
uint8_t allChannelsOf(GpuPixelFormat format) { return fullChannelMask(channelCountOf(format)); }

// The host context whose hostMalloc and hostFree serve this layer. Memory taken through it must go
// back through it, unlike staging memory, which belongs to the resource context.
KorvalithContext_& hostContextOf(GpuBackendRecord& backend) { return *backend.context->context; }

// The framework pixel format of a texture of this code.
uint32_t frameworkFormat(GpuDeviceState& device, GpuPixelFormat format, bool srgb) {
    // The format is looked up by name in the loaded framework. The sRGB flag changes the result
    // for RGBA8 and BC1 to BC3; the other formats ignore it.
    const char* name = nullptr;
    switch (format) {
    case GpuFormat_R8: name = "R8_UNORM"; break;
    case GpuFormat_RGBA8: name = srgb ? "R8G8B8A8_SRGB" : "R8G8B8A8_UNORM"; break;
    case GpuFormat_R16: name = "R16_UNORM"; break;
    case GpuFormat_RG16: name = "R16G16_UNORM"; break;
    case GpuFormat_RGBA16: name = "R16G16B16A16_UNORM"; break;
    case GpuFormat_R16F: name = "R16_SFLOAT"; break;
    case GpuFormat_RG16F: name = "R16G16_SFLOAT"; break;
    case GpuFormat_RGBA16F: name = "R16G16B16A16_SFLOAT"; break;
    case GpuFormat_R32F: name = "R32_SFLOAT"; break;
    case GpuFormat_RG32F: name = "R32G32_SFLOAT"; break;
    case GpuFormat_RGBA32F: name = "R32G32B32A32_SFLOAT"; break;
    case GpuFormat_BC1: name = srgb ? "DXBC1_RGB_SRGB" : "DXBC1_RGB_UNORM"; break;
    case GpuFormat_BC2:
    case GpuFormat_BC2Alt: name = srgb ? "DXBC2_SRGB" : "DXBC2_UNORM"; break;
    case GpuFormat_BC3:
    case GpuFormat_BC3Alt: name = srgb ? "DXBC3_SRGB" : "DXBC3_UNORM"; break;
    case GpuFormat_BC4: name = "DXBC4_UNORM"; break;
    case GpuFormat_BC5: name = "DXBC5_UNORM"; break;
    default: return 0; // UNDEFINED
    }
    void* table = nullptr;
    // table starts null, so a missing helper interface gives 0, the same answer as an unknown
    // format, and createTextureObject then refuses the texture.
    device.registry->acquireInterface("IQVRPixelFormatHelpers", QVRInterfaceSize_IQVRPixelFormatHelpers, &table);
    const auto* helpers = static_cast<const IQVRPixelFormatHelpers*>(table);
    return helpers && helpers->formatFromName ? helpers->formatFromName(name) : 0;
}

// The layout of a level as the layer's CPU code sees it.
PixelLayout levelLayout(const GpuTextureDesc& desc, uint32_t level) {
    PixelLayout layout{};
    // Each level halves a side until it reaches one texel. A 256 by 16 texture (log2 8 and 4) at
    // level 6 has log2 2 and 0, so 4 by 1 texels. The test before the subtraction keeps a small
    // side from wrapping round.
    layout.log2Width = uint8_t(desc.log2Width > level ? desc.log2Width - level : 0);
    layout.log2Height = uint8_t(desc.log2Height > level ? desc.log2Height - level : 0);
    layout.format = desc.format;
    layout.srgb = (desc.flags & kTextureDescSrgb) ? 1 : 0;
    // The pitch comes from the level's own width, not from level 0. mapTextureLevel hands this
    // layout to writers and uploadLevel uses it again for the upload, so both must keep deriving
    // it here.
    layout.rowPitch = textureRowPitch(desc.format, layout.log2Width);
    layout.channelOrder = ChannelOrder_RGBA;
    return layout;
}

uint64_t levelBytes(const PixelLayout& layout) {
    return textureByteSize(layout.format, layout.log2Width, layout.log2Height);
}

uint32_t levelCountOf(const GpuTextureDesc& desc) {
    // The cap keeps every level that passes a check against this count inside levelStates, which
    // has kTextureLevels entries.
    return std::min<uint32_t>(textureLevelCount(desc), kTextureLevels);
}

// Converts the masked channels of the source into the destination: all
// four at once between four-channel layouts, else channel by channel.
void convertChannels(uint8_t* dst, const PixelLayout& dstLayout, uint32_t dstMask, const uint8_t* src,
                     const PixelLayout& srcLayout, uint32_t srcMask) {
    const uint32_t order = gpuBackendTraits().rgba8Order;
    // Two single-channel masks may name different channels: source mask 4 into destination mask 1
    // moves the third channel into the first. The loop below could not do that, since it pairs
    // equal bits. Block data cannot be split by channel and goes through in one call.
    if ((dstMask == 15 && srcMask == 15) || (channelsOf(dstMask) == 1 && channelsOf(srcMask) == 1) ||
        isBlockFormat(srcLayout.format)) {
        convertPixels(dst, dstLayout, dstMask, src, srcLayout, srcMask, order);
        return;
    }
    for (uint32_t channel = 0; channel < 4; ++channel) {
        const uint32_t bit = 1u << channel;
        // A channel in just one of the masks is skipped here. With source mask 7 and destination
        // mask 15, channels 0 to 2 are converted and no call is made for channel 3.
        if ((srcMask & bit) && (dstMask & bit))
            convertPixels(dst, dstLayout, bit, src, srcLayout, bit, order);
    }
}

// What a readback's completion converts into.
struct ReadbackTarget {
    uint8_t* destination;
    PixelLayout destinationLayout;
    uint8_t destinationMask;
    PixelLayout sourceLayout; // row pitch taken from the result
    uint8_t sourceMask;
    // Set by the callback after a full conversion. It stays false when the result has no data or
    // is too small.
    bool delivered;
};

// On the framework's completion thread; the render loop waits for idle
// before it reads the destination.
void completeReadback(void* userData, const void* result32, uint32_t*) {
    auto& target = *static_cast<ReadbackTarget*>(userData);
    QVRReadbackResult result;
    std::memcpy(&result, result32, sizeof result);
    // Returning early leaves delivered false, which is how readLevel learns of the failure.
    if (!result.data)
        return;
    PixelLayout source = target.sourceLayout;
    const uint64_t rowBytes = textureRowPitch(source.format, source.log2Width);
    // Block formats store one row of blocks for four rows of texels: a height of 64 gives 16 rows.
    // For heights of 1 and 2 the division gives 0, so the count is raised to 1.
    const uint64_t rows = isBlockFormat(source.format) ? std::max<uint64_t>(1, (uint64_t{1} << source.log2Height) / 4)
                                                       : uint64_t{1} << source.log2Height;
    // The last row need not be padded to the full pitch. With 16 bytes per row, a pitch of 256 and
    // 4 rows, 256 * 3 + 16 = 784 bytes are enough. A smaller result is refused before the
    // conversion could read past its end.
    if (result.rowPitch < rowBytes || result.size < result.rowPitch * (rows - 1) + rowBytes)
        return;
    // The framework chooses the pitch of the readback, so the one computed by levelLayout is
    // replaced before converting.
    source.rowPitch = result.rowPitch;
    convertChannels(target.destination, target.destinationLayout, target.destinationMask,
                    static_cast<const uint8_t*>(result.data), source, target.sourceMask);
    target.delivered = true;
}

// Reads one level of a device texture into the target; returns once the
// readback was delivered (or failed).
bool readLevel(GpuDeviceState& device, DeviceTexture& texture, uint32_t level, ReadbackTarget& target) {
    // A CPU texture has no handle and is read from its storage by the callers instead. The level
    // check also guards the index into levelStates.
    if (!texture.handle || level >= levelCountOf(texture.desc))
        return false;
    // Vulkan allows no image copies inside a render pass. Closing one can also submit the frame,
    // so the command list is taken from the device after this call.
    endRenderPass(device);
    const PixelLayout layout = levelLayout(texture.desc, level);
    // A reference, so that the state after the transfer is written back to the record and the next
    // transition of this level starts from the right one.
    uint64_t& state = texture.levelStates[level];
    // The region starts at the origin and covers the whole level with a depth of 1. The last three
    // entries are the state before, the state after, and the callback with its target.
    const QVRTextureReadbackDesc desc{texture.handle,
                                      0,
                                      0,
                                      0,
                                      1u << layout.log2Width,
                                      1u << layout.log2Height,
                                      1,
                                      0,
                                      level,
                                      state,
                                      DeviceState_Sampled,
                                      {completeReadback, &target}};
    target.delivered = false;
    device.commands->readbackTexture(device.commands->userData, nextKey(device), &desc);
    state = DeviceState_Sampled;
    // Submits the recorded readback and waits until the callback has run. Without the wait, target
    // could go out of scope while the completion thread still writes to it. Each call therefore
    // stalls the render loop.
    waitDeviceIdle(device);
    return target.delivered;
}

// Records an upload of a level from an upload allocation; the level is
// sampled afterwards.
void uploadLevel(GpuDeviceState& device, DeviceTexture& texture, uint32_t level, QVRStagingAllocation* staging) {
    endRenderPass(device);
    const PixelLayout layout = levelLayout(texture.desc, level);
    uint64_t& state = texture.levelStates[level];
    // uploadTexture records the command and returns its payload for the caller to fill in, so the
    // fields are set after the call.
    if (auto* update = static_cast<QVRTextureUpdate*>(
            device.commands->uploadTexture(device.commands->userData, nextKey(device)))) {
        *update = QVRTextureUpdate{};
        update->texture = texture.handle;
        update->width = 1u << layout.log2Width;
        update->height = 1u << layout.log2Height;
        update->depth = 1;
        update->mip = level;
        update->stateBefore = state;
        update->stateAfter = DeviceState_Sampled;
        // Size and row length come from the same layout the writer of the staging memory was
        // given, so the copy reads the rows where they were written.
        update->size = levelBytes(layout);
        update->staging = staging;
        update->rowLength = uint32_t(layout.rowPitch);
    }
    state = DeviceState_Sampled;
}

// A copy of the texture's channels in a format the destination can be
// converted from; null when none is needed or none could be had.
GpuTextureRef* readableCopy(GpuBackendRecord& backend, DeviceTexture& texture, uint8_t sourceMask,
                            const PixelLayout& destination, uint8_t destinationMask) {
    // The copy is made by drawing from the texture, so the texture must be sampled. Block formats
    // on either side are left to a direct readback.
    if (!(texture.desc.usage & GpuUsage_Sampled) || isBlockFormat(texture.desc.format) ||
        isBlockFormat(destination.format))
        return nullptr;
    // Compares how many channels the masks hold, not which ones. Reading four channels into a
    // one-channel mask asks for a copy; reading channel 2 into channel 0 does not, as
    // convertChannels handles that.
    const bool channelsDiffer = channelsOf(sourceMask) != channelsOf(destinationMask);
    // The copy holds as many channels as the destination takes: one, or
    // the destination format's own.
    const GpuPixelFormat wanted =
        channelsOf(destinationMask) == 1 ? singleChannelOf(destination.format) : destination.format;
    const GpuPixelFormat readable =
        nearestSupportedFormat(backend.caps, wanted, GpuUsage_RenderTarget | GpuUsage_Sampled);
    // A copy for the component type pays only if the supported format has the destination's type.
    // Reading RGBA16F into RGBA8 makes one when RGBA8 can be a render target, but not when the
    // nearest supported format is of a third type.
    const bool typeDiffers = componentTypeOf(texture.desc.format) != componentTypeOf(destination.format) &&
                             readable != GpuFormat_None &&
                             componentTypeOf(readable) == componentTypeOf(destination.format);
    if ((!channelsDiffer && !typeDiffers) || readable == GpuFormat_None)
        return nullptr;
    GpuTextureDesc desc = texture.desc;
    desc.format = readable;
    desc.usage = GpuUsage_RenderTarget | GpuUsage_Sampled;
    // The copy has one level and none of the source's flags, as readTexture reads level 0 alone.
    desc.mipCount = 1;
    desc.flags = 0;
    // The caller owns this lease and must return it to the pool, as readTexture does after the
    // readback.
    GpuTextureRef* copy = acquireTexture(*backend.textures, desc, channelsOf(destinationMask), nullptr, 0);
    if (!copy)
        return nullptr;
    PassTarget target;
    initPassTargetOfLease(target, backend, *copy);
    drawCopyPass(backend, target, texture, sourceMask, nullptr, nullptr);
    return copy;
}

} // namespace

bool createTextureObject(GpuTexture& record, GpuBackendRecord& backend, GpuTextureDesc desc) {
    DeviceTexture& texture = deviceTexture(record);
    GpuDeviceState& device = *backend.device;
    // Reset before the early returns, so that destroyTextureObject finds nothing to release when
    // creation stops here.
    texture.handle = 0;
    texture.mapMode = 0;
    texture.storage = nullptr;
    texture.staging = nullptr;
    // A new texture has undefined content in every level. The states are kept per level because
    // uploads, readbacks and passes move one level at a time.
    std::fill(std::begin(texture.levelStates), std::end(texture.levelStates), uint64_t{DeviceState_Initial});
    if (!device.renderer)
        return false;
    // Without render-target or sampled usage the texture lives in CPU memory and handle stays 0.
    // The other functions tell the two kinds apart by that handle.
    if (!(desc.usage & (GpuUsage_RenderTarget | GpuUsage_Sampled))) {
        const uint64_t bytes = textureByteSize(desc);
        if (desc.usage == GpuUsage_CpuStaging) {
            // Kept until committed or destroyed: released by hand.
            void* host = device.resources->allocateStaging(device.resources->userData, bytes, 1, &texture.staging);
            texture.storage = static_cast<uint8_t*>(host);
        } else {
            // Plain CPU memory from the host allocator. staging stays null, which tells
            // destroyTextureObject to use hostFree for storage.
            texture.storage = static_cast<uint8_t*>(hostMalloc(hostContextOf(backend), bytes, 64));
        }
        return texture.storage != nullptr;
    }
    const uint32_t format = frameworkFormat(device, desc.format, (desc.flags & kTextureDescSrgb) != 0);
    if (!format)
        return false;
    // The two usages choose the framework usage value below: 1 for sampled alone, 4 for render
    // target alone, 5 for both.
    const bool target = desc.usage & GpuUsage_RenderTarget;
    const bool sampled = desc.usage & GpuUsage_Sampled;
    const QVRTextureDesc frameworkDesc{desc.dimension == 1 ? 0u : uint32_t(QVRTextureDimension_2D),
                                       1u << desc.log2Width,
                                       1u << desc.log2Height,
                                       1,
                                       1,
                                       levelCountOf(desc),
                                       0,
                                       1,
                                       format,
                                       target ? (sampled ? 5u : 4u) : 1u,
                                       nullptr};
    device.resources->createTexture(device.resources->userData, &frameworkDesc, &texture.handle);
    return texture.handle != 0;
}

void destroyTextureObject(GpuTexture& record, GpuBackendRecord& backend) {
    DeviceTexture& texture = deviceTexture(record);
    GpuDeviceState& device = *backend.device;
    // Who owns storage depends on the kind of texture. On a device texture it is host memory of an
    // open read mapping, while staging belongs to an open write mapping, so each is released
    // separately.
    if (texture.handle) {
        if (device.resources)
            device.resources->destroyTexture(device.resources->userData, texture.handle);
        if (texture.staging && device.resources)
            device.resources->releaseStagingAllocation(device.resources->userData, texture.staging);
        if (texture.mapMode == TextureAccess_Read && texture.storage)
            hostFree(hostContextOf(backend), texture.storage);
    } else if (texture.staging) {
        if (device.resources)
            device.resources->releaseStagingAllocation(device.resources->userData, texture.staging);
    } else if (texture.storage) {
        hostFree(hostContextOf(backend), texture.storage);
    }
    // Clearing the fields makes a second call do nothing.
    texture.handle = 0;
    texture.staging = nullptr;
    texture.storage = nullptr;
    texture.mapMode = 0;
}

uint8_t* mapTextureLevel(GpuTexture& record, GpuBackendRecord& backend, TextureAccess mode, PixelLayout* layout,
                         uint32_t level) {
    DeviceTexture& texture = deviceTexture(record);
    GpuDeviceState& device = *backend.device;
    if (level >= levelCountOf(texture.desc))
        return nullptr;
    const PixelLayout mapped = levelLayout(texture.desc, level);
    // CPU textures return their own storage, which has level 0 alone. No mapping is opened, so
    // mapMode stays 0 and endTextureAccess returns at once.
    if (!texture.handle) {
        if (level != 0 || !texture.storage)
            return nullptr;
        if (layout)
            *layout = mapped;
        return texture.storage;
    }
    // One mapping at a time per texture.
    if (texture.mapMode || !device.renderer)
        return nullptr;
    // The size of the whole texture, whichever level is mapped.
    const uint64_t bytes = textureByteSize(texture.desc);
    uint8_t* pixels = nullptr;
    // A write mapping does not read the current content back. endTextureAccess uploads the whole
    // level, so the writer must fill all of it.
    if (mode == TextureAccess_Write) {
        pixels = static_cast<uint8_t*>(
            device.resources->allocateStaging(device.resources->userData, bytes, 1, &texture.staging));
    } else {
        pixels = static_cast<uint8_t*>(hostMalloc(hostContextOf(backend), bytes, 64));
        if (pixels) {
            // Source and destination share one layout and one mask, so the conversion keeps the
            // format and just brings the rows to the pitch the caller is given.
            ReadbackTarget target{pixels, mapped, allChannelsOf(mapped.format), mapped, allChannelsOf(mapped.format),
                                  false};
            if (isBlockFormat(mapped.format))
                target.destinationMask = target.sourceMask = 15;
            readLevel(device, texture, level, target);
        }
        texture.storage = pixels;
    }
    if (!pixels)
        return nullptr;
    // Set after the allocation is known to have worked, so a failed call does not leave the
    // texture marked as mapped.
    texture.mapMode = mode;
    if (layout)
        *layout = mapped;
    return pixels;
}

void endTextureAccess(GpuTexture& record, GpuBackendRecord& backend, uint32_t level) {
    DeviceTexture& texture = deviceTexture(record);
    GpuDeviceState& device = *backend.device;
    // Also makes the call harmless for CPU textures and for textures with no open mapping.
    if (!texture.handle || !texture.mapMode)
        return;
    // The record does not store which level was mapped, so the caller must pass the same level to
    // both calls. With a level out of range nothing is uploaded, and the allocation is released by
    // the next branch.
    if (texture.mapMode == TextureAccess_Write && texture.staging && level < levelCountOf(texture.desc)) {
        uploadLevel(device, texture, level, texture.staging);
        device.resources->releaseStagingAllocation(device.resources->userData, texture.staging);
    } else if (texture.staging) {
        device.resources->releaseStagingAllocation(device.resources->userData, texture.staging);
    }
    // A read mapping holds a host copy that is dropped here; changes made to it do not reach the
    // texture.
    if (texture.mapMode == TextureAccess_Read && texture.storage)
        hostFree(hostContextOf(backend), texture.storage);
    texture.staging = nullptr;
    texture.storage = nullptr;
    texture.mapMode = 0;
}

GpuTextureRef* commitStagedTexture(GpuBackendRecord& backend, uint8_t usage, GpuTextureRef& staged) {
    DeviceTexture& source = deviceTexture(*staged.texture);
    GpuDeviceState& device = *backend.device;
    // A staged texture that was already committed to a device texture has lost its staging
    // allocation, so committing it again returns null.
    if (!device.renderer || !source.staging)
        return nullptr;
    GpuTextureDesc desc = source.desc;
    // Keeps just the device-memory usages, so the new texture is not itself made as a staging
    // texture.
    desc.usage = usage & kDeviceMemoryUsage;
    // The lease asks for as many channels as the staged mask holds and is exclusive, as the upload
    // overwrites all of level 0.
    GpuTextureRef* lease =
        acquireTexture(*backend.textures, desc, channelsOf(staged.channelMask) | kExclusiveLease, nullptr, 0);
    if (!lease)
        return nullptr;
    DeviceTexture& texture = deviceTexture(*lease->texture);
    if (!texture.handle) {
        // A CPU texture: the pixels are copied.
        const PixelLayout layout = levelLayout(source.desc, 0);
        // On this path the source keeps its staging memory, which is released when its record is
        // destroyed.
        if (texture.storage)
            std::memcpy(texture.storage, source.storage, levelBytes(layout));
        return lease;
    }
    // The staging allocation goes with the upload and is released after it.
    uploadLevel(device, texture, 0, source.staging);
    device.resources->releaseStagingAllocation(device.resources->userData, source.staging);
    // The allocation has been given up, so the record forgets it; otherwise destroyTextureObject
    // would release it twice. storage pointed into it and goes too, so the staged texture can no
    // longer be mapped.
    source.staging = nullptr;
    source.storage = nullptr;
    // The upload filled level 0 alone. The smaller levels are drawn from it, so this must follow
    // uploadLevel.
    if (texture.desc.usage & GpuUsage_Mipmapped)
        generateMipsGpu(backend, texture, 15);
    return lease;
}

void readTexture(GpuBackendRecord& backend, GpuTexture& record, uint8_t sourceMask, uint8_t* destination,
                 const PixelLayout& destinationLayout, uint8_t destinationMask) {
    DeviceTexture& texture = deviceTexture(record);
    GpuDeviceState& device = *backend.device;
    // CPU textures are converted directly from storage, with no readback and no wait.
    if (!texture.handle) {
        if (texture.storage)
            convertChannels(destination, destinationLayout, destinationMask, texture.storage,
                            levelLayout(texture.desc, 0), sourceMask);
        return;
    }
    if (!device.renderer)
        return;
    // A null copy is normal: the texture is then read directly and convertChannels does the whole
    // conversion on the CPU.
    GpuTextureRef* copy = readableCopy(backend, texture, sourceMask, destinationLayout, destinationMask);
    DeviceTexture& source = copy ? deviceTexture(*copy->texture) : texture;
    // The copy's channels lie where its lease put them, so the lease's mask replaces the one that
    // described the original texture.
    const uint8_t mask = copy ? copy->channelMask : sourceMask;
    ReadbackTarget target{destination, destinationLayout, destinationMask, levelLayout(source.desc, 0), mask, false};
    readLevel(device, source, 0, target);
    // readLevel has waited for the device by now, so the copy is no longer being read when it
    // returns to the pool.
    if (copy)
        releaseTexture(*backend.textures, copy);
}

GpuTextureRef* uploadImage(GpuBackendRecord& backend, uint8_t usage, uint8_t dimension, const uint8_t* source,
                           const PixelLayout& sourceLayout, uint8_t sourceMask) {
    const GpuPixelFormat sourceFormat = sourceLayout.format;
    const bool block = isBlockFormat(sourceFormat);
    const uint8_t allSource = block ? uint8_t(15) : allChannelsOf(sourceFormat);
    // The mask covers every channel of the source. Mask 15 of RGBA8 keeps a four-channel format,
    // while mask 4 asks for the single-channel format of the same kind.
    const bool wholeSource = block || (sourceMask & allSource) == allSource;
    // Block data counts as one channel here, because it is leased exclusively and not divided by
    // channels.
    const uint32_t maskChannels = block ? 1 : channelsOf(sourceMask);
    // Without the staging bit the pixels go through a mapping of the new texture, and the lease
    // returned is not a staging texture.
    const uint8_t deviceUsage = uint8_t(usage & ~GpuUsage_CpuStaging);
    const GpuPixelFormat format =
        block ? sourceFormat
              : nearestSupportedFormat(backend.caps, wholeSource ? sourceFormat : singleChannelOf(sourceFormat),
                                       uint8_t(deviceUsage & (GpuUsage_RenderTarget | GpuUsage_Sampled |
                                                              GpuUsage_Mipmapped | GpuUsage_Exact)));
    if (format == GpuFormat_None || maskChannels == 0)
        return nullptr;
    GpuTextureDesc desc{};
    desc.log2Width = sourceLayout.log2Width;
    desc.log2Height = sourceLayout.log2Height;
    desc.dimension = dimension;
    desc.format = format;
    // Mips are made by drawing into the levels, and Vulkan cannot render into block-compressed
    // formats, so both usages are removed. This also skips generateMipsGpu below.
    desc.usage = block ? uint8_t(deviceUsage & ~(GpuUsage_Mipmapped | GpuUsage_RenderTarget)) : deviceUsage;
    desc.mipCount = (desc.usage & GpuUsage_Mipmapped) ? 0 : 1;
    desc.flags = sourceLayout.srgb ? kTextureDescSrgb : 0;
    GpuTextureRef* lease =
        acquireTexture(*backend.textures, desc, block ? 1 | kExclusiveLease : maskChannels, nullptr, 0);
    if (!lease)
        return nullptr;
    GpuTexture& texture = *lease->texture;
    PixelLayout levelLayout0{};
    // Works for both kinds of texture: a device texture gives staging memory that endTextureAccess
    // uploads, a CPU texture its own storage, for which endTextureAccess does nothing.
    uint8_t* level0 = mapTextureLevel(texture, backend, TextureAccess_Write, &levelLayout0, 0);
    if (level0) {
        // The mask follows the chosen format, not the source's. One channel picked from a wider
        // source goes to the one channel of fullChannelMask(1).
        const uint8_t destinationMask =
            block ? uint8_t(15) : wholeSource ? allChannelsOf(format) : fullChannelMask(1);
        convertChannels(level0, levelLayout0, destinationMask, source, sourceLayout, block ? 15 : sourceMask);
        endTextureAccess(texture, backend, 0);
    }
    if (texture.desc.usage & GpuUsage_Mipmapped)
        generateMipsGpu(backend, texture, 15);
    return lease;
}

// The lease comes back as it is, whatever usage is asked for. No new lease is made, so the caller
// must not release the result in addition to the original.
GpuTextureRef* ensureTextureUsage(GpuBackendRecord&, uint8_t, GpuTextureRef& lease) { return &lease; }

bool createBufferObject(GpuBuffer& record, GpuBackendRecord& backend, uint32_t capacity, uint32_t) {
    DeviceBuffer& buffer = deviceBuffer(record);
    GpuDeviceState& device = *backend.device;
    // As with textures, the fields are cleared before the early return, so that
    // destroyBufferObject finds no handle or staging allocation to release.
    buffer.handle = 0;
    buffer.state = 0;
    buffer.staging = nullptr;
    buffer.mapped = nullptr;
    // 0 marks an assembly as not made; each is made when the buffer is first bound under that
    // input layout.
    for (uint32_t& assembly : buffer.inputAssemblies)
        assembly = 0;
    if (!device.renderer || !capacity)
        return false;
    // Vertex data (0x20), written by uploads.
    const QVRBufferDesc desc{{0x20}, capacity, nullptr};
    device.resources->createBuffer(device.resources->userData, &desc, &buffer.handle);
    // Matches the state a new buffer is in, so the first transition starts from it.
    buffer.state = uint32_t(DeviceState_CopyDest);
    return buffer.handle != 0;
}

void destroyBufferObject(GpuBuffer& record, GpuBackendRecord& backend) {
    DeviceBuffer& buffer = deviceBuffer(record);
    GpuDeviceState& device = *backend.device;
    // Without a resource context there is nothing to hand the objects back to, so just the fields
    // are cleared.
    if (device.resources) {
        // The assemblies refer to the buffer, so they are released before it is destroyed.
        releaseInputAssemblies(device, buffer);
        if (buffer.handle)
            device.resources->destroyBuffer(device.resources->userData, buffer.handle);
        if (buffer.staging)
            device.resources->releaseStagingAllocation(device.resources->userData, buffer.staging);
    }
    buffer.handle = 0;
    buffer.staging = nullptr;
    buffer.mapped = nullptr;
}

} // namespace korvalith::engine::gpu
