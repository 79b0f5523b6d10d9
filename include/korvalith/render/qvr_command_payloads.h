/* The payloads of recorded commands, as a render backend reads them: the
 * command list hands out room of each kind's size (command_list.cpp) and
 * the recording side writes every field. States are u64
 * QVRResourceState masks; a state of 0 asks for no transition. */
#ifndef KORVALITH_RENDER_QVR_COMMAND_PAYLOADS_H
#define KORVALITH_RENDER_QVR_COMMAND_PAYLOADS_H

#include "korvalith/render/qvr_renderer.h"
#include "korvalith/render/qvr_resource_table.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One attachment of a render pass (colour, resolve or depth). The seven
 * words from format to layerCount are the key of the texture view the pass
 * draws through. Flags: bit 0 clear on load (for depth bits 0 or 3), bit 1
 * load, bit 2 store, bits 3-5 the same for stencil, bit 6 colour attachment
 * with a resolve attachment, bit 7 read-only depth. */
typedef struct QVRRenderPassAttachment {
    QVRResourceHandle texture; /* 0: none (a depth record) */
    uint32_t format;           /* QVRPixelFormat; 0: the texture's own */
    uint32_t viewType;         /* VkImageViewType */
    uint32_t swizzle;          /* R, G, B, A at bits 0, 3, 6, 9 */
    uint32_t baseMip;
    uint32_t mipCount;
    uint32_t baseLayer;
    uint32_t layerCount; /* all ones: every layer of the texture */
    uint32_t flags;
    uint8_t clearValue[16]; /* four f32 colour components, or f32 depth and u32 stencil */
    uint64_t before;
    uint64_t after;
} QVRRenderPassAttachment;

enum { QVRMaxColourAttachments = 8 };

/* Kind 19. resolve[i] belongs to colour[i]. */
typedef struct QVRBeginRenderPassPayload {
    uint32_t colourCount;
    uint32_t reserved;
    QVRRenderPassAttachment colour[QVRMaxColourAttachments];
    QVRRenderPassAttachment resolve[QVRMaxColourAttachments];
    QVRRenderPassAttachment depth;
} QVRBeginRenderPassPayload;

/* Kind 10. */
typedef struct QVRCopyBufferPayload {
    QVRResourceHandle source;
    QVRResourceHandle destination;
    uint64_t sourceOffset;
    uint64_t destinationOffset;
    uint64_t sourceBefore;
    uint64_t sourceAfter;
    uint64_t destinationBefore;
    uint64_t destinationAfter;
    uint64_t size;
} QVRCopyBufferPayload;

/* Kind 11: one mip and one layer of each side. */
typedef struct QVRCopyTexturePayload {
    QVRResourceHandle source;
    QVRResourceHandle destination;
    uint64_t sourceBefore;
    uint64_t destinationBefore;
    uint64_t sourceAfter;
    uint64_t destinationAfter;
    int32_t sourceOffset[3];
    int32_t destinationOffset[3];
    uint32_t sourceLayer;
    uint32_t destinationLayer;
    uint32_t sourceMip;
    uint32_t destinationMip;
    uint32_t extent[3];
    uint32_t reserved;
} QVRCopyTexturePayload;

/* Kind 12. Pitches in bytes; 0 means tightly packed. */
typedef struct QVRCopyBufferToTexturePayload {
    QVRResourceHandle buffer;
    QVRResourceHandle texture;
    uint64_t bufferBefore;
    uint64_t textureBefore;
    uint64_t bufferAfter;
    uint64_t textureAfter;
    uint64_t bufferOffset;
    uint32_t rowPitch;
    uint32_t slicePitch;
    uint32_t baseLayer;
    uint32_t layerCount;
    uint32_t mip;
    int32_t offset[3];
    uint32_t extent[3];
    uint32_t reserved;
} QVRCopyBufferToTexturePayload;

/* Kind 13. */
typedef struct QVRCopyTextureToBufferPayload {
    QVRResourceHandle texture;
    QVRResourceHandle buffer;
    uint64_t textureBefore;
    uint64_t bufferBefore;
    uint64_t textureAfter;
    uint64_t bufferAfter;
    uint32_t baseLayer;
    uint32_t layerCount;
    uint32_t mip;
    int32_t offset[3];
    uint32_t extent[3];
    uint32_t reserved;
    uint64_t bufferOffset;
    uint32_t rowPitch;
    uint32_t slicePitch;
} QVRCopyTextureToBufferPayload;

/* Kind 15: the whole source mip into the destination mip. */
typedef struct QVRResolveTexturePayload {
    QVRResourceHandle source;
    uint32_t sourceLayer;
    uint32_t sourceMip;
    uint32_t reserved0;
    uint64_t sourceBefore;
    uint64_t sourceAfter;
    QVRResourceHandle destination;
    uint32_t destinationLayer;
    uint32_t destinationMip;
    uint32_t reserved1;
    uint64_t destinationBefore;
    uint64_t destinationAfter;
} QVRResolveTexturePayload;

/* Kind 16. aspectMask is a VkImageAspectFlags. */
typedef struct QVRClearTexturePayload {
    QVRResourceHandle texture;
    uint32_t baseMip;
    uint32_t mipCount;
    uint32_t baseLayer;
    uint32_t layerCount;
    uint32_t aspectMask;
    uint64_t before;
    uint64_t after;
    uint8_t clearValue[16]; /* four f32 (or u32, i32) colour components, or f32 depth and u32 stencil */
} QVRClearTexturePayload;

/* Kind 17: a global barrier between two states; the rest is not read. */
typedef struct QVRBarrierPayload {
    uint64_t before;
    uint64_t after;
    uint8_t unread[24];
} QVRBarrierPayload;

/* Kind 18. */
typedef struct QVRTransitionTexturePayload {
    QVRResourceHandle texture;
    uint32_t baseMip;
    uint32_t mipCount;
    uint32_t baseLayer;
    uint32_t layerCount;
    uint32_t reserved;
    uint64_t before;
    uint64_t after;
} QVRTransitionTexturePayload;

enum { QVRMaxViewports = 8 };

typedef struct QVRViewport {
    float x;
    float y;
    float width;
    float height;
    float minDepth;
    float maxDepth;
} QVRViewport;

/* Kind 29. */
typedef struct QVRViewportsPayload {
    uint32_t first;
    uint32_t count;
    QVRViewport viewports[QVRMaxViewports];
} QVRViewportsPayload;

typedef struct QVRScissor {
    int32_t x;
    int32_t y;
    uint32_t width;
    uint32_t height;
} QVRScissor;

/* Kind 30. */
typedef struct QVRScissorsPayload {
    uint32_t first;
    uint32_t count;
    QVRScissor scissors[QVRMaxViewports];
} QVRScissorsPayload;

/* Kinds 33 and 34. */
typedef struct QVRSemaphorePayload {
    QVRResourceHandle semaphore;
    uint32_t reserved;
    uint64_t value;
} QVRSemaphorePayload;

/* Kind 31: the swapchain object a device made and the back buffer its
 * acquisition returned. */
typedef struct QVRPresentPayload {
    void* swapchain;
    void* backBuffer;
} QVRPresentPayload;

/* Kinds 26 and 27. */
typedef struct QVRDebugLabelPayload {
    const char* label;
    float colour[4];
} QVRDebugLabelPayload;

/* Kinds 23, 24 and 25: results reach destination when the submission is
 * finished (end and timestamp payloads hold the key alone; a timestamp's
 * key is its destination). */
typedef struct QVRQueryPayload {
    uint64_t key;
    void* destination;
} QVRQueryPayload;

/* The 40-byte region of a buffer readback (QVRBufferReadbackDesc). */
typedef struct QVRBufferReadbackRegion {
    QVRResourceHandle buffer;
    uint32_t reserved;
    uint64_t offset;
    uint64_t size; /* all ones: the rest of the buffer */
    uint64_t before;
    uint64_t after;
} QVRBufferReadbackRegion;

/* What draws, dispatches and traces bind. After their fixed part come the
 * u32 entry count and the u32 count of push-constant bytes the command
 * carries (QVRBindingsHeaderSize), then the entries, then the push-constant
 * bytes. The command list writes both counts; the byte count lies past the
 * payload records below, so assigning a whole record leaves it as it is. */
typedef struct QVRResourceListEntry {
    QVRResourceHandle list;
    QVRResourceHandle dynamicUniformBuffer; /* 0: none */
    uint32_t dynamicOffset;
} QVRResourceListEntry;

/* Kind 1; entryCount at QVRDrawFixedSize, the entries at
 * QVRDrawFixedSize + QVRBindingsHeaderSize. */
typedef struct QVRDrawPayload {
    QVRResourceHandle pipeline;
    uint32_t stateBlock;
    QVRResourceHandle inputAssembly; /* 0: none */
    uint32_t vertexCount;
    uint32_t instanceCount;
    uint32_t firstVertex;
    uint32_t firstInstance;
    uint32_t entryCount;
} QVRDrawPayload;

/* Kind 2; entryCount at QVRDrawIndexedFixedSize. */
typedef struct QVRDrawIndexedPayload {
    QVRResourceHandle pipeline;
    uint32_t stateBlock;
    QVRResourceHandle inputAssembly;
    uint32_t indexCount;
    uint32_t instanceCount;
    uint32_t firstIndex;
    int32_t vertexOffset;
    uint32_t firstInstance;
    uint32_t entryCount;
} QVRDrawIndexedPayload;

/* Kind 3; entryCount at QVRDispatchFixedSize. */
typedef struct QVRDispatchPayload {
    QVRResourceHandle pipeline;
    uint32_t groupCountX;
    uint32_t groupCountY;
    uint32_t groupCountZ;
    uint32_t entryCount;
} QVRDispatchPayload;

/* Kind 21: the buffers captured from binding 0 on, and the stream query
   begun with the capture (null: none). */
enum { QVRMaxTransformFeedbackBuffers = 4 };
typedef struct QVRBeginTransformFeedbackPayload {
    uint32_t bufferCount;
    QVRResourceHandle buffers[QVRMaxTransformFeedbackBuffers];
    uint64_t offsets[QVRMaxTransformFeedbackBuffers];
    uint64_t sizes[QVRMaxTransformFeedbackBuffers];
    const QVRQueryPayload* query;
} QVRBeginTransformFeedbackPayload;

/* Kind 6; entryCount at QVRTraceRaysFixedSize. */
typedef struct QVRTraceRaysPayload {
    QVRResourceHandle pipeline;
    QVRResourceHandle shaderBindingTable;
    uint32_t rayGenerationIndex;
    uint32_t width;
    uint32_t height;
    uint32_t depth;
    uint32_t entryCount;
} QVRTraceRaysPayload;

#ifdef __cplusplus
} /* extern "C" */

#include <cstddef>
#include <cstring>

static_assert(sizeof(QVRRenderPassAttachment) == 72 && offsetof(QVRRenderPassAttachment, clearValue) == 36);
static_assert(offsetof(QVRRenderPassAttachment, before) == 56);
static_assert(sizeof(QVRBeginRenderPassPayload) == 1232 && offsetof(QVRBeginRenderPassPayload, depth) == 1160);
static_assert(sizeof(QVRCopyBufferPayload) == 64 && offsetof(QVRCopyBufferPayload, size) == 56);
static_assert(sizeof(QVRCopyTexturePayload) == 96 && offsetof(QVRCopyTexturePayload, extent) == 80);
static_assert(sizeof(QVRCopyBufferToTexturePayload) == 96 && offsetof(QVRCopyBufferToTexturePayload, extent) == 80);
static_assert(sizeof(QVRCopyTextureToBufferPayload) == 96);
static_assert(offsetof(QVRCopyTextureToBufferPayload, bufferOffset) == 80);
static_assert(sizeof(QVRResolveTexturePayload) == 64 && offsetof(QVRResolveTexturePayload, destination) == 32);
static_assert(sizeof(QVRClearTexturePayload) == 56 && offsetof(QVRClearTexturePayload, clearValue) == 40);
static_assert(sizeof(QVRBarrierPayload) == 40);
static_assert(sizeof(QVRTransitionTexturePayload) == 40 && offsetof(QVRTransitionTexturePayload, before) == 24);
static_assert(sizeof(QVRViewportsPayload) == 8 + 8 * 24);
static_assert(sizeof(QVRScissorsPayload) == 8 + 8 * 16);
static_assert(sizeof(QVRSemaphorePayload) == 16);
static_assert(sizeof(QVRDebugLabelPayload) == 24);
static_assert(sizeof(QVRPresentPayload) == 16);
static_assert(sizeof(QVRQueryPayload) == 16);
static_assert(sizeof(QVRBufferReadbackRegion) == 40);
static_assert(sizeof(QVRResourceListEntry) == 12);
static_assert(offsetof(QVRDrawPayload, entryCount) == QVRDrawFixedSize);
static_assert(offsetof(QVRDrawIndexedPayload, entryCount) == QVRDrawIndexedFixedSize);
static_assert(offsetof(QVRDispatchPayload, entryCount) == QVRDispatchFixedSize);
static_assert(sizeof(QVRDrawPayload) == QVRDrawFixedSize + 4);
static_assert(sizeof(QVRDrawIndexedPayload) == QVRDrawIndexedFixedSize + 4);
static_assert(sizeof(QVRDispatchPayload) == QVRDispatchFixedSize + 4);
static_assert(offsetof(QVRTraceRaysPayload, entryCount) == QVRTraceRaysFixedSize);
static_assert(sizeof(QVRTraceRaysPayload) == QVRTraceRaysFixedSize + 4);
static_assert(sizeof(QVRBeginTransformFeedbackPayload) == 96 && offsetof(QVRBeginTransformFeedbackPayload, offsets) == 24);

/* The push-constant byte count of a draw, dispatch or trace payload, and
 * where its entries begin. */
inline uint32_t qvrPushByteCount(const uint32_t& entryCount) {
    uint32_t count;
    std::memcpy(&count, reinterpret_cast<const uint8_t*>(&entryCount) + 4, 4);
    return count;
}
inline const QVRResourceListEntry* qvrBindingEntries(const uint32_t& entryCount) {
    return reinterpret_cast<const QVRResourceListEntry*>(reinterpret_cast<const uint8_t*>(&entryCount) +
                                                         QVRBindingsHeaderSize);
}
#endif

#endif
