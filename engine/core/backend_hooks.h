// Operations every engine library supplies exactly once, at link time, for
// the core to call. The CPU engine implements them over system-memory
// images, the GPU engines over device textures. Every hook runs on the
// render loop's thread of the handle concerned (context hooks on the host's
// thread); some run with the handle mutex held and must not call back into
// the handle's exported functions.
#pragma once

#include "korvalith/engine_api.h"

#include <cstdint>

struct KorvalithContext_;
struct KorvalithHandle_;

namespace korvalith::engine {

struct ComputeJob;
struct ImageJobDispatch;
struct ImageJobQueue;
struct MemoryBudget;
struct NodeEvalFrame;
struct NodeState;

// --- Context and device ----------------------------------------------------

// Sets up the backend's part of a freshly cleared context and starts its
// worker pool with worker count + 1 records; 0 on success.
uint32_t initBackendContext(KorvalithContext_& context);
// Frees the backend's part and stops the worker pool.
void releaseBackendContext(KorvalithContext_& context);
// 18 Vulkan, 19 CPU, 12 OpenGL: the platform id an engine binary must carry.
uint32_t enginePlatformId();
// True when the pointer is one of this engine's context objects.
bool isEngineContext(const KorvalithContext_* context);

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
// budget to charge); a non-zero result ends the start with that code.
uint32_t beginRenderLoop(KorvalithHandle_& handle);
// 0 when the engine may not render now (resource block suspends it).
uint32_t renderDeviceState(KorvalithHandle_& handle);

// --- Node evaluation -------------------------------------------------------

// Evaluates one frame's node: for a root frame the result goes into the
// node state, for an inline (child) frame into the frame's result (the GPU
// layer stores every result in the node state); value nodes leave their
// words in the node state's value result. Inputs are only read.
uint32_t evaluateNode(ComputeJob& job, NodeEvalFrame& frame, uint32_t node);
// All work queued for the device or the workers is finished.
void finishPendingWork(KorvalithHandle_& handle);

enum ResultLocation : uint32_t {
    ResultLocation_None = 0,
    ResultLocation_Cpu = 1,
    ResultLocation_Gpu = 2,
    ResultLocation_HostHeld = 16,
};
uint32_t nodeResultLocation(KorvalithHandle_& handle, uint32_t node);

// Encodes an image output from a node result into the host's format; on 0
// the texture describes the pixels (freed by the host through the context).
// takeOver, when given, is set when the encoder kept the result itself.
// Non-zero: nothing was produced (1 for a null result).
uint32_t encodeOutput(KorvalithHandle_& handle, void* result, KorvalithTexture_& texture, uint32_t output,
                      uint32_t formatWord, bool* takeOver);
// Gives one reference of a cached or inline result back.
void releaseResultImage(void* result, KorvalithHandle_& handle);

// --- Memory budget and result cache ----------------------------------------

void setBudgetLimits(MemoryBudget& budget, const KorvalithHardResources_& resources);
void applyMemoryBudgets(MemoryBudget& budget, const KorvalithHardResources_& resources);
void reserveBudget(MemoryBudget& budget, uint32_t pool, uint64_t bytes);
void trimMemoryPool(KorvalithHandle_& handle, uint32_t pool);
uint32_t resultPool(void* result);
// 1 when the result was handed to the host cache (the node state then holds
// a descriptor and the host-held flag), 0 when refused.
uint32_t evictNodeResult(ComputeJob& job, NodeState& state);
void* restoreImage(void* descriptor, uint32_t node, KorvalithHandle_& handle);
void releaseEvictedResult(void* descriptor, KorvalithHandle_& handle);

// --- Image jobs ------------------------------------------------------------

// First step of every dispatchImageJobs: fills out with the pool and worker
// count to use. The CPU engine (dispatcher = the handle) also lists the
// chain's head for reaping and, when the chain runs, gives its last output
// its pixels: the output of a chain that does not run (an input has no
// pixels) stays without, so that no consumer reads bytes nobody wrote. The
// GPU engines (dispatcher = the context) only name the context's pool.
void beginJobDispatch(ImageJobQueue& queue, void* dispatcher, bool chainRuns, ImageJobDispatch& out);

} // namespace korvalith::engine
