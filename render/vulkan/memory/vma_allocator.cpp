/*
 * Serves Vulkan device memory to buffers, images and raw requests, either as a range inside a
 * shared block or as a memory object of its own. The free functions forward to one allocator
 * object, whose mutex guards the block lists, the live allocations and the running statistics. A
 * request walks the ranked memory types until one has room; a free returns the range and may
 * release the block. Defragmentation runs as begin, repeated pairs of pass begin and pass end,
 * then end: planning reserves destinations, the owner copies, and the pass end records the outcome
 * of each move.
 */
#include "render/vulkan/memory/vma_allocator.h"

#include "render/vulkan/memory/block_space.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace korvalith::render::vulkan {

namespace {

// Linear and optimal resources never share a block, so no placement has to
// respect bufferImageGranularity. Raw memory has a class of its own.
enum ResourceClass : uint32_t { ResourceClass_Linear, ResourceClass_Optimal, ResourceClass_Raw, ResourceClass_Count };

// Heaps above smallHeapLimit (1 GiB) use this fixed size of 256 MiB; smaller heaps get blocks
// scaled to the heap by preferredBlockSize.
constexpr uint64_t largeHeapBlockSize = 256ull << 20;
constexpr uint64_t smallHeapLimit = 1ull << 30;
// A failed block allocation is retried at half the size this many times.
constexpr uint32_t blockSizeRetries = 3;

// One VkDeviceMemory object shared by allocations of one memory type and one resource class.
// Allocations and defragmentation contexts refer to it by raw pointer, so it must keep its address
// until releaseBlock destroys it.
struct MemoryBlock {
    VkDeviceMemory memory;
    uint32_t type;
    ResourceClass resourceClass;
    BlockSpace space;
    char* mapped; // the whole block, for host-visible types
    // Being emptied by a defragmentation: no new allocation goes here, and
    // the block is released as soon as it is empty.
    bool retiring = false;
};

// A request as resolved for one memory type. It is built anew for each type tried, because whether
// it is dedicated or mapped depends on the type.
struct Placement {
    uint32_t memoryType;
    ResourceClass resourceClass;
    uint64_t size;
    uint64_t alignment;
    bool dedicated;
    bool mapped;
};

// A loader without these gives no memory (rather than a call through null).
bool memoryEntryPointsLoaded() {
    return vkAllocateMemory && vkFreeMemory && vkMapMemory && vkUnmapMemory && vkFlushMappedMemoryRanges &&
           vkInvalidateMappedMemoryRanges && vkCreateBuffer && vkDestroyBuffer && vkGetBufferMemoryRequirements &&
           vkBindBufferMemory && vkCreateImage && vkDestroyImage && vkGetImageMemoryRequirements && vkBindImageMemory;
}

} // namespace

// The object behind a VmaAllocation handle. It is made by record and deleted by freeLocked or by
// the allocator's destructor, so a handle must not be used after either.
struct VmaAllocation_T {
    MemoryBlock* block; // null for dedicated memory
    VkDeviceMemory memory;
    uint32_t memoryType;
    VkDeviceSize offset;
    VkDeviceSize size;
    char* mapped; // start of the allocation in a mapping, or null
    bool mappedForCaller;
    void* userData;
    // Kept so that a defragmentation can ask for the same alignment in another block. Dedicated
    // memory leaves it at 1, since it is not moved.
    VkDeviceSize alignment = 1;
    // A defragmentation copied it elsewhere; the owner frees it later.
    bool movedAway = false;
    // Its device address is out: a defragmentation never moves it.
    bool pinned = false;
};

// State of one defragmentation from its begin to its end. A block that is in sources does not
// become a destination, nor the reverse: a source is retiring and so no receiver, and planning
// skips destinations when it picks sources. Data therefore does not travel on from a block that
// has just received it.
struct VmaDefragmentationContext_T {
    VmaDefragmentationInfo info;
    std::vector<VmaDefragmentationMove> moves; // of the open pass
    std::unordered_set<MemoryBlock*> sources;  // blocks being emptied
    std::unordered_set<MemoryBlock*> destinations;
    std::unordered_set<VmaAllocation> failed;  // moves the owner could not make
    VmaDefragmentationStats stats{};
};

class VmaAllocator_T {
public:
    explicit VmaAllocator_T(const VmaAllocatorCreateInfo& info);
    ~VmaAllocator_T();

    VkResult allocate(const VkMemoryRequirements& requirements, const VmaAllocationCreateInfo& info,
                      ResourceClass resourceClass, VmaAllocation* allocation);
    void free(VmaAllocation allocation);
    VmaAllocationInfo describe(VmaAllocation allocation);
    void setUserData(VmaAllocation allocation, void* userData);
    void pin(VmaAllocation allocation);
    VkResult syncRange(bool flush, uint32_t memoryType, VkDeviceMemory memory, VkDeviceSize offset,
                       VkDeviceSize size);
    void budgets(VmaBudget* budgets);
    void statistics(VmaTotalStatistics* statistics);
    void beginDefragmentation(VmaDefragmentationContext_T& context);
    void planDefragmentationPass(VmaDefragmentationContext_T& context);
    void endDefragmentationPass(VmaDefragmentationContext_T& context);
    void endDefragmentation(VmaDefragmentationContext_T& context);

    // Both values are fixed once the constructor has run, which is why they are handed out without
    // taking the lock.
    VkDevice device() const { return device_; }
    const VkPhysicalDeviceMemoryProperties& properties() const { return properties_; }

private:
    VkResult allocateInType(const Placement& placement, VmaAllocation* allocation);
    VkResult allocateDedicated(const Placement& placement, VmaAllocation* allocation);
    VkResult placeInBlocks(const Placement& placement, VmaAllocation* allocation);
    MemoryBlock* createBlock(uint32_t type, ResourceClass resourceClass, uint64_t minimumSize);
    VkResult allocateDeviceMemory(uint32_t type, uint64_t size, VkDeviceMemory* memory, char** mapped);
    void releaseDeviceMemory(VkDeviceMemory memory, char* mapped);
    void dropBlockIfSpare(MemoryBlock* block);
    void releaseBlock(MemoryBlock* block);
    void freeLocked(VmaAllocation allocation);
    bool planBlockEvacuation(VmaDefragmentationContext_T& context, MemoryBlock* source,
                             std::vector<VmaAllocation>& residents, const std::vector<MemoryBlock*>& receivers,
                             uint64_t& passBytes);
    uint64_t preferredBlockSize(uint32_t type) const;
    bool hostVisible(uint32_t type) const;
    VmaAllocation record(const VmaAllocation_T& values);

    // Not recursive: a method that takes it must not call another that does. The private helpers
    // that touch shared state, such as record, createBlock and freeLocked, expect the caller to
    // hold it.
    std::mutex lock_;
    VkDevice device_;
    uint32_t flags_;
    VkPhysicalDeviceMemoryProperties properties_{};
    VkDeviceSize atomSize_;
    // Held by unique_ptr so that growing or shrinking a vector leaves the blocks where they are;
    // allocations point straight at them.
    std::vector<std::unique_ptr<MemoryBlock>> blocks_[VK_MAX_MEMORY_TYPES];
    // Kept up to date on each change. Dedicated memory counts as a block here too, so blockBytes
    // is the total taken from the driver for the type.
    VmaStatistics typeStatistics_[VK_MAX_MEMORY_TYPES]{};
    // Size of each memory object, shared or dedicated. syncRange needs it to know where the memory
    // ends, as its callers may pass only a handle.
    std::unordered_map<VkDeviceMemory, VkDeviceSize> memorySizes_;
    // Owns the allocation objects, and tells freeLocked whether a handle is one of this
    // allocator's.
    std::unordered_set<VmaAllocation> live_;
    // Defragmentations under way, told of every block released.
    std::vector<VmaDefragmentationContext_T*> defragmentations_;
};

VmaAllocator_T::VmaAllocator_T(const VmaAllocatorCreateInfo& info) : device_(info.device), flags_(info.flags) {
    vkGetPhysicalDeviceMemoryProperties(info.physicalDevice, &properties_);
    // The counts bound loops over arrays of these maximum lengths, including blocks_ and
    // typeStatistics_, so they are capped before anything uses them.
    properties_.memoryTypeCount = std::min<uint32_t>(properties_.memoryTypeCount, VK_MAX_MEMORY_TYPES);
    properties_.memoryHeapCount = std::min<uint32_t>(properties_.memoryHeapCount, VK_MAX_MEMORY_HEAPS);
    VkPhysicalDeviceProperties deviceProperties{};
    vkGetPhysicalDeviceProperties(info.physicalDevice, &deviceProperties);
    // A reported 0 becomes 1, so that syncRange has a non-zero unit to work with.
    atomSize_ = std::max<VkDeviceSize>(deviceProperties.limits.nonCoherentAtomSize, 1);
}

// Releases what the owners left behind. An allocation inside a block loses only its record in the
// first loop, since the block's memory is freed once in the second. No lock is taken, so no other
// thread may still be using the allocator.
VmaAllocator_T::~VmaAllocator_T() {
    for (VmaAllocation allocation : live_) {
        if (!allocation->block)
            releaseDeviceMemory(allocation->memory, allocation->mapped);
        delete allocation;
    }
    for (auto& typeBlocks : blocks_)
        for (auto& block : typeBlocks)
            releaseDeviceMemory(block->memory, block->mapped);
}

bool VmaAllocator_T::hostVisible(uint32_t type) const {
    return properties_.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
}

// Small heaps get an eighth of the heap, rounded up to a multiple of 32 bytes and at least 32: a
// 256 MiB heap gives 32 MiB blocks, and a 1000-byte heap would give 125, rounded up to 128. This
// is the first size createBlock tries, and half of it is the limit above which allocate goes
// dedicated.
uint64_t VmaAllocator_T::preferredBlockSize(uint32_t type) const {
    const uint64_t heapSize = properties_.memoryHeaps[properties_.memoryTypes[type].heapIndex].size;
    return heapSize <= smallHeapLimit ? std::max<uint64_t>((heapSize / 8 + 31) & ~uint64_t{31}, 32)
                                      : largeHeapBlockSize;
}

// On failure *allocation stays null and the result is that of the last type tried. The lock is
// held over the whole search, driver calls included.
VkResult VmaAllocator_T::allocate(const VkMemoryRequirements& requirements, const VmaAllocationCreateInfo& info,
                                   ResourceClass resourceClass, VmaAllocation* allocation) {
    *allocation = nullptr;
    if (!requirements.size)
        return VK_ERROR_INITIALIZATION_FAILED;
    if (info.pool) // custom pools are not part of this allocator
        return VK_ERROR_FEATURE_NOT_PRESENT;
    if (!memoryEntryPointsLoaded())
        return VK_ERROR_INITIALIZATION_FAILED;
    uint32_t order[VK_MAX_MEMORY_TYPES];
    const uint32_t candidates = rankMemoryTypes(properties_, requirements.memoryTypeBits, info, order);
    if (!candidates)
        return VK_ERROR_FEATURE_NOT_PRESENT;
    // Any value but VK_SUCCESS lets the loop start; there is at least one candidate, so it is
    // overwritten.
    VkResult result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    std::lock_guard guard(lock_);
    // A type that is out of memory gives way to the next acceptable one.
    for (uint32_t i = 0; i < candidates && result != VK_SUCCESS; ++i) {
        const uint32_t type = order[i];
        // Judged per type, because block sizes differ between heaps. With 256 MiB blocks a request
        // of exactly 128 MiB still goes into a block, and one byte more gets its own memory. This
        // also ensures that a new block of the first or second size createBlock tries can hold the
        // request.
        const bool dedicated = (info.flags & VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT) ||
                               requirements.size > preferredBlockSize(type) / 2;
        // Asking for a mapping is no demand for host-visible memory: on another type the request
        // succeeds and the caller gets a null pointer.
        const bool mapped = (info.flags & VMA_ALLOCATION_CREATE_MAPPED_BIT) && hostVisible(type);
        const Placement placement{type, resourceClass, requirements.size,
                                  std::max<VkDeviceSize>(requirements.alignment, 1), dedicated, mapped};
        result = allocateInType(placement, allocation);
    }
    if (result == VK_SUCCESS)
        (*allocation)->userData = info.pUserData;
    return result;
}

VkResult VmaAllocator_T::allocateInType(const Placement& placement, VmaAllocation* allocation) {
    if (placement.dedicated)
        return allocateDedicated(placement, allocation);
    const VkResult result = placeInBlocks(placement, allocation);
    // A block that cannot be made may still leave room for memory of its own.
    return result == VK_SUCCESS ? result : allocateDedicated(placement, allocation);
}

// Copies the values into a heap object and enters it as live. Only the allocation counters move
// here; the block counters belong to allocateDeviceMemory, so a range in an existing block does
// not count as new memory. freeLocked undoes this step.
VmaAllocation VmaAllocator_T::record(const VmaAllocation_T& values) {
    auto* allocation = new VmaAllocation_T(values);
    live_.insert(allocation);
    VmaStatistics& statistics = typeStatistics_[values.memoryType];
    statistics.allocationCount++;
    statistics.allocationBytes += values.size;
    return allocation;
}

// Gives the request a memory object of exactly its size at offset 0. The null block pointer marks
// it as dedicated for freeLocked, the destructor and the defragmentation.
VkResult VmaAllocator_T::allocateDedicated(const Placement& placement, VmaAllocation* allocation) {
    VkDeviceMemory memory = VK_NULL_HANDLE;
    char* mapped = nullptr;
    const VkResult result = allocateDeviceMemory(placement.memoryType, placement.size, &memory,
                                                 placement.mapped ? &mapped : nullptr);
    if (result != VK_SUCCESS)
        return result;
    *allocation = record({nullptr, memory, placement.memoryType, 0, placement.size, mapped, placement.mapped, nullptr});
    return VK_SUCCESS;
}

// First fit: blocks are tried in creation order, and the first one of the right class with a
// suitable gap takes the request. Only when none has room is a new block made.
VkResult VmaAllocator_T::placeInBlocks(const Placement& placement, VmaAllocation* allocation) {
    MemoryBlock* chosen = nullptr;
    std::optional<uint64_t> offset;
    for (auto& block : blocks_[placement.memoryType]) {
        if (block->resourceClass != placement.resourceClass || block->retiring)
            continue;
        offset = block->space.allocate(placement.size, placement.alignment);
        if (offset) {
            chosen = block.get();
            break;
        }
    }
    if (!chosen) {
        chosen = createBlock(placement.memoryType, placement.resourceClass, placement.size);
        if (!chosen)
            return VK_ERROR_OUT_OF_DEVICE_MEMORY;
        // The new block is empty and no smaller than the request, so the offset is taken as
        // present below.
        offset = chosen->space.allocate(placement.size, placement.alignment);
    }
    // A host-visible block is mapped whether or not this caller asked, so the pointer is passed on
    // only to those who did.
    char* mapped = chosen->mapped && placement.mapped ? chosen->mapped + *offset : nullptr;
    *allocation = record({chosen, chosen->memory, placement.memoryType, *offset, placement.size, mapped,
                          placement.mapped, nullptr});
    (*allocation)->alignment = placement.alignment;
    return VK_SUCCESS;
}

// Starts at the preferred size and halves after each failure, but not below what the request
// needs. For 100 MiB on a large heap it tries 256 and 128 MiB and then gives up, as 64 MiB would
// not hold it; a small request gets four tries, down to 32 MiB. Null means that no size worked.
MemoryBlock* VmaAllocator_T::createBlock(uint32_t type, ResourceClass resourceClass, uint64_t minimumSize) {
    uint64_t size = preferredBlockSize(type);
    for (uint32_t attempt = 0; attempt <= blockSizeRetries && size >= minimumSize; ++attempt, size /= 2) {
        VkDeviceMemory memory = VK_NULL_HANDLE;
        char* mapped = nullptr;
        // Host-visible blocks are mapped once, in full, for their whole life. Vulkan does not
        // allow a memory object to be mapped twice at the same time, so allocations sharing a
        // block could not each map their own part.
        if (allocateDeviceMemory(type, size, &memory, hostVisible(type) ? &mapped : nullptr) != VK_SUCCESS)
            continue;
        blocks_[type].push_back(std::make_unique<MemoryBlock>(MemoryBlock{memory, type, resourceClass, BlockSpace(size), mapped}));
        return blocks_[type].back().get();
    }
    return nullptr;
}

// Gets memory from the driver and, if mapped is non-null, maps all of it. The size and statistics
// are entered only after both steps succeed, so a failure leaves nothing to undo but the memory
// itself.
VkResult VmaAllocator_T::allocateDeviceMemory(uint32_t type, uint64_t size, VkDeviceMemory* memory, char** mapped) {
    // Chained only if the allocator was created for buffer device addresses. Vulkan requires this
    // flag on memory bound to a buffer whose address will be taken, and a block cannot know in
    // advance which buffers it will hold.
    VkMemoryAllocateFlagsInfo flagsInfo{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO, nullptr,
                                        VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT, 0};
    const VkMemoryAllocateInfo allocateInfo{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
                                            flags_ & VMA_ALLOCATOR_CREATE_BUFFER_DEVICE_ADDRESS_BIT ? &flagsInfo : nullptr,
                                            size, type};
    VkResult result = vkAllocateMemory(device_, &allocateInfo, nullptr, memory);
    if (result != VK_SUCCESS) {
        *memory = VK_NULL_HANDLE;
        return result;
    }
    if (mapped) {
        void* pointer = nullptr;
        result = vkMapMemory(device_, *memory, 0, VK_WHOLE_SIZE, 0, &pointer);
        if (result != VK_SUCCESS) {
            // Memory that cannot be mapped is useless to a caller that needs a mapping, so it is
            // given back before the error is returned.
            vkFreeMemory(device_, *memory, nullptr);
            *memory = VK_NULL_HANDLE;
            return result;
        }
        *mapped = static_cast<char*>(pointer);
    }
    memorySizes_[*memory] = size;
    VmaStatistics& statistics = typeStatistics_[type];
    statistics.blockCount++;
    statistics.blockBytes += size;
    return VK_SUCCESS;
}

// Makes only the driver calls. Callers must correct typeStatistics_ and memorySizes_ themselves;
// the destructor does not bother, since both go away with it.
void VmaAllocator_T::releaseDeviceMemory(VkDeviceMemory memory, char* mapped) {
    if (mapped)
        vkUnmapMemory(device_, memory);
    vkFreeMemory(device_, memory, nullptr);
}

// Null is accepted, so the destroy functions can pass on an allocation that was never made.
void VmaAllocator_T::free(VmaAllocation allocation) {
    if (!allocation)
        return;
    std::lock_guard guard(lock_);
    freeLocked(allocation);
}

// The part of free that runs with the lock already held, so that endDefragmentationPass can drop
// unused destinations without locking twice.
void VmaAllocator_T::freeLocked(VmaAllocation allocation) {
    // A handle that is not in the set is ignored before anything is read through it.
    if (!live_.erase(allocation))
        return;
    VmaStatistics& statistics = typeStatistics_[allocation->memoryType];
    statistics.allocationCount--;
    statistics.allocationBytes -= allocation->size;
    if (MemoryBlock* block = allocation->block) {
        block->space.free(allocation->offset, allocation->size);
        // May destroy the block, so neither it nor its memory may be touched afterwards.
        dropBlockIfSpare(block);
    } else {
        // allocateDeviceMemory counted this memory as a block of its own, so those counters are
        // taken back along with the allocation's.
        statistics.blockCount--;
        statistics.blockBytes -= allocation->size;
        memorySizes_.erase(allocation->memory);
        releaseDeviceMemory(allocation->memory, allocation->mapped);
    }
    delete allocation;
}

// One empty block per type and class stays for the next request, so that a
// steady alternation of one allocation and its free does not reach the
// driver each time; a block a defragmentation emptied goes at once.
void VmaAllocator_T::dropBlockIfSpare(MemoryBlock* block) {
    if (!block->space.empty())
        return;
    auto& typeBlocks = blocks_[block->type];
    // The block itself is left out of the search: the first block to become empty stays, and when
    // a second of the same type and class empties, that second one goes.
    const bool anotherEmpty = std::any_of(typeBlocks.begin(), typeBlocks.end(), [&](const auto& other) {
        return other.get() != block && other->resourceClass == block->resourceClass && other->space.empty();
    });
    if (anotherEmpty || block->retiring)
        releaseBlock(block);
}

// Destroys a block that has no allocations left. Contexts are told first, because they hold raw
// pointers to it and need its size, and the vector entry goes last, because erasing it deletes the
// block.
void VmaAllocator_T::releaseBlock(MemoryBlock* block) {
    for (VmaDefragmentationContext_T* context : defragmentations_) {
        context->destinations.erase(block);
        // Only blocks that this context was emptying count as its gain. Removing the block from
        // the set also keeps endDefragmentation from counting it again.
        if (context->sources.erase(block)) {
            ++context->stats.deviceMemoryBlocksFreed;
            context->stats.bytesFreed += block->space.size();
        }
    }
    auto& typeBlocks = blocks_[block->type];
    VmaStatistics& statistics = typeStatistics_[block->type];
    statistics.blockCount--;
    statistics.blockBytes -= block->space.size();
    memorySizes_.erase(block->memory);
    releaseDeviceMemory(block->memory, block->mapped);
    std::erase_if(typeBlocks, [&](const auto& other) { return other.get() == block; });
}

// Returns a snapshot taken under the lock. The handle must be live, since it is dereferenced
// without a check.
VmaAllocationInfo VmaAllocator_T::describe(VmaAllocation allocation) {
    std::lock_guard guard(lock_);
    return {allocation->memoryType, allocation->memory, allocation->offset, allocation->size,
            allocation->mappedForCaller ? allocation->mapped : nullptr, allocation->userData, nullptr};
}

void VmaAllocator_T::setUserData(VmaAllocation allocation, void* userData) {
    std::lock_guard guard(lock_);
    allocation->userData = userData;
}

// Nothing clears the flag again, so a pinned allocation stays put until it is freed, and its block
// cannot be taken as a source while it is there.
void VmaAllocator_T::pin(VmaAllocation allocation) {
    std::lock_guard guard(lock_);
    allocation->pinned = true;
}

// Flushes or invalidates part of a memory object, with the offset counted from the start of that
// object and not from an allocation. Coherent memory needs neither, so it succeeds at once.
VkResult VmaAllocator_T::syncRange(bool flush, uint32_t memoryType, VkDeviceMemory memory, VkDeviceSize offset,
                                    VkDeviceSize size) {
    if (memoryType >= properties_.memoryTypeCount ||
        memoryIsHostCoherent(properties_.memoryTypes[memoryType].propertyFlags))
        return VK_SUCCESS;
    // The lock covers only the lookup; the driver call below runs without it, so the memory must
    // not be freed meanwhile.
    VkDeviceSize memorySize;
    {
        std::lock_guard guard(lock_);
        const auto known = memorySizes_.find(memory);
        if (known == memorySizes_.end())
            return VK_ERROR_MEMORY_MAP_FAILED;
        memorySize = known->second;
    }
    // Vulkan wants the offset to be a multiple of the atom size, and the size too unless the range
    // reaches the end of the memory, which is why both atomSize_ and memorySize go in.
    const VkMappedMemoryRange range = nonCoherentRange(memory, offset, size, atomSize_, memorySize);
    if (!range.size)
        return VK_SUCCESS;
    return flush ? vkFlushMappedMemoryRanges(device_, 1, &range) : vkInvalidateMappedMemoryRanges(device_, 1, &range);
}

// Fills one entry per heap by summing the types that live in it, so the caller's array needs room
// for memoryHeapCount entries.
void VmaAllocator_T::budgets(VmaBudget* budgets) {
    std::lock_guard guard(lock_);
    for (uint32_t heap = 0; heap < properties_.memoryHeapCount; ++heap) {
        VmaBudget budget{};
        for (uint32_t type = 0; type < properties_.memoryTypeCount; ++type) {
            if (properties_.memoryTypes[type].heapIndex != heap)
                continue;
            const VmaStatistics& statistics = typeStatistics_[type];
            budget.statistics.blockCount += statistics.blockCount;
            budget.statistics.allocationCount += statistics.allocationCount;
            budget.statistics.blockBytes += statistics.blockBytes;
            budget.statistics.allocationBytes += statistics.allocationBytes;
        }
        // Without the memory-budget extension: what this allocator holds,
        // against 80% of the heap.
        budget.usage = budget.statistics.blockBytes;
        // Dividing first keeps the product within 64 bits. It rounds down to a multiple of 8: a
        // heap of 1009 bytes gives 100 * 8 = 800.
        budget.budget = properties_.memoryHeaps[heap].size / 10 * 8;
        budgets[heap] = budget;
    }
}

namespace {

// Sums the counts and widens the extremes. An empty side changes nothing, because its minima are
// UINT64_MAX and its maxima 0.
void addStatistics(VmaDetailedStatistics& into, const VmaDetailedStatistics& from) {
    into.statistics.blockCount += from.statistics.blockCount;
    into.statistics.allocationCount += from.statistics.allocationCount;
    into.statistics.blockBytes += from.statistics.blockBytes;
    into.statistics.allocationBytes += from.statistics.allocationBytes;
    into.unusedRangeCount += from.unusedRangeCount;
    into.allocationSizeMin = std::min(into.allocationSizeMin, from.allocationSizeMin);
    into.allocationSizeMax = std::max(into.allocationSizeMax, from.allocationSizeMax);
    into.unusedRangeSizeMin = std::min(into.unusedRangeSizeMin, from.unusedRangeSizeMin);
    into.unusedRangeSizeMax = std::max(into.unusedRangeSizeMax, from.unusedRangeSizeMax);
}

} // namespace

// Takes the counters from typeStatistics_, walks blocks and live allocations for the extremes, and
// then adds each type to its heap and to the total. During a defragmentation a moved allocation
// and its copy both count until the old one is freed.
void VmaAllocator_T::statistics(VmaTotalStatistics* total) {
    // Minima start at the largest value and maxima at 0, so that any real size replaces them. A
    // type with no allocations or no gaps reports these starting values.
    const VmaDetailedStatistics none{{}, 0, UINT64_MAX, 0, UINT64_MAX, 0};
    std::fill(std::begin(total->memoryType), std::end(total->memoryType), none);
    std::fill(std::begin(total->memoryHeap), std::end(total->memoryHeap), none);
    total->total = none;
    std::lock_guard guard(lock_);
    for (uint32_t type = 0; type < properties_.memoryTypeCount; ++type) {
        VmaDetailedStatistics& detail = total->memoryType[type];
        detail.statistics = typeStatistics_[type];
        for (const auto& block : blocks_[type]) {
            // A full block has no gap to measure, so it must not affect the minimum.
            if (!block->space.freeRangeCount())
                continue;
            detail.unusedRangeCount += block->space.freeRangeCount();
            detail.unusedRangeSizeMin = std::min(detail.unusedRangeSizeMin, block->space.smallestFreeRange());
            detail.unusedRangeSizeMax = std::max(detail.unusedRangeSizeMax, block->space.largestFreeRange());
        }
    }
    for (VmaAllocation allocation : live_) {
        VmaDetailedStatistics& detail = total->memoryType[allocation->memoryType];
        detail.allocationSizeMin = std::min(detail.allocationSizeMin, allocation->size);
        detail.allocationSizeMax = std::max(detail.allocationSizeMax, allocation->size);
    }
    for (uint32_t type = 0; type < properties_.memoryTypeCount; ++type) {
        addStatistics(total->memoryHeap[properties_.memoryTypes[type].heapIndex], total->memoryType[type]);
        addStatistics(total->total, total->memoryType[type]);
    }
}

namespace {

// What an allocation's block keeps of it: everything but the moves the
// owner has yet to free.
bool stays(const VmaAllocation_T& allocation) { return !allocation.movedAway; }

// An allocation a defragmentation may move: see the header.
bool movable(const VmaAllocation_T& allocation) {
    // Dedicated memory has no block to empty, and a pointer already given to the caller would go
    // on pointing at the old place. Destinations are recorded without user data, so they do not
    // qualify until some is set.
    return allocation.block && !allocation.mappedForCaller && !allocation.pinned && allocation.userData;
}

uint64_t stayingBytes(const std::vector<VmaAllocation>& residents) {
    uint64_t bytes = 0;
    for (VmaAllocation allocation : residents)
        bytes += stays(*allocation) ? allocation->size : 0;
    return bytes;
}

} // namespace

// Every block of a type and class is a candidate source, the least used
// first; its allocations go to the fullest receivers (blocks at least as
// used) that hold them. A source is taken only when all it keeps fits in
// its receivers, so that it ends empty; the pass limits may spread its moves
// over several passes.
void VmaAllocator_T::beginDefragmentation(VmaDefragmentationContext_T& context) {
    // The address of the context is kept, so it must stay valid until endDefragmentation takes it
    // off the list.
    std::lock_guard guard(lock_);
    defragmentations_.push_back(&context);
}

// Plans one pass from the present state: moves already made are seen as moved away, and sources
// left unfinished by an earlier pass are picked up again. The moves land in context.moves, and
// each has its destination already reserved.
void VmaAllocator_T::planDefragmentationPass(VmaDefragmentationContext_T& context) {
    std::lock_guard guard(lock_);
    context.moves.clear();
    // Built once, before any move of this pass is planned, so destinations reserved below are
    // missing from it. That does no harm, since their blocks are in context.destinations and are
    // not taken as sources.
    std::unordered_map<MemoryBlock*, std::vector<VmaAllocation>> residents;
    for (VmaAllocation allocation : live_)
        if (allocation->block)
            residents[allocation->block].push_back(allocation);
    uint64_t passBytes = 0;
    for (uint32_t type = 0; type < properties_.memoryTypeCount; ++type) {
        // Raw memory is left out, so allocations from vmaAllocateMemory are not moved.
        for (uint32_t resourceClass : {ResourceClass_Linear, ResourceClass_Optimal}) {
            std::vector<std::pair<uint64_t, MemoryBlock*>> blocks; // (bytes kept, block)
            for (const auto& block : blocks_[type])
                if (block->resourceClass == resourceClass)
                    blocks.emplace_back(stayingBytes(residents[block.get()]), block.get());
            // Least used first; equal use in creation order, so the older
            // block receives.
            std::stable_sort(blocks.begin(), blocks.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            for (size_t i = 0; i < blocks.size(); ++i) {
                MemoryBlock* source = blocks[i].second;
                // Skips blocks with nothing left to move, blocks that have received data in this
                // defragmentation, and blocks that another defragmentation is emptying. A retiring
                // block of this context's own is let through so that its remaining moves can be
                // planned.
                if (blocks[i].first == 0 || context.destinations.count(source) ||
                    (source->retiring && !context.sources.count(source)))
                    continue;
                std::vector<MemoryBlock*> receivers; // fullest first
                // Walks down from the most used block to the one just after the source. With
                // blocks keeping 10, 40 and 90 bytes, the first may move into 90 and then 40, the
                // second only into 90, and the last has no receiver.
                for (size_t j = blocks.size(); j-- > i + 1;)
                    if (!blocks[j].second->retiring)
                        receivers.push_back(blocks[j].second);
                if (!planBlockEvacuation(context, source, residents[source], receivers, passBytes))
                    return; // the pass is full
            }
        }
    }
}

// Plans the moves out of one source; false when a pass limit stopped it.
bool VmaAllocator_T::planBlockEvacuation(VmaDefragmentationContext_T& context, MemoryBlock* source,
                                         std::vector<VmaAllocation>& residents,
                                         const std::vector<MemoryBlock*>& receivers, uint64_t& passBytes) {
    // Gathers what still has to go. Allocations moved in earlier passes are skipped, as they only
    // wait for their owner to free them.
    std::vector<VmaAllocation> leaving;
    for (VmaAllocation allocation : residents) {
        if (!stays(*allocation))
            continue;
        if (!movable(*allocation) || context.failed.count(allocation))
            return true; // this block cannot end empty
        leaving.push_back(allocation);
    }
    if (leaving.empty() || receivers.empty())
        return true;
    // Largest first, tried on copies of the receivers' space.
    std::sort(leaving.begin(), leaving.end(), [](VmaAllocation a, VmaAllocation b) { return a->size > b->size; });
    // Working on copies means that a source that does not fit leaves the real blocks untouched.
    // Each allocation tries the receivers in order and takes the first with room.
    std::vector<BlockSpace> trial;
    for (MemoryBlock* receiver : receivers)
        trial.push_back(receiver->space);
    for (VmaAllocation allocation : leaving) {
        bool placed = false;
        for (BlockSpace& space : trial)
            if ((placed = space.allocate(allocation->size, allocation->alignment).has_value()))
                break;
        if (!placed)
            return true;
    }
    // From here on the block takes no new allocations, even if its moves need several passes;
    // otherwise it could fill up again between them.
    source->retiring = true;
    context.sources.insert(source);
    const VmaDefragmentationInfo& limits = context.info;
    for (VmaAllocation allocation : leaving) {
        // A limit of 0 means no limit. The count covers all sources of this pass, as does
        // passBytes, so a later source gets only what earlier ones left over.
        const bool countFull = limits.maxAllocationsPerPass && context.moves.size() >= limits.maxAllocationsPerPass;
        const bool bytesFull = limits.maxBytesPerPass && passBytes + allocation->size > limits.maxBytesPerPass;
        // With no moves planned yet passBytes is 0, so the allocation alone exceeds the limit.
        // With a limit of 64 MiB, an 80 MiB allocation ends here, while an 8 MiB one after 60 MiB
        // of moves only has to wait for the next pass.
        if (bytesFull && context.moves.empty()) {
            // Larger than a whole pass: it never moves, and its block stays.
            context.failed.insert(allocation);
            return true;
        }
        // Moves already planned for this source stay in the pass; the rest are planned next time,
        // when the finished ones count as moved away.
        if (countFull || bytesFull)
            return false;
        // Repeats the trial on the real blocks, with the same order of allocations and receivers
        // and the same starting space.
        for (MemoryBlock* receiver : receivers) {
            const std::optional<uint64_t> offset = receiver->space.allocate(allocation->size, allocation->alignment);
            if (!offset)
                continue;
            // The destination is a live allocation at once, so no other request can take its range
            // while the owner copies.
            VmaAllocation destination = record({receiver, receiver->memory, allocation->memoryType, *offset,
                                                allocation->size, nullptr, false, nullptr});
            destination->alignment = allocation->alignment;
            // Marks the receiver so that neither this pass nor a later one of this context empties
            // it in turn.
            context.destinations.insert(receiver);
            context.moves.push_back({VMA_DEFRAGMENTATION_MOVE_OPERATION_COPY, allocation, destination});
            passBytes += allocation->size;
            break;
        }
    }
    return true;
}

// Settles the pass by the operation that the owner left in each move. A copy marks the source as
// moved but does not free it; anything else gives up the destination and keeps the source where it
// is.
void VmaAllocator_T::endDefragmentationPass(VmaDefragmentationContext_T& context) {
    std::lock_guard guard(lock_);
    for (const VmaDefragmentationMove& move : context.moves) {
        if (move.operation == VMA_DEFRAGMENTATION_MOVE_OPERATION_COPY) {
            // The owner may already have freed the source.
            if (live_.count(move.srcAllocation))
                move.srcAllocation->movedAway = true;
            // The size is read from the destination, which must still be live, because the source
            // may be gone by now.
            context.stats.bytesMoved += move.dstTmpAllocation->size;
            ++context.stats.allocationsMoved;
            continue;
        }
        // Remembered for the rest of this defragmentation: planning passes over a block that still
        // holds a failed allocation, rather than offer the same move again.
        context.failed.insert(move.srcAllocation);
        freeLocked(move.dstTmpAllocation);
    }
    context.moves.clear();
}

// A source that keeps nothing but moved allocations stays retiring and goes
// when the last of them is freed; any other is used again.
void VmaAllocator_T::endDefragmentation(VmaDefragmentationContext_T& context) {
    std::lock_guard guard(lock_);
    // Taken off the list first, so that a release further down is not counted a second time by
    // releaseBlock.
    std::erase(defragmentations_, &context);
    // Each source is presumed empty until a live allocation that has not moved away is found in
    // it.
    std::unordered_map<MemoryBlock*, bool> emptied;
    for (MemoryBlock* source : context.sources)
        emptied[source] = true;
    for (VmaAllocation allocation : live_)
        if (allocation->block && stays(*allocation) && emptied.count(allocation->block))
            emptied[allocation->block] = false;
    for (const auto& [block, empty] : emptied) {
        if (!empty) {
            block->retiring = false;
            continue;
        }
        // Counted now although moved allocations may still occupy the block, because the
        // statistics are handed to the caller before those are freed.
        ++context.stats.deviceMemoryBlocksFreed;
        context.stats.bytesFreed += block->space.size();
        // Has no effect while moved allocations remain. The block is still retiring, so freeing
        // the last of them releases it.
        dropBlockIfSpare(block);
    }
}

VkResult vmaCreateAllocator(const VmaAllocatorCreateInfo* createInfo, VmaAllocator* allocator) {
    *allocator = nullptr;
    if (!createInfo->device || !createInfo->physicalDevice)
        return VK_ERROR_INITIALIZATION_FAILED;
    // The constructor calls both through function pointers, so they are checked before it runs.
    if (!vkGetPhysicalDeviceMemoryProperties || !vkGetPhysicalDeviceProperties)
        return VK_ERROR_INITIALIZATION_FAILED;
    *allocator = new (std::nothrow) VmaAllocator_T(*createInfo);
    return *allocator ? VK_SUCCESS : VK_ERROR_OUT_OF_HOST_MEMORY;
}

void vmaDestroyAllocator(VmaAllocator allocator) { delete allocator; }

// Only answers which type would be used and allocates nothing. If no type fits, the index is
// UINT32_MAX.
VkResult vmaFindMemoryTypeIndex(VmaAllocator allocator, uint32_t memoryTypeBits,
                                const VmaAllocationCreateInfo* createInfo, uint32_t* memoryTypeIndex) {
    const int32_t type = findMemoryTypeIndex(allocator->properties(), memoryTypeBits, *createInfo);
    *memoryTypeIndex = type < 0 ? UINT32_MAX : uint32_t(type);
    return type < 0 ? VK_ERROR_FEATURE_NOT_PRESENT : VK_SUCCESS;
}

// Such memory shares blocks only with other raw allocations, as nothing here says whether a linear
// or an optimal resource will be bound to it.
VkResult vmaAllocateMemory(VmaAllocator allocator, const VkMemoryRequirements* requirements,
                           const VmaAllocationCreateInfo* createInfo, VmaAllocation* allocation,
                           VmaAllocationInfo* allocationInfo) {
    const VkResult result = allocator->allocate(*requirements, *createInfo, ResourceClass_Raw, allocation);
    if (allocationInfo)
        *allocationInfo = result == VK_SUCCESS ? allocator->describe(*allocation) : VmaAllocationInfo{};
    return result;
}

void vmaFreeMemory(VmaAllocator allocator, VmaAllocation allocation) { allocator->free(allocation); }

VkResult vmaCreateBuffer(VmaAllocator allocator, const VkBufferCreateInfo* bufferInfo,
                         const VmaAllocationCreateInfo* createInfo, VkBuffer* buffer, VmaAllocation* allocation,
                         VmaAllocationInfo* allocationInfo) {
    return vmaCreateBufferWithAlignment(allocator, bufferInfo, createInfo, 1, buffer, allocation, allocationInfo);
}

// Creates the buffer, asks what memory it needs, allocates that and binds it. All outputs are
// cleared first, and a failure at any step leaves buffer and allocation null with nothing held.
VkResult vmaCreateBufferWithAlignment(VmaAllocator allocator, const VkBufferCreateInfo* bufferInfo,
                                      const VmaAllocationCreateInfo* createInfo, VkDeviceSize minAlignment,
                                      VkBuffer* buffer, VmaAllocation* allocation, VmaAllocationInfo* allocationInfo) {
    *buffer = VK_NULL_HANDLE;
    *allocation = nullptr;
    if (allocationInfo)
        *allocationInfo = {};
    const VkDevice device = allocator->device();
    if (!memoryEntryPointsLoaded())
        return VK_ERROR_INITIALIZATION_FAILED;
    VkResult result = vkCreateBuffer(device, bufferInfo, nullptr, buffer);
    if (result != VK_SUCCESS) {
        *buffer = VK_NULL_HANDLE;
        return result;
    }
    VkMemoryRequirements requirements{};
    vkGetBufferMemoryRequirements(device, *buffer, &requirements);
    // Alignments in Vulkan are powers of two, so the larger of the two satisfies both as long as
    // minAlignment is one as well. vmaCreateBuffer passes 1, which leaves the driver's value in
    // force.
    requirements.alignment = std::max(requirements.alignment, minAlignment);
    result = allocator->allocate(requirements, *createInfo, ResourceClass_Linear, allocation);
    if (result == VK_SUCCESS)
        result = vmaBindBufferMemory(allocator, *allocation, *buffer);
    if (result != VK_SUCCESS) {
        // Serves both failures: if the allocation failed it is null and only the buffer goes; if
        // the bind failed both go.
        vmaDestroyBuffer(allocator, *buffer, *allocation);
        *buffer = VK_NULL_HANDLE;
        *allocation = nullptr;
        return result;
    }
    if (allocationInfo)
        *allocationInfo = allocator->describe(*allocation);
    return VK_SUCCESS;
}

// The buffer goes before the memory it is bound to. Either handle may be null.
void vmaDestroyBuffer(VmaAllocator allocator, VkBuffer buffer, VmaAllocation allocation) {
    if (buffer)
        vkDestroyBuffer(allocator->device(), buffer, nullptr);
    allocator->free(allocation);
}

// Follows the same steps as vmaCreateBufferWithAlignment, with the same promise on failure, but
// the tiling decides which blocks the image may use.
VkResult vmaCreateImage(VmaAllocator allocator, const VkImageCreateInfo* imageInfo,
                        const VmaAllocationCreateInfo* createInfo, VkImage* image, VmaAllocation* allocation,
                        VmaAllocationInfo* allocationInfo) {
    *image = VK_NULL_HANDLE;
    *allocation = nullptr;
    if (allocationInfo)
        *allocationInfo = {};
    const VkDevice device = allocator->device();
    if (!memoryEntryPointsLoaded())
        return VK_ERROR_INITIALIZATION_FAILED;
    VkResult result = vkCreateImage(device, imageInfo, nullptr, image);
    if (result != VK_SUCCESS) {
        *image = VK_NULL_HANDLE;
        return result;
    }
    VkMemoryRequirements requirements{};
    vkGetImageMemoryRequirements(device, *image, &requirements);
    // Linear images go in with the buffers; any other tiling counts as optimal.
    const ResourceClass resourceClass =
        imageInfo->tiling == VK_IMAGE_TILING_LINEAR ? ResourceClass_Linear : ResourceClass_Optimal;
    result = allocator->allocate(requirements, *createInfo, resourceClass, allocation);
    if (result == VK_SUCCESS)
        result = vmaBindImageMemory(allocator, *allocation, *image);
    if (result != VK_SUCCESS) {
        vmaDestroyImage(allocator, *image, *allocation);
        *image = VK_NULL_HANDLE;
        *allocation = nullptr;
        return result;
    }
    if (allocationInfo)
        *allocationInfo = allocator->describe(*allocation);
    return VK_SUCCESS;
}

void vmaDestroyImage(VmaAllocator allocator, VkImage image, VmaAllocation allocation) {
    if (image)
        vkDestroyImage(allocator->device(), image, nullptr);
    allocator->free(allocation);
}

// The offset counts from the start of the shared memory object, so both it and the handle come
// from the allocation.
VkResult vmaBindBufferMemory(VmaAllocator allocator, VmaAllocation allocation, VkBuffer buffer) {
    const VmaAllocationInfo info = allocator->describe(allocation);
    return vkBindBufferMemory(allocator->device(), buffer, info.deviceMemory, info.offset);
}

VkResult vmaBindImageMemory(VmaAllocator allocator, VmaAllocation allocation, VkImage image) {
    const VmaAllocationInfo info = allocator->describe(allocation);
    return vkBindImageMemory(allocator->device(), image, info.deviceMemory, info.offset);
}

void vmaGetAllocationInfo(VmaAllocator allocator, VmaAllocation allocation, VmaAllocationInfo* allocationInfo) {
    *allocationInfo = allocator->describe(allocation);
}

void vmaSetAllocationUserData(VmaAllocator allocator, VmaAllocation allocation, void* userData) {
    allocator->setUserData(allocation, userData);
}

void pinAllocation(VmaAllocator allocator, VmaAllocation allocation) {
    if (allocator && allocation)
        allocator->pin(allocation);
}

namespace {

// Turns a range of an allocation into one of its memory object.
VkResult syncAllocation(VmaAllocator allocator, bool flush, VmaAllocation allocation, VkDeviceSize offset,
                        VkDeviceSize size) {
    const VmaAllocationInfo info = allocator->describe(allocation);
    // A range that starts at or past the end has nothing to sync. The check also keeps the
    // subtraction below from wrapping around.
    if (offset >= info.size)
        return VK_SUCCESS;
    // Cuts the range at the end of the allocation, which also handles VK_WHOLE_SIZE: for 1000
    // bytes and an offset of 200 it becomes 800.
    size = std::min(size, info.size - offset);
    return allocator->syncRange(flush, info.memoryType, info.deviceMemory, info.offset + offset, size);
}

} // namespace

VkResult vmaFlushAllocation(VmaAllocator allocator, VmaAllocation allocation, VkDeviceSize offset,
                            VkDeviceSize size) {
    return syncAllocation(allocator, true, allocation, offset, size);
}

VkResult vmaInvalidateAllocation(VmaAllocator allocator, VmaAllocation allocation, VkDeviceSize offset,
                                 VkDeviceSize size) {
    return syncAllocation(allocator, false, allocation, offset, size);
}

// For callers that hold a memory handle and not an allocation; the offset is therefore that of the
// memory object, and no allocation bounds clip the range.
VkResult flushMemoryRange(VmaAllocator allocator, uint32_t memoryType, VkDeviceMemory memory, VkDeviceSize offset,
                          VkDeviceSize size) {
    return allocator->syncRange(true, memoryType, memory, offset, size);
}

VkResult invalidateMemoryRange(VmaAllocator allocator, uint32_t memoryType, VkDeviceMemory memory,
                               VkDeviceSize offset, VkDeviceSize size) {
    return allocator->syncRange(false, memoryType, memory, offset, size);
}

void vmaGetHeapBudgets(VmaAllocator allocator, VmaBudget* budgets) { allocator->budgets(budgets); }

void vmaCalculateStatistics(VmaAllocator allocator, VmaTotalStatistics* statistics) {
    allocator->statistics(statistics);
}

// Only registers the context; nothing is planned until the first pass begins. The context must be
// closed with vmaEndDefragmentation, which deletes it.
VkResult vmaBeginDefragmentation(VmaAllocator allocator, const VmaDefragmentationInfo* info,
                                 VmaDefragmentationContext* context) {
    *context = nullptr;
    if (info->pool)
        return VK_ERROR_FEATURE_NOT_PRESENT;
    *context = new (std::nothrow) VmaDefragmentationContext_T{*info, {}, {}, {}, {}, {}};
    if (!*context)
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    allocator->beginDefragmentation(**context);
    return VK_SUCCESS;
}

void vmaEndDefragmentation(VmaAllocator allocator, VmaDefragmentationContext context,
                           VmaDefragmentationStats* statistics) {
    if (!context)
        return;
    // Must come before the statistics are copied, because it adds the blocks that are still
    // waiting for their last free.
    allocator->endDefragmentation(*context);
    if (statistics)
        *statistics = context->stats;
    delete context;
}

// VK_INCOMPLETE means there are moves to carry out before the pass is ended; VK_SUCCESS means
// nothing was left to move.
VkResult vmaBeginDefragmentationPass(VmaAllocator allocator, VmaDefragmentationContext context,
                                     VmaDefragmentationPassMoveInfo* passInfo) {
    allocator->planDefragmentationPass(*context);
    passInfo->moveCount = static_cast<uint32_t>(context->moves.size());
    // Points into the context's own list, so an operation the owner changes there is what
    // endDefragmentationPass reads. The pointer is good only until the pass ends.
    passInfo->pMoves = context->moves.empty() ? nullptr : context->moves.data();
    return context->moves.empty() ? VK_SUCCESS : VK_INCOMPLETE;
}

// Reads the outcome from the context and not from passInfo, which is only cleared here. Success
// does not mean the work is done; the next pass begin tells that.
VkResult vmaEndDefragmentationPass(VmaAllocator allocator, VmaDefragmentationContext context,
                                   VmaDefragmentationPassMoveInfo* passInfo) {
    allocator->endDefragmentationPass(*context);
    passInfo->moveCount = 0;
    passInfo->pMoves = nullptr;
    return VK_SUCCESS;
}

const VkPhysicalDeviceMemoryProperties& allocatorMemoryProperties(VmaAllocator allocator) {
    return allocator->properties();
}

// An unknown type yields 0, so a test for any property flag fails instead of reading past the
// valid types.
VkMemoryPropertyFlags memoryTypeFlags(VmaAllocator allocator, uint32_t memoryType) {
    const auto& properties = allocator->properties();
    return memoryType < properties.memoryTypeCount ? properties.memoryTypes[memoryType].propertyFlags : 0;
}

} // namespace korvalith::render::vulkan
