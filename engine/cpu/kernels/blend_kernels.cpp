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

// What a whole-tile scan has to tell: only whether every value is 1, or
// also whether every value is 0. A scan stops at the first 64 bytes that
// settle the answer (a value that is not 1 and, when it matters, one that
// is not 0), so a tile of mixed values costs one step.
enum class ScanNeed { AllOne, AllOneOrZero };

// Scans a tile 64 bytes (four vectors) at a time; notOne and notZero
// return, for four vectors, a mask whose bits are set where a counted value
// is not 1 (not 0). Bits of values that do not count (the colour lanes of
// an alpha scan) are never set.
template <class NotOne, class NotZero>
TileScan scanTile(const uint8_t* values, uint32_t bytes, ScanNeed need, NotOne notOne, NotZero notZero) {
    bool sawNotOne = false, sawNotZero = false;
    for (uint32_t i = 0; i < bytes; i += 64) {
        sawNotOne = sawNotOne || notOne(values + i) != 0;
        sawNotZero = sawNotZero || notZero(values + i) != 0;
        if (sawNotOne && (need == ScanNeed::AllOne || sawNotZero)) return TileScan::Mixed;
    }
    if (!sawNotOne) return TileScan::AllOne;
    return sawNotZero ? TileScan::Mixed : TileScan::AllZero;
}

__m128i loadVector(const uint8_t* at, int vector) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at) + vector);
}

// Bits set where any of four vectors differs from `value` in the 16-bit
// lanes (or bytes) selected by laneMask.
int differs16(const uint8_t* at, __m128i value) {
    __m128i equal = _mm_cmpeq_epi16(loadVector(at, 0), value);
    for (int v = 1; v < 4; ++v) equal = _mm_and_si128(equal, _mm_cmpeq_epi16(loadVector(at, v), value));
    return _mm_movemask_epi8(equal) ^ 0xFFFF;
}

// 256 L16 mask values against 0x7FFF and 0.
TileScan scanMaskQ15(const uint8_t* mask, ScanNeed need) {
    return scanTile(
        mask, kBlendTilePixels * 2, need, [](const uint8_t* at) { return differs16(at, splat16(0x7FFF)); },
        [](const uint8_t* at) { return differs16(at, _mm_setzero_si128()); });
}

// Floats compared exactly with value; laneMask selects the lanes of each
// vector that count (0xF every lane, 0x8 the alpha of an RGBA32F pixel).
int differsFloat(const uint8_t* at, float value, int laneMask) {
    const __m128 wanted = _mm_set1_ps(value);
    const auto* floats = reinterpret_cast<const float*>(at);
    __m128 equal = _mm_cmpeq_ps(_mm_loadu_ps(floats), wanted);
    for (int v = 1; v < 4; ++v) equal = _mm_and_ps(equal, _mm_cmpeq_ps(_mm_loadu_ps(floats + 4 * v), wanted));
    return (_mm_movemask_ps(equal) ^ 0xF) & laneMask;
}

TileScan scanFloats(const uint8_t* values, uint32_t bytes, int laneMask, ScanNeed need) {
    return scanTile(
        values, bytes, need, [laneMask](const uint8_t* at) { return differsFloat(at, 1.0f, laneMask); },
        [laneMask](const uint8_t* at) { return differsFloat(at, 0.0f, laneMask); });
}

// The alpha bytes of an RGBA8 tile against 255 and 0.
TileScan scanAlphaRgba8(const uint8_t* pixels, ScanNeed need) {
    const __m128i alphaBytes = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    return scanTile(
        pixels, kBlendTilePixels * 4, need,
        [alphaBytes](const uint8_t* at) {
            __m128i all = loadVector(at, 0);
            for (int v = 1; v < 4; ++v) all = _mm_and_si128(all, loadVector(at, v));
            return _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(all, alphaBytes), alphaBytes)) ^ 0xFFFF;
        },
        [alphaBytes](const uint8_t* at) {
            __m128i any = loadVector(at, 0);
            for (int v = 1; v < 4; ++v) any = _mm_or_si128(any, loadVector(at, v));
            return _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(any, alphaBytes), _mm_setzero_si128())) ^ 0xFFFF;
        });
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

// Whether the foreground's alpha scan can change a tile's result, and what
// it has to tell. AlphaBlend never scans. BlendFlag_AlphaWeight and
// BlendFlag_Composite need both answers (all 1 drops the alpha weight or
// changes the compositing case, all 0 gives the background). Otherwise only
// BlendFlag_Translucent matters: the RGBA8 cases read it (their translucent
// forms differ from the opaque ones), the RGBA32F kernels only for the
// foreground copy of Copy and PremultipliedOver, which is ruled out by a
// weight.
bool needsAlphaScan(uint32_t variant, uint32_t mode, uint32_t flags, ScanNeed& need) {
    if (!isColour(variant) || mode == BlendMode_AlphaBlend) return false;
    need = ScanNeed::AllOne;
    if (flags & (BlendFlag_AlphaWeight | BlendFlag_Composite)) {
        need = ScanNeed::AllOneOrZero;
        return true;
    }
    if (variant == FormatVariant_Rgba8) return true;
    const bool copier = mode == BlendMode_Copy || mode == BlendMode_PremultipliedOver;
    return copier && (flags & (BlendFlag_Mask | BlendFlag_Opacity)) == 0;
}

// The whole-tile tests; false when they settled the tile (the output tile
// is then the background tile).
bool beginBlendTile(const TileCursor& cursor, uint32_t variant, uint32_t mode, BlendTile& tile) {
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
        const TileScan mask =
            isFixedPoint(variant)
                ? scanMaskQ15(cursor.inputTiles[2], ScanNeed::AllOneOrZero)
                : scanFloats(cursor.inputTiles[2], kBlendTilePixels * 4, 0xF, ScanNeed::AllOneOrZero);
        if (mask == TileScan::AllOne)
            flags &= ~BlendFlag_Mask;
        else if (mask == TileScan::AllZero)
            return useBackground();
    }
    ScanNeed need;
    if (needsAlphaScan(variant, mode, flags, need)) {
        const uint8_t* foreground = cursor.inputTiles[1];
        const TileScan alpha = variant == FormatVariant_Rgba8
                                   ? scanAlphaRgba8(foreground, need)
                                   : scanFloats(foreground, kBlendTilePixels * 16, 0x8, need);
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
    if (!beginBlendTile(cursor, variant, mode, tile)) return false;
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

FixedUpStores::FixedUpStores(const TileCursor& cursor, uint32_t variant, const BlendTile& tile)
    : tile_(cursor.outputTile), background_(cursor.inputTiles[0]), alphaBits_(_mm_setzero_si128()),
      log2PixelBytes_(log2BitsPerPixel(cursor.job->output->format) - 3), cropped_((tile.flags & BlendFlag_Crop) != 0),
      crop_{} {
    if (tile.flags & BlendFlag_BackgroundAlpha) {
        if (variant == FormatVariant_Rgba8) alphaBits_ = _mm_set1_epi32(static_cast<int>(0xFF000000u));
        else if (variant == FormatVariant_Rgba32F) alphaBits_ = _mm_set_epi32(-1, 0, 0, 0);
    }
    for (int i = 0; i < 4; ++i) crop_[i] = tile.crop[i];
}

// As mergeBlendCrop: pixel i of the tile lies at x = 4 (i / 64) + i % 4,
// y = (i / 4) % 16.
__m128i FixedUpStores::insideCrop(size_t offset) const {
    const uint32_t pixelBytes = 1u << log2PixelBytes_;
    const auto first = static_cast<uint32_t>(offset >> log2PixelBytes_);
    alignas(16) uint8_t inside[16];
    for (uint32_t p = 0; p < 16 / pixelBytes; ++p) {
        const uint32_t i = first + p;
        const int32_t x = static_cast<int32_t>(((i >> 6) << 2) | (i & 3));
        const int32_t y = static_cast<int32_t>((i >> 2) & 15);
        const bool in = x >= crop_[0] && x < crop_[2] && y >= crop_[1] && y < crop_[3];
        std::memset(inside + p * pixelBytes, in ? 0xFF : 0, pixelBytes);
    }
    return _mm_load_si128(reinterpret_cast<const __m128i*>(inside));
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
    // Measured (bench_tile_costs, one worker, 256 x 256, through the blend
    // node at full opacity), in cast tiles: a grey tile 0.1 to 0.9 (soft
    // light 1.6 in L16); an Rgba8 or Rgba32F tile about 2 to 3.3, dearer for
    // divide (6.2 and 3.4), overlay (5.0 and 3.8) and soft light (7.0 and
    // 5.2), 0.1 and 0.9 for alpha blend. Premultiplied over is not measured.
    static constexpr uint8_t kCosts[BlendMode_Count][4] = {
        {1, 1, 2, 3}, {1, 1, 2, 3}, {1, 1, 2, 3}, {1, 1, 3, 3}, {1, 1, 3, 3}, {1, 1, 3, 3}, {1, 1, 3, 2},
        {1, 1, 1, 1}, {1, 1, 6, 3}, {1, 1, 5, 4}, {1, 1, 2, 3}, {2, 1, 7, 5}, {1, 1, 1, 1},
    };
    for (uint32_t mode = 0; mode < BlendMode_Count; ++mode) {
        setImageKernelGroup(ImageKernelKind_Blend, 4 * mode, kKernels[mode]);
        setImageKernelGroupTileCosts(ImageKernelKind_Blend, 4 * mode, kCosts[mode]);
    }
}

} // namespace korvalith::engine
