// The GPU engine layer's part of the one engine context of the process.
#pragma once

#include "engine/core/context.h"
#include "engine/core/render_thread_mailbox.h"
#include "engine/core/slab_pool.h"
#include "engine/gpu/gpu_programs.h"
#include "engine/gpu/gpu_records.h"

#include <cstdint>

namespace korvalith::engine {

struct NodeResult;

// What only the GPU engines keep of their context. Everything but the
// worker pool is touched by the render-loop thread of the current handle
// only (and by context creation and release); the pooled byte counters are
// also read by other handles' budget checks.
struct BackendContext {
    KorvalithContext_* context = nullptr;
    bool initialised = false;
    void* opaqueDevice = nullptr; // the device object the device layer made
    KorvalithHandle_* currentHandle = nullptr;
    bool deviceReady = false; // the backend's device state is set up
    // Textures, leases, buffers, dynamic-program entries and evicted-result
    // descriptors, of the backend's record size.
    SlabPool records;
    gpu::GpuBackendRecord backend{};
    gpu::TexturePool textures{};
    gpu::GpuBufferPool buffers{};
    gpu::ProgramTable programs{};
    gpu::DynamicProgramCache dynamicPrograms;
    // bit 0 pattern instancing state built, bit 1 vector instancing state built
    uint32_t instancingFlags = 0;
    // How the pattern walk's workers reach the render thread; made with the
    // pattern instancing state (bit 0), on the first pattern pass.
    RenderThreadMailbox mailbox;
    bool mailboxReady = false;
};

enum InstancingFlag : uint32_t {
    InstancingFlag_Pattern = 1,
    InstancingFlag_Vector = 2,
};

inline BackendContext& gpuContextOf(const KorvalithContext_& context) { return *context.backend; }

// korvalithContextJoinChildrenThread: restarts the worker pool (stops and
// joins its threads, starts as many again) once pattern passes have used
// it; before that it does nothing.
void contextJoinChildrenThread(KorvalithContext_* context);

// Builds, once per context, the state pattern passes share: the
// render-thread mailbox, then the backend's pattern drawing (vertex shader
// 2, instancing flag bit 0). False when either cannot be had.
bool preparePatternInstancing(BackendContext& gpu);

namespace gpu {

// The one conversion between a lease and the core's opaque node result.
inline NodeResult* resultOf(GpuTextureRef* lease) { return reinterpret_cast<NodeResult*>(lease); }
inline GpuTextureRef* leaseOf(NodeResult* result) { return reinterpret_cast<GpuTextureRef*>(result); }
inline const GpuTextureRef* leaseOf(const NodeResult* result) { return reinterpret_cast<const GpuTextureRef*>(result); }
// ... and between a descriptor of pixels the host cache holds and the same.
inline NodeResult* resultOf(EvictedResult* descriptor) { return reinterpret_cast<NodeResult*>(descriptor); }
inline EvictedResult* descriptorOf(NodeResult* result) { return reinterpret_cast<EvictedResult*>(result); }

} // namespace gpu

} // namespace korvalith::engine
