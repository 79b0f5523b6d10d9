// QVRArray: a growable array known by the pointer to its first element, with
// u32 capacity and u32 count just ahead of it. Storage comes from a
// QVRAllocator's realloc with byte sizes that include the header.
#pragma once

#include "korvalith/render/qvr_memory.h"

#include <cstdint>

namespace korvalith::render {

struct QVRArrayHeader {
    uint32_t capacity;
    uint32_t count;
};
static_assert(sizeof(QVRArrayHeader) == 8);

template <typename T>
QVRArrayHeader& arrayHeader(T* first) {
    return reinterpret_cast<QVRArrayHeader*>(first)[-1];
}

template <typename T>
const QVRArrayHeader& arrayHeader(const T* first) {
    return reinterpret_cast<const QVRArrayHeader*>(first)[-1];
}

template <typename T>
uint64_t arrayBytes(uint32_t capacity) {
    return sizeof(QVRArrayHeader) + uint64_t{capacity} * sizeof(T);
}

// Sets the capacity (a null array starts with count 0); false, leaving the
// array as it was, when the allocator fails.
template <typename T>
bool resizeArray(const QVRAllocator& allocator, T*& first, uint32_t capacity) {
    auto* header = first ? &arrayHeader(first) : nullptr;
    const uint64_t oldBytes = header ? arrayBytes<T>(header->capacity) : 0;
    auto* grown = static_cast<QVRArrayHeader*>(
        allocator.realloc(allocator.userData, header, oldBytes, arrayBytes<T>(capacity)));
    if (!grown)
        return false;
    if (!header)
        grown->count = 0;
    grown->capacity = capacity;
    first = reinterpret_cast<T*>(grown + 1);
    return true;
}

template <typename T>
void freeArray(const QVRAllocator& allocator, T*& first) {
    if (!first)
        return;
    allocator.realloc(allocator.userData, &arrayHeader(first), arrayBytes<T>(arrayHeader(first).capacity), 0);
    first = nullptr;
}

} // namespace korvalith::render
