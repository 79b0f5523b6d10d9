/*
 * Carries image jobs from creation to release. createImageJob takes a pool record and a reference
 * on each image, queueImageJob submits the job to the context's queue, and beginJobDispatch moves
 * the queued chain onto the pending list. reapImageJobs walks that list from its oldest chain and
 * hands finished jobs to releaseImageJob, which undoes what createImageJob took. Pool, queue and
 * pending list all sit in the CpuContext.
 */
#include "engine/cpu/cpu_image_jobs.h"

#include "engine/core/backend_hooks.h"
#include "engine/core/handle.h"
#include "engine/cpu/cpu_context.h"
#include "engine/cpu/cpu_images.h"

#include <cstring>
#include <new>

namespace korvalith::engine {

void initImageJobPool(CpuContext& cpu) {
    initSlabPool(cpu.jobPool, sizeof(ImageJob), kImageJobsPerBlock);
    resetImageJobQueue(cpu.queue);
    cpu.pendingHead = cpu.pendingTail = nullptr;
}

void destroyImageJobPool(CpuContext& cpu, KorvalithContext_& context) {
    releaseImageJobQueue(cpu.queue);
    resetImageJobQueue(cpu.queue);
    cpu.pendingHead = cpu.pendingTail = nullptr;
    // Comes last because queued and pending jobs live in this pool's blocks. The pending list is
    // cleared without being walked, so its chains must have been reaped beforehand for their image
    // references to be dropped.
    destroySlabPool(cpu.jobPool, context);
}

ImageJob* createImageJob(KorvalithHandle_& handle, ImageKernelId id, TiledImage* out, TiledImage* in1,
                         TiledImage* in2, TiledImage* in3) {
    if (out == nullptr || findImageKernel(id) == nullptr) return nullptr;
    void* record = acquireSlab(cpuContextOf(handle).jobPool, *handle.context);
    if (record == nullptr) return nullptr;
    auto* job = new (record) ImageJob;
    // The placement new has no parentheses, so members without an initializer hold whatever the
    // record held before.
    std::memset(job->params, 0, sizeof(job->params));
    job->edgeMode = 0;
    initImageJob(*job, id, out, in1, in2, in3);
    // Whichever handle reaps the job later, releaseImageJob returns the images through this owner.
    job->owner = &handle;
    // References are counted per slot, not per image: a job given the same image as out and in1
    // takes two and later drops two.
    for (TiledImage* image : {out, in1, in2, in3})
        if (image != nullptr) retainImage(*image);
    return job;
}

void queueImageJob(KorvalithHandle_& handle, ImageJob& job) {
    reapImageJobs(handle);
    submitImageJob(cpuContextOf(handle).queue, dispatcherOf(handle), job);
}

void flushHandleImageJobs(KorvalithHandle_& handle) { flushImageJobs(cpuContextOf(handle).queue, dispatcherOf(handle)); }

void finishImageJobs(KorvalithHandle_& handle) {
    // Without the flush, queued jobs would never reach the workers, and without the wait the reap
    // could stop at a chain still running.
    flushHandleImageJobs(handle);
    waitWorkerPool(handle.context->workers);
    reapImageJobs(handle);
}

namespace {

// Whether a job of one chain and a job of another touch a common image
// that either of them writes.
bool jobsConflict(const ImageJob& a, const ImageJob& b) {
    auto touches = [](const ImageJob& job, const TiledImage* image) {
        // Unrelated jobs can all name the shared empty image, so counting it would make them
        // conflict for nothing.
        if (image == emptyImage()) return false;
        return job.output == image || job.inputs[0] == image || job.inputs[1] == image || job.inputs[2] == image;
    };
    // Two jobs that only read the same image pass. If a reads an image that b writes, the second
    // test catches it.
    return touches(b, a.output) || touches(a, b.output);
}

bool chainsConflict(const ImageJob* a, const ImageJob* b) {
    for (const ImageJob* x = a; x != nullptr; x = x->next)
        for (const ImageJob* y = b; y != nullptr; y = y->next)
            if (jobsConflict(*x, *y)) return true;
    return false;
}

// A dispatched chain whose workers have not all finished reads or writes
// an image the new chain writes, or writes one it reads.
bool conflictsWithRunningChains(const CpuContext& cpu, const ImageJobQueue& queue) {
    for (const ImageJob* running = cpu.pendingHead; running != nullptr; running = running->pendingNext) {
        // A finished chain may still be listed until the next reap, but it no longer touches its
        // images.
        if (running->completedPieces.load(std::memory_order_acquire) == running->pieceCount) continue;
        if (chainsConflict(running, queue.head)) return true;
    }
    return false;
}

} // namespace

// The dispatcher is the handle whose render loop queued the chain. The
// chain's last output gets its pixels before the head is listed for
// reaping: the allocation may evict, and eviction reaps. A chain waits for
// the workers only when it conflicts with a chain still running.
void beginJobDispatch(ImageJobQueue& queue, const JobDispatcher& dispatcher, bool chainRuns, ImageJobDispatch& out) {
    KorvalithHandle_& handle = *dispatcher.handle;
    CpuContext& cpu = cpuContextOf(handle);
    out.pool = &handle.context->workers;
    out.workerCount = enabledWorkerCount(handle);
    out.inlineTileJobs = cpu.inlineChainTileJobs;
    if (chainRuns && queue.lastOutput != nullptr) allocateImagePixels(handle, *queue.lastOutput);
    // Must run before the chain is linked below, or the chain could be compared with itself and
    // wait for its own completion. The queue must hold a job, since head is dereferenced next.
    out.waitForRunningChains = conflictsWithRunningChains(cpu, queue);
    ImageJob* head = queue.head;
    head->pendingNext = nullptr;
    if (cpu.pendingTail != nullptr) cpu.pendingTail->pendingNext = head;
    else cpu.pendingHead = head;
    cpu.pendingTail = head;
}

void reapImageJobs(KorvalithHandle_& handle) {
    CpuContext& cpu = cpuContextOf(handle);
    while (ImageJob* head = cpu.pendingHead) {
        if (head->completedPieces.load(std::memory_order_acquire) != head->pieceCount) return;
        cpu.pendingHead = head->pendingNext;
        // A tail left behind would point to a released record, and the next dispatch would write
        // its pendingNext.
        if (cpu.pendingHead == nullptr) cpu.pendingTail = nullptr;
        for (ImageJob* job = head; job != nullptr;) {
            // Read first, because releaseImageJob destroys the record that holds the link.
            ImageJob* next = job->next;
            releaseImageJob(handle, *job);
            job = next;
        }
    }
}

void releaseImageJob(KorvalithHandle_& handle, ImageJob& job) {
    KorvalithHandle_& owner = job.owner != nullptr ? *job.owner : handle;
    CpuContext& cpu = cpuContextOf(owner);
    releaseImage(cpu.imagePool, owner, job.output);
    for (TiledImage* input : job.inputs) releaseImage(cpu.imagePool, owner, input);
    // Runs after the references are dropped, as those are read from the job's own fields.
    job.~ImageJob();
    releaseSlab(cpu.jobPool, *owner.context, &job);
}

void discardImageJobs(KorvalithHandle_& handle) {
    CpuContext& cpu = cpuContextOf(handle);
    ImageJobQueue& queue = cpu.queue;
    ImageJob* job = queue.head;
    // These jobs are not on the pending list yet, so no reap would release them.
    for (uint32_t i = 0; i < queue.count && job != nullptr; ++i) {
        ImageJob* next = job->next;
        releaseImageJob(handle, *job);
        job = next;
    }
    resetImageJobQueue(queue);
    // Reaping stops at a running chain, so the wait is what lets every dispatched chain drop its
    // images.
    waitWorkerPool(handle.context->workers);
    reapImageJobs(handle);
}

} // namespace korvalith::engine
