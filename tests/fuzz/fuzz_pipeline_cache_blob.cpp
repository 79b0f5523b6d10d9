// libFuzzer target: the pipeline cache blob a device is given back comes
// from disk, so any bytes may arrive. Each input is checked against one
// adapter; an accepted blob must be exactly its header and the data that
// the header names and hashes, and nothing below the header size is read.
#include "korvalith/render/qvr_services.h"
#include "render/registry/module_lifecycle.h"
#include "render/vulkan/backend_services.h"
#include "render/vulkan/devices/pipeline_cache_blob.h"

#include <xxhash.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace korvalith::render::vulkan;

namespace {

// The seeds are written for this adapter (lavapipe's ids).
VkPhysicalDeviceProperties adapter() {
    VkPhysicalDeviceProperties properties{};
    properties.vendorID = 0x10005;
    properties.deviceID = 0;
    properties.driverVersion = 1;
    return properties;
}

bool loadServices() {
    const IQVRInterfaceRegistry* registry = qvrGetInterfaceRegistry();
    korvalith::render::qvrHasherModuleEntry(registry, QVRModuleReason_Load);
    acquireBackendServices(registry);
    return backendServices().hasher != nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool loaded = loadServices();
    if (!loaded)
        std::abort();
    // A copy of exactly the input's size, so that any read beyond it is
    // caught.
    std::vector<uint8_t> blob(data, data + size);
    const CacheBlobCheck check = checkPipelineCacheBlob(blob.empty() ? nullptr : blob.data(), size, adapter());
    if ((size < QVRPipelineCacheHeaderSize) != (check.verdict == CacheBlobCheck::Absent))
        std::abort();
    if (check.verdict != CacheBlobCheck::Valid)
        return 0;
    QVRPipelineCacheBlob header;
    std::memcpy(&header, blob.data(), sizeof header);
    if (check.data != blob.data() + QVRPipelineCacheHeaderSize || check.dataSize != size - QVRPipelineCacheHeaderSize ||
        header.dataSize != check.dataSize || header.magic != QVRPipelineCacheMagic ||
        header.dataHash != XXH3_64bits(check.data, check.dataSize))
        std::abort();
    return 0;
}
