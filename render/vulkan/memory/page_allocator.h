// Device memory for sparse resources in 64 KiB pages: runs of consecutive
// pages are cut from blocks of 4096 pages, each block one allocation of the
// device's memory allocator made when the block is first used. Freed runs
// merge with their free neighbours. Not thread-safe: its one user binds
// sparse pages on the completion thread.
#pragma once

#include "render/vulkan/memory/memory_allocator.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace korvalith::render::vulkan {

struct FrameContext;

// First page in bits 0-15, block index + 1 in bits 16-31; 0 is no pages.
using PageHandle = uint32_t;

constexpr uint32_t pagesPerBlock = 4096;
constexpr uint64_t pageAllocatorPageSize = 65536;

struct PageRun {
    PageRun* previous; // address order, same block
    PageRun* next;     // address order; also the link of the record pool
    PageRun* previousFree;
    PageRun* nextFree;
    uint32_t block;
    uint32_t firstPage;
    uint32_t pageCount;
    uint32_t free;
};

struct PageBlock {
    Allocation allocation = nullptr;
    AllocationInfo allocationInfo{};
    uint32_t pageCount = pagesPerBlock;
    uint32_t usedPages = 0;
    PageRun* pageRuns[pagesPerBlock] = {}; // for pages of used runs
};

class PageAllocator {
public:
    explicit PageAllocator(MemoryAllocator* memory);
    ~PageAllocator();
    PageAllocator(const PageAllocator&) = delete;
    PageAllocator& operator=(const PageAllocator&) = delete;

    // pageSize: the memory alignment of the sparse resource, which sizes
    // and aligns a block's memory. Nothing for a count of 0 or above 4096.
    // A block whose memory cannot be allocated still hands out its pages,
    // with null memory (the binding then binds nothing).
    std::optional<PageHandle> allocatePages(uint32_t pageSize, uint32_t memoryTypeBits, uint32_t pageCount);
    // Frees [first page of handle, + pageCount), which may span runs
    // allocated separately. With a frame context, a block left empty gives
    // its memory to the frame's deferred destruction. Pages outside the
    // block, or not in use, are ignored.
    void freePages(PageHandle handle, uint32_t pageCount, FrameContext* frame);
    // The memory behind the handle's first page and its offset there.
    bool pageMemory(PageHandle handle, VkDeviceMemory* memory, VkDeviceSize* offset) const;

    // For tests: the free run lengths of a block in address order, and
    // whether a run of that many pages heads a free list.
    struct RunView {
        uint32_t firstPage;
        uint32_t pageCount;
        bool free;
    };
    std::vector<RunView> runs(uint32_t block) const;
    bool freeListHolds(uint32_t pageCount, uint32_t block, uint32_t firstPage) const;
    uint32_t blockCount() const { return uint32_t(blocks_.size()); }
    const PageBlock& block(uint32_t index) const { return *blocks_[index]; }

private:
    PageRun* takeRun();
    void returnRun(PageRun* run);
    void pushFree(PageRun* run);
    void unlinkFree(PageRun* run);
    void unlinkAddress(PageRun* run);
    PageRun* splitAfter(PageRun* run, uint32_t keepPages, uint32_t free);
    PageRun* takeFreeRun(uint32_t pageCount);
    void mapPages(PageRun* run);
    void mergeFree(PageRun* run);
    void allocateBlockMemory(PageBlock& block, uint32_t pageSize, uint32_t memoryTypeBits);
    void releaseEmptyBlock(PageBlock& block, FrameContext* frame);

    MemoryAllocator* memory_;
    std::vector<std::unique_ptr<PageBlock>> blocks_;
    PageRun* runPool_ = nullptr;
    std::vector<std::unique_ptr<PageRun[]>> runChunks_;
    // Entry n heads the free runs of exactly n pages.
    PageRun* freeLists_[pagesPerBlock + 1] = {};
    // The first run of each block in address order.
    std::vector<PageRun*> firstRuns_;
};

} // namespace korvalith::render::vulkan
