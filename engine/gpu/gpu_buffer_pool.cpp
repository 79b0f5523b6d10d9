// The pool of vertex and instance buffers: 32 size classes, one list per
// buffer kind in each. A buffer is out (held by a batch) or pooled.
#include "engine/gpu/gpu_backend.h"
#include "engine/gpu/gpu_memory.h"
#include "engine/gpu/gpu_texture_pool.h"

#include <algorithm>
#include <bit>
#include <cstdint>

namespace korvalith::engine::gpu {

namespace {

// Bits 4 and 5 of a kind are not part of it; unknown kinds share list 0.
uint32_t kindListOf(uint32_t kind) {
    kind &= ~0x30u;
    return kind < kBufferKinds ? kind : 0;
}

// First fit within one class list. Capacities there differ, because a new buffer is made at the
// larger of 2^class and the request: 5 and 6 bytes both fall in class 2, so a pooled 5-byte buffer
// must be passed over for a 6-byte request. Walking the links rather than the buffers lets the
// head be unlinked like an inner entry.
GpuBuffer* takePooled(GpuBuffer** list, uint64_t bytes) {
    for (GpuBuffer** link = list; *link != nullptr; link = &(*link)->next) {
        GpuBuffer* buffer = *link;
        if (buffer->capacity < bytes) continue;
        *link = buffer->next;
        buffer->next = nullptr;
        return buffer;
    }
    return nullptr;
}

} // namespace

// Log2 rounded at the midpoint: 6 bytes give d = 2 and 8 - 6 = 2, which is not below 2, so class
// 2; 7 bytes give 1, so class 3.
uint32_t bufferSizeClass(uint64_t bytes) {
    if (bytes == 0) return 0;
    const uint32_t d = uint32_t(std::bit_width(bytes) - 1);
    // One class up when bytes exceeds 1.5 x 2^d.
    const bool up = d >= 1 && (uint64_t(2) << d) - bytes < (uint64_t(1) << (d - 1));
    return d + (up ? 1 : 0);
}

void initGpuBufferPool(GpuBufferPool& pool, GpuBackendRecord& backend) {
    pool.backend = &backend;
    for (auto& lists : pool.lists) std::fill(std::begin(lists), std::end(lists), nullptr);
}

GpuBuffer* acquireGpuBuffer(GpuBufferPool& pool, uint32_t stride, uint32_t count, uint32_t kind) {
    const uint64_t bytes = uint64_t(stride) * count;
    const uint32_t sizeClass = bufferSizeClass(bytes);
    if (bytes == 0 || bytes > UINT32_MAX || sizeClass >= kBufferSizeClasses) return nullptr; // capacities are 32-bit
    GpuBackendRecord& backend = *pool.backend;
    GpuBuffer** list = &pool.lists[sizeClass][kindListOf(kind)];
    GpuBuffer* buffer = takePooled(list, bytes);
    if (buffer != nullptr) {
        refundMemory(backend, buffer->capacity, BudgetPool_Gpu);
    } else {
        buffer = static_cast<GpuBuffer*>(allocGpuRecord(backend));
        if (buffer == nullptr) return nullptr;
        const uint32_t capacity = uint32_t(std::max(uint64_t(1) << sizeClass, bytes));
        // The bytes are counted before the object exists, so a failed creation has to release the
        // same capacity and return the record.
        reserveMemory(backend, capacity, BudgetPool_Gpu);
        if (!createBufferObject(*buffer, backend, capacity, kindListOf(kind))) {
            releaseMemory(backend, capacity, BudgetPool_Gpu);
            freeGpuRecord(backend, buffer);
            return nullptr;
        }
        buffer->capacity = capacity;
    }
    buffer->stride = stride;
    buffer->count = count;
    buffer->kind = kindListOf(kind);
    // releaseGpuBuffer pushes onto this remembered list, so the pool must stay at its address
    // while buffers are out.
    buffer->link = list;
    return buffer;
}

// Call once per acquire: releasing a buffer that already heads its list would make it its own
// successor, and a search could then loop forever.
void releaseGpuBuffer(GpuBufferPool& pool, GpuBuffer& buffer) {
    buffer.next = *buffer.link;
    *buffer.link = &buffer;
    chargeMemory(*pool.backend, buffer.capacity, BudgetPool_Gpu);
}

void destroyPooledBuffers(GpuBufferPool& pool) {
    GpuBackendRecord& backend = *pool.backend;
    for (auto& lists : pool.lists) {
        for (GpuBuffer*& head : lists) {
            while (GpuBuffer* buffer = head) {
                // The head moves on before the record is freed, which leaves every list empty and
                // the pool usable again.
                head = buffer->next;
                destroyBufferObject(*buffer, backend);
                uncountMemory(backend, buffer->capacity, BudgetPool_Gpu);
                freeGpuRecord(backend, buffer);
            }
        }
    }
}

} // namespace korvalith::engine::gpu
