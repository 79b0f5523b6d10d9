#include "linker/block_cache.h"

#include <cstdlib>
#include <mutex>

namespace korvalith::linker::block_cache {
namespace {

struct Entry {
    void* block = nullptr;
    uint64_t bytes = 0;
    uint64_t age = 0; // release() count when kept; smaller is older
};

// The one process-wide store, guarded by its mutex (a leaf: nothing else
// is locked while it is held, and nothing is freed under it). Its
// destructor runs when the library is unloaded; a block released after
// that is freed at once.
class Store {
public:
    constexpr Store() = default;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store() {
        clear();
        std::lock_guard lock(mutex_);
        closed_ = true;
    }

    void* take(uint64_t size, uint64_t& bytes) {
        std::lock_guard lock(mutex_);
        Entry* best = nullptr;
        for (Entry& entry : entries_) {
            if (entry.block == nullptr || entry.bytes < size || entry.bytes / 2 > size) continue;
            if (best == nullptr || entry.bytes < best->bytes) best = &entry;
        }
        if (best == nullptr) return nullptr;
        void* block = best->block;
        bytes = best->bytes;
        kept_ -= best->bytes;
        *best = Entry{};
        return block;
    }

    // Keeps the block, making room by taking out the oldest; false (and
    // nothing kept) when the store is closed. The blocks taken out are left
    // in `evicted` for the caller to free outside the lock.
    bool keep(void* block, uint64_t bytes, void* (&evicted)[kEntries], uint32_t& evictedCount) {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        for (;;) {
            Entry* empty = nullptr;
            Entry* oldest = nullptr;
            for (Entry& entry : entries_) {
                if (entry.block == nullptr) empty = &entry;
                else if (oldest == nullptr || entry.age < oldest->age) oldest = &entry;
            }
            if (empty != nullptr && kept_ + bytes <= kMaxBytes) {
                *empty = Entry{block, bytes, ++releases_};
                kept_ += bytes;
                return true;
            }
            evicted[evictedCount++] = oldest->block;
            kept_ -= oldest->bytes;
            *oldest = Entry{};
        }
    }

    void clear() {
        Entry kept[kEntries];
        {
            std::lock_guard lock(mutex_);
            for (uint32_t i = 0; i < kEntries; ++i) {
                kept[i] = entries_[i];
                entries_[i] = Entry{};
            }
            kept_ = 0;
        }
        for (const Entry& entry : kept) std::free(entry.block);
    }

    uint64_t keptBytes() {
        std::lock_guard lock(mutex_);
        return kept_;
    }

private:
    std::mutex mutex_;
    Entry entries_[kEntries];
    uint64_t kept_ = 0;
    uint64_t releases_ = 0;
    bool closed_ = false;
};

constinit Store store;

} // namespace

void* allocate(uint64_t size, uint64_t& bytes) {
    if (size >= kMinBytes && size <= kMaxBytes) {
        if (void* block = store.take(size, bytes)) return block;
    }
    const uint64_t rounded = (size + kAlignment - 1) & ~(kAlignment - 1);
    if (rounded < size || rounded > SIZE_MAX) return nullptr;
    void* block = std::aligned_alloc(kAlignment, size_t(rounded));
    bytes = block != nullptr ? rounded : 0;
    return block;
}

void release(void* block, uint64_t bytes) {
    if (block == nullptr) return;
    if (bytes < kMinBytes || bytes > kMaxBytes) {
        std::free(block);
        return;
    }
    void* evicted[kEntries] = {};
    uint32_t evictedCount = 0;
    if (!store.keep(block, bytes, evicted, evictedCount)) std::free(block);
    for (uint32_t i = 0; i < evictedCount; ++i) std::free(evicted[i]);
}

void clear() { store.clear(); }

uint64_t keptBytes() { return store.keptBytes(); }

} // namespace korvalith::linker::block_cache
