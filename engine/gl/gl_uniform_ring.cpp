#include "engine/gl/gl_uniform_ring.h"

#include "engine/gl/gl_api.h"

#include <cstdio>

namespace korvalith::engine::gl {

namespace {

constexpr GLbitfield kRingMapFlags = GL_MAP_WRITE_BIT | GL_MAP_PERSISTENT_BIT | GL_MAP_COHERENT_BIT; // 0xC2
constexpr GLsizeiptr kRingBytes = GLsizeiptr{kUniformSlots} * kUniformSlotSize;

bool createRing(UniformRing& ring) {
    // The driver's offset alignment is not needed: slots are 256 bytes
    // apart, the largest alignment GL allows.
    GLuint buffer = 0;
    glGenBuffers(1, &buffer);
    glBindBuffer(GL_UNIFORM_BUFFER, buffer);
    glBufferStorage(GL_UNIFORM_BUFFER, kRingBytes, nullptr, kRingMapFlags);
    void* mapping = glMapBufferRange(GL_UNIFORM_BUFFER, 0, kRingBytes, kRingMapFlags);
    if (mapping == nullptr) {
        std::fprintf(stderr, "korvalith: the uniform ring buffer could not be mapped\n");
        glDeleteBuffers(1, &buffer);
        return false;
    }
    const uint64_t handedOut = ring.handedOut;
    ring = UniformRing{};
    ring.buffer = buffer;
    ring.mapping = static_cast<uint8_t*>(mapping);
    ring.handedOut = handedOut;
    return true;
}

// Waits for the draws that read the chunk about to be rewritten, however
// long they take: a slot is never rewritten while a draw that reads it may
// be pending. A wait the driver cannot do is replaced by finishing every
// command issued so far, which covers the same draws.
void waitForChunk(UniformRing& ring) {
    GLsync& fence = ring.fences[ring.waitIndex];
    if (fence == nullptr) return;
    GLenum result;
    do result = glClientWaitSync(fence, GL_SYNC_FLUSH_COMMANDS_BIT, GL_TIMEOUT_IGNORED);
    while (result == GL_TIMEOUT_EXPIRED);
    if (result == GL_WAIT_FAILED) {
        ++ring.finishedWaits;
        glFinish();
    }
    glDeleteSync(fence);
    fence = nullptr;
}

} // namespace

UniformRing& uniformRing() {
    static UniformRing ring;
    return ring;
}

uint8_t* acquireUniformSlot(UniformRing& ring) {
    if (ring.mapping == nullptr && !createRing(ring)) return nullptr;
    const uint32_t slot = ring.nextSlot;
    if (slot % kUniformChunkSlots == 0) {
        waitForChunk(ring);
        // Covers every draw issued so far, hence every use of the chunks
        // before this one.
        ring.fences[ring.insertIndex] = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
        ring.waitIndex = (ring.waitIndex + 1) % kUniformRingFences;
        ring.insertIndex = (ring.insertIndex + 1) % kUniformRingFences;
    }
    ring.nextSlot = (slot + 1) % kUniformSlots;
    ++ring.handedOut;
    return ring.mapping + size_t{slot} * kUniformSlotSize;
}

bool uniformSlotStillHeld(const UniformRing& ring, uint64_t ticket) {
    return ring.handedOut == ticket;
}

void bindUniformSlot(const UniformRing& ring, const uint8_t* slot) {
    glBindBufferRange(GL_UNIFORM_BUFFER, 0, ring.buffer, slot - ring.mapping, kUniformSlotSize);
}

void releaseUniformRing(UniformRing& ring) {
    if (ring.mapping == nullptr) return;
    glBindBuffer(GL_UNIFORM_BUFFER, ring.buffer);
    glUnmapBuffer(GL_UNIFORM_BUFFER);
    for (GLsync& fence : ring.fences) {
        if (fence != nullptr && glIsSync(fence)) glDeleteSync(fence);
        fence = nullptr;
    }
    glDeleteBuffers(1, &ring.buffer);
    // Every slot handed out so far points into the buffer just deleted.
    const uint64_t handedOut = ring.handedOut + kUniformSlots;
    ring = UniformRing{};
    ring.handedOut = handedOut;
}

} // namespace korvalith::engine::gl
