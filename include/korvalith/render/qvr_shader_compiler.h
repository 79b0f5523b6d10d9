/* The shader compiler: GLSL text (or ready SPIR-V) into a QVRShaderBlob,
 * the form the Vulkan backend takes as a shader module. */
#ifndef KORVALITH_RENDER_QVR_SHADER_COMPILER_H
#define KORVALITH_RENDER_QVR_SHADER_COMPILER_H

#include "korvalith/render/qvr_extension.h"
#include "korvalith/render/qvr_memory.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Exactly one bit. The stages of QVRShaderStage_Spirv14Mask compile to
 * SPIR-V 1.4, all others to 1.3. */
typedef uint32_t QVRShaderStage;
enum {
    QVRShaderStage_Vertex = 0x1,
    QVRShaderStage_TessControl = 0x2,
    QVRShaderStage_TessEvaluation = 0x4,
    QVRShaderStage_Geometry = 0x8,
    QVRShaderStage_Fragment = 0x10,
    QVRShaderStage_Compute = 0x20,
    QVRShaderStage_Task = 0x40,
    QVRShaderStage_Mesh = 0x80,
    QVRShaderStage_RayGeneration = 0x100,
    QVRShaderStage_AnyHit = 0x200,
    QVRShaderStage_ClosestHit = 0x400,
    QVRShaderStage_Miss = 0x800,
    QVRShaderStage_Intersection = 0x1000,
    QVRShaderStage_Callable = 0x2000,
    QVRShaderStage_Spirv14Mask = 0x3FC0,
};

typedef uint32_t QVRShaderSourceKind;
enum {
    QVRShaderSourceKind_Glsl = 0,
    QVRShaderSourceKind_SpirV = 3, /* wrapped into a blob unprocessed */
};

typedef uint32_t QVRShaderBinaryType;
enum {
    QVRShaderBinaryType_SpirV = 0,
};

/* Bits above 0x20 are ignored. */
typedef uint32_t QVRShaderOption;
enum {
    QVRShaderOption_NoOptimization = 0x1,
    QVRShaderOption_OptimizeSize = 0x2,
    QVRShaderOption_RelaxedVulkanRules = 0x4,
    QVRShaderOption_AutoMapBindings = 0x8,
    QVRShaderOption_AutoMapLocations = 0x10,
    QVRShaderOption_KeepDebugInfo = 0x20,
};

/* Single bits; a call returns one of them. */
typedef uint32_t QVRShaderStatus;
enum {
    QVRShaderStatus_Success = 0,
    QVRShaderStatus_UnsupportedSourceKind = 1,
    QVRShaderStatus_UnsupportedBinaryType = 2,
    QVRShaderStatus_CompileFailed = 4,
    QVRShaderStatus_OptimizeFailed = 8,
};

struct QVRShaderSourceDesc2;

/* Called on the compiling thread before the call returns, once per text. */
typedef struct QVRShaderMessageCallback {
    void (*callback)(void* userData, const struct QVRShaderSourceDesc2* desc, const char* text);
    void* userData;
} QVRShaderMessageCallback;

/* Extension type 7: told the name of every include that was resolved and
 * read. */
typedef struct QVRShaderIncludeListener {
    QVRCreateExtension header;
    void (*onInclude)(void* userData, const char* name);
    void* userData;
} QVRShaderIncludeListener;

/* Extension type 8: replaces the file-system lookup. With `resolve` set,
 * getName, getData and getSize must be set too. Without `release` the
 * compiler frees the header text with delete[]. */
typedef struct QVRShaderIncludeResolver {
    QVRCreateExtension header;
    void* (*resolve)(const char* headerName, const char* includerName);
    const char* (*getName)(void* handle);
    const char* (*getData)(void* handle);
    uint64_t (*getSize)(void* handle);
    void (*release)(void* handle);
} QVRShaderIncludeResolver;

typedef struct QVRShaderSourceDesc2 {
    const void* code;      /* text (need not end with a zero) or SPIR-V */
    uint64_t codeSize;     /* bytes; below 2^31 */
    const char* preamble;  /* or null */
    const char* entryPoint;
    const char* sourceName; /* or null; switches includes on */
    QVRShaderStage stage;
    QVRShaderSourceKind kind;
    uint32_t options; /* QVRShaderOption bits */
    const QVRShaderMessageCallback* messageCallback; /* or null: the logger */
    const QVRCreateExtension* extensions;
} QVRShaderSourceDesc2;

typedef struct QVRShaderSourceDesc {
    const void* code;
    uint64_t codeSize;
    const char* entryPoint;
    QVRShaderStage stage;
    QVRShaderSourceKind kind;
    uint32_t options;
    QVRShaderBinaryType binaryType;
} QVRShaderSourceDesc;

/* Zero on every failure; otherwise `data` came from the caller's allocator
 * (alignment 16) and belongs to the caller. */
typedef struct QVRBlob {
    uint64_t size;
    void* data;
} QVRBlob;

/* Head of the blob `data` points to: the code follows, then the entry-point
 * name with its zero; the blob is N + L + 17 bytes. */
typedef struct QVRShaderBlob {
    uint32_t tag;      /* QVRShaderBlobTag */
    uint32_t version;  /* QVRShaderBlobVersion */
    uint32_t reserved; /* 0 */
    uint32_t codeSize; /* N */
} QVRShaderBlob;

enum {
    QVRShaderBlobTag = 0x4444,
    QVRShaderBlobVersion = 1,
};

typedef struct IQVRShaderCompiler {
    QVRShaderStatus (*compileShader)(const QVRShaderSourceDesc* desc, const QVRAllocator* allocator, QVRBlob* out);
} IQVRShaderCompiler;

typedef struct IQVRShaderCompiler2 {
    QVRShaderStatus (*CompileShader2)(const QVRShaderSourceDesc2* desc, QVRShaderBinaryType binaryType,
                                      const QVRAllocator* allocator, QVRBlob* out);
} IQVRShaderCompiler2;

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(QVRShaderMessageCallback) == 16);
static_assert(sizeof(QVRShaderIncludeListener) == 32);
static_assert(sizeof(QVRShaderIncludeResolver) == 56);
static_assert(offsetof(QVRShaderIncludeResolver, release) == 48);
static_assert(sizeof(QVRShaderSourceDesc2) == 72);
static_assert(offsetof(QVRShaderSourceDesc2, stage) == 40);
static_assert(offsetof(QVRShaderSourceDesc2, options) == 48);
static_assert(offsetof(QVRShaderSourceDesc2, messageCallback) == 56);
static_assert(offsetof(QVRShaderSourceDesc2, extensions) == 64);
static_assert(sizeof(QVRShaderSourceDesc) == 40);
static_assert(offsetof(QVRShaderSourceDesc, binaryType) == 36);
static_assert(sizeof(QVRBlob) == 16);
static_assert(sizeof(QVRShaderBlob) == 16);
static_assert(sizeof(IQVRShaderCompiler) == QVRInterfaceSize_IQVRShaderCompiler);
static_assert(sizeof(IQVRShaderCompiler2) == QVRInterfaceSize_IQVRShaderCompiler2);
#endif

#endif
