// Moving node results between the device and the host's cache, and giving
// pooled memory back.
#pragma once

#include "engine/gpu/gpu_context.h"

#include <cstdint>

namespace korvalith::engine::gpu {

// Hands the lease's pixels to the host cache and releases the lease; the
// descriptor of what the host holds, or null (nothing changed) when there
// is no cache callback or no record or memory for the pixels.
EvictedResult* evictImage(GpuContext& gpu, GpuTextureRef& lease, uint32_t node, KorvalithHandle_& handle);
// Takes the pixels back from the host cache into a new lease and frees the
// descriptor; null when that cannot be done (the host then drops its copy).
GpuTextureRef* restoreImage(GpuContext& gpu, EvictedResult& descriptor, uint32_t node, KorvalithHandle_& handle);
// Destroys every pooled texture no lease uses and every pooled buffer.
void trimGpuMemory(GpuContext& gpu);

} // namespace korvalith::engine::gpu
