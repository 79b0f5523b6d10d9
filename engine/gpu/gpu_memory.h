// The GPU record pool and the memory accounting of pooled objects. Bytes a
// pool holds for nobody are counted in the backend record; bytes a handle
// uses are in the current handle's MemoryBudget. Render-loop thread only.
#pragma once

#include "engine/core/memory_budget.h"
#include "engine/gpu/gpu_records.h"

#include <cstdint>

namespace korvalith::engine::gpu {

// A zeroed record of the GPU record pool (gpuBackendTraits().recordSize
// bytes, 16-byte aligned); null when the pool cannot grow.
void* allocGpuRecord(GpuBackendRecord& backend);
void freeGpuRecord(GpuBackendRecord& backend, void* record);

// The budget of the handle the layer works for, or null.
MemoryBudget* currentHandleBudget(GpuBackendRecord& backend);
// The budget pool of a texture usage: device memory when usage & 0xE7.
constexpr BudgetPool budgetPoolOf(uint8_t usage) {
    return (usage & kDeviceMemoryUsage) != 0 ? BudgetPool_Gpu : BudgetPool_Cpu;
}

// The bytes become pooled: the pooled counter grows, the current handle's
// use shrinks (not below 0).
void chargeMemory(GpuBackendRecord& backend, uint64_t bytes, BudgetPool pool);
// The bytes leave the pools for the current handle: the counter shrinks
// (not below 0), the handle makes room and its use grows.
void refundMemory(GpuBackendRecord& backend, uint64_t bytes, BudgetPool pool);
// Pooled objects being destroyed: the counter shrinks (not below 0).
void uncountMemory(GpuBackendRecord& backend, uint64_t bytes, BudgetPool pool);
// New bytes for the current handle: room is made, then its use grows.
void reserveMemory(GpuBackendRecord& backend, uint64_t bytes, BudgetPool pool);
// Bytes freed for the current handle: its use shrinks (not below 0).
void releaseMemory(GpuBackendRecord& backend, uint64_t bytes, BudgetPool pool);

} // namespace korvalith::engine::gpu
