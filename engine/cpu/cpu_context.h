// The CPU engine's part of an engine context and its eight context slots.
#pragma once

#include "engine/core/context.h"
#include "engine/core/image_job.h"
#include "engine/core/slab_pool.h"

namespace korvalith::engine {

constexpr uint32_t kCpuContextSlots = 8;

constexpr uint32_t kImageJobsPerBlock = 16;
constexpr uint32_t kResultDescriptorsPerBlock = 32;
constexpr uint32_t kImagesPerBlock = 128;

// The records here are touched only by the thread that runs a handle's
// render loop (or releases a handle); the workers only count finished
// pieces on the head jobs. The worker pool itself is the core's
// (KorvalithContext_::workers).
struct BackendContext {
    KorvalithContext_* context = nullptr;
    SlabPool jobPool;                // ImageJob records
    ImageJobQueue queue;             // submitted, not yet dispatched
    ImageJob* pendingHead = nullptr; // dispatched chains not yet reaped, in dispatch order,
    ImageJob* pendingTail = nullptr; // linked through their head jobs' pendingNext
    SlabPool descriptorPool;         // TiledImage copies of results the host cache holds
    SlabPool imagePool;              // TiledImage records
    // Chains of fewer tile-jobs run on the render loop's thread alone
    // (tests lower it to run small images in bands).
    uint64_t inlineChainTileJobs = kInlineChainTileJobs;
};
using CpuContext = BackendContext;

inline CpuContext& cpuContextOf(KorvalithContext_& context) { return *context.backend; }
CpuContext& cpuContextOf(const KorvalithHandle_& handle);

// The slot index of a context pointer, or -1 when it is not a slot's start.
int cpuContextSlotIndex(const KorvalithContext_* context);

// Set-up in this order: context pointer, image pool, worker pool, job pool
// and queue, descriptor pool, kernel tables. Always 0.
uint32_t initCpuContext(CpuContext& cpu, KorvalithContext_& context);
// Tear-down: descriptor pool, queue and job pool, worker pool, image pool.
void releaseCpuContext(KorvalithContext_& context);

} // namespace korvalith::engine
