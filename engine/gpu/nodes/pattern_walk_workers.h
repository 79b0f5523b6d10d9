// The pattern walk on worker threads. Near the root of a deep tree (at
// placement levels below the walk's split limit, where more than the split
// margin of levels lie below) the children of a placement are handed to
// jobs on the context's worker pool, one thread slot each: slot k's jobs
// run on worker k + 1 with the handle's native state k and write slot k's
// batches. The render thread, which alone may draw, then serves the
// mailbox: it draws the full batches workers hand it, starts the jobs
// workers ask for when they give children away, and returns when every
// job has ended. Rather than wait for a worker that has not yet started
// its job (asleep, or not yet scheduled on a busy machine), the render
// thread withdraws that job and walks it itself as its slot, serving the
// mailbox between records.
//
// The mailbox mutex serialises requests. The render thread holds it from
// the start of a split until it serves; a worker holds it from deciding
// to give a child away (a worker is free) until the render thread has
// started the new job with a copy of its record. Free workers and busy
// slots change on the render thread only: while a requester waits, before
// jobs run, or as it starts and ends the jobs it walks itself.
#pragma once

#include "engine/gpu/nodes/pattern_walk.h"

namespace korvalith::engine::gpu {

// The children of one placement, ready for the first quadrant.
struct PatternChildren {
    uint32_t placement = 0;
    bool single = false;
    PatternWalkFrame first{}; // positioned on quadrant 0, seed not yet stepped
    uint32_t seed = 0; // the seed the first quadrant steps from
};

// Walks the four quadrants in order, handing children to workers when
// `handing` (the placement's level is below the split limit).
void walkPlacementChildren(PatternWalkContext& walk, const PatternChildren& children, bool handing);

// A worker's full batch, drawn by the render thread; returns once drawn.
void requestPatternDraw(PatternWalkContext& walk, uint32_t slot, uint32_t kind, uint32_t key);

// Every worker free, no slot busy: the mailbox for one walk.
void startPatternWorkers(PatternWalkContext& walk);

// Shared with the walk.
void walkPatternRecord(PatternWalkContext& walk, uint32_t offset, const PatternWalkFrame& frame);
uint32_t patternChildRecord(const PatternWalkContext& walk, uint32_t placement, bool single, uint32_t quadrant);
uint32_t stepPatternSeed(uint32_t seed, uint32_t childLevel);
void movePatternFrameToQuadrant(PatternWalkFrame& child, float parentSize, uint32_t quadrant);

} // namespace korvalith::engine::gpu
