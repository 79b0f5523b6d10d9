// Vector shapes drawn from a drawing command list (engine_binary.h,
// DrawingOpcode): triangle and line strips in output units, filled with a
// flat colour (program 5) or a linear gradient (program 4) made from the
// list's own gradient commands, or drawn with a program the caller has
// bound (the blend node's crop shapes).
#pragma once

#include "engine/gpu/gpu_context.h"
#include "korvalith/byte_reader.h"

#include <cstdint>

namespace korvalith::engine::gpu {

// A list holds at most this many gradient commands.
constexpr uint32_t kMaxDrawingGradients = 16;

// The caller's program, its uniform block already written, and its inputs:
// every strip is drawn with them and the list holds no fill command.
struct BoundShapeState {
    GpuProgram* program;
    const PassInput* inputs;
    uint32_t inputCount;
};

// The command list at `list`: when it lies in the current handle's engine
// binary, the bytes from there to the binary's end; a host's list is the
// host's to keep well formed and is read unbounded. Empty when the list is
// null or starts outside the binary.
ByteReader drawingListReader(const GpuContext& gpu, const uint8_t* list, bool inBinary);

enum class ShapeListResult : uint8_t {
    Ended,   // the end command was reached
    Stopped, // a command broke the list's rules: the rest was not drawn (said on stderr)
    NotDrawn, // the programs or the vertex layout could not be had
};

// Draws the list's strips into the target in list order, without blending
// (each shape overwrites what is under it). Without a bound state the
// target's pass is opened here and closed at the end of the list (also when
// the list stops early); with one it is neither opened nor closed. A strip
// before the first fill is drawn in transparent black, as the CPU engine
// draws it. colour: the node has a colour output (a grey one takes the red
// of fills and gradients).
ShapeListResult drawShapeInstances(GpuContext& gpu, PassTarget& target, const BoundShapeState* bound,
                                   ByteReader list, bool colour);

} // namespace korvalith::engine::gpu
