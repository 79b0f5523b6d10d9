// The extension records chained to buffer and texture descriptions (each
// starts with QVRCreateExtension), and the walk that finds one by type.
// The framework copied and bounded the chain when it was recorded; the walk
// stops after maxChainWalk records anyway.
#pragma once

#include "korvalith/render/qvr_renderer.h"

namespace korvalith::render::vulkan {

enum : uint32_t {
    CreateExtension_InitialData = 0,
    CreateExtension_StridedInitialData = 1,
    CreateExtension_StagedInitialData = 2, // QVRInitialData
    CreateExtension_Interop = 3,
    CreateExtension_HostAccess = 4,
    CreateExtension_DebugName = 5,
};

struct QVRInitialDataExtension {
    QVRCreateExtension header;
    const void* data;
    uint64_t size;
    uint64_t after; // QVRVulkanResourceState
};

// Rows are packed one after another in the upload.
struct QVRStridedInitialDataExtension {
    QVRCreateExtension header;
    const void* data;
    uint32_t offset; // of the first row in data
    uint32_t rowCount;
    uint32_t rowSize;
    int32_t rowStride;
    uint64_t after;
};

struct QVRInteropExtension {
    QVRCreateExtension header;
    uint32_t kind; // 0 a VkBuffer, 1 a VkImage
    uint64_t object;
    uint64_t reserved;
};

struct QVRHostAccessExtension {
    QVRCreateExtension header;
    uint32_t mode; // 0, 1, 2: CPU_ONLY, CPU_TO_GPU, GPU_TO_CPU
    void** mapped[QVRMaxDevices]; // per device slot: where the mapped pointer goes
};

// The name is inline, NUL-terminated unless it fills all 64 bytes.
struct QVRDebugNameExtension {
    QVRCreateExtension header;
    char name[64];
};

static_assert(sizeof(QVRInitialDataExtension) == 40);
static_assert(sizeof(QVRStridedInitialDataExtension) == 48);
static_assert(sizeof(QVRInteropExtension) == 40);
static_assert(sizeof(QVRHostAccessExtension) == 88);
static_assert(sizeof(QVRDebugNameExtension) == 80);

inline constexpr uint32_t maxChainWalk = 64;

inline const QVRCreateExtension* findExtension(const QVRCreateExtension* chain, uint32_t type) {
    uint32_t walked = 0;
    for (const QVRCreateExtension* record = chain; record && walked < maxChainWalk; record = record->next, ++walked)
        if (record->type == type)
            return record;
    return nullptr;
}

template <typename Record>
const Record* findExtension(const QVRCreateExtension* chain, uint32_t type) {
    return reinterpret_cast<const Record*>(findExtension(chain, type));
}

} // namespace korvalith::render::vulkan
