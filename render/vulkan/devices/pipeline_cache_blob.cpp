/*
 * Ties the driver's pipeline cache data to one adapter and driver version. One function builds the
 * header from the adapter's properties and a hash of the data; the other compares each header
 * field with the adapter and the bytes at hand before it gives out the data.
 */
#include "render/vulkan/devices/pipeline_cache_blob.h"

#include "render/vulkan/backend_services.h"

#include <cstring>

namespace korvalith::render::vulkan {
namespace {

uint64_t hashData(const void* data, uint64_t size) { return backendServices().hasher->hashBuffer64(data, size); }

} // namespace

CacheBlobCheck checkPipelineCacheBlob(const void* blob, uint64_t size, const VkPhysicalDeviceProperties& adapter) {
    if (!blob || size < QVRPipelineCacheHeaderSize)
        return {CacheBlobCheck::Absent, nullptr, 0};
    QVRPipelineCacheBlob header;
    std::memcpy(&header, blob, sizeof header);
    // The hash is compared last, once the stored size has matched the bytes present, so hashing
    // stays inside the blob: for 1032 bytes the 32-byte header must say 1000.
    const uint8_t* data = static_cast<const uint8_t*>(blob) + QVRPipelineCacheHeaderSize;
    // The stored size is compared without adding to it, so that no stored
    // value can wrap the sum.
    const bool valid = header.magic == QVRPipelineCacheMagic && header.vendorID == adapter.vendorID &&
                       header.deviceID == adapter.deviceID && header.driverVersion == adapter.driverVersion &&
                       header.dataSize == size - QVRPipelineCacheHeaderSize &&
                       header.dataHash == hashData(data, header.dataSize);
    if (!valid)
        return {CacheBlobCheck::Invalid, nullptr, 0};
    // The data pointer leads into the caller's blob; nothing is copied.
    return {CacheBlobCheck::Valid, data, header.dataSize};
}

QVRPipelineCacheBlob pipelineCacheHeader(const VkPhysicalDeviceProperties& adapter, const void* data,
                                         uint64_t dataSize) {
    return {QVRPipelineCacheMagic, adapter.vendorID, adapter.deviceID, adapter.driverVersion, dataSize,
            hashData(data, dataSize)};
}

} // namespace korvalith::render::vulkan
