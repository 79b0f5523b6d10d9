// The warp and neighbourhood nodes: warp, directional warp, emboss, sharpen
// and normal map, one pass each. Neighbours are one texel of the texture
// read apart; strengths given for a 256-pixel image are scaled by the size
// of the texture that carries the slope, so the displacement in pixels
// does not depend on the resolution the node is rendered at.
#include "engine/core/node_eval.h"
#include "engine/gpu/gpu_program_layouts.h"
#include "engine/gpu/nodes/node_pass.h"
#include "engine/gpu/nodes/node_render.h"
#include "engine/gpu/nodes/node_texel.h"

#include <cmath>

namespace korvalith::engine::gpu {

namespace {

// The image input of the warps: bilinear unless the node asks for the
// nearest texel.
SamplerState warpImageState(uint8_t tiling, uint32_t pointSampling) {
    SamplerState state = defaultSamplerState(tiling);
    if (pointSampling != 0) state.filters = 0x00;
    return state;
}

} // namespace

GpuTextureRef* renderWarpNode(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc) {
    const WarpParams& warp = frame.params->warp;
    const uint8_t tiling = uint8_t(warp.tiling);
    PassInput inputs[2];
    setupNodePass(inputs[0], gpu, frame.inputs[0], warpImageState(tiling, warp.warpMode));
    setupDefaultNodePass(inputs[1], gpu, frame.inputs[1], tiling);
    const TexelGrid slope = texelGridOf(inputs[1].lease);
    const float strength[2] = {warp.intensity * warp.axisScale[0] * slope.scale[0],
                               warp.intensity * warp.axisScale[1] * slope.scale[1]};
    return drawSinglePassNode(gpu, frame, desc, BuiltinProgram_Warp, inputs, 2, [&](UniformWriter& writer) {
        writer.set(2, strength, 2);
        writer.set(3, slope.step, 2);
    });
}

GpuTextureRef* renderDirectionalWarpNode(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc) {
    const DirectionalWarpParams& warp = frame.params->directionalWarp;
    const uint8_t tiling = uint8_t(warp.tiling);
    PassInput inputs[2];
    setupNodePass(inputs[0], gpu, frame.inputs[0], warpImageState(tiling, warp.warpMode));
    setupDefaultNodePass(inputs[1], gpu, frame.inputs[1], tiling);
    const Direction direction = directionOf(warp.angle);
    // One unit of intensity moves by 1/256 of the image along each axis.
    const float move[2] = {direction.cosine * warp.intensity * warp.axisScale[0] * 0.00390625f,
                           direction.sine * warp.intensity * warp.axisScale[1] * 0.00390625f};
    return drawSinglePassNode(gpu, frame, desc, BuiltinProgram_DirectionalWarp, inputs, 2, [&](UniformWriter& writer) {
        writer.set(2, move, 2);
        writer.set(3, warp.warpValue);
    });
}

GpuTextureRef* renderEmbossNode(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc) {
    const EmbossParams& emboss = frame.params->emboss;
    const uint8_t tiling = uint8_t(emboss.tiling);
    PassInput inputs[2];
    setupDefaultNodePass(inputs[0], gpu, frame.inputs[0], tiling);
    setupDefaultNodePass(inputs[1], gpu, frame.inputs[1], tiling);
    const TexelGrid height = texelGridOf(inputs[1].lease);
    const Direction light = directionOf(emboss.lightAngle);
    const float toward[2] = {light.cosine * emboss.intensity * emboss.axisScale[0] * height.scale[0],
                             light.sine * emboss.intensity * emboss.axisScale[1] * height.scale[1]};
    // Alpha takes no shadow: a slope away from the light darkens the colour only.
    const float shadow[4] = {1.0f - emboss.shadowColor[0], 1.0f - emboss.shadowColor[1], 1.0f - emboss.shadowColor[2],
                             0.0f};
    return drawSinglePassNode(gpu, frame, desc, BuiltinProgram_Emboss, inputs, 2, [&](UniformWriter& writer) {
        writer.set(2, toward, 2);
        writer.set(3, height.step, 2);
        writer.set(4, shadow, 4);
        writer.set(5, emboss.highlightColor, 4);
    });
}

GpuTextureRef* renderSharpenNode(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc) {
    const SharpenParams& sharpen = frame.params->sharpen;
    PassInput input;
    setupDefaultNodePass(input, gpu, frame.inputs[0], uint8_t(sharpen.tiling));
    const TexelGrid grid = texelGridOf(input.lease);
    const float strength[2] = {sharpen.intensity * sharpen.axisScale[0], sharpen.intensity * sharpen.axisScale[1]};
    return drawSinglePassNode(gpu, frame, desc, BuiltinProgram_Sharpen, &input, 1, [&](UniformWriter& writer) {
        writer.set(1, strength, 2);
        writer.set(2, grid.step, 2);
        writer.set(3, sharpen.alphaFlag != 0 ? 1.0f : 0.0f);
    });
}

GpuTextureRef* renderNormalMapNode(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc) {
    const NormalMapParams& normal = frame.params->normalMap;
    PassInput input;
    setupDefaultNodePass(input, gpu, frame.inputs[0], uint8_t(normal.tiling));
    const TexelGrid height = texelGridOf(input.lease);
    float strength[2] = {normal.intensity * normal.axisScale[0] * height.scale[0],
                         normal.intensity * normal.axisScale[1] * height.scale[1]};
    if (normal.flipY != 0 && normal.flipYSet != 0) strength[1] = -strength[1];
    return drawSinglePassNode(gpu, frame, desc, BuiltinProgram_NormalMap, &input, 1, [&](UniformWriter& writer) {
        writer.set(1, strength, 2);
        writer.set(2, height.step, 2);
        writer.set(3, normal.heightToAlpha == 1 ? 1.0f : 0.0f);
    });
}

} // namespace korvalith::engine::gpu
