// Slope blur and axis lookup: two-input nodes that read their first input
// at coordinates the second gives (slope blur) or the second at
// coordinates the first gives (axis lookup), one pass each.
#include "engine/core/node_eval.h"
#include "engine/gpu/gpu_program_layouts.h"
#include "engine/gpu/nodes/node_pass.h"
#include "engine/gpu/nodes/node_render.h"
#include "engine/gpu/nodes/node_texel.h"

namespace korvalith::engine::gpu {

namespace {

// grm of the axis lookup: scale (x, y) and offset (z, w) that map a value
// in [0, 1] onto the texel centres of the looked-up texture along the axis,
// and the position in [0, 1] onto them along the other.
struct LookupMapping {
    float values[4];
};

LookupMapping lookupMappingOf(const AxisLookupParams& lookup, const TexelGrid& grid) {
    const float spanX = 1.0f - grid.step[0], spanY = 1.0f - grid.step[1];
    const float centreX = 0.5f * grid.step[0], centreY = 0.5f * grid.step[1];
    const float position = lookup.lookupPosition;
    if (lookup.lookupAxis == 0) return {{spanX, 0.0f, centreX, spanY * position + centreY}};
    return {{0.0f, spanY, spanX * position + centreX, centreY}};
}

} // namespace

GpuTextureRef* renderSlopeBlurNode(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc) {
    const SlopeBlurParams& blur = frame.params->slopeBlur;
    const uint8_t tiling = uint8_t(blur.tiling);
    PassInput inputs[2];
    setupDefaultNodePass(inputs[0], gpu, frame.inputs[0], tiling);
    setupDefaultNodePass(inputs[1], gpu, frame.inputs[1], tiling);
    const TexelGrid slope = texelGridOf(inputs[1].lease);
    const float length[2] = {blur.axisScale[0] * blur.intensity * slope.scale[0],
                             blur.intensity * blur.axisScale[1] * slope.scale[1]};
    const Direction turn = directionOf(blur.angle);
    const float rotation[2] = {turn.cosine, turn.sine};
    return drawSinglePassNode(gpu, frame, desc, BuiltinProgram_SlopeBlur, inputs, 2, [&](UniformWriter& writer) {
        writer.set(2, length, 2);
        writer.set(3, slope.step, 2);
        writer.set(4, rotation, 2);
    });
}

GpuTextureRef* renderAxisLookupNode(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc) {
    const AxisLookupParams& lookup = frame.params->axisLookup;
    const uint8_t alongAxis = lookup.lookupAxis == 1 ? SamplerAddress_RepeatV : SamplerAddress_RepeatU;
    PassInput inputs[2];
    setupDefaultNodePass(inputs[0], gpu, frame.inputs[0], 0);
    setupNodePass(inputs[1], gpu, frame.inputs[1], defaultSamplerState(lookup.lookupFlag != 0 ? alongAxis : 0));
    const LookupMapping mapping = lookupMappingOf(lookup, texelGridOf(inputs[1].lease));
    return drawSinglePassNode(gpu, frame, desc, BuiltinProgram_AxisLookup, inputs, 2,
                              [&](UniformWriter& writer) { writer.set(2, mapping.values, 4); });
}

} // namespace korvalith::engine::gpu
