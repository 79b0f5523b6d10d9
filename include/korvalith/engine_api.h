/* The engine function interface: exported by every engine library
 * (libkorvalith_sse2_blend, libkorvalith_ogl3_blend, libkorvalith_vk_blend)
 * and bound by name by the host. Record layouts cross the library boundary
 * and are fixed: little-endian, natural alignment. */
#ifndef KORVALITH_ENGINE_API_H
#define KORVALITH_ENGINE_API_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define KORVALITH_EXPORT __attribute__((visibility("default")))
#else
#define KORVALITH_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KorvalithContext_ KorvalithContext_;
typedef struct KorvalithHandle_ KorvalithHandle_;
typedef struct KorvalithCacheMapping_ KorvalithCacheMapping_;

/* Engine ids; the same number is an engine's platform id. Ids travel in
 * 5 bits of the engine binary's header word, so they are 0 to 31. */
typedef enum KorvalithEngineIDEnum {
    KorvalithEngineID_int_vkm1 = 1,
    KorvalithEngineID_mtl = 2,
    KorvalithEngineID_mtlm1 = 3,
    KorvalithEngineID_int_mtl = 4,
    KorvalithEngineID_int_mtlm1 = 5,
    KorvalithEngineID_d3d10pc = 7,
    KorvalithEngineID_d3d11pc = 11,
    KorvalithEngineID_ogl3 = 12,
    KorvalithEngineID_ogl3m1 = 15,
    KorvalithEngineID_stdc = 16,
    KorvalithEngineID_vk = 18,
    KorvalithEngineID_sse2 = 19,
    KorvalithEngineID_neonm1 = 22,
    KorvalithEngineID_vkm1 = 23,
    KorvalithEngineID_neon = 27,
    KorvalithEngineID_int_vk = 31
} KorvalithEngineIDEnum;

/* Interface version words: major in the upper 16 bits, minor in the lower. */
enum {
    KorvalithApiVersion_Base = 0x10000,
    KorvalithApiVersion_AdapterIndex = 0x10006,  /* above: Vulkan reads the adapter index */
    KorvalithApiVersion_FormatVersion = 0x10007, /* above: format version, output value type */
    KorvalithApiVersion_Current = 0x1000A,
    KorvalithBinaryFormatVersion = 14
};

typedef uint32_t KorvalithErrorCode;
enum {
    KorvalithErrorCode_None = 0,
    KorvalithErrorCode_IndexOutOfRange = 1,
    KorvalithErrorCode_BadBinaryHeader = 2,
    KorvalithErrorCode_WrongPlatform = 3,
    KorvalithErrorCode_WrongFormatVersion = 4,
    KorvalithErrorCode_UnalignedBinary = 6,
    KorvalithErrorCode_InvalidContext = 7,
    KorvalithErrorCode_InvalidHandle = 9,
    KorvalithErrorCode_HandleRunning = 10,
    KorvalithErrorCode_TypeMismatch = 12,
    KorvalithErrorCode_ContextExists = 15,
    KorvalithErrorCode_InvalidArgument = 16,
    KorvalithErrorCode_OutputNotReady = 18,
    KorvalithErrorCode_PlatformInitFailed = 19,
    KorvalithErrorCode_WaitPending = 21,
    KorvalithErrorCode_EmptyList = 22,
    KorvalithErrorCode_UnknownUID = 23,
    KorvalithErrorCode_NoDevice = 24,
    KorvalithErrorCode_NotImageInput = 25,
    KorvalithErrorCode_ImageInputUnused = 26,
    KorvalithErrorCode_BadCacheMapping = 28,
    KorvalithErrorCode_EmptyCacheMapping = 29,
    KorvalithErrorCode_UnsupportedApiVersion = 30,
    KorvalithErrorCode_InvalidReservedWord = 31,
    KorvalithErrorCode_UnsupportedNativeCode = 32,
    KorvalithErrorCode_CpuFeaturesMissing = 33,
    KorvalithErrorCode_InputValueRejected = 34,
    /* Produced by output encoders inside the engine; never returned by an export. */
    KorvalithErrorCode_NoSrgbForm = 35,
    /* An engine binary whose tables, counts or offsets do not fit its size. */
    KorvalithErrorCode_MalformedBinary = 36,
    /* Produced by output encoders inside the engine; never returned by an export:
     * a block-compressed format the engine has no encoder for, and memory or
     * records that could not be had. */
    KorvalithErrorCode_NoBlockEncoder = 37,
    KorvalithErrorCode_OutOfMemory = 38
};

typedef uint32_t KorvalithIOType;
enum {
    KorvalithIOType_Float = 0,
    KorvalithIOType_Float2 = 1,
    KorvalithIOType_Float3 = 2,
    KorvalithIOType_Float4 = 3,
    KorvalithIOType_Integer = 4,
    KorvalithIOType_Image = 5,
    KorvalithIOType_String = 6,
    KorvalithIOType_Font = 7,
    KorvalithIOType_Integer2 = 8,
    KorvalithIOType_Integer3 = 9,
    KorvalithIOType_Integer4 = 10,
    KorvalithIOType_Last = 10
};

/* Bits 0-1 = 1: block-compressed, bits 2-4 select the block format.
 * Otherwise bits 2-3 are the channel layout, bit 4 16-bit components,
 * bit 6 float components (with bit 4: half floats); bit 5 asks for sRGB. */
typedef uint8_t KorvalithPixelFormat;
enum {
    KorvalithPixelFormat_RGBA8 = 0,
    KorvalithPixelFormat_RGB8 = 8,
    KorvalithPixelFormat_L8 = 12,
    KorvalithPixelFormat_RGBA16 = 16,
    KorvalithPixelFormat_RGB16 = 24,
    KorvalithPixelFormat_L16 = 28,
    KorvalithPixelFormat_RGBA32F = 64,
    KorvalithPixelFormat_RGB32F = 72,
    KorvalithPixelFormat_L32F = 76,
    KorvalithPixelFormat_RGBA16F = 80,
    KorvalithPixelFormat_RGB16F = 88,
    KorvalithPixelFormat_L16F = 92,
    KorvalithPixelFormat_DXT1 = 1,
    KorvalithPixelFormat_DXT2 = 5,
    KorvalithPixelFormat_DXT3 = 9,
    KorvalithPixelFormat_DXT4 = 13,
    KorvalithPixelFormat_DXT5 = 17,
    KorvalithPixelFormat_ATI2 = 21,
    KorvalithPixelFormat_ATI1 = 25,
    KorvalithPixelFormat_SrgbBit = 0x20
};

typedef uint32_t KorvalithCallbackSlot;
enum {
    KorvalithCallbackSlot_RenderProgress = 0,
    KorvalithCallbackSlot_TypedMalloc = 1,
    KorvalithCallbackSlot_OutputCompleted = 2,
    KorvalithCallbackSlot_BudgetExceeded = 3,
    KorvalithCallbackSlot_JobCompleted = 4,
    KorvalithCallbackSlot_Malloc = 5,
    KorvalithCallbackSlot_Free = 6,
    KorvalithCallbackSlot_TypedFree = 7,
    KorvalithCallbackSlot_OutputMalloc = 8,
    KorvalithCallbackSlot_InputImageLock = 9,
    KorvalithCallbackSlot_InputImageUnlock = 10,
    KorvalithCallbackSlot_CacheEvict = 11,
    KorvalithCallbackSlot_NodeProfile = 12,
    KorvalithCallbackSlot_Count = 13
};

/* Operation bits of the CacheEvict callback. */
enum {
    KorvalithCacheOp_Store = 1,
    KorvalithCacheOp_Fetch = 2,
    KorvalithCacheOp_Remove = 4
};

typedef struct KorvalithVersion {
    uint32_t engineId;
    uint32_t pad0;
    const char* name;
    uint32_t major;
    uint32_t minor;
    uint32_t patch;
    uint32_t pad1;
    const char* extra; /* always "" */
    const char* buildDate;
    uint32_t buildWord;
    uint32_t contextInitWord;  /* written above 0x10000 */
    uint32_t interfaceVersion; /* written above 0x10000 */
    uint32_t formatVersion;    /* written above 0x10007 */
} KorvalithVersion;

/* The 128-byte platform block of context creation; bytes an engine does not
 * read are zero. */
typedef struct KorvalithDevice_ {
    uint32_t reserved0;
    uint32_t adapterIndex; /* Vulkan engine, interface version above 0x10006 */
    uint8_t reserved[120];
} KorvalithDevice_;

typedef struct KorvalithTexture_ {
    void* buffer;
    uint16_t width;
    uint16_t height;
    KorvalithPixelFormat pixelFormat;
    uint8_t channelOrder; /* 0xE4 uncompressed, 0 block-compressed */
    uint8_t mipCount;
    uint8_t reserved;
} KorvalithTexture_;

enum { KorvalithChannelOrder_RGBA = 0xE4, KorvalithMaxWorkers = 32 };

typedef struct KorvalithHardResources_ {
    uint8_t suspend; /* GPU engines: 1 suspends the render loop */
    uint8_t reserved0[3];
    uint8_t workerDisabled[KorvalithMaxWorkers]; /* CPU engine: a 1 in byte 0 suspends */
    uint8_t reserved1[36];
    uint64_t cpuBudget; /* bytes of pool 0; 0 = unlimited */
    uint64_t gpuBudget; /* bytes of pool 1; 0 = the backend's default */
    uint8_t reserved2[24];
} KorvalithHardResources_;

typedef struct KorvalithHandleDesc {
    uint32_t outputCount;
    uint32_t inputCount;
    uint16_t formatVersion;
    uint8_t platformId;
    uint8_t reserved;
} KorvalithHandleDesc;

typedef struct KorvalithOutputDesc {
    uint32_t uid;
    uint32_t width;
    uint32_t height;
    KorvalithPixelFormat pixelFormat;
    uint8_t mipCount;
    uint8_t reserved0[2];
    uint32_t state; /* 0 not computed, 1 computed, 2 taken by the host, 3 the last encoding failed */
    KorvalithIOType type; /* written above interface version 0x10007 */
} KorvalithOutputDesc;

typedef struct KorvalithInputDesc {
    uint32_t uid;
    KorvalithIOType type;
    const void* value;
} KorvalithInputDesc;

/* Host image pixel format 2: a baseline JPEG stream instead of pixels. The
 * engine takes the image's size from the stream's frame, and the stream's
 * length from its end-of-image marker (FF D9), which must start within
 * KorvalithJpegDataMaxBytes - 2 bytes of its start: the engine reads no
 * byte past that marker, past KorvalithJpegDataMaxBytes, or past the
 * record's dataLength when it is not 0. A stream without an end within
 * those bounds gives no image. */
enum { KorvalithPixelFormat_JpegData = 2, KorvalithJpegDataMaxBytes = 0x2000002 };

/* Also the value of an image input: reserved0 then holds the image's
 * KorvalithTexture_ (pixel pointer and channel order are read), pixel rows
 * are packed (block formats: ceil(width / 4) blocks a row). For JPEG data
 * the host says in dataLength how many bytes it handed over (0: not said,
 * the engine's own bound applies); other formats ignore it. */
typedef struct KorvalithInputImageDesc {
    uint8_t reserved0[16];
    uint32_t width;
    uint32_t height;
    KorvalithPixelFormat pixelFormat;
    uint8_t mipCount;
    uint8_t reserved1[2];
    uint32_t dataLength;
} KorvalithInputImageDesc;

/* The record an image input's value points to: the texture, then its size,
 * format and mip count again as wider fields. Between the input-image lock
 * and unlock callbacks the engine reads the buffer and channel order of the
 * texture and the 32-bit width, height and pixel format after it. */
typedef struct KorvalithTextureInput {
    KorvalithTexture_ texture;
    uint32_t width;
    uint32_t height;
    KorvalithPixelFormat pixelFormat;
    uint8_t mipCount;
    uint8_t reserved[2];
    uint32_t dataLength; /* JPEG data: bytes handed over, 0 when not said */
} KorvalithTextureInput;

typedef uint32_t KorvalithHandleState;
enum {
    KorvalithHandleState_Running = 0x1,
    KorvalithHandleState_OwnThread = 0x2,
    KorvalithHandleState_KeepAlive = 0x4,
    KorvalithHandleState_Idle = 0x8,
    KorvalithHandleState_Suspended = 0x10,
    KorvalithHandleState_CommandsQueued = 0x20
};

enum {
    KorvalithStartFlag_OwnThread = 0x1,
    KorvalithStartFlag_KeepAlive = 0x2,
    KorvalithHandleFlag_ByUid = 0x2,
    KorvalithHandleFlag_Values = 0x10,
    KorvalithHandleFlag_LookAhead = 0x800,
    KorvalithHandleFlag_ListInPlace = 0x1000
};

/* Host callbacks, one signature per slot. */
typedef void (*KorvalithRenderProgressFn)(KorvalithHandle_*, uint32_t scanned, uint32_t toScan);
typedef void* (*KorvalithTypedMallocFn)(uint32_t kind, uint64_t size, uint64_t alignment);
typedef void (*KorvalithOutputCompletedFn)(KorvalithHandle_*, uint32_t output, uint64_t jobUserValue);
typedef void (*KorvalithBudgetExceededFn)(KorvalithHandle_*, uint32_t poolCode);
typedef void (*KorvalithJobCompletedFn)(KorvalithHandle_*, uint64_t userValue);
typedef void* (*KorvalithMallocFn)(uint64_t size, uint64_t alignment);
typedef void (*KorvalithFreeFn)(void*);
typedef void (*KorvalithTypedFreeFn)(uint32_t kind, void*);
typedef void* (*KorvalithOutputMallocFn)(KorvalithHandle_*, uint64_t jobUserValue, uint32_t output,
                                         uint32_t mipLevel, uint64_t* rowBytes, uint64_t levelBytes,
                                         uint64_t alignment);
typedef void (*KorvalithInputImageLockFn)(KorvalithHandle_*, uint64_t inputUserValue, uint32_t input,
                                          void** imageCell, const KorvalithInputImageDesc* wanted);
typedef void (*KorvalithInputImageUnlockFn)(KorvalithHandle_*, uint64_t inputUserValue, uint32_t input,
                                            void* image);
typedef void (*KorvalithCacheEvictFn)(KorvalithHandle_*, uint32_t operation, uint32_t node, void* buffer,
                                      uint64_t size);
typedef void (*KorvalithNodeProfileFn)(KorvalithHandle_*, uint64_t jobUserValue, uint32_t phase, uint32_t node);
typedef void (*KorvalithCallbackFn)(void);

/* Version family. */
KORVALITH_EXPORT void korvalithGetCurrentVersionImpl(KorvalithVersion* out, uint32_t interfaceVersion);
KORVALITH_EXPORT void korvalithGetCurrentVersion(KorvalithVersion* out);

/* Context family. */
KORVALITH_EXPORT KorvalithErrorCode korvalithContextInitImpl(KorvalithContext_** out, KorvalithDevice_* platform,
                                                             uint32_t interfaceVersion, uint32_t reserved);
KORVALITH_EXPORT KorvalithErrorCode korvalithContextInit(KorvalithContext_** out, KorvalithDevice_* platform);
KORVALITH_EXPORT KorvalithErrorCode korvalithContextRelease(KorvalithContext_* context);
KORVALITH_EXPORT KorvalithErrorCode korvalithContextSetCallback(KorvalithContext_* context, uint32_t slot,
                                                                KorvalithCallbackFn function);
KORVALITH_EXPORT KorvalithErrorCode korvalithContextMemoryFree(KorvalithContext_* context, void* pointer);
KORVALITH_EXPORT KorvalithErrorCode korvalithContextTextureRelease(KorvalithContext_* context,
                                                                   KorvalithTexture_* texture);
KORVALITH_EXPORT KorvalithErrorCode korvalithContextRestoreStates(KorvalithContext_* context);
KORVALITH_EXPORT void* korvalithContextGetOpaqueGraphicsDevice(KorvalithContext_* context);
/* GPU engines only. */
KORVALITH_EXPORT void korvalithContextJoinChildrenThread(KorvalithContext_* context);

/* Handle family. */
KORVALITH_EXPORT KorvalithErrorCode korvalithHandleInit(KorvalithHandle_** out, KorvalithContext_* context,
                                                        const void* binary, uint64_t size,
                                                        const KorvalithHardResources_* resources);
KORVALITH_EXPORT KorvalithErrorCode korvalithHandleRelease(KorvalithHandle_* handle);
KORVALITH_EXPORT KorvalithErrorCode korvalithHandleGetDesc(KorvalithHandle_* handle, KorvalithHandleDesc* out);
KORVALITH_EXPORT KorvalithErrorCode korvalithHandleGetOutputDesc(KorvalithHandle_* handle, uint32_t output,
                                                                 KorvalithOutputDesc* out);
KORVALITH_EXPORT KorvalithErrorCode korvalithHandleGetInputDesc(KorvalithHandle_* handle, uint32_t input,
                                                                KorvalithInputDesc* out);
KORVALITH_EXPORT KorvalithErrorCode korvalithHandleGetInputImageDesc(KorvalithHandle_* handle, uint32_t input,
                                                                     KorvalithInputImageDesc* out);
KORVALITH_EXPORT KorvalithErrorCode korvalithHandleSetUserData(KorvalithHandle_* handle, void* userData);
KORVALITH_EXPORT KorvalithErrorCode korvalithHandleGetUserData(KorvalithHandle_* handle, void** out);
KORVALITH_EXPORT KorvalithContext_* korvalithHandleGetParentContext(KorvalithHandle_* handle);
KORVALITH_EXPORT KorvalithErrorCode korvalithHandleSetMaxNodeSize(KorvalithHandle_* handle, uint32_t log2Width,
                                                                  uint32_t log2Height);
KORVALITH_EXPORT KorvalithErrorCode korvalithHandlePushOutputs(KorvalithHandle_* handle, uint32_t flags,
                                                               const uint32_t* list, uint32_t count,
                                                               uint64_t userValue);
KORVALITH_EXPORT KorvalithErrorCode korvalithHandlePushSetInput(KorvalithHandle_* handle, uint32_t flags,
                                                                uint32_t input, uint32_t type, const void* value,
                                                                void* userValue);
KORVALITH_EXPORT KorvalithErrorCode korvalithHandleFlush(KorvalithHandle_* handle);
KORVALITH_EXPORT KorvalithErrorCode korvalithHandleSyncSetLabel(KorvalithHandle_* handle, uint64_t label);
KORVALITH_EXPORT KorvalithErrorCode korvalithHandleSyncGetLabel(KorvalithHandle_* handle, uint64_t* out);
KORVALITH_EXPORT KorvalithErrorCode korvalithHandleStart(KorvalithHandle_* handle, uint32_t flags);
KORVALITH_EXPORT KorvalithErrorCode korvalithHandleStop(KorvalithHandle_* handle, uint32_t asynchronous);
KORVALITH_EXPORT KorvalithErrorCode korvalithHandleSwitchHard(KorvalithHandle_* handle, uint32_t asynchronous,
                                                              const KorvalithHardResources_* now,
                                                              const KorvalithHardResources_* later,
                                                              uint32_t delayMicroseconds);
KORVALITH_EXPORT KorvalithErrorCode korvalithHandleGetState(KorvalithHandle_* handle, uint64_t* jobUserValue,
                                                            uint32_t* state);
KORVALITH_EXPORT KorvalithErrorCode korvalithHandleGetOutputs(KorvalithHandle_* handle, uint32_t flags,
                                                              uint32_t first, uint32_t count, void* out);
KORVALITH_EXPORT KorvalithErrorCode korvalithHandleTransferCache(KorvalithHandle_* destination,
                                                                 KorvalithHandle_* source,
                                                                 const KorvalithCacheMapping_* mapping);

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(KorvalithVersion) == 64);
static_assert(offsetof(KorvalithVersion, name) == 8);
static_assert(offsetof(KorvalithVersion, major) == 16);
static_assert(offsetof(KorvalithVersion, minor) == 20);
static_assert(offsetof(KorvalithVersion, patch) == 24);
static_assert(offsetof(KorvalithVersion, extra) == 32);
static_assert(offsetof(KorvalithVersion, buildDate) == 40);
static_assert(offsetof(KorvalithVersion, buildWord) == 48);
static_assert(offsetof(KorvalithVersion, contextInitWord) == 52);
static_assert(offsetof(KorvalithVersion, interfaceVersion) == 56);
static_assert(offsetof(KorvalithVersion, formatVersion) == 60);
static_assert(sizeof(KorvalithDevice_) == 128);
static_assert(offsetof(KorvalithDevice_, adapterIndex) == 4);
static_assert(sizeof(KorvalithTexture_) == 16);
static_assert(offsetof(KorvalithTexture_, width) == 8);
static_assert(offsetof(KorvalithTexture_, height) == 10);
static_assert(offsetof(KorvalithTexture_, pixelFormat) == 12);
static_assert(offsetof(KorvalithTexture_, channelOrder) == 13);
static_assert(offsetof(KorvalithTexture_, mipCount) == 14);
static_assert(sizeof(KorvalithHardResources_) == 112);
static_assert(offsetof(KorvalithHardResources_, workerDisabled) == 4);
static_assert(offsetof(KorvalithHardResources_, cpuBudget) == 72);
static_assert(offsetof(KorvalithHardResources_, gpuBudget) == 80);
static_assert(sizeof(KorvalithHandleDesc) == 12);
static_assert(offsetof(KorvalithHandleDesc, formatVersion) == 8);
static_assert(offsetof(KorvalithHandleDesc, platformId) == 10);
static_assert(sizeof(KorvalithOutputDesc) == 24);
static_assert(offsetof(KorvalithOutputDesc, pixelFormat) == 12);
static_assert(offsetof(KorvalithOutputDesc, mipCount) == 13);
static_assert(offsetof(KorvalithOutputDesc, state) == 16);
static_assert(offsetof(KorvalithOutputDesc, type) == 20);
static_assert(sizeof(KorvalithInputDesc) == 16);
static_assert(offsetof(KorvalithInputDesc, value) == 8);
static_assert(sizeof(KorvalithInputImageDesc) == 32);
static_assert(offsetof(KorvalithInputImageDesc, width) == 16);
static_assert(offsetof(KorvalithInputImageDesc, height) == 20);
static_assert(offsetof(KorvalithInputImageDesc, pixelFormat) == 24);
static_assert(offsetof(KorvalithInputImageDesc, mipCount) == 25);
static_assert(offsetof(KorvalithInputImageDesc, dataLength) == 28);
static_assert(sizeof(KorvalithTextureInput) == 32);
static_assert(offsetof(KorvalithTextureInput, width) == 16);
static_assert(offsetof(KorvalithTextureInput, height) == 20);
static_assert(offsetof(KorvalithTextureInput, pixelFormat) == 24);
static_assert(offsetof(KorvalithTextureInput, mipCount) == 25);
static_assert(offsetof(KorvalithTextureInput, dataLength) == 28);
#endif

#endif /* KORVALITH_ENGINE_API_H */
