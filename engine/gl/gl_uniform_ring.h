// The uniform ring: one persistently mapped, coherent uniform buffer of 1024
// slots of 256 bytes that carries each draw's uniform-block values. Slots
// are handed out in order; a chunk is 32 consecutive slots. A fence is
// inserted when a chunk starts and waited for when the ring comes back to
// the chunk before it, so no slot is rewritten while a draw that reads it
// may still be pending. Only the thread the GL context is current on uses
// it.
#pragma once

#include <cstdint>

typedef struct __GLsync* GLsync;

namespace korvalith::engine::gl {

constexpr uint32_t kUniformSlotSize = 256;
constexpr uint32_t kUniformSlots = 1024;
constexpr uint32_t kUniformChunkSlots = 32;
constexpr uint32_t kUniformRingFences = kUniformSlots / kUniformChunkSlots;

struct UniformRing {
    uint32_t buffer = 0xFFFFFFFF; // GL buffer; 0xFFFFFFFF before creation and after release
    uint8_t* mapping = nullptr;   // the whole buffer, mapped once
    uint32_t nextSlot = 0;
    GLsync fences[kUniformRingFences] = {};
    uint32_t waitIndex = 0;    // the fence to wait for when the next chunk starts
    uint32_t insertIndex = 31; // where the next chunk start puts its fence
    uint32_t finishedWaits = 0; // fence waits the driver failed, replaced by glFinish
    // Slots handed out so far, counted over every lap and kept across a
    // release, which counts as a whole lap: the slot handed out as number n
    // is handed out again as number n + kUniformSlots, and never before.
    uint64_t handedOut = 0;
};

// The process's ring (the engine has one GL context per process).
UniformRing& uniformRing();

// The next slot (creating the ring on first use); null when the buffer
// could not be made or mapped.
uint8_t* acquireUniformSlot(UniformRing& ring);
// Whether the slot handed out as number `ticket` (handedOut just after
// it was taken) may still take values for a draw to come: the ring has
// handed out no other slot, nor been released, since. Any later slot may
// start a chunk, and the fence inserted there is the one the ring waits
// for before it rewrites the chunk of the slot taken before it; a draw
// from that slot issued after the fence would not be covered by it.
bool uniformSlotStillHeld(const UniformRing& ring, uint64_t ticket);
// Binds the 256 bytes of slot at uniform binding point 0.
void bindUniformSlot(const UniformRing& ring, const uint8_t* slot);
// Unmaps and deletes the buffer and every fence; the ring starts over on
// its next use.
void releaseUniformRing(UniformRing& ring);

} // namespace korvalith::engine::gl
