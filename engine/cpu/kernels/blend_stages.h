// The flow every blend kernel shares around its per-pixel arithmetic: the
// setup phase, the whole-tile tests, the per-tile weights, the compositing
// stage and the two fix-ups after blending (background alpha, crop merge).
#pragma once

#include "engine/cpu/kernels/blend_kernels.h"
#include "engine/cpu/kernels/blend_simd.h"
#include "engine/cpu/kernels/streamed_tile.h"

#include <cstdint>

namespace korvalith::engine {

constexpr uint32_t kBlendTilePixels = 256;

// Flags that keep a Copy, AlphaBlend or PremultipliedOver tile from being
// a plain copy of the foreground.
constexpr uint32_t kBlendWeighingFlags =
    BlendFlag_Mask | BlendFlag_Opacity | BlendFlag_Translucent | BlendFlag_AlphaWeight;

// Setup phase: writes the work area (words 16-24) from words 0-7.
void setupBlendJob(ImageJob& job, uint32_t variant);

// One tile's working flags and the crop rectangle relative to its origin.
struct BlendTile {
    uint32_t flags;
    int32_t crop[4]; // x0, y0, x1, y1
};

// Everything before the per-pixel blend: the setup phase when the cursor
// asks for it, then the whole-tile tests (crop outside or covering, mask
// all 0 or all 1, foreground alpha all 1 or all 0, opacity 0) and, for the
// Copy, AlphaBlend and PremultipliedOver kernels, the plain copy of the
// foreground with the fix-ups after it. Returns true when the tile still
// has to be blended; tile.flags then holds its working flags (AlphaBlend:
// without BlendFlag_AlphaWeight and BlendFlag_Composite, which do not apply).
bool startBlendTile(const TileCursor& cursor, uint32_t variant, uint32_t mode, BlendTile& tile);

// After blending: the background's alpha when BlendFlag_BackgroundAlpha is
// set, then the crop merge when BlendFlag_Crop is still set.
void finishBlendTile(const TileCursor& cursor, uint32_t variant, const BlendTile& tile);

// Fix-ups that read the blended tile back, when it is in the caches.
constexpr uint32_t kBlendReadBackFlags = BlendFlag_BackgroundAlpha | BlendFlag_Crop;

// Streams each result vector of a blend tile with the fix-ups
// finishBlendTile would make to it, in the same order: the background's
// alpha (BlendFlag_BackgroundAlpha, RGBA formats), then the background's
// pixels outside the crop rectangle (BlendFlag_Crop). Nothing is read back
// from the output: a fixed-up tile is also written once, straight to
// memory. The body must store whole 16-byte vectors at 16-byte offsets of
// the tile, which is how every blend body stores.
class FixedUpStores {
public:
    static constexpr bool kStream = true;
    static constexpr bool kFixesUp = true;

    FixedUpStores(const TileCursor& cursor, uint32_t variant, const BlendTile& tile);

    void put(float* out, __m128 value) const { put(reinterpret_cast<uint8_t*>(out), _mm_castps_si128(value)); }
    void put(uint8_t* out, __m128i value) const {
        const size_t offset = size_t(out - tile_);
        const __m128i background = _mm_loadu_si128(reinterpret_cast<const __m128i*>(background_ + offset));
        value = select16(alphaBits_, background, value);
        if (cropped_) value = select16(insideCrop(offset), value, background);
        _mm_stream_si128(reinterpret_cast<__m128i*>(out), value);
    }

private:
    // All ones over the bytes of the vector at `offset` whose pixels lie
    // inside the crop rectangle.
    __m128i insideCrop(size_t offset) const;

    uint8_t* tile_;
    const uint8_t* background_;
    __m128i alphaBits_; // the bits that take the background's alpha; none without the fix-up
    uint32_t log2PixelBytes_;
    bool cropped_;
    int32_t crop_[4];
};

// Runs blendPixels(stores, tile cursor) and the fix-ups after it. A
// streamed output tile (Stream) is written straight to memory by the blend
// itself, its fix-ups made on the way (FixedUpStores); a tile in the caches
// is fixed up after the blend.
template <bool Stream, class BlendPixels>
void blendIntoOutputTile(const TileCursor& cursor, uint32_t variant, const BlendTile& tile,
                         const BlendPixels& blendPixels) {
    if constexpr (Stream) {
        if ((tile.flags & kBlendReadBackFlags) != 0) blendPixels(FixedUpStores(cursor, variant, tile), cursor);
        else blendPixels(StreamedStores{}, cursor);
    } else {
        blendPixels(CachedStores{}, cursor);
        finishBlendTile(cursor, variant, tile);
    }
}

// Per-tile weights, or null when no weight applies (neither mask nor
// opacity). stride 1: one weight per pixel; stride 0: the opacity vector of
// the work area serves every group of pixels. Mask and opacity together
// are multiplied once per tile into scratch, mask first.
const float* blendWeightsFloat(const TileCursor& cursor, uint32_t flags, float* scratch, uint32_t& stride);
// 15-bit weights, 0x7FFF = 1.0; with mask and opacity w = floor((m + 1) t15 / 32768).
const uint16_t* blendWeightsQ15(const TileCursor& cursor, uint32_t flags, uint16_t* scratch, uint32_t& stride);

// Every output pixel outside the tile-relative rectangle (x < x0, x >= x1,
// y < y0 or y >= y1) takes the background pixel.
void mergeBlendCropL16(uint8_t* out, const uint8_t* background, const int32_t crop[4]);
void mergeBlendCropL32F(uint8_t* out, const uint8_t* background, const int32_t crop[4]);
void mergeBlendCropRgba8(uint8_t* out, const uint8_t* background, const int32_t crop[4]);
void mergeBlendCropRgba32F(uint8_t* out, const uint8_t* background, const int32_t crop[4]);

// The alpha of all 256 output pixels := the background's; colour stays.
void keepBackgroundAlphaRgba8(uint8_t* out, const uint8_t* background);
void keepBackgroundAlphaRgba32F(uint8_t* out, const uint8_t* background);

// Straight-alpha compositing of foreground, background and the mode result
// m (in out for every mode but Copy, 0). caseFlags: bit 1 weights present,
// bit 3 BlendFlag_Translucent; nothing else is read. weightStride 0: the
// first weight vector (8 lanes, or 4 floats) serves the whole tile.
void compositeBlendAlphaRgba8(uint32_t caseFlags, int32_t mode, uint8_t* out, const uint8_t* background,
                              const uint8_t* foreground, const uint16_t* weights, uint32_t weightStride);
void compositeBlendAlphaRgba32F(uint32_t caseFlags, int32_t mode, float* out, const float* background,
                                const float* foreground, const float* weights, uint32_t weightStride);

} // namespace korvalith::engine
