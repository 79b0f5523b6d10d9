#include "engine/gpu/nodes/node_pass.h"

#include "engine/core/handle.h"
#include "engine/core/node_eval.h"
#include "engine/gpu/gpu_backend.h"
#include "engine/gpu/gpu_programs.h"
#include "engine/gpu/gpu_texture_pool.h"

#include <bit>
#include <cstring>

namespace korvalith::engine::gpu {

namespace {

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
    if (node >= handle->graph.nodeCount) return nullptr;
    const NodeState& state = handle->graph.nodes[node];
    if ((state.flags & NodeFlag_HostHeld) != 0) return nullptr;
    return leaseOf(state.result);
}

void applyRegion(PassTarget& target, const NodeParams& params) {
    if ((params.formatFlags & FormatFlag_WithRegion) == 0) return;
    target.x0 = int32_t(params.region[0]);
    target.y0 = int32_t(params.region[1]);
    target.x1 = int32_t(params.region[2]);
    target.y1 = int32_t(params.region[3]);
}

} // namespace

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
    const uint32_t mask = input.lease != nullptr ? input.lease->channelMask : 0;
    if (std::popcount(mask) > 1) input.weights[3] = 1.0f;
    else if (mask != 0) input.weights[highestChannelOf(mask)] = 1.0f;
}

void setupTexturePass(PassInput& input, GpuContext& gpu, GpuTextureRef* lease, SamplerState state) {
    state.mipMode = state.level == 0 ? 2 : 0;
    if ((state.addressFlags & 3) == 3) state.addressFlags = 3;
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
    if (block_ == nullptr || offset < 0 || uint64_t(offset) + 4ull * count > size_) return;
    std::memcpy(block_ + offset, values, 4ull * count);
}

GpuTextureRef* leaseWithRequestedUsage(GpuContext& gpu, PassTarget& target) {
    const uint8_t wanted = target.requested.usage;
    if ((wanted & target.texture->desc.usage) == wanted) return target.lease;
    GpuTextureRef* lease = ensureTextureUsage(gpu.backend, wanted, *target.lease);
    if (lease != target.lease) releaseTexture(gpu.textures, target.lease);
    return lease;
}

GpuTextureRef* drawNodePassFrame(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc, uint32_t programNumber,
                                 PassInput* inputs, uint32_t inputCount, NodePassValues values) {
    GpuTextureRef* avoid[kMaxPassInputs] = {};
    bool complete = inputCount <= kMaxPassInputs;
    for (uint32_t i = 0; complete && i < inputCount; ++i) {
        inputs[i].slot = i;
        avoid[i] = inputs[i].lease;
        complete = inputs[i].lease != nullptr;
    }
    GpuProgram* program = complete ? getProgram(gpu.programs, 0, programNumber) : nullptr;
    PassTarget target{};
    GpuTextureRef* result = nullptr;
    if (program != nullptr && acquirePassTarget(target, gpu.backend, desc, avoid, inputCount)) {
        applyRegion(target, *frame.params);
        UniformWriter writer(gpu.backend, *program);
        for (uint32_t i = 0; i < inputCount; ++i) writer.set(i, inputs[i].weights, 4);
        values.write(writer, values.state);
        drawNodePass(target, *program, inputs, inputCount);
        result = leaseWithRequestedUsage(gpu, target);
    }
    for (uint32_t i = 0; i < inputCount && i < kMaxPassInputs; ++i)
        if (inputs[i].deviceSampler != 0) releaseInputSampler(gpu.backend, inputs[i]);
    return result;
}

} // namespace korvalith::engine::gpu
