// The CPU engine's image jobs: records from the context's job pool that
// hold a reference on each image they name, queued on the context's
// ImageJobQueue, dispatched by the core and reaped here once their workers
// have finished. Everything here runs on the thread of the handle's render
// loop (or the host thread that releases the handle or transfers its cache).
#pragma once

#include "engine/core/backend_hooks.h"
#include "engine/core/image_job.h"
#include "engine/core/handle.h"

struct KorvalithContext_;
struct KorvalithHandle_;

namespace korvalith::engine {

struct BackendContext;

// The CPU engine submits the jobs of a handle's render loop.
inline JobDispatcher dispatcherOf(KorvalithHandle_& handle) { return {handle.context, &handle}; }

// The job pool (ImageJob records, 16 a block) with an empty queue and
// pending list; and its tear-down, which frees every block.
void initImageJobPool(BackendContext& cpu);
void destroyImageJobPool(BackendContext& cpu, KorvalithContext_& context);

// A job of kernel id writing out from up to three inputs (null: none),
// holding a reference on each image given. Its parameter words and tiling
// word are zero for the caller to fill. Null for an id whose kind or slot
// has no table entry, for a null output, or when the pool cannot grow.
ImageJob* createImageJob(KorvalithHandle_& handle, ImageKernelId id, TiledImage* out, TiledImage* in1,
                         TiledImage* in2, TiledImage* in3);
// Reaps, then submits: the job's setup runs now, its tiles when its chain is
// dispatched.
void queueImageJob(KorvalithHandle_& handle, ImageJob& job);
void flushHandleImageJobs(KorvalithHandle_& handle);
// Dispatches the queued chain, waits for the workers and reaps: every job
// queued so far has run and been released.
void finishImageJobs(KorvalithHandle_& handle);
// Releases the dispatched chains whose pieces have all finished, oldest
// first, stopping at the first one still running.
void reapImageJobs(KorvalithHandle_& handle);
// Drops the job's image references (into the BlockCache of the handle that
// created the job) and returns its record.
void releaseImageJob(KorvalithHandle_& handle, ImageJob& job);
// Releases the queued jobs that were never dispatched, waits for the
// workers and reaps. The first step of a handle's release.
void discardImageJobs(KorvalithHandle_& handle);

} // namespace korvalith::engine
