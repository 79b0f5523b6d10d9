// The GPU record pool and the accounting between the pools' byte counters
// and the current handle's budget.
#include "engine/gpu/gpu_memory.h"

#include "engine/core/backend_hooks.h"
#include "engine/core/handle.h"
#include "engine/gpu/gpu_backend.h"
#include "engine/gpu/gpu_context.h"

#include <cstring>

namespace korvalith::engine::gpu {

namespace {

// The counters have one writer, the render-loop thread; other handles'
// budget checks only read them.
void addPooled(GpuBackendRecord& backend, BudgetPool pool, uint64_t bytes) {
    std::atomic<uint64_t>& counter = backend.pooledBytes[pool];
    // A separate load and store loses no update with a single writer. Relaxed order suffices for
    // the number itself but orders no other memory.
    counter.store(counter.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
}

void subtractPooled(GpuBackendRecord& backend, BudgetPool pool, uint64_t bytes) {
    std::atomic<uint64_t>& counter = backend.pooledBytes[pool];
    const uint64_t held = counter.load(std::memory_order_relaxed);
    // Stops at zero: taking 100 bytes from a counter of 60 leaves 0 instead of wrapping to a huge
    // unsigned value.
    counter.store(held - (bytes < held ? bytes : held), std::memory_order_relaxed);
}

} // namespace

void* allocGpuRecord(GpuBackendRecord& backend) {
    GpuContext& gpu = *backend.context;
    void* record = acquireSlab(gpu.records, *gpu.context);
    // The whole record is cleared, so callers start from zeros; a failed acquisition is passed on
    // as null.
    if (record != nullptr) std::memset(record, 0, gpu.records.recordSize);
    return record;
}

void freeGpuRecord(GpuBackendRecord& backend, void* record) {
    GpuContext& gpu = *backend.context;
    releaseSlab(gpu.records, *gpu.context, record);
}

// Null while no handle is current. The functions below then still move the pool counters but leave
// every budget alone.
MemoryBudget* currentHandleBudget(GpuBackendRecord& backend) {
    KorvalithHandle_* handle = backend.context->currentHandle;
    return handle != nullptr ? &handle->caches.budget : nullptr;
}

// Hands bytes from the current handle to the pool: the pool counter rises by the amount the
// handle's budget gives up.
void chargeMemory(GpuBackendRecord& backend, uint64_t bytes, BudgetPool pool) {
    addPooled(backend, pool, bytes);
    if (MemoryBudget* budget = currentHandleBudget(backend)) releaseBudget(*budget, pool, bytes);
}

void refundMemory(GpuBackendRecord& backend, uint64_t bytes, BudgetPool pool) {
    // The reverse of chargeMemory. The bytes leave the pool counter before they are reserved, so
    // they are never counted on both sides at once.
    subtractPooled(backend, pool, bytes);
    reserveMemory(backend, bytes, pool);
}

// Lowers the pool counter only; no handle takes the bytes over.
void uncountMemory(GpuBackendRecord& backend, uint64_t bytes, BudgetPool pool) { subtractPooled(backend, pool, bytes); }

void reserveMemory(GpuBackendRecord& backend, uint64_t bytes, BudgetPool pool) {
    MemoryBudget* budget = currentHandleBudget(backend);
    if (budget == nullptr) return;
    // Room is reserved before the charge is made. Nothing is returned, so callers learn of no
    // shortage here.
    reserveBudget(*budget, pool, bytes);
    chargeBudget(*budget, pool, bytes);
}

// Undoes the charge of reserveMemory on the handle that is current now, without touching the pool
// counter.
void releaseMemory(GpuBackendRecord& backend, uint64_t bytes, BudgetPool pool) {
    if (MemoryBudget* budget = currentHandleBudget(backend)) releaseBudget(*budget, pool, bytes);
}

} // namespace korvalith::engine::gpu
