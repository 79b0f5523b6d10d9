/*
 * Hands out equally sized elements from one reserved range through a free list. take pops the
 * list, calling commitBatch when it is empty, and give pushes, both under the spin lock. reserve
 * and release do not take that lock, so they must not overlap with either.
 */
#include "render/renderer/object_pool.h"

#include "render/renderer/renderer_services.h"
#include "render/services/spin_lock.h"

#include <algorithm>

namespace korvalith::render {

bool ObjectPool::reserve(uint32_t elementSize, uint32_t batch) {
    const QVRVirtualMemory* vm = rendererServices().memory->virtualMemory;
    base_ = static_cast<char*>(vm->reserveMemory(uint64_t{places} * elementSize));
    if (!base_)
        return false;
    elementSize_ = elementSize;
    batch_ = batch;
    initSpinLock(&lock_);
    vm->commitMemory(base_, elementSize);
    // A head that points to itself marks the empty list. elementSize must therefore be at least
    // the size of a pointer.
    link(base_) = base_;
    committed_ = 1;
    return true;
}

void ObjectPool::release() {
    if (base_)
        rendererServices().memory->virtualMemory->releaseMemory(base_);
    base_ = nullptr;
    committed_ = 0;
}

// Pushed highest first so that the lowest address is handed out first.
void ObjectPool::commitBatch() {
    // The last batch is cut short: with a batch of 100, 8101 committed places leave 91.
    const uint32_t count = std::min(batch_, places - committed_);
    char* first = base_ + uint64_t{committed_} * elementSize_;
    rendererServices().memory->virtualMemory->commitMemory(first, uint64_t{count} * elementSize_);
    for (uint32_t i = count; i-- > 0;) {
        char* element = first + uint64_t{i} * elementSize_;
        link(element) = link(base_);
        link(base_) = element;
    }
    committed_ += count;
}

void* ObjectPool::take() {
    if (!base_)
        return nullptr;
    SpinLockGuard guard(&lock_);
    if (link(base_) == base_ && committed_ < places)
        commitBatch();
    void* element = link(base_);
    if (element == base_)
        return nullptr;
    link(base_) = link(element);
    return element;
}

// The element given back last is taken first, whatever its address.
void ObjectPool::give(void* element) {
    SpinLockGuard guard(&lock_);
    link(element) = link(base_);
    link(base_) = element;
}

} // namespace korvalith::render
