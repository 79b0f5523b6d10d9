// Device memory for sparse resources in 64 KiB pages: runs of consecutive
// pages are cut from blocks of 4096 pages, each block one allocation of the
// device's memory allocator made when the block is first used. Freed runs
// merge with their free neighbours. Not thread-safe: its one user binds
// sparse pages on the completion thread.
#pragma once

#include "render/vulkan/memory/vma_allocator.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

namespace korvalith::render::vulkan {

struct QVRVulkanFrameContext;

// First page in bits 0-15, block index + 1 in bits 16-31; 0 is no pages.
using QVRVulkanPageHandle = uint32_t;

constexpr uint32_t pagesPerBlock = 4096;
constexpr uint64_t pageAllocatorPageSize = 65536;

struct QVRVulkanPageRun {
    QVRVulkanPageRun* previous; // address order, same block
    QVRVulkanPageRun* next;     // address order; also the link of the record pool
    QVRVulkanPageRun* previousFree;
    QVRVulkanPageRun* nextFree;
    uint32_t block;
    uint32_t firstPage;
    uint32_t pageCount;
    uint32_t free;
};

struct QVRVulkanPageBlock {
    VmaAllocation allocation = nullptr;
    VmaAllocationInfo allocationInfo{};
    uint32_t pageCount = pagesPerBlock;
    uint32_t usedPages = 0;
    QVRVulkanPageRun* pageRuns[pagesPerBlock] = {}; // for pages of used runs
};

class QVRVulkanPageAllocator {
public:
    explicit QVRVulkanPageAllocator(VmaAllocator memory);
    ~QVRVulkanPageAllocator();
    QVRVulkanPageAllocator(const QVRVulkanPageAllocator&) = delete;
    QVRVulkanPageAllocator& operator=(const QVRVulkanPageAllocator&) = delete;

    // pageSize: the memory alignment of the sparse resource, which sizes
    // and aligns a block's memory. Nothing for a count of 0 or above 4096.
    // A block whose memory cannot be allocated still hands out its pages,
    // with null memory (the binding then binds nothing).
    std::optional<QVRVulkanPageHandle> allocatePages(uint32_t pageSize, uint32_t memoryTypeBits, uint32_t pageCount);
    // Frees [first page of handle, + pageCount), which may span runs
    // allocated separately. With a frame context, a block left empty gives
    // its memory to the frame's deferred destruction. Pages outside the
    // block, or not in use, are ignored.
    void freePages(QVRVulkanPageHandle handle, uint32_t pageCount, QVRVulkanFrameContext* frame);
    // The memory behind the handle's first page and its offset there.
    bool pageMemory(QVRVulkanPageHandle handle, VkDeviceMemory* memory, VkDeviceSize* offset) const;

    // For tests: the free run lengths of a block in address order, and
    // whether a run of that many pages heads a free list.
    struct RunView {
        uint32_t firstPage;
        uint32_t pageCount;
        bool free;
        bool operator==(const RunView&) const = default;
        friend std::ostream& operator<<(std::ostream& out, const RunView& run) {
            return out << "[" << run.firstPage << "+" << run.pageCount << (run.free ? " free]" : " used]");
        }
    };
    std::vector<RunView> runs(uint32_t block) const;
    bool freeListHolds(uint32_t pageCount, uint32_t block, uint32_t firstPage) const;
    uint32_t blockCount() const { return uint32_t(blocks_.size()); }
    const QVRVulkanPageBlock& block(uint32_t index) const { return *blocks_[index]; }

private:
    QVRVulkanPageRun* takeRun();
    void returnRun(QVRVulkanPageRun* run);
    void pushFree(QVRVulkanPageRun* run);
    void unlinkFree(QVRVulkanPageRun* run);
    void unlinkAddress(QVRVulkanPageRun* run);
    QVRVulkanPageRun* splitAfter(QVRVulkanPageRun* run, uint32_t keepPages, uint32_t free);
    QVRVulkanPageRun* takeFreeRun(uint32_t pageCount);
    void mapPages(QVRVulkanPageRun* run);
    void mergeFree(QVRVulkanPageRun* run);
    void allocateBlockMemory(QVRVulkanPageBlock& block, uint32_t pageSize, uint32_t memoryTypeBits);
    void releaseEmptyBlock(QVRVulkanPageBlock& block, QVRVulkanFrameContext* frame);

    VmaAllocator memory_;
    std::vector<std::unique_ptr<QVRVulkanPageBlock>> blocks_;
    QVRVulkanPageRun* runPool_ = nullptr;
    std::vector<std::unique_ptr<QVRVulkanPageRun[]>> runChunks_;
    // Entry n heads the free runs of exactly n pages.
    QVRVulkanPageRun* freeLists_[pagesPerBlock + 1] = {};
    // The first run of each block in address order.
    std::vector<QVRVulkanPageRun*> firstRuns_;
};

// The device's page sub-allocator, made and destroyed with the device:
// null when it cannot be allocated; destroying frees every block's memory at
// once (null does nothing).
QVRVulkanPageAllocator* createPageAllocator(VmaAllocator allocator);
void destroyPageAllocator(QVRVulkanPageAllocator* pages);

} // namespace korvalith::render::vulkan
