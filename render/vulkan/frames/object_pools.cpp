/*
 * Keeps the command pools, query pools and staging blocks of one device on free lists for reuse. A
 * take call pops a record from its list; when there is none, command and query pools are created
 * on the spot, while a missing staging block is reported and left to the caller. A record that is
 * out is on no list and belongs to its holder until the matching return call puts it back.
 * Returned objects must be finished on the GPU, because the next take may hand them out at once.
 */
#include "render/vulkan/frames/object_pools.h"

#include "render/vulkan/growable_array.h"

#include <cstring>

namespace korvalith::render::vulkan {

namespace {

// Holds the pools' spin lock for one scope. Waiters spin, so taking a command or query pool closes
// the scope before any Vulkan call.
class PoolsLock {
public:
    explicit PoolsLock(QVRVulkanObjectPools* pools) : lock_(&pools->lock) {
        backendServices().spinLock->lockSpinLock(lock_);
    }
    ~PoolsLock() { backendServices().spinLock->unlockSpinLock(lock_); }
    PoolsLock(const PoolsLock&) = delete;
    PoolsLock& operator=(const PoolsLock&) = delete;

private:
    uint8_t* lock_;
};

// Takes the record returned last. The count lives in the array's header, so lowering it through
// this copy of the pointer shrinks the shared list. On an empty list, out is left untouched.
template <typename T>
bool popLast(T* list, T* out) {
    if (!arrayCount(list))
        return false;
    *out = list[--arrayHeader(list).count];
    return true;
}

// Every kind but the timestamp maps to the stream type, so takeQueryPool rejects unknown kinds
// before it gets here.
VkQueryType queryType(uint32_t queryKind) {
    return queryKind == QVRVulkanQueryKind_Timestamp ? VK_QUERY_TYPE_TIMESTAMP
                                                     : VK_QUERY_TYPE_TRANSFORM_FEEDBACK_STREAM_EXT;
}

// Host reset when the device has it; otherwise the pool waits for a reset
// recorded by its first user.
void resetQueries(const QVRVulkanObjectPools* pools, QVRVulkanQueryPoolRecord* record) {
    if (pools->features.hostQueryReset) {
        vkResetQueryPoolEXT(pools->device, record->pool, 0, record->capacity);
        record->deviceResetPending = 0;
    } else {
        record->deviceResetPending = 1;
    }
}

} // namespace

QVRVulkanObjectPools* createObjectPools(VkInstance instance, VkDevice device, VmaAllocator allocator,
                                        const uint32_t* families, QVRVulkanPoolFeatures features) {
    const QVRAllocator& memory = backendAllocator();
    auto* pools = static_cast<QVRVulkanObjectPools*>(memory.alloc(memory.userData, sizeof(QVRVulkanObjectPools), 16));
    if (!pools)
        return nullptr;
    // A null list pointer is an empty growable array, so zeroing the record is all the setup the
    // lists need.
    std::memset(pools, 0, sizeof *pools);
    backendServices().spinLock->initSpinLock(&pools->lock);
    pools->instance = instance;
    pools->device = device;
    pools->allocator = allocator;
    // Copies queueKindCount entries: the caller's array must hold a family index for each queue
    // kind.
    std::memcpy(pools->families, families, sizeof pools->families);
    pools->features = features;
    return pools;
}

void takeCommandPool(QVRVulkanObjectPools* pools, uint32_t queueKind, QVRVulkanCommandPoolRecord* record) {
    *record = {};
    if (queueKind >= queueKindCount)
        return;
    {
        PoolsLock guard(pools);
        if (popLast(pools->commandPools[queueKind], record))
            return;
    }
    // The pool is made without the flag that allows resetting single command buffers, so its
    // buffers can only be reset together, through the whole pool.
    const VkCommandPoolCreateInfo info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr,
                                       VK_COMMAND_POOL_CREATE_TRANSIENT_BIT, pools->families[queueKind]};
    if (vkCreateCommandPool(pools->device, &info, nullptr, &record->pool) != VK_SUCCESS)
        record->pool = VK_NULL_HANDLE;
}

void returnCommandPool(QVRVulkanObjectPools* pools, uint32_t queueKind, QVRVulkanCommandPoolRecord record) {
    if (queueKind >= queueKindCount || !record.pool)
        return;
    PoolsLock guard(pools);
    // Used buffers are moved behind the spare ones: with 2 spare and 3 used, the copy starts at
    // index 2 and the spare count becomes 5. If the spare array cannot grow, the used buffers are
    // only dropped from the lists; they still belong to the Vulkan pool and are freed with it.
    const uint32_t used = arrayCount(record.used);
    if (used && reserveArray(record.spare, used)) {
        std::memcpy(record.spare + arrayCount(record.spare), record.used, used * sizeof(VkCommandBuffer));
        arrayHeader(record.spare).count += used;
    }
    setArrayCount(record.used, 0);
    if (!appendToArray(pools->commandPools[queueKind], record)) {
        logVulkan(QVRLogLevel_Error, "out of memory for the command pool list");
    }
}

void takeQueryPool(QVRVulkanObjectPools* pools, uint32_t queryKind, QVRVulkanQueryPoolRecord* record) {
    *record = {};
    if (queryKind >= queryKindCount ||
        (queryKind == QVRVulkanQueryKind_TransformFeedbackStream && !pools->features.transformFeedback))
        return;
    bool reused;
    {
        PoolsLock guard(pools);
        reused = popLast(pools->queryPools[queryKind], record);
    }
    if (reused) {
        // The array still holds the previous user's destinations. Emptying it makes the next user
        // start at query 0 again and keeps the storage.
        setArrayCount(record->destinations, 0);
        resetQueries(pools, record);
        return;
    }
    const VkQueryPoolCreateInfo info{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO, nullptr, 0, queryType(queryKind),
                                     queryPoolCapacity, 0};
    if (vkCreateQueryPool(pools->device, &info, nullptr, &record->pool) != VK_SUCCESS) {
        *record = {};
        return;
    }
    record->capacity = queryPoolCapacity;
    // A new pool needs this as much as a reused one: Vulkan requires a reset before a query's
    // first use.
    resetQueries(pools, record);
}

void returnQueryPool(QVRVulkanObjectPools* pools, uint32_t queryKind, QVRVulkanQueryPoolRecord record) {
    if (queryKind >= queryKindCount || !record.pool)
        return;
    PoolsLock guard(pools);
    if (!appendToArray(pools->queryPools[queryKind], record))
        logVulkan(QVRLogLevel_Error, "out of memory for the query pool list");
}

void recordPendingQueryReset(VkCommandBuffer commandBuffer, QVRVulkanQueryPoolRecord* record) {
    // The flag is cleared when the reset is recorded, so a second call records nothing and cannot
    // wipe queries written in between.
    if (!record->pool || !record->deviceResetPending)
        return;
    vkCmdResetQueryPool(commandBuffer, record->pool, 0, record->capacity);
    record->deviceResetPending = 0;
}

uint32_t takeStagingBlock(QVRVulkanObjectPools* pools, uint32_t kind, uint64_t size, QVRVulkanStagingBlock* block) {
    PoolsLock guard(pools);
    QVRVulkanStagingBlock* blocks = pools->stagingBlocks;
    const uint32_t count = arrayCount(blocks);
    // The allocation size must match exactly; a larger block is not taken. The last block fills
    // the gap, so order is not kept: taking index 0 of 3 moves block 2 to index 0 and leaves 2.
    for (uint32_t i = 0; i < count; ++i) {
        if (blocks[i].kind != kind || blocks[i].allocationInfo.size != size)
            continue;
        *block = blocks[i];
        blocks[i] = blocks[count - 1];
        setArrayCount(blocks, count - 1);
        return 1;
    }
    return 0;
}

void returnStagingBlock(QVRVulkanObjectPools* pools, const QVRVulkanStagingBlock& block) {
    PoolsLock guard(pools);
    if (!appendToArray(pools->stagingBlocks, block))
        logVulkan(QVRLogLevel_Error, "out of memory for the staging block list");
}

// Destroys only what is on the lists. Records still held by a frame context are not reached, so
// they have to be returned first.
void destroyObjectPools(QVRVulkanObjectPools* pools) {
    if (!pools)
        return;
    {
        PoolsLock guard(pools);
        for (auto*& list : pools->commandPools) {
            for (uint32_t i = 0; i < arrayCount(list); ++i) {
                QVRVulkanCommandPoolRecord& record = list[i];
                // Vulkan does not allow freeing zero command buffers, hence the check.
                if (const uint32_t spare = arrayCount(record.spare))
                    vkFreeCommandBuffers(pools->device, record.pool, spare, record.spare);
                releaseArray(record.spare);
                releaseArray(record.used);
                vkDestroyCommandPool(pools->device, record.pool, nullptr);
            }
            releaseArray(list);
        }
        for (auto*& list : pools->queryPools) {
            for (uint32_t i = 0; i < arrayCount(list); ++i) {
                releaseArray(list[i].destinations);
                vkDestroyQueryPool(pools->device, list[i].pool, nullptr);
            }
            releaseArray(list);
        }
        for (uint32_t i = 0; i < arrayCount(pools->stagingBlocks); ++i)
            vmaDestroyBuffer(pools->allocator, pools->stagingBlocks[i].buffer, pools->stagingBlocks[i].allocation);
        releaseArray(pools->stagingBlocks);
    }
    // The guard's scope has to end before this, since unlocking writes to the lock inside the
    // record.
    const QVRAllocator& memory = backendAllocator();
    memory.free(memory.userData, pools);
}

} // namespace korvalith::render::vulkan
