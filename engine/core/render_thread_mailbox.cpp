#include "engine/core/render_thread_mailbox.h"

#include <cerrno>

namespace korvalith::engine {

namespace {
void semaphoreWait(sem_t* semaphore) {
    while (sem_wait(semaphore) != 0 && errno == EINTR) {
    }
}
} // namespace

void initRenderThreadMailbox(RenderThreadMailbox& mailbox, KorvalithContext_* owner) {
    sem_init(&mailbox.requestReady, 0, 0);
    sem_init(&mailbox.replyReady, 0, 0);
    pthread_mutex_init(&mailbox.mutex, nullptr);
    mailbox.owner = owner;
}

void destroyRenderThreadMailbox(RenderThreadMailbox& mailbox) {
    sem_destroy(&mailbox.requestReady);
    sem_destroy(&mailbox.replyReady);
    pthread_mutex_destroy(&mailbox.mutex);
}

void resetRenderThreadMailbox(RenderThreadMailbox& mailbox) {
    mailbox.busyMask = 0;
    mailbox.workerTotal = 0;
}

void postToRenderThread(RenderThreadMailbox& mailbox, uint32_t kind, const uint64_t payload[2]) {
    pthread_mutex_lock(&mailbox.mutex);
    postToRenderThreadLocked(mailbox, kind, payload);
}

void postToRenderThreadLocked(RenderThreadMailbox& mailbox, uint32_t kind, const uint64_t payload[2]) {
    mailbox.payload[0] = payload[0];
    mailbox.payload[1] = payload[1];
    mailbox.requestKind = kind;
    sem_post(&mailbox.requestReady);
    semaphoreWait(&mailbox.replyReady);
    pthread_mutex_unlock(&mailbox.mutex);
}

uint32_t takeRenderThreadRequest(RenderThreadMailbox& mailbox, uint64_t payload[2]) {
    semaphoreWait(&mailbox.requestReady);
    payload[0] = mailbox.payload[0];
    payload[1] = mailbox.payload[1];
    return mailbox.requestKind;
}

void replyToRequester(RenderThreadMailbox& mailbox) { sem_post(&mailbox.replyReady); }

} // namespace korvalith::engine
