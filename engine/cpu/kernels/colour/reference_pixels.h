// Typed access to the pixels of a tile for the scalar references: value
// `index` of a run of T, read and written through memcpy (tiles need not
// be aligned for T).
#pragma once

#include <cstdint>
#include <cstring>

namespace korvalith::engine {

template <class T> T loadValue(const uint8_t* run, uint32_t index) {
    T value;
    std::memcpy(&value, run + uint64_t(index) * sizeof(T), sizeof(T));
    return value;
}

template <class T> void storeValue(uint8_t* run, uint32_t index, T value) {
    std::memcpy(run + uint64_t(index) * sizeof(T), &value, sizeof(T));
}

} // namespace korvalith::engine
