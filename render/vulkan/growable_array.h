// The backend's growable arrays (QVRArray: u32 capacity and u32 count ahead
// of the first element, null while nothing was ever stored), allocated from
// IQVRMemory's allocator. Growth makes room for max(needed, 2 x capacity);
// the first allocation holds exactly what is needed.
#pragma once

#include "render/memory/qvr_array.h"
#include "render/vulkan/backend_services.h"

#include <algorithm>

namespace korvalith::render::vulkan {

template <typename T>
uint32_t arrayCount(const T* first) {
    return first ? arrayHeader(first).count : 0;
}

// Room for `extra` more elements; false (array unchanged) when the
// allocator fails or the count would not fit in 32 bits.
template <typename T>
bool reserveArray(T*& first, uint32_t extra) {
    const uint64_t count = arrayCount(first);
    const uint64_t capacity = first ? arrayHeader(first).capacity : 0;
    const uint64_t needed = count + extra;
    if (needed <= capacity)
        return true;
    if (needed > UINT32_MAX)
        return false;
    const uint64_t grown = first ? std::min<uint64_t>(std::max(needed, 2 * capacity), UINT32_MAX) : needed;
    return resizeArray(backendAllocator(), first, static_cast<uint32_t>(grown));
}

template <typename T>
bool appendToArray(T*& first, const T& value) {
    if (!reserveArray(first, 1))
        return false;
    first[arrayHeader(first).count++] = value;
    return true;
}

// Sets the count after a fill (count query, reserveArray, fill).
template <typename T>
void setArrayCount(T* first, uint32_t count) {
    if (first)
        arrayHeader(first).count = count;
}

template <typename T>
void releaseArray(T*& first) {
    freeArray(backendAllocator(), first);
}

} // namespace korvalith::render::vulkan
