// The distance node by jump flooding: a seed pass stores in every pixel the
// texture coordinate of a seed (a pixel of input 0 at or above 0.5) it
// knows of, step passes with halving strides pass the nearest seed on to
// their neighbours, and a final pass with a one-texel stride turns the
// distance to it into a falloff, or takes input 1's colour there. Seed
// textures hold (u, v) on the 16-bit grid, (1, 1) for no seed.
#include "engine/core/node_eval.h"
#include "engine/gpu/gpu_backend.h"
#include "engine/gpu/gpu_program_layouts.h"
#include "engine/gpu/gpu_programs.h"
#include "engine/gpu/gpu_texture_pool.h"
#include "engine/gpu/nodes/node_pass.h"
#include "engine/gpu/nodes/node_render.h"

#include <algorithm>

namespace korvalith::engine::gpu {

namespace {

// Members shared by every distance program: the weights of a distance
// along x and y, the half-period on tiling axes, and the metric.
struct SearchValues {
    float pxsizetile[4];
    float metric;
};

SearchValues searchValuesOf(const DistanceParams& distance) {
    const auto weight = [](float scale) { return scale == 0.0f ? 2560000.0f : 256.0f / scale; };
    return {{weight(distance.axisScale[0]), weight(distance.axisScale[1]), (distance.tiling & 1) != 0 ? 0.5f : 0.0f,
             (distance.tiling & 2) != 0 ? 0.5f : 0.0f},
            float(distance.distanceMode)};
}

// The seed textures: the node's size, two 16-bit channels, render target.
GpuTextureDesc seedDescOf(GpuTextureDesc desc) {
    desc.format = GpuFormat_RG16;
    desc.usage = 0x02;
    desc.mipCount = 1;
    return desc;
}

// The passes of one node: each draw goes to a new target; the previous
// seed texture is released once read.
struct DistancePasses {
    GpuContext& gpu;
    const NodeParams& params;
    SearchValues search;
    GpuTextureDesc seedDesc;
    GpuTextureRef* seeds = nullptr; // the latest seed texture, owned here

    ~DistancePasses() {
        if (seeds != nullptr) releaseTexture(gpu.textures, seeds);
    }

    // The seed texture as input 0, read texel by texel.
    PassInput seedInput() {
        SamplerState state = defaultSamplerState(uint8_t(params.distance.tiling));
        state.filters = 0x00;
        PassInput input;
        setupTexturePass(input, gpu, seeds, state);
        return input;
    }

    bool seedPass(PassInput& image) {
        GpuProgram* program = getProgram(gpu.programs, 0, BuiltinProgram_DistanceSeed);
        PassTarget target{};
        if (program == nullptr || !acquirePassTarget(target, gpu.backend, seedDesc, &image.lease, 1)) return false;
        UniformWriter writer(gpu.backend, *program);
        writer.set(0, image.weights, 4);
        writer.set(1, search.pxsizetile, 4);
        writer.set(2, search.metric);
        drawNodePass(target, *program, &image, 1);
        seeds = target.lease;
        return true;
    }

    bool stepPass(float stride) {
        GpuProgram* program = getProgram(gpu.programs, 0, BuiltinProgram_DistanceStep);
        PassInput input = seedInput();
        PassTarget target{};
        const bool drawn = program != nullptr && acquirePassTarget(target, gpu.backend, seedDesc, &input.lease, 1);
        if (drawn) {
            const float strides[2] = {stride, stride};
            UniformWriter writer(gpu.backend, *program);
            writer.set(0, strides, 2);
            writer.set(1, search.pxsizetile, 4);
            writer.set(2, search.metric);
            drawNodePass(target, *program, &input, 1);
        }
        if (input.deviceSampler != 0) releaseInputSampler(gpu.backend, input);
        if (!drawn) return false;
        releaseTexture(gpu.textures, seeds);
        seeds = target.lease;
        return true;
    }

    // The falloff, or input 1's colour when colour is given; the result
    // lease, null when the pass could not be had.
    GpuTextureRef* finalPass(GpuTextureDesc desc, float stride, PassInput* colour) {
        const DistanceParams& distance = params.distance;
        const uint32_t number = colour != nullptr ? BuiltinProgram_DistanceColour : BuiltinProgram_DistanceFalloff;
        GpuProgram* program = getProgram(gpu.programs, 0, number);
        PassInput inputs[2] = {seedInput(), colour != nullptr ? *colour : PassInput{}};
        inputs[1].slot = 1;
        GpuTextureRef* avoid[2] = {inputs[0].lease, inputs[1].lease};
        const uint32_t inputCount = colour != nullptr ? 2 : 1;
        PassTarget target{};
        GpuTextureRef* result = nullptr;
        if (program != nullptr && acquirePassTarget(target, gpu.backend, desc, avoid, inputCount)) {
            const float strides[2] = {stride, stride};
            const float falloff[2] = {-1.0f / distance.distance, 1.0f};
            UniformWriter writer(gpu.backend, *program);
            const uint32_t first = colour != nullptr ? 1 : 0; // program 20 leads with in1m
            if (colour != nullptr) writer.set(0, colour->weights, 4);
            writer.set(first, strides, 2);
            writer.set(first + 1, falloff, 2);
            writer.set(first + 2, search.pxsizetile, 4);
            if (colour != nullptr) writer.set(first + 3, attenuationMask(), 4);
            writer.set(colour != nullptr ? first + 4 : first + 3, search.metric);
            drawNodePass(target, *program, inputs, inputCount);
            result = leaseWithRequestedUsage(gpu, target);
        }
        if (inputs[0].deviceSampler != 0) releaseInputSampler(gpu.backend, inputs[0]);
        return result;
    }

    // distmsk: the channel the falloff multiplies, none without attenuation.
    const float* attenuationMask() const {
        static constexpr float kNone[4] = {0, 0, 0, 0}, kGrey[4] = {1, 0, 0, 0}, kAlpha[4] = {0, 0, 0, 1};
        if (params.distance.distanceFlag == 0) return kNone;
        return (params.kind & 1) != 0 ? kAlpha : kGrey;
    }
};

} // namespace

uint32_t distanceStepPassCount(const GpuTextureDesc& desc) {
    const uint32_t longer = std::max(desc.log2Width, desc.log2Height);
    return longer >= 3 ? longer - 2 : 0;
}

GpuTextureRef* renderDistanceNode(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc) {
    const NodeParams& params = *frame.params;
    PassInput image;
    setupDefaultNodePass(image, gpu, frame.inputs[0], SamplerAddress_RepeatU | SamplerAddress_RepeatV);
    if (image.lease == nullptr) return nullptr;
    // A colour input that is named but has no result gives the falloff.
    PassInput colour{};
    const bool withColour = params.distance.hasSecondInput != 0;
    if (withColour) {
        SamplerState nearest = defaultSamplerState(0);
        nearest.filters = 0x00;
        setupNodePass(colour, gpu, frame.inputs[1], nearest);
    }
    DistancePasses passes{gpu, params, searchValuesOf(params.distance), seedDescOf(desc)};
    GpuTextureRef* result = nullptr;
    if (passes.seedPass(image)) {
        const uint32_t steps = distanceStepPassCount(desc);
        float stride = 0.25f;
        bool drawn = true;
        for (uint32_t k = 0; drawn && k < steps; ++k, stride *= 0.5f) drawn = passes.stepPass(stride);
        if (drawn) result = passes.finalPass(desc, stride, withColour && colour.lease != nullptr ? &colour : nullptr);
    }
    for (PassInput* input : {&image, &colour})
        if (input->deviceSampler != 0) releaseInputSampler(gpu.backend, *input);
    return result;
}

} // namespace korvalith::engine::gpu
