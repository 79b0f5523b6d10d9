// The channel shuffle node: one kind 14 job picks each channel of the
// result from a channel of input 0 or input 1. It runs at the larger of the
// two inputs' sizes per axis (each limited to the result's) and is resized
// to the result's size when that differs.
#include "engine/core/node_eval.h"
#include "engine/cpu/builders/node_builders.h"
#include "engine/cpu/kernels/colour/channel_shuffle_kernel.h"

#include <algorithm>

namespace korvalith::engine {

TiledImage* buildChannelShuffleNode(KorvalithContext_&, KorvalithHandle_& handle, NodeEvalFrame& frame) {
    TiledImage* first = nodeInputImage(frame, 0);
    TiledImage* second = nodeInputImage(frame, 1);
    // Without both inputs there is no working size and nothing to read.
    if (first == nullptr || second == nullptr) return nullptr;
    TiledImage* result = createNodeOutput(handle, frame);
    if (result == nullptr) return nullptr;
    const auto workingLog2 = [](uint8_t resultLog2, uint8_t a, uint8_t b) {
        return std::max(std::min(resultLog2, a), std::min(resultLog2, b));
    };
    const uint32_t width = workingLog2(result->log2Width, first->log2Width, second->log2Width);
    const uint32_t height = workingLog2(result->log2Height, first->log2Height, second->log2Height);
    const bool resized = width != result->log2Width || height != result->log2Height;
    TiledImage* shuffled = resized ? newImage(handle, width, height, result->format) : result;
    TiledImage* a = conformImage(handle, first, result->format, width, height, kNodeInputEdgeWord);
    TiledImage* b = conformImage(handle, second, result->format, width, height, kNodeInputEdgeWord);

    uint32_t selectors[4];
    for (uint32_t k = 0; k < 4; ++k) selectors[k] = frame.params->channelShuffle.channelSource[k] & 7;
    bool queued = shuffled != nullptr && a != nullptr && b != nullptr &&
                  queueJob(handle, kChannelShuffleKernel, *shuffled, a, b, nullptr, selectors);
    if (queued && resized) queued = resizeImage(handle, *result, *shuffled, kNodeInputEdgeWord);
    if (resized) releaseNodeImage(handle, shuffled);
    releaseNodeImage(handle, a);
    releaseNodeImage(handle, b);
    return resultIfQueued(handle, result, queued);
}

} // namespace korvalith::engine
