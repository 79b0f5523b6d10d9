#include "render/vulkan/memory/page_allocator.h"

#include "render/vulkan/frames/frame_context.h"

#include <algorithm>

namespace korvalith::render::vulkan {

namespace {
constexpr uint32_t runsPerChunk = 4096;

PageHandle handleOf(const PageRun& run) { return run.firstPage | (run.block + 1) << 16; }
} // namespace

PageAllocator::PageAllocator(MemoryAllocator* memory) : memory_(memory) {}

PageAllocator::~PageAllocator() {
    for (auto& block : blocks_)
        if (block->allocation)
            freeMemory(memory_, block->allocation);
}

PageRun* PageAllocator::takeRun() {
    if (!runPool_) {
        runChunks_.push_back(std::make_unique<PageRun[]>(runsPerChunk));
        PageRun* chunk = runChunks_.back().get();
        for (uint32_t i = 0; i < runsPerChunk; ++i)
            chunk[i].next = i + 1 < runsPerChunk ? &chunk[i + 1] : nullptr;
        runPool_ = chunk;
    }
    PageRun* run = runPool_;
    runPool_ = run->next;
    *run = {};
    return run;
}

void PageAllocator::returnRun(PageRun* run) {
    run->next = runPool_;
    runPool_ = run;
}

void PageAllocator::pushFree(PageRun* run) {
    PageRun*& head = freeLists_[run->pageCount];
    run->free = 1;
    run->previousFree = nullptr;
    run->nextFree = head;
    if (head)
        head->previousFree = run;
    head = run;
}

void PageAllocator::unlinkFree(PageRun* run) {
    if (run->previousFree)
        run->previousFree->nextFree = run->nextFree;
    else
        freeLists_[run->pageCount] = run->nextFree;
    if (run->nextFree)
        run->nextFree->previousFree = run->previousFree;
    run->previousFree = run->nextFree = nullptr;
}

void PageAllocator::unlinkAddress(PageRun* run) {
    if (run->previous)
        run->previous->next = run->next;
    if (run->next)
        run->next->previous = run->previous;
}

// run keeps its first keepPages pages; a new record, linked after it, takes
// the rest with the given free flag (not yet in a free list).
PageRun* PageAllocator::splitAfter(PageRun* run, uint32_t keepPages, uint32_t free) {
    PageRun* rest = takeRun();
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
PageRun* PageAllocator::takeFreeRun(uint32_t pageCount) {
    for (uint32_t length = pageCount; length <= pagesPerBlock; ++length) {
        if (PageRun* run = freeLists_[length]) {
            unlinkFree(run);
            return run;
        }
    }
    blocks_.push_back(std::make_unique<PageBlock>());
    PageRun* run = takeRun();
    run->block = uint32_t(blocks_.size() - 1);
    run->pageCount = pagesPerBlock;
    firstRuns_.push_back(run);
    return run;
}

void PageAllocator::mapPages(PageRun* run) {
    PageBlock& block = *blocks_[run->block];
    std::fill_n(block.pageRuns + run->firstPage, run->pageCount, run);
}

std::optional<PageHandle> PageAllocator::allocatePages(uint32_t pageSize, uint32_t memoryTypeBits,
                                                      uint32_t pageCount) {
    if (pageCount == 0 || pageCount > pagesPerBlock)
        return std::nullopt;
    PageRun* run = takeFreeRun(pageCount);
    run->free = 0;
    if (run->pageCount > pageCount) {
        PageRun* rest = splitAfter(run, pageCount, 1);
        if (PageRun* neighbour = rest->next; neighbour && neighbour->free) {
            unlinkFree(neighbour);
            rest->pageCount += neighbour->pageCount;
            unlinkAddress(neighbour);
            returnRun(neighbour);
        }
        pushFree(rest);
    }
    mapPages(run);
    PageBlock& block = *blocks_[run->block];
    block.usedPages += pageCount;
    if (!block.allocation)
        allocateBlockMemory(block, pageSize, memoryTypeBits);
    return handleOf(*run);
}

void PageAllocator::allocateBlockMemory(PageBlock& block, uint32_t pageSize, uint32_t memoryTypeBits) {
    const VkMemoryRequirements requirements{uint64_t{pageSize} * pagesPerBlock, pageSize, memoryTypeBits};
    AllocationCreateInfo info;
    info.usage = MemoryUsage_GpuOnly;
    if (allocateMemory(memory_, requirements, info, &block.allocation, &block.allocationInfo) != VK_SUCCESS) {
        block.allocation = nullptr;
        block.allocationInfo = {};
    }
}

// Merges a free run with free neighbours; the lower record always stays, so
// a block's first record never changes.
void PageAllocator::mergeFree(PageRun* run) {
    run->free = 1;
    if (PageRun* next = run->next; next && next->free) {
        unlinkFree(next);
        run->pageCount += next->pageCount;
        unlinkAddress(next);
        returnRun(next);
    }
    if (PageRun* previous = run->previous; previous && previous->free) {
        unlinkFree(previous);
        previous->pageCount += run->pageCount;
        unlinkAddress(run);
        returnRun(run);
        run = previous;
    }
    pushFree(run);
}

void PageAllocator::freePages(PageHandle handle, uint32_t pageCount, FrameContext* frame) {
    const uint32_t blockIndex = (handle >> 16) - 1;
    if (!handle || blockIndex >= blocks_.size())
        return;
    PageBlock& block = *blocks_[blockIndex];
    uint32_t page = handle & 0xFFFF;
    pageCount = std::min(pageCount, pagesPerBlock - std::min(page, pagesPerBlock));
    while (pageCount) {
        PageRun* run = block.pageRuns[page];
        if (!run || run->free) { // not in use: skip the page
            ++page;
            --pageCount;
            continue;
        }
        const uint32_t end = run->firstPage + run->pageCount;
        const uint32_t pieceEnd = std::min(end, page + pageCount);
        if (page > run->firstPage) {
            run = splitAfter(run, page - run->firstPage, 0);
            mapPages(run);
        }
        if (pieceEnd < end)
            mapPages(splitAfter(run, pieceEnd - page, 0));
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

void PageAllocator::releaseEmptyBlock(PageBlock& block, FrameContext* frame) {
    if (!block.allocation)
        return;
    deferDestroy(*frame, DeferredKind_Allocation, reinterpret_cast<uint64_t>(block.allocation));
    block.allocation = nullptr;
    block.allocationInfo = {};
}

bool PageAllocator::pageMemory(PageHandle handle, VkDeviceMemory* memory, VkDeviceSize* offset) const {
    const uint32_t blockIndex = (handle >> 16) - 1;
    if (!handle || blockIndex >= blocks_.size())
        return false;
    const PageBlock& block = *blocks_[blockIndex];
    *memory = block.allocationInfo.deviceMemory;
    *offset = (handle & 0xFFFF) * pageAllocatorPageSize + block.allocationInfo.offset;
    return true;
}

std::vector<PageAllocator::RunView> PageAllocator::runs(uint32_t block) const {
    std::vector<RunView> view;
    for (const PageRun* run = firstRuns_.at(block); run; run = run->next)
        view.push_back({run->firstPage, run->pageCount, run->free != 0});
    return view;
}

bool PageAllocator::freeListHolds(uint32_t pageCount, uint32_t block, uint32_t firstPage) const {
    if (pageCount > pagesPerBlock)
        return false;
    for (const PageRun* run = freeLists_[pageCount]; run; run = run->nextFree)
        if (run->block == block && run->firstPage == firstPage)
            return true;
    return false;
}

} // namespace korvalith::render::vulkan
