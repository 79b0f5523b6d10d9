// The settings a blend node's passes are drawn with, derived once from its
// parameters and the result's description.
#pragma once

#include "engine/core/node_params.h"
#include "engine/gpu/gpu_records.h"
#include "engine/gpu/nodes/node_pass.h"

#include <cstdint>

namespace korvalith::engine::gpu {

// Modes 0-11 are node modes; a record's mode field can hold more.
constexpr uint32_t kBlendNodeModes = 12;

struct BlendSettings {
    uint32_t mode = 0;
    uint32_t program = 0; // of the blend pass
    float opacity = 0;    // clamped to [0, 1]
    // (opacity, mask used) in the blend pass, (1, 0) when the composite
    // pass applies them; then (alpha weighs the colour, alpha "over") for
    // colour nodes, (0, 0) for grey ones.
    float flags0[4] = {};
    bool separateAlpha = false;     // a composite pass follows
    bool copyOnly = false;          // no blend pass: the foreground is composited itself
    bool premultipliedCopy = false; // program 6 as premultiplied "over"
    bool hasMask = false;           // input 2 is connected
    bool maskUsed = false;          // a mask or a crop weighs the blend
    bool cropRectangle = false;
    bool cropShapes = false;
    // The crop rectangle in pixels, held to the level; y1 = 0 when the
    // rectangle names none and the crop is the whole level.
    PixelRect crop{};
};

// False when the node has no result (a mode past the node modes).
bool blendSettingsOf(const NodeParams& params, const GpuTextureDesc& desc, BlendSettings& settings);

} // namespace korvalith::engine::gpu
