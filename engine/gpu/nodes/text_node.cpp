// The text node: the core lays the text out and rasterises its glyphs on
// the CPU into an 8-bit coverage texture that covers only the text's box
// (raised to powers of two); one pass composites the text colour by that
// coverage over the background colour (program 36) or over input 0
// (program 35).
#include "engine/core/handle.h"
#include "engine/core/node_eval.h"
#include "engine/core/text/text_layout.h"
#include "engine/gpu/gpu_backend.h"
#include "engine/gpu/gpu_program_layouts.h"
#include "engine/gpu/gpu_texture_pool.h"
#include "engine/gpu/nodes/node_pass.h"
#include "engine/gpu/nodes/node_render.h"
#include "engine/gpu/nodes/transformed_copy.h"

#include <bit>
#include <cstring>

namespace korvalith::engine::gpu {

namespace {

// Members of programs 35 and 36.
enum TextMember : uint32_t {
    TextMember_Background = 0, // "bcol" (36) or "in0m" (35)
    TextMember_TextColour = 1,
    TextMember_CoverageRegion = 2,
};

uint32_t ceilLog2(uint32_t value) { return value <= 1 ? 0 : uint32_t(std::bit_width(value - 1)); }

// The coverage texture and where its texel (0, 0) lies in the output.
struct Coverage {
    GpuTextureRef* lease = nullptr;
    int32_t originX = 0, originY = 0;
};

// One axis of the raster region: the box's own extent when it ends inside
// the output, else the whole axis. The box and the layout origin move with
// the region's start, so that the region's first pixel is raster pixel 0.
struct RegionAxis {
    int32_t origin;
    int32_t size;
};

RegionAxis regionAxis(int32_t& from, int32_t& to, float& layoutOrigin, uint32_t outputSize) {
    if (to > int32_t(outputSize)) return {0, int32_t(outputSize)};
    const int32_t start = from;
    from -= start;
    to -= start;
    layoutOrigin -= float(start);
    return {start, to};
}

// Rasterises the glyphs into a staging texture of the region's size
// (raised to powers of two, cleared to 0) and commits it for sampling.
GpuTextureRef* rasterCoverage(GpuContext& gpu, KorvalithHandle_& handle, const FontCacheEntry& font,
                              const TextParams& text, const TextBox& box, const TextLayout& layout, uint32_t width,
                              uint32_t height) {
    const GpuTextureDesc desc{uint8_t(ceilLog2(width)), uint8_t(ceilLog2(height)), 2, GpuFormat_R8,
                              GpuUsage_CpuStaging, 1, 0, 0};
    GpuTextureRef* staged = acquireTexture(gpu.textures, desc, 1 | kExclusiveLease, nullptr, 0);
    if (staged == nullptr) return nullptr;
    PixelLayout pixelsLayout{};
    auto* pixels = mapTextureLevel(*staged->texture, gpu.backend, TextureAccess_Write, &pixelsLayout, 0);
    GpuTextureRef* coverage = nullptr;
    if (pixels != nullptr) {
        const uint64_t pitch =
            pixelsLayout.rowPitch != 0 ? pixelsLayout.rowPitch : textureRowPitch(GpuFormat_R8, desc.log2Width);
        std::memset(pixels, 0, pitch << desc.log2Height);
        const TextTarget target{pixels, pitch, width, height, width, height};
        rasterizeText(*handle.context, font, target, box, layout, text.text, text.textLength);
        endTextureAccess(*staged->texture, gpu.backend, 0);
        coverage = commitStagedTexture(gpu.backend, GpuUsage_Sampled | GpuUsage_NodeResult, *staged);
    }
    releaseTexture(gpu.textures, staged);
    return coverage;
}

Coverage textCoverage(GpuContext& gpu, const NodeParams& params) {
    KorvalithHandle_* handle = gpu.currentHandle;
    const TextParams& text = params.text;
    if (handle == nullptr || text.text == nullptr || text.textLength == 0) return {};
    const FontCacheEntry* font = lookupFont(*handle, text.fontData, text.fontLength, text.fontKey, text.fontFace);
    if (font == nullptr) return {};
    const uint32_t log2Width = log2WidthOf(params), log2Height = log2HeightOf(params);
    const uint32_t width = 1u << log2Width, height = 1u << log2Height;
    TextLayout layout;
    textTransformInverse(layout, text, width, height);
    TextBox box = layoutText(*font, layout, text.text, text.textLength);
    clipTextBox(box, layout, log2Width, log2Height, text.tiling);
    const RegionAxis columns = regionAxis(box.x0, box.x1, layout.originX, width);
    const RegionAxis rows = regionAxis(box.y0, box.y1, layout.originY, height);
    if (columns.size < 1 || rows.size < 1) return {};
    Coverage coverage;
    coverage.lease = rasterCoverage(gpu, *handle, *font, text, box, layout, uint32_t(columns.size),
                                    uint32_t(rows.size));
    coverage.originX = columns.origin;
    coverage.originY = rows.origin;
    return coverage;
}

// The background alone: input 0 copied, or the background colour.
GpuTextureRef* backgroundOnly(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc, PassInput* background) {
    PixelRect region;
    const bool withRegion = nodeRegionOf(*frame.params, region);
    if (background != nullptr)
        return renderTransformedCopy(gpu, desc, *background, nullptr, withRegion ? &region : nullptr);
    PassTarget target{};
    if (!acquirePassTarget(target, gpu.backend, desc, nullptr, 0)) return nullptr;
    limitTargetToNodeRegion(target, *frame.params);
    clearTarget(target, frame.params->text.background);
    return leaseWithRequestedUsage(gpu, target);
}

} // namespace

GpuTextureRef* renderTextNode(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc) {
    const NodeParams& params = *frame.params;
    const TextParams& text = params.text;
    PassInput inputs[2];
    uint32_t inputCount = 0;
    if ((text.textFlags & TextFlag_BackgroundNode) != 0) {
        setupDefaultNodePass(inputs[0], gpu, frame.inputs[0], 0);
        if (inputs[0].lease != nullptr) inputCount = 1;
    }
    const Coverage coverage = textCoverage(gpu, params);
    if (coverage.lease == nullptr) {
        GpuTextureRef* result = backgroundOnly(gpu, frame, desc, inputCount != 0 ? &inputs[0] : nullptr);
        if (inputCount != 0) releasePassInput(gpu, inputs[0]);
        return result;
    }
    SamplerState nearest = defaultSamplerState(0);
    nearest.filters = 0x00;
    setupTexturePass(inputs[inputCount], gpu, coverage.lease, nearest);
    const GpuTextureDesc& covered = coverage.lease->texture->desc;
    const float region[4] = {-float(coverage.originX) / float(1u << log2WidthOf(params)),
                             -float(coverage.originY) / float(1u << log2HeightOf(params)),
                             float(1u << log2WidthOf(params)) / float(1u << covered.log2Width),
                             float(1u << log2HeightOf(params)) / float(1u << covered.log2Height)};
    const uint32_t program = inputCount != 0 ? BuiltinProgram_TextOverInput : BuiltinProgram_TextOverColour;
    GpuTextureRef* result =
        drawSinglePassNode(gpu, frame, desc, program, inputs, inputCount + 1, [&](UniformWriter& writer) {
            if (inputCount == 0) writer.set(TextMember_Background, text.background, 4);
            writer.set(TextMember_TextColour, text.textColor, 4);
            writer.set(TextMember_CoverageRegion, region, 4);
        });
    releaseTexture(gpu.textures, coverage.lease);
    return result;
}

} // namespace korvalith::engine::gpu
