// A fixed pool of 8192 equally sized objects in one reserved range. Element
// 0 is the pool's head: its first word points to the first free element,
// and the free list (threaded through each free element's first word) ends
// at the head itself, so at most 8191 objects exist at once. Addresses stay
// stable for the pool's life; memory is committed a batch at a time.
#pragma once

#include <cstdint>

namespace korvalith::render {

class ObjectPool {
public:
    static constexpr uint32_t places = 8192;

    // False when the range cannot be reserved.
    bool reserve(uint32_t elementSize, uint32_t batch);
    void release();
    // The lowest free address; null once all 8191 objects are out.
    void* take();
    void give(void* element);
    uint32_t committedPlaces() const { return committed_; }

private:
    void commitBatch();
    void*& link(void* element) { return *static_cast<void**>(element); }

    char* base_ = nullptr;
    uint32_t elementSize_ = 0;
    uint32_t batch_ = 0;
    uint32_t committed_ = 0;
    uint8_t lock_ = 0;
};

} // namespace korvalith::render
