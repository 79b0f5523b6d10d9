// The texture pool and the buffer pool: textures are never freed when a
// pass is done with them but go back into 256 buckets keyed by size and
// description, and one-channel requests share four-channel textures.
#pragma once

#include "engine/gpu/gpu_records.h"

#include <cstdint>

namespace korvalith::engine::gpu {

void initTexturePool(TexturePool& pool, GpuBackendRecord& backend);

// Bit 7 of the channel argument: an exclusive lease.
constexpr uint32_t kExclusiveLease = 0x80;

// A lease of `channels & 0x7F` channels of a texture for desc; the
// textures of the `count` leases in avoid are not shared. Null when the
// description is refused (format 0, no channels) or no record, memory or
// device object could be had.
GpuTextureRef* acquireTexture(TexturePool& pool, GpuTextureDesc desc, uint32_t channels,
                              GpuTextureRef* const* avoid, uint32_t count);
// Gives a lease back: its texture returns to its bucket, stays leased by
// others, or (not poolable, Vulkan rules) is destroyed.
void releaseTexture(TexturePool& pool, GpuTextureRef* lease);
// Puts a texture into its bucket, in front of the first texture whose key
// is not lower.
void insertPooledTexture(TexturePool& pool, GpuTexture& texture);
// Destroys every pooled texture no lease uses (trimGpuMemory's part).
void trimPooledTextures(TexturePool& pool);
// Destroys every texture in the buckets, in use or not (context release).
void destroyAllPooledTextures(TexturePool& pool);

// The pool key of a widened description.
uint32_t texturePoolKey(const GpuTextureDesc& desc);
// The usage a request is widened to under the backend's pool rules.
uint8_t widenedUsage(const GpuBackendRecord& backend, const GpuTextureDesc& desc);

// A target covering a whole texture: all channels, level 0, no scissor, no lease.
void initPassTarget(PassTarget& target, GpuBackendRecord& backend, GpuTexture& texture);
// A target drawing into the channels of an existing lease.
void initPassTargetOfLease(PassTarget& target, GpuBackendRecord& backend, GpuTextureRef& lease);

void initGpuBufferPool(GpuBufferPool& pool, GpuBackendRecord& backend);
// A buffer of at least stride x count bytes of the kind's list; null when
// none could be had.
GpuBuffer* acquireGpuBuffer(GpuBufferPool& pool, uint32_t stride, uint32_t count, uint32_t kind);
// Gives a buffer back to its class list; its bytes become pooled.
void releaseGpuBuffer(GpuBufferPool& pool, GpuBuffer& buffer);
void destroyPooledBuffers(GpuBufferPool& pool);
// Size class of a byte count: floor(log2 bytes), plus 1 above 1.5 x 2^d.
uint32_t bufferSizeClass(uint64_t bytes);

} // namespace korvalith::engine::gpu
