// Lets worker threads hand requests to the render thread (the only thread
// allowed to touch a graphics device) and wait for the answer. One request
// is in the mailbox at a time; the payload is copied before the reply is
// posted, so a requester may pass a record on its own stack.
#pragma once

#include <cstdint>
#include <pthread.h>
#include <semaphore.h>

struct KorvalithContext_;

namespace korvalith::engine {

enum RenderThreadRequest : uint32_t {
    RenderThreadRequest_Done = 0,  // payload word 0: the finished job's state slot
    RenderThreadRequest_Spawn = 1, // start a worker job for the payload
    RenderThreadRequest_Draw = 2,  // draw a full instance buffer
};

struct RenderThreadMailbox {
    sem_t requestReady;     // posted by a requester, waited for by the render thread
    sem_t replyReady;       // posted once the request was taken over or served
    pthread_mutex_t mutex;  // held by one requester from its request to its reply
    KorvalithContext_* owner = nullptr;
    uint64_t freeWorkers = 0;  // changed by the render thread only, read under mutex
    uint64_t busyMask = 0;
    uint64_t workerTotal = 0;
    uint32_t maxSpawnLevel = 0;
    uint32_t requestKind = 0;
    uint64_t payload[2] = {0, 0};
};

void initRenderThreadMailbox(RenderThreadMailbox& mailbox, KorvalithContext_* owner);
void destroyRenderThreadMailbox(RenderThreadMailbox& mailbox);
void resetRenderThreadMailbox(RenderThreadMailbox& mailbox);

void postToRenderThread(RenderThreadMailbox& mailbox, uint32_t kind, const uint64_t payload[2]);
// The caller already holds mailbox.mutex; it is released before returning.
void postToRenderThreadLocked(RenderThreadMailbox& mailbox, uint32_t kind, const uint64_t payload[2]);

// Render-thread side: blocks until a request is posted and returns its kind
// with the payload copied out; the server answers with replyToRequester.
uint32_t takeRenderThreadRequest(RenderThreadMailbox& mailbox, uint64_t payload[2]);
void replyToRequester(RenderThreadMailbox& mailbox);

} // namespace korvalith::engine
