/*
 * Turns node inputs into texture bindings and runs one draw of a built-in program with them. An
 * input entry is resolved to the lease in its node's state, then given channel weights and a
 * settled sampler. The pass acquires a target, fills the program's uniform block with those
 * weights and the caller's values, and draws. Samplers must outlive the draw: drawNodePassFrame
 * gives them back afterwards, while direct callers of drawProgramPass do so themselves. An input
 * without a result travels as a null lease and ends the pass with a null result.
 */
#include "engine/gpu/nodes/node_pass.h"

#include "engine/core/handle.h"
#include "engine/core/node_eval.h"
#include "engine/gpu/gpu_backend.h"
#include "engine/gpu/gpu_program_layouts.h"
#include "engine/gpu/gpu_programs.h"
#include "engine/gpu/gpu_texture_pool.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace korvalith::engine::gpu {

namespace {

// Bounds the avoid list in drawProgramPass. hasWeightsMember compares a single digit, so input
// numbers must stay below 10.
constexpr uint32_t kMaxPassInputs = 4;

// The result an input entry stands for: a cached result, or what an inline
// input's evaluation left in its node state. A result the host cache still
// holds is no texture.
GpuTextureRef* leaseOfEntry(GpuContext& gpu, const FrameInput& entry) {
    const KorvalithHandle_* handle = gpu.currentHandle;
    if (handle == nullptr) return nullptr;
    uint64_t node = entry.node;
    if (entry.kind == FrameInput_Inline) {
        if (entry.frame == nullptr) return nullptr;
        node = entry.frame->node;
    } else if (entry.kind != FrameInput_Cached) {
        return nullptr;
    }
    // Both routes meet here, so cached and inline node numbers are bounded alike before the node
    // array is read.
    if (node >= handle->graph.nodeCount) return nullptr;
    const NodeState& state = handle->graph.nodes[node];
    if ((state.flags & NodeFlag_HostHeld) != 0) return nullptr;
    return leaseOf(state.result);
}

// Whether member i of the program is "in<i>m", the weights of input i:
// programs whose later inputs are read without channel selection (strips)
// have no such member for them.
bool hasWeightsMember(uint32_t programNumber, uint32_t input) {
    const BuiltinProgramLayout* layout = builtinProgramLayout(programNumber);
    if (layout == nullptr || input >= kMaxProgramMembers) return false;
    // For input 1 only the exact name "in1m" matches. The comparison stops at the first
    // difference, so a shorter name is not read past its end.
    const char* name = layout->members[input].name;
    return name != nullptr && name[0] == 'i' && name[1] == 'n' && name[2] == char('0' + input) && name[3] == 'm' &&
           name[4] == '\0';
}

} // namespace

bool nodeRegionOf(const NodeParams& params, PixelRect& region) {
    // The region stays unwritten in this case, so callers must test the result before reading it.
    if ((params.formatFlags & FormatFlag_WithRegion) == 0) return false;
    region = {int32_t(params.region[0]), int32_t(params.region[1]), int32_t(params.region[2]),
              int32_t(params.region[3])};
    return true;
}

void limitTargetToNodeRegion(PassTarget& target, const NodeParams& params) {
    PixelRect region;
    if (!nodeRegionOf(params, region)) return;
    target.x0 = region.x0;
    target.y0 = region.y0;
    target.x1 = region.x1;
    target.y1 = region.y1;
}

void releasePassInput(GpuContext& gpu, PassInput& input) {
    if (input.deviceSampler != 0) releaseInputSampler(gpu.backend, input);
}

SamplerState defaultSamplerState(uint8_t addressFlags) {
    SamplerState state{};
    state.addressFlags = addressFlags;
    state.filters = 0x11;
    state.mipMode = 2;
    state.level = 0;
    return state;
}

void initChannelSelect(PassInput& input) {
    std::fill(std::begin(input.weights), std::end(input.weights), 0.0f);
    // A mask of 0x0F has four bits set and puts the 1 on weight 3. A missing lease or an empty
    // mask leaves all four weights 0.
    const uint32_t mask = input.lease != nullptr ? input.lease->channelMask : 0;
    if (std::popcount(mask) > 1) input.weights[3] = 1.0f;
    else if (mask != 0) input.weights[highestChannelOf(mask)] = 1.0f;
}

void setupTexturePass(PassInput& input, GpuContext& gpu, GpuTextureRef* lease, SamplerState state) {
    // The mip mode follows from the level and replaces whatever the caller set.
    state.mipMode = state.level == 0 ? 2 : 0;
    // With both low bits set, the remaining address flags are dropped: 0x07 becomes 3, while 0x05
    // stays as it is.
    if ((state.addressFlags & 3) == 3) state.addressFlags = 3;
    // Overwrites the whole binding, so one that still holds a sampler has to go through
    // releasePassInput first.
    input = PassInput{};
    input.sampler = state;
    input.lease = lease;
    initChannelSelect(input);
    if (lease != nullptr) prepareInputSampler(gpu.backend, input);
}

void setupNodePass(PassInput& input, GpuContext& gpu, const FrameInput& entry, SamplerState state) {
    setupTexturePass(input, gpu, leaseOfEntry(gpu, entry), state);
}

void setupDefaultNodePass(PassInput& input, GpuContext& gpu, const FrameInput& entry, uint8_t addressFlags) {
    setupNodePass(input, gpu, entry, defaultSamplerState(addressFlags));
}

UniformWriter::UniformWriter(GpuBackendRecord& backend, GpuProgram& program)
    : program_(program), block_(programUniformBlock(backend, program)), size_(programBlockSize(program)) {}

void UniformWriter::set(uint32_t member, const float* values, uint32_t count) {
    const int32_t offset = programMemberOffset(program_, member);
    // The sum is taken in 64 bits so it cannot wrap. Four floats at offset 16 need a block of 32
    // bytes; in a smaller one the whole write is dropped, not shortened.
    if (block_ == nullptr || offset < 0 || uint64_t(offset) + 4ull * count > size_) return;
    std::memcpy(block_ + offset, values, 4ull * count);
}

void UniformWriter::set(uint32_t member, const CopyTransform& transform) {
    float columns[12] = {};
    // Source floats 3 to 5 land at 4 to 6, and the fourth float of each column stays 0 as padding.
    for (uint32_t column = 0; column < 3; ++column)
        std::copy_n(&transform.m[3 * column], 3, &columns[4 * column]);
    set(member, columns, 12);
}

GpuTextureRef* leaseWithRequestedUsage(GpuContext& gpu, PassTarget& target) {
    const uint8_t wanted = target.requested.usage;
    if ((wanted & target.texture->desc.usage) == wanted) return target.lease;
    GpuTextureRef* lease = ensureTextureUsage(gpu.backend, wanted, *target.lease);
    // A null from ensureTextureUsage also differs from the target's lease, so the target is
    // released on failure too.
    if (lease != target.lease) releaseTexture(gpu.textures, target.lease);
    return lease;
}

GpuTextureRef* drawProgramPass(GpuContext& gpu, GpuTextureDesc desc, uint32_t programNumber, PassInput* inputs,
                               uint32_t inputCount, PassArea area, NodePassValues values) {
    GpuTextureRef* avoid[kMaxPassInputs] = {};
    if (inputCount > kMaxPassInputs) return nullptr;
    for (uint32_t i = 0; i < inputCount; ++i) {
        inputs[i].slot = i;
        avoid[i] = inputs[i].lease;
        // Returns before a target is acquired, so there is nothing to give back.
        if (inputs[i].lease == nullptr) return nullptr;
    }
    GpuProgram* program = getProgram(gpu.programs, 0, programNumber);
    PassTarget target{};
    if (program == nullptr || !acquirePassTarget(target, gpu.backend, desc, avoid, inputCount)) return nullptr;
    if (area.clearOutside) {
        static constexpr float kZero[4] = {};
        // Cleared before the scissor narrows the target's rectangle below.
        clearTarget(target, kZero);
    }
    if (area.scissor != nullptr) {
        target.x0 = area.scissor->x0;
        target.y0 = area.scissor->y0;
        target.x1 = area.scissor->x1;
        target.y1 = area.scissor->y1;
    }
    UniformWriter writer(gpu.backend, *program);
    for (uint32_t i = 0; i < inputCount; ++i)
        if (hasWeightsMember(programNumber, i)) writer.set(i, inputs[i].weights, 4);
    // Runs after the weights, so a caller's value for the same member replaces them.
    values.write(writer, values.state);
    drawNodePass(target, *program, inputs, inputCount);
    return leaseWithRequestedUsage(gpu, target);
}

GpuTextureRef* drawNodePassFrame(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc, uint32_t programNumber,
                                 PassInput* inputs, uint32_t inputCount, NodePassValues values) {
    PixelRect region;
    const bool withRegion = nodeRegionOf(*frame.params, region);
    GpuTextureRef* result =
        drawProgramPass(gpu, desc, programNumber, inputs, inputCount, {withRegion ? &region : nullptr}, values);
    // Reached after a failed pass as well, since drawProgramPass leaves the samplers alone. The
    // leases are not released here.
    for (uint32_t i = 0; i < inputCount && i < kMaxPassInputs; ++i) releasePassInput(gpu, inputs[i]);
    return result;
}

} // namespace korvalith::engine::gpu
