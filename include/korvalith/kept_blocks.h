// A bounded store of freed heap blocks that serve later allocations of
// about their size, so that memory written once is not handed back to the
// system and met again as page faults by the next user. At most Entries
// blocks and MaxBytes in all; making room frees the oldest kept first. A
// kept block serves requests from half its size up to its size. Any thread:
// the mutex is a leaf (nothing else is locked while it is held, and no
// block is freed under it). Blocks are released with free().
#pragma once

#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace korvalith {

template <uint32_t Entries, uint64_t MaxBytes>
class KeptBlocks {
public:
    constexpr KeptBlocks() = default;
    ~KeptBlocks() { close(); }
    KeptBlocks(const KeptBlocks&) = delete;
    KeptBlocks& operator=(const KeptBlocks&) = delete;

    // The smallest kept block of at least size bytes and at most twice as
    // many, aligned to alignment (a power of two), with its usable size in
    // bytes; null when none is.
    void* take(uint64_t size, uint64_t alignment, uint64_t& bytes) {
        std::lock_guard lock(mutex_);
        Entry* best = nullptr;
        for (Entry& entry : entries_) {
            if (entry.block == nullptr || entry.bytes < size || entry.bytes / 2 > size) continue;
            if ((reinterpret_cast<uintptr_t>(entry.block) & (alignment - 1)) != 0) continue;
            if (best == nullptr || entry.bytes < best->bytes) best = &entry;
        }
        if (best == nullptr) return nullptr;
        void* block = best->block;
        bytes = best->bytes;
        kept_ -= best->bytes;
        *best = Entry{};
        return block;
    }

    // Keeps a block of `bytes` usable bytes, freeing the oldest kept ones to
    // make room; frees it instead when it is larger than MaxBytes or the
    // store is closed.
    void keep(void* block, uint64_t bytes) {
        if (block == nullptr) return;
        void* evicted[Entries] = {};
        uint32_t evictedCount = 0;
        bool kept = false;
        if (bytes <= MaxBytes) {
            std::lock_guard lock(mutex_);
            while (!closed_) {
                Entry* empty = nullptr;
                Entry* oldest = nullptr;
                for (Entry& entry : entries_) {
                    if (entry.block == nullptr) empty = &entry;
                    else if (oldest == nullptr || entry.age < oldest->age) oldest = &entry;
                }
                if (empty != nullptr && kept_ + bytes <= MaxBytes) {
                    *empty = Entry{block, bytes, ++keeps_};
                    kept_ += bytes;
                    kept = true;
                    break;
                }
                evicted[evictedCount++] = oldest->block;
                kept_ -= oldest->bytes;
                *oldest = Entry{};
            }
        }
        if (!kept) std::free(block);
        for (uint32_t i = 0; i < evictedCount; ++i) std::free(evicted[i]);
    }

    // Frees every kept block.
    void clear() { release(false); }
    // Frees every kept block; blocks kept from now on are freed at once.
    void close() { release(true); }

    uint64_t keptBytes() {
        std::lock_guard lock(mutex_);
        return kept_;
    }

private:
    struct Entry {
        void* block = nullptr;
        uint64_t bytes = 0; // usable size
        uint64_t age = 0;   // keep() count when kept; smaller is older
    };

    void release(bool closing) {
        Entry kept[Entries];
        {
            std::lock_guard lock(mutex_);
            for (uint32_t i = 0; i < Entries; ++i) {
                kept[i] = entries_[i];
                entries_[i] = Entry{};
            }
            kept_ = 0;
            closed_ = closed_ || closing;
        }
        for (const Entry& entry : kept) std::free(entry.block);
    }

    std::mutex mutex_;
    Entry entries_[Entries];
    uint64_t kept_ = 0;
    uint64_t keeps_ = 0;
    bool closed_ = false;
};

} // namespace korvalith
