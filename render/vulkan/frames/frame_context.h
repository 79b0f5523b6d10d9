// The frame context of one device and submission slot: everything one
// execution of the slot makes on the fly (staging ranges, command buffers,
// queries, completion waits, objects to release or destroy), kept until the
// GPU has finished the slot and the completion thread recycles it.
// Operations that recording threads may share take the context's lock;
// allocateQuerySlot does not.
#pragma once

#include "render/vulkan/backend_services.h"
#include "render/vulkan/frames/object_pools.h"

#include <cstdint>

namespace korvalith::render::vulkan {

struct QVRVulkanDeviceState;
class QVRVulkanPageAllocator;

inline constexpr uint64_t noCurrentBlock = ~uint64_t{0};
inline constexpr uint64_t stagingBlockSize = 0x2000000; // 32 MiB
// Aligned requests above this get a buffer of their own.
inline constexpr uint64_t sharedStagingLimit = 0x7FFFFF;
inline constexpr uint64_t stagingAlignment = 16;

struct QVRVulkanStagingRange {
    VkBuffer buffer;
    uint64_t offset; // in the buffer
    uint64_t size;   // as asked, not rounded
    void* mapped;    // null when the memory is not mapped
    VkDeviceMemory memory;
    uint64_t memoryOffset;
    uint32_t memoryType;
};

struct QVRVulkanThreadCommandBuffers {
    int64_t threadId; // gettid of the recording thread
    QVRVulkanCommandPoolRecord pool;
};

enum QVRVulkanDeferredKind : uint32_t {
    QVRVulkanDeferredKind_DeviceMemory = 0,
    QVRVulkanDeferredKind_Allocation = 1,
    QVRVulkanDeferredKind_Buffer = 2,
    QVRVulkanDeferredKind_Image = 3,
    QVRVulkanDeferredKind_BufferView = 4,
    QVRVulkanDeferredKind_ImageView = 5,
    QVRVulkanDeferredKind_Sampler = 6,
    QVRVulkanDeferredKind_Pipeline = 7,
    QVRVulkanDeferredKind_PipelineLayout = 8,
    QVRVulkanDeferredKind_DescriptorPool = 9,
    QVRVulkanDeferredKind_DescriptorSetLayout = 10,
    QVRVulkanDeferredKind_ShaderModule = 11,
    QVRVulkanDeferredKind_Semaphore = 12,
    QVRVulkanDeferredKind_Fence = 13,
    QVRVulkanDeferredKind_Framebuffer = 14,
    QVRVulkanDeferredKind_RenderPass = 15,
    QVRVulkanDeferredKind_Swapchain = 16,
    QVRVulkanDeferredKind_Surface = 17,
    QVRVulkanDeferredKind_AccelerationStructure = 18,
};

struct QVRVulkanDeferredDestroy {
    uint32_t kind;
    uint64_t handle;
};

// Written by the readback command, completed when the slot is finished.
struct QVRVulkanReadbackRecord {
    uint32_t kind; // 0 buffer, 1 texture
    uint32_t requestId;
    uint64_t size;     // bytes read back
    uint64_t rowPitch; // the byte count for a buffer
    uint32_t requestSlot;
    uint32_t failed; // the submission holding the copy was refused: no data
    // Holds the copy; a submission of another command buffer, refused or
    // not, says nothing of this readback.
    VkCommandBuffer commandBuffer;
};

// The backend area of a readback request: the buffer the GPU copies into.
struct QVRVulkanReadbackBuffer {
    VmaAllocator allocator;
    VkBuffer buffer;
    VmaAllocation allocation;
    VmaAllocationInfo allocationInfo;
};
inline constexpr uint32_t readbackAreaSize = 80;
static_assert(sizeof(QVRVulkanReadbackBuffer) <= readbackAreaSize);

// A set goes back to the pool set of its ResourceListLayout, or with
// layout 0 to the pool set named.
struct QVRVulkanDescriptorSetRelease {
    QVRVulkanDeviceState* device;
    uint32_t layout; // ResourceListLayout handle
    uint32_t poolSet;
    void* set; // VkDescriptorSet
};

struct QVRVulkanDescriptorPoolSetRelease {
    QVRVulkanDeviceState* device;
    uint32_t poolSet;
};

struct QVRVulkanStagingAllocatorRelease {
    QVRVulkanDeviceState* device;
    QVRStagingAllocator* allocator;
};

// Sparse pages unbound or left by a destroyed texture: a submission still
// in flight may read them through their old binding, so they go back to
// the sub-allocator only when the slot is finished.
struct QVRVulkanPageRelease {
    QVRVulkanPageAllocator* pages;
    uint32_t handle; // QVRVulkanPageHandle of the first page
    uint32_t pageCount;
};

// A texture's tracked layout before a barrier recorded into `commandBuffer`
// changed it, one note a change. When the queue refuses that command
// buffer its barriers never ran, and the layout goes back to the one noted
// first for it: the layout the texture's image still has.
struct QVRVulkanLayoutNote {
    VkCommandBuffer commandBuffer;
    VkImage image;    // the texture's image when noted
    uint32_t texture; // Texture handle
    uint32_t layout;  // VkImageLayout before the change
};

struct QVRVulkanFrameContext {
    uint8_t lock;
    VkInstance instance;
    VkDevice device;
    VmaAllocator allocator;
    QVRVulkanObjectPools* pools;
    QVRVulkanStagingBlock uploadBlock;
    uint64_t uploadFill; // noCurrentBlock: none
    // Nothing allocates readback ranges here (readback buffers are made per
    // request), so this block stays empty.
    QVRVulkanStagingBlock readbackBlock;
    uint64_t readbackFill;
    // Growable arrays; emptying one keeps its storage for the slot's next use.
    QVRVulkanStagingBlock* retiredBlocks;
    QVRVulkanStagingBlock* dedicatedBlocks;
    QVRVulkanThreadCommandBuffers* threadCommandBuffers[queueKindCount];
    QVRVulkanQueryPoolRecord* queryPools[queryKindCount];
    QVRVulkanDescriptorSetRelease* descriptorSetReleases;
    QVRVulkanDescriptorPoolSetRelease* descriptorPoolSetReleases;
    QVRVulkanStagingAllocatorRelease* stagingAllocatorReleases;
    QVRVulkanDeferredDestroy* deferred;
    QVRVulkanReadbackRecord* readbacks;
    VkSemaphore* waitSemaphores;
    uint64_t* waitValues; // parallel to waitSemaphores
    QVRVulkanPageRelease* pageReleases;
    QVRVulkanLayoutNote* layoutNotes;
};

void initFrameContext(QVRVulkanFrameContext* frame, VkInstance instance, VkDevice device, VmaAllocator allocator,
                      QVRVulkanObjectPools* pools);
// Frees the lists' storage; the objects in them must have been recycled.
void releaseFrameContext(QVRVulkanFrameContext* frame);

// Host-visible upload memory valid until the slot is recycled. A size of 0
// gives an empty range (null buffer). dedicated: a buffer of its own.
void allocateStagingRange(QVRVulkanFrameContext* frame, uint64_t size, uint32_t dedicated,
                          QVRVulkanStagingRange* range);
// At the end of an execution: blocks that hold data are retired, so the
// slot's next execution starts a fresh block.
void retireStagingBlocks(QVRVulkanFrameContext* frame);

// A primary command buffer from the calling thread's own pool; the caller
// begins it.
void acquireCommandBuffer(QVRVulkanFrameContext* frame, uint32_t queueKind, VkCommandBuffer* commandBuffer);

struct QVRVulkanQuerySlot {
    VkQueryPool pool; // null: no slot (with resetFirst set: one refused below)
    uint32_t index;
    // The pool was not reset on the host: the caller records
    // vkCmdResetQueryPool over queryPoolCapacity queries before this one
    // (outside a render pass). Set for one slot per such pool.
    uint32_t resetFirst;
};
// The query's result is written to destination when the slot is recycled.
// A caller that cannot record a device reset now (inside a render pass)
// passes deviceResetAllowed false: a slot whose pool still waits for that
// reset is then refused ({null, 0, 1}), and the pool keeps waiting for the
// next caller, so no query of it is ever written before its reset.
void allocateQuerySlot(QVRVulkanFrameContext* frame, uint32_t queryKind, void* destination, QVRVulkanQuerySlot* slot,
                       bool deviceResetAllowed = true);

void addCompletionWait(QVRVulkanFrameContext* frame, VkSemaphore semaphore, uint64_t value);
// When the list cannot grow the pages stay in use (logged) until the
// sub-allocator is destroyed: never handed out while they may be read.
void addPageRelease(QVRVulkanFrameContext* frame, QVRVulkanPageAllocator* pages, uint32_t handle,
                    uint32_t pageCount);
void addDescriptorSetRelease(QVRVulkanFrameContext* frame, QVRVulkanDeviceState* device, uint32_t layout, void* set);
void addPoolSetDescriptorRelease(QVRVulkanFrameContext* frame, QVRVulkanDeviceState* device, uint32_t poolSet,
                                 void* set);
void addDescriptorPoolSetRelease(QVRVulkanFrameContext* frame, QVRVulkanDeviceState* device, uint32_t poolSet);
void addStagingAllocatorRelease(QVRVulkanFrameContext* frame, QVRVulkanDeviceState* device,
                                QVRStagingAllocator* allocator);
QVRVulkanReadbackRecord** frameReadbackList(QVRVulkanFrameContext* frame);
// A queue refused the submission of `commandBuffer`: the readbacks whose
// copies it holds complete with no data. Those recorded into command
// buffers submitted before keep their data.
void failRecordedReadbacks(QVRVulkanFrameContext* frame, VkCommandBuffer commandBuffer);
// Keeps a note until the slot is recycled. Command buffers are reset only
// then, so until then a note's command buffer names one submission.
void noteTrackedLayout(QVRVulkanFrameContext* frame, const QVRVulkanLayoutNote& note);

// Handle 0 is not recorded; kinds above 18 are skipped when recycling.
void deferDestroy(QVRVulkanFrameContext* frame, QVRVulkanDeferredKind kind, uint64_t handle);

// 1 when every completion wait is reached (a failing counter query counts
// as reached, so a lost device never blocks).
uint32_t isFrameComplete(QVRVulkanFrameContext* frame);
void waitFrame(QVRVulkanFrameContext* frame);
// Gives back or destroys everything the slot holds and empties its lists.
void recycleFrameContext(QVRVulkanFrameContext* frame);

// Where the releases of units that keep their own pools go when a slot is
// recycled (descriptor sets and pool sets, staging allocators). Set by
// tests; without a handler, sets return to their pool sets, pool sets are
// released and staging allocators destroyed.
struct QVRVulkanFrameReleaseHandlers {
    void (*releaseDescriptorSet)(QVRVulkanDeviceState* device, uint32_t layout, uint32_t poolSet, void* set);
    void (*releaseDescriptorPoolSet)(QVRVulkanDeviceState* device, uint32_t poolSet);
    void (*destroyStagingAllocator)(QVRVulkanDeviceState* device, QVRStagingAllocator* allocator);
};
QVRVulkanFrameReleaseHandlers& frameReleaseHandlers();

// Holds a frame context's spin lock; unlock() lets go early.
class FrameLock {
public:
    explicit FrameLock(QVRVulkanFrameContext* frame) : lock_(&frame->lock) {
        backendServices().spinLock->lockSpinLock(lock_);
    }
    ~FrameLock() { unlock(); }
    void unlock() {
        if (lock_)
            backendServices().spinLock->unlockSpinLock(lock_);
        lock_ = nullptr;
    }
    FrameLock(const FrameLock&) = delete;
    FrameLock& operator=(const FrameLock&) = delete;

private:
    uint8_t* lock_;
};

} // namespace korvalith::render::vulkan
