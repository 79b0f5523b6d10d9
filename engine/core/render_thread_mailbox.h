// The render-thread mailbox: how worker threads hand a request to the one
// thread that may touch the graphics device (the handle's render thread) and
// wait for its answer. One request is in the mailbox at a time: a requester
// holds `mutex` from writing its request until the reply has come, so a
// requester may pass the address of a record on its own stack.
//
// The meaning of the kinds and payloads, and the loop that serves them on
// the render thread, belong to the GPU engine layer (the pattern walk).
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>
#include <semaphore.h>

struct KorvalithContext_;

namespace korvalith::engine {

enum MailboxRequest : uint32_t {
    MailboxRequest_JobDone = 0, // payload word 0: the job's thread slot
    MailboxRequest_Spawn = 1, // payload word 0: the record a new job copies
    MailboxRequest_Draw = 2, // payload: a full instance buffer and its draw key
};

struct RenderThreadMailbox {
    sem_t requestReady; // posted by a requester, waited for by the render thread
    sem_t replyReady; // posted once a request is served or taken over
    pthread_mutex_t mutex; // one requester at a time, held until its reply
    KorvalithContext_* owner = nullptr;
    // Changed by the render thread only, while it serves (a requester then
    // holds the mutex and waits) or before any job of a pass runs. Workers
    // may glance at freeWorkers without the mutex before they take it.
    std::atomic<uint64_t> freeWorkers{0};
    uint64_t busyMask = 0; // bit k: thread slot k belongs to a running job
    uint64_t workerTotal = 0; // freeWorkers once every job of the pass has ended
    uint64_t maxSpawnLevel = 0;
    uint32_t requestKind = 0;
    uint64_t payload[2] = {0, 0};
};

// Both semaphores at 0, the mutex, the owner. False (nothing to destroy)
// when a semaphore or the mutex cannot be made.
bool initRenderThreadMailbox(RenderThreadMailbox& mailbox, KorvalithContext_* owner);
void destroyRenderThreadMailbox(RenderThreadMailbox& mailbox);
// No slot busy and no worker counted (a pass then sets its counts).
void resetRenderThreadMailbox(RenderThreadMailbox& mailbox);

// Requester side. postToRenderThreadLocked expects the mutex held by the
// caller: it copies the payload, stores the kind, posts the request, waits
// for the reply and unlocks the mutex.
void postToRenderThread(RenderThreadMailbox& mailbox, uint32_t kind, const uint64_t (&payload)[2]);
void postToRenderThreadLocked(RenderThreadMailbox& mailbox, uint32_t kind, const uint64_t (&payload)[2]);

// Render-thread side: waits for the next request (its kind and payload are
// then in the mailbox); replyToRequester lets the requester go on. Whoever
// takes a request over (a spawned job) may reply in its place.
void waitForRequest(RenderThreadMailbox& mailbox);
// Takes the next request if one is waiting; false at once otherwise.
bool takeWaitingRequest(RenderThreadMailbox& mailbox);
void replyToRequester(RenderThreadMailbox& mailbox);
// The render thread's own wait for a reply, when it has handed a record
// to a job with the mutex held.
void waitForReply(RenderThreadMailbox& mailbox);

} // namespace korvalith::engine
