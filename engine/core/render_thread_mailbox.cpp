/*
 * Passes one request at a time between threads by means of two semaphores that start at 0 and one
 * mutex. The poster writes payload and kind before it posts requestReady, so the thread that wakes
 * reads a complete request. It then sleeps on replyReady with the mutex still held, which keeps a
 * second requester from overwriting the fields or consuming the first one's reply.
 */
#include "engine/core/render_thread_mailbox.h"

#include <cerrno>

namespace korvalith::engine {

namespace {

// sem_wait returns early on a signal; the wait goes on.
void waitOn(sem_t& semaphore) {
    while (sem_wait(&semaphore) != 0 && errno == EINTR) {
    }
}

} // namespace

bool initRenderThreadMailbox(RenderThreadMailbox& mailbox, KorvalithContext_* owner) {
    if (sem_init(&mailbox.requestReady, 0, 0) != 0) return false;
    // From here on a failure undoes the earlier steps in reverse order, because the caller must
    // not call destroyRenderThreadMailbox after false.
    if (sem_init(&mailbox.replyReady, 0, 0) != 0) {
        sem_destroy(&mailbox.requestReady);
        return false;
    }
    if (pthread_mutex_init(&mailbox.mutex, nullptr) != 0) {
        sem_destroy(&mailbox.replyReady);
        sem_destroy(&mailbox.requestReady);
        return false;
    }
    mailbox.owner = owner;
    mailbox.freeWorkers.store(0, std::memory_order_relaxed);
    mailbox.busyMask = 0;
    mailbox.workerTotal = 0;
    mailbox.maxSpawnLevel = 0;
    mailbox.requestKind = 0;
    mailbox.payload[0] = mailbox.payload[1] = 0;
    return true;
}

void destroyRenderThreadMailbox(RenderThreadMailbox& mailbox) {
    pthread_mutex_destroy(&mailbox.mutex);
    sem_destroy(&mailbox.replyReady);
    sem_destroy(&mailbox.requestReady);
    mailbox.owner = nullptr;
}

void resetRenderThreadMailbox(RenderThreadMailbox& mailbox) {
    mailbox.busyMask = 0;
    mailbox.workerTotal = 0;
}

void postToRenderThread(RenderThreadMailbox& mailbox, uint32_t kind, const uint64_t (&payload)[2]) {
    pthread_mutex_lock(&mailbox.mutex);
    postToRenderThreadLocked(mailbox, kind, payload);
}

void postToRenderThreadLocked(RenderThreadMailbox& mailbox, uint32_t kind, const uint64_t (&payload)[2]) {
    mailbox.payload[0] = payload[0];
    mailbox.payload[1] = payload[1];
    mailbox.requestKind = kind;
    sem_post(&mailbox.requestReady);
    waitOn(mailbox.replyReady);
    // A pthread mutex is unlocked by the thread that locked it, so a caller of the Locked form
    // must have taken it on this same thread.
    pthread_mutex_unlock(&mailbox.mutex);
}

void waitForRequest(RenderThreadMailbox& mailbox) { waitOn(mailbox.requestReady); }

bool takeWaitingRequest(RenderThreadMailbox& mailbox) {
    for (;;) {
        if (sem_trywait(&mailbox.requestReady) == 0) return true;
        // EINTR says nothing about the count, so the call is repeated; EAGAIN, the count being 0,
        // ends the loop with false.
        if (errno != EINTR) return false;
    }
}

void replyToRequester(RenderThreadMailbox& mailbox) { sem_post(&mailbox.replyReady); }

void waitForReply(RenderThreadMailbox& mailbox) { waitOn(mailbox.replyReady); }

} // namespace korvalith::engine
