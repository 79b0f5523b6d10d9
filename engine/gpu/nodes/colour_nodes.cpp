// The colour nodes: grayscale, channel shuffle, levels and HSL as one pass
// each over their inputs, sampled at each result pixel's own coordinate
// (clamped to the edge, bilinear); the uniform colour node clears its
// target.
#include "engine/core/node_eval.h"
#include "engine/gpu/gpu_backend.h"
#include "engine/gpu/gpu_program_layouts.h"
#include "engine/gpu/nodes/node_pass.h"
#include "engine/gpu/nodes/node_render.h"

#include <limits>

namespace korvalith::engine::gpu {

namespace {

// 8-bit and 16-bit results hold [0, 1]; half and float ones take any value.
bool holdsAnyValue(const GpuTextureDesc& desc) { return componentTypeOf(desc.format) >= ComponentType_Half; }

// NaN fails the first comparison, so it comes out as 0 rather than passing through.
float clamp01(float value) { return value > 0.0f ? (value < 1.0f ? value : 1.0f) : 0.0f; }

// The exponent a levels mid value gives: 1 at 0.5, 9 at 1, 1/9 at 0.
float levelsExponent(float mid) {
    // g runs from -8 to 8, with a mid outside [0, 1] held at the nearer end.
    const float g = mid < 0.0f ? -8.0f : mid > 1.0f ? 8.0f : (mid - 0.5f) * 16.0f;
    // The two branches meet at 1 and mirror each other as reciprocals: mid 0.75 gives g = 4 and
    // exponent 5, mid 0.25 gives g = -4 and exponent 1/5. The division is reached with g below 0,
    // so its divisor stays above 1.
    return clamp01(mid) >= 0.5f ? g + 1.0f : 1.0f / (1.0f - g);
}

// Uniform values of the levels pass, one entry per channel except clampRange, which holds the
// lower and upper bound shared by the four.
struct LevelsBlock {
    float low[4], exponent[4], reciprocal[4], outputLow[4], outputHigh[4], clampRange[2];
};

LevelsBlock levelsBlockOf(const LevelsParams& levels, bool anyValue) {
    LevelsBlock block{};
    for (uint32_t i = 0; i < 4; ++i) {
        float low = levels.inputLow[i];
        float high = levels.inputHigh[i];
        float outputLow = levels.outputLow[i];
        float outputHigh = levels.outputHigh[i];
        // The endpoints are limited before the range is taken, so the reciprocal matches the
        // limited values: -0.5 and 1.5 become 0 and 1, a range of 1 instead of 2. The mid value
        // needs no such step, as levelsExponent limits it itself.
        if (!anyValue) {
            low = clamp01(low);
            high = clamp01(high);
            outputLow = clamp01(outputLow);
            outputHigh = clamp01(outputHigh);
        }
        const float range = high - low;
        block.low[i] = low;
        block.exponent[i] = levelsExponent(levels.inputMid[i]);
        // Equal endpoints would divide by zero; the fixed large factor keeps the value finite.
        // Inverted endpoints are kept and give a negative factor: low 0.75 and high 0.25 yield -2.
        block.reciprocal[i] = range == 0.0f ? 10000.0f : 1.0f / range;
        block.outputLow[i] = outputLow;
        block.outputHigh[i] = outputHigh;
    }
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    // Without the clamp the bounds are infinite, so the same uniform serves both cases and no
    // second program is chosen.
    block.clampRange[0] = levels.clamp != 0 ? 0.0f : -kInfinity;
    block.clampRange[1] = levels.clamp != 0 ? 1.0f : kInfinity;
    return block;
}

} // namespace

GpuTextureRef* renderGrayscaleNode(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc) {
    const GrayscaleParams& params = frame.params->grayscale;
    float weights[4];
    float background = params.extraWeight;
    for (uint32_t i = 0; i < 4; ++i) weights[i] = params.channelWeights[i];
    // For 8-bit and 16-bit results a negative weight drops to 0 and one above 1 to 1; the weights
    // are not rescaled to a common sum.
    if (!holdsAnyValue(desc)) {
        for (float& weight : weights) weight = clamp01(weight);
        background = clamp01(background);
    }
    const bool flatten = params.grayscaleFlag != 0;
    PassInput input;
    setupDefaultNodePass(input, gpu, frame.inputs[0], 0);
    return drawSinglePassNode(gpu, frame, desc, BuiltinProgram_Grayscale, &input, 1, [&](UniformWriter& writer) {
        writer.set(1, weights, 4);
        // The extra weight reaches the program only when the flag is set; otherwise both uniforms
        // are 0.
        writer.set(2, flatten ? background : 0.0f);
        writer.set(3, flatten ? 1.0f : 0.0f);
    });
}

GpuTextureRef* renderChannelShuffleNode(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc) {
    // Column-major: element (column d, row i) routes channel d of an input
    // to output channel i.
    float mux[2][16] = {};
    for (uint32_t i = 0; i < 4; ++i) {
        // The mask keeps the selector in 0 .. 7, so the indices below stay inside the two matrices
        // whatever the parameter holds.
        const uint32_t selector = frame.params->channelShuffle.channelSource[i] & 7u;
        // Bit 2 picks the input, the low two bits its channel. Selector 6 for output 0 sets
        // mux[1][8]: channel 2 of the second input. Each output gets a single 1 across both
        // matrices, while one source channel may feed several outputs.
        mux[selector >> 2][(selector & 3) * 4 + i] = 1.0f;
    }
    PassInput inputs[2];
    setupDefaultNodePass(inputs[0], gpu, frame.inputs[0], 0);
    setupDefaultNodePass(inputs[1], gpu, frame.inputs[1], 0);
    return drawSinglePassNode(gpu, frame, desc, BuiltinProgram_ChannelShuffle, inputs, 2, [&](UniformWriter& writer) {
        writer.set(2, mux[0], 16);
        writer.set(3, mux[1], 16);
    });
}

GpuTextureRef* renderLevelsNode(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc) {
    const LevelsBlock block = levelsBlockOf(frame.params->levels, holdsAnyValue(desc));
    PassInput input;
    setupDefaultNodePass(input, gpu, frame.inputs[0], 0);
    return drawSinglePassNode(gpu, frame, desc, BuiltinProgram_Levels, &input, 1, [&](UniformWriter& writer) {
        writer.set(1, block.low, 4);
        writer.set(2, block.exponent, 4);
        writer.set(3, block.reciprocal, 4);
        writer.set(4, block.outputLow, 4);
        writer.set(5, block.outputHigh, 4);
        writer.set(6, block.clampRange, 2);
    });
}

GpuTextureRef* renderHslNode(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc) {
    const HslParams& params = frame.params->hsl;
    // Parameters of 0.5 give three zero shifts. Over [0, 1] the hue shift spans -6 .. 6 and the
    // other two -1 .. 1; hue 0.75 gives 3. Nothing is clamped here.
    const float shifts[3] = {12.0f * params.hue - 6.0f, 2.0f * params.saturation - 1.0f,
                             2.0f * params.lightness - 1.0f};
    PassInput input;
    setupDefaultNodePass(input, gpu, frame.inputs[0], 0);
    return drawSinglePassNode(gpu, frame, desc, BuiltinProgram_Hsl, &input, 1,
                              [&](UniformWriter& writer) { writer.set(1, shifts, 3); });
}

GpuTextureRef* renderUniformColorNode(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc) {
    // Bound by reference, so the clamp below writes into the frame's own parameters, not into a
    // copy.
    float (&colour)[4] = frame.params->uniformColor.color;
    // Decided by the bit depth in the parameters, where the grayscale and levels nodes go by the
    // format of the result.
    if (bitDepthOf(*frame.params) <= BitDepth_16)
        for (float& value : colour) value = clamp01(value);
    PassTarget target{};
    // No inputs take part, hence the null list with count 0.
    if (!acquirePassTarget(target, gpu.backend, desc, nullptr, 0)) return nullptr;
    clearTarget(target, colour);
    return leaseWithRequestedUsage(gpu, target);
}

} // namespace korvalith::engine::gpu
