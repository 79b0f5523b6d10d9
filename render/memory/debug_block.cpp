/*
 * Rounds a request up to its alignment and then to whole pages, reserves one page more, and counts
 * the returned pointer back from that last page. The other functions find the reservation again
 * from the pointer alone.
 */
#include "render/memory/debug_block.h"

#include "render/memory/virtual_memory.h"

#include <sys/mman.h>
#include <unistd.h>

namespace korvalith::render {
namespace {

uint64_t pageBytes() {
    static const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    return page;
}

uint64_t roundUp(uint64_t value, uint64_t multiple) { return (value + multiple - 1) & ~(multiple - 1); }

} // namespace

DebugBlock makeDebugBlock(uint64_t size, uint64_t align) {
    const uint64_t page = pageBytes();
    if (align == 0)
        align = 1;
    // Sizes near 2^64 would wrap the rounding below.
    if (size > (uint64_t{1} << 62) || align > page)
        return {nullptr, nullptr};
    // With 4096-byte pages, size 100 and align 16 give padded 112 and body 4096: the block starts
    // 3984 bytes into the reservation.
    const uint64_t padded = roundUp(size, align);
    const uint64_t body = roundUp(padded, page);
    char* base = static_cast<char*>(reserveMemory(body + page));
    if (!base)
        return {nullptr, nullptr};
    char* end = base + body;
    commitMemory(base, body);
    mprotect(end, page, PROT_NONE);
    return {end - padded, base};
}

uint64_t debugBlockCapacity(const void* pointer) {
    const Reservation reservation = findReservation(pointer);
    if (!reservation.base)
        return 0;
    const char* guard = reservation.base + reservation.length - pageBytes();
    const char* at = static_cast<const char*>(pointer);
    // The comparison comes first because the difference would wrap for a pointer beyond the
    // guard's start.
    return at < guard ? static_cast<uint64_t>(guard - at) : 0;
}

void releaseDebugBlock(void* pointer) {
    if (!pointer)
        return;
    const Reservation reservation = findReservation(pointer);
    if (reservation.base)
        releaseMemory(reservation.base);
}

} // namespace korvalith::render
