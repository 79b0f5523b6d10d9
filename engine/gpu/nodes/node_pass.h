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
struct NodeParams;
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

// Gives back what setupNodePass made for the binding (a backend sampler
// object); the lease stays its owner's.
void releasePassInput(GpuContext& gpu, PassInput& input);

// A rectangle of target pixels, x1 and y1 exclusive.
struct PixelRect {
    int32_t x0, y0, x1, y1;
};
// The node's region of interest; false when it has none.
bool nodeRegionOf(const NodeParams& params, PixelRect& region);
// Limits the target's drawn pixels to the node's region of interest, if
// it has one.
void limitTargetToNodeRegion(PassTarget& target, const NodeParams& params);

// Writes members of a program's uniform block by their number; members the
// program does not have, or that would not fit its block, are skipped.
class UniformWriter {
public:
    UniformWriter(GpuBackendRecord& backend, GpuProgram& program);
    void set(uint32_t member, const float* values, uint32_t count);
    void set(uint32_t member, float value) { set(member, &value, 1); }
    // A 3x3 member: three columns of 16 bytes.
    void set(uint32_t member, const CopyTransform& transform);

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

// Where a pass draws: the whole target, or only inside `scissor`, with the
// whole target cleared to 0 first when `clearOutside` is set.
struct PassArea {
    const PixelRect* scissor = nullptr;
    bool clearOutside = false;
};

// One draw of a built-in program into a new target of desc that avoids the
// inputs' textures; input i is bound at slot i and its weights written as
// member i ("in<i>m", where the program has it) before `values`. The inputs' bindings stay the caller's. Null
// when an input has no lease or the program or target cannot be had.
GpuTextureRef* drawProgramPass(GpuContext& gpu, GpuTextureDesc desc, uint32_t program, PassInput* inputs,
                               uint32_t inputCount, PassArea area, NodePassValues values);
template <typename WriteValues>
GpuTextureRef* drawProgramPass(GpuContext& gpu, GpuTextureDesc desc, uint32_t program, PassInput* inputs,
                               uint32_t inputCount, PassArea area, WriteValues writeValues) {
    const NodePassValues values{[](UniformWriter& writer, const void* state) {
                                    (*static_cast<const WriteValues*>(state))(writer);
                                },
                                &writeValues};
    return drawProgramPass(gpu, desc, program, inputs, inputCount, area, values);
}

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
