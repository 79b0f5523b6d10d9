// The grayscale node: one kind 8 job weighs the channels of input 0 into
// the node's grey result, flattened against the background level by alpha
// when the node's flag asks.
#include "engine/core/node_eval.h"
#include "engine/cpu/builders/colour_nodes.h"
#include "engine/cpu/builders/node_builders.h"
#include "engine/cpu/kernels/colour/grayscale_kernels.h"

#include <bit>

namespace korvalith::engine {

namespace {

// Tests the format code, not the raw format value; a format outside these four, such as L32F,
// counts as float input in grayscaleJobOf.
bool isIntegerFormat(uint8_t format) {
    const uint32_t code = formatCode(format);
    return code == ImageFormat_L8 || code == ImageFormat_L16 || code == ImageFormat_Rgba8 || code == ImageFormat_Rgba16;
}

} // namespace

GrayscaleJob grayscaleJobOf(const NodeParams& params, uint8_t resultFormat, uint8_t inputFormat) {
    const GrayscaleParams& grayscale = params.grayscale;
    // The four channel weights come first and the background level last; both word writers below
    // take the values in this order.
    const float values[kGrayscaleValues] = {grayscale.channelWeights[0], grayscale.channelWeights[1],
                                            grayscale.channelWeights[2], grayscale.channelWeights[3],
                                            grayscale.extraWeight};
    const bool flatten = grayscale.grayscaleFlag != 0;
    GrayscaleJob job{};
    job.inputFormat = ImageFormat_Rgba32F;
    // The result format is tested before the input's, so an L32F result reads Rgba32F with
    // unlimited weights even when the input is Rgba8.
    if (formatCode(resultFormat) == ImageFormat_L32F) {
        job.kernel = kGrayscaleKernels + (flatten ? GrayscaleSlot_FlattenRgba32FToL32F : GrayscaleSlot_Rgba32FToL32F);
        writeGrayscaleWordsFloat(job.words, values);
    } else if (isIntegerFormat(inputFormat)) {
        job.kernel = kGrayscaleKernels + (flatten ? GrayscaleSlot_FlattenRgba8ToL16 : GrayscaleSlot_Rgba8ToL16);
        // 16-bit inputs are read as Rgba8 here too, so they reach the kernel with 8 bits per
        // channel.
        job.inputFormat = ImageFormat_Rgba8;
        int16_t q15[kGrayscaleValues];
        for (uint32_t v = 0; v < kGrayscaleValues; ++v) q15[v] = int16_t(unitToQ15(values[v]));
        writeGrayscaleWordsQ15(job.words, q15);
    } else {
        job.kernel = kGrayscaleKernels + (flatten ? GrayscaleSlot_FlattenRgba32FToL16 : GrayscaleSlot_Rgba32FToL16);
        float clamped[kGrayscaleValues];
        // A weight of 1.5 becomes 1 and one of -0.25 becomes 0; each value is limited on its own,
        // so the sum of the weights can still exceed 1.
        for (uint32_t v = 0; v < kGrayscaleValues; ++v) clamped[v] = clampUnit(values[v]);
        writeGrayscaleWordsFloat(job.words, clamped);
    }
    return job;
}

TiledImage* buildGrayscaleNode(KorvalithContext_&, KorvalithHandle_& handle, NodeEvalFrame& frame) {
    // Looked up only for its format, which picks the kernel; the pixels the job reads come from
    // the fetch below, and only that image is released here.
    const TiledImage* input = nodeInputImage(frame, 0);
    if (input == nullptr) return nullptr;
    TiledImage* result = createNodeOutput(handle, frame);
    if (result == nullptr) return nullptr;
    const GrayscaleJob job = grayscaleJobOf(*frame.params, result->format, input->format);
    TiledImage* source = fetchNodeInputAs(handle, frame, 0, job.inputFormat);
    // A failed fetch skips the job but still leaves through resultIfQueued, since the result
    // already exists by then.
    const bool queued = source != nullptr && queueJob(handle, job.kernel, *result, source, nullptr, nullptr, job.words);
    releaseNodeImage(handle, source);
    return resultIfQueued(handle, result, queued);
}

} // namespace korvalith::engine
