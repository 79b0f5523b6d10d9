// How a node pass binds its inputs and the frame every single-pass render
// function follows: inputs set up, a target avoiding their textures, the
// node's region as scissor, the program's block written, one draw, and a
// result whose texture has every usage the dispatcher asked for.
#pragma once

#include "engine/gpu/gpu_context.h"

#include <cstdint>

namespace korvalith::engine {
struct FrameInput;
struct NodeEvalFrame;
} // namespace korvalith::engine

namespace korvalith::engine::gpu {

// The default state of a node input: bilinear, level 0 only, no border.
SamplerState defaultSamplerState(uint8_t addressFlags);

// Binds a node input: its lease (a cached result, or the result an inline
// input left in its node state), its channel-select weights and the
// sampling state, settled as the backend samples it. The lease is null
// when the input has no result.
void setupNodePass(PassInput& input, GpuContext& gpu, const FrameInput& entry, SamplerState state);
void setupDefaultNodePass(PassInput& input, GpuContext& gpu, const FrameInput& entry, uint8_t addressFlags);
// The same for a lease that is no node input.
void setupTexturePass(PassInput& input, GpuContext& gpu, GpuTextureRef* lease, SamplerState state);
// Weights from the channel mask of the lease the input holds: (0, 0, 0, 1)
// for several channels, else 1 on the one channel.
void initChannelSelect(PassInput& input);

// Writes members of a program's uniform block by their number; members the
// program does not have, or that would not fit its block, are skipped.
class UniformWriter {
public:
    UniformWriter(GpuBackendRecord& backend, GpuProgram& program);
    void set(uint32_t member, const float* values, uint32_t count);
    void set(uint32_t member, float value) { set(member, &value, 1); }

private:
    GpuProgram& program_;
    uint8_t* block_;
    uint32_t size_;
};

// A single-pass node: the inputs are set up by the caller, slots assigned
// in order here; writeValues fills the node's members after the inputs'
// weights (members 0 .. inputCount - 1). Null when an input has no result
// or the pass cannot be had.
template <typename WriteValues>
GpuTextureRef* drawSinglePassNode(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc, uint32_t program,
                                  PassInput* inputs, uint32_t inputCount, WriteValues writeValues);

// The untyped body of drawSinglePassNode.
struct NodePassValues {
    void (*write)(UniformWriter& writer, const void* state);
    const void* state;
};
GpuTextureRef* drawNodePassFrame(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc, uint32_t program,
                                 PassInput* inputs, uint32_t inputCount, NodePassValues values);

// A target's lease made to carry every usage the request had: the target's
// lease, or a copy that has them (the target's lease is then released).
GpuTextureRef* leaseWithRequestedUsage(GpuContext& gpu, PassTarget& target);

template <typename WriteValues>
GpuTextureRef* drawSinglePassNode(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc, uint32_t program,
                                  PassInput* inputs, uint32_t inputCount, WriteValues writeValues) {
    const NodePassValues values{[](UniformWriter& writer, const void* state) {
                                    (*static_cast<const WriteValues*>(state))(writer);
                                },
                                &writeValues};
    return drawNodePassFrame(gpu, frame, desc, program, inputs, inputCount, values);
}

} // namespace korvalith::engine::gpu
