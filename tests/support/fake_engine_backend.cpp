/*
 * Gives the engine core a backend whose results hold no pixels, only the node that made them, the
 * inputs read and the bytes charged. Evaluation reserves and charges budget and stores a result;
 * encoding writes the result's node index into a host buffer; release returns the charge. Eviction
 * swaps a result for a descriptor and gives its charge back, and restoring reverses that with the
 * same result object. The switches and records that tests use sit in one shared FakeBackend, and a
 * single static context is claimed by an atomic word.
 */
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

// Also sets liveResults to 0 and jobDispatch to null. Reset only when no results are alive, or
// their later release takes the count below zero.
void resetFakeBackend() { fakeBackend() = FakeBackend{}; }

uint32_t encodedNode(const void* buffer) {
    uint32_t node;
    std::memcpy(&node, buffer, 4);
    return node;
}

} // namespace korvalith::testing

namespace {

KorvalithContext_ fakeContext;
// 0 while the context is free, 1 while it is claimed.
std::atomic<uint64_t> claimWord{0};

// Takes the result's place in the node state while the host holds it. The casts below cannot tell
// the two records apart; evictNodeResult sets NodeFlag_HostHeld when it makes the swap.
struct FakeDescriptor {
    FakeResult* parked;
};

// The fake's results and descriptors stand for the core's NodeResult.
FakeResult* fakeOf(NodeResult* result) { return reinterpret_cast<FakeResult*>(result); }
FakeDescriptor* descriptorOf(NodeResult* result) { return reinterpret_cast<FakeDescriptor*>(result); }
template <typename Record>
NodeResult* resultOf(Record* record) {
    return reinterpret_cast<NodeResult*>(record);
}

// A result is charged as many bytes as the core reckons its size: 2 to the
// log2 size the node record gives.
uint64_t resultBytesOf(const KorvalithHandle_& handle, uint32_t node) {
    const korvalith::binary::NodeRecordHeader header = handle.graph.mainState.view.nodeRecordHeader(node);
    const uint32_t kind = header.kindByte & korvalith::binary::kNodeKindMask;
    // The exponent adds both halves of sizeLog2, the low half of byte2 and 2 for color kinds. With
    // sizeLog2 0x44, a low half of 0 in byte2 and a color kind it is 4 + 4 + 0 + 2 = 10, which
    // gives 1024 bytes.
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

KorvalithErrorCode initBackendContext(KorvalithContext_& context) {
    startWorkerPool(context.workers, context.workerCount + 1, workerPoolMalloc, workerPoolFree, &context);
    return KorvalithErrorCode_None;
}
void releaseBackendContext(KorvalithContext_& context) { stopWorkerPool(context.workers); }
void fillBackendImageKernels(uint32_t) {}

// Tests of the core's image-job dispatch name the pool and worker count
// they want.
void beginJobDispatch(ImageJobQueue&, const JobDispatcher&, bool, ImageJobDispatch& out) {
    // The test must have set jobDispatch before the core dispatches an image job, since the
    // pointer is followed without a check.
    out = *fakeBackend().jobDispatch;
}

void beginHandleRelease(KorvalithHandle_&) {}
void endHandleRelease(KorvalithHandle_&) {}
void prepareCacheTransfer(KorvalithHandle_&) {}
void releaseBackendHandleState(KorvalithHandle_&) {}
KorvalithErrorCode beginRenderLoop(KorvalithHandle_&) { return KorvalithErrorCode_None; }
// Only the value 1 in the first entry makes the device not ready.
bool renderDeviceReady(KorvalithHandle_& handle) { return handle.resources.currentResources.workerDisabled[0] != 1; }

void evaluateNode(ComputeJob& job, NodeEvalFrame& frame, uint32_t node) {
    KorvalithHandle_& handle = *job.handle;
    fakeBackend().evaluated.push_back(node);
    const uint64_t bytes = resultBytesOf(handle, node);
    // Room is reserved before the result exists and the charge follows its creation. The same byte
    // count is kept in the result, so that a later release returns exactly what was charged.
    reserveBudget(handle.caches.budget, BudgetPool_Cpu, bytes);
    FakeResult* result = newResult(node, bytes);
    chargeBudget(handle.caches.budget, BudgetPool_Cpu, bytes);
    // Node 7 is recorded as 7 when read from a cached result and as 1007 when evaluated inline. A
    // cached input without a result leaves no entry, so positions in the list need not match input
    // slots.
    for (const FrameInput& input : frame.inputs) {
        if (input.kind == FrameInput_Cached && input.result != nullptr)
            result->inputs.push_back(fakeOf(input.result)->node);
        else if (input.kind == FrameInput_Inline)
            result->inputs.push_back(1000 + input.frame->node);
    }
    NodeState& state = handle.graph.nodes[node];
    if (binary::kindPair(frame.params->kind) == binary::FilterKind_UniformColor)
        std::memcpy(state.valueResult, frame.params->uniformColor.color, 16);
    // A node evaluated inside another one hands its result to its own frame; a top-level node
    // stores it in the graph's node state.
    if (frame.parent != nullptr) frame.result = resultOf(result);
    else state.result = resultOf(result);
}

void finishPendingWork(KorvalithHandle_&) { fakeBackend().events.push_back("finish"); }

ResultLocation backendResultLocation() { return ResultLocation_Cpu; }
// The fake's results have no levels to lack.
bool resultServesLevels(const NodeResult*, bool) { return true; }

bool encodeOutput(KorvalithHandle_& handle, NodeResult* result, KorvalithTexture_& texture, uint32_t output,
                  uint32_t formatWord, bool* takeOver) {
    // Both refusals come before the allocation, so a failed output leaves no buffer behind.
    if (result == nullptr) return false;
    if (fakeBackend().failOutputs.count(output) != 0) return false;
    void* buffer = hostMalloc(*handle.context, 16, 16);
    const uint32_t node = fakeOf(result)->node;
    std::memcpy(buffer, &node, 4);
    texture.buffer = buffer;
    texture.width = 16;
    texture.height = 16;
    // Keeps bits 4 to 11 of the format word: 0x1234 gives 0x23.
    texture.pixelFormat = static_cast<uint8_t>(formatWord >> 4);
    texture.channelOrder = KorvalithChannelOrder_RGBA;
    texture.mipCount = 1;
    // A null takeOver means the caller does not allow it. When the result is taken over, one
    // reference is dropped here, which may delete it, so its node was read earlier.
    if (takeOver != nullptr && fakeBackend().takeOver) {
        *takeOver = true;
        releaseResultImage(result, handle); // the encoder keeps nothing in this fake
    }
    return true;
}

void releaseResultImage(NodeResult* result, KorvalithHandle_& handle) {
    FakeResult* fake = fakeOf(result);
    if (--fake->references == 0) {
        --fakeBackend().liveResults;
        releaseBudget(handle.caches.budget, BudgetPool_Cpu, fake->bytes);
        delete fake;
    }
}

void enforceBudgets(MemoryBudget& budget) {
    // Logged before the limits are enforced, so events caused by the enforcement come after this
    // entry. A limit of 65536 reads "budgets 65536".
    fakeBackend().events.push_back("budgets " + std::to_string(budget.limit[BudgetPool_Cpu]));
    enforceLimits(budget);
}
void reserveBudget(MemoryBudget& budget, BudgetPool pool, uint64_t bytes) { reserveWithinLimit(budget, pool, bytes); }
void trimMemoryPool(KorvalithHandle_& handle, BudgetPool pool) {
    if (pool == BudgetPool_Cpu) trimBlockCache(handle.caches.blockCache, false);
}
BudgetPool resultPool(const NodeResult*) { return BudgetPool_Cpu; }

// A refusal leaves the state and the budget untouched. On success the FakeResult itself survives
// inside the descriptor, with its references, and still counts in liveResults.
bool evictNodeResult(ComputeJob& job, NodeState& state) {
    if (!fakeBackend().acceptEviction) return false;
    KorvalithHandle_& handle = *job.handle;
    const uint32_t node = nodeIndexOf(handle, state);
    FakeResult* result = fakeOf(state.result);
    cacheEvict(*handle.context, &handle, KorvalithCacheOp_Store, node, nullptr, result->bytes);
    // The pixels now live in the host's cache only.
    releaseBudget(handle.caches.budget, BudgetPool_Cpu, result->bytes);
    state.result = resultOf(new FakeDescriptor{result});
    state.flags |= NodeFlag_HostHeld;
    return true;
}

// Hands back the very object that was evicted and deletes the descriptor, so the caller must
// replace its pointer with the returned one. The flag set on eviction is not cleared here.
NodeResult* restoreImage(NodeResult* descriptor, uint32_t node, KorvalithHandle_& handle) {
    FakeDescriptor* parked = descriptorOf(descriptor);
    cacheEvict(*handle.context, &handle, KorvalithCacheOp_Fetch | KorvalithCacheOp_Remove, node, nullptr,
               parked->parked->bytes);
    FakeResult* result = parked->parked;
    delete parked;
    // As the CPU backend does: room for the pixels is reserved first.
    reserveBudget(handle.caches.budget, BudgetPool_Cpu, result->bytes);
    chargeBudget(handle.caches.budget, BudgetPool_Cpu, result->bytes);
    return resultOf(result);
}

// Returns nothing to the budget, because evictNodeResult already did. The result is deleted
// whatever its reference count.
void releaseEvictedResult(NodeResult* descriptor, KorvalithHandle_&) {
    FakeDescriptor* parked = descriptorOf(descriptor);
    --fakeBackend().liveResults;
    delete parked->parked;
    delete parked;
}

void getCurrentVersionImpl(KorvalithVersion* out, uint32_t interfaceVersion) {
    fillVersionRecord(out, interfaceVersion, KorvalithEngineID_sse2, KorvalithEngineID_sse2, "Fake");
}

KorvalithErrorCode contextInitImpl(KorvalithContext_** out, KorvalithDevice_*, uint32_t interfaceVersion,
                                   uint32_t reserved) {
    // Arguments are checked before the claim, so a rejected call does not leave the context
    // claimed.
    if (KorvalithErrorCode code = checkContextCreateArguments(out, interfaceVersion, reserved)) return code;
    // The exchange tests and claims in one step: of two simultaneous calls, one reads 0 and goes
    // on while the other reads 1 and is refused.
    if (claimWord.exchange(1) != 0) return KorvalithErrorCode_ContextExists;
    initContext(fakeContext);
    fakeContext.apiVersion = interfaceVersion;
    *out = &fakeContext;
    return KorvalithErrorCode_None;
}

KorvalithErrorCode contextRelease(KorvalithContext_* context) {
    if (context != &fakeContext) return KorvalithErrorCode_InvalidContext;
    releaseContext(fakeContext);
    // The claim is given up last, so a new init cannot start on the context while it is still
    // being torn down.
    claimWord.store(0);
    return KorvalithErrorCode_None;
}

KorvalithErrorCode contextRestoreStates(KorvalithContext_* context) {
    return context == &fakeContext ? KorvalithErrorCode_None : KorvalithErrorCode_InvalidContext;
}

void* contextGetOpaqueGraphicsDevice(KorvalithContext_*) { return nullptr; }

} // namespace korvalith::engine
