/*
 * Hands out power-of-two blocks of address space under a tag and takes back all blocks of a tag at
 * once. The normal variant is a buddy heap in one reservation, made by the first allocation: free
 * offsets sit in one ordered set per order, and a chain of records links the blocks of each tag.
 * The debug variant gives each block its own guarded reservation and only remembers the bases per
 * tag. Both draw tags from the same counter, and resetPageHeap empties both.
 */
#include "render/memory/page_heap.h"

#include "render/memory/debug_block.h"
#include "render/memory/virtual_memory.h"
#include "render/services/spin_lock.h"

#include <atomic>
#include <bit>
#include <mutex>
#include <set>
#include <unordered_map>

namespace korvalith::render {
namespace {

constexpr uint32_t noIndex = 0xFFFFFFFFu;

struct PageBlockRecord {
    uint64_t address; // 0 while the record is free
    uint32_t order;   // all ones while free
    uint32_t next;    // next record of the tag's chain or of the free records
};

struct TagChain {
    // New records go in at the head, so the tail stays the tag's first record. It is kept so that
    // the whole chain can join the free records in one step.
    uint32_t head;
    uint32_t tail;
};

// Guarded by `lock`, except the reservation size and the tag counter.
struct BuddyHeap {
    uint8_t lock = 0;
    char* base = nullptr;
    char* committedEnd = nullptr;
    uint32_t topOrder = 0;
    // The ordering makes begin() the lowest offset, and find() can look up a buddy directly.
    std::vector<std::set<uint64_t>> freeLists; // offsets from base, per order
    std::vector<PageBlockRecord> records;
    uint32_t freeRecordHead = noIndex;
    std::unordered_map<uint64_t, TagChain> tags;
};

BuddyHeap& heap() {
    static auto* state = new BuddyHeap();
    return *state;
}

std::atomic<uint64_t> reservationBytes{defaultPageHeapReservation};
std::atomic<uint64_t> tagCounter{0};

uint64_t blockBytes(uint32_t order) { return pageBlockBytes << order; }

// The smallest k with 4 MiB << k >= size (size > 0).
uint32_t orderFor(uint64_t size) {
    // Rounds up without adding to size, so large sizes cannot wrap. For example, 9 MiB gives 2 + 1
    // = 3 units, bit_ceil makes that 4, and the result is order 2, a 16 MiB block.
    const uint64_t units = (size >> 22) + ((size & (pageBlockBytes - 1)) != 0);
    return static_cast<uint32_t>(std::bit_width(std::bit_ceil(units)) - 1);
}

bool reserve(BuddyHeap& h) {
    const uint64_t bytes = reservationBytes.load();
    h.base = static_cast<char*>(reserveMemory(bytes));
    if (!h.base)
        return false;
    h.committedEnd = h.base;
    h.topOrder = orderFor(bytes);
    h.freeLists.assign(h.topOrder + 1, {});
    h.freeLists[h.topOrder].insert(0);
    return true;
}

// The lowest free block of the order, splitting larger ones; false when
// none is left.
bool takeBlock(BuddyHeap& h, uint32_t order, uint64_t& offset) {
    // Ends the recursion when no larger block is free, and also refuses a request too large for
    // the present reservation.
    if (order > h.topOrder)
        return false;
    auto& list = h.freeLists[order];
    if (!list.empty()) {
        offset = *list.begin();
        list.erase(list.begin());
        return true;
    }
    if (!takeBlock(h, order + 1, offset))
        return false;
    // The lower half goes to the caller and the upper half stays free. Taking order 0 from a lone
    // 16 MiB block at offset 0 leaves 8 MiB free at offset 8 MiB and 4 MiB free at offset 4 MiB.
    list.insert(offset + blockBytes(order));
    return true;
}

void giveBack(BuddyHeap& h, uint64_t offset, uint32_t order) {
    while (order < h.topOrder) {
        auto& list = h.freeLists[order];
        // A block's offset is a multiple of its size, so flipping the size bit gives its buddy. An
        // 8 MiB block at 24 MiB has its buddy at 16 MiB; clearing the bit gives the merged 16 MiB
        // block at 16 MiB.
        auto buddy = list.find(offset ^ blockBytes(order));
        if (buddy == list.end())
            break;
        list.erase(buddy);
        offset &= ~blockBytes(order);
        ++order;
    }
    h.freeLists[order].insert(offset);
}

uint32_t takeRecord(BuddyHeap& h) {
    if (h.freeRecordHead == noIndex) {
        // Growth can move the records, so chains hold indexes, not pointers.
        h.records.push_back({0, noIndex, noIndex});
        return static_cast<uint32_t>(h.records.size() - 1);
    }
    const uint32_t index = h.freeRecordHead;
    h.freeRecordHead = h.records[index].next;
    return index;
}

void chainRecord(BuddyHeap& h, uint64_t tag, uint32_t index) {
    auto [it, created] = h.tags.try_emplace(tag, TagChain{index, index});
    h.records[index].next = created ? noIndex : it->second.head;
    it->second.head = index;
}

void* allocTaggedPages(uint64_t tag, uint64_t size) {
    if (size == 0 || size > reservationBytes.load())
        return nullptr;
    const uint32_t order = orderFor(size);
    BuddyHeap& h = heap();
    SpinLockGuard guard(&h.lock);
    if (!h.base && !reserve(h))
        return nullptr;
    uint64_t offset = 0;
    if (!takeBlock(h, order, offset))
        return nullptr;
    char* end = h.base + offset + blockBytes(order);
    // committedEnd only rises until a reset. A 4 MiB block followed by an 8 MiB one at offset 8
    // MiB commits from 4 to 16 MiB, including the free gap, so everything below the mark has been
    // passed to commitMemory once.
    if (end > h.committedEnd) {
        commitMemory(h.committedEnd, static_cast<uint64_t>(end - h.committedEnd));
        h.committedEnd = end;
    }
    const uint32_t index = takeRecord(h);
    h.records[index].address = reinterpret_cast<uint64_t>(h.base + offset);
    h.records[index].order = order;
    chainRecord(h, tag, index);
    return h.base + offset;
}

void freeTaggedPages(uint64_t tag) {
    BuddyHeap& h = heap();
    SpinLockGuard guard(&h.lock);
    auto it = h.tags.find(tag);
    if (it == h.tags.end())
        return;
    // The loop step reads next after the body has run, so the body must leave that field alone.
    for (uint32_t index = it->second.head; index != noIndex; index = h.records[index].next) {
        PageBlockRecord& record = h.records[index];
        giveBack(h, record.address - reinterpret_cast<uint64_t>(h.base), record.order);
        record.address = 0;
        record.order = noIndex;
    }
    // The tail must point to the old free records before the head is replaced, or those records
    // would be lost.
    h.records[it->second.tail].next = h.freeRecordHead;
    h.freeRecordHead = it->second.head;
    h.tags.erase(it);
}

// Debug variant: each block is its own guarded reservation; the tag map is
// shared by every thread that allocates, so it has a lock of its own.
struct DebugTags {
    std::mutex mutex;
    std::unordered_map<uint64_t, std::vector<void*>> reservations;
};

DebugTags& debugTags() {
    static auto* tags = new DebugTags();
    return *tags;
}

void* debugAllocTaggedPages(uint64_t tag, uint64_t size) { return debugAllocAlignedPages(tag, size, 1); }

void debugFreeTaggedPages(uint64_t tag) {
    std::vector<void*> bases;
    {
        auto& tags = debugTags();
        std::lock_guard lock(tags.mutex);
        auto it = tags.reservations.find(tag);
        if (it == tags.reservations.end())
            return;
        // The list is moved out so that the reservations are released after the mutex is unlocked.
        bases = std::move(it->second);
        tags.reservations.erase(it);
    }
    for (void* base : bases)
        releaseMemory(base);
}

} // namespace

void* debugAllocAlignedPages(uint64_t tag, uint64_t size, uint32_t align) {
    DebugBlock block = makeDebugBlock(size, align);
    if (!block.pointer)
        return nullptr;
    auto& tags = debugTags();
    std::lock_guard lock(tags.mutex);
    tags.reservations[tag].push_back(block.reservation);
    return block.pointer;
}

// The first tag is 1. A reset does not restart the counter, so old tags are not handed out again.
uint64_t newPageTag() { return tagCounter.fetch_add(1) + 1; }
uint32_t pageHeapBlockSize() { return static_cast<uint32_t>(pageBlockBytes); }

const QVRPageHeap normalPageHeap = {allocTaggedPages, freeTaggedPages, newPageTag, pageHeapBlockSize};
const QVRPageHeap debugPageHeap = {debugAllocTaggedPages, debugFreeTaggedPages, newPageTag, pageHeapBlockSize};

bool setPageHeapReservation(uint64_t bytes) {
    // reserve() starts with a single block of the rounded-up order, so 12 MiB would yield a 16 MiB
    // block reaching past the reservation.
    if (bytes < pageBlockBytes || bytes > defaultPageHeapReservation || !std::has_single_bit(bytes))
        return false;
    // A heap already reserved keeps its size until resetPageHeap.
    reservationBytes.store(bytes);
    return true;
}

void resetPageHeap() {
    std::vector<void*> debugBases;
    {
        auto& tags = debugTags();
        std::lock_guard lock(tags.mutex);
        for (auto& [tag, bases] : tags.reservations)
            debugBases.insert(debugBases.end(), bases.begin(), bases.end());
        tags.reservations.clear();
    }
    for (void* base : debugBases)
        releaseMemory(base);
    BuddyHeap& h = heap();
    SpinLockGuard guard(&h.lock);
    if (h.base)
        releaseMemory(h.base);
    // The null base makes the next allocation reserve again, with the size set by then.
    h.base = nullptr;
    h.committedEnd = nullptr;
    h.freeLists.clear();
    h.records.clear();
    h.freeRecordHead = noIndex;
    h.tags.clear();
}

// Takes a snapshot under the lock, sorted by order and then offset; it is empty while nothing is
// reserved.
std::vector<FreePageBlock> pageHeapFreeBlocks() {
    BuddyHeap& h = heap();
    SpinLockGuard guard(&h.lock);
    std::vector<FreePageBlock> blocks;
    for (uint32_t order = 0; order < h.freeLists.size(); ++order)
        for (uint64_t offset : h.freeLists[order])
            blocks.push_back({order, offset});
    return blocks;
}

const char* pageHeapBase() {
    BuddyHeap& h = heap();
    SpinLockGuard guard(&h.lock);
    return h.base;
}

} // namespace korvalith::render
