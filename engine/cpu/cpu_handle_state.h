// What the CPU engine keeps for a handle between nodes (the handle's
// backendState): made by the first pattern node the handle evaluates,
// freed with the handle, by a cache transfer or by an eviction of every
// result (destroyPatternWorkers).
#pragma once

#include "engine/cpu/builders/pattern/pattern_workers.h"

namespace korvalith::engine {

struct BackendHandleState {
    PatternWorkers patternWorkers;
};

} // namespace korvalith::engine
