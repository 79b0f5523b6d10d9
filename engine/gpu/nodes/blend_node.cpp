// The blend node: a foreground laid over a background with one of twelve
// modes, an opacity, an optional mask and an optional crop, in up to three
// full-target passes:
//   - coverage (with a crop): a one-channel texture, the mask's value (or 1)
//     inside the crop and 0 outside, which then serves as the mask;
//   - blend: the mode's program over background, foreground and mask;
//   - composite (colour nodes in the separate-alpha mode): the blended
//     colour composited over the background with the foreground's alpha.
// The node's region of interest restricts none of them.
#include "engine/gpu/nodes/blend_node.h"

#include "engine/core/blend_mode.h"
#include "engine/core/node_eval.h"
#include "engine/gpu/gpu_backend.h"
#include "engine/gpu/gpu_program_layouts.h"
#include "engine/gpu/gpu_programs.h"
#include "engine/gpu/gpu_texture_pool.h"
#include "engine/gpu/nodes/node_pass.h"
#include "engine/gpu/nodes/node_render.h"
#include "engine/gpu/nodes/vector_shapes.h"

#include <algorithm>

namespace korvalith::engine::gpu {

namespace {

// Members of the blend programs after the inputs' weights.
constexpr uint32_t kFlags0Member = 3; // programs 6 to 11
constexpr uint32_t kFlags1Member = 4;  // programs 6 to 8
constexpr uint32_t kCompositeFlagsMember = 4; // program 12, after in0m .. in3m
constexpr uint32_t kFillColourMember = 0;     // program 3

struct ModeRow {
    uint32_t program;
    float coefficients[4];
};

// X = c.x F + c.y B + c.z F B + c.w for program 7; c.x is the sign for
// program 8; the other programs take no coefficients.
constexpr ModeRow kModes[kBlendNodeModes] = {
    {BuiltinProgram_BlendCoefficients, {1, 0, 0, 0}},  // Copy
    {BuiltinProgram_BlendCoefficients, {1, 1, 0, 0}},  // Add
    {BuiltinProgram_BlendCoefficients, {-1, 1, 0, 0}}, // Subtract
    {BuiltinProgram_BlendCoefficients, {0, 0, 1, 0}},  // Multiply
    {BuiltinProgram_BlendCoefficients, {2, 1, 0, -1}}, // AddSub
    {BuiltinProgram_BlendMinMax, {1, 0, 0, 0}},        // Max
    {BuiltinProgram_BlendMinMax, {-1, 0, 0, 0}},       // Min
    {BuiltinProgram_BlendMix, {0, 0, 0, 0}},           // AlphaBlend
    {BuiltinProgram_BlendDivide, {0, 0, 0, 0}},        // Divide
    {BuiltinProgram_BlendOverlay, {0, 0, 0, 0}},       // Overlay
    {BuiltinProgram_BlendCoefficients, {1, 1, -1, 0}}, // Screen
    {BuiltinProgram_BlendSoftLight, {0, 0, 0, 0}},     // SoftLight
};

// A crop bound in 1/32768ths of a side, in pixels of a side of 2^log2Size.
int32_t cropPixels(uint32_t bound, uint32_t log2Size) {
    return log2Size <= 15 ? int32_t(bound >> (15 - log2Size)) : int32_t(bound << (log2Size - 15));
}

SamplerState coverageSampler(uint8_t filters) {
    SamplerState state = defaultSamplerState(0);
    state.filters = filters;
    return state;
}

// The crop's command list: in the engine binary, or the host's when an
// input slot gave it (it then lies outside the binary).
ByteReader cropShapeList(const GpuContext& gpu, const void* data) {
    const auto* list = static_cast<const uint8_t*>(data);
    const ByteReader inBinary = drawingListReader(gpu, list, true);
    return inBinary.data() != nullptr ? inBinary : drawingListReader(gpu, list, false);
}

// The coverage pass: the whole level cleared to 0, then the crop (the
// rectangle's scissor over the whole level, or the shapes) drawn with the
// mask's first channel (program 2) or 1 (program 3). Null when it could not
// be drawn.
GpuTextureRef* drawCoverage(GpuContext& gpu, const NodeParams& params, const BlendSettings& settings,
                            GpuTextureDesc desc, PassInput* mask) {
    desc.format = GpuPixelFormat((desc.format & 0x18) | 1);
    if (mask != nullptr && mask->lease == nullptr) return nullptr;
    GpuTextureRef* avoid[1] = {mask != nullptr ? mask->lease : nullptr};
    const uint32_t programNumber = mask != nullptr ? BuiltinProgram_ChannelSelect : BuiltinProgram_Fill;
    GpuProgram* program = settings.cropShapes ? getShapeProgram(gpu.programs, programNumber)
                                              : getProgram(gpu.programs, 0, programNumber);
    PassTarget target{};
    if (program == nullptr || !acquirePassTarget(target, gpu.backend, desc, avoid, mask != nullptr ? 1 : 0))
        return nullptr;
    static constexpr float kZero[4] = {};
    target.flags |= PassFlag_KeepOpen;
    clearTarget(target, kZero);
    if (settings.cropRectangle) {
        target.x0 = settings.crop.x0;
        target.y0 = settings.crop.y0;
        target.x1 = settings.crop.x1;
        target.y1 = settings.crop.y1;
    }
    UniformWriter writer(gpu.backend, *program);
    if (mask != nullptr) {
        mask->slot = 0;
        writer.set(0, mask->weights, 4);
    } else {
        static constexpr float kOne[4] = {1, 1, 1, 1};
        writer.set(kFillColourMember, kOne, 4);
    }
    const uint32_t inputCount = mask != nullptr ? 1 : 0;
    if (!settings.cropShapes) {
        drawNodePass(target, *program, mask, inputCount);
        return leaseWithRequestedUsage(gpu, target);
    }
    // The shapes draw into the pass the clear left open, which ends here.
    const BoundShapeState bound{program, mask, inputCount};
    const ShapeListResult drawn = drawShapeInstances(gpu, target, &bound, cropShapeList(gpu, params.blend.cropData),
                                                     (params.kind & 1) != 0);
    closeTargetPass(target);
    if (drawn == ShapeListResult::NotDrawn) {
        releaseTexture(gpu.textures, target.lease);
        return nullptr;
    }
    return leaseWithRequestedUsage(gpu, target);
}

// The blend pass over inputs 0, 1 and 2.
GpuTextureRef* drawBlend(GpuContext& gpu, const BlendSettings& settings, GpuTextureDesc desc, PassInput* inputs) {
    const ModeRow& row = kModes[settings.mode];
    return drawProgramPass(gpu, desc, settings.program, inputs, 3, {}, [&](UniformWriter& writer) {
        if (settings.program == BuiltinProgram_BlendMix) {
            writer.set(kFlags0Member, settings.flags0, 2);
            writer.set(kFlags1Member, settings.premultipliedCopy ? 1.0f : row.coefficients[0]);
            return;
        }
        writer.set(kFlags0Member, settings.flags0, 4);
        if (settings.program == BuiltinProgram_BlendCoefficients) writer.set(kFlags1Member, row.coefficients, 4);
        if (settings.program == BuiltinProgram_BlendMinMax) writer.set(kFlags1Member, row.coefficients[0]);
    });
}

// The composite pass over inputs 0 to 3; without the "over" flag the
// result keeps the background's alpha, as the node's flag says.
GpuTextureRef* drawComposite(GpuContext& gpu, const BlendSettings& settings, GpuTextureDesc desc,
                             PassInput* inputs) {
    const float flags0[3] = {settings.opacity, settings.maskUsed ? 1.0f : 0.0f, settings.flags0[3]};
    return drawProgramPass(gpu, desc, BuiltinProgram_BlendComposite, inputs, 4, {},
                           [&](UniformWriter& writer) { writer.set(kCompositeFlagsMember, flags0, 3); });
}

} // namespace

bool blendSettingsOf(const NodeParams& params, const GpuTextureDesc& desc, BlendSettings& settings) {
    const BlendParams& blend = params.blend;
    if (blend.blendMode >= kBlendNodeModes) return false;
    settings = BlendSettings{};
    settings.mode = blend.blendMode;
    // A NaN opacity blends nothing, as 0 does.
    const float opacity = blend.opacity;
    settings.opacity = opacity > 1.0f ? 1.0f : (opacity >= 0.0f ? opacity : 0.0f);
    const bool colour = (params.kind & 1) != 0;
    const uint32_t alphaMode = blend.blendFlags & BlendNodeFlag_AlphaMask;
    settings.separateAlpha = colour && blend.blendMode != BlendMode_AlphaBlend && alphaMode == 0x40;
    settings.copyOnly = settings.separateAlpha && blend.blendMode == BlendMode_Copy;
    settings.premultipliedCopy = !settings.separateAlpha && blend.blendMode == BlendMode_Copy && alphaMode == 0x60;
    settings.program = settings.premultipliedCopy ? uint32_t(BuiltinProgram_BlendMix) : kModes[settings.mode].program;
    settings.hasMask = (blend.blendFlags & BlendNodeFlag_Mask) != 0;

    const uint32_t cropMode = (blend.blendFlags & BlendNodeFlag_CropMask) >> BlendNodeFlag_CropShift;
    settings.cropRectangle = cropMode == 1;
    settings.cropShapes = cropMode == 2;
    if (settings.cropRectangle) {
        // A bottom bound of 0 names no rectangle (y1 = 0 is the target's
        // "no scissor"): the crop is then the whole level. Bounds past the
        // level are held to it, and an upside-down rectangle is empty.
        const int32_t width = 1 << desc.log2Width, height = 1 << desc.log2Height;
        const int32_t y1 = cropPixels(blend.cropRect[3], desc.log2Height);
        if (y1 != 0) {
            settings.crop.x0 = std::min(cropPixels(blend.cropRect[0], desc.log2Width), width);
            settings.crop.y0 = std::min(cropPixels(blend.cropRect[1], desc.log2Height), height);
            settings.crop.x1 = std::clamp(cropPixels(blend.cropRect[2], desc.log2Width), settings.crop.x0, width);
            settings.crop.y1 = std::clamp(y1, settings.crop.y0, height);
        }
    }
    settings.maskUsed = settings.cropRectangle || settings.cropShapes || settings.hasMask;

    settings.flags0[0] = 1.0f;
    settings.flags0[1] = 0.0f;
    if (colour) {
        settings.flags0[2] = alphaMode != 0 ? 0.0f : 1.0f;
        settings.flags0[3] = (blend.blendFlags & BlendNodeFlag_Alpha) != 0 ? 1.0f : 0.0f;
    }
    if (!settings.separateAlpha) {
        settings.flags0[0] = settings.opacity;
        settings.flags0[1] = settings.maskUsed ? 1.0f : 0.0f;
    }
    return true;
}

GpuTextureRef* renderBlendNode(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc) {
    BlendSettings settings;
    if (!blendSettingsOf(*frame.params, desc, settings)) return nullptr;
    // 0 background, 1 foreground, 2 mask (the foreground again without
    // one; then unread) or coverage, 3 the blended colour to composite.
    PassInput inputs[4]{};
    setupDefaultNodePass(inputs[0], gpu, frame.inputs[0], 0);
    setupDefaultNodePass(inputs[1], gpu, frame.inputs[1], 0);
    setupDefaultNodePass(inputs[2], gpu, frame.inputs[settings.hasMask ? 2 : 1], 0);
    uint32_t inputCount = 3;

    GpuTextureRef* coverage = nullptr;
    bool drawn = true;
    if (settings.cropRectangle || settings.cropShapes) {
        coverage = drawCoverage(gpu, *frame.params, settings, desc, settings.hasMask ? &inputs[2] : nullptr);
        releasePassInput(gpu, inputs[2]);
        setupTexturePass(inputs[2], gpu, coverage, coverageSampler(0x11));
        drawn = coverage != nullptr;
    }

    GpuTextureRef* result = nullptr;
    if (drawn && !settings.copyOnly) result = drawBlend(gpu, settings, desc, inputs);
    if (drawn && settings.separateAlpha) {
        GpuTextureRef* blended = result;
        setupTexturePass(inputs[3], gpu, settings.copyOnly ? inputs[1].lease : blended, coverageSampler(0x00));
        inputCount = 4;
        result = inputs[3].lease != nullptr ? drawComposite(gpu, settings, desc, inputs) : nullptr;
        if (blended != nullptr) releaseTexture(gpu.textures, blended);
    }
    for (uint32_t i = 0; i < inputCount; ++i) releasePassInput(gpu, inputs[i]);
    if (coverage != nullptr) releaseTexture(gpu.textures, coverage);
    return result;
}

} // namespace korvalith::engine::gpu
