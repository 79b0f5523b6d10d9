// A render handle: one engine binary made ready for rendering on a context.
// The handle record and all its tables live in one allocation made at
// creation; the binary itself is not copied and must outlive the handle.
#pragma once

#include "engine/core/block_cache.h"
#include "engine/core/command_queue.h"
#include "engine/core/context.h"
#include "engine/core/text/font_cache.h"
#include "engine/core/memory_budget.h"
#include "engine/core/native_code.h"
#include "engine/core/node_params.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <pthread.h>

namespace korvalith::engine {

struct ComputeJob;
struct NodeResult; // backend_hooks.h

enum NodeFlag : uint8_t {
    NodeFlag_Busy = 0x20,     // being evaluated, or its result is lent to a consumer
    NodeFlag_HostHeld = 0x40, // the result was handed to the host cache
};

constexpr uint32_t kNoDynamicSlot = 0xFFFFFFFF;
constexpr uint16_t kNoEvictionGroup = 0x7FFF;
constexpr uint16_t kEvictionMark = 0x8000;

struct NodeState {
    // The cached result, or while the host cache holds it the backend's
    // descriptor of it; null when none.
    NodeResult* result;
    uint32_t valueResult[kMaxProgramValueWords]; // words of a value node
    const uint32_t* dependents;                  // consumers, descending node order
    const uint32_t* inputs;                      // static inputs, from the binary's node input table
    uint32_t dependentCount;
    uint16_t inputCount;
    uint8_t flags; // NodeFlag
    uint8_t inline_;
    uint32_t dynamicSlot; // index among nodes whose parameters are computed, or kNoDynamicSlot
    uint64_t cost;        // accumulated work units of the result
    uint16_t log2Size;    // log2 of the result's size in bytes
    uint16_t evictionWord; // bits 0-14 eviction group, bit 15 mark of the current output
    uint32_t visitEpoch;   // the graph walk that last visited the node
};

struct OutputSlot {
    KorvalithTexture_ texture;
    uint32_t value[4];
    uint8_t state; // 0 not computed, 1 computed, 2 taken by the host, 3 encoding failed
};

enum OutputState : uint8_t {
    OutputState_NotComputed = 0,
    OutputState_Computed = 1,
    OutputState_Taken = 2,
    OutputState_Failed = 3, // the last encoding of the output failed
};

// Internal bits of the handle state word.
enum HandleStateBit : uint32_t {
    HandleState_Running = 0x1,
    HandleState_OwnThread = 0x2,
    HandleState_Suspended = 0x4,
    HandleState_KeepAlive = 0x8,
    HandleState_IdleWaiting = 0x10,
    HandleState_Evicting = 0x20,
};

enum WaiterKind : uint32_t {
    Waiter_None = 0,
    Waiter_SwitchHard = 1,
    Waiter_SwitchHardDelayed = 2,
    Waiter_Stop = 3,
};

} // namespace korvalith::engine

namespace korvalith::engine {

// The binary made ready to evaluate: the node states, the native states
// and value blocks generated code runs against, and the walks over nodes.
struct HandleGraph {
    NodeState* nodes = nullptr;
    uint64_t nodeCount = 0;
    uint64_t dynamicNodeCount = 0;
    NativeStateBlock mainState;    // current values of all inputs
    NativeStateBlock prePassState; // the forwarding pre-pass of new jobs
    NativeStateBlock* workerStates = nullptr; // one per worker, made on first use
    void* workerStatesAllocation = nullptr;
    uint32_t* mainValueBlock = nullptr;
    uint32_t* prePassValueBlock = nullptr;
    uint64_t* inputUserValues = nullptr; // user value of the last applied push of each input
    ExecutableCodePages code;
    uint8_t maxWidthLog2 = 15; // the largest node size, taken into the states by the loop
    uint8_t maxHeightLog2 = 15;
    // Explicit stack of the graph walks (room for every input-list entry and
    // node), so long chains cannot exhaust the thread's stack.
    uint32_t* traversalStack = nullptr;
    uint32_t traversalEpoch = 0; // a node is visited by the current walk when its visitEpoch equals this
};

// The output slots the host reads.
struct HandleOutputs {
    OutputSlot* slots = nullptr;
    uint64_t count = 0;
    std::mutex mutex; // guards the slots; lock order at KorvalithContext_
};

// The render loop's control: its state word, command queue, thread, jobs
// and the waiter of a synchronous command.
struct LoopControl {
    // Written under the handle mutex, except the evicting bit, which the
    // loop sets and clears while the host may change other bits: every
    // change is one atomic read-modify-write.
    std::atomic<uint32_t> stateWord = 0;
    CommandQueue commands; // holds the handle mutex
    ComputeJob* jobs = nullptr;
    pthread_t renderThread{};
    bool threadStarted = false;
    std::condition_variable doneCondition;
    uint32_t waiterKind = Waiter_None;
    std::condition_variable workCondition;
    // A stop carried out in the current pass: the loop ends when the pass
    // has decided, and a synchronous stop's caller is released then.
    bool stopPending = false;
    bool stopWaited = false;
    std::atomic<uint64_t> syncLabel = 0; // written by the loop, read by the host without a lock
    uint8_t deviceCheck = 1;
    bool prePassSynced = false; // the pre-pass block was synchronised in this run
};

// The resource blocks: the one in force, the first, and a delayed switch.
struct ResourceSwitch {
    KorvalithHardResources_ initialResources{};
    KorvalithHardResources_ currentResources{};
    KorvalithHardResources_ pendingResources{};
    float delaySeconds = 0; // delayed resource switch; 0 = none
    uint64_t delayStartMicroseconds = 0;
    uint8_t delayedSync = 0;
    bool budgetNoticeHeld = false; // a switch applies new budgets: no BudgetExceeded
};

// What the handle keeps of results and their memory: the budget the result
// cache is held to, its eviction scratch, the pixel blocks and the fonts.
struct HandleCaches {
    MemoryBudget budget;
    NodeState** evictionScratch = nullptr;
    BlockCache blockCache;
    FontCache fontCache;
};

} // namespace korvalith::engine

struct KorvalithHandle_ {
    void* userData = nullptr; // first word: the host's user pointer
    KorvalithContext_* context = nullptr;
    void* allocation = nullptr;
    korvalith::engine::HandleGraph graph;
    korvalith::engine::HandleOutputs outputs;
    korvalith::engine::LoopControl loop;
    korvalith::engine::ResourceSwitch resources;
    korvalith::engine::HandleCaches caches;
    korvalith::engine::BackendHandleState* backendState = nullptr; // made and freed by the backend
    KorvalithHandle_* nextHandle = nullptr; // the context's list, under its handleListMutex
    KorvalithHandle_** prevLink = nullptr;
};

namespace korvalith::engine {

inline uint32_t nodeIndexOf(const KorvalithHandle_& handle, const NodeState& state) {
    return static_cast<uint32_t>(&state - handle.graph.nodes);
}

// Depth first from `start` on the handle's traversal stack, without
// recursion: visit(node, push) runs for every node taken off the stack and
// pushes the nodes to go on to. The stack holds one entry per node input
// plus one, so a node may push its edges only the first time it is visited.
template <typename Visit> void walkNodes(KorvalithHandle_& handle, uint32_t start, Visit&& visit) {
    uint32_t* stack = handle.graph.traversalStack;
    uint64_t depth = 0;
    stack[depth++] = start;
    const auto push = [&](uint32_t node) { stack[depth++] = node; };
    while (depth > 0) visit(stack[--depth], push);
}

// Drops a node's result: a host-held one is removed from the host cache
// (CacheEvict operation 4) and its descriptor freed; a cached one is given
// back to the backend. The result becomes null.
void releaseNodeResult(KorvalithHandle_& handle, NodeState& state);
// Takes a host-held result back (CacheEvict operation 6).
void restoreNodeResult(KorvalithHandle_& handle, uint32_t node);
// Releases the node's result and those of everything that depends on it.
void invalidateFrom(KorvalithHandle_& handle, uint32_t node);
void releaseAllNodeResults(KorvalithHandle_& handle);
// Copies the main value block over the pre-pass value block.
void syncPushValues(KorvalithHandle_& handle);
// One NativeStateBlock per worker, made on first use (null when it cannot
// be allocated).
NativeStateBlock* acquireNativeStates(KorvalithHandle_& handle);
// Worker slots below the worker count whose byte in the current resource
// block is not 1; at least 1.
uint32_t enabledWorkerCount(const KorvalithHandle_& handle);

// The input record of an input index (checked by the caller).
binary::BinaryInputRecord inputRecordOf(const KorvalithHandle_& handle, uint64_t input);
// The image input whose value slot is `slot`; the input count when none is.
uint32_t imageInputOf(const KorvalithHandle_& handle, uint64_t slot);

// A font pushed as an input value, its bytes' hash given, added to the
// handle's font cache (or found there); the caller holds the handle mutex.
// Null when it does not set up or the handle holds as many pushed fonts as
// it takes.
const FontCacheEntry* pushFontLocked(KorvalithHandle_& handle, const uint8_t* bytes, uint32_t length, uint32_t hash,
                                     uint32_t face);
// The face a text node names, under the handle mutex: a font of the binary
// by its bytes (set up on first use), or a pushed font by its key when
// bytes is null. Null when there is no valid face.
const FontCacheEntry* lookupFont(KorvalithHandle_& handle, const uint8_t* bytes, uint32_t length, uint32_t key,
                                 uint32_t face);

// True on the thread that runs the handle's render loop (inside its
// callbacks, for instance).
bool runsRenderLoopOf(const KorvalithHandle_& handle);

// MurmurHash3 x86_32 of the bytes with the given seed.
uint32_t murmurHash3(const void* bytes, uint64_t length, uint32_t seed);

// The engine side of the exported handle functions (api/handle_api.cpp):
// korvalithHandleInit, ...Release, ...GetDesc, ...GetOutputDesc,
// ...GetInputDesc, ...GetInputImageDesc, ...SetUserData, ...GetUserData,
// ...GetParentContext and ...SetMaxNodeSize.
KorvalithErrorCode handleInit(KorvalithHandle_** out, KorvalithContext_* context, const void* binary, uint64_t size,
                              const KorvalithHardResources_* resources);
KorvalithErrorCode handleRelease(KorvalithHandle_* handle);
KorvalithErrorCode handleGetDesc(KorvalithHandle_* handle, KorvalithHandleDesc* out);
KorvalithErrorCode handleGetOutputDesc(KorvalithHandle_* handle, uint32_t output, KorvalithOutputDesc* out);
KorvalithErrorCode handleGetInputDesc(KorvalithHandle_* handle, uint32_t input, KorvalithInputDesc* out);
KorvalithErrorCode handleGetInputImageDesc(KorvalithHandle_* handle, uint32_t input, KorvalithInputImageDesc* out);
KorvalithErrorCode handleSetUserData(KorvalithHandle_* handle, void* userData);
KorvalithErrorCode handleGetUserData(KorvalithHandle_* handle, void** out);
KorvalithContext_* handleGetParentContext(KorvalithHandle_* handle);
KorvalithErrorCode handleSetMaxNodeSize(KorvalithHandle_* handle, uint32_t log2Width, uint32_t log2Height);

} // namespace korvalith::engine
