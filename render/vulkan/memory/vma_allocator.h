// The backend's own device-memory allocator, called with the names and
// records of the Vulkan Memory Allocator library (which this build does not
// use), for the subset the backend calls: one allocator per device.
// Buffers, images and raw memory are placed in large VkDeviceMemory blocks
// (one list per memory type; linear and optimal resources never share a
// block), big or flagged requests get memory of their own, and host-visible
// blocks stay mapped for their life. Entry points are volk's globals, which
// dispatch for any device. Every operation may be called from any thread.
#pragma once

#include "render/vulkan/memory/memory_types.h"

namespace korvalith::render::vulkan {

class VmaAllocator_T;
using VmaAllocator = VmaAllocator_T*;
struct VmaAllocation_T;
using VmaAllocation = VmaAllocation_T*;

using VmaAllocatorCreateFlags = uint32_t;
// Buffers may be given VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT memory;
// only valid when the device enabled bufferDeviceAddress.
inline constexpr VmaAllocatorCreateFlags VMA_ALLOCATOR_CREATE_BUFFER_DEVICE_ADDRESS_BIT = 0x20;

// Accepted for the library's form; volk's globals serve instead.
struct VmaVulkanFunctions {
    PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr;
    PFN_vkGetDeviceProcAddr vkGetDeviceProcAddr;
};

struct VmaAllocatorCreateInfo {
    VmaAllocatorCreateFlags flags;
    VkPhysicalDevice physicalDevice;
    VkDevice device;
    const VmaVulkanFunctions* pVulkanFunctions;
    VkInstance instance;
    uint32_t vulkanApiVersion;
};

struct VmaAllocationInfo {
    uint32_t memoryType;
    VkDeviceMemory deviceMemory;
    VkDeviceSize offset; // in deviceMemory
    VkDeviceSize size;
    void* pMappedData; // null unless created with VMA_ALLOCATION_CREATE_MAPPED_BIT
    void* pUserData;
    const char* pName;
};

struct VmaStatistics {
    uint32_t blockCount;
    uint32_t allocationCount;
    VkDeviceSize blockBytes;
    VkDeviceSize allocationBytes;
};

struct VmaBudget {
    VmaStatistics statistics;
    VkDeviceSize usage;
    VkDeviceSize budget;
};

struct VmaDetailedStatistics {
    VmaStatistics statistics;
    uint32_t unusedRangeCount;
    VkDeviceSize allocationSizeMin; // all ones without allocations
    VkDeviceSize allocationSizeMax;
    VkDeviceSize unusedRangeSizeMin; // all ones without unused ranges
    VkDeviceSize unusedRangeSizeMax;
};

struct VmaTotalStatistics {
    VmaDetailedStatistics memoryType[VK_MAX_MEMORY_TYPES];
    VmaDetailedStatistics memoryHeap[VK_MAX_MEMORY_HEAPS];
    VmaDetailedStatistics total;
};

VkResult vmaCreateAllocator(const VmaAllocatorCreateInfo* createInfo, VmaAllocator* allocator);
// Null is ignored. Allocations still alive are released with their blocks.
void vmaDestroyAllocator(VmaAllocator allocator);

VkResult vmaFindMemoryTypeIndex(VmaAllocator allocator, uint32_t memoryTypeBits,
                                const VmaAllocationCreateInfo* createInfo, uint32_t* memoryTypeIndex);

VkResult vmaAllocateMemory(VmaAllocator allocator, const VkMemoryRequirements* requirements,
                           const VmaAllocationCreateInfo* createInfo, VmaAllocation* allocation,
                           VmaAllocationInfo* allocationInfo);
// A null allocation is ignored.
void vmaFreeMemory(VmaAllocator allocator, VmaAllocation allocation);

// Create the object, place and bind its memory. On failure nothing is left
// behind and the outputs are null.
VkResult vmaCreateBuffer(VmaAllocator allocator, const VkBufferCreateInfo* bufferInfo,
                         const VmaAllocationCreateInfo* createInfo, VkBuffer* buffer, VmaAllocation* allocation,
                         VmaAllocationInfo* allocationInfo);
VkResult vmaCreateBufferWithAlignment(VmaAllocator allocator, const VkBufferCreateInfo* bufferInfo,
                                      const VmaAllocationCreateInfo* createInfo, VkDeviceSize minAlignment,
                                      VkBuffer* buffer, VmaAllocation* allocation, VmaAllocationInfo* allocationInfo);
void vmaDestroyBuffer(VmaAllocator allocator, VkBuffer buffer, VmaAllocation allocation);
VkResult vmaCreateImage(VmaAllocator allocator, const VkImageCreateInfo* imageInfo,
                        const VmaAllocationCreateInfo* createInfo, VkImage* image, VmaAllocation* allocation,
                        VmaAllocationInfo* allocationInfo);
void vmaDestroyImage(VmaAllocator allocator, VkImage image, VmaAllocation allocation);

VkResult vmaBindBufferMemory(VmaAllocator allocator, VmaAllocation allocation, VkBuffer buffer);
VkResult vmaBindImageMemory(VmaAllocator allocator, VmaAllocation allocation, VkImage image);

void vmaGetAllocationInfo(VmaAllocator allocator, VmaAllocation allocation, VmaAllocationInfo* allocationInfo);
void vmaSetAllocationUserData(VmaAllocator allocator, VmaAllocation allocation, void* userData);

// Flush or invalidate host ranges of an allocation (size VK_WHOLE_SIZE: to
// its end); nothing happens for host-coherent memory.
VkResult vmaFlushAllocation(VmaAllocator allocator, VmaAllocation allocation, VkDeviceSize offset,
                            VkDeviceSize size);
VkResult vmaInvalidateAllocation(VmaAllocator allocator, VmaAllocation allocation, VkDeviceSize offset,
                                 VkDeviceSize size);
// The same for bytes of a memory object this allocator made, known by its
// memory type and handle (as a staging range gives them): nothing for a
// coherent type; the range is widened to nonCoherentAtomSize and clamped to
// the memory object. A memory object the allocator does not know gives
// VK_ERROR_MEMORY_MAP_FAILED.
VkResult flushMemoryRange(VmaAllocator allocator, uint32_t memoryType, VkDeviceMemory memory, VkDeviceSize offset,
                          VkDeviceSize size);
VkResult invalidateMemoryRange(VmaAllocator allocator, uint32_t memoryType, VkDeviceMemory memory,
                               VkDeviceSize offset, VkDeviceSize size);

// One record per memory heap of the device. Without the memory-budget
// extension the usage is what this allocator holds and the budget 80% of
// the heap.
void vmaGetHeapBudgets(VmaAllocator allocator, VmaBudget* budgets);
void vmaCalculateStatistics(VmaAllocator allocator, VmaTotalStatistics* statistics);

// --- Defragmentation ------------------------------------------------------
//
// Passes of moves that empty sparsely used blocks into fuller blocks of the
// same memory type and resource class. A block is emptied only when every
// allocation in it can move: one placed in a block, not mapped for its
// owner (whose pointer into the mapping would go stale), not pinned (its
// owner gave out its device address, which would go stale likewise), and
// with user data (the owner marks what it can make again on new memory).
// A block being emptied takes no new allocation and is released as soon as
// it is empty. Every mode (FAST, BALANCED, FULL) empties whole blocks only.
struct VmaDefragmentationContext_T;
using VmaDefragmentationContext = VmaDefragmentationContext_T*;

using VmaDefragmentationFlags = uint32_t;
enum : VmaDefragmentationFlags {
    VMA_DEFRAGMENTATION_FLAG_ALGORITHM_FAST_BIT = 0x1,
    VMA_DEFRAGMENTATION_FLAG_ALGORITHM_BALANCED_BIT = 0x2,
    VMA_DEFRAGMENTATION_FLAG_ALGORITHM_FULL_BIT = 0x4,
};

struct VmaDefragmentationInfo {
    VmaDefragmentationFlags flags;
    void* pool;                      // custom pools are not supported: must be null
    VkDeviceSize maxBytesPerPass;    // 0: no limit
    uint32_t maxAllocationsPerPass;  // 0: no limit
};

enum VmaDefragmentationMoveOperation : uint32_t {
    VMA_DEFRAGMENTATION_MOVE_OPERATION_COPY = 0,
    VMA_DEFRAGMENTATION_MOVE_OPERATION_IGNORE = 1,
    VMA_DEFRAGMENTATION_MOVE_OPERATION_DESTROY = 2,
};

// One allocation to move. The caller makes its resource again on
// dstTmpAllocation and copies it there; dstTmpAllocation then becomes the
// resource's allocation, and the caller frees srcAllocation once nothing in
// flight reads it. A move the caller cannot make is marked IGNORE (or
// DESTROY); the allocator then frees dstTmpAllocation at the pass's end.
struct VmaDefragmentationMove {
    VmaDefragmentationMoveOperation operation;
    VmaAllocation srcAllocation;
    VmaAllocation dstTmpAllocation;
};

struct VmaDefragmentationPassMoveInfo {
    uint32_t moveCount;
    VmaDefragmentationMove* pMoves; // owned by the context, valid until the pass ends
};

// What a defragmentation did: bytes and allocations moved, and the blocks
// (with their bytes) that the moves emptied, released once the caller has
// freed the moved sources.
struct VmaDefragmentationStats {
    VkDeviceSize bytesMoved;
    VkDeviceSize bytesFreed;
    uint32_t allocationsMoved;
    uint32_t deviceMemoryBlocksFreed;
};

// The allocation never moves again (not in the library: this allocator's
// own). A null allocation is ignored.
void pinAllocation(VmaAllocator allocator, VmaAllocation allocation);

// VK_ERROR_FEATURE_NOT_PRESENT for a custom pool.
VkResult vmaBeginDefragmentation(VmaAllocator allocator, const VmaDefragmentationInfo* info,
                                 VmaDefragmentationContext* context);
// Ends the defragmentation and frees the context; statistics may be null.
void vmaEndDefragmentation(VmaAllocator allocator, VmaDefragmentationContext context,
                           VmaDefragmentationStats* statistics);
// VK_SUCCESS with no moves when nothing is left to do; VK_INCOMPLETE with
// the pass's moves, which the caller performs before ending the pass.
VkResult vmaBeginDefragmentationPass(VmaAllocator allocator, VmaDefragmentationContext context,
                                     VmaDefragmentationPassMoveInfo* passInfo);
VkResult vmaEndDefragmentationPass(VmaAllocator allocator, VmaDefragmentationContext context,
                                   VmaDefragmentationPassMoveInfo* passInfo);

const VkPhysicalDeviceMemoryProperties& allocatorMemoryProperties(VmaAllocator allocator);
VkMemoryPropertyFlags memoryTypeFlags(VmaAllocator allocator, uint32_t memoryType);

} // namespace korvalith::render::vulkan
