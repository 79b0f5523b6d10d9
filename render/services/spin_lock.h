// The framework's byte spin lock: 0 free, 1 taken. Busy-waits without pause
// or back-off; meant for short sections.
#pragma once

#include <atomic>
#include <cstdint>

namespace korvalith::render {

inline void initSpinLock(uint8_t* lock) {
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

inline void lockSpinLock(uint8_t* lock) {
    while (__atomic_exchange_n(lock, uint8_t{1}, __ATOMIC_ACQUIRE) != 0) {
    }
}

inline void unlockSpinLock(uint8_t* lock) {
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

class SpinLockGuard {
public:
    explicit SpinLockGuard(uint8_t* lock) : lock_(lock) { lockSpinLock(lock_); }
    ~SpinLockGuard() { unlockSpinLock(lock_); }
    SpinLockGuard(const SpinLockGuard&) = delete;
    SpinLockGuard& operator=(const SpinLockGuard&) = delete;

private:
    uint8_t* lock_;
};

} // namespace korvalith::render
