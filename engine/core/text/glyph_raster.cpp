#include "engine/core/context.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// The library's allocations; the user data is the engine context (null in
// the tests of the font checks, which use the C heap).
void* trueTypeAllocate(size_t size, void* context) {
    if (context == nullptr) return std::malloc(size);
    return korvalith::engine::hostMalloc(*static_cast<KorvalithContext_*>(context), size, 16);
}
void trueTypeFree(void* pointer, void* context) {
    if (pointer == nullptr) return;
    if (context == nullptr) std::free(pointer);
    else korvalith::engine::hostFree(*static_cast<KorvalithContext_*>(context), pointer);
}

} // namespace

#define STBTT_malloc(size, user) trueTypeAllocate(size, user)
#define STBTT_free(pointer, user) trueTypeFree(pointer, user)
#define STBTT_assert(condition) ((void)0)
#define STB_TRUETYPE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wcast-qual"
#include <stb/stb_truetype.h>
#pragma GCC diagnostic pop
#undef STB_TRUETYPE_IMPLEMENTATION

#include "engine/core/text/truetype.h"

namespace korvalith::engine {

namespace {

constexpr float kFlatnessPixels = 0.35f;
// Rows of one scan-conversion pass: the scratch rows stay small however
// large the glyph.
constexpr int kBandRows = 64;
constexpr float kPositionLimit = 4194304.0f; // 2^22 pixels

struct PixelBox {
    int x0, y0, x1, y1; // end exclusive
};

PixelBox boundsOf(const stbtt__point* points, int count, const CoverageTarget& target) {
    float minX = points[0].x, maxX = points[0].x, minY = points[0].y, maxY = points[0].y;
    for (int i = 1; i < count; ++i) {
        minX = std::min(minX, points[i].x);
        maxX = std::max(maxX, points[i].x);
        minY = std::min(minY, points[i].y);
        maxY = std::max(maxY, points[i].y);
    }
    const auto clampTo = [](float value, uint32_t limit) {
        if (!(value > 0.0f)) return 0;
        return value < float(limit) ? int(value) : int(limit);
    };
    return {clampTo(std::floor(minX), target.width), clampTo(std::floor(minY), target.height),
            clampTo(std::ceil(maxX) + 1.0f, target.width), clampTo(std::ceil(maxY) + 1.0f, target.height)};
}

void combineLarger(const uint8_t* band, int width, int rows, uint8_t* into, uint64_t pitch) {
    for (int row = 0; row < rows; ++row) {
        uint8_t* to = into + uint64_t(row) * pitch;
        const uint8_t* from = band + row * width;
        for (int x = 0; x < width; ++x) to[x] = std::max(to[x], from[x]);
    }
}

} // namespace

void rasterizeGlyph(KorvalithContext_* context, const stbtt_fontinfo& font, int glyph, const GlyphPlacement& placement,
                    const CoverageTarget& target) {
    stbtt_vertex* vertices = nullptr;
    const int vertexCount = stbtt_GetGlyphShape(&font, glyph, &vertices);
    if (vertexCount <= 0) return;
    // Flattened in font units with the flatness the largest axis scale
    // makes 0.35 pixels.
    const float scale = std::max(std::sqrt(placement.xx * placement.xx + placement.xy * placement.xy),
                                 std::sqrt(placement.yx * placement.yx + placement.yy * placement.yy));
    int* contourLengths = nullptr;
    int contours = 0;
    stbtt__point* points = nullptr;
    if (scale > 0.0f && std::isfinite(scale))
        points = stbtt_FlattenCurves(vertices, vertexCount, kFlatnessPixels / scale, &contourLengths, &contours, context);
    STBTT_free(vertices, context);
    if (points == nullptr) return;
    int pointCount = 0;
    for (int c = 0; c < contours; ++c) pointCount += contourLengths[c];
    // Outline y points up; the placement's y points down. A glyph reaching
    // further than the scan converter's integer pixel positions hold is not
    // drawn.
    bool drawable = pointCount > 0;
    for (int i = 0; i < pointCount; ++i) {
        const float x = points[i].x, y = -points[i].y;
        points[i].x = placement.originX + x * placement.xx + y * placement.yx;
        points[i].y = placement.originY + x * placement.xy + y * placement.yy;
        drawable &= std::fabs(points[i].x) < kPositionLimit && std::fabs(points[i].y) < kPositionLimit;
    }
    const PixelBox box = drawable ? boundsOf(points, pointCount, target) : PixelBox{0, 0, 0, 0};
    const int width = box.x1 - box.x0;
    uint8_t* band = width > 0 && box.y1 > box.y0 ? static_cast<uint8_t*>(STBTT_malloc(size_t(width) * kBandRows, context))
                                                  : nullptr;
    for (int y = box.y0; band != nullptr && y < box.y1; y += kBandRows) {
        stbtt__bitmap bitmap{width, std::min(kBandRows, box.y1 - y), width, band};
        stbtt__rasterize(&bitmap, points, contourLengths, contours, 1.0f, 1.0f, 0.0f, 0.0f, box.x0, y, 0, context);
        combineLarger(band, width, bitmap.h, target.pixels + uint64_t(y) * target.pitch + box.x0, target.pitch);
    }
    STBTT_free(band, context);
    STBTT_free(contourLengths, context);
    STBTT_free(points, context);
}

} // namespace korvalith::engine
