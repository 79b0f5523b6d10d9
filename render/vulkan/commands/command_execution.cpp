// The command table, and the commands that only set state on the command
// buffer or the queue: barriers, transitions, passes, queries, debug
// labels, viewports and scissors, semaphore waits and signals.
#include "render/vulkan/commands/command_execution.h"

#include "render/vulkan/commands/render_passes.h"
#include "render/vulkan/devices/backend_state.h"
#include "render/vulkan/resources/barriers.h"
#include "render/vulkan/resources/resource_payloads.h"
#include "render/vulkan/resources/semaphores.h"
#include "render/vulkan/resources/stream_queries.h"
#include "render/vulkan/resources/texture_transfers.h"

#include <atomic>

namespace korvalith::render::vulkan {

// These two are not in command_execution.h; they are declared here for resetCommandLogOnce, which
// clears their flags along with the ones below.
void resetReadbackLogOnce();
void resetPresentLogOnce();

namespace {

// Each flag is set with exchange(true), which returns the old value, so just one caller logs even
// when several threads reach the message together.
std::atomic<bool> insidePassLogged{false};
std::atomic<bool> tooManyQueriesLogged{false};

// These compare sizes only: a reordering of fields that keeps the size still compiles, so the
// conversions below must be checked by hand when a struct changes.
static_assert(sizeof(QVRTransitionTexturePayload) == sizeof(QVRVulkanTransition));
static_assert(sizeof(QVRVulkanBlit) <= 120, "the GenerateMips payload");
static_assert(sizeof(VkViewport) == sizeof(QVRViewport) && sizeof(VkRect2D) == sizeof(QVRScissor));

// A state of 0 on either side means no barrier is wanted, the same convention bufferBarrier
// follows in copy_commands.cpp.
void barrierCommand(QVRVulkanExecutionContext& context, const void* payload) {
    const auto& barrier = *static_cast<const QVRBarrierPayload*>(payload);
    if (!barrier.before || !barrier.after)
        return;
    // A null command buffer means there is nothing to record into; the commands here then skip
    // their Vulkan call.
    if (VkCommandBuffer commandBuffer = currentCommandBuffer(context))
        memoryBarrier(commandBuffer, barrier.before, barrier.after);
}

void transitionTextureCommand(QVRVulkanExecutionContext& context, const void* payload) {
    const auto& transition = *static_cast<const QVRTransitionTexturePayload*>(payload);
    // The braces fill QVRVulkanTransition by position. Mips come before layers, and swapping the
    // two pairs would still compile because they share a type.
    transitionTexture(context, {transition.texture, transition.baseMip, transition.mipCount, transition.baseLayer,
                                transition.layerCount, transition.before, transition.after});
}

void beginRenderPassCommand(QVRVulkanExecutionContext& context, const void* payload) {
    executeBeginRenderPass(context, *static_cast<const QVRBeginRenderPassPayload*>(payload));
}

void endRenderPassCommand(QVRVulkanExecutionContext& context, const void*) { executeEndRenderPass(context); }

// The key ties the two halves of a query together: the destination is given at the begin, and
// endQueryCommand passes the key alone.
void beginQueryCommand(QVRVulkanExecutionContext& context, const void* payload) {
    const auto& query = *static_cast<const QVRQueryPayload*>(payload);
    beginQuery(context, query.key, query.destination);
}

void endQueryCommand(QVRVulkanExecutionContext& context, const void* payload) {
    endQuery(context, static_cast<const QVRQueryPayload*>(payload)->key);
}

// The timestamp reaches the address its key holds when the slot finishes.
// A pool's device reset cannot be recorded inside a render pass: there a
// timestamp that would be its pool's first is dropped without taking a
// query, and the pool is reset before the first timestamp outside a pass.
void writeTimestampCommand(QVRVulkanExecutionContext& context, const void* payload) {
    if (context.queries.mask == ~uint64_t{0}) {
        if (!tooManyQueriesLogged.exchange(true))
            logVulkan(QVRLogLevel_Error, "Too many overlapping transform feedback queries");
        return;
    }
    VkCommandBuffer commandBuffer = currentCommandBuffer(context);
    if (!commandBuffer)
        return;
    // For a timestamp the key is itself the destination address, not an identifier as in the begin
    // and end commands.
    auto* destination = reinterpret_cast<void*>(static_cast<const QVRQueryPayload*>(payload)->key);
    QVRVulkanQuerySlot slot;
    // The last argument tells the allocator whether a pool reset can be recorded now, which is the
    // case only while no pass is open.
    allocateQuerySlot(context.frame, QVRVulkanQueryKind_Timestamp, destination, &slot, !context.renderPass.pass);
    // Without a pool no query was taken. If resetFirst is set, the open pass was the reason, and
    // outsideRenderPass is called just for its once-only message; its result is not needed.
    if (!slot.pool) {
        if (slot.resetFirst)
            outsideRenderPass(context, "A first timestamp");
        return;
    }
    // The reset covers the whole pool, so it must come before the pool's first write; a later one
    // would wipe timestamps already recorded in it.
    if (slot.resetFirst)
        vkCmdResetQueryPool(commandBuffer, slot.pool, 0, queryPoolCapacity);
    // Bottom of pipe makes the time that at which all earlier commands have finished, not that at
    // which they started.
    vkCmdWriteTimestamp(commandBuffer, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, slot.pool, slot.index);
}

// Needs both the enabled flag and a loaded entry point; the insert function's pointer stands for
// the begin and end functions too.
bool debugLabels() { return backendState().QVRDebugUtilsEnabled && vkCmdInsertDebugUtilsLabelEXT; }

VkDebugUtilsLabelEXT labelOf(const void* payload) {
    const auto& label = *static_cast<const QVRDebugLabelPayload*>(payload);
    // Vulkan requires a valid name pointer, so a null label is replaced. Otherwise the struct
    // borrows the payload's string, which must outlive the call that records the label.
    VkDebugUtilsLabelEXT info{VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT, nullptr, label.label ? label.label : ""};
    for (int i = 0; i < 4; ++i)
        info.color[i] = label.colour[i];
    return info;
}

void insertDebugLabelCommand(QVRVulkanExecutionContext& context, const void* payload) {
    if (!debugLabels())
        return;
    const VkDebugUtilsLabelEXT label = labelOf(payload);
    if (VkCommandBuffer commandBuffer = currentCommandBuffer(context))
        vkCmdInsertDebugUtilsLabelEXT(commandBuffer, &label);
}

void beginDebugLabelCommand(QVRVulkanExecutionContext& context, const void* payload) {
    if (!debugLabels())
        return;
    const VkDebugUtilsLabelEXT label = labelOf(payload);
    if (VkCommandBuffer commandBuffer = currentCommandBuffer(context))
        vkCmdBeginDebugUtilsLabelEXT(commandBuffer, &label);
}

void endDebugLabelCommand(QVRVulkanExecutionContext& context, const void*) {
    if (!debugLabels())
        return;
    if (VkCommandBuffer commandBuffer = currentCommandBuffer(context))
        vkCmdEndDebugUtilsLabelEXT(commandBuffer);
}

// At most 8 from `first` on; none when first is 8 or more.
uint32_t takenCount(uint32_t first, uint32_t count) {
    // The test on first comes before the subtraction, which would wrap around for a larger first.
    // With a limit of 8, first 6 and count 4 give 2, and first 9 gives 0.
    return first < QVRMaxViewports ? std::min(count, QVRMaxViewports - first) : 0;
}

// Each viewport is converted by deviceViewport before it is set, while scissors are copied field
// by field. Entries beyond the limit are left out without a message.
void setViewportsCommand(QVRVulkanExecutionContext& context, const void* payload) {
    const auto& set = *static_cast<const QVRViewportsPayload*>(payload);
    const uint32_t count = takenCount(set.first, set.count);
    VkViewport viewports[QVRMaxViewports];
    for (uint32_t i = 0; i < count; ++i)
        viewports[i] = deviceViewport(set.viewports[i]);
    VkCommandBuffer commandBuffer = currentCommandBuffer(context);
    // Vulkan does not accept a count of zero, so an empty or fully clipped set records nothing.
    if (count && commandBuffer)
        vkCmdSetViewport(commandBuffer, set.first, count, viewports);
}

void setScissorsCommand(QVRVulkanExecutionContext& context, const void* payload) {
    const auto& set = *static_cast<const QVRScissorsPayload*>(payload);
    const uint32_t count = takenCount(set.first, set.count);
    VkRect2D scissors[QVRMaxViewports];
    for (uint32_t i = 0; i < count; ++i) {
        const QVRScissor& scissor = set.scissors[i];
        scissors[i] = {{scissor.x, scissor.y}, {scissor.width, scissor.height}};
    }
    VkCommandBuffer commandBuffer = currentCommandBuffer(context);
    if (count && commandBuffer)
        vkCmdSetScissor(commandBuffer, set.first, count, scissors);
}

// Null when the handle finds no semaphore or the record holds no Vulkan object; wait and signal
// then do nothing.
const QVRVulkanSemaphore* semaphoreOf(const QVRVulkanExecutionContext& context, const void* payload) {
    const auto* semaphore = findPayload<QVRVulkanSemaphore>(
        *context.state, static_cast<const QVRSemaphorePayload*>(payload)->semaphore, QVRLayeredResourceType_Semaphore);
    return semaphore && semaphore->semaphore ? semaphore : nullptr;
}

// A submission in the middle of the commands ends what the queue has
// recorded (an open pass first).
void submitCurrentQueue(QVRVulkanExecutionContext& context) {
    closeOpenRenderPass(context);
    // The command functions return nothing, so device loss is noted in the shared backend state
    // instead.
    if (submitQueue(context, currentQueue(context)) == VK_ERROR_DEVICE_LOST)
        context.state->deviceLost = 1;
}

// Later commands of the queue wait: what it recorded so far is submitted
// first, and so are eight waits already pending.
void waitSemaphoreCommand(QVRVulkanExecutionContext& context, const void* payload) {
    const QVRVulkanSemaphore* semaphore = semaphoreOf(context, payload);
    if (!semaphore)
        return;
    QVRVulkanQueue& queue = currentQueue(context);
    // A wait holds back the whole submission it is attached to, so commands recorded earlier must
    // go out first or they would wait as well. The count test keeps the index below within the
    // pending arrays.
    if (queue.openCommandBuffer || queue.pendingWaitCount >= maxQueueWaits)
        submitCurrentQueue(context);
    // Semaphore and value share one index, so both arrays must be written before the count goes
    // up.
    queue.pendingWaitSemaphores[queue.pendingWaitCount] = semaphore->semaphore;
    queue.pendingWaitValues[queue.pendingWaitCount] = static_cast<const QVRSemaphorePayload*>(payload)->value;
    ++queue.pendingWaitCount;
}

void signalSemaphoreCommand(QVRVulkanExecutionContext& context, const void* payload) {
    const QVRVulkanSemaphore* semaphore = semaphoreOf(context, payload);
    if (!semaphore)
        return;
    QVRVulkanQueue& queue = currentQueue(context);
    // There is room for one pending signal only, so it is submitted at once. It therefore fires
    // after everything the queue recorded up to this command.
    queue.pendingSignalSemaphore = semaphore->semaphore;
    queue.pendingSignalValue = static_cast<const QVRSemaphorePayload*>(payload)->value;
    submitCurrentQueue(context);
}

// Indexed by QVRCommandKind.
constexpr QVRVulkanCommandFunction commandTable[] = {
    nullptr,                      // 0
    drawCommand,                  // 1
    drawIndexedCommand,           // 2
    dispatchCommand,              // 3
    nullptr,                      // 4
    nullptr,                      // 5
    traceRaysCommand,             // 6
    nullptr,                      // 7
    uploadBufferCommand,          // 8
    uploadTextureCommand,         // 9
    copyBufferCommand,            // 10
    copyTextureCommand,           // 11
    copyBufferToTextureCommand,   // 12
    copyTextureToBufferCommand,   // 13
    generateMipsCommand,          // 14
    resolveTextureCommand,        // 15
    clearTextureCommand,          // 16
    barrierCommand,               // 17
    transitionTextureCommand,     // 18
    beginRenderPassCommand,       // 19
    endRenderPassCommand,         // 20
    beginTransformFeedbackCommand, // 21
    endTransformFeedbackCommand,  // 22
    beginQueryCommand,            // 23
    endQueryCommand,              // 24
    writeTimestampCommand,        // 25
    insertDebugLabelCommand,      // 26
    beginDebugLabelCommand,       // 27
    endDebugLabelCommand,         // 28
    setViewportsCommand,          // 29
    setScissorsCommand,           // 30
    presentCommand,               // 31
    readbackCommand,              // 32
    waitSemaphoreCommand,         // 33
    signalSemaphoreCommand,       // 34
};
// Ties the table's length to the last kind: 34 + 1 = 35 entries. The order is not checked, so a
// new kind must be put at the position of its own value.
static_assert(std::size(commandTable) == QVRCommandKind_SignalSemaphore + 1);

} // namespace

void executeCommand(QVRVulkanExecutionContext& context, QVRCommandKind kind, const void* payload) {
    // The range test must come first because it guards the table lookup: kind 35 stops there, and
    // kind 4 stops at its null entry. A null payload drops the command too, even for the end
    // commands that never read it.
    if (kind < std::size(commandTable) && commandTable[kind] && payload)
        commandTable[kind](context, payload);
}

bool outsideRenderPass(const QVRVulkanExecutionContext& context, const char* command) {
    if (!context.renderPass.pass)
        return true;
    // One flag serves every command, so after a dropped CopyBuffer has been logged, a dropped
    // ClearTexture stays silent.
    if (!insidePassLogged.exchange(true))
        logVulkan(QVRLogLevel_Error, "%s recorded inside a render pass is dropped", command);
    return false;
}

void resetCommandLogOnce() {
    insidePassLogged = false;
    tooManyQueriesLogged = false;
    resetReadbackLogOnce();
    resetPresentLogOnce();
    resetRenderPassLogOnce();
}

} // namespace korvalith::render::vulkan
