/*
 * Moves a node's pixels out to the host's cache and back, so that its texture can be given up
 * without losing the result. Eviction reads the texture into a temporary host buffer, stores that
 * under the node's number and keeps a small descriptor of the layout. Restoring uses the
 * descriptor to size a new buffer, fetches the pixels and uploads them into a new lease. Lease and
 * descriptor replace each other: a successful call consumes the one it was given.
 */
#include "engine/gpu/gpu_eviction.h"

#include "engine/gpu/gpu_backend.h"
#include "engine/gpu/gpu_memory.h"
#include "engine/gpu/gpu_texture_pool.h"

namespace korvalith::engine::gpu {

namespace {

constexpr uint64_t kPixelAlignment = 16;

// Row pitch times height: 256 x 128 texels of 4 bytes have a pitch of 1024, and 1024 << 7 is
// 131072 bytes.
uint64_t pixelBytesOf(const PixelLayout& layout) { return layout.rowPitch << layout.log2Height; }

// What the host gets of a lease: its texture's format when the lease
// covers every channel, else the one-channel format of the same type.
EvictedResult describeLease(const GpuTextureRef& lease) {
    const GpuTexture& texture = *lease.texture;
    const GpuTextureDesc& desc = texture.desc;
    // A mipCount of 0 counts as mipmapped too, since textureLevelCount takes it as the full chain.
    const bool mipmapped = desc.mipCount != 1 || (desc.usage & GpuUsage_Mipmapped) != 0;
    const bool whole = lease.channelMask == fullChannelMask(channelCountOf(desc.format));
    EvictedResult descriptor{};
    descriptor.usage = mipmapped ? 0x46 : 0x42;
    descriptor.layout.log2Width = desc.log2Width;
    descriptor.layout.log2Height = desc.log2Height;
    descriptor.layout.format = whole ? desc.format : singleChannelOf(desc.format);
    descriptor.layout.rowPitch = textureRowPitch(descriptor.layout.format, desc.log2Width);
    return descriptor;
}

} // namespace

EvictedResult* evictImage(GpuContext& gpu, GpuTextureRef& lease, uint32_t node, KorvalithHandle_& handle) {
    KorvalithContext_& context = *gpu.context;
    if (!hasCacheEvict(context)) return nullptr;
    auto* descriptor = static_cast<EvictedResult*>(allocGpuRecord(gpu.backend));
    if (descriptor == nullptr) return nullptr;
    *descriptor = describeLease(lease);
    const PixelLayout& layout = descriptor->layout;
    const uint64_t bytes = pixelBytesOf(layout);
    auto* pixels = static_cast<uint8_t*>(hostMalloc(context, bytes, kPixelAlignment));
    if (pixels == nullptr) {
        freeGpuRecord(gpu.backend, descriptor);
        return nullptr;
    }
    readTexture(gpu.backend, *lease.texture, lease.channelMask, pixels, layout,
                fullChannelMask(channelCountOf(layout.format)));
    // The buffer is freed right after this call, so the host must be finished with the pixels when
    // it returns.
    cacheEvict(context, &handle, KorvalithCacheOp_Store, node, pixels, bytes);
    hostFree(context, pixels);
    // Released last, so every earlier null return leaves the caller's lease usable.
    releaseTexture(gpu.textures, &lease);
    return descriptor;
}

GpuTextureRef* restoreImage(GpuContext& gpu, EvictedResult& descriptor, uint32_t node, KorvalithHandle_& handle) {
    KorvalithContext_& context = *gpu.context;
    // Copied because the descriptor's record is freed next; the caller's reference is dead
    // afterwards, even when null is returned.
    const EvictedResult held = descriptor;
    freeGpuRecord(gpu.backend, &descriptor);
    const uint64_t bytes = pixelBytesOf(held.layout);
    auto* pixels = static_cast<uint8_t*>(hostMalloc(context, bytes, kPixelAlignment));
    if (pixels == nullptr) {
        cacheEvict(context, &handle, KorvalithCacheOp_Remove, node, nullptr, 0);
        return nullptr;
    }
    // Fetch and removal happen in one call, so if the upload then yields no lease, the host no
    // longer has the pixels either.
    cacheEvict(context, &handle, KorvalithCacheOp_Fetch | KorvalithCacheOp_Remove, node, pixels, bytes);
    GpuTextureRef* lease = uploadImage(gpu.backend, held.usage, 2, pixels, held.layout,
                                       fullChannelMask(channelCountOf(held.layout.format)));
    hostFree(context, pixels);
    return lease;
}

void trimGpuMemory(GpuContext& gpu) {
    trimPooledTextures(gpu.textures);
    destroyPooledBuffers(gpu.buffers);
}

} // namespace korvalith::engine::gpu
