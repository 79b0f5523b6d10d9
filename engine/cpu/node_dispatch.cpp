// Node dispatch: the evaluateNode hook picks the builder of the node's
// FilterKind, lets it make the node's result image and files the result
// (null when the kind has no builder): in the frame for a node evaluated
// inside another node's evaluation, whose jobs stay queued so that the
// consumer's jobs may fuse with them; otherwise as the node's cached result,
// after which the queued jobs are dispatched without waiting.
#include "engine/core/backend_hooks.h"
#include "engine/core/compute_job.h"
#include "engine/core/handle.h"
#include "engine/core/node_eval.h"
#include "engine/core/node_kind_list.h"
#include "engine/cpu/builders/node_builders.h"
#include "engine/cpu/cpu_image_jobs.h"
#include "engine/cpu/cpu_images.h"

#include <array>

namespace korvalith::engine {

namespace {

using namespace korvalith::binary;

// By FilterKind byte; kinds without a builder produce no image.
constexpr std::array<NodeBuilder, FilterKind_Count> builderTable() {
    std::array<NodeBuilder, FilterKind_Count> table{};
#define KORVALITH_KIND_BUILDER(kind, decoder, namer, builder, render) table[kind] = builder;
    KORVALITH_NODE_KINDS(KORVALITH_KIND_BUILDER)
#undef KORVALITH_KIND_BUILDER
    return table;
}

constexpr std::array<NodeBuilder, FilterKind_Count> kNodeBuilders = builderTable();

// A program node with result values computes words, not an image; its
// value form leaves the node's image and the job queue alone.
bool isValueProgram(const NodeParams& params) {
    return kindPair(params.kind) == FilterKind_PixelProgram && params.pixelProgram.outputForm != 0;
}

} // namespace

NodeBuilder nodeBuilderOf(uint32_t kind) { return kind < FilterKind_Count ? kNodeBuilders[kind] : nullptr; }

void evaluateNode(ComputeJob& job, NodeEvalFrame& frame, uint32_t node) {
    KorvalithHandle_& handle = *job.handle;
    const NodeParams& params = *frame.params;
    if (isValueProgram(params)) {
        runValueProgramNode(handle, frame, handle.graph.nodes[node].valueResult);
        return;
    }
    const NodeBuilder builder = nodeBuilderOf(params.kind);
    TiledImage* result = builder != nullptr ? builder(*handle.context, handle, frame) : nullptr;
    if (frame.parent != nullptr) {
        frame.result = resultOf(result);
        return;
    }
    NodeState& state = handle.graph.nodes[node];
    if (state.result != nullptr) releaseNodeResult(handle, state);
    state.result = resultOf(result);
    flushHandleImageJobs(handle);
    // An image whose pixels could not be had (its chain did not run) is no
    // result: consumers then see a missing input, never pixel-less tiles.
    if (result != nullptr && result->pixels == nullptr) releaseNodeResult(handle, state);
}

} // namespace korvalith::engine
