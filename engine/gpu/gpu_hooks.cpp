// The GPU engine layer's answers to the core's hooks. Node results are
// leases of pooled textures kept in the node states; while the host cache
// holds a result the node state keeps an EvictedResult instead.
#include "engine/core/backend_hooks.h"
#include "engine/core/handle.h"
#include "engine/core/node_eval.h"
#include "engine/gpu/gpu_backend.h"
#include "engine/gpu/gpu_context.h"
#include "engine/gpu/gpu_eviction.h"
#include "engine/gpu/gpu_memory.h"
#include "engine/gpu/gpu_output_encoding.h"
#include "engine/gpu/gpu_texture_pool.h"
#include "engine/gpu/nodes/node_render.h"
#include "engine/gpu/nodes/program_nodes.h"

#include <algorithm>

namespace korvalith::engine {

using namespace gpu;

namespace {

// Result formats by bit depth (8-bit, 16-bit, half, float) and colour.
constexpr GpuPixelFormat kResultFormats[8] = {GpuFormat_R8,  GpuFormat_RGBA8,  GpuFormat_R16,  GpuFormat_RGBA16,
                                              GpuFormat_R16F, GpuFormat_RGBA16F, GpuFormat_R32F, GpuFormat_RGBA32F};

bool isValueProgram(const NodeParams& params) {
    return binary::kindPair(params.kind) == binary::FilterKind_PixelProgram && params.pixelProgram.outputForm != 0;
}

// The node's size clamped to the device, written back into its parameters
// so that the render function sees what it renders.
void clampNodeSize(NodeParams& params, uint32_t maxLog2) {
    const uint32_t width = std::min(log2WidthOf(params), maxLog2);
    const uint32_t height = std::min(log2HeightOf(params), maxLog2);
    params.sizeLog2 = uint8_t(width << 4 | height);
}

GpuTextureDesc resultDescOf(const NodeParams& params, const NodeEvalFrame& frame) {
    GpuTextureDesc desc{};
    desc.log2Width = uint8_t(log2WidthOf(params));
    desc.log2Height = uint8_t(log2HeightOf(params));
    desc.dimension = 2;
    desc.format = kResultFormats[(bitDepthOf(params) & 3) * 2 + (params.kind & 1)];
    desc.mipCount = frame.singleLevel != 0 ? 1 : 0;
    desc.usage = desc.mipCount == 1 ? 0x42 : 0x46;
    return desc;
}

// A forwarding frame with exactly one resolved input that has a frame of
// its own is rendered as that input.
NodeEvalFrame& forwardedFrame(NodeEvalFrame& frame) {
    NodeEvalFrame* current = &frame;
    while ((current->flags & FrameFlag_Forwarding) != 0) {
        const FrameInput* only = nullptr;
        uint32_t resolved = 0;
        for (const FrameInput& input : current->inputs) {
            if (input.kind != FrameInput_Inline && input.kind != FrameInput_Cached) continue;
            ++resolved;
            only = &input;
        }
        if (resolved != 1 || only->kind != FrameInput_Inline || only->frame == nullptr) break;
        current = only->frame;
    }
    return *current;
}

// The hooks that take a handle charge and uncharge it, whichever handle's
// render loop runs.
class CurrentHandleScope {
public:
    CurrentHandleScope(GpuContext& gpu, KorvalithHandle_& handle) : gpu_(gpu), previous_(gpu.currentHandle) {
        gpu.currentHandle = &handle;
    }
    ~CurrentHandleScope() { gpu_.currentHandle = previous_; }
    CurrentHandleScope(const CurrentHandleScope&) = delete;
    CurrentHandleScope& operator=(const CurrentHandleScope&) = delete;

private:
    GpuContext& gpu_;
    KorvalithHandle_* previous_;
};

} // namespace

void beginHandleRelease(KorvalithHandle_& handle) { gpuContextOf(*handle.context).currentHandle = &handle; }
void endHandleRelease(KorvalithHandle_& handle) { gpuContextOf(*handle.context).currentHandle = nullptr; }
void prepareCacheTransfer(KorvalithHandle_&) {}
void releaseBackendHandleState(KorvalithHandle_&) {}

KorvalithErrorCode beginRenderLoop(KorvalithHandle_& handle) {
    gpuContextOf(*handle.context).currentHandle = &handle;
    return KorvalithErrorCode_None;
}

// Byte 0 of the current block suspends the GPU engines.
bool renderDeviceReady(KorvalithHandle_& handle) { return handle.resources.currentResources.suspend != 1; }

void evaluateNode(ComputeJob& job, NodeEvalFrame& frame, uint32_t node) {
    KorvalithHandle_& handle = *job.handle;
    GpuContext& gpu = gpuContextOf(*handle.context);
    CurrentHandleScope scope(gpu, handle);
    NodeParams& params = *frame.params;
    if (isValueProgram(params)) {
        evaluateValueProgram(gpu, frame, handle.graph.nodes[node].valueResult);
        return;
    }
    clampNodeSize(params, maxTextureLog2Size(*gpu.backend.device, 2));
    const GpuTextureDesc desc = resultDescOf(params, frame);
    NodeEvalFrame& rendered = forwardedFrame(frame);
    const GpuRenderFunction render = renderFunctionOf(rendered.params->kind);
    GpuTextureRef* lease = render != nullptr ? render(gpu, rendered, desc) : nullptr;
    NodeState& state = handle.graph.nodes[node];
    if (state.result != nullptr) releaseNodeResult(handle, state);
    state.result = resultOf(lease);
}

void finishPendingWork(KorvalithHandle_& handle) {
    GpuContext& gpu = gpuContextOf(*handle.context);
    if (gpu.deviceReady) waitGpuIdle(*gpu.backend.device);
}

ResultLocation backendResultLocation() { return ResultLocation_Gpu; }

bool encodeOutput(KorvalithHandle_& handle, NodeResult* result, KorvalithTexture_& texture, uint32_t output,
                  uint32_t formatWord, bool*) {
    GpuContext& gpu = gpuContextOf(*handle.context);
    CurrentHandleScope scope(gpu, handle);
    return encodeLeaseOutput(gpu, handle, leaseOf(result), texture, output, formatWord) == KorvalithErrorCode_None;
}

// A mip chain is the texture's own: a result leased from a texture made
// with one level never gains the lower levels a placement samples.
bool resultServesLevels(const NodeResult* result, bool mipChain) {
    const GpuTextureRef* lease = leaseOf(result);
    if (!mipChain || lease == nullptr) return true;
    return (lease->texture->desc.usage & GpuUsage_Mipmapped) != 0;
}

void releaseResultImage(NodeResult* result, KorvalithHandle_& handle) {
    if (result == nullptr) return;
    GpuContext& gpu = gpuContextOf(*handle.context);
    CurrentHandleScope scope(gpu, handle);
    releaseTexture(gpu.textures, leaseOf(result));
}

void trimMemoryPool(KorvalithHandle_& handle, BudgetPool pool) {
    if (pool == BudgetPool_Cpu) {
        trimBlockCache(handle.caches.blockCache, false);
        return;
    }
    GpuContext& gpu = gpuContextOf(*handle.context);
    CurrentHandleScope scope(gpu, handle);
    trimGpuMemory(gpu);
}

BudgetPool resultPool(const NodeResult* result) {
    const GpuTextureRef* lease = leaseOf(result);
    if (lease == nullptr) return BudgetPool_Cpu;
    return budgetPoolOf(lease->texture->desc.usage);
}

bool evictNodeResult(ComputeJob& job, NodeState& state) {
    KorvalithHandle_& handle = *job.handle;
    if (state.result == nullptr || (state.flags & NodeFlag_HostHeld) != 0) return false;
    GpuContext& gpu = gpuContextOf(*handle.context);
    CurrentHandleScope scope(gpu, handle);
    EvictedResult* descriptor = evictImage(gpu, *leaseOf(state.result), nodeIndexOf(handle, state), handle);
    if (descriptor == nullptr) return false;
    state.result = resultOf(descriptor);
    state.flags |= NodeFlag_HostHeld;
    return true;
}

NodeResult* restoreImage(NodeResult* descriptor, uint32_t node, KorvalithHandle_& handle) {
    GpuContext& gpu = gpuContextOf(*handle.context);
    CurrentHandleScope scope(gpu, handle);
    return resultOf(gpu::restoreImage(gpu, *descriptorOf(descriptor), node, handle));
}

void releaseEvictedResult(NodeResult* descriptor, KorvalithHandle_& handle) {
    GpuContext& gpu = gpuContextOf(*handle.context);
    freeGpuRecord(gpu.backend, descriptorOf(descriptor));
}

} // namespace korvalith::engine
