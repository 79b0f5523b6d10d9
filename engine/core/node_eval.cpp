#include "engine/core/node_eval.h"

#include "engine/core/backend_hooks.h"
#include "engine/core/binary_view.h"
#include "engine/core/node_kinds.h"

#include <cstring>

using namespace korvalith;

namespace korvalith::engine {

namespace {

// One resolution of a scheduled node and its tree of inline inputs.
struct Resolution {
    ComputeJob& job;
    NodeEvalFrame* root = nullptr;
    uint32_t frames = 0;
    bool tooDeep = false;
};

void markConsumed(KorvalithHandle_& handle, uint64_t node, uint8_t& frameFlags) {
    NodeState& state = handle.graph.nodes[node];
    state.flags |= NodeFlag_Busy;
    if (state.flags & NodeFlag_HostHeld) frameFlags |= FrameFlag_HostHeldInput;
}

// Names an input of the frame. The binary lists every node after its
// inputs, so an input at or after its consumer is not an input at all.
void nameInput(NodeEvalFrame& frame, uint32_t entry, uint64_t node) {
    if (node >= frame.node) return;
    frame.inputs[entry].kind = FrameInput_Unresolved;
    frame.inputs[entry].node = node;
}

// Sets the frame's inputs and forwarding flag from the decoded parameters,
// as the kind's row names them.
void nameInputs(NodeEvalFrame& frame) {
    const NamedInputs named = namedInputsOf(*frame.params);
    for (uint32_t entry = 0; entry < 3; ++entry) {
        if (named.named[entry]) nameInput(frame, entry, named.nodes[entry]);
    }
    if (named.forwarding) frame.flags |= FrameFlag_Forwarding;
}

// A node whose computed parameters leave one input becomes an identity
// transform of that input.
void setUpPassThrough(NodeEvalFrame& frame, const ActiveInputEntry& entry, uint32_t ownKind) {
    NodeParams& p = *frame.params;
    p.kind = static_cast<uint8_t>((ownKind & 1) | binary::FilterKind_Transform2D);
    p.sizeLog2 = entry.sizeLog2;
    p.formatFlags = entry.formatFlags;
    std::memcpy(p.region, entry.region, sizeof(p.region));
    Transform2DParams& t = p.transform2D;
    t.tiling = 3;
    t.inputNode0 = entry.inputs[0];
    t.hasFilterLevel = 1;
    t.transformFlag = 1;
    t.filterLevel = 0;
    t.matrix[0] = 1.0f;
    t.matrix[3] = 1.0f;
    nameInput(frame, 0, entry.inputs[0]);
}

// Decodes the frame's node; false when the node produces nothing (a kind
// without a decoder, or a record that does not fit the binary).
bool setUpFrame(ComputeJob& job, NodeEvalFrame& frame) {
    KorvalithHandle_& handle = *job.handle;
    const NodeState& state = handle.graph.nodes[frame.node];
    const uint32_t ownKind = handle.graph.mainState.view.nodeRecordHeader(frame.node).kindByte & binary::kNodeKindMask;
    if (state.dynamicSlot != kNoDynamicSlot && job.activeInputs[state.dynamicSlot].count == 1) {
        setUpPassThrough(frame, job.activeInputs[state.dynamicSlot], ownKind);
        return true;
    }
    if (decodeNodeParams(handle.graph.mainState, frame.node, *frame.params) != DecodeResult::Decoded) {
        // An inline input still takes its place in its consumer's tree, so
        // it goes on as a node of no kind: no backend builds anything from
        // a record it read only in part (or not at all), and the consumer
        // finds the input missing.
        std::memset(static_cast<void*>(frame.params), 0, sizeof(NodeParams));
        frame.params->kind = kNoNodeKind;
        return false;
    }
    nameInputs(frame);
    return true;
}

// The nodes the kind's row names through tables in the parameters:
// consumed besides the frame's entries.
template <typename Visit>
void forEachExtraInput(const NodeEvalFrame& frame, Visit visit) {
    for (const NodeIndexTable& table : namedInputsOf(*frame.params).tables) {
        if (table.entries == nullptr) continue;
        for (uint64_t i = 0; i < table.count; ++i) {
            uint32_t node;
            std::memcpy(&node, table.entries + 4 * i, 4);
            if (node < frame.node) visit(node);
        }
    }
}

void evaluateRoot(Resolution& resolution);
void resolveFrames(Resolution& resolution, NodeEvalFrame& frame);

// Makes the frame of a node on this stack and resolves it; the recursion
// returns only after the root of the tree has been evaluated.
void beginFrame(Resolution& resolution, uint32_t node, NodeEvalFrame* parent) {
    NodeEvalFrame frame;
    std::memset(static_cast<void*>(&frame), 0, sizeof(frame));
    frame.node = node;
    frame.parent = parent;
    frame.singleLevel = 1;
    frame.params = &frame.paramsBlock;
    if (parent != nullptr) {
        parent->inputs[parent->inputCursor].frame = &frame;
        ++parent->inputCursor;
    } else {
        resolution.root = &frame;
    }
    if (++resolution.frames > kMaxInlineFrames) {
        resolution.tooDeep = true;
        evaluateRoot(resolution);
        return;
    }
    if (!setUpFrame(resolution.job, frame) && parent == nullptr) return;
    resolveFrames(resolution, frame);
}

void resolveFrames(Resolution& resolution, NodeEvalFrame& frame) {
    KorvalithHandle_& handle = *resolution.job.handle;
    while (frame.inputCursor < 3) {
        FrameInput& input = frame.inputs[frame.inputCursor];
        if (input.kind == FrameInput_Unresolved) {
            if (handle.graph.nodes[input.node].inline_) {
                input.kind = FrameInput_Inline;
                beginFrame(resolution, static_cast<uint32_t>(input.node), &frame);
                return;
            }
            input.kind = FrameInput_Cached;
            markConsumed(handle, input.node, frame.flags);
        }
        ++frame.inputCursor;
    }
    if (frame.inputCursor == 3) {
        forEachExtraInput(frame, [&](uint32_t node) { markConsumed(handle, node, frame.flags); });
        ++frame.inputCursor;
    }
    if (frame.parent != nullptr) {
        resolveFrames(resolution, *frame.parent);
        return;
    }
    evaluateRoot(resolution);
}

void evaluateFrame(ComputeJob& job, NodeEvalFrame& frame) {
    KorvalithHandle_& handle = *job.handle;
    if (frame.flags & (FrameFlag_HostHeldInput | FrameFlag_RestoreInputs)) {
        for (const FrameInput& input : frame.inputs)
            if (input.kind == FrameInput_Cached) restoreNodeResult(handle, static_cast<uint32_t>(input.node));
        forEachExtraInput(frame, [&](uint32_t node) { restoreNodeResult(handle, node); });
    }
    for (FrameInput& input : frame.inputs) {
        if (input.kind == FrameInput_Inline) evaluateFrame(job, *input.frame);
        else if (input.kind == FrameInput_Cached) input.result = handle.graph.nodes[input.node].result;
    }
    evaluateNode(job, frame, frame.node);
    job.needed.remove(frame.node);
}

void afterEvaluation(ComputeJob& job, NodeEvalFrame& frame) {
    KorvalithHandle_& handle = *job.handle;
    NodeState& state = handle.graph.nodes[frame.node];
    state.cost = 0;
    for (FrameInput& input : frame.inputs) {
        if (input.kind != FrameInput_Inline || input.frame == nullptr) continue;
        NodeEvalFrame& child = *input.frame;
        afterEvaluation(job, child);
        if (child.result != nullptr) releaseResultImage(child.result, handle);
        child.result = nullptr;
        state.cost += handle.graph.nodes[child.node].cost;
    }
    auto release = [&](uint32_t input) {
        NodeState& consumed = handle.graph.nodes[input];
        if ((consumed.flags & NodeFlag_Busy) == 0) return;
        consumed.flags &= ~NodeFlag_Busy;
        state.cost += consumed.cost;
        if (firstJobNeeding(job, input) == nullptr) releaseNodeResult(handle, consumed);
    };
    const ActiveInputs active = activeInputs(job, frame.node);
    for (uint32_t i = 0; i < active.count; ++i) release(active.inputs[i]);
    // Inputs named only by the parameters (or their extra tables) are
    // released the same way, so that no busy flag outlives the step.
    for (const FrameInput& input : frame.inputs)
        if (input.kind == FrameInput_Cached) release(static_cast<uint32_t>(input.node));
    forEachExtraInput(frame, release);
}

void evaluateRoot(Resolution& resolution) {
    ComputeJob& job = resolution.job;
    KorvalithHandle_& handle = *job.handle;
    NodeEvalFrame& root = *resolution.root;
    const binary::NodeRecordHeader header = handle.graph.mainState.view.nodeRecordHeader(root.node);
    if (!resolution.tooDeep) {
        // A node whose result feeds image placement keeps a mip chain.
        root.singleLevel = (header.kindByte & binary::kNodePlacementSourceBit) ? 0 : 1;
        if (hasNodeProfile(*handle.context)) {
            finishPendingWork(handle);
            notifyNodeProfile(*handle.context, &handle, job.userValue, 0, root.node);
            evaluateFrame(job, root);
            finishPendingWork(handle);
            notifyNodeProfile(*handle.context, &handle, job.userValue, 1, root.node);
        } else {
            evaluateFrame(job, root);
        }
    }
    afterEvaluation(job, root);
    updateCost(handle.graph.nodes[root.node], header);
}

} // namespace

void updateCost(NodeState& state, const binary::NodeRecordHeader& header) {
    const uint32_t kind = header.kindByte & binary::kNodeKindMask;
    const uint32_t log2Size = (header.sizeLog2 >> 4) + (header.sizeLog2 & 15) + (header.byte2 & 15) +
                              (binary::isColorKind(kind) ? 2 : 0);
    state.log2Size = static_cast<uint16_t>(log2Size);
    const uint32_t e = log2Size - (log2Size < 10 ? log2Size : 10);
    uint32_t shift = e;
    if (kind == 8 || kind == 9 || kind == 40 || kind == 41 || kind == 42 || kind == 43) shift = e + 4;
    else if (kind >= 18 && kind <= 23) shift = e + 3;
    else if (kind == 14 || kind == 15 || kind == 24 || kind == 25) shift = e + 2;
    state.cost += shift < 64 ? uint64_t(1) << shift : ~uint64_t(0) >> 1;
}

void evaluateScheduledNode(ComputeJob& job, uint32_t node) {
    Resolution resolution{job};
    beginFrame(resolution, node, nullptr);
}

} // namespace korvalith::engine
