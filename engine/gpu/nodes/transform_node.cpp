// The transform node: the input resampled through a 2x2 matrix and an
// offset about the image centre, repeating or showing the background
// colour beyond its edges. The input is first brought within one octave of
// the result's footprint by power-of-two resize passes, then one pass of
// program 37 maps it.
#include "engine/core/node_eval.h"
#include "engine/gpu/gpu_backend.h"
#include "engine/gpu/gpu_program_layouts.h"
#include "engine/gpu/gpu_texture_pool.h"
#include "engine/gpu/nodes/node_pass.h"
#include "engine/gpu/nodes/node_render.h"
#include "engine/gpu/nodes/transform_plan.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace korvalith::engine::gpu {

namespace {

// The matrix as the node gives it: u' = A (u - 0.5) + C (v - 0.5) + 0.5 + E,
// v' = B (u - 0.5) + D (v - 0.5) + 0.5 + F.
struct Mapping {
    float a, b, c, d;
};
Mapping mappingOf(const Transform2DParams& transform) {
    return {transform.matrix[0], transform.matrix[1], transform.matrix[2], transform.matrix[3]};
}

uint32_t stepToward(uint32_t from, uint32_t to) { return from > to ? from - 1 : from < to ? from + 1 : from; }

uint32_t reduced(uint32_t log2Side, int32_t level) { return log2Side - std::min<uint32_t>(uint32_t(level), log2Side); }

// The sampler of a PassInput made again after its state changed.
void remakeSampler(GpuContext& gpu, PassInput& input) {
    if (input.deviceSampler != 0) releaseInputSampler(gpu.backend, input);
    prepareInputSampler(gpu.backend, input);
}

// Program 37's block beyond in0m: sampling scale, matrix, and (programs
// that draw their own background) the border terms.
struct TransformBlock {
    float scale[4];
    float matrix[12]; // three std140 columns
    float borderOffset[2];
    float borderScale[2];
    float background[4];
};

TransformBlock transformBlockOf(const Transform2DParams& transform, const TransformPlan& plan,
                                const GpuTexture& sampled) {
    TransformBlock block{};
    const float width = float(1u << sampled.desc.log2Width), height = float(1u << sampled.desc.log2Height);
    const float nearest[4] = {width, height, 1.0f / width, 1.0f / height};
    for (uint32_t i = 0; i < 4; ++i) block.scale[i] = plan.nearest ? nearest[i] : -1.0f;
    const CopyTransform matrix = transformFromFrame(transform);
    for (uint32_t column = 0; column < 3; ++column)
        std::memcpy(&block.matrix[4 * column], &matrix.m[3 * column], 3 * sizeof(float));
    block.borderOffset[0] = 0.5f / width - 0.5f;
    block.borderOffset[1] = 0.5f / height - 0.5f;
    if (!plan.pixelExact) {
        const float sign = plan.nearest ? -1.0f : 1.0f;
        block.borderScale[0] = (transform.tiling & SamplerAddress_RepeatU) != 0 ? 0.0f : sign * width;
        block.borderScale[1] = (transform.tiling & SamplerAddress_RepeatV) != 0 ? 0.0f : sign * height;
    }
    std::memcpy(block.background, transform.background, sizeof block.background);
    return block;
}

} // namespace

bool isPixelExactMapping(const Transform2DParams& transform) {
    const Mapping m = mappingOf(transform);
    if (transform.offset[0] != 0.0f || transform.offset[1] != 0.0f) return false;
    const bool mirrors = std::fabs(m.a) == 1.0f && m.b == 0.0f && m.c == 0.0f && std::fabs(m.d) == 1.0f;
    const bool turns = m.a == 0.0f && std::fabs(m.b) == 1.0f && std::fabs(m.c) == 1.0f && m.d == 0.0f;
    return mirrors || turns;
}

int32_t footprintLevel(const Transform2DParams& transform, uint32_t inputLog2Width, uint32_t inputLog2Height,
                       uint32_t resultLog2Width, uint32_t resultLog2Height) {
    const Mapping m = mappingOf(transform);
    auto scaled = [](float value, uint32_t from, uint32_t to) { return std::ldexp(value, int(from) - int(to)); };
    const float dudx = scaled(m.a, inputLog2Width, resultLog2Width);
    const float dudy = scaled(m.c, inputLog2Width, resultLog2Height);
    const float dvdx = scaled(m.b, inputLog2Height, resultLog2Width);
    const float dvdy = scaled(m.d, inputLog2Height, resultLog2Height);
    const float footprint = std::max(dudx * dudx + dudy * dudy, dvdx * dvdx + dvdy * dvdy);
    if (!(footprint > 0.0f)) return 0;
    // 512 steps per octave of the squared footprint, rounded; an infinite
    // footprint is bounded before it becomes an integer.
    const float steps = std::clamp(std::log(footprint) * 1.442695f * 512.0f + 0.5f, -65536.0f, 65536.0f);
    return std::max((int32_t(steps) + 512) >> 10, 0);
}

TransformPlan planTransform(const Transform2DParams& transform, uint32_t inputLog2Width, uint32_t inputLog2Height,
                            uint32_t resultLog2Width, uint32_t resultLog2Height) {
    TransformPlan plan{};
    plan.pixelExact = isPixelExactMapping(transform);
    plan.nearest = transform.transformFlag == 0;
    const bool levelGiven = transform.hasFilterLevel != 0;
    if (plan.pixelExact && !levelGiven && !plan.nearest) {
        // A permutation at the result's size (sides swapped by quarter
        // turns) reached one octave at a time; the last octave is the
        // bilinear pass itself.
        const bool swapped = mappingOf(transform).a == 0.0f;
        const uint32_t width = swapped ? resultLog2Height : resultLog2Width;
        const uint32_t height = swapped ? resultLog2Width : resultLog2Height;
        plan.log2Width = uint8_t(stepToward(width, inputLog2Width));
        plan.log2Height = uint8_t(stepToward(height, inputLog2Height));
        return plan;
    }
    const int32_t level =
        levelGiven ? std::max<int32_t>(int16_t(transform.filterLevel), 0)
                   : footprintLevel(transform, inputLog2Width, inputLog2Height, resultLog2Width, resultLog2Height);
    plan.log2Width = uint8_t(reduced(inputLog2Width, level));
    plan.log2Height = uint8_t(reduced(inputLog2Height, level));
    return plan;
}

CopyTransform transformFromFrame(const Transform2DParams& transform) {
    const Mapping m = mappingOf(transform);
    return {{m.a, m.b, 0.0f, m.c, m.d, 0.0f, 0.5f - 0.5f * (m.a + m.c) + transform.offset[0],
             0.5f - 0.5f * (m.b + m.d) + transform.offset[1], 1.0f}};
}

bool resizePassInput(GpuContext& gpu, GpuTextureDesc desc, PassInput& input, SamplerState& state) {
    GpuTextureRef* const original = input.lease;
    if (original == nullptr) return false;
    uint32_t width = original->texture->desc.log2Width, height = original->texture->desc.log2Height;
    const uint32_t steps = uint32_t(std::max(std::abs(int32_t(desc.log2Width) - int32_t(width)),
                                             std::abs(int32_t(desc.log2Height) - int32_t(height))));
    // The copies keep the input's channels: a colour input stays colour
    // until the final pass selects from it as it would from the input.
    // Grey copies of 8-bit nodes hold 16 bits, the precision every engine
    // keeps 8-bit grey in, so that a chain of halvings rounds once, in the
    // final pass, instead of drifting by up to half a step a pass.
    const uint32_t channels = std::popcount(uint32_t(original->channelMask)) > 1 ? 4 : 1;
    const uint32_t ownType = componentTypeOf(desc.format);
    const uint32_t componentType = channels == 1 ? std::max<uint32_t>(ownType, ComponentType_Unorm16) : ownType;
    for (uint32_t step = 1; step <= steps; ++step) {
        width = stepToward(width, desc.log2Width);
        height = stepToward(height, desc.log2Height);
        GpuTextureDesc work = desc;
        work.log2Width = uint8_t(width);
        work.log2Height = uint8_t(height);
        work.format = makeFormat(componentType, channels);
        work.mipCount = 1;
        work.usage &= uint8_t(~(GpuUsage_RenderTarget | GpuUsage_Mipmapped));
        if (step == steps) work.usage |= desc.usage & GpuUsage_Mipmapped;
        PassTarget target{};
        GpuTextureRef* next = nullptr;
        if (acquirePassTarget(target, gpu.backend, work, &input.lease, 1)) {
            drawCopyPass(gpu.backend, target, *input.lease->texture, input.lease->channelMask, nullptr,
                         &input.sampler);
            next = leaseWithRequestedUsage(gpu, target);
        }
        if (input.deviceSampler != 0) releaseInputSampler(gpu.backend, input);
        if (input.lease != original) releaseTexture(gpu.textures, input.lease);
        input.lease = nullptr;
        if (next == nullptr) return false;
        state.level = 0;
        setupTexturePass(input, gpu, next, state);
    }
    return true;
}

GpuTextureRef* renderTransform2DNode(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc) {
    const Transform2DParams& transform = frame.params->transform2D;
    SamplerState state = defaultSamplerState(uint8_t(transform.tiling & 3));
    // Where the sampler supplies the background, it does so beyond the
    // edges of a mapping that can leave the input; a permutation never does.
    if (gpuBackendTraits().samplerBorderColour && !isPixelExactMapping(transform)) {
        state.addressFlags |= SamplerAddress_Border;
        std::memcpy(state.border, transform.background, sizeof state.border);
    }
    PassInput input;
    setupNodePass(input, gpu, frame.inputs[0], state);
    if (input.lease == nullptr) return nullptr;
    const GpuTextureDesc& source = input.lease->texture->desc;
    const TransformPlan plan =
        planTransform(transform, source.log2Width, source.log2Height, desc.log2Width, desc.log2Height);
    GpuTextureRef* resized = nullptr;
    if (plan.log2Width != source.log2Width || plan.log2Height != source.log2Height) {
        GpuTextureDesc work = desc;
        work.log2Width = plan.log2Width;
        work.log2Height = plan.log2Height;
        work.usage &= uint8_t(~GpuUsage_Mipmapped);
        if (!resizePassInput(gpu, work, input, state)) return nullptr;
        resized = input.lease;
    }
    if (plan.nearest) {
        input.sampler.filters = 0x00;
        remakeSampler(gpu, input);
    }
    const TransformBlock block = transformBlockOf(transform, plan, *input.lease->texture);
    GpuTextureRef* result =
        drawSinglePassNode(gpu, frame, desc, BuiltinProgram_Transform2D, &input, 1, [&](UniformWriter& writer) {
            writer.set(1, block.scale, 4);
            writer.set(2, block.matrix, 12);
            writer.set(3, block.borderOffset, 2);
            writer.set(4, block.borderScale, 2);
            writer.set(5, block.background, 4);
        });
    if (resized != nullptr) releaseTexture(gpu.textures, resized);
    return result;
}

} // namespace korvalith::engine::gpu
