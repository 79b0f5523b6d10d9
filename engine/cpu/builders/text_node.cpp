// The text node: the core lays the text out and rasterises its glyphs into
// a coverage buffer that covers only the tiles the text box touches; one
// kind-29 job blends the text colour over the background colour or input 0
// by that coverage.
#include "engine/core/handle.h"
#include "engine/core/node_eval.h"
#include "engine/core/text/text_layout.h"
#include "engine/cpu/builders/node_builders.h"
#include "engine/cpu/builders/node_image_ref.h"
#include "engine/cpu/cpu_image_jobs.h"
#include "engine/cpu/cpu_images.h"
#include "engine/cpu/kernels/glyph_composite.h"

#include <bit>
#include <cstring>

namespace korvalith::engine {

namespace {

// One axis of the coverage region, in pixels: from a multiple of 16 around
// the box, or the whole axis when the box runs past its end.
struct RegionAxis {
    uint32_t start, size;
};

RegionAxis regionAxis(int32_t& from, int32_t& to, float& origin, uint32_t outputSize) {
    if (to > int32_t(outputSize)) return {0, outputSize};
    const uint32_t start = uint32_t(from) & ~15u;
    const uint32_t end = (uint32_t(to) + 15) & ~15u;
    from &= 15;
    to -= int32_t(start);
    origin -= float(start);
    return {start, end - start};
}

uint32_t ceilLog2(uint32_t value) { return value <= 1 ? 0 : 32 - std::countl_zero(value - 1); }

struct Coverage {
    NodeImageRef buffer;
    RegionAxis x, y;
};

// Lays the text out and draws its glyphs; no buffer when nothing of the
// box lies inside the output.
Coverage rasterizeCoverage(KorvalithContext_& context, KorvalithHandle_& handle, const NodeParams& params,
                           const FontCacheEntry& font) {
    const TextParams& text = params.text;
    const Log2Size size = nodeLog2Size(params);
    const uint32_t width = 1u << size.width, height = 1u << size.height;
    TextLayout layout;
    textTransformInverse(layout, text, width, height);
    TextBox box = layoutText(font, layout, text.text, text.textLength);
    clipTextBox(box, layout, size.width, size.height, text.tiling);
    Coverage coverage{NodeImageRef(handle, nullptr), regionAxis(box.x0, box.x1, layout.originX, width),
                      regionAxis(box.y0, box.y1, layout.originY, height)};
    if (coverage.x.size == 0 || coverage.y.size == 0) return coverage;
    coverage.buffer = NodeImageRef(handle, newImage(handle, ceilLog2(coverage.x.size), ceilLog2(coverage.y.size),
                                                    ImageFormat_L8 | ImageFormat_Linear));
    if (!coverage.buffer || !allocateImagePixels(handle, *coverage.buffer)) {
        coverage.buffer.reset();
        return coverage;
    }
    const uint64_t pitch = uint64_t(1) << coverage.buffer->log2Width;
    auto* pixels = static_cast<uint8_t*>(coverage.buffer->pixels);
    std::memset(pixels, 0, pitch * coverage.y.size);
    // The whole region in one piece.
    const TextTarget target{pixels, pitch, coverage.x.size, coverage.y.size, coverage.x.size, coverage.y.size};
    rasterizeText(context, font, target, box, layout, text.text, text.textLength);
    return coverage;
}

void writeColorWords(ImageJob& job, const NodeParams& params, bool withBackground) {
    const TextParams& text = params.text;
    const bool grey = !binary::isColorKind(params.kind);
    for (uint32_t c = 0; c < 4; ++c) {
        job.setParamFloat(GlyphCompositeWord_Background + c, text.background[grey ? 0 : c]);
        job.setParamFloat(GlyphCompositeWord_Text + c, text.textColor[grey ? 0 : c]);
    }
    job.params[GlyphCompositeWord_TextPacked] = grey ? unitToQ15(text.textColor[0]) : packColorRgba8(text.textColor);
    if (withBackground)
        job.params[GlyphCompositeWord_BackgroundPacked] =
            grey ? unitToQ15(text.background[0]) : packColorRgba8(text.background);
}

// The composite job over input 0, or over the background colour when the
// node has no input 0 to draw on.
bool queueComposite(KorvalithHandle_& handle, const NodeEvalFrame& frame, TiledImage& output, Coverage& coverage) {
    const NodeParams& params = *frame.params;
    const uint32_t variant = formatVariant(output.format);
    NodeImageRef input(handle, (params.text.textFlags & TextFlag_BackgroundNode) ? fetchNodeInput(handle, frame, 0)
                                                                               : nullptr);
    NodeImageRef table(handle, nullptr);
    if (!input && variant != FormatVariant_L16) {
        table = NodeImageRef(handle, newImage(handle, 4, 4,
                                              variant == FormatVariant_Rgba32F ? ImageFormat_Rgba32F : ImageFormat_Rgba8));
        if (!table || !allocateImagePixels(handle, *table)) return false;
    }
    const ImageKernelId kernel = (input ? kGlyphCompositeInputKernels : kGlyphCompositeKernels) + variant;
    ImageJob* job = createImageJob(handle, kernel, &output, input.get(), coverage.buffer.get(), table.get());
    if (job == nullptr) return false;
    writeColorWords(*job, params, !input);
    job->params[GlyphCompositeWord_FirstColumn] = coverage.x.start / 16;
    job->params[GlyphCompositeWord_FirstRow] = coverage.y.start / 16;
    job->params[GlyphCompositeWord_EndColumn] = (coverage.x.start + coverage.x.size) / 16;
    job->params[GlyphCompositeWord_EndRow] = (coverage.y.start + coverage.y.size) / 16;
    queueImageJob(handle, *job);
    return true;
}

// Without text: input 0 as it is, or the background colour.
TiledImage* backgroundOnly(KorvalithHandle_& handle, const NodeEvalFrame& frame, TiledImage* output) {
    const TextParams& text = frame.params->text;
    if ((text.textFlags & TextFlag_BackgroundNode) && nodeInputImage(frame, 0) != nullptr)
        return startFromNodeInput(handle, frame, output);
    if (!allocateImagePixels(handle, *output)) {
        releaseNodeImage(handle, output);
        return nullptr;
    }
    fillNodeColor(*output, *frame.params, text.background);
    return output;
}

} // namespace

TiledImage* buildTextNode(KorvalithContext_& context, KorvalithHandle_& handle, NodeEvalFrame& frame) {
    const NodeParams& params = *frame.params;
    const TextParams& text = params.text;
    // A font of the binary is found by its bytes, a pushed one by the key
    // its input holds.
    const FontCacheEntry* font = text.text != nullptr && text.textLength != 0
                                     ? lookupFont(handle, text.fontData, text.fontLength, text.fontKey, text.fontFace)
                                     : nullptr;
    Coverage coverage{NodeImageRef(handle, nullptr), {0, 0}, {0, 0}};
    if (font != nullptr) coverage = rasterizeCoverage(context, handle, params, *font);
    TiledImage* output = createNodeOutput(handle, frame);
    if (output == nullptr) return nullptr;
    if (!coverage.buffer || !queueComposite(handle, frame, *output, coverage)) return backgroundOnly(handle, frame, output);
    return output;
}

} // namespace korvalith::engine
