// The CPU engine's part of an engine context and its eight context slots.
#pragma once

#include "engine/core/context.h"

namespace korvalith::engine {

constexpr uint32_t kCpuContextSlots = 8;

struct BackendContext {
    KorvalithContext_* context = nullptr;
};

// The slot index of a context pointer, or -1 when it is not a slot's start.
int cpuContextSlotIndex(const KorvalithContext_* context);

} // namespace korvalith::engine
