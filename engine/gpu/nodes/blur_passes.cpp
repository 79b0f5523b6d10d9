#include "engine/gpu/nodes/blur_passes.h"

#include "engine/gpu/gpu_backend.h"
#include "engine/gpu/gpu_program_layouts.h"
#include "engine/gpu/gpu_programs.h"
#include "engine/gpu/gpu_texture_pool.h"
#include "engine/gpu/nodes/node_pass.h"
#include "engine/gpu/nodes/transformed_copy.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace korvalith::engine::gpu {

namespace {

// Inputs of the reduction passes and the strip of the directional blur:
// bilinear, level 0, repeated (u by the bit given) or clamped to the edge.
constexpr SamplerState stripSampling(uint8_t addressFlags, uint8_t filters) {
    return SamplerState{addressFlags, filters, 2, 0, {}};
}

// Half a step of the destination's fixed-point scale, added by the
// directional passes: 8-bit 1/512; 16-bit the float of bits 0x36CCCCCD.
float outputBias(GpuPixelFormat format) {
    switch (componentTypeOf(format)) {
    case ComponentType_Unorm8: return 0.001953125f;
    case ComponentType_Unorm16: return std::bit_cast<float>(0x36CCCCCDu);
    default: return 0.0f;
    }
}

// Radii are limited to this before they become integers: longer than any
// axis, so the strip's levels stay those of the whole axis.
constexpr float kRadiusLimit = float(1u << 24);

float axisRadius(float radius, uint32_t log2Height) { return std::min(float(1u << log2Height), radius); }

// The strip's format. 8-bit images get 16-bit strips: each level is
// reduced from the one above, and rounding every level to 8 bits would
// move the summed blocks by more than a step of the result. A one-channel
// format the device cannot render as one channel of its own type becomes
// four channels, so that no strip shares its texture with another lease.
GpuTextureDesc stripDescOf(const GpuBackendRecord& backend, GpuTextureDesc desc) {
    desc.usage = uint8_t((desc.usage & ~GpuUsage_Mipmapped) | GpuUsage_RenderTarget);
    desc.mipCount = 1;
    if (!isBlockFormat(desc.format) && componentTypeOf(desc.format) == ComponentType_Unorm8)
        desc.format = makeFormat(ComponentType_Unorm16, channelCountOf(desc.format));
    if (channelCountOf(desc.format) == 1 && !isBlockFormat(desc.format)) {
        const GpuPixelFormat found = nearestSupportedFormat(backend.caps, desc.format, desc.usage);
        if (found == GpuFormat_None || channelCountOf(found) > 1)
            desc.format = makeFormat(componentTypeOf(desc.format), 4);
    }
    return desc;
}

// Program 1 from `input` into rows [first, end) of the whole strip texture.
bool drawStripRows(GpuContext& gpu, GpuTexture& strip, const PassInput& input, const CopyTransform& transform,
                   RowRange rows) {
    PassTarget target{};
    initPassTarget(target, gpu.backend, strip);
    target.x1 = 1 << strip.desc.log2Width;
    target.y0 = int32_t(rows.first);
    target.y1 = int32_t(rows.end);
    return drawTransformedPass(gpu, target, input, &transform);
}

// Level i + 1 (and i + 2 when wanted) of the strip from level i, through a
// temporary of level i + 1's rows.
bool reduceTwoLevels(GpuContext& gpu, GpuTextureDesc desc, PassInput& strip, uint32_t i, bool both) {
    const uint32_t log2Height = desc.log2Height;
    desc.log2Height = uint8_t(log2Height - (i + 1));
    PassInput level = strip;
    GpuTextureRef* temporary = drawProgramPass(gpu, desc, BuiltinProgram_TransformedCopy, &level, 1, {},
                                               [&](UniformWriter& writer) {
                                                   const float scale = std::ldexp(1.0f, -int32_t(i));
                                                   const float start = 1.0f - std::ldexp(1.0f, 1 - int32_t(i));
                                                   writer.set(1, CopyTransform{{1, 0, 0, 0, scale, 0, 0, start, 1}});
                                               });
    if (temporary == nullptr) return false;
    PassInput reduced;
    setupTexturePass(reduced, gpu, temporary, stripSampling(3, 0x11));
    GpuTexture& texture = *strip.lease->texture;
    const float copy = float(1u << (i + 1)), halve = float(1u << (i + 2));
    bool drawn = drawStripRows(gpu, texture, reduced, CopyTransform{{1, 0, 0, 0, copy, 0, 0, 0, 1}},
                               stripLevelRows(i + 1, log2Height));
    if (drawn && both)
        drawn = drawStripRows(gpu, texture, reduced, CopyTransform{{1, 0, 0, 0, halve, 0, 0, 0, 1}},
                              stripLevelRows(i + 2, log2Height));
    releasePassInput(gpu, reduced);
    releaseTexture(gpu.textures, temporary);
    return drawn;
}

} // namespace

BlurWindow blurWindowOf(float radius) {
    const float whole = std::ceil(radius) - 1.0f;
    return {whole, radius - whole};
}

SmallBlurValues smallBlurValues(float radius, uint32_t log2Height) {
    if (!(radius > 0.0f)) radius = 0.0f;
    const float reach = radius < 1.0f ? 1.0f : 1.0f + (radius - 1.0f) / radius;
    const float span = 2.0f * radius + 1.0f;
    return {{1.0f / span, radius / span}, {0.0f, reach / float(1u << log2Height)}};
}

ReducedBlurValues reducedBlurValues(float radius, uint32_t log2Height, uint32_t levels, uint8_t flags) {
    const float height = float(1u << log2Height);
    const float e = axisRadius(radius, log2Height);
    const BlurWindow window = blurWindowOf(e);
    const float a = window.whole, f = window.edge;
    return {{a / height, 2.0f * a + 1.0f, (a + f / (f + 1.0f)) / height, f},
            {(flags & BlurPassFlag_Wrap) != 0 ? height : -height, 1.0f / height, float(levels), 1.0f / (2.0f * e + 1.0f)}};
}

uint32_t stripLevelsFor(float radius, uint32_t log2Height) {
    if (!(radius > 0.0f)) return 0; // none, or not a number
    const uint32_t n = uint32_t(std::ceil(std::min(radius, kRadiusLimit)));
    return std::min(uint32_t(std::bit_width(std::max(n, 1u) - 1)), log2Height);
}

RowRange stripLevelRows(uint32_t level, uint32_t log2Height) {
    const uint32_t height = 1u << log2Height;
    return {height - (height >> (level - 1)), height - (height >> level)};
}

GpuTextureRef* smallBlurPass(GpuContext& gpu, const float (&offset)[2], GpuTextureDesc desc, PassInput& input,
                             const CopyTransform& transform, float radius) {
    const float span = 2.0f * radius + 1.0f;
    const float weights[2] = {1.0f / span, radius / span};
    return drawProgramPass(gpu, desc, BuiltinProgram_SmallBlur, &input, 1, {}, [&](UniformWriter& writer) {
        writer.set(1, transform);
        writer.set(2, weights, 2);
        writer.set(3, offset, 2);
    });
}

GpuTextureRef* reduceTexture(GpuContext& gpu, GpuTextureDesc desc, PassInput& input, const CopyTransform& transform,
                             uint32_t levels) {
    desc = stripDescOf(gpu.backend, desc);
    const uint32_t log2Height = desc.log2Height;
    // Level 1: each row samples the input halfway between two of its rows.
    CopyTransform halving = transform;
    halving.m[3] *= 2.0f;
    halving.m[4] *= 2.0f;
    const RowRange first = stripLevelRows(1, log2Height);
    GpuTextureRef* strip = nullptr;
    if (first.end > first.first) {
        const PixelRect rows{0, int32_t(first.first), 1 << desc.log2Width, int32_t(first.end)};
        strip = drawProgramPass(gpu, desc, BuiltinProgram_TransformedCopy, &input, 1, {&rows},
                                [&](UniformWriter& writer) { writer.set(1, halving); });
    } else {
        PassTarget target{}; // one row: nothing to reduce, never fetched
        if (acquirePassTarget(target, gpu.backend, desc, &input.lease, 1)) strip = target.lease;
    }
    if (strip == nullptr) return nullptr;
    PassInput stripInput;
    setupTexturePass(stripInput, gpu, strip, stripSampling(3, 0x11));
    bool complete = true;
    for (uint32_t i = 1; complete && i < levels; i += 2)
        complete = reduceTwoLevels(gpu, desc, stripInput, i, i + 1 < levels);
    releasePassInput(gpu, stripInput);
    if (complete) return strip;
    releaseTexture(gpu.textures, strip);
    return nullptr;
}

GpuTextureRef* blurReducedPass(GpuContext& gpu, GpuTextureDesc desc, PassInput& input, const CopyTransform& transform,
                               GpuTextureRef& strip, uint32_t levels, float radius, uint8_t flags) {
    const ReducedBlurValues values = reducedBlurValues(radius, strip.texture->desc.log2Height, levels, flags);
    PassInput inputs[2];
    inputs[0] = input;
    setupTexturePass(inputs[1], gpu, &strip, stripSampling(0, 0x00));
    GpuTextureRef* result = drawProgramPass(gpu, desc, BuiltinProgram_ReducedBlur, inputs, 2, {},
                                            [&](UniformWriter& writer) {
                                                writer.set(1, transform);
                                                writer.set(2, values.bk0, 4);
                                                writer.set(3, values.bk1, 4);
                                            });
    releasePassInput(gpu, inputs[1]);
    return result;
}

GpuTextureRef* blurTexture(GpuContext& gpu, GpuTextureDesc desc, PassInput& input, const CopyTransform& transform,
                           uint8_t flags, float radius) {
    if (radius > 2.0f) {
        const uint32_t levels = stripLevelsFor(radius, desc.log2Height);
        GpuTextureRef* strip = reduceTexture(gpu, desc, input, transform, levels);
        if (strip == nullptr) return nullptr;
        GpuTextureRef* result = blurReducedPass(gpu, desc, input, transform, *strip, levels, radius, flags);
        releaseTexture(gpu.textures, strip);
        return result;
    }
    const SmallBlurValues values = smallBlurValues(radius, desc.log2Height);
    return smallBlurPass(gpu, values.offset, desc, input, transform, radius > 0.0f ? radius : 0.0f);
}

DirectionalBlurValues directionalBlurValues(GpuPixelFormat format, float radius, uint32_t log2Height,
                                            uint32_t levels, uint8_t flags, float slope, float direction) {
    const float height = float(1u << log2Height);
    const float e = axisRadius(radius, log2Height);
    const BlurWindow window = blurWindowOf(e);
    return {{window.whole / height, 2.0f * window.whole + 1.0f, direction, window.edge},
            {flags == 3 ? height : -height, 1.0f / height, float(levels), 1.0f / (2.0f * e + 1.0f)},
            {flags == 3 ? slope : 0.0f, flags == 2 ? 0.0f : 1.0f, outputBias(format)}};
}

GpuTextureRef* directionalBlurPass(GpuContext& gpu, GpuTextureDesc desc, PassInput& input, GpuTextureRef& strip,
                                   uint32_t levels, uint8_t flags, float radius, float slope, float direction) {
    const uint32_t log2Height = strip.texture->desc.log2Height;
    const DirectionalBlurValues values =
        directionalBlurValues(desc.format, radius, log2Height, levels, flags, slope, direction);
    PassInput inputs[2];
    inputs[0] = input;
    setupTexturePass(inputs[1], gpu, &strip, stripSampling(flags & 1, 0x11));
    const auto write = [&](UniformWriter& writer) {
        writer.set(1, values.bk0, 4);
        writer.set(2, values.bk1, 4);
        writer.set(3, values.bk2, 3);
    };
    // A pass an image height away reaches only the rows its windows cover
    // (the top m rows for d = +1, the bottom m for d = -1); the rest is 0.
    const int32_t height = 1 << log2Height;
    const int32_t reach = int32_t(std::ceil(axisRadius(radius, log2Height)));
    const PixelRect rows = direction > 0.0f ? PixelRect{0, 0, 1 << desc.log2Width, reach}
                                            : PixelRect{0, height - reach, 1 << desc.log2Width, height};
    PassArea area;
    if (direction != 0.0f && reach < height) area = {&rows, true};
    GpuTextureRef* result = drawProgramPass(gpu, desc, BuiltinProgram_DirectionalBlur, inputs, 2, area, write);
    releasePassInput(gpu, inputs[1]);
    return result;
}

bool blurAlongDirection(GpuTextureRef* (&results)[4], uint32_t i, GpuContext& gpu, GpuTextureDesc desc,
                        PassInput& input, uint32_t levels, float radius, float slope, uint8_t flags) {
    GpuTextureRef* strip = levels != 0 ? reduceTexture(gpu, desc, input, kIdentityTransform, levels) : nullptr;
    GpuTextureRef& fetched = strip != nullptr ? *strip : *input.lease;
    results[i] = directionalBlurPass(gpu, desc, input, fetched, levels, flags, radius, slope, 0.0f);
    bool complete = results[i] != nullptr;
    if (complete && (flags & 3) == 2) {
        // The wrapped part of the windows comes from the copy whose shift
        // leaves that side of the image.
        const uint32_t side = slope > 0.0f ? 0 : 1;
        const bool below = side == i;
        GpuTextureRef*& extra = results[below ? 3 : 2];
        extra = directionalBlurPass(gpu, desc, input, fetched, levels, flags, radius, slope, below ? 1.0f : -1.0f);
        complete = extra != nullptr;
    }
    if (strip != nullptr) releaseTexture(gpu.textures, strip);
    return complete;
}

} // namespace korvalith::engine::gpu
