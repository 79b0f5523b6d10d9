/* The linker function interface exported by libkorvalith_linker.
 *
 * Every function except korvalithLinkerGetCurrentVersion and
 * korvalithLinkerGetEnginesList returns a KorvalithLinkerErrorCode: a null
 * handle, a null required pointer or an out-of-range index is answered with
 * KorvalithLinkerErrorCode_InvalidArgument before anything else happens.
 * Records cross the library boundary and are fixed: little-endian, natural
 * alignment. Nothing is thrown across the interface. */
#ifndef KORVALITH_LINKER_API_H
#define KORVALITH_LINKER_API_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#include "korvalith/engine_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KorvalithLinkerContext_ KorvalithLinkerContext_;
typedef struct KorvalithLinkerHandle_ KorvalithLinkerHandle_;

typedef uint32_t KorvalithLinkerErrorCode;
enum {
    KorvalithLinkerErrorCode_None = 0,
    KorvalithLinkerErrorCode_InvalidArgument = 3,
    KorvalithLinkerErrorCode_WideCharPath = 5,
    KorvalithLinkerErrorCode_ApiVersion = 6,
    KorvalithLinkerErrorCode_FileOpen = 8,
    KorvalithLinkerErrorCode_AssemblyRejected = 9,
    KorvalithLinkerErrorCode_NothingPushed = 10,
    KorvalithLinkerErrorCode_LinkFailed = 11,
    KorvalithLinkerErrorCode_NotFound = 12,
    KorvalithLinkerErrorCode_PackageUnreadable = 15,
    KorvalithLinkerErrorCode_PackageWithoutAssembly = 16,
    KorvalithLinkerErrorCode_SameDefinition = 17,
    KorvalithLinkerErrorCode_ConnectionCycle = 18,
    KorvalithLinkerErrorCode_InputConsumed = 19,
    KorvalithLinkerErrorCode_InputTypeMismatch = 20,
    KorvalithLinkerErrorCode_InputNotScalar = 21,
    KorvalithLinkerErrorCode_NoLinkYet = 22,
    KorvalithLinkerErrorCode_EmptyCacheMapping = 23,
    KorvalithLinkerErrorCode_BadPreviousMapping = 24,
    KorvalithLinkerErrorCode_InvalidOutputDesc = 25,
    /* Memory for a context, a handle or pushed data could not be obtained. */
    KorvalithLinkerErrorCode_OutOfMemory = 26,
    /* The call stopped on a fault of the linker itself or on an exception a
       host callback threw, not for want of memory. */
    KorvalithLinkerErrorCode_InternalError = 27,
    /* A package push stopped because its entries would unpack to more than
       option 0 leaves, or to more than the linker's own bound on one
       assembly; message 12309 says which. */
    KorvalithLinkerErrorCode_UnpackLimit = 28
};

/* Interface version words accepted by korvalithLinkerContextInit. */
enum {
    KorvalithLinkerApiVersion_Current = 0x10003,
    KorvalithLinkerApiVersion_Max = 0x1FFFF
};

typedef int32_t KorvalithLinkerContextOption;
enum {
    /* The most one package push may unpack, in MiB: every declared folder
       size and the folders decoded together are checked against it before
       anything is allocated. 0 stands for the default, 2048. */
    KorvalithLinkerContextOption_MaxUnpackMiB = 0,
    KorvalithLinkerContextOption_Deduplicate = 1,
    KorvalithLinkerContextOption_MaxNodeSize = 2,
    KorvalithLinkerContextOption_ReservedInputRenumber = 3,
    KorvalithLinkerContextOption_CpuTarget = 4,
    KorvalithLinkerContextOption_Count = 5
};

typedef int32_t KorvalithLinkerCallbackType;
enum {
    KorvalithLinkerCallbackType_Message = 1,
    KorvalithLinkerCallbackType_ArchiveXml = 2,
    KorvalithLinkerCallbackType_ArchiveAssembly = 3,
    KorvalithLinkerCallbackType_UIDCollision = 4,
    KorvalithLinkerCallbackType_ArchiveExtraByName = 5,
    KorvalithLinkerCallbackType_ArchiveExtra = 6,
    KorvalithLinkerCallbackType_Count = 7
};

typedef uint32_t KorvalithLinkerUIDCollisionType;
enum {
    KorvalithLinkerUIDCollisionType_Output = 0,
    KorvalithLinkerUIDCollisionType_Input = 1
};

typedef uint32_t KorvalithLinkerPushAssemblyType;
enum {
    KorvalithLinkerPushAssemblyType_Memory = 0,
    KorvalithLinkerPushAssemblyType_File = 1,
    KorvalithLinkerPushAssemblyType_FileWide = 2
};

/* Kinds of korvalithLinkerHandleSelectOutputs. */
enum {
    KorvalithLinkerSelect_Remove = 0,
    KorvalithLinkerSelect_Add = 1,
    KorvalithLinkerSelect_Clear = 2
};

/* Callback signatures, by KorvalithLinkerCallbackType. Names and paths are
 * zero-terminated UTF-16; every pointer is valid only during the call. */
typedef void (*KorvalithLinkerMessageFn)(KorvalithLinkerHandle_*, uint32_t severity, const char* text);
typedef void (*KorvalithLinkerArchiveXmlFn)(KorvalithLinkerHandle_*, const uint16_t* name, const char* xml);
typedef void (*KorvalithLinkerArchiveAssemblyFn)(KorvalithLinkerHandle_*, const uint16_t* name, const void* data,
                                                 uint64_t size);
typedef void (*KorvalithLinkerUIDCollisionFn)(KorvalithLinkerHandle_*, KorvalithLinkerUIDCollisionType kind,
                                              uint32_t oldUid, uint32_t newUid);
typedef void (*KorvalithLinkerArchiveExtraFn)(KorvalithLinkerHandle_*, const uint16_t* path, const void* data,
                                              uint64_t size);
typedef void (*KorvalithLinkerCallbackFn)(void);

typedef struct KorvalithLinkerPushAssemblyDesc {
    KorvalithLinkerPushAssemblyType type;
    const void* data; /* bytes (memory) or zero-terminated path (files) */
    uint64_t size;    /* memory only */
    uint32_t userValue;
} KorvalithLinkerPushAssemblyDesc;

typedef struct KorvalithLinkerOutputComponent {
    uint32_t sourceOutputUid; /* 0: none */
    uint32_t sourceChannel;
    float levelLow;
    float levelHigh;
} KorvalithLinkerOutputComponent;

typedef struct KorvalithLinkerOutputDesc {
    int32_t format;      /* negative: the base output's */
    int32_t mipCount;    /* negative: the base output's; at most 15 is used */
    int32_t mirrorFlags; /* bit 0 mirrors in x, bit 1 in y */
    int32_t width;       /* positive: resize to the powers of two at or above */
    int32_t height;      /* same sign as width */
    uint32_t composite;  /* 0: copy of the base output; else the components define the channels */
    uint32_t baseOutputUid;
    KorvalithLinkerOutputComponent components[4]; /* R, G, B, A */
    uint32_t levelsFlag;
} KorvalithLinkerOutputDesc;

/* Counters of the filter translation of the last link. */
typedef struct KorvalithLinkerMetrics {
    uint32_t filterNodeCount;
    uint32_t pixelProgramNodeCount;
    uint32_t bitmapNodeCount;
    uint32_t bitmapPixelCount;
    uint32_t vectorPointCount;
    uint32_t sizedUniformColorCount;
    uint32_t largePreciseNodeCount;
    uint32_t blurNodeCount;
} KorvalithLinkerMetrics;

typedef struct KorvalithLinkerVersion {
    uint32_t major;
    uint32_t minor;
    uint32_t patch;
    uint32_t pad0;
    const char* tag;
    const char* buildDate;
    uint32_t buildWord;
    uint32_t pad1;
} KorvalithLinkerVersion;

/* One row of the linker's engine table; the table ends with a row whose
 * engineId is 0 and whose texts are null. */
typedef struct KorvalithLinkerEngineDesc {
    uint32_t engineId;
    const char* name;
    const char* description;
    uint32_t formatVersion;
} KorvalithLinkerEngineDesc;

/* Context family. */
KORVALITH_EXPORT KorvalithLinkerErrorCode korvalithLinkerContextInit(KorvalithLinkerContext_** out,
                                                                     uint32_t apiVersion, uint32_t engineId);
KORVALITH_EXPORT KorvalithLinkerErrorCode korvalithLinkerContextRelease(KorvalithLinkerContext_* context);
KORVALITH_EXPORT KorvalithLinkerErrorCode korvalithLinkerContextSetOption(KorvalithLinkerContext_* context,
                                                                          int32_t index, uint64_t value);
KORVALITH_EXPORT KorvalithLinkerErrorCode korvalithLinkerContextSetCallback(KorvalithLinkerContext_* context,
                                                                            int32_t index,
                                                                            KorvalithLinkerCallbackFn function);

/* Handle family. */
KORVALITH_EXPORT KorvalithLinkerErrorCode korvalithLinkerHandleInit(KorvalithLinkerHandle_** out,
                                                                    KorvalithLinkerContext_* context);
KORVALITH_EXPORT KorvalithLinkerErrorCode korvalithLinkerHandleRelease(KorvalithLinkerHandle_* handle);
KORVALITH_EXPORT KorvalithLinkerErrorCode korvalithLinkerHandleSetUserData(KorvalithLinkerHandle_* handle,
                                                                           void* userData);
KORVALITH_EXPORT KorvalithLinkerErrorCode korvalithLinkerHandleGetUserData(KorvalithLinkerHandle_* handle,
                                                                           void** out);
KORVALITH_EXPORT KorvalithLinkerErrorCode korvalithLinkerHandleGetMetrics(KorvalithLinkerHandle_* handle,
                                                                          KorvalithLinkerMetrics* out);
KORVALITH_EXPORT KorvalithLinkerErrorCode korvalithLinkerHandleGetLastKVXASMVersion(KorvalithLinkerHandle_* handle,
                                                                                    uint32_t* out);

/* Push family. */
KORVALITH_EXPORT KorvalithLinkerErrorCode
korvalithLinkerHandlePushAssemblyEx(KorvalithLinkerHandle_* handle, const KorvalithLinkerPushAssemblyDesc* desc);
KORVALITH_EXPORT KorvalithLinkerErrorCode korvalithLinkerHandlePushAssemblyMemory(KorvalithLinkerHandle_* handle,
                                                                                  const void* data, uint64_t size);
KORVALITH_EXPORT KorvalithLinkerErrorCode korvalithLinkerHandlePushAssemblyFileA(KorvalithLinkerHandle_* handle,
                                                                                 const char* path);
KORVALITH_EXPORT KorvalithLinkerErrorCode korvalithLinkerHandlePushAssemblyFileW(KorvalithLinkerHandle_* handle,
                                                                                 const wchar_t* path);

/* Edit family. */
KORVALITH_EXPORT KorvalithLinkerErrorCode korvalithLinkerHandleSelectOutputs(KorvalithLinkerHandle_* handle,
                                                                             int32_t kind, uint32_t outputUid);
KORVALITH_EXPORT KorvalithLinkerErrorCode korvalithLinkerHandleCreateOutputEx(KorvalithLinkerHandle_* handle,
                                                                              uint32_t* newUid,
                                                                              const KorvalithLinkerOutputDesc* desc);
/* components: four KorvalithLinkerOutputComponent followed by the u32 levels flag (68 bytes). */
KORVALITH_EXPORT KorvalithLinkerErrorCode korvalithLinkerHandleCreateOutput(KorvalithLinkerHandle_* handle,
                                                                            uint32_t* newUid, int32_t format,
                                                                            int32_t mipCount, int32_t mirrorFlags,
                                                                            const void* components);
KORVALITH_EXPORT KorvalithLinkerErrorCode korvalithLinkerHandleSetOutputFormat(KorvalithLinkerHandle_* handle,
                                                                               uint32_t outputUid, int32_t format,
                                                                               int32_t mipCount);
KORVALITH_EXPORT KorvalithLinkerErrorCode korvalithLinkerConnectOutputToInput(KorvalithLinkerHandle_* handle,
                                                                              uint32_t inputUid, uint32_t outputUid);
KORVALITH_EXPORT KorvalithLinkerErrorCode korvalithLinkerFuseInputs(KorvalithLinkerHandle_* handle,
                                                                    uint32_t keptUid, uint32_t removedUid);
/* value: four 32-bit components, or null to keep the input's default. */
KORVALITH_EXPORT KorvalithLinkerErrorCode korvalithLinkerConstifyInput(KorvalithLinkerHandle_* handle,
                                                                       uint32_t inputUid, const void* value);

/* Link family. */
KORVALITH_EXPORT KorvalithLinkerErrorCode korvalithLinkerHandleLink(KorvalithLinkerHandle_* handle,
                                                                    const void** binary, uint64_t* size);
KORVALITH_EXPORT KorvalithLinkerErrorCode
korvalithLinkerHandleGetCacheMapping(KorvalithLinkerHandle_* handle, const KorvalithCacheMapping_** mapping,
                                     uint64_t* size, const KorvalithCacheMapping_* previous);

/* Library family. */
KORVALITH_EXPORT void korvalithLinkerGetCurrentVersion(KorvalithLinkerVersion* out);
KORVALITH_EXPORT const KorvalithLinkerEngineDesc* korvalithLinkerGetEnginesList(void);

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(KorvalithLinkerPushAssemblyDesc) == 32);
static_assert(offsetof(KorvalithLinkerPushAssemblyDesc, data) == 8);
static_assert(offsetof(KorvalithLinkerPushAssemblyDesc, size) == 16);
static_assert(offsetof(KorvalithLinkerPushAssemblyDesc, userValue) == 24);
static_assert(sizeof(KorvalithLinkerOutputComponent) == 16);
static_assert(offsetof(KorvalithLinkerOutputComponent, sourceChannel) == 4);
static_assert(offsetof(KorvalithLinkerOutputComponent, levelLow) == 8);
static_assert(offsetof(KorvalithLinkerOutputComponent, levelHigh) == 12);
static_assert(sizeof(KorvalithLinkerOutputDesc) == 96);
static_assert(offsetof(KorvalithLinkerOutputDesc, mipCount) == 4);
static_assert(offsetof(KorvalithLinkerOutputDesc, mirrorFlags) == 8);
static_assert(offsetof(KorvalithLinkerOutputDesc, width) == 12);
static_assert(offsetof(KorvalithLinkerOutputDesc, height) == 16);
static_assert(offsetof(KorvalithLinkerOutputDesc, composite) == 20);
static_assert(offsetof(KorvalithLinkerOutputDesc, baseOutputUid) == 24);
static_assert(offsetof(KorvalithLinkerOutputDesc, components) == 28);
static_assert(offsetof(KorvalithLinkerOutputDesc, levelsFlag) == 92);
static_assert(sizeof(KorvalithLinkerMetrics) == 32);
static_assert(offsetof(KorvalithLinkerMetrics, pixelProgramNodeCount) == 4);
static_assert(offsetof(KorvalithLinkerMetrics, bitmapNodeCount) == 8);
static_assert(offsetof(KorvalithLinkerMetrics, bitmapPixelCount) == 12);
static_assert(offsetof(KorvalithLinkerMetrics, vectorPointCount) == 16);
static_assert(offsetof(KorvalithLinkerMetrics, sizedUniformColorCount) == 20);
static_assert(offsetof(KorvalithLinkerMetrics, largePreciseNodeCount) == 24);
static_assert(offsetof(KorvalithLinkerMetrics, blurNodeCount) == 28);
static_assert(sizeof(KorvalithLinkerVersion) == 40);
static_assert(offsetof(KorvalithLinkerVersion, minor) == 4);
static_assert(offsetof(KorvalithLinkerVersion, patch) == 8);
static_assert(offsetof(KorvalithLinkerVersion, tag) == 16);
static_assert(offsetof(KorvalithLinkerVersion, buildDate) == 24);
static_assert(offsetof(KorvalithLinkerVersion, buildWord) == 32);
static_assert(sizeof(KorvalithLinkerEngineDesc) == 32);
static_assert(offsetof(KorvalithLinkerEngineDesc, name) == 8);
static_assert(offsetof(KorvalithLinkerEngineDesc, description) == 16);
static_assert(offsetof(KorvalithLinkerEngineDesc, formatVersion) == 24);
#endif

#endif /* KORVALITH_LINKER_API_H */
