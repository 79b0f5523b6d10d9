/*
 * Hands out runs of pages from fixed-size blocks and takes them back. Each run is one record
 * linked to its address neighbours in the block; free runs also sit in the list for their length,
 * while pages in use point back to their record through pageRuns. allocatePages takes a run,
 * splits off the surplus and backs the block with memory on demand; freePages finds the records
 * from the page numbers, cuts them to the freed span and merges them. A run's pageCount picks its
 * list, so a run must leave the list before that count changes.
 */
#include "render/vulkan/memory/page_allocator.h"

#include "render/vulkan/frames/frame_context.h"

#include <algorithm>
#include <new>

namespace korvalith::render::vulkan {

namespace {
constexpr uint32_t runsPerChunk = 4096;

// Page 5 of block 0 gives 0x10005; the + 1 keeps the handle of the very first page from being 0.
QVRVulkanPageHandle handleOf(const QVRVulkanPageRun& run) { return run.firstPage | (run.block + 1) << 16; }
} // namespace

QVRVulkanPageAllocator::QVRVulkanPageAllocator(VmaAllocator memory) : memory_(memory) {}

QVRVulkanPageAllocator::~QVRVulkanPageAllocator() {
    // Blocks whose memory already went to a frame's deferred destruction have a null allocation
    // here, so it is not freed twice.
    for (auto& block : blocks_)
        if (block->allocation)
            vmaFreeMemory(memory_, block->allocation);
}

QVRVulkanPageRun* QVRVulkanPageAllocator::takeRun() {
    if (!runPool_) {
        // Records must stay at fixed addresses, because the lists and pageRuns hold raw pointers
        // to them; chunks are kept until the allocator goes.
        runChunks_.push_back(std::make_unique<QVRVulkanPageRun[]>(runsPerChunk));
        QVRVulkanPageRun* chunk = runChunks_.back().get();
        for (uint32_t i = 0; i < runsPerChunk; ++i)
            chunk[i].next = i + 1 < runsPerChunk ? &chunk[i + 1] : nullptr;
        runPool_ = chunk;
    }
    QVRVulkanPageRun* run = runPool_;
    // The pool link is read first, since clearing the record wipes it.
    runPool_ = run->next;
    *run = {};
    return run;
}

void QVRVulkanPageAllocator::returnRun(QVRVulkanPageRun* run) {
    run->next = runPool_;
    runPool_ = run;
}

void QVRVulkanPageAllocator::pushFree(QVRVulkanPageRun* run) {
    QVRVulkanPageRun*& head = freeLists_[run->pageCount];
    run->free = 1;
    run->previousFree = nullptr;
    run->nextFree = head;
    if (head)
        head->previousFree = run;
    head = run;
}

void QVRVulkanPageAllocator::unlinkFree(QVRVulkanPageRun* run) {
    if (run->previousFree)
        run->previousFree->nextFree = run->nextFree;
    else
        freeLists_[run->pageCount] = run->nextFree;
    if (run->nextFree)
        run->nextFree->previousFree = run->previousFree;
    run->previousFree = run->nextFree = nullptr;
}

void QVRVulkanPageAllocator::unlinkAddress(QVRVulkanPageRun* run) {
    if (run->previous)
        run->previous->next = run->next;
    if (run->next)
        run->next->previous = run->previous;
}

// run keeps its first keepPages pages; a new record, linked after it, takes
// the rest with the given free flag (not yet in a free list).
QVRVulkanPageRun* QVRVulkanPageAllocator::splitAfter(QVRVulkanPageRun* run, uint32_t keepPages, uint32_t free) {
    QVRVulkanPageRun* rest = takeRun();
    rest->block = run->block;
    rest->firstPage = run->firstPage + keepPages;
    rest->pageCount = run->pageCount - keepPages;
    rest->free = free;
    rest->previous = run;
    rest->next = run->next;
    if (run->next)
        run->next->previous = rest;
    run->next = rest;
    run->pageCount = keepPages;
    return rest;
}

// The exact length first, else the shortest longer run; a new block when
// every list is empty.
QVRVulkanPageRun* QVRVulkanPageAllocator::takeFreeRun(uint32_t pageCount) {
    // Lists of shorter runs are not looked at, so a new block can be added while short runs are
    // still free.
    for (uint32_t length = pageCount; length <= pagesPerBlock; ++length) {
        if (QVRVulkanPageRun* run = freeLists_[length]) {
            unlinkFree(run);
            return run;
        }
    }
    blocks_.push_back(std::make_unique<QVRVulkanPageBlock>());
    QVRVulkanPageRun* run = takeRun();
    run->block = uint32_t(blocks_.size() - 1);
    run->pageCount = pagesPerBlock;
    firstRuns_.push_back(run);
    return run;
}

// freePages reaches a record only through this table, so pages in use that move to another record
// must be filled in again.
void QVRVulkanPageAllocator::mapPages(QVRVulkanPageRun* run) {
    QVRVulkanPageBlock& block = *blocks_[run->block];
    std::fill_n(block.pageRuns + run->firstPage, run->pageCount, run);
}

std::optional<QVRVulkanPageHandle> QVRVulkanPageAllocator::allocatePages(uint32_t pageSize, uint32_t memoryTypeBits,
                                                      uint32_t pageCount) {
    if (pageCount == 0 || pageCount > pagesPerBlock)
        return std::nullopt;
    QVRVulkanPageRun* run = takeFreeRun(pageCount);
    run->free = 0;
    if (run->pageCount > pageCount) {
        QVRVulkanPageRun* rest = splitAfter(run, pageCount, 1);
        // Absorbs a free run behind the remainder before the remainder is listed, so that free
        // runs do not lie side by side.
        if (QVRVulkanPageRun* neighbour = rest->next; neighbour && neighbour->free) {
            unlinkFree(neighbour);
            rest->pageCount += neighbour->pageCount;
            unlinkAddress(neighbour);
            returnRun(neighbour);
        }
        pushFree(rest);
    }
    mapPages(run);
    QVRVulkanPageBlock& block = *blocks_[run->block];
    block.usedPages += pageCount;
    // Also true for a block that was emptied earlier or whose last attempt failed, so memory is
    // tried again with the next run cut from it.
    if (!block.allocation)
        allocateBlockMemory(block, pageSize, memoryTypeBits);
    return handleOf(*run);
}

void QVRVulkanPageAllocator::allocateBlockMemory(QVRVulkanPageBlock& block, uint32_t pageSize, uint32_t memoryTypeBits) {
    const VkMemoryRequirements requirements{uint64_t{pageSize} * pagesPerBlock, pageSize, memoryTypeBits};
    VmaAllocationCreateInfo info;
    info.usage = VMA_MEMORY_USAGE_GPU_ONLY;
    if (vmaAllocateMemory(memory_, &requirements, &info, &block.allocation, &block.allocationInfo) != VK_SUCCESS) {
        block.allocation = nullptr;
        block.allocationInfo = {};
    }
}

// Merges a free run with free neighbours; the lower record always stays, so
// a block's first record never changes.
void QVRVulkanPageAllocator::mergeFree(QVRVulkanPageRun* run) {
    run->free = 1;
    if (QVRVulkanPageRun* next = run->next; next && next->free) {
        unlinkFree(next);
        run->pageCount += next->pageCount;
        unlinkAddress(next);
        returnRun(next);
    }
    // By now run includes any free pages after it. If pages 0-3 are free and run covers 4-9, the
    // record at page 0 grows to 10 pages and run's own record returns to the pool.
    if (QVRVulkanPageRun* previous = run->previous; previous && previous->free) {
        unlinkFree(previous);
        previous->pageCount += run->pageCount;
        unlinkAddress(run);
        returnRun(run);
        run = previous;
    }
    pushFree(run);
}

void QVRVulkanPageAllocator::freePages(QVRVulkanPageHandle handle, uint32_t pageCount, QVRVulkanFrameContext* frame) {
    const uint32_t blockIndex = (handle >> 16) - 1;
    if (!handle || blockIndex >= blocks_.size())
        return;
    QVRVulkanPageBlock& block = *blocks_[blockIndex];
    uint32_t page = handle & 0xFFFF;
    // From page 4090 a count of 10 is cut to 6; a page number past the block leaves 0.
    pageCount = std::min(pageCount, pagesPerBlock - std::min(page, pagesPerBlock));
    while (pageCount) {
        QVRVulkanPageRun* run = block.pageRuns[page];
        if (!run || run->free) { // not in use: skip the page
            ++page;
            --pageCount;
            continue;
        }
        const uint32_t end = run->firstPage + run->pageCount;
        const uint32_t pieceEnd = std::min(end, page + pageCount);
        // Freeing 4 pages from page 3 of a run of 10 that starts at page 0 makes three records:
        // 0-2 and 7-9 stay in use, 3-6 is freed. splitAfter leaves the page table alone, so the
        // new records are mapped here.
        if (page > run->firstPage) {
            run = splitAfter(run, page - run->firstPage, 0);
            mapPages(run);
        }
        if (pieceEnd < end)
            mapPages(splitAfter(run, pieceEnd - page, 0));
        // Read before mergeFree, which can grow this record or hand it back to the pool; run must
        // not be used after that call.
        const uint32_t piecePages = run->pageCount;
        std::fill_n(block.pageRuns + run->firstPage, piecePages, nullptr);
        mergeFree(run);
        block.usedPages -= piecePages;
        if (block.usedPages == 0 && frame)
            releaseEmptyBlock(block, frame);
        page += piecePages;
        pageCount -= piecePages;
    }
}

void QVRVulkanPageAllocator::releaseEmptyBlock(QVRVulkanPageBlock& block, QVRVulkanFrameContext* frame) {
    if (!block.allocation)
        return;
    // The block and its run records stay, so its pages can be handed out again and get new memory
    // then.
    deferDestroy(frame, QVRVulkanDeferredKind_Allocation, reinterpret_cast<uint64_t>(block.allocation));
    block.allocation = nullptr;
    block.allocationInfo = {};
}

// Succeeds for a block without memory too: its allocationInfo is empty then, so the memory comes
// back null.
bool QVRVulkanPageAllocator::pageMemory(QVRVulkanPageHandle handle, VkDeviceMemory* memory, VkDeviceSize* offset) const {
    const uint32_t blockIndex = (handle >> 16) - 1;
    if (!handle || blockIndex >= blocks_.size())
        return false;
    const QVRVulkanPageBlock& block = *blocks_[blockIndex];
    *memory = block.allocationInfo.deviceMemory;
    *offset = (handle & 0xFFFF) * pageAllocatorPageSize + block.allocationInfo.offset;
    return true;
}

std::vector<QVRVulkanPageAllocator::RunView> QVRVulkanPageAllocator::runs(uint32_t block) const {
    std::vector<RunView> view;
    // The walk covers the whole block because the record at page 0 survives every merge; at throws
    // for an unknown block index.
    for (const QVRVulkanPageRun* run = firstRuns_.at(block); run; run = run->next)
        view.push_back({run->firstPage, run->pageCount, run->free != 0});
    return view;
}

bool QVRVulkanPageAllocator::freeListHolds(uint32_t pageCount, uint32_t block, uint32_t firstPage) const {
    if (pageCount > pagesPerBlock)
        return false;
    for (const QVRVulkanPageRun* run = freeLists_[pageCount]; run; run = run->nextFree)
        if (run->block == block && run->firstPage == firstPage)
            return true;
    return false;
}

QVRVulkanPageAllocator* createPageAllocator(VmaAllocator allocator) {
    return new (std::nothrow) QVRVulkanPageAllocator(allocator);
}

void destroyPageAllocator(QVRVulkanPageAllocator* pages) { delete pages; }

} // namespace korvalith::render::vulkan
