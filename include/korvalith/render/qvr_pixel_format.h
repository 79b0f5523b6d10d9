/* The framework's pixel formats (QVRPixelFormat, 202 values) and their
 * helpers. */
#ifndef KORVALITH_RENDER_QVR_PIXEL_FORMAT_H
#define KORVALITH_RENDER_QVR_PIXEL_FORMAT_H

#include "korvalith/render/qvr_registry.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 0 UNDEFINED, 1 to 201 named formats; the names are formatName's texts. */
typedef uint32_t QVRPixelFormat;
/* One past the last format: values run from 0 to 201, so a table indexed by format needs 202
   entries, and 202 itself is already out of range. */
enum { QVRPixelFormat_Count = 202 };

/* Sizes count whole blocks, so a width must be rounded up to blocks before it is multiplied. With
   4x4 blocks of 8 bytes, a row of 10 texels takes ceil(10 / 4) = 3 blocks, or 24 bytes. */
typedef struct QVRFormatBlockInfo {
    uint32_t texelsPerBlock;
    uint32_t bytesPerBlock;
    uint32_t blockWidth;
    uint32_t blockHeight;
} QVRFormatBlockInfo;

/* Every operation is stateless; predicates answer 1 or 0. */
typedef struct IQVRPixelFormatHelpers {
    const char* (*formatName)(uint32_t format);
    uint32_t (*formatFromName)(const char* name);
    uint32_t (*isDepthFormat)(uint32_t format);
    uint32_t (*isStencilFormat)(uint32_t format);
    uint32_t (*isDepthStencilFormat)(uint32_t format);
    uint32_t (*isColorFormat)(uint32_t format);
    uint32_t (*isCompressedFormat)(uint32_t format);
    uint32_t (*isPaletteFormat)(uint32_t format);
    uint32_t (*isFloatFormat)(uint32_t format);
    uint32_t (*isNormalizedFormat)(uint32_t format);
    uint32_t (*isSignedFormat)(uint32_t format);
    uint32_t (*isSrgbFormat)(uint32_t format);
    uint32_t (*formatSetPredicate)(uint32_t format);
    uint32_t (*formatBlockWidth)(uint32_t format);
    uint32_t (*formatBlockHeight)(uint32_t format);
    uint32_t (*formatTexelsPerBlock)(uint32_t format);
    uint32_t (*formatBlockBits)(uint32_t format);
    QVRFormatBlockInfo (*formatBlockInfo)(uint32_t format);
    uint32_t (*formatComponentCount)(uint32_t format);
    uint32_t (*toVkFormat)(uint32_t format);
    uint32_t (*toDxgiFormat)(uint32_t format);
    uint32_t (*toMtlPixelFormat)(uint32_t format);
    /* Vertex formats convert in this direction only; the three reverse conversions below cover
       Vulkan, DXGI and Metal pixel formats. */
    uint32_t (*toMtlVertexFormat)(uint32_t format);
    uint32_t (*fromVkFormat)(uint32_t vkFormat);
    uint32_t (*fromDxgiFormat)(uint32_t dxgiFormat);
    uint32_t (*fromMtlPixelFormat)(uint32_t mtlPixelFormat);
} IQVRPixelFormatHelpers;

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(QVRFormatBlockInfo) == 16);
/* The table is 26 function pointers of 8 bytes, 208 in all. Inserting a member ahead of
   formatBlockBits would move it off offset 128 and fail the build, so callers built against the
   old slots are not broken silently. */
static_assert(sizeof(IQVRPixelFormatHelpers) == QVRInterfaceSize_IQVRPixelFormatHelpers);
static_assert(offsetof(IQVRPixelFormatHelpers, formatBlockBits) == 128);
static_assert(offsetof(IQVRPixelFormatHelpers, formatBlockInfo) == 136);
static_assert(offsetof(IQVRPixelFormatHelpers, toVkFormat) == 152);
static_assert(offsetof(IQVRPixelFormatHelpers, fromMtlPixelFormat) == 200);
#endif

#endif
