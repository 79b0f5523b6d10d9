/* The renderer core: resource contexts, command lists, the command sorter,
 * readback, the device registry and submissions, and every record layout the
 * renderer shares with a render backend. A backend includes this header
 * unchanged; records are little-endian with natural alignment. */
#ifndef KORVALITH_RENDER_QVR_RENDERER_H
#define KORVALITH_RENDER_QVR_RENDERER_H

#include "korvalith/render/qvr_extension.h"
#include "korvalith/render/qvr_memory.h"
#include "korvalith/render/qvr_resource_table.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fixes the records through which rendering work reaches a device backend and results come back.
   Resource contexts gather creations, updates and destructions in block lists by kind, while
   command lists gather sortable commands in chunks; submit takes both, and a device receives them
   in executeSubmission. Readbacks travel the other way: a command list hands out a handle, the
   device completes it, and the result is fetched and disposed of per device. Most tables carry a
   userData that must be passed back as the first argument. Device slots run from 0 to 7, matching
   the eight device bits of a target word. */
enum { QVRMaxDevices = 8 };

/* ---- Staging memory (filled by a backend) ---------------------------- */

/* Opaque: a host-visible buffer range of the backend. */
typedef struct QVRStagingAllocation QVRStagingAllocation;

/* Made by device slot 0's createStagingAllocator for one resource context.
 * A context forgets the pointer when it is recycled (its submission was
 * recorded), but the GPU may still read the ranges: the backend keeps the
 * object and its non-persistent ranges until the submission's frame slot is
 * reused after GPU completion. */
typedef struct QVRStagingAllocator {
    /* A non-zero persistent takes the range out of the reuse tied to the frame slot, so such a
       range stays allocated beyond the submission that used it. */
    QVRStagingAllocation* (*allocateStaging)(void* userData, uint64_t size, uint32_t persistent);
    /* Takes no userData, so the allocation alone must lead the backend to its mapped address. */
    void* (*stagingPointer)(QVRStagingAllocation* allocation);
    void* userData;
} QVRStagingAllocator;

/* ---- Descriptions recorded by resource contexts ----------------------- */

/* Extension records start with QVRCreateExtension (qvr_extension.h); the
 * whole record is qvrCreateExtensionSize bytes by type. Types above 8 are
 * refused. */
enum {
    QVRCreateExtensionType_InitialData = 2,
    /* One past the highest accepted type: 0 to 8 pass, 9 is refused. */
    QVRCreateExtensionTypeCount = 9,
};

/* Type 2: the data a creation starts with, in staging memory. */
typedef struct QVRInitialData {
    /* The type and next fields mirror QVRCreateExtension, so a chain can be walked through the
       common header before the type is known. Four bytes of padding follow type to align next at
       offset 8. */
    uint32_t type;
    const QVRCreateExtension* next;
    QVRStagingAllocation* staging;
    uint64_t offset;
    uint64_t size;
    uint64_t value;
} QVRInitialData;

typedef struct QVRBufferDesc {
    uint8_t opaque[8];
    uint64_t size;
    const QVRCreateExtension* extensions;
} QVRBufferDesc;

enum { QVRTextureDimension_2D = 1, QVRTextureDimension_Cube = 3 };

/* Ten 4-byte fields fill the first 40 bytes, so the extension pointer lands at offset 40 without
   padding. A new 4-byte field would push it to 48 and break the layout shared with the backend. */
typedef struct QVRTextureDesc {
    uint32_t dimension;
    uint32_t width;
    uint32_t height;
    uint32_t depth;
    uint32_t layers;   /* a cube's layer counts six faces */
    uint32_t mipCount;
    uint32_t singleLevel; /* non-zero: initial data covers one level */
    uint32_t opaque;
    uint32_t format;   /* QVRPixelFormat */
    uint32_t usage;
    const QVRCreateExtension* extensions;
} QVRTextureDesc;

typedef struct QVRSemaphoreDesc {
    uint8_t opaque[8];
    const QVRCreateExtension* extensions;
} QVRSemaphoreDesc;

/* Twelve 4-byte fields, with neither padding nor pointers, so a plain 48-byte copy captures the
   whole description. */
typedef struct QVRSamplerDesc {
    uint32_t minFilter;
    uint32_t magFilter;
    uint32_t mipmapMode;
    uint32_t addressU;
    uint32_t addressV;
    uint32_t addressW;
    uint32_t compare;
    uint32_t borderColour;
    uint32_t maxAnisotropy;
    float minLod;
    float maxLod;
    float lodBias;
} QVRSamplerDesc;

/* The stride of QVRResourceListLayoutDesc's untyped entries: entry i starts at byte 24 × i, so
   three entries span 72 bytes. */
enum { QVRResourceListLayoutEntrySize = 24 };

typedef struct QVRResourceListLayoutDesc {
    const void* entries;
    uint32_t entryCount;
    uint32_t opaque;
} QVRResourceListLayoutDesc;

typedef struct QVRPipelineStage {
    uint32_t stage; /* QVRShaderStage bit */
    uint32_t opaque;
    /* Test this before using code: an absent stage still occupies an element of the stages array
       and is counted in stageCount. */
    uint64_t codeSize; /* 0: the stage is absent */
    const void* code;
} QVRPipelineStage;

/* One element of a nested array. Copying a QVRPipelineDesc by value still shares these values, so
   a copy that must outlive the caller's data has to duplicate both levels. */
typedef struct QVRPipelineValueList {
    uint32_t count;
    const uint64_t* values;
} QVRPipelineValueList;

/* Strides of the untyped recordsB and recordsC arrays below: two B records span 32 bytes, two C
   records 24. */
enum { QVRPipelineRecordBSize = 16, QVRPipelineRecordCSize = 12 };

/* Each count is followed by its array, and the 4-byte counts after stages are padded to keep the
   pointers aligned: countA sits at 16 and recordsA at 24. Sizes are in elements, not bytes. */
typedef struct QVRPipelineDesc {
    uint32_t opaque;
    uint32_t stageCount;
    const QVRPipelineStage* stages;
    uint32_t countA;
    const QVRPipelineValueList* recordsA;
    uint32_t countB;
    const void* recordsB;
    uint32_t countC;
    const void* recordsC;
} QVRPipelineDesc;

enum { QVRAccelerationRecordSize = 64 };

typedef struct QVRAccelerationStructureDesc {
    uint8_t opaque[8];
    uint32_t countA;
    const void* recordsA;
    uint32_t countB;
    const void* recordsB;
} QVRAccelerationStructureDesc;

/* The contents of one shader-binding-table record: two growable arrays,
   each known by its first element with u32 capacity and u32 count just
   ahead of it (null: empty). bytes are the record's inline data; each patch
   writes the u64 device address of a Buffer plus its addend at a byte
   offset within them. */
typedef struct QVRShaderRecordPatch {
    /* The patch writes eight bytes, so offset + 8 must stay within the record's byte count. In a
       24-byte record the last usable offset is 16. */
    uint32_t offset;
    QVRResourceHandle buffer; /* 0: none, the addend alone */
    /* With buffer 0, an addend of 0x1000 is stored as it is; with a buffer at device address
       0x50000, the stored value is 0x51000. */
    uint64_t addend;
} QVRShaderRecordPatch;

typedef struct QVRShaderRecordDesc {
    QVRShaderRecordPatch* patches;
    uint8_t* bytes;
} QVRShaderRecordDesc;

/* A hit record: the hit group, counted from the first hit group. */
typedef struct QVRShaderHitRecord {
    uint32_t hitGroup;
    uint32_t opaque;
    const QVRShaderRecordDesc* record;
} QVRShaderHitRecord;

/* Four 4-byte fields precede the pointers, so the record has no padding. The three counts belong
   to the arrays of the same letter, and the first two arrays hold 8-byte values while the third
   holds 16-byte records. */
typedef struct QVRShaderBindingTableDesc {
    uint32_t opaque;
    uint32_t countA;
    uint32_t countB;
    uint32_t countC;
    const uint64_t* valuesA;
    const uint64_t* valuesB;
    const void* recordsC; /* 16 bytes each */
} QVRShaderBindingTableDesc;

/* Strides of the four untyped arrays in QVRResourceListUpdate, by letter. C and D share a size but
   remain separate arrays with their own counts. */
enum {
    QVRResourceListUpdateSizeA = 40,
    QVRResourceListUpdateSizeB = 56,
    QVRResourceListUpdateSizeC = 16,
    QVRResourceListUpdateSizeD = 16,
};

typedef struct QVRResourceListUpdate {
    uint32_t countA;
    uint32_t countB;
    uint32_t countC;
    uint32_t countD;
    const void* recordsA;
    const void* recordsB;
    const void* recordsC;
    const void* recordsD;
} QVRResourceListUpdate;

typedef struct QVRTopLevelUpdate {
    uint32_t opaque;
    uint32_t instanceCount;
    const void* instances; /* 64 bytes each */
} QVRTopLevelUpdate;

/* Staging is named by allocation and offset rather than by address, so one allocation can feed
   several updates at different offsets. The destination offset is independent of the staging
   offset. */
typedef struct QVRBufferUpdate {
    QVRResourceHandle buffer;
    uint64_t destinationOffset;
    uint64_t size;
    uint64_t stateBefore;
    uint64_t stateAfter;
    QVRStagingAllocation* staging;
    uint64_t stagingOffset;
} QVRBufferUpdate;

/* Covers one layer and one mip level, so filling 3 levels of 2 layers takes 6 records. The nine
   leading 4-byte fields end at 36 and are padded to 40, where the 8-byte states begin. */
typedef struct QVRTextureUpdate {
    QVRResourceHandle texture;
    uint32_t x;
    uint32_t y;
    uint32_t z;
    uint32_t width;
    uint32_t height;
    uint32_t depth;
    uint32_t layer;
    uint32_t mip;
    uint64_t stateBefore;
    uint64_t stateAfter;
    uint64_t size;
    QVRStagingAllocation* staging;
    uint64_t stagingOffset;
    uint32_t rowLength;
    uint32_t imageHeight;
} QVRTextureUpdate;

/* ---- Resource contexts -------------------------------------------------- */

typedef uint32_t QVRResourceOpKind;
/* The values index the heads array of QVRResourceOperationLists, so they must stay dense from 0. A
   destroy kind is its create kind plus 17: CreatePipeline is 5 and DestroyPipeline is 22.
   Inserting a kind in the middle would shift both this relation and the array slots a backend
   reads. */
enum {
    QVRResourceOpKind_CreateBuffer = 0,
    QVRResourceOpKind_CreateTexture = 1,
    QVRResourceOpKind_CreateSampler = 2,
    QVRResourceOpKind_CreateResourceListLayout = 3,
    QVRResourceOpKind_CreateResourceList = 4,
    QVRResourceOpKind_CreatePipeline = 5,
    QVRResourceOpKind_CreateSemaphore = 6,
    QVRResourceOpKind_CreateInputAssembly = 7,
    QVRResourceOpKind_CreateAccelerationStructure = 8,
    QVRResourceOpKind_CreateShaderBindingTable = 9,
    QVRResourceOpKind_BindSparseTexturePages = 10,
    QVRResourceOpKind_UpdateResourceList = 11,
    QVRResourceOpKind_SetResourceListBindings = 12,
    QVRResourceOpKind_UpdateBuffer = 13,
    QVRResourceOpKind_UpdateTexture = 14,
    QVRResourceOpKind_UpdateBottomLevelAccelerationStructure = 15,
    QVRResourceOpKind_UpdateTopLevelAccelerationStructure = 16,
    QVRResourceOpKind_DestroyBuffer = 17,
    QVRResourceOpKind_DestroyTexture = 18,
    QVRResourceOpKind_DestroySampler = 19,
    QVRResourceOpKind_DestroyResourceListLayout = 20,
    QVRResourceOpKind_DestroyResourceList = 21,
    QVRResourceOpKind_DestroyPipeline = 22,
    QVRResourceOpKind_DestroySemaphore = 23,
    QVRResourceOpKind_DestroyInputAssembly = 24,
    QVRResourceOpKind_DestroyAccelerationStructure = 25,
    QVRResourceOpKind_DestroyShaderBindingTable = 26,
    QVRResourceOpKind_ReleaseStagingAllocation = 27,
    QVRResourceOpKindCount = 28,
};

/* Byte sizes of the records that the context functions take as untyped pointers: desc928, record40
   and record32. */
enum {
    QVRInputAssemblyDescSize = 928,
    QVRSparseBindingSize = 40,
    QVRResourceListBindingsSize = 32,
};

/* One block of entries of one kind. Destroy kinds keep handles only. */
typedef struct QVRResourceOpBlock {
    /* The arrays run in parallel: entry i has its mask in deviceMasks[i], its handle in handles[i]
       and, for kinds with records, its record at byte i × recordSize of records. */
    uint32_t count;
    uint32_t recordSize;
    uint32_t* deviceMasks;
    QVRResourceHandle* handles;
    void* records;
    /* The list head is the newest block, so reading in recording order means following prev to the
       oldest block and then next. With blocks A, B and C filled in that order, the head is C and
       C's prev is B. */
    struct QVRResourceOpBlock* next; /* newer */
    struct QVRResourceOpBlock* prev; /* older */
} QVRResourceOpBlock;

/* A context's private record (getOperationLists). */
typedef struct QVRResourceOperationLists {
    /* Entries are separated by kind and carry no sequence number, so the order between, say, a
       buffer creation and a texture update cannot be recovered from here. */
    QVRResourceOpBlock* heads[QVRResourceOpKindCount]; /* newest block per kind */
    QVRStagingAllocator* stagingAllocators[QVRMaxDevices];
    QVRLinearAllocator allocator;
    uint32_t deviceMask;
} QVRResourceOperationLists;

/* An entry array and a byte buffer, each a QVRArray grown through the
 * context's allocator. */
typedef struct QVRAppendStream {
    /* Growing either array can move it, so positions should be kept as indices or byte offsets
       across appends rather than as pointers. */
    void* entries; /* QVRBindingEntry elements */
    uint8_t* bytes;
} QVRAppendStream;

typedef struct QVRBindingEntry {
    uint32_t offset;
    uint32_t value;
    uint64_t value64;
} QVRBindingEntry;

/* For destroy kinds the handle carries all the information, since no record is stored for them; a
   callback must not read record there. */
typedef void (*QVRResourceOpCallback)(void* userData, const void* record, QVRResourceHandle handle);

/* Every operation takes userData (the context's QVRResourceOperationLists)
 * first. Slot numbers are fixed. */
typedef struct QVRResourceContext {
    /* Pass the context's userData as self, as in context->getAllocator(context->userData). Passing
       the context pointer compiles without complaint, as self is a void pointer, but the callee
       would read function pointers as operation lists. */
    const QVRAllocator* (*getAllocator)(void* self);
    void (*setDeviceMask)(void* self, uint32_t mask);
    void* (*allocate)(void* self, uint64_t size, uint64_t alignment);
    /* Gives two views of one range: the return value is where the CPU writes, and out receives the
       allocation that update records name in their staging field. */
    void* (*allocateStaging)(void* self, uint64_t size, uint32_t persistent, QVRStagingAllocation** out);
    void (*releaseStagingAllocation)(void* self, QVRStagingAllocation* allocation);
    void (*createBuffer)(void* self, const QVRBufferDesc* desc, QVRResourceHandle* out);
    void* (*createBufferWithData)(void* self, const QVRBufferDesc* desc, uint64_t value, QVRResourceHandle* out);
    void (*destroyBuffer)(void* self, QVRResourceHandle handle);
    void (*createTexture)(void* self, const QVRTextureDesc* desc, QVRResourceHandle* out);
    void* (*createTextureWithData)(void* self, const QVRTextureDesc* desc, uint64_t value, QVRResourceHandle* out);
    void (*destroyTexture)(void* self, QVRResourceHandle handle);
    void (*createSampler)(void* self, const QVRSamplerDesc* desc, QVRResourceHandle* out);
    void (*destroySampler)(void* self, QVRResourceHandle handle);
    void (*createResourceList)(void* self, const uint32_t* value, QVRResourceHandle* out);
    void (*destroyResourceList)(void* self, QVRResourceHandle handle);
    void (*createResourceListLayout)(void* self, const QVRResourceListLayoutDesc* desc, QVRResourceHandle* out);
    void (*destroyResourceListLayout)(void* self, QVRResourceHandle handle);
    void (*createInputAssembly)(void* self, const void* desc928, QVRResourceHandle* out);
    void (*destroyInputAssembly)(void* self, QVRResourceHandle handle);
    void (*createPipeline)(void* self, const QVRPipelineDesc* desc, QVRResourceHandle* out);
    void (*destroyPipeline)(void* self, QVRResourceHandle handle);
    void (*createSemaphore)(void* self, const QVRSemaphoreDesc* desc, QVRResourceHandle* out);
    void (*destroySemaphore)(void* self, QVRResourceHandle handle);
    void (*createAccelerationStructure)(void* self, const QVRAccelerationStructureDesc* desc, QVRResourceHandle* out);
    void (*destroyAccelerationStructure)(void* self, QVRResourceHandle handle);
    void (*createShaderBindingTable)(void* self, const QVRShaderBindingTableDesc* desc, QVRResourceHandle* out);
    void (*destroyShaderBindingTable)(void* self, QVRResourceHandle handle);
    /* The record must hold QVRSparseBindingSize (40) readable bytes; the untyped pointer lets the
       compiler check nothing. */
    void* (*bindSparseTexturePages)(void* self, const void* record40);
    void (*updateResourceList)(void* self, QVRResourceHandle handle, const QVRResourceListUpdate* update);
    void* (*setResourceListBindings)(void* self, QVRResourceHandle handle, const void* record32);
    void* (*updateBufferStaged)(void* self, const QVRBufferUpdate* update);
    void* (*updateBuffer)(void* self, const QVRBufferUpdate* update);
    void* (*updateTextureStaged)(void* self, const QVRTextureUpdate* update);
    void* (*updateTexture)(void* self, const QVRTextureUpdate* update);
    void (*updateBottomLevelAccelerationStructure)(void* self, const uint32_t* value);
    void (*updateTopLevelAccelerationStructure)(void* self, const QVRTopLevelUpdate* update);
    /* The stream is passed by address, so the call can replace the caller's pointer; read it again
       after each append. */
    void* (*appendAlignedBytes)(void* self, QVRAppendStream** stream, const void* source, uint32_t length,
                                uint32_t alignment);
    uint32_t (*appendBindingEntry)(void* self, QVRAppendStream** stream, uint32_t value, uint64_t value64);
    QVRResourceOperationLists* (*getOperationLists)(void* self);
    /* Two user pointers meet here: self is the context's own userData, while userData is handed on
       to the callback. */
    void (*forEachOperation)(void* self, QVRResourceOpKind kind, uint32_t deviceMask, void* userData,
                             QVRResourceOpCallback callback);
    void* userData;
} QVRResourceContext;

typedef struct IQVRResourceContextHelper {
    /* Takes no device mask, unlike the visit below, so a visit limited to some devices can make
       fewer callbacks than this count. Use it as an upper bound when sizing an array. */
    uint32_t (*countResourceOperations)(uint32_t contextCount, QVRResourceContext* const* contexts,
                                        QVRResourceOpKind kind);
    void (*forEachResourceOperation)(uint32_t contextCount, QVRResourceContext* const* contexts,
                                     QVRResourceOpKind kind, uint32_t deviceMask, void* userData,
                                     QVRResourceOpCallback callback);
} IQVRResourceContextHelper;

/* ---- Command lists ------------------------------------------------------ */

typedef uint32_t QVRCommandKind;
/* Kinds 1 to 22 match a QVRCommandList slot at kind + 4: Draw is 1 in slot 5, UploadBuffer 8 in
   slot 12. From 23 on this no longer holds. Values 0, 4, 5 and 7 have no name here, so a switch
   needs a default. */
enum {
    QVRCommandKind_Draw = 1,
    QVRCommandKind_DrawIndexed = 2,
    QVRCommandKind_Dispatch = 3,
    QVRCommandKind_TraceRays = 6,
    QVRCommandKind_UploadBuffer = 8,
    QVRCommandKind_UploadTexture = 9,
    QVRCommandKind_CopyBuffer = 10,
    QVRCommandKind_CopyTexture = 11,
    QVRCommandKind_CopyBufferToTexture = 12,
    QVRCommandKind_CopyTextureToBuffer = 13,
    QVRCommandKind_GenerateMips = 14,
    QVRCommandKind_ResolveTexture = 15,
    QVRCommandKind_ClearTexture = 16,
    QVRCommandKind_Barrier = 17,
    QVRCommandKind_TransitionTexture = 18,
    QVRCommandKind_BeginRenderPass = 19,
    QVRCommandKind_EndRenderPass = 20,
    QVRCommandKind_BeginTransformFeedback = 21,
    QVRCommandKind_EndTransformFeedback = 22,
    QVRCommandKind_BeginQuery = 23,
    QVRCommandKind_EndQuery = 24,
    QVRCommandKind_WriteTimestamp = 25,
    QVRCommandKind_InsertDebugLabel = 26,
    QVRCommandKind_BeginDebugLabel = 27,
    QVRCommandKind_EndDebugLabel = 28,
    QVRCommandKind_SetViewports = 29,
    QVRCommandKind_SetScissors = 30,
    QVRCommandKind_Present = 31,
    QVRCommandKind_Readback = 32,
    QVRCommandKind_WaitSemaphore = 33,
    QVRCommandKind_SignalSemaphore = 34,
};

typedef uint32_t QVRQueueKind;

/* Target word: device mask in bits 0-7, QVRQueueKind in bits 8-15, queue
 * index in bits 16-31. */
static inline uint32_t qvrTargetWord(uint32_t deviceMask, QVRQueueKind kind, uint32_t queueIndex) {
    /* Each field is masked before it is shifted, so an oversized value loses its high bits instead
       of spilling into its neighbour. Mask 0x3, kind 1 and index 2 give 0x3 | 0x100 | 0x20000 =
       0x20103. */
    return (deviceMask & 0xFF) | (kind & 0xFF) << 8 | (queueIndex & 0xFFFF) << 16;
}
static inline uint32_t qvrTargetDeviceMask(uint32_t target) { return target & 0xFF; }
/* The shift binds tighter than the mask: 0x20103 >> 8 is 0x201, and & 0xFF drops the queue index
   to leave 1. */
static inline QVRQueueKind qvrTargetQueueKind(uint32_t target) { return target >> 8 & 0xFF; }
/* No mask is needed, because the index fills the top 16 bits and an unsigned shift brings in
   zeros. */
static inline uint32_t qvrTargetQueueIndex(uint32_t target) { return target >> 16; }

/* Small enough to sort by value: the payload stays behind a pointer, so a copied entry still
   refers to the same payload, whose layout depends on kind. */
typedef struct QVRCommandEntry {
    uint64_t sortKey;
    QVRCommandKind kind;
    uint32_t target;
    void* payload;
} QVRCommandEntry;

/* The descriptor array is fixed at 32 chunks, which bounds how often a list can grow. The 128
   applies to the first chunk; for the others read the capacity stored in the chunk. */
enum { QVRCommandChunkCount = 32, QVRFirstChunkCapacity = 128 };

typedef struct QVRCommandChunk {
    QVRCommandEntry* entries;
    uint32_t capacity;
    uint32_t count;
} QVRCommandChunk;

/* What getCommandChunks returns: the descriptors, then the chunk count. */
typedef struct QVRCommandChunks {
    /* Only the first chunkCount descriptors are in use, and within each one entries 0 to count -
       1. The total number of commands is the sum of those counts, not of the capacities. */
    QVRCommandChunk chunks[QVRCommandChunkCount];
    uint32_t chunkCount;
} QVRCommandChunks;

/* Notification of a readback: keep starts at 0; leaving it 0 disposes the
 * device's result right after the call. A result of all zeros from no device
 * means the readback failed (it was recorded for no registered device). */
typedef void (*QVRReadbackCallback)(void* userData, const void* result32, uint32_t* keep);

typedef struct QVRReadbackNotification {
    QVRReadbackCallback callback;
    void* userData;
} QVRReadbackNotification;

typedef struct QVRBufferReadbackDesc {
    uint8_t region[40];
    QVRReadbackNotification notification;
} QVRBufferReadbackDesc;

/* Reads one region of one layer and mip level, with the same leading fields as QVRTextureUpdate up
   to stateAfter. There is no size field; the byte count comes back in the result. */
typedef struct QVRTextureReadbackDesc {
    QVRResourceHandle texture;
    uint32_t x;
    uint32_t y;
    uint32_t z;
    uint32_t width;
    uint32_t height;
    uint32_t depth;
    uint32_t layer;
    uint32_t mip;
    uint64_t stateBefore;
    uint64_t stateAfter;
    QVRReadbackNotification notification;
} QVRTextureReadbackDesc;

typedef struct QVRReadbackPayload {
    uint32_t handle;
    /* Selects the union member below. The buffer description takes 56 of the union's 72 bytes, so
       for a buffer the last 16 carry nothing. */
    uint32_t isTexture;
    union {
        QVRTextureReadbackDesc texture;
        QVRBufferReadbackDesc buffer;
    } desc;
} QVRReadbackPayload;

/* Payload bytes are the fixed part, the 8-byte header, 12 per binding and the push constants. A
   draw with 3 bindings and 16 constant bytes needs 28 + 8 + 36 + 16 = 88 bytes, before any
   alignment. */
enum {
    QVRDrawFixedSize = 28,
    QVRDrawIndexedFixedSize = 32,
    QVRDispatchFixedSize = 16,
    QVRTraceRaysFixedSize = 24,
    /* u32 entry count and u32 push-constant byte count after the fixed part */
    QVRBindingsHeaderSize = 8,
    QVRBindingSize = 12,
};

typedef struct QVRCommandList {
    void* (*allocate)(void* self, uint64_t size, uint64_t alignment);
    const QVRAllocator* (*getAllocator)(void* self);
    /* The arguments have the widths of the fields in the target word: 8, 8 and 16 bits. A wider
       value is cut by the conversion at the call, before the function sees it. */
    void (*setCommandTarget)(void* self, uint8_t deviceMask, uint8_t queueKind, uint16_t queueIndex);
    void* (*waitSemaphore)(void* self, uint64_t sortKey);
    void* (*signalSemaphore)(void* self, uint64_t sortKey);
    /* Both counts must be known up front, since they decide the payload's size; the two output
       pointers then tell the caller where the bindings and the bytes go. */
    void* (*draw)(void* self, uint64_t sortKey, uint32_t bindingCount, uint32_t byteCount, void** bindings,
                  void** bytes);
    void* (*drawIndexed)(void* self, uint64_t sortKey, uint32_t bindingCount, uint32_t byteCount, void** bindings,
                         void** bytes);
    void* (*dispatch)(void* self, uint64_t sortKey, uint32_t bindingCount, uint32_t byteCount, void** bindings,
                      void** bytes);
    /* Slots 8 and 9 are held open so that those after them keep their fixed numbers. They have no
       signature and must not be called. */
    void* reserved8;
    void* reserved9;
    void* (*traceRays)(void* self, uint64_t sortKey, uint32_t bindingCount, uint32_t byteCount, void** bindings,
                       void** bytes);
    void* reserved11;
    void* (*uploadBuffer)(void* self, uint64_t sortKey);
    void* (*uploadTexture)(void* self, uint64_t sortKey);
    /* Sits where kind + 4 would put CopyBuffer (10), so that kind has no typed recording function
       in this table. */
    void* reserved14;
    void* (*copyTexture)(void* self, uint64_t sortKey);
    void* (*copyBufferToTexture)(void* self, uint64_t sortKey);
    void* (*copyTextureToBuffer)(void* self, uint64_t sortKey);
    void* (*generateMips)(void* self, uint64_t sortKey);
    void* (*resolveTexture)(void* self, uint64_t sortKey);
    void* (*clearTexture)(void* self, uint64_t sortKey);
    void* (*barrier)(void* self, uint64_t sortKey);
    void* (*transitionTexture)(void* self, uint64_t sortKey);
    void* (*beginRenderPass)(void* self, uint64_t sortKey);
    void* (*endRenderPass)(void* self, uint64_t sortKey);
    void* (*beginTransformFeedback)(void* self, uint64_t sortKey);
    void* (*endTransformFeedback)(void* self, uint64_t sortKey);
    void* (*insertDebugLabel)(void* self, uint64_t sortKey);
    void* (*beginDebugLabel)(void* self, uint64_t sortKey);
    void* (*endDebugLabel)(void* self, uint64_t sortKey);
    void* (*setViewports)(void* self, uint64_t sortKey);
    void* (*setScissors)(void* self, uint64_t sortKey);
    void* (*present)(void* self, uint64_t sortKey);
    void* (*beginQuery)(void* self, uint64_t sortKey);
    void* (*endQuery)(void* self, uint64_t sortKey);
    void* (*writeTimestamp)(void* self, uint64_t sortKey);
    /* The returned handle is the key for getReadbackResult and disposeReadback later, each
       together with a device slot. */
    uint32_t (*readbackBuffer)(void* self, uint64_t sortKey, const QVRBufferReadbackDesc* desc);
    uint32_t (*readbackTexture)(void* self, uint64_t sortKey, const QVRTextureReadbackDesc* desc);
    const QVRCommandChunks* (*getCommandChunks)(void* self);
    void* userData;
} QVRCommandList;

typedef struct IQVRCommandSorter {
    /* out[0] entries in all lists, out[1] the scratch bytes sorting needs. */
    void (*getSortScratchSize)(uint32_t listCount, QVRCommandList* const* lists, uint32_t* out);
    /* Call getSortScratchSize first with the same lists, and record nothing in between, or the
       scratch may be too small. The result is a bare pointer, so its length is the out[0] obtained
       from that first call. */
    const QVRCommandEntry* (*sortCommands)(uint32_t listCount, QVRCommandList* const* lists, uint32_t scratchBytes,
                                           void* scratch);
} IQVRCommandSorter;

/* ---- Devices ------------------------------------------------------------ */

#define QVR_DEVICE_RENDERER_INTERFACE_ID 0x8617340a762305c4ull

typedef struct QVRDevice {
    void* (*queryDeviceInterface)(void* userData, uint64_t interfaceId);
    /* Holds seven pointer slots so that userData stays at offset 64. */
    void* operations[7]; /* the backend's; the renderer never calls them */
    void* userData;
} QVRDevice;

/* Submissions are named by slot alone here; the generation half of QVRSubmissionId is not passed,
   so a backend cannot tell two uses of one slot apart by the argument. */
typedef struct IQVRDeviceRenderer {
    void (*attachDevice)(void* userData, uint32_t deviceSlot);
    void (*detachDevice)(void* userData);
    /* Lists come before contexts and the counts are 64-bit, whereas submit takes contexts first
       with 32-bit counts. Swapping the pairs when forwarding would hand the device lists as
       contexts. */
    void (*executeSubmission)(void* userData, uint32_t submissionSlot, uint64_t listCount,
                              QVRCommandList* const* lists, uint64_t contextCount,
                              QVRResourceContext* const* contexts);
    uint32_t (*isSubmissionComplete)(void* userData, uint32_t submissionSlot);
    void (*waitSubmission)(void* userData, uint32_t submissionSlot);
    void (*finishSubmission)(void* userData, uint32_t submissionSlot);
    QVRStagingAllocator* (*createStagingAllocator)(void* userData, const QVRAllocator* contextAllocator);
    void* userData;
} IQVRDeviceRenderer;

/* What a device hands to completeReadback: the mapped bytes (null when the
 * readback failed), their byte count, the bytes from one row to the next
 * (bytes per block x ceil(width / block width) for a texture, the byte count
 * for a buffer) and the device slot that read them. */
typedef struct QVRReadbackResult {
    /* Test this for null before using the result: an all-zero result also has deviceSlot 0, which
       looks the same as slot 0. */
    const void* data;
    uint64_t size;
    /* For a texture 10 texels wide with 4x4 blocks of 16 bytes this is 3 × 16 = 48. Step by it
       once per row of blocks, not per row of texels. */
    uint64_t rowPitch;
    uint32_t deviceSlot;
    uint32_t reserved;
} QVRReadbackResult;

/* Given by a backend at completion; receives the 128 bytes of its storage. */
typedef void (*QVRReadbackReleaseFn)(void* storage128);

/* The release function receives the storage alone, without handle or device slot, so whatever it
   needs to free the readback must fit in these 128 bytes. */
enum { QVRReadbackResultSize = 32, QVRReadbackStorageSize = 128 };

typedef struct IQVRReadbackDeviceInterface {
    void* (*getReadbackRequest)(uint32_t handle, uint32_t size, uint32_t deviceSlot);
    void (*completeReadback)(uint32_t handle, const void* result32, QVRReadbackReleaseFn releaseFn,
                             uint32_t deviceSlot);
} IQVRReadbackDeviceInterface;

/* ---- Submissions and the renderer ---------------------------------------- */

/* generation << 32 | slot (0-63). */
typedef uint64_t QVRSubmissionId;

typedef uint32_t QVRSubmissionState;
/* The values rise as a submission progresses, which lets waitSubmission take a minimum state.
   Executed means recorded, not finished by the GPU; wait for Complete before relying on results. */
enum {
    QVRSubmissionState_Invalid = 0,
    QVRSubmissionState_Queued = 1,
    QVRSubmissionState_Executing = 2,
    QVRSubmissionState_Executed = 3, /* recorded by every device; contexts and lists recycled */
    QVRSubmissionState_Complete = 4, /* finished on every device */
};

/* The slot is the low half of a QVRSubmissionId: generation 5 in slot 3 gives 0x500000003. The
   generation tells apart submissions that reuse one of the 64 slots. */
enum { QVRSubmissionSlotCount = 64 };

typedef struct QVRRenderStatePairs {
    uint32_t count;
    /* Holds 2 × count values: pair i has its state id at pairs[2 × i] and its value at pairs[2 × i
       + 1], so 3 pairs take 6 values. */
    const uint32_t* pairs; /* count × (state id, value) */
} QVRRenderStatePairs;

typedef struct IQVRRenderer {
    /* The returned id is what qvrGetRenderStateBlock turns back into pairs when a backend builds a
       pipeline variant. */
    uint32_t (*internRenderStateBlock)(const QVRRenderStatePairs* pairs);
    void (*createCommandLists)(uint32_t count, QVRCommandList** out);
    void (*createResourceContexts)(uint32_t count, QVRResourceContext** out);
    void (*registerDevice)(uint32_t deviceSlot, QVRDevice* device);
    void (*unregisterDevice)(uint32_t deviceSlot);
    /* The output must have room for a 32-byte QVRReadbackResult. Results are kept per device, so a
       readback run on slots 0 and 1 has two to fetch and two to dispose of. */
    uint32_t (*getReadbackResult)(uint32_t handle, uint32_t deviceSlot, void* result32);
    void (*disposeReadback)(uint32_t handle, uint32_t deviceSlot);
    QVRDevice* (*getDevice)(uint32_t deviceSlot);
    void (*submitAndWait)(uint32_t contextCount, QVRResourceContext* const* contexts, uint32_t listCount,
                          QVRCommandList* const* lists);
    void (*prepareSubmit)(void);
    void (*waitIdle)(void);
    /* Contexts and lists are recycled once the submission reaches Executed, so the caller must not
       record into them or submit them again afterwards; it should create new ones. */
    QVRSubmissionId (*submit)(uint32_t contextCount, QVRResourceContext* const* contexts, uint32_t listCount,
                              QVRCommandList* const* lists);
    QVRSubmissionState (*getSubmissionState)(QVRSubmissionId id);
    /* The minimum is a QVRSubmissionState value: 3 returns once every device has recorded the
       work, 4 waits until every device has finished it. */
    void (*waitSubmission)(QVRSubmissionId id, int32_t minState);
} IQVRRenderer;

/* Called directly by the backend while it builds pipeline variants: count 0
 * and null for id 0, an unknown id or an empty block. */
void qvrGetRenderStateBlock(uint32_t id, uint32_t* count, const uint32_t** pairs);

#ifdef __cplusplus
} /* extern "C" */

/* These checks compile only as C++, so a C translation unit that includes the header does not
   verify the layouts by itself. */
static_assert(sizeof(QVRStagingAllocator) == 24);
static_assert(sizeof(QVRCreateExtension) == 16);
static_assert(sizeof(QVRInitialData) == 48);
static_assert(offsetof(QVRInitialData, staging) == 16 && offsetof(QVRInitialData, value) == 40);
static_assert(sizeof(QVRBufferDesc) == 24 && offsetof(QVRBufferDesc, extensions) == 16);
static_assert(sizeof(QVRTextureDesc) == 48 && offsetof(QVRTextureDesc, extensions) == 40);
static_assert(sizeof(QVRSemaphoreDesc) == 16);
static_assert(sizeof(QVRSamplerDesc) == 48);
static_assert(sizeof(QVRResourceListLayoutDesc) == 16);
static_assert(sizeof(QVRPipelineStage) == 24);
static_assert(sizeof(QVRPipelineValueList) == 16);
static_assert(sizeof(QVRPipelineDesc) == 64 && offsetof(QVRPipelineDesc, recordsC) == 56);
static_assert(sizeof(QVRAccelerationStructureDesc) == 40);
static_assert(sizeof(QVRShaderBindingTableDesc) == 40);
/* A patch of 16 bytes leaves 4 for the handle beside the 4-byte offset and 8-byte addend, so this
   also fixes the width of QVRResourceHandle. */
static_assert(sizeof(QVRShaderRecordPatch) == 16 && sizeof(QVRShaderRecordDesc) == 16);
static_assert(sizeof(QVRShaderHitRecord) == 16);
static_assert(sizeof(QVRResourceListUpdate) == 48);
static_assert(sizeof(QVRTopLevelUpdate) == 16);
static_assert(sizeof(QVRBufferUpdate) == 56 && offsetof(QVRBufferUpdate, staging) == 40);
static_assert(sizeof(QVRTextureUpdate) == 88);
static_assert(offsetof(QVRTextureUpdate, layer) == 28 && offsetof(QVRTextureUpdate, mip) == 32);
static_assert(offsetof(QVRTextureUpdate, size) == 56 && offsetof(QVRTextureUpdate, staging) == 64);
static_assert(offsetof(QVRTextureUpdate, rowLength) == 80);
static_assert(sizeof(QVRResourceOpBlock) == 48);
static_assert(sizeof(QVRBindingEntry) == 16);
/* Forty functions and userData make 41 slots. The two offsets below catch a member inserted ahead
   of appendAlignedBytes or userData, though not two members swapped. */
static_assert(sizeof(QVRResourceContext) == 41 * 8);
static_assert(offsetof(QVRResourceContext, appendAlignedBytes) == 36 * 8);
static_assert(offsetof(QVRResourceContext, userData) == 40 * 8);
static_assert(sizeof(IQVRResourceContextHelper) == QVRInterfaceSize_IQVRResourceContextHelper);
static_assert(sizeof(QVRCommandEntry) == 24);
static_assert(sizeof(QVRCommandChunk) == 16);
/* 32 descriptors of 16 bytes put the count at 512, so changing QVRCommandChunkCount moves it and
   needs a matching backend. */
static_assert(offsetof(QVRCommandChunks, chunkCount) == 512);
static_assert(sizeof(QVRBufferReadbackDesc) == 56);
static_assert(sizeof(QVRTextureReadbackDesc) == 72 && offsetof(QVRTextureReadbackDesc, notification) == 56);
/* The 4-byte handle and tag make 8 bytes, followed by the union at the size of its larger member:
   8 + 72 = 80. */
static_assert(sizeof(QVRReadbackPayload) == 80);
static_assert(sizeof(QVRCommandList) == 40 * 8);
static_assert(offsetof(QVRCommandList, uploadBuffer) == 12 * 8);
static_assert(offsetof(QVRCommandList, writeTimestamp) == 35 * 8);
static_assert(offsetof(QVRCommandList, getCommandChunks) == 38 * 8);
static_assert(sizeof(IQVRCommandSorter) == QVRInterfaceSize_IQVRCommandSorter);
static_assert(sizeof(QVRDevice) == 72);
static_assert(sizeof(IQVRDeviceRenderer) == 64);
static_assert(sizeof(QVRReadbackResult) == QVRReadbackResultSize);
static_assert(sizeof(IQVRReadbackDeviceInterface) == QVRInterfaceSize_IQVRReadbackDeviceInterface);
/* Fourteen function pointers make 112 bytes. A new operation must change the registry's size
   constant too, or this fails to build. */
static_assert(sizeof(IQVRRenderer) == QVRInterfaceSize_IQVRRenderer);
#endif

#endif
