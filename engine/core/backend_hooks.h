// The interface between the engine core and the one backend linked into an
// engine library: operations every backend supplies exactly once, at link
// time, for the core to call. The CPU engine implements them over
// system-memory images, the GPU engines over device textures. Every hook
// runs on the render loop's thread of the handle concerned (context hooks on
// the host's thread); some run with the handle mutex held and must not call
// back into the handle's exported functions.
//
// Results cross the interface typed: a node's result is a NodeResult the
// core stores and hands back but never looks into; outcomes are enums,
// booleans or KorvalithErrorCode.
#pragma once

#include "engine/core/memory_budget.h"
#include "korvalith/engine_api.h"

#include <cstdint>

struct KorvalithContext_;
struct KorvalithHandle_;

namespace korvalith::engine {

struct ComputeJob;
struct ImageJobDispatch;
struct ImageJobQueue;
struct NodeEvalFrame;
struct NodeState;

// A node's result as the backend keeps it (a CPU engine image, a GPU
// texture), or while the host cache holds it the backend's descriptor of
// it. Defined by no one: each backend converts its own records to and from
// it in one place.
struct NodeResult;

// Who submits image jobs: the handle whose jobs they are (the CPU engine),
// or only the context whose pool runs them (the GPU engines' JPEG decoding).
struct JobDispatcher {
    KorvalithContext_* context;
    KorvalithHandle_* handle;
};

// --- Context and device ----------------------------------------------------

// Sets up the backend's part of a freshly cleared context and starts its
// worker pool with worker count + 1 records.
KorvalithErrorCode initBackendContext(KorvalithContext_& context);
// Frees the backend's part and stops the worker pool.
void releaseBackendContext(KorvalithContext_& context);
// The platform id an engine binary must carry (KorvalithEngineIDEnum).
uint32_t enginePlatformId();
// True when the pointer is one of this engine's context objects.
bool isEngineContext(const KorvalithContext_* context);

// The engine side of the context functions every engine exports
// (api/context_api.cpp): korvalithGetCurrentVersionImpl,
// korvalithContextInitImpl, korvalithContextRelease,
// korvalithContextRestoreStates and korvalithContextGetOpaqueGraphicsDevice.
void getCurrentVersionImpl(KorvalithVersion* out, uint32_t interfaceVersion);
KorvalithErrorCode contextInitImpl(KorvalithContext_** out, KorvalithDevice_* platform, uint32_t interfaceVersion,
                                   uint32_t reserved);
KorvalithErrorCode contextRelease(KorvalithContext_* context);
KorvalithErrorCode contextRestoreStates(KorvalithContext_* context);
void* contextGetOpaqueGraphicsDevice(KorvalithContext_* context);

// --- Handle lifecycle ------------------------------------------------------

// First step of a handle's release: the CPU engine discards the handle's
// pending image jobs and its pattern workers; the GPU engines make the
// handle current so that what is freed is uncharged from it.
void beginHandleRelease(KorvalithHandle_& handle);
// Last step before the handle's memory is freed (GPU: clear the current handle).
void endHandleRelease(KorvalithHandle_& handle);
// First step of a cache transfer, on the source handle (CPU: finish its
// image jobs and free its pattern workers).
void prepareCacheTransfer(KorvalithHandle_& source);
// Frees what the backend keeps for a handle between nodes and can make
// again (CPU: the pattern workers); called when an eviction has released
// every result.
void releaseBackendHandleState(KorvalithHandle_& handle);

// --- Render loop -----------------------------------------------------------

// At the start of every render-loop run (GPU: tell the GPU layer whose
// budget to charge); anything but None ends the start with that code.
KorvalithErrorCode beginRenderLoop(KorvalithHandle_& handle);
// False when the engine may not render now (its resource block suspends it).
bool renderDeviceReady(KorvalithHandle_& handle);

// --- Node evaluation -------------------------------------------------------

// Evaluates one frame's node: for a root frame the result goes into the
// node state, for an inline (child) frame into the frame's result (the GPU
// layer stores every result in the node state); value nodes leave their
// words in the node state's value result. Inputs are only read.
void evaluateNode(ComputeJob& job, NodeEvalFrame& frame, uint32_t node);
// All work queued for the device or the workers is finished.
void finishPendingWork(KorvalithHandle_& handle);

enum ResultLocation : uint32_t {
    ResultLocation_None = 0,
    ResultLocation_Cpu = 1,
    ResultLocation_Gpu = 2,
    ResultLocation_HostHeld = 16,
};
// Where this backend keeps a live result: ResultLocation_Cpu or _Gpu.
ResultLocation backendResultLocation();

// Encodes an image output from a node result into the host's format; true
// when the texture describes the pixels (freed by the host through the
// context), false when nothing was produced (a null result among others).
// takeOver, when given, is set when the encoder kept the result itself.
bool encodeOutput(KorvalithHandle_& handle, NodeResult* result, KorvalithTexture_& texture, uint32_t output,
                  uint32_t formatWord, bool* takeOver);
// Gives one reference of a cached or inline result back.
void releaseResultImage(NodeResult* result, KorvalithHandle_& handle);
// True when a result can stand for a node whose record asks for a mip
// chain (mipChain) or for one level. A cache transfer carries a result
// over only when it serves the destination's record: the same node of a
// re-linked graph may now feed image placement, and a result made with one
// level would then be sampled at levels it does not have.
bool resultServesLevels(const NodeResult* result, bool mipChain);

// --- Memory budget and result cache ----------------------------------------

// The backend's budget policy: what makes room before `bytes` of `pool` are
// charged, and what a new resource block's limits make the handle give up.
void reserveBudget(MemoryBudget& budget, BudgetPool pool, uint64_t bytes);
void enforceBudgets(MemoryBudget& budget);
void trimMemoryPool(KorvalithHandle_& handle, BudgetPool pool);
BudgetPool resultPool(const NodeResult* result);
// True when the result was handed to the host cache (the node state then
// holds a descriptor and the host-held flag).
bool evictNodeResult(ComputeJob& job, NodeState& state);
// The result of a descriptor taken back from the host cache; null when it
// could not be had (the host then dropped its copy).
NodeResult* restoreImage(NodeResult* descriptor, uint32_t node, KorvalithHandle_& handle);
void releaseEvictedResult(NodeResult* descriptor, KorvalithHandle_& handle);

// --- Image jobs ------------------------------------------------------------

// First step of every dispatchImageJobs: fills out with the pool and worker
// count to use. The CPU engine also lists the chain's head for reaping on
// the dispatcher's handle and, when the chain runs, gives its last output
// its pixels: the output of a chain that does not run (an input has no
// pixels) stays without, so that no consumer reads bytes nobody wrote. The
// GPU engines only name the context's pool.
void beginJobDispatch(ImageJobQueue& queue, const JobDispatcher& dispatcher, bool chainRuns, ImageJobDispatch& out);

// --- What the core makes of the hooks --------------------------------------

// ResultLocation_HostHeld, None, or where the backend keeps it.
ResultLocation nodeResultLocation(const KorvalithHandle_& handle, uint32_t node);
// Limits from a resource block: 0 means unlimited in either pool.
void setBudgetLimits(MemoryBudget& budget, const KorvalithHardResources_& resources);
// New limits from the resource block, then the backend's policy.
void applyMemoryBudgets(MemoryBudget& budget, const KorvalithHardResources_& resources);

} // namespace korvalith::engine
