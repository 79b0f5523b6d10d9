// The HSL node: one kind 9 job on input 0 in the node's colour format, or
// none when the node changes nothing (its result is then its input).
#include "engine/core/node_eval.h"
#include "engine/cpu/builders/colour_nodes.h"
#include "engine/cpu/builders/node_builders.h"
#include "engine/cpu/kernels/colour/hsl_kernels.h"

#include <bit>
#include <cmath>

namespace korvalith::engine {

namespace {

// The hue rotation in 1/256 of a turn: trunc((h - floor(h) - 0.5) x 512),
// of which the low byte counts; 0 for a hue that is not finite.
int32_t packedHue(float hue) {
    if (!std::isfinite(hue)) return 0;
    return int32_t((hue - std::floor(hue) - 0.5f) * 512.0f);
}

// A saturation or lightness offset as a signed byte: -127 below 0, 127
// above 1, else trunc((v - 0.5) x 255.9); 0 (no change) for NaN.
int32_t packedShift(float value) {
    if (value < 0.0f) return -127;
    if (value > 1.0f) return 127;
    return value == value ? int32_t((value - 0.5f) * 255.9f) : 0;
}

bool halfTurns(float hue) {
    const float twice = 2.0f * hue;
    return twice == std::floor(twice);
}

} // namespace

HslJob hslJobOf(const NodeParams& params, uint8_t resultFormat) {
    const HslParams& hsl = params.hsl;
    HslJob job{kNoImageKernel, {}};
    if (formatCode(resultFormat) == ImageFormat_Rgba8) {
        const uint32_t word = uint32_t(packedHue(hsl.hue) & 0xFF) | uint32_t(packedShift(hsl.saturation) & 0xFF) << 8 |
                              uint32_t(packedShift(hsl.lightness) & 0xFF) << 16;
        if (word != 0) job = {kHslKernelPacked, {word}};
        return job;
    }
    if (hsl.saturation == 0.5f && hsl.lightness == 0.5f && halfTurns(hsl.hue)) return job;
    job.kernel = kHslKernelFloat;
    job.word[HslParam_HueShift] = std::bit_cast<uint32_t>(12.0f * hsl.hue - 6.0f);
    job.word[HslParam_SaturationShift] = std::bit_cast<uint32_t>(2.0f * hsl.saturation - 1.0f);
    job.word[HslParam_LightnessShift] = std::bit_cast<uint32_t>(2.0f * hsl.lightness - 1.0f);
    job.word[HslParam_ClampResult] = bitDepthOf(params) == BitDepth_16 ? 1 : 0;
    return job;
}

TiledImage* buildHslNode(KorvalithContext_&, KorvalithHandle_& handle, NodeEvalFrame& frame) {
    TiledImage* source = fetchNodeInput(handle, frame, 0);
    if (source == nullptr) return nullptr;
    const HslJob job = hslJobOf(*frame.params, source->format);
    if (job.kernel == kNoImageKernel) return source;
    TiledImage* result = createNodeOutput(handle, frame);
    const bool queued = result != nullptr && queueJob(handle, job.kernel, *result, source, nullptr, nullptr, job.word);
    releaseNodeImage(handle, source);
    return resultIfQueued(handle, result, queued);
}

} // namespace korvalith::engine
