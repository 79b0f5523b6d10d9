// Address-space reservations, recorded base to length. Safe from any thread:
// the debug variant reserves and releases on every allocation.
#pragma once

#include <cstdint>

namespace korvalith::render {

// Maps size bytes readable and writable without reserving swap; null (and a
// line on standard error) when the system refuses.
void* reserveMemory(uint64_t size);
void commitMemory(void* address, uint64_t size);
// Unmaps a recorded base; anything else is ignored.
void releaseMemory(void* base);

struct Reservation {
    char* base;
    uint64_t length;
};
// The reservation holding address, or {nullptr, 0}.
Reservation findReservation(const void* address);

} // namespace korvalith::render
