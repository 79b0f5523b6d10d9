// Setup phase, whole-tile tests, per-tile weights and fix-up stages shared
// by every blend kernel, and the kind 11 kernel table.
#include "engine/cpu/kernel_tables.h"
#include "engine/cpu/kernels/blend_simd.h"
#include "engine/cpu/kernels/blend_stages.h"

#include <cstring>

namespace korvalith::engine {

namespace {

constexpr uint32_t kTileBytes[4] = {512, 1024, 1024, 4096}; // by FormatVariant

bool isFixedPoint(uint32_t variant) { return variant == FormatVariant_L16 || variant == FormatVariant_Rgba8; }
bool isColour(uint32_t variant) { return variant >= FormatVariant_Rgba8; }

enum class TileScan { AllOne, AllZero, Mixed };

// 256 L16 mask values: all 0x7FFF, all 0, or neither.
TileScan scanMaskQ15(const uint8_t* mask) {
    const __m128i one = splat16(0x7FFF);
    __m128i allOne = _mm_set1_epi32(-1);
    __m128i any = _mm_setzero_si128();
    for (uint32_t i = 0; i < kBlendTilePixels * 2; i += 16) {
        const __m128i values = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mask + i));
        allOne = _mm_and_si128(allOne, _mm_cmpeq_epi16(values, one));
        any = _mm_or_si128(any, values);
    }
    if (_mm_movemask_epi8(allOne) == 0xFFFF) return TileScan::AllOne;
    return _mm_movemask_epi8(_mm_cmpeq_epi16(any, _mm_setzero_si128())) == 0xFFFF ? TileScan::AllZero : TileScan::Mixed;
}

// Lanes 0-3 of every vector compared exactly (as floats) with 1.0 and 0.0;
// laneMask selects which lanes of each vector count.
TileScan scanFloats(const uint8_t* values, uint32_t bytes, int laneMask) {
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 zero = _mm_setzero_ps();
    __m128 allOne = _mm_castsi128_ps(_mm_set1_epi32(-1));
    __m128 allZero = allOne;
    for (uint32_t i = 0; i < bytes; i += 16) {
        const __m128 v = _mm_loadu_ps(reinterpret_cast<const float*>(values + i));
        allOne = _mm_and_ps(allOne, _mm_cmpeq_ps(v, one));
        allZero = _mm_and_ps(allZero, _mm_cmpeq_ps(v, zero));
    }
    if ((_mm_movemask_ps(allOne) & laneMask) == laneMask) return TileScan::AllOne;
    return (_mm_movemask_ps(allZero) & laneMask) == laneMask ? TileScan::AllZero : TileScan::Mixed;
}

// The 256 alpha bytes of an RGBA8 tile: all 255, all 0, or neither.
TileScan scanAlphaRgba8(const uint8_t* pixels) {
    __m128i all = _mm_set1_epi32(-1);
    __m128i any = _mm_setzero_si128();
    for (uint32_t i = 0; i < kBlendTilePixels * 4; i += 16) {
        const __m128i values = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + i));
        all = _mm_and_si128(all, values);
        any = _mm_or_si128(any, values);
    }
    const __m128i alphaBytes = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(all, alphaBytes), alphaBytes)) == 0xFFFF)
        return TileScan::AllOne;
    return _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(any, alphaBytes), _mm_setzero_si128())) == 0xFFFF
               ? TileScan::AllZero
               : TileScan::Mixed;
}

void mergeBlendCrop(uint8_t* out, const uint8_t* background, const int32_t crop[4], uint32_t pixelBytes) {
    for (uint32_t i = 0; i < kBlendTilePixels; ++i) {
        const int32_t x = static_cast<int32_t>(((i >> 6) << 2) | (i & 3));
        const int32_t y = static_cast<int32_t>((i >> 2) & 15);
        if (x < crop[0] || x >= crop[2] || y < crop[1] || y >= crop[3])
            std::memcpy(out + i * pixelBytes, background + i * pixelBytes, pixelBytes);
    }
}

void copyBlendTile(uint8_t* out, const uint8_t* source, uint32_t variant) {
    std::memmove(out, source, kTileBytes[variant]);
}

// The whole-tile tests; false when they settled the tile (the output tile
// is then the background tile).
bool beginBlendTile(const TileCursor& cursor, uint32_t variant, bool scansForegroundAlpha, BlendTile& tile) {
    const uint32_t* words = cursor.job->params;
    uint32_t flags = words[BlendWork_Flags];
    // 32-bit signed, wrapping like the words they come from.
    const uint32_t origin[4] = {cursor.tileX * 16, cursor.tileY * 16, cursor.tileX * 16, cursor.tileY * 16};
    for (int i = 0; i < 4; ++i) tile.crop[i] = static_cast<int32_t>(words[BlendWork_Crop + i] - origin[i]);
    const uint8_t* background = cursor.inputTiles[0];
    auto useBackground = [&] {
        copyBlendTile(cursor.outputTile, background, variant);
        return false;
    };

    if (flags & BlendFlag_Crop) {
        if (tile.crop[0] > 15 || tile.crop[1] > 15 || tile.crop[2] <= 0 || tile.crop[3] <= 0) return useBackground();
        if (tile.crop[0] <= 0 && tile.crop[1] <= 0 && tile.crop[2] >= 16 && tile.crop[3] >= 16)
            flags &= ~BlendFlag_Crop;
    }
    if (flags & BlendFlag_Mask) {
        const TileScan mask = isFixedPoint(variant) ? scanMaskQ15(cursor.inputTiles[2])
                                                    : scanFloats(cursor.inputTiles[2], kBlendTilePixels * 4, 0xF);
        if (mask == TileScan::AllOne)
            flags &= ~BlendFlag_Mask;
        else if (mask == TileScan::AllZero)
            return useBackground();
    }
    if (scansForegroundAlpha) {
        const uint8_t* foreground = cursor.inputTiles[1];
        const TileScan alpha = variant == FormatVariant_Rgba8 ? scanAlphaRgba8(foreground)
                                                              : scanFloats(foreground, kBlendTilePixels * 16, 0x8);
        if (alpha == TileScan::AllOne) {
            flags &= ~BlendFlag_AlphaWeight;
        } else {
            flags |= BlendFlag_Translucent;
            if ((flags & (BlendFlag_AlphaWeight | BlendFlag_Composite)) && alpha == TileScan::AllZero)
                return useBackground();
        }
    }
    if (flags & BlendFlag_UseBackground) return useBackground();
    tile.flags = flags;
    return true;
}

// The weight source of a tile: none, the opacity vector of the work area
// (stride 0), the mask tile, or mask x opacity formed into scratch.
template <class T, class Product>
const T* selectBlendWeights(const TileCursor& cursor, uint32_t flags, T* scratch, uint32_t& stride, Product product) {
    const auto* opacity = reinterpret_cast<const T*>(&cursor.job->params[BlendWork_Opacity]);
    const auto* mask = reinterpret_cast<const T*>(cursor.inputTiles[2]);
    stride = 1;
    switch (flags & (BlendFlag_Mask | BlendFlag_Opacity)) {
    case 0:
        return nullptr;
    case BlendFlag_Opacity:
        stride = 0;
        return opacity;
    case BlendFlag_Mask:
        return mask;
    default:
        product(mask, opacity, scratch);
        return scratch;
    }
}

} // namespace

void setupBlendJob(ImageJob& job, uint32_t variant) {
    uint32_t* words = job.params;
    const uint32_t opacity15 = (words[BlendParam_Opacity16] >> 1) & 0x7FFF;
    bool countsAsZero = opacity15 == 0;
    bool countsAsOne = opacity15 == 0x7FFF;
    if (isFixedPoint(variant)) {
        for (uint32_t i = 0; i < 4; ++i) words[BlendWork_Opacity + i] = opacity15 | opacity15 << 16;
    } else {
        for (uint32_t i = 0; i < 4; ++i) words[BlendWork_Opacity + i] = words[BlendParam_OpacityFloat];
    }
    if (variant == FormatVariant_L32F) {
        const float opacity = job.paramFloat(BlendParam_OpacityFloat);
        countsAsZero = opacity == 0.0f;
        countsAsOne = opacity == 1.0f;
    }
    const uint32_t kept = isColour(variant) ? words[BlendParam_Flags] : words[BlendParam_Flags] & 3;
    words[BlendWork_Flags] =
        countsAsZero ? uint32_t(BlendFlag_UseBackground) : kept | (countsAsOne ? 0 : uint32_t(BlendFlag_Opacity));
    for (uint32_t i = 0; i < 4; ++i) words[BlendWork_Crop + i] = words[BlendParam_CropX0 + i];
}

bool startBlendTile(const TileCursor& cursor, uint32_t variant, uint32_t mode, BlendTile& tile) {
    if (cursor.phase & TilePhase_Setup) setupBlendJob(*cursor.job, variant);
    if ((cursor.phase & TilePhase_Tile) == 0) return false;
    const bool alphaBlend = mode == BlendMode_AlphaBlend;
    if (!beginBlendTile(cursor, variant, isColour(variant) && !alphaBlend, tile)) return false;
    if (alphaBlend) tile.flags &= ~(BlendFlag_AlphaWeight | BlendFlag_Composite);
    const bool copiesForeground = mode == BlendMode_Copy || alphaBlend || mode == BlendMode_PremultipliedOver;
    if (copiesForeground && (tile.flags & kBlendWeighingFlags) == 0) {
        copyBlendTile(cursor.outputTile, cursor.inputTiles[1], variant);
        finishBlendTile(cursor, variant, tile);
        return false;
    }
    return true;
}

void finishBlendTile(const TileCursor& cursor, uint32_t variant, const BlendTile& tile) {
    uint8_t* out = cursor.outputTile;
    const uint8_t* background = cursor.inputTiles[0];
    if (tile.flags & BlendFlag_BackgroundAlpha) {
        if (variant == FormatVariant_Rgba8)
            keepBackgroundAlphaRgba8(out, background);
        else if (variant == FormatVariant_Rgba32F)
            keepBackgroundAlphaRgba32F(out, background);
    }
    static constexpr void (*kMergeCrop[4])(uint8_t*, const uint8_t*, const int32_t*) = {
        mergeBlendCropL16, mergeBlendCropL32F, mergeBlendCropRgba8, mergeBlendCropRgba32F};
    if (tile.flags & BlendFlag_Crop) kMergeCrop[variant](out, background, tile.crop);
}

const float* blendWeightsFloat(const TileCursor& cursor, uint32_t flags, float* scratch, uint32_t& stride) {
    return selectBlendWeights(cursor, flags, scratch, stride, [](const float* mask, const float* opacity, float* out) {
        const __m128 o = _mm_loadu_ps(opacity);
        for (uint32_t i = 0; i < kBlendTilePixels; i += 4)
            _mm_storeu_ps(out + i, _mm_mul_ps(_mm_loadu_ps(mask + i), o));
    });
}

const uint16_t* blendWeightsQ15(const TileCursor& cursor, uint32_t flags, uint16_t* scratch, uint32_t& stride) {
    return selectBlendWeights(cursor, flags, scratch, stride,
                              [](const uint16_t* mask, const uint16_t* opacity, uint16_t* out) {
                                  // floor((m + 1) t15 / 32768) as the high half of (m + 1) x 2 t15
                                  const __m128i o = _mm_loadu_si128(reinterpret_cast<const __m128i*>(opacity));
                                  const __m128i twiceOpacity = _mm_add_epi16(o, o);
                                  for (uint32_t i = 0; i < kBlendTilePixels; i += 8) {
                                      const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mask + i));
                                      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                                                       mulHigh16(_mm_add_epi16(m, splat16(1)), twiceOpacity));
                                  }
                              });
}

void mergeBlendCropL16(uint8_t* out, const uint8_t* background, const int32_t crop[4]) {
    mergeBlendCrop(out, background, crop, 2);
}
void mergeBlendCropL32F(uint8_t* out, const uint8_t* background, const int32_t crop[4]) {
    mergeBlendCrop(out, background, crop, 4);
}
void mergeBlendCropRgba8(uint8_t* out, const uint8_t* background, const int32_t crop[4]) {
    mergeBlendCrop(out, background, crop, 4);
}
void mergeBlendCropRgba32F(uint8_t* out, const uint8_t* background, const int32_t crop[4]) {
    mergeBlendCrop(out, background, crop, 16);
}

void keepBackgroundAlphaRgba8(uint8_t* out, const uint8_t* background) {
    const __m128i alphaBytes = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    for (uint32_t i = 0; i < kBlendTilePixels * 4; i += 16) {
        auto* target = reinterpret_cast<__m128i*>(out + i);
        const __m128i source = _mm_loadu_si128(reinterpret_cast<const __m128i*>(background + i));
        _mm_storeu_si128(target, select16(alphaBytes, source, _mm_loadu_si128(target)));
    }
}

void keepBackgroundAlphaRgba32F(uint8_t* out, const uint8_t* background) {
    for (uint32_t i = 0; i < kBlendTilePixels * 16; i += 16) {
        auto* target = reinterpret_cast<float*>(out + i);
        const __m128 source = _mm_loadu_ps(reinterpret_cast<const float*>(background + i));
        _mm_storeu_ps(target, withAlpha(_mm_loadu_ps(target), source));
    }
}

void registerBlendKernels(uint32_t features) {
    if ((features & kFeatureSse2) == 0) {
        fillImageKernelKind(ImageKernelKind_Blend, noopImageKernel);
        return;
    }
    static constexpr ImageKernelFn kKernels[BlendMode_Count][4] = {
        {blendCopyKernelL16, blendCopyKernelL32F, blendCopyKernelRgba8, blendCopyKernelRgba32F},
        {blendAddKernelL16, blendAddKernelL32F, blendAddKernelRgba8, blendAddKernelRgba32F},
        {blendSubtractKernelL16, blendSubtractKernelL32F, blendSubtractKernelRgba8, blendSubtractKernelRgba32F},
        {blendMultiplyKernelL16, blendMultiplyKernelL32F, blendMultiplyKernelRgba8, blendMultiplyKernelRgba32F},
        {blendAddSubKernelL16, blendAddSubKernelL32F, blendAddSubKernelRgba8, blendAddSubKernelRgba32F},
        {blendMaxKernelL16, blendMaxKernelL32F, blendMaxKernelRgba8, blendMaxKernelRgba32F},
        {blendMinKernelL16, blendMinKernelL32F, blendMinKernelRgba8, blendMinKernelRgba32F},
        {noopImageKernel, noopImageKernel, blendAlphaBlendKernelRgba8, blendAlphaBlendKernelRgba32F},
        {blendDivideKernelL16, blendDivideKernelL32F, blendDivideKernelRgba8, blendDivideKernelRgba32F},
        {blendOverlayKernelL16, blendOverlayKernelL32F, blendOverlayKernelRgba8, blendOverlayKernelRgba32F},
        {blendScreenKernelL16, blendScreenKernelL32F, blendScreenKernelRgba8, blendScreenKernelRgba32F},
        {blendSoftLightKernelL16, blendSoftLightKernelL32F, blendSoftLightKernelRgba8, blendSoftLightKernelRgba32F},
        {noopImageKernel, noopImageKernel, blendPremultipliedOverKernelRgba8, blendPremultipliedOverKernelRgba32F},
    };
    for (uint32_t mode = 0; mode < BlendMode_Count; ++mode)
        setImageKernelGroup(ImageKernelKind_Blend, 4 * mode, kKernels[mode]);
}

} // namespace korvalith::engine
