/*
 * Opens and closes overlapping queries by key, using a 64-bit mask in the execution context as the
 * list of open entries. Beginning a query takes a slot from the frame and the lowest free bit;
 * that bit indexes the key and the slot which endQuery needs to close the same query.
 */
#include "render/vulkan/resources/stream_queries.h"

#include <atomic>
#include <bit>

namespace korvalith::render::vulkan {

namespace {

std::atomic<bool> tooManyLogged{false};
std::atomic<bool> noMatchLogged{false};

} // namespace

void beginQuery(QVRVulkanExecutionContext& context, uint64_t key, void* destination) {
    if (!context.state->adapter->transformFeedbackFeature)
        return;
    QVRVulkanActiveQueries& queries = context.queries;
    if (queries.mask == ~uint64_t{0}) {
        if (!tooManyLogged.exchange(true))
            logVulkan(QVRLogLevel_Error, "Too many overlapping transform feedback queries");
        return;
    }
    VkCommandBuffer commandBuffer = currentCommandBuffer(context);
    if (!commandBuffer)
        return;
    QVRVulkanQuerySlot slot;
    allocateQuerySlot(context.frame, QVRVulkanQueryKind_TransformFeedbackStream, destination, &slot);
    if (!slot.pool)
        return;
    // A pool the device has not reset yet is reset once, before its first
    // query.
    if (slot.resetFirst)
        vkCmdResetQueryPool(commandBuffer, slot.pool, 0, queryPoolCapacity);
    // The count of trailing ones is the lowest free bit: a mask of 0b1011 gives 2. The full mask
    // was turned away above, as it would give 64 and an undefined shift.
    const uint32_t bit = static_cast<uint32_t>(std::countr_one(queries.mask));
    queries.mask |= uint64_t{1} << bit;
    queries.keys[bit] = key;
    queries.slots[bit] = slot;
    vkCmdBeginQuery(commandBuffer, slot.pool, slot.index, 0);
}

void endQuery(QVRVulkanExecutionContext& context, uint64_t key) {
    QVRVulkanActiveQueries& queries = context.queries;
    // Visits the set bits from the lowest up, since open & (open - 1) drops the lowest one. If two
    // open queries share a key, the one in the lower bit closes first, whichever began first.
    for (uint64_t open = queries.mask; open; open &= open - 1) {
        const uint32_t bit = static_cast<uint32_t>(std::countr_zero(open));
        if (queries.keys[bit] != key)
            continue;
        // The entry is freed even when there is no command buffer to record the end into, so its
        // bit can be used again.
        queries.mask &= ~(uint64_t{1} << bit);
        queries.keys[bit] = closedQueryKey;
        if (VkCommandBuffer commandBuffer = currentCommandBuffer(context))
            vkCmdEndQuery(commandBuffer, queries.slots[bit].pool, queries.slots[bit].index);
        return;
    }
    if (!noMatchLogged.exchange(true))
        logVulkan(QVRLogLevel_Error, "No matching query");
}

void resetQueryLogOnce() {
    tooManyLogged = false;
    noMatchLogged = false;
}

} // namespace korvalith::render::vulkan
