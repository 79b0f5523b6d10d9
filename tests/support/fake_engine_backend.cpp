#include "tests/support/fake_engine_backend.h"

#include "engine/core/backend_hooks.h"
#include "engine/core/compute_job.h"
#include "engine/core/handle.h"
#include "engine/core/image_job.h"
#include "engine/core/image_kernel_fillers.h"
#include "engine/core/node_eval.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

using namespace korvalith::engine;
using korvalith::testing::FakeResult;
using korvalith::testing::fakeBackend;

namespace korvalith::testing {

FakeBackend& fakeBackend() {
    static FakeBackend backend;
    return backend;
}

void resetFakeBackend() { fakeBackend() = FakeBackend{}; }

uint32_t encodedNode(const void* buffer) {
    uint32_t node;
    std::memcpy(&node, buffer, 4);
    return node;
}

} // namespace korvalith::testing

namespace {

KorvalithContext_ fakeContext;
std::atomic<uint64_t> claimWord{0};

struct FakeDescriptor {
    FakeResult* parked;
};

// A result is charged as many bytes as the core reckons its size: 2 to the
// log2 size the node record gives.
uint64_t resultBytesOf(const KorvalithHandle_& handle, uint32_t node) {
    const korvalith::binary::NodeRecordHeader header = handle.mainState.view.nodeRecordHeader(node);
    const uint32_t kind = header.kindByte & korvalith::binary::kNodeKindMask;
    return uint64_t(1) << ((header.sizeLog2 >> 4) + (header.sizeLog2 & 15) + (header.byte2 & 15) +
                           (korvalith::binary::isColorKind(kind) ? 2 : 0));
}

FakeResult* newResult(uint32_t node, uint64_t bytes) {
    ++fakeBackend().liveResults;
    return new FakeResult{node, 1, bytes, {}};
}

} // namespace

namespace korvalith::engine {

bool isEngineContext(const KorvalithContext_* context) { return context == &fakeContext; }
uint32_t enginePlatformId() { return KorvalithEngineID_sse2; }

uint32_t initBackendContext(KorvalithContext_& context) {
    startWorkerPool(context.workers, context.workerCount + 1, workerPoolMalloc, workerPoolFree, &context);
    return 0;
}
void releaseBackendContext(KorvalithContext_& context) { stopWorkerPool(context.workers); }
void fillBackendImageKernels(uint32_t) {}

// Tests of the core's image-job dispatch pass the pool and worker count
// they want as the dispatcher.
void beginJobDispatch(ImageJobQueue&, void* dispatcher, bool, ImageJobDispatch& out) {
    out = *static_cast<const ImageJobDispatch*>(dispatcher);
}

void beginHandleRelease(KorvalithHandle_&) {}
void endHandleRelease(KorvalithHandle_&) {}
void prepareCacheTransfer(KorvalithHandle_&) {}
void releaseBackendHandleState(KorvalithHandle_&) {}
uint32_t beginRenderLoop(KorvalithHandle_&) { return 0; }
uint32_t renderDeviceState(KorvalithHandle_& handle) {
    return handle.currentResources.workerDisabled[0] == 1 ? 0 : 1;
}

uint32_t evaluateNode(ComputeJob& job, NodeEvalFrame& frame, uint32_t node) {
    KorvalithHandle_& handle = *job.handle;
    fakeBackend().evaluated.push_back(node);
    const uint64_t bytes = resultBytesOf(handle, node);
    reserveBudget(handle.budget, BudgetPool_Cpu, bytes);
    FakeResult* result = newResult(node, bytes);
    chargeBudget(handle.budget, BudgetPool_Cpu, bytes);
    for (const FrameInput& input : frame.inputs) {
        if (input.kind == FrameInput_Cached && input.pointer != nullptr)
            result->inputs.push_back(static_cast<FakeResult*>(input.pointer)->node);
        else if (input.kind == FrameInput_Inline)
            result->inputs.push_back(1000 + static_cast<NodeEvalFrame*>(input.pointer)->node);
    }
    NodeState& state = handle.nodes[node];
    if (binary::kindPair(frame.params->kind) == binary::FilterKind_UniformColor)
        std::memcpy(state.valueResult, frame.params->uniformColor.color, 16);
    if (frame.parent != nullptr) frame.result = result;
    else state.result = result;
    return 0;
}

void finishPendingWork(KorvalithHandle_&) { fakeBackend().events.push_back("finish"); }

uint32_t nodeResultLocation(KorvalithHandle_& handle, uint32_t node) {
    const NodeState& state = handle.nodes[node];
    if (state.flags & NodeFlag_HostHeld) return ResultLocation_HostHeld;
    return state.result != nullptr ? ResultLocation_Cpu : ResultLocation_None;
}

uint32_t encodeOutput(KorvalithHandle_& handle, void* result, KorvalithTexture_& texture, uint32_t output,
                      uint32_t formatWord, bool* takeOver) {
    if (result == nullptr) return 1;
    if (fakeBackend().failOutputs.count(output) != 0) return 7;
    void* buffer = hostMalloc(*handle.context, 16, 16);
    const uint32_t node = static_cast<FakeResult*>(result)->node;
    std::memcpy(buffer, &node, 4);
    texture.buffer = buffer;
    texture.width = 16;
    texture.height = 16;
    texture.pixelFormat = static_cast<uint8_t>(formatWord >> 4);
    texture.channelOrder = KorvalithChannelOrder_RGBA;
    texture.mipCount = 1;
    if (takeOver != nullptr && fakeBackend().takeOver) {
        *takeOver = true;
        releaseResultImage(result, handle); // the encoder keeps nothing in this fake
    }
    return 0;
}

void releaseResultImage(void* result, KorvalithHandle_& handle) {
    auto* fake = static_cast<FakeResult*>(result);
    if (--fake->references == 0) {
        --fakeBackend().liveResults;
        releaseBudget(handle.budget, BudgetPool_Cpu, fake->bytes);
        delete fake;
    }
}

void setBudgetLimits(MemoryBudget& budget, const KorvalithHardResources_& resources) {
    setBudgetLimitsFrom(budget, resources.cpuBudget, resources.gpuBudget, kUnlimitedBudget);
}
void applyMemoryBudgets(MemoryBudget& budget, const KorvalithHardResources_& resources) {
    setBudgetLimits(budget, resources);
    fakeBackend().events.push_back("budgets " + std::to_string(resources.cpuBudget));
    applyMemoryBudgetsSimple(budget);
}
void reserveBudget(MemoryBudget& budget, uint32_t pool, uint64_t bytes) { reserveBudgetSimple(budget, pool, bytes); }
void trimMemoryPool(KorvalithHandle_& handle, uint32_t pool) {
    if (pool == BudgetPool_Cpu) trimBlockCache(handle.blockCache, false);
}
uint32_t resultPool(void*) { return BudgetPool_Cpu; }

uint32_t evictNodeResult(ComputeJob& job, NodeState& state) {
    if (!fakeBackend().acceptEviction) return 0;
    KorvalithHandle_& handle = *job.handle;
    const uint32_t node = nodeIndexOf(handle, state);
    auto* result = static_cast<FakeResult*>(state.result);
    cacheEvict(*handle.context, &handle, KorvalithCacheOp_Store, node, nullptr, result->bytes);
    // The pixels now live in the host's cache only.
    releaseBudget(handle.budget, BudgetPool_Cpu, result->bytes);
    state.result = new FakeDescriptor{result};
    state.flags |= NodeFlag_HostHeld;
    return 1;
}

void* restoreImage(void* descriptor, uint32_t node, KorvalithHandle_& handle) {
    auto* parked = static_cast<FakeDescriptor*>(descriptor);
    cacheEvict(*handle.context, &handle, KorvalithCacheOp_Fetch | KorvalithCacheOp_Remove, node, nullptr,
               parked->parked->bytes);
    FakeResult* result = parked->parked;
    delete parked;
    // As the CPU backend does: room for the pixels is reserved first.
    reserveBudget(handle.budget, BudgetPool_Cpu, result->bytes);
    chargeBudget(handle.budget, BudgetPool_Cpu, result->bytes);
    return result;
}

void releaseEvictedResult(void* descriptor, KorvalithHandle_&) {
    auto* parked = static_cast<FakeDescriptor*>(descriptor);
    --fakeBackend().liveResults;
    delete parked->parked;
    delete parked;
}

} // namespace korvalith::engine

extern "C" {

KORVALITH_EXPORT void korvalithGetCurrentVersionImpl(KorvalithVersion* out, uint32_t interfaceVersion) {
    fillVersionRecord(out, interfaceVersion, KorvalithEngineID_sse2, KorvalithEngineID_sse2, "Fake");
}

KORVALITH_EXPORT KorvalithErrorCode korvalithContextInitImpl(KorvalithContext_** out, KorvalithDevice_*,
                                                             uint32_t interfaceVersion, uint32_t reserved) {
    if (KorvalithErrorCode code = checkContextCreateArguments(out, interfaceVersion, reserved)) return code;
    if (claimWord.exchange(1) != 0) return KorvalithErrorCode_ContextExists;
    initContext(fakeContext);
    fakeContext.apiVersion = interfaceVersion;
    *out = &fakeContext;
    return KorvalithErrorCode_None;
}

KORVALITH_EXPORT KorvalithErrorCode korvalithContextRelease(KorvalithContext_* context) {
    if (context != &fakeContext) return KorvalithErrorCode_InvalidContext;
    releaseContext(fakeContext);
    claimWord.store(0);
    return KorvalithErrorCode_None;
}

KORVALITH_EXPORT KorvalithErrorCode korvalithContextRestoreStates(KorvalithContext_* context) {
    return context == &fakeContext ? KorvalithErrorCode_None : KorvalithErrorCode_InvalidContext;
}

KORVALITH_EXPORT void* korvalithContextGetOpaqueGraphicsDevice(KorvalithContext_*) { return nullptr; }

} // extern "C"
