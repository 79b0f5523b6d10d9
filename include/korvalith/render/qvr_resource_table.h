/* The layered resource table: framework resource handles with one
 * zero-initialised payload block per layer (device slot). */
#ifndef KORVALITH_RENDER_QVR_RESOURCE_TABLE_H
#define KORVALITH_RENDER_QVR_RESOURCE_TABLE_H

#include "korvalith/render/qvr_registry.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bits 0-23 the entry index (never 0), bits 24-31 the entry's generation. */
typedef uint32_t QVRResourceHandle;

/* A fixed 32-bit alias carries the type, because the width of a plain enum is the compiler's
   choice and these values cross function tables and sit in QVRLayerPayloadSize. Renumbering a
   constant would break callers built with the old value. */
typedef uint32_t QVRLayeredResourceType;
enum {
    QVRLayeredResourceType_Buffer = 0,
    QVRLayeredResourceType_Texture = 1,
    QVRLayeredResourceType_Sampler = 2,
    QVRLayeredResourceType_Pipeline = 3,
    QVRLayeredResourceType_ResourceListLayout = 4,
    QVRLayeredResourceType_ResourceList = 5,
    QVRLayeredResourceType_InputAssembly = 6,
    QVRLayeredResourceType_Semaphore = 7,
    QVRLayeredResourceType_AccelerationStructure = 8,
    QVRLayeredResourceType_ShaderBindingTable = 9,
};

typedef struct QVRLayerPayloadSize {
    uint32_t type;
    uint32_t byteSize;
} QVRLayerPayloadSize;

/* The three text arrays are stored inline, so a frame takes 3088 bytes and an array of 32 frames
   takes 98816, which matters if it is placed on the stack. */
typedef struct QVRBacktraceFrame {
    char file[1024];
    uint32_t line;
    char function[1024];
    char module[1024];
    uint64_t offset;
} QVRBacktraceFrame;

typedef struct IQVRBacktrace {
    /* The returned id is what resolveBacktrace takes, so capturing a stack and turning it into
       text are separate steps. */
    uint32_t (*captureBacktrace)(void);
    /* frameCount: the capacity on entry, the filled frames on return. */
    void (*resolveBacktrace)(uint32_t id, uint32_t* frameCount, QVRBacktraceFrame* frames);
} IQVRBacktrace;

typedef void (*QVRResourceVisitor)(void* payload, void* userData);

typedef struct IQVRLayeredResourceTable {
    void (*attachLayer)(uint32_t layer, uint32_t count, const QVRLayerPayloadSize* sizes);
    void (*detachLayer)(uint32_t layer);
    /* Takes a mask that can name several layers at once, whereas the lookups below take a single
       layer number. */
    QVRResourceHandle (*createResource)(uint32_t type, uint32_t layerMask);
    uint8_t (*resourceHasLayer)(QVRResourceHandle handle, uint32_t type, uint32_t layer);
    void* (*getResourcePayload)(QVRResourceHandle handle, uint32_t type, uint32_t layer);
    void (*forEachResource)(uint32_t type, uint32_t layer, QVRResourceVisitor callback, void* userData);
    void (*destroyResource)(QVRResourceHandle handle);
    uint32_t (*reportLeaks)(uint32_t layer);
} IQVRLayeredResourceTable;

#define QVR_TRACK_RESOURCES_VARIABLE "QVR_TRACK_RESOURCES"

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(QVRLayerPayloadSize) == 8);
/* The members up to module end at 3076; four padding bytes align the 64-bit offset to 3080, and
   its 8 bytes bring the total to 3088. */
static_assert(sizeof(QVRBacktraceFrame) == 3088);
static_assert(offsetof(QVRBacktraceFrame, line) == 1024);
static_assert(offsetof(QVRBacktraceFrame, function) == 1028);
static_assert(offsetof(QVRBacktraceFrame, module) == 2052);
static_assert(offsetof(QVRBacktraceFrame, offset) == 3080);
static_assert(sizeof(IQVRBacktrace) == QVRInterfaceSize_IQVRBacktrace);
static_assert(sizeof(IQVRLayeredResourceTable) == QVRInterfaceSize_IQVRLayeredResourceTable);
/* Three 8-byte function pointers come first, hence 24. Inserting or reordering entries ahead of a
   checked one stops the build. */
static_assert(offsetof(IQVRLayeredResourceTable, resourceHasLayer) == 24);
static_assert(offsetof(IQVRLayeredResourceTable, getResourcePayload) == 32);
static_assert(offsetof(IQVRLayeredResourceTable, reportLeaks) == 56);
#endif

#endif
