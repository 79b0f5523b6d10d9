// The pipeline cache blob a device writes for a client and accepts back:
// a 32-byte header naming the driver, then the driver's cache data.
#pragma once

#include "korvalith/render/qvr_vulkan_backend.h"

#include <volk.h>

#include <cstdint>

namespace korvalith::render::vulkan {

struct CacheBlobCheck {
    enum Verdict { Absent, Invalid, Valid } verdict;
    // For a valid blob, the driver data behind the header.
    const uint8_t* data;
    uint64_t dataSize;
};

// Absent: below the header size (ignored without a message). Invalid: any
// field disagrees with the adapter or the hash of the data.
CacheBlobCheck checkPipelineCacheBlob(const void* blob, uint64_t size, const VkPhysicalDeviceProperties& adapter);

QVRPipelineCacheBlob pipelineCacheHeader(const VkPhysicalDeviceProperties& adapter, const void* data,
                                         uint64_t dataSize);

} // namespace korvalith::render::vulkan
