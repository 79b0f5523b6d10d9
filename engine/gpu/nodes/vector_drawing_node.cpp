// The vector drawing node: the background (input 0 copied, or the
// background colour) and then the node's command list drawn over it in one
// pass. Geometry comes tessellated by the linker, so each strip is one
// vertex upload and one draw; gradients become 256-entry tables uploaded
// as one-dimensional textures for the length of the list.
#include "engine/core/handle.h"
#include "engine/core/node_eval.h"
#include "engine/core/tables/gradient_tables.h"
#include "engine/core/tables/table_format.h"
#include "engine/gpu/gpu_backend.h"
#include "engine/gpu/gpu_program_layouts.h"
#include "engine/gpu/gpu_programs.h"
#include "engine/gpu/gpu_texture_pool.h"
#include "engine/gpu/nodes/node_pass.h"
#include "engine/gpu/nodes/node_render.h"
#include "engine/gpu/nodes/vector_shapes.h"
#include "korvalith/engine_binary.h"

#include <cstdio>
#include <cstring>
#include <limits>

namespace korvalith::engine::gpu {

namespace {

constexpr uint32_t kShapeVertexShader = 1;
constexpr uint32_t kGradientFillProgram = 4;
constexpr uint32_t kColourFillProgram = 5;
constexpr uint32_t kGradientLog2Entries = 8;
constexpr uint32_t kGradientEntries = 1u << kGradientLog2Entries;
constexpr uint32_t kPointBytes = 8;

// Members of programs 5 and 4.
enum FillMember : uint32_t {
    FillMember_Colour = 0,       // "col0"
    FillMember_Gradient = 0,     // "grtr0": a, b, c
    FillMember_GradientPad = 1,  // "grpad0"
    FillMember_GradientPick = 2, // "gselr"
};

// grpad0 by spread mode: clamp (by the sampler), repeat, mirror, clamp.
constexpr float kSpreadPads[4] = {0.0f, -1.0f, 1.0f, 0.0f};

void reportStoppedList(const char* why) {
    std::fprintf(stderr, "korvalith: a vector drawing list stops early: %s\n", why);
}

// The fill the next strips are drawn with.
struct Fill {
    GpuProgram* program = nullptr;
    float values[3][4] = {}; // col0; or grtr0 and grpad0 packed, gselr
    GpuTextureRef* gradient = nullptr;
};

// What one call of drawShapeInstances holds: its programs, the current
// fill and the gradient textures of the list so far.
struct ShapeListState {
    GpuContext& gpu;
    PassTarget& target;
    const BoundShapeState* bound;
    bool colour;
    GpuProgram* colourProgram = nullptr;
    GpuProgram* gradientProgram = nullptr;
    Fill fill{};
    GpuTextureRef* gradients[kMaxDrawingGradients] = {};
    uint32_t gradientCount = 0;
};

// Before any fill command strips are transparent black.
void startFill(ShapeListState& state) {
    state.fill = Fill{};
    state.fill.program = state.colourProgram;
}

// col0 from the command's bytes 1-3; a grey output takes red everywhere.
void colourFill(ShapeListState& state, const binary::DrawingColorCommand& command) {
    state.fill = Fill{};
    state.fill.program = state.colourProgram;
    float* colour = state.fill.values[0];
    for (uint32_t c = 0; c < 3; ++c) colour[c] = float(command.rgb[state.colour ? c : 0]) / 255.0f;
    colour[3] = 1.0f;
}

void gradientFill(ShapeListState& state, const binary::DrawingGradientFillCommand& command) {
    state.fill = Fill{};
    state.fill.program = state.gradientProgram;
    state.fill.gradient = state.gradients[command.shape];
    float* transform = state.fill.values[0];
    std::memcpy(transform, command.words, sizeof command.words);
    state.fill.values[1][0] = kSpreadPads[command.variant & 3];
    state.fill.values[2][0] = state.colour ? 1.0f : 0.0f;
    state.fill.values[2][1] = state.colour ? 0.0f : 1.0f;
}

// The 256-entry table of the keys, uploaded as a one-dimensional texture
// of four 8-bit channels; null when it cannot be had.
GpuTextureRef* uploadGradient(GpuContext& gpu, const uint8_t* keys, uint32_t keyCount) {
    NodeParams params{};
    params.kind = binary::FilterKind_GradientMap | 1; // colour keys
    params.gradientMap.gradientMode = 0;              // linear
    params.gradientMap.floatKeys = 0;                 // packed: u16 position, four bytes
    params.gradientMap.keyCount = keyCount;
    params.gradientMap.gradientKeys = keys;
    alignas(16) uint8_t entries[kGradientEntries * 4];
    fillGradientTable(params, entries, kGradientLog2Entries, TableFormat_Rgba8);
    PixelLayout layout{};
    layout.log2Width = kGradientLog2Entries;
    layout.format = GpuFormat_RGBA8;
    layout.channelOrder = ChannelOrder_RGBA;
    return uploadImage(gpu.backend, GpuUsage_Sampled | GpuUsage_NodeResult, 1, entries, layout, 15);
}

// The gradient's sampling: bilinear, clamped to the edge, level 0.
PassInput gradientInput(GpuTextureRef* gradient) {
    PassInput input{};
    input.sampler = defaultSamplerState(0);
    input.slot = 0;
    input.lease = gradient;
    input.weights[3] = 1.0f;
    return input;
}

void drawStrip(ShapeListState& state, const uint8_t* points, uint32_t count, bool lines) {
    if (count == 0) return;
    if (state.bound != nullptr) {
        drawShapeStrip(state.target, *state.bound->program, state.bound->inputs, state.bound->inputCount,
                       reinterpret_cast<const float*>(points), count, lines);
        return;
    }
    Fill& fill = state.fill;
    GpuProgram& program = *fill.program;
    UniformWriter writer(state.gpu.backend, program);
    if (fill.gradient == nullptr) {
        writer.set(FillMember_Colour, fill.values[0], 4);
        drawShapeStrip(state.target, program, nullptr, 0, reinterpret_cast<const float*>(points), count, lines);
        return;
    }
    writer.set(FillMember_Gradient, fill.values[0], 3);
    writer.set(FillMember_GradientPad, fill.values[1][0]);
    writer.set(FillMember_GradientPick, fill.values[2], 2);
    const PassInput input = gradientInput(fill.gradient);
    drawShapeStrip(state.target, program, &input, 1, reinterpret_cast<const float*>(points), count, lines);
}

// Interprets the list from its first command; false when it stopped on a
// command that breaks its rules (said on stderr).
bool interpretList(ShapeListState& state, ByteReader list) {
    uint64_t at = 0;
    for (;;) {
        const auto head = list.u32(at);
        if (!head) return reportStoppedList("it runs past its bytes without an end command"), false;
        const uint32_t opcode = *head & 0xFF;
        const bool counted = binary::drawingCommandHasCount(opcode);
        const auto count = counted ? list.u32(at + 4) : std::optional<uint32_t>(0);
        if (!count) return reportStoppedList("a command runs past its bytes"), false;
        const uint64_t bytes = 4 * binary::drawingCommandWords(opcode, *count);
        if (!list.contains(at, bytes)) return reportStoppedList("a command's count runs past its bytes"), false;
        const uint8_t* command = list.data() + at;
        switch (opcode) {
        case binary::DrawingOpcode_End: return true;
        case binary::DrawingOpcode_Strip:
        case binary::DrawingOpcode_LineStrip:
            drawStrip(state, command + 8, *count, opcode == binary::DrawingOpcode_LineStrip);
            break;
        case binary::DrawingOpcode_Color: {
            if (state.bound != nullptr) return reportStoppedList("a fill command under the caller's program"), false;
            binary::DrawingColorCommand fill;
            std::memcpy(&fill, command, sizeof fill);
            colourFill(state, fill);
            break;
        }
        case binary::DrawingOpcode_Gradient: {
            if (state.gradientCount == kMaxDrawingGradients)
                return reportStoppedList("it holds more than 16 gradients"), false;
            GpuTextureRef* gradient = uploadGradient(state.gpu, command + 8, *count);
            if (gradient == nullptr) return reportStoppedList("a gradient texture could not be had"), false;
            state.gradients[state.gradientCount++] = gradient;
            break;
        }
        case binary::DrawingOpcode_GradientFill: {
            if (state.bound != nullptr) return reportStoppedList("a fill command under the caller's program"), false;
            binary::DrawingGradientFillCommand fill;
            std::memcpy(&fill, command, sizeof fill);
            if (fill.shape >= state.gradientCount)
                return reportStoppedList("a gradient fill names a gradient the list has not made"), false;
            gradientFill(state, fill);
            break;
        }
        default: return reportStoppedList("a command of an unknown type"), false;
        }
        at += bytes;
    }
}

} // namespace

ByteReader drawingListReader(const GpuContext& gpu, const uint8_t* list, bool inBinary) {
    if (list == nullptr) return {};
    if (!inBinary) {
        const auto address = reinterpret_cast<uintptr_t>(list);
        return ByteReader(list, std::numeric_limits<uintptr_t>::max() - address);
    }
    if (gpu.currentHandle == nullptr) return {};
    const ByteReader binary = gpu.currentHandle->graph.mainState.view.bytes();
    if (list < binary.data() || list > binary.data() + binary.size()) return {};
    return binary.from(uint64_t(list - binary.data())).value_or(ByteReader{});
}

ShapeListResult drawShapeInstances(GpuContext& gpu, PassTarget& target, const BoundShapeState* bound,
                                   ByteReader list, bool colour) {
    ShapeListState state{gpu, target, bound, colour};
    if (bound == nullptr) {
        state.colourProgram = getProgram(gpu.programs, kShapeVertexShader, kColourFillProgram);
        state.gradientProgram = getProgram(gpu.programs, kShapeVertexShader, kGradientFillProgram);
        if (!prepareVectorDrawing(gpu) || state.colourProgram == nullptr || state.gradientProgram == nullptr) {
            closeTargetPass(target);
            return ShapeListResult::NotDrawn;
        }
        openTargetPass(target);
        startFill(state);
    } else if (bound->program == nullptr || !prepareVectorDrawing(gpu)) {
        return ShapeListResult::NotDrawn;
    }
    const bool ended = interpretList(state, list);
    if (bound == nullptr) closeTargetPass(target);
    for (uint32_t i = 0; i < state.gradientCount; ++i) releaseTexture(gpu.textures, state.gradients[i]);
    return ended ? ShapeListResult::Ended : ShapeListResult::Stopped;
}

GpuTextureRef* renderVectorDrawingNode(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc) {
    const NodeParams& params = *frame.params;
    const VectorDrawingParams& vector = params.vectorDrawing;
    PassInput background{};
    bool fromInput = false;
    if (vector.backgroundFromNode != 0) {
        setupDefaultNodePass(background, gpu, frame.inputs[0], 0);
        fromInput = background.lease != nullptr;
    }
    PassTarget target{};
    GpuTextureRef* const avoid[1] = {background.lease};
    if (!acquirePassTarget(target, gpu.backend, desc, avoid, fromInput ? 1 : 0)) {
        if (fromInput) releasePassInput(gpu, background);
        return nullptr;
    }
    limitTargetToNodeRegion(target, params);
    target.flags |= PassFlag_KeepOpen;
    if (fromInput)
        drawCopyPass(gpu.backend, target, *background.lease->texture, background.lease->channelMask, nullptr,
                     &background.sampler);
    else
        clearTarget(target, vector.background);
    const ByteReader list = drawingListReader(gpu, vector.drawing, vector.drawingSlot == 0);
    if (list.data() != nullptr) {
        drawShapeInstances(gpu, target, nullptr, list, binary::isColorKind(params.kind));
    } else {
        target.flags &= uint16_t(~PassFlag_KeepOpen);
        closeTargetPass(target);
    }
    if (fromInput) releasePassInput(gpu, background);
    return leaseWithRequestedUsage(gpu, target);
}

} // namespace korvalith::engine::gpu
