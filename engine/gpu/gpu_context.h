// The GPU engine layer's part of the one engine context of the process.
#pragma once

#include "engine/core/context.h"

#include <atomic>
#include <cstdint>

namespace korvalith::engine {

// What only the GPU engines keep of their context: the device, whose budget
// the GPU layer charges, and the bytes held in its reuse pools.
struct BackendContext {
    KorvalithContext_* context = nullptr;
    bool initialised = false;
    void* opaqueDevice = nullptr; // the device object the device layer made
    KorvalithHandle_* currentHandle = nullptr;
    std::atomic<uint64_t> pooledBytes[2]{}; // by BudgetPool
};

inline BackendContext& gpuContextOf(const KorvalithContext_& context) { return *context.backend; }

// korvalithContextJoinChildrenThread: restarts the worker pool.
void contextJoinChildrenThread(KorvalithContext_* context);

} // namespace korvalith::engine
