// The distance node: jump flooding over two seed images (a seed pass, step
// passes of halving offsets, alternating between the two), then one output
// pass that writes the falloff, or the colour input at the nearest seed.
// A colour node without a colour input gets the grey falloff, converted.
#include "engine/core/node_eval.h"
#include "engine/cpu/builders/node_builders.h"
#include "engine/cpu/builders/node_image_ref.h"
#include "engine/cpu/builders/warp_nodes.h"
#include "engine/cpu/kernels/colour/lookup_kernels.h"
#include "engine/cpu/kernels/distance/distance_field_kernels.h"

#include <utility>

namespace korvalith::engine {

namespace {

struct DistancePasses {
    KorvalithHandle_& handle;
    DistanceWords words;

    bool queue(ImageKernelId kernel, uint32_t stepIndex, TiledImage& output, TiledImage& input1, TiledImage* input2) {
        FilterJob job{kernel, {}, 0};
        std::copy(std::begin(words.words), std::end(words.words), job.words);
        job.words[DistanceWord_StepIndex] = stepIndex;
        return queueFilterJob(handle, job, output, &input1, input2);
    }
};

// The grey falloff into a colour result: through an L16 image and the grey
// expansion (Rgba8), or an L32F image and the format conversion (Rgba32F).
bool queueGreyIntoColour(DistancePasses& passes, TiledImage& result, TiledImage& seeds, uint32_t count) {
    KorvalithHandle_& handle = passes.handle;
    const bool floatResult = formatCode(result.format) == ImageFormat_Rgba32F;
    NodeImageRef grey(handle, newImage(handle, result.log2Width, result.log2Height,
                                       floatResult ? ImageFormat_L32F : ImageFormat_L16));
    if (!grey) return false;
    const ImageKernelId kernel = floatResult ? kDistanceOutputL32FKernel : kDistanceOutputL16Kernel;
    if (!passes.queue(kernel, count, *grey, seeds, nullptr)) return false;
    return floatResult ? convertImage(handle, result, *grey) : queueJob(handle, kExpandGreyKernel, result, *grey);
}

} // namespace

TiledImage* buildDistanceNode(KorvalithContext_&, KorvalithHandle_& handle, NodeEvalFrame& frame) {
    const NodeParams& params = *frame.params;
    const uint8_t format = nodeImageFormat(params);
    const Log2Size size = nodeLog2Size(params);
    const bool floatResult = (formatVariant(format) & 1) != 0;
    NodeImageRef grey(handle, fetchNodeGreyInput(handle, frame, 0, floatResult));
    if (!grey) return nullptr;
    // A second input that is named but has no image: the grey form.
    NodeImageRef colour(handle, params.distance.hasSecondInput != 0 ? fetchNodeInput(handle, frame, 1) : nullptr);
    NodeImageRef current(handle, newImage(handle, size.width, size.height, ImageFormat_Rgba8));
    NodeImageRef other(handle, newImage(handle, size.width, size.height, ImageFormat_Rgba8));
    NodeImageRef result(handle, createNodeOutput(handle, frame));
    if (!current || !other || !result) return nullptr;

    DistancePasses passes{handle, distanceWordsOf(params, size)};
    if (!passes.queue(kDistanceSeedKernel, 1, *current, *grey, nullptr)) return nullptr;
    grey.reset();
    const uint32_t count = distancePassCount(size);
    for (uint32_t step = 2; step < count; ++step) {
        if (!passes.queue(kDistanceStepKernel, step, *other, *current, nullptr)) return nullptr;
        std::swap(current, other);
    }
    other.reset();

    bool queued;
    if (colour) {
        queued = passes.queue(kDistanceColorKernels + formatVariant(format), count, *result, *current, colour.get());
    } else if ((formatVariant(format) & 2) == 0) {
        queued = passes.queue(floatResult ? kDistanceOutputL32FKernel : kDistanceOutputL16Kernel, count, *result, *current,
                              nullptr);
    } else {
        queued = queueGreyIntoColour(passes, *result, *current, count);
    }
    return queued ? result.release() : nullptr;
}

} // namespace korvalith::engine
