// Evaluating one scheduled node: its parameters are decoded into a frame,
// its inputs resolved to cached results or, for inline nodes, to child
// frames evaluated first; then the backend evaluates the tree, children
// first. Frames live on the evaluating thread's stack.
#pragma once

#include "engine/core/compute_job.h"
#include "engine/core/node_params.h"

#include <cstdint>

namespace korvalith::engine {

enum FrameInputKind : uint32_t {
    FrameInput_None = 0,
    FrameInput_Inline = 1,     // pointer: the child frame, whose result holds the image
    FrameInput_Cached = 2,     // pointer: the input node's cached result
    FrameInput_Unresolved = 3, // named by the parameters, not yet resolved
};

enum FrameFlag : uint8_t {
    FrameFlag_Forwarding = 0x1,  // the backend may pass the first input's result through
    FrameFlag_HostHeldInput = 0x2,
    FrameFlag_RestoreInputs = 0x4,
};

// An input of a frame: an inline input's own frame, or a cached result.
struct NodeEvalFrame;
struct FrameInput {
    uint32_t kind;
    uint64_t node;
    NodeEvalFrame* frame; // FrameInput_Inline
    NodeResult* result;   // FrameInput_Cached
};

struct NodeEvalFrame {
    NodeEvalFrame* parent;
    NodeParams* params;
    uint32_t node;
    uint8_t inputCursor;
    uint8_t flags;
    uint8_t singleLevel; // 1: one level; 0: a mip chain
    NodeResult* result;  // result of an inline node's evaluation
    FrameInput inputs[3];
    NodeParams paramsBlock;
};

// Resolution recurses through the tree of inline inputs and keeps every
// frame of it on the stack; a tree deeper than this is refused.
constexpr uint32_t kMaxInlineFrames = 256;

void evaluateScheduledNode(ComputeJob& job, uint32_t node);

// Cost accounting of a node after its evaluation.
void updateCost(NodeState& state, const binary::NodeRecordHeader& header);

} // namespace korvalith::engine
