/* The Vulkan render backend's tables: IQVRRenderBackend (the framework's
 * view of any backend), IQVRVulkanBackendUtils (Vulkan objects in and out),
 * IQVRMoltenVKUtils, and the records they take. Vulkan handles appear as
 * opaque words so that a client needs no Vulkan header. */
#ifndef KORVALITH_RENDER_QVR_VULKAN_BACKEND_H
#define KORVALITH_RENDER_QVR_VULKAN_BACKEND_H

#include "korvalith/render/qvr_renderer.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { QVRMaxAdapters = 8 };

/* One per enumerated adapter; queue counts are capped at 16. */
typedef struct QVRAdapterDesc {
    const char* deviceName;
    uint32_t vendorID;
    uint32_t deviceID;
    uint32_t driverVersion;
    uint32_t graphicsQueueCount;
    uint32_t computeQueueCount;
    uint32_t transferQueueCount;
} QVRAdapterDesc;

/* One per requested device. The pipeline-cache data is a
 * QVRPipelineCacheBlob (or null). */
typedef struct QVRDeviceDesc {
    uint32_t adapterIndex;
    uint64_t pipelineCacheSize;
    const void* pipelineCacheData;
    uint32_t graphicsQueueCount;
    uint32_t computeQueueCount;
    uint32_t transferQueueCount;
} QVRDeviceDesc;

/* getAdapterInfo's "what". */
enum {
    QVRAdapterInfo_Capabilities = 0, /* writes the 44-byte capability record */
    QVRAdapterInfo_TimestampPeriod = 1, /* writes a float */
};

typedef struct IQVRRenderBackend {
    const char* (*getName)(void);
    void (*setValidationEnabled)(uint32_t enable);
    void (*enumerateAdapters)(uint32_t* count, QVRAdapterDesc* descs);
    int32_t (*getAdapterInfo)(uint32_t adapterIndex, uint32_t what, void* out);
    void (*createDevices)(uint32_t count, const QVRDeviceDesc* descs, QVRDevice** devices);
    void (*destroyDevices)(uint32_t count, QVRDevice** devices);
} IQVRRenderBackend;

/* Vulkan objects a caller owns (createDeviceFromVulkan) or a device's own
 * (getVulkanHandles). A null queue: that queue kind is absent. */
typedef struct QVRVulkanHandles {
    void* vkGetInstanceProcAddr; /* PFN_vkGetInstanceProcAddr, may be null */
    uint32_t apiVersion;
    void* instance;
    void* physicalDevice;
    void* device;
    uint64_t reserved; /* written 0, never read */
    void* graphicsQueue;
    void* computeQueue;
    void* transferQueue;
    uint64_t pipelineCache; /* VkPipelineCache, may be 0 */
} QVRVulkanHandles;

typedef struct QVRVulkanBufferRef {
    uint64_t buffer; /* VkBuffer */
    uint64_t offset;
} QVRVulkanBufferRef;

typedef struct IQVRVulkanBackendUtils {
    void (*createDeviceFromVulkan)(const QVRVulkanHandles* handles, QVRDevice** out);
    void (*getVulkanHandles)(QVRDevice* device, QVRVulkanHandles* out);
    void (*getVkBuffer)(QVRDevice* device, QVRResourceHandle buffer, QVRVulkanBufferRef* out);
    void (*getVkImage)(QVRDevice* device, QVRResourceHandle texture, uint64_t* out);
} IQVRVulkanBackendUtils;

typedef struct IQVRMoltenVKUtils {
    void (*getMoltenVKConfiguration)(uint32_t* out);
} IQVRMoltenVKUtils;

/* A device's pipeline cache as written for a client and accepted back at
 * device creation: this header, then the driver's cache data. */
enum { QVRPipelineCacheMagic = 0x44642204u, QVRPipelineCacheHeaderSize = 32 };

typedef struct QVRPipelineCacheBlob {
    uint32_t magic;
    uint32_t vendorID;
    uint32_t deviceID;
    uint32_t driverVersion;
    uint64_t dataSize; /* of the driver's data that follows */
    uint64_t dataHash; /* IQVRHasher's hashBuffer64 of that data */
} QVRPipelineCacheBlob;

/* What getPipelineCache writes; the blob comes from the caller's allocator
 * and belongs to the caller. */
typedef struct QVRPipelineCacheData {
    uint32_t vendorID;
    uint32_t deviceID;
    uint32_t driverVersion;
    uint64_t blobSize;
    void* blob;
} QVRPipelineCacheData;

/* Interface ids of QVRDevice's queryDeviceInterface (the renderer's is
 * QVR_DEVICE_RENDERER_INTERFACE_ID). */
#define QVR_VULKAN_CAPABILITIES_ID 0xf3b00206438e0da0ull
#define QVR_VULKAN_MEMORY_STATISTICS_ID 0x2002d177dd28494bull
#define QVR_VULKAN_DEFRAGMENTATION_ID 0xbb86b6e430ed62b3ull

/* The module entry of the Vulkan backend. */
void qvrVulkanBackendModuleEntry(const IQVRInterfaceRegistry* registry, QVRModuleReason reason);

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(QVRAdapterDesc) == 32);
static_assert(sizeof(QVRDeviceDesc) == 40 && offsetof(QVRDeviceDesc, graphicsQueueCount) == 24);
static_assert(sizeof(IQVRRenderBackend) == QVRInterfaceSize_IQVRRenderBackend);
static_assert(sizeof(QVRVulkanHandles) == 80 && offsetof(QVRVulkanHandles, graphicsQueue) == 48);
static_assert(sizeof(IQVRVulkanBackendUtils) == QVRInterfaceSize_IQVRVulkanBackendUtils);
static_assert(sizeof(IQVRMoltenVKUtils) == QVRInterfaceSize_IQVRMoltenVKUtils);
static_assert(sizeof(QVRPipelineCacheBlob) == QVRPipelineCacheHeaderSize);
static_assert(sizeof(QVRPipelineCacheData) == 32 && offsetof(QVRPipelineCacheData, blob) == 24);
#endif

#endif
