#include "render/memory/virtual_memory.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>

namespace korvalith::render {
namespace {

// Ordered, so that an address inside a reservation finds its base.
struct ReservationMap {
    std::mutex mutex;
    std::map<char*, uint64_t> lengths;
};

ReservationMap& reservations() {
    static auto* map = new ReservationMap();
    return *map;
}

} // namespace

void* reserveMemory(uint64_t size) {
    void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) {
        // The memory service sits below the logger, so it reports directly.
        std::fprintf(stderr, "QVR memory: reserving %llu bytes failed: %s\n", static_cast<unsigned long long>(size),
                     std::strerror(errno));
        return nullptr;
    }
    auto& map = reservations();
    std::lock_guard lock(map.mutex);
    map.lengths[static_cast<char*>(base)] = size;
    return base;
}

// Reserved pages are usable at once; physical pages arrive on first touch.
void commitMemory(void*, uint64_t) {}

void releaseMemory(void* base) {
    auto& map = reservations();
    // Unmapped under the lock: once the range is free another thread's
    // reservation may take it and record the same base.
    std::lock_guard lock(map.mutex);
    auto it = map.lengths.find(static_cast<char*>(base));
    if (it == map.lengths.end())
        return;
    munmap(base, it->second);
    map.lengths.erase(it);
}

Reservation findReservation(const void* address) {
    auto& map = reservations();
    std::lock_guard lock(map.mutex);
    auto it = map.lengths.upper_bound(static_cast<char*>(const_cast<void*>(address)));
    if (it == map.lengths.begin())
        return {nullptr, 0};
    --it;
    if (static_cast<const char*>(address) >= it->first + it->second)
        return {nullptr, 0};
    return {it->first, it->second};
}

} // namespace korvalith::render
