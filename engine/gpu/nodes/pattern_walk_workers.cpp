#include "engine/gpu/nodes/pattern_walk_workers.h"

#include "engine/core/native_code.h"
#include "engine/core/worker_pool.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace korvalith::engine::gpu {

namespace {

// A placement's quadrants one after the other: the frame positioned on
// `quadrant` with its seed stepped for it.
struct ChildCursor {
    PatternWalkFrame frame;
    uint32_t quadrant;
    float parentSize;

    ChildCursor(const PatternChildren& children) : frame(children.first), quadrant(0) {
        parentSize = children.first.size * 2.0f;
        frame.seed = stepPatternSeed(children.seed, frame.level);
    }
    ChildCursor(const PatternWalkFrame& at, uint32_t q) : frame(at), quadrant(q), parentSize(at.size * 2.0f) {}

    bool advance() {
        if (quadrant == 3) return false;
        ++quadrant;
        movePatternFrameToQuadrant(frame, parentSize, quadrant);
        frame.seed = stepPatternSeed(frame.seed, frame.level);
        return true;
    }
};

// Set on the render thread while it walks a job no worker had started:
// it then draws its own full batches, starts the jobs of the children it
// gives away itself, and serves the mailbox between records so that no
// worker waits for it longer than one record takes.
thread_local bool renderThreadInJob = false;

bool serveRequest(PatternWalkContext& walk);

uint32_t nonEmptyChildren(const PatternWalkContext& walk, const PatternChildren& children) {
    if (children.single) return 4; // the one child exists, or nothing is walked
    uint32_t count = 0;
    for (uint32_t q = 0; q < 4; ++q) count += patternChildRecord(walk, children.placement, false, q) != 0 ? 1 : 0;
    return count;
}

void walkChild(PatternWalkContext& walk, const PatternChildren& children, const ChildCursor& cursor) {
    if (renderThreadInJob && takeWaitingRequest(*walk.mailbox)) serveRequest(walk);
    if (const uint32_t record = patternChildRecord(walk, children.placement, children.single, cursor.quadrant))
        walkPatternRecord(walk, record, cursor.frame);
}

void patternWalkJob(WorkerJob* job);

// Render thread: starts a job for the poster's record on slot's worker.
// The slot's job record gets a copy with the slot and its native state,
// and that state the render thread's value block (its CPU input records;
// copied here, where the render thread owns it, and not by the job while
// the render thread may walk on), so the poster need not wait for the job
// to start. False when no job record can be had.
bool startJob(PatternWalkContext& walk, PatternWalkJob& record, uint32_t slot) {
    WorkerJob* job = newWorkerJob(*walk.pool, slot + 1);
    if (job == nullptr) return false;
    record.taken = 1;
    PatternWalkJob& owned = walk.jobs[slot];
    owned = record;
    owned.frame.slot = slot;
    owned.frame.state = &walk.workerStates[slot];
    NativeStateBlock& state = walk.workerStates[slot];
    state.call.seed = 0;
    std::memcpy(state.call.valueBlock, walk.renderState->call.valueBlock, walk.valueBlockBytes);
    walk.mailbox->busyMask |= uint64_t(1) << slot;
    job->function = patternWalkJob;
    job->payload = &owned;
    walk.startedJobs[slot] = job;
    submitWorkerJob(job);
    return true;
}

// Render thread: the job of the slot has ended, wherever it ran.
void endJob(PatternWalkContext& walk, uint64_t slot) {
    RenderThreadMailbox& mailbox = *walk.mailbox;
    mailbox.freeWorkers.fetch_add(1, std::memory_order_relaxed);
    mailbox.busyMask &= ~(uint64_t(1) << slot);
    walk.startedJobs[slot] = nullptr;
}

bool allJobsEnded(const PatternWalkContext& walk) {
    return walk.mailbox->freeWorkers.load(std::memory_order_relaxed) == walk.mailbox->workerTotal;
}

PatternWalkJob jobRecord(PatternWalkContext& walk, const PatternChildren& children, const ChildCursor& cursor,
                         uint64_t count) {
    PatternWalkJob record{};
    record.placement = children.placement;
    record.singleChild = children.single ? 1 : 0;
    record.frame = cursor.frame;
    record.walk = &walk;
    record.childIndex = cursor.quadrant;
    record.count = count;
    record.taken = 0;
    return record;
}

// Render thread at a placement below the split limit: the non-empty
// children go to the free workers, spread as evenly as possible (earlier
// jobs taking more), then the render thread serves until all have ended.
// When no job record can be had, the children from there on are walked
// here once the mutex is free again: a placement below them would split
// and lock it a second time.
void splitOnRenderThread(PatternWalkContext& walk, const PatternChildren& children, uint32_t n) {
    RenderThreadMailbox& mailbox = *walk.mailbox;
    uint64_t free = mailbox.freeWorkers.load(std::memory_order_relaxed);
    const uint64_t reserved = std::min<uint64_t>(n, free);
    mailbox.freeWorkers.store(free - reserved, std::memory_order_relaxed);
    pthread_mutex_lock(&mailbox.mutex);
    uint64_t started = 0, skip = 0;
    uint32_t i = 0;
    bool unstarted = false;
    ChildCursor cursor(children);
    do {
        if (patternChildRecord(walk, children.placement, children.single, cursor.quadrant) == 0) continue;
        if (skip > 0) {
            --skip;
        } else if (free > 0) {
            const uint64_t later = (n - 1 - i) / free;
            --free;
            PatternWalkJob record = jobRecord(walk, children, cursor, later + 1);
            if (!startJob(walk, record, uint32_t(free))) {
                mailbox.freeWorkers.fetch_add(reserved - started, std::memory_order_relaxed);
                unstarted = true;
                break;
            }
            ++started;
            skip = later;
        } else {
            // No worker was left for it: freeWorkers stays 0 until the
            // render thread serves, so nothing below splits again.
            walkChild(walk, children, cursor);
        }
        ++i;
    } while (cursor.advance());
    if (started == 0) pthread_mutex_unlock(&mailbox.mutex);
    else serveRenderThreadMailbox(walk);
    if (!unstarted) return;
    do walkChild(walk, children, cursor);
    while (cursor.advance());
}

// The render thread, walking a job, gives the child away as a worker
// would, starting the job itself on the lowest free slot.
bool offerFromRenderThread(PatternWalkContext& walk, const PatternChildren& children, const ChildCursor& cursor,
                           uint32_t left, uint64_t& later) {
    RenderThreadMailbox& mailbox = *walk.mailbox;
    const uint64_t free = mailbox.freeWorkers.load(std::memory_order_relaxed);
    const auto slot = uint32_t(std::countr_one(mailbox.busyMask));
    if (free == 0 || slot >= walk.workerCount) return false;
    later = (left - 1) / (free + 1);
    PatternWalkJob record = jobRecord(walk, children, cursor, later + 1);
    if (!startJob(walk, record, slot)) return false;
    mailbox.freeWorkers.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

// A worker gives the child away, with the next `later` non-empty
// children, when a worker is free; true when a job took them.
bool offerToWorker(PatternWalkContext& walk, const PatternChildren& children, const ChildCursor& cursor,
                   uint32_t left, uint64_t& later) {
    if (renderThreadInJob) return offerFromRenderThread(walk, children, cursor, left, later);
    RenderThreadMailbox& mailbox = *walk.mailbox;
    if (mailbox.freeWorkers.load(std::memory_order_relaxed) == 0) return false;
    pthread_mutex_lock(&mailbox.mutex);
    const uint64_t free = mailbox.freeWorkers.load(std::memory_order_relaxed);
    if (free == 0) {
        pthread_mutex_unlock(&mailbox.mutex);
        return false;
    }
    later = (left - 1) / (free + 1);
    PatternWalkJob record = jobRecord(walk, children, cursor, later + 1);
    const uint64_t payload[2] = {reinterpret_cast<uint64_t>(&record), 0};
    postToRenderThreadLocked(mailbox, MailboxRequest_Spawn, payload);
    return record.taken != 0;
}

// A worker at a placement below the split limit: it keeps its last child.
void splitOnWorker(PatternWalkContext& walk, const PatternChildren& children, uint32_t n) {
    uint64_t skip = 0;
    uint32_t i = 0;
    ChildCursor cursor(children);
    do {
        if (patternChildRecord(walk, children.placement, children.single, cursor.quadrant) == 0) continue;
        uint64_t later = 0;
        if (skip > 0) --skip;
        else if (i + 1 < n && offerToWorker(walk, children, cursor, n - i, later)) skip = later;
        else walkChild(walk, children, cursor);
        ++i;
    } while (cursor.advance());
}

// The children of the job's record, on whichever thread runs the job.
void walkJobChildren(const PatternWalkJob& record) {
    PatternWalkContext& walk = *record.walk;
    PatternChildren children;
    children.placement = record.placement;
    children.single = record.singleChild != 0;
    ChildCursor cursor(record.frame, uint32_t(record.childIndex));
    walkChild(walk, children, cursor);
    uint64_t left = record.count - 1;
    while (left > 0 && cursor.advance()) {
        if (patternChildRecord(walk, children.placement, children.single, cursor.quadrant) == 0) continue;
        uint64_t later = 0;
        // Given away one child at a time, the last one kept.
        if (left > 1 && offerToWorker(walk, children, cursor, 1, later)) {
            --left;
            continue;
        }
        walkChild(walk, children, cursor);
        --left;
    }
}

void patternWalkJob(WorkerJob* job) {
    const PatternWalkJob record = *static_cast<const PatternWalkJob*>(job->payload);
    walkJobChildren(record);
    PatternWalkContext& walk = *record.walk;
    flushPatternWork(walk, record.frame.slot);
    pthread_mutex_lock(&walk.mailbox->mutex);
    const uint64_t payload[2] = {record.frame.slot, 0};
    postToRenderThreadLocked(*walk.mailbox, MailboxRequest_JobDone, payload);
}

// Render thread, serving: withdraws a job no worker has started yet, the
// lowest slot first, and walks it here, where it would otherwise wait;
// false when every started job has been taken by its worker.
bool runUnstartedJob(PatternWalkContext& walk) {
    for (uint64_t busy = walk.mailbox->busyMask; busy != 0; busy &= busy - 1) {
        const auto slot = uint32_t(std::countr_zero(busy));
        WorkerJob* job = walk.startedJobs[slot];
        if (job == nullptr || !withdrawWorkerJob(job)) continue;
        walk.startedJobs[slot] = nullptr;
        const PatternWalkJob record = walk.jobs[slot];
        renderThreadInJob = true;
        walkJobChildren(record);
        renderThreadInJob = false;
        flushPatternWork(walk, slot);
        endJob(walk, slot);
        return true;
    }
    return false;
}

} // namespace

void walkPlacementChildren(PatternWalkContext& walk, const PatternChildren& children, bool handing) {
    if (handing && walk.mailbox != nullptr && walk.workerCount != 0) {
        const uint32_t n = nonEmptyChildren(walk, children);
        if (n > 0) {
            if (children.first.state != walk.renderState) {
                splitOnWorker(walk, children, n);
                return;
            }
            if (walk.mailbox->freeWorkers.load(std::memory_order_relaxed) != 0) {
                splitOnRenderThread(walk, children, n);
                return;
            }
        }
    }
    ChildCursor cursor(children);
    do walkChild(walk, children, cursor);
    while (cursor.advance());
}

void requestPatternDraw(PatternWalkContext& walk, uint32_t slot, uint32_t kind, uint32_t key) {
    if (renderThreadInJob) {
        walk.sink->drawFull(slot, kind, key);
        return;
    }
    const uint64_t payload[2] = {slot, uint64_t(kind) | uint64_t(key) << 32};
    postToRenderThread(*walk.mailbox, MailboxRequest_Draw, payload);
}

void startPatternWorkers(PatternWalkContext& walk) {
    RenderThreadMailbox& mailbox = *walk.mailbox;
    resetRenderThreadMailbox(mailbox);
    mailbox.workerTotal = walk.workerCount;
    mailbox.freeWorkers.store(walk.workerCount, std::memory_order_relaxed);
    mailbox.maxSpawnLevel = walk.splitLimit;
}

namespace {

// Serves the request taken from the mailbox; true when it was the end of
// the pass's last job (the last poster has then let go of the mutex).
bool serveRequest(PatternWalkContext& walk) {
    RenderThreadMailbox& mailbox = *walk.mailbox;
    switch (mailbox.requestKind) {
    case MailboxRequest_JobDone:
        endJob(walk, mailbox.payload[0]);
        replyToRequester(mailbox);
        if (!allJobsEnded(walk)) return false;
        pthread_mutex_lock(&mailbox.mutex);
        pthread_mutex_unlock(&mailbox.mutex);
        return true;
    case MailboxRequest_Spawn: {
        auto& record = *reinterpret_cast<PatternWalkJob*>(mailbox.payload[0]);
        const auto slot = uint32_t(std::countr_one(mailbox.busyMask));
        if (slot < walk.workerCount && startJob(walk, record, slot))
            mailbox.freeWorkers.fetch_sub(1, std::memory_order_relaxed);
        else
            record.taken = 0;
        replyToRequester(mailbox);
        return false;
    }
    case MailboxRequest_Draw:
        walk.sink->drawFull(uint32_t(mailbox.payload[0]), uint32_t(mailbox.payload[1]),
                            uint32_t(mailbox.payload[1] >> 32));
        replyToRequester(mailbox);
        return false;
    default: replyToRequester(mailbox); return false;
    }
}

} // namespace

void serveRenderThreadMailbox(PatternWalkContext& walk) {
    RenderThreadMailbox& mailbox = *walk.mailbox;
    pthread_mutex_unlock(&mailbox.mutex);
    for (;;) {
        if (!takeWaitingRequest(mailbox)) {
            if (runUnstartedJob(walk)) {
                if (!allJobsEnded(walk)) continue;
                // No job is left to post, and every poster has had its
                // reply; one may still be letting go of the mutex.
                pthread_mutex_lock(&mailbox.mutex);
                pthread_mutex_unlock(&mailbox.mutex);
                return;
            }
            waitForRequest(mailbox);
        }
        if (serveRequest(walk)) return;
    }
}

} // namespace korvalith::engine::gpu
