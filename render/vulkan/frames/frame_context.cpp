/*
 * Gathers what one submission slot uses and what must be released once its work is done: staging
 * ranges, command buffers, query slots, and lists of deferred releases. Recording code takes
 * resources from the shared pools through a frame context, and the context notes each of them so
 * that recycling can hand it back. The functions that change the lists hold the frame's lock,
 * except allocateQuerySlot, which takes none itself. A context must go through initFrameContext
 * first, and its lists must be emptied by recycling before releaseFrameContext frees them.
 */
#include "render/vulkan/frames/frame_context.h"

#include "render/vulkan/growable_array.h"

#include <unistd.h>

#include <cstring>

namespace korvalith::render::vulkan {

namespace {

// Running out of memory is logged, not returned: the callers carry on without the entry.
template <typename T>
void append(T*& list, const T& value, const char* what) {
    if (!appendToArray(list, value))
        logVulkan(QVRLogLevel_Error, "out of memory for the frame's %s list", what);
}

// Failure shows only in the block: its buffer handle stays null, which placeInUploadBlock tests.
void createStagingBuffer(QVRVulkanFrameContext* frame, uint64_t size, uint32_t dedicated,
                         QVRVulkanStagingBlock* block) {
    *block = {QVRVulkanStagingKind_Upload, VK_NULL_HANDLE, nullptr, {}};
    const VkBufferCreateInfo bufferInfo{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, nullptr, 0, size,
                                        VK_BUFFER_USAGE_TRANSFER_SRC_BIT, VK_SHARING_MODE_EXCLUSIVE, 0, nullptr};
    VmaAllocationCreateInfo createInfo;
    createInfo.usage = VMA_MEMORY_USAGE_CPU_ONLY;
    // The mapped flag keeps the memory mapped for the allocation's whole life, so pMappedData can
    // be used without a map call for each range.
    createInfo.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | (dedicated ? VmaAllocationCreateFlags{VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT} : 0u);
    vmaCreateBuffer(frame->allocator, &bufferInfo, &createInfo, &block->buffer, &block->allocation,
                    &block->allocationInfo);
}

// Two offsets differ here. The buffer offset counts from the start of the block, while the memory
// offset adds the block's own place in its VkDeviceMemory: a range at 256 in an allocation placed
// at 4096 has buffer offset 256 and memory offset 4352. The mapped pointer already starts at the
// allocation, so it takes the range offset alone.
void describeRange(const QVRVulkanStagingBlock& block, uint64_t offset, uint64_t size, QVRVulkanStagingRange* range) {
    const VmaAllocationInfo& info = block.allocationInfo;
    *range = {block.buffer,
              offset,
              size,
              info.pMappedData ? static_cast<char*>(info.pMappedData) + offset : nullptr,
              info.deviceMemory,
              info.offset + offset,
              info.memoryType};
}

// The shared 32 MiB upload block: a range that does not fit retires the
// current block and starts a fresh one, from the pools when they have one.
void placeInUploadBlock(QVRVulkanFrameContext* frame, uint64_t aligned, uint64_t size, QVRVulkanStagingRange* range) {
    // Comparing with the space left avoids a sum that could overflow. With 1024 bytes left, an
    // aligned size of 1024 still fits and fills the block exactly.
    if (frame->uploadFill != noCurrentBlock && aligned <= stagingBlockSize - frame->uploadFill) {
        const uint64_t offset = frame->uploadFill;
        // The fill advances by the aligned size while the range reports the size asked for, so the
        // next range starts aligned.
        frame->uploadFill += aligned;
        describeRange(frame->uploadBlock, offset, size, range);
        return;
    }
    if (frame->uploadFill != noCurrentBlock) {
        append(frame->retiredBlocks, frame->uploadBlock, "retired staging block");
        // Cleared before a new block is sought: if none can be made, the block just retired is not
        // taken for the current one and retired twice.
        frame->uploadFill = noCurrentBlock;
    }
    if (!takeStagingBlock(frame->pools, QVRVulkanStagingKind_Upload, stagingBlockSize, &frame->uploadBlock))
        createStagingBuffer(frame, stagingBlockSize, 0, &frame->uploadBlock);
    if (!frame->uploadBlock.buffer) // no memory: an empty range, and no current block
        return;
    // The new block's first range starts at 0. No fit test is needed, because requests above
    // sharedStagingLimit never get here.
    frame->uploadFill = aligned;
    describeRange(frame->uploadBlock, 0, size, range);
}

} // namespace

void initFrameContext(QVRVulkanFrameContext* frame, VkInstance instance, VkDevice device, VmaAllocator allocator,
                      QVRVulkanObjectPools* pools) {
    // Zeroing makes every list an empty growable array, and it must come before the lock and the
    // fill marks are set.
    std::memset(frame, 0, sizeof *frame);
    backendServices().spinLock->initSpinLock(&frame->lock);
    frame->instance = instance;
    frame->device = device;
    frame->allocator = allocator;
    frame->pools = pools;
    // Zero would mean a current block with nothing used yet, so having no block needs its own
    // mark.
    frame->uploadFill = noCurrentBlock;
    frame->readbackFill = noCurrentBlock;
}

// Frees the storage of the lists only, not the Vulkan objects named in them.
void releaseFrameContext(QVRVulkanFrameContext* frame) {
    FrameLock guard(frame);
    releaseArray(frame->retiredBlocks);
    releaseArray(frame->dedicatedBlocks);
    for (auto*& list : frame->threadCommandBuffers)
        releaseArray(list);
    for (auto*& list : frame->queryPools)
        releaseArray(list);
    releaseArray(frame->descriptorSetReleases);
    releaseArray(frame->descriptorPoolSetReleases);
    releaseArray(frame->stagingAllocatorReleases);
    releaseArray(frame->deferred);
    releaseArray(frame->readbacks);
    releaseArray(frame->waitSemaphores);
    releaseArray(frame->waitValues);
    releaseArray(frame->pageReleases);
    releaseArray(frame->layoutNotes);
}

void allocateStagingRange(QVRVulkanFrameContext* frame, uint64_t size, uint32_t dedicated,
                          QVRVulkanStagingRange* range) {
    *range = {};
    // The second test keeps the rounding below from wrapping round to a small size.
    if (size == 0 || size > UINT64_MAX - (stagingAlignment - 1))
        return;
    // Rounds up to a multiple of the alignment, a power of two: with 256, a size of 1000 becomes
    // 1255 and then 1024.
    const uint64_t aligned = (size + stagingAlignment - 1) & ~(stagingAlignment - 1);
    FrameLock guard(frame);
    // A large request gets its own buffer even when dedicated is 0; the flag only decides whether
    // the allocator must also give it its own memory. Such a buffer has the exact size, since
    // nothing is placed after it.
    if (dedicated || aligned > sharedStagingLimit) {
        QVRVulkanStagingBlock block;
        createStagingBuffer(frame, size, dedicated, &block);
        append(frame->dedicatedBlocks, block, "dedicated staging");
        describeRange(block, 0, size, range);
        return;
    }
    placeInUploadBlock(frame, aligned, size, range);
}

void retireStagingBlocks(QVRVulkanFrameContext* frame) {
    FrameLock guard(frame);
    // A block with nothing placed in it stays current and can serve later ranges.
    if (frame->uploadFill != noCurrentBlock && frame->uploadFill != 0) {
        append(frame->retiredBlocks, frame->uploadBlock, "retired staging block");
        frame->uploadFill = noCurrentBlock;
    }
    if (frame->readbackFill != noCurrentBlock && frame->readbackFill != 0) {
        append(frame->retiredBlocks, frame->readbackBlock, "retired staging block");
        frame->readbackFill = noCurrentBlock;
    }
}

// Vulkan lets only one thread at a time use a command pool, so each thread gets its own pool per
// queue kind, found by thread id. The result is null when the kind is out of range or no buffer
// can be had.
void acquireCommandBuffer(QVRVulkanFrameContext* frame, uint32_t queueKind, VkCommandBuffer* commandBuffer) {
    *commandBuffer = VK_NULL_HANDLE;
    if (queueKind >= queueKindCount)
        return;
    const int64_t thread = gettid();
    FrameLock guard(frame);
    QVRVulkanThreadCommandBuffers*& list = frame->threadCommandBuffers[queueKind];
    QVRVulkanThreadCommandBuffers* mine = nullptr;
    for (uint32_t i = 0; i < arrayCount(list) && !mine; ++i)
        if (list[i].threadId == thread)
            mine = &list[i];
    if (!mine) {
        QVRVulkanThreadCommandBuffers record{thread, {}};
        takeCommandPool(frame->pools, queueKind, &record.pool);
        if (!appendToArray(list, record)) {
            // Without a list entry nothing would remember this pool, so it goes straight back.
            returnCommandPool(frame->pools, queueKind, record.pool);
            logVulkan(QVRLogLevel_Error, "out of memory for the frame's command pool list");
            return;
        }
        // Looked up after the append, because growing the array may move its records.
        mine = &list[arrayCount(list) - 1];
    }
    QVRVulkanCommandPoolRecord& pool = mine->pool;
    // Takes the last spare buffer by lowering the count in the array's header, which leaves the
    // storage in place; a new buffer is allocated only when no spare is left.
    if (arrayCount(pool.spare)) {
        *commandBuffer = pool.spare[--arrayHeader(pool.spare).count];
    } else {
        const VkCommandBufferAllocateInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool.pool,
                                               VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
        if (!pool.pool || vkAllocateCommandBuffers(frame->device, &info, commandBuffer) != VK_SUCCESS) {
            *commandBuffer = VK_NULL_HANDLE;
            return;
        }
    }
    if (!appendToArray(pool.used, *commandBuffer))
        logVulkan(QVRLogLevel_Error, "out of memory for the frame's command buffer list");
}

// There are three outcomes: a slot with a pool; a slot with only resetFirst set, which asks the
// caller to come back when a reset is allowed; or an all-zero slot when the kind is out of range
// or memory or pools run out.
void allocateQuerySlot(QVRVulkanFrameContext* frame, uint32_t queryKind, void* destination, QVRVulkanQuerySlot* slot,
                       bool deviceResetAllowed) {
    *slot = {};
    if (queryKind >= queryKindCount)
        return;
    QVRVulkanQueryPoolRecord*& list = frame->queryPools[queryKind];
    const uint32_t count = arrayCount(list);
    // Only the last pool is ever filled. With a capacity of 64, the 65th query finds 64
    // destinations and takes another pool.
    if (!count || arrayCount(list[count - 1].destinations) >= list[count - 1].capacity) {
        QVRVulkanQueryPoolRecord record;
        takeQueryPool(frame->pools, queryKind, &record);
        if (!record.pool)
            return;
        if (!appendToArray(list, record)) {
            returnQueryPool(frame->pools, queryKind, record);
            return;
        }
    }
    QVRVulkanQueryPoolRecord& record = list[arrayCount(list) - 1];
    // A query's index in the pool equals its destination's index in the list, so results can be
    // matched to destinations by position.
    const uint32_t index = arrayCount(record.destinations);
    // No index has been used up at this point, so a repeated call gets the same one.
    if (record.deviceResetPending && !deviceResetAllowed) {
        slot->resetFirst = 1;
        return;
    }
    if (!appendToArray(record.destinations, destination))
        return;
    *slot = {record.pool, index, record.deviceResetPending};
    // Only the first slot taken from a pool carries the pending reset; its caller must record it
    // before the pool's queries are used.
    record.deviceResetPending = 0;
}

void addCompletionWait(QVRVulkanFrameContext* frame, VkSemaphore semaphore, uint64_t value) {
    FrameLock guard(frame);
    // Room is made in both lists before either is written, so semaphore i and value i always
    // belong together.
    if (!reserveArray(frame->waitSemaphores, 1) || !reserveArray(frame->waitValues, 1)) {
        logVulkan(QVRLogLevel_Error, "out of memory for the frame's completion waits");
        return;
    }
    frame->waitSemaphores[arrayHeader(frame->waitSemaphores).count++] = semaphore;
    frame->waitValues[arrayHeader(frame->waitValues).count++] = value;
}

void addPageRelease(QVRVulkanFrameContext* frame, QVRVulkanPageAllocator* pages, uint32_t handle,
                    uint32_t pageCount) {
    if (!handle || !pageCount)
        return;
    FrameLock guard(frame);
    append(frame->pageReleases, {pages, handle, pageCount}, "sparse page release");
}

// Entries name their origin by either a layout or a pool set. Pool set handles are never 0 when
// valid, so the 0 here marks a set that came from a layout.
void addDescriptorSetRelease(QVRVulkanFrameContext* frame, QVRVulkanDeviceState* device, uint32_t layout, void* set) {
    FrameLock guard(frame);
    append(frame->descriptorSetReleases, {device, layout, 0, set}, "descriptor set");
}

// The counterpart for sets from a pool set: the layout is 0 and the pool set handle is filled in.
void addPoolSetDescriptorRelease(QVRVulkanFrameContext* frame, QVRVulkanDeviceState* device, uint32_t poolSet,
                                 void* set) {
    FrameLock guard(frame);
    append(frame->descriptorSetReleases, {device, 0, poolSet, set}, "descriptor set");
}

void addDescriptorPoolSetRelease(QVRVulkanFrameContext* frame, QVRVulkanDeviceState* device, uint32_t poolSet) {
    FrameLock guard(frame);
    append(frame->descriptorPoolSetReleases, {device, poolSet}, "descriptor pool set");
}

void addStagingAllocatorRelease(QVRVulkanFrameContext* frame, QVRVulkanDeviceState* device,
                                QVRStagingAllocator* allocator) {
    FrameLock guard(frame);
    append(frame->stagingAllocatorReleases, {device, allocator}, "staging allocator");
}

// Returns the address of the list pointer, not the list, because an append may move the array and
// must update the frame's own pointer.
QVRVulkanReadbackRecord** frameReadbackList(QVRVulkanFrameContext* frame) { return &frame->readbacks; }

// Marks every readback recorded in this command buffer and leaves the records in the list. A null
// buffer is turned away first, as it would match records that have no command buffer.
void failRecordedReadbacks(QVRVulkanFrameContext* frame, VkCommandBuffer commandBuffer) {
    if (!commandBuffer)
        return;
    FrameLock guard(frame);
    for (uint32_t i = 0; i < arrayCount(frame->readbacks); ++i)
        if (frame->readbacks[i].commandBuffer == commandBuffer)
            frame->readbacks[i].failed = 1;
}

void noteTrackedLayout(QVRVulkanFrameContext* frame, const QVRVulkanLayoutNote& note) {
    FrameLock guard(frame);
    append(frame->layoutNotes, note, "tracked layout");
}

// The handle travels as a plain 64-bit value, so the kind must match its real type. Null handles
// are dropped, so callers need not test them.
void deferDestroy(QVRVulkanFrameContext* frame, QVRVulkanDeferredKind kind, uint64_t handle) {
    if (!handle)
        return;
    FrameLock guard(frame);
    append(frame->deferred, {kind, handle}, "deferred destruction");
}

} // namespace korvalith::render::vulkan
