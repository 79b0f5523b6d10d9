/*
 * Moves textures and buffers to other places in device memory so that the allocator can empty and
 * free blocks. runDefragmentation takes the pending request, then gets passes of moves from the
 * allocator or from a planner set by a test. For each pass performDefragmentationMoves creates the
 * new objects on their destinations, records the copies, submits them once and waits on the host.
 * Only then do the resources switch to their new objects; when the submission is refused they keep
 * the old ones. Old objects are destroyed through the frame's deferred list, not at once.
 */
#include "render/vulkan/devices/defragmentation.h"

#include "render/vulkan/backend_services.h"
#include "render/vulkan/resources/buffers.h"
#include "render/vulkan/resources/descriptor_writes.h"
#include "render/vulkan/resources/resource_payloads.h"
#include "render/vulkan/resources/semaphores.h"
#include "render/vulkan/resources/textures.h"

#include <algorithm>
#include <vector>

namespace korvalith::render::vulkan {
namespace {

// Moves taken per pass; a planner with more hands them over in later passes.
constexpr uint32_t movesPerPass = 64;

// Reads and clears the request under one hold of the lock, so a request is run once and one made
// meanwhile waits for the next run. A cleared request has mode 0, which runDefragmentation takes
// as nothing to do.
QVRVulkanDefragmentationRequest takeRequest(QVRVulkanDeviceState& state) {
    const IQVRSpinLock& lock = *backendServices().spinLock;
    lock.lockSpinLock(&state.defragmentationLock);
    const QVRVulkanDefragmentationRequest request = state.defragmentationRequest;
    state.defragmentationRequest = {};
    lock.unlockSpinLock(&state.defragmentationLock);
    return request;
}

void logStats(const QVRVulkanDefragmentationStats& stats) {
    logVulkan(QVRLogLevel_Info, "Defragmentation stats:");
    logVulkan(QVRLogLevel_Info, "    bytesMoved: %lu", static_cast<unsigned long>(stats.bytesMoved));
    logVulkan(QVRLogLevel_Info, "    bytesFreed: %lu", static_cast<unsigned long>(stats.bytesFreed));
    logVulkan(QVRLogLevel_Info, "    allocationsMoved: %d", static_cast<int>(stats.allocationsMoved));
    logVulkan(QVRLogLevel_Info, "    deviceMemoryBlocksFreed: %d", static_cast<int>(stats.deviceMemoryBlocksFreed));
}

// The description the texture was made from, as far as its image needs it.
QVRTextureDesc descriptionOf(const QVRVulkanTexture& texture) {
    QVRTextureDesc desc{};
    desc.dimension = texture.type;
    desc.width = texture.width;
    desc.height = texture.height;
    desc.depth = texture.depth;
    // A cube texture with 12 image layers gives 2 here and a single cube with 6 gives 1; the lower
    // bound keeps the result from falling to 0. Other types pass their layer count through.
    desc.layers = texture.type == 3 ? std::max(texture.layers / 6, 1u) : texture.layers; // cubes: six per layer
    desc.mipCount = texture.mipCount;
    // The sample count travels in the field named opaque.
    desc.opaque = texture.samples;
    desc.format = texture.format;
    desc.usage = texture.usage;
    return desc;
}

VkImageMemoryBarrier imageBarrier(VkImage image, uint32_t aspect, VkImageLayout from, VkImageLayout to,
                                  VkAccessFlags sourceAccess, VkAccessFlags destinationAccess) {
    // One barrier covers all mips and layers of the image, so the whole image must be in a single
    // layout. The ignored family indices mean that no queue family ownership changes hands.
    VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    barrier.srcAccessMask = sourceAccess;
    barrier.dstAccessMask = destinationAccess;
    barrier.oldLayout = from;
    barrier.newLayout = to;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {aspect, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
    return barrier;
}

// Every mip and layer of the old image onto the new one, which ends in the
// old image's layout (transfer-destination when that was undefined): the
// layout returned. The texture's own layout stays that of its old image.
VkImageLayout copyImage(VkCommandBuffer commandBuffer, const QVRVulkanTexture& texture, VkImage from, VkImage to) {
    const auto layout = static_cast<VkImageLayout>(texture.layout);
    const QVRVulkanLayoutUse use = layoutUse(layout);
    // The old image waits for whatever its present layout allows to touch it. The new one starts
    // from undefined, which is allowed because it holds nothing worth keeping and has no earlier
    // access to wait for.
    const VkImageMemoryBarrier before[2] = {
        imageBarrier(from, texture.aspect, layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, use.access,
                     VK_ACCESS_TRANSFER_READ_BIT),
        imageBarrier(to, texture.aspect, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
                     VK_ACCESS_TRANSFER_WRITE_BIT)};
    vkCmdPipelineBarrier(commandBuffer, use.stages | VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         0, 0, nullptr, 0, nullptr, 2, before);
    VkImageCopy regions[16];
    const uint32_t mipCount = std::min<uint32_t>(texture.mipCount, 16);
    for (uint32_t mip = 0; mip < mipCount; ++mip) {
        // Each mip halves the size and stops at 1: a 256 by 64 texture has 32 by 8 at mip 3 and 2
        // by 1 at mip 7, where 64 shifted by 7 would give 0. Only type 2 shrinks in depth as well;
        // for the others the slices are counted as layers.
        const VkExtent3D extent{std::max(texture.width >> mip, 1u), std::max(texture.height >> mip, 1u),
                                texture.type == 2 ? std::max(texture.depth >> mip, 1u) : 1u};
        regions[mip] = {{texture.aspect, mip, 0, texture.layers}, {}, {texture.aspect, mip, 0, texture.layers}, {},
                        extent};
    }
    vkCmdCopyImage(commandBuffer, from, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, to,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, mipCount, regions);
    // Vulkan does not allow a transition into the undefined layout, so an image that was undefined
    // stays as the copy left it. The caller must keep the returned value as the layout of the new
    // image.
    const VkImageLayout after = layout == VK_IMAGE_LAYOUT_UNDEFINED ? VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL : layout;
    const QVRVulkanLayoutUse next = layoutUse(after);
    const VkImageMemoryBarrier back = imageBarrier(to, texture.aspect, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, after,
                                                   VK_ACCESS_TRANSFER_WRITE_BIT, next.access);
    vkCmdPipelineBarrier(commandBuffer, VK_PIPELINE_STAGE_TRANSFER_BIT, next.stages, 0, 0, nullptr, 0, nullptr, 1,
                         &back);
    return after;
}

// What may read or write a buffer's whole range, before and after its copy.
constexpr VkPipelineStageFlags bufferStages = VK_PIPELINE_STAGE_VERTEX_INPUT_BIT | VK_PIPELINE_STAGE_VERTEX_SHADER_BIT |
                                              VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT |
                                              VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT;
// Reads appear only in the barrier after the copy. Before it, only earlier writes have to be made
// visible; earlier reads need no more than the stage dependency.
constexpr VkAccessFlags bufferReads = VK_ACCESS_INDEX_READ_BIT | VK_ACCESS_VERTEX_ATTRIBUTE_READ_BIT |
                                      VK_ACCESS_UNIFORM_READ_BIT | VK_ACCESS_SHADER_READ_BIT |
                                      VK_ACCESS_TRANSFER_READ_BIT;
constexpr VkAccessFlags bufferWrites = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;

// The destination must hold the new object as the driver lays it out.
bool fits(const QVRVulkanDeviceState& state, VmaAllocation destination, const VkMemoryRequirements& needs) {
    VmaAllocationInfo info{};
    vmaGetAllocationInfo(state.allocator, destination, &info);
    // The bit numbered by the memory type must be set: with type bits 0110, type 2 passes and type
    // 0 does not. The offset must be a multiple of the alignment, so 512 suits an alignment of 256
    // while 384 does not. The lower bound of 1 avoids dividing by zero.
    return info.size >= needs.size && (needs.memoryTypeBits >> info.memoryType & 1) &&
           info.offset % std::max<VkDeviceSize>(needs.alignment, 1) == 0;
}

// A move whose copy is recorded but not yet submitted. Until the queue
// accepts the copy, the resource keeps its old object and memory, and
// nothing of the move is counted.
struct PreparedMove {
    // Points into the caller's array of moves, which must not be resized or freed until the move
    // is committed or abandoned.
    QVRVulkanDefragmentationMove* move;
    QVRVulkanTexture* texture; // one of the two is set
    QVRVulkanBuffer* buffer;
    // A plain integer holds either kind of handle; which pointer above is set tells how to cast it
    // back.
    uint64_t made;        // the new VkImage or VkBuffer, bound to the destination
    VkImageLayout layout; // the new image's layout once copied
    VkDeviceSize bytes;   // of the source allocation
};

// The copy is recorded only after the new image exists, fits and is bound. A failure before that
// destroys the new image and leaves the command buffer and the texture untouched, so the caller
// can ignore this move and go on with the others.
bool prepareTexture(QVRVulkanExecutionContext& context, VkCommandBuffer commandBuffer, QVRVulkanTexture& texture,
                    PreparedMove& prepared) {
    QVRVulkanDeviceState& state = *context.state;
    const VkImageCreateInfo info = textureImageInfo(state, descriptionOf(texture), texture.mipCount);
    VkImage image = VK_NULL_HANDLE;
    if (vkCreateImage(state.device, &info, nullptr, &image) != VK_SUCCESS)
        return false;
    VkMemoryRequirements needs;
    vkGetImageMemoryRequirements(state.device, image, &needs);
    if (!fits(state, prepared.move->destination, needs) ||
        vmaBindImageMemory(state.allocator, prepared.move->destination, image) != VK_SUCCESS) {
        vkDestroyImage(state.device, image, nullptr);
        return false;
    }
    // The texture itself is not changed here. Its new layout waits in prepared, because the old
    // image is still the valid one if the submission is refused.
    prepared.layout = copyImage(commandBuffer, texture, texture.image, image);
    prepared.texture = &texture;
    prepared.made = reinterpret_cast<uint64_t>(image);
    return true;
}

// Takes the same steps as prepareTexture: create, check the fit, bind, then record. Buffers have
// no layout, so plain memory barriers on both sides of the copy are enough.
bool prepareBuffer(QVRVulkanExecutionContext& context, VkCommandBuffer commandBuffer, QVRVulkanBuffer& buffer,
                   PreparedMove& prepared) {
    QVRVulkanDeviceState& state = *context.state;
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = buffer.size;
    info.usage = buffer.usage;
    // With several queue families the buffer is shared among them, which spares ownership
    // transfers. With one family it is exclusive, and Vulkan then ignores the family list.
    info.sharingMode = state.familyCount > 1 ? VK_SHARING_MODE_CONCURRENT : VK_SHARING_MODE_EXCLUSIVE;
    info.queueFamilyIndexCount = state.familyCount > 1 ? state.familyCount : 0;
    info.pQueueFamilyIndices = state.familyCount > 1 ? state.families : nullptr;
    VkBuffer moved = VK_NULL_HANDLE;
    if (vkCreateBuffer(state.device, &info, nullptr, &moved) != VK_SUCCESS)
        return false;
    VkMemoryRequirements needs;
    vkGetBufferMemoryRequirements(state.device, moved, &needs);
    if (!fits(state, prepared.move->destination, needs) ||
        vmaBindBufferMemory(state.allocator, prepared.move->destination, moved) != VK_SUCCESS) {
        vkDestroyBuffer(state.device, moved, nullptr);
        return false;
    }
    // Earlier shader and transfer writes must have landed before the copy reads the buffer;
    // otherwise it could carry stale bytes to the new place.
    const VkMemoryBarrier before{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, bufferWrites, VK_ACCESS_TRANSFER_READ_BIT};
    vkCmdPipelineBarrier(commandBuffer, bufferStages, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1, &before, 0, nullptr, 0,
                         nullptr);
    const VkBufferCopy region{0, 0, buffer.size};
    vkCmdCopyBuffer(commandBuffer, buffer.buffer, moved, 1, &region);
    // Later commands that read or write the buffer in the listed stages wait for the copied bytes.
    const VkMemoryBarrier after{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_TRANSFER_WRITE_BIT,
                                bufferReads | bufferWrites};
    vkCmdPipelineBarrier(commandBuffer, VK_PIPELINE_STAGE_TRANSFER_BIT, bufferStages, 0, 1, &after, 0, nullptr, 0,
                         nullptr);
    prepared.buffer = &buffer;
    prepared.made = reinterpret_cast<uint64_t>(moved);
    return true;
}

// The copy went: the new object takes the resource's place on the
// destination, and the old one and the source memory go with the slot.
void commitMove(QVRVulkanExecutionContext& context, const PreparedMove& prepared,
                QVRVulkanDefragmentationStats& stats) {
    QVRVulkanDeviceState& state = *context.state;
    const QVRVulkanDefragmentationMove& move = *prepared.move;
    if (QVRVulkanTexture* texture = prepared.texture) {
        // The cached views were made from the old image, so they are handed to the frame along
        // with it, before texture->image is overwritten and the old handle is lost.
        deferCachedViews(context.frame, QVRVulkanDeferredKind_ImageView, texture->views, texture->viewKeys);
        deferDestroy(context.frame, QVRVulkanDeferredKind_Image, reinterpret_cast<uint64_t>(texture->image));
        texture->image = reinterpret_cast<VkImage>(prepared.made);
        texture->allocation = move.destination;
        texture->layout = prepared.layout;
        // The lowest bit marks the owner as a texture. performDefragmentationMoves tests and
        // strips it, so code that stores an owner must keep to the same form; buffers are stored
        // without the bit.
        vmaSetAllocationUserData(state.allocator, move.destination,
                                 reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(texture) | 1));
    } else {
        QVRVulkanBuffer& buffer = *prepared.buffer;
        deferCachedViews(context.frame, QVRVulkanDeferredKind_BufferView, buffer.views, buffer.viewKeys);
        deferDestroy(context.frame, QVRVulkanDeferredKind_Buffer, reinterpret_cast<uint64_t>(buffer.buffer));
        releaseDynamicUniformSets(context, buffer);
        buffer.buffer = reinterpret_cast<VkBuffer>(prepared.made);
        buffer.allocation = move.destination;
        vmaSetAllocationUserData(state.allocator, move.destination, &buffer);
    }
    vmaSetAllocationUserData(state.allocator, move.source, nullptr);
    deferDestroy(context.frame, QVRVulkanDeferredKind_Allocation, reinterpret_cast<uint64_t>(move.source));
    stats.bytesMoved += prepared.bytes;
    ++stats.allocationsMoved;
}

// The copy never ran: the resource keeps its old object and memory, the
// new object goes at once (the refused command buffer that names it is
// never submitted), and the move is ignored, so the allocator frees its
// destination and counts nothing.
void abandonMove(const QVRVulkanDeviceState& state, const PreparedMove& prepared) {
    if (prepared.texture)
        vkDestroyImage(state.device, reinterpret_cast<VkImage>(prepared.made), nullptr);
    else
        vkDestroyBuffer(state.device, reinterpret_cast<VkBuffer>(prepared.made), nullptr);
    prepared.move->operation = QVRVulkanDefragmentationMove_Ignore;
}

// The copies are waited for on the host before the execution goes on: a
// new timeline semaphore, signalled by this submission, reaches 1. The
// submission's result.
VkResult submitAndWait(QVRVulkanExecutionContext& context) {
    QVRVulkanDeviceState& state = *context.state;
    // The semaphore starts at 0 and the submission signals 1, which is the value waited for below.
    // When it cannot be created, the submission still goes out but there is no wait on the host.
    VkSemaphoreTypeCreateInfo type{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO, nullptr, VK_SEMAPHORE_TYPE_TIMELINE,
                                   0};
    const VkSemaphoreCreateInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &type, 0};
    VkSemaphore done = VK_NULL_HANDLE;
    if (vkCreateSemaphore(state.device, &info, nullptr, &done) != VK_SUCCESS)
        done = VK_NULL_HANDLE;
    QVRVulkanQueue& queue = currentQueue(context);
    // The signal is set on the queue before submitQueue is called, so that it belongs to the
    // submission that carries the copies.
    queue.pendingSignalSemaphore = done;
    queue.pendingSignalValue = 1;
    // Only a submission that went signals the semaphore.
    const VkResult submitted = submitQueue(context, queue);
    if (submitted == VK_ERROR_DEVICE_LOST)
        state.deviceLost = 1;
    else if (submitted == VK_SUCCESS && done) {
        const uint64_t value = 1;
        // The wait has no time limit, so a lost device is the result that matters here. It is
        // recorded in the state, and the pass loops stop on it.
        const VkSemaphoreWaitInfo wait{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO, nullptr, 0, 1, &done, &value};
        if (vkWaitSemaphoresKHR(state.device, &wait, UINT64_MAX) == VK_ERROR_DEVICE_LOST)
            state.deviceLost = 1;
    }
    deferDestroy(context.frame, QVRVulkanDeferredKind_Semaphore, reinterpret_cast<uint64_t>(done));
    return submitted;
}

} // namespace

// Gives the stages and accesses that may touch an image while it is in a layout. copyImage uses
// the answer both ways: as what to wait for before the copy and as what must wait after it. The
// stages are never empty, as a barrier needs at least one.
QVRVulkanLayoutUse layoutUse(VkImageLayout layout) {
    constexpr VkPipelineStageFlags shaders = VK_PIPELINE_STAGE_VERTEX_SHADER_BIT |
                                             VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT |
                                             VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    switch (layout) {
    case VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL:
        return {VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT};
    case VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL:
        return {VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT};
    case VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL:
        return {VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT};
    case VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL:
        return {VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT,
                VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT};
    case VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL:
        return {VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | shaders,
                VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_SHADER_READ_BIT};
    case VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL:
        return {shaders, VK_ACCESS_SHADER_READ_BIT};
    case VK_IMAGE_LAYOUT_GENERAL:
        return {shaders | VK_PIPELINE_STAGE_TRANSFER_BIT,
                VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_READ_BIT |
                    VK_ACCESS_TRANSFER_WRITE_BIT};
    case VK_IMAGE_LAYOUT_PRESENT_SRC_KHR:
        return {VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0};
    // Undefined and unlisted layouts give no access and a stage that, as a source, waits for
    // nothing. A layout that comes into use with real reads or writes needs a case of its own
    // above.
    default:
        return {VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0};
    }
}

// A result of 0 means no defragmentation, and runDefragmentation returns on it. Modes 0, 1 and 3
// are matched exactly; the rest, 2 as well as an unknown 7, become balanced.
uint32_t defragmentationFlags(uint32_t mode) {
    switch (mode) {
    case 0:
        return 0;
    case 1:
        return QVRVulkanDefragmentationFlag_Fast;
    case 3:
        return QVRVulkanDefragmentationFlag_Full;
    default:
        return QVRVulkanDefragmentationFlag_Balanced;
    }
}

// Zeroed at first use, so nextPass is null and the allocator plans the passes until someone stores
// a planner through the returned reference.
QVRVulkanDefragmentationPlanner& defragmentationPlanner() {
    static QVRVulkanDefragmentationPlanner planner{};
    return planner;
}

// Works in three steps: record the copies that can be made, submit them together, then commit or
// abandon each one. False means only that the submission was refused; single moves that could not
// be prepared are marked ignored and do not change the result. An ignored operation is the
// caller's sign that the resource did not move.
bool performDefragmentationMoves(QVRVulkanExecutionContext& context, QVRVulkanDefragmentationMove* moves,
                                 uint32_t count, QVRVulkanDefragmentationStats& stats) {
    QVRVulkanDeviceState& state = *context.state;
    VkCommandBuffer commandBuffer = currentCommandBuffer(context);
    if (!commandBuffer) {
        for (uint32_t i = 0; i < count; ++i)
            moves[i].operation = QVRVulkanDefragmentationMove_Ignore;
        return true;
    }
    std::vector<PreparedMove> prepared;
    prepared.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        QVRVulkanDefragmentationMove& move = moves[i];
        // Zeroed first, so a move without a source or a destination has no owner and falls through
        // to being ignored.
        VmaAllocationInfo info{};
        if (move.source && move.destination)
            vmaGetAllocationInfo(state.allocator, move.source, &info);
        // The owner's address doubles as its type: 0x1001 is a texture at 0x1000, while 0x1000 is
        // a buffer. This works because both structures are aligned to more than one byte, which
        // leaves the lowest bit of a real address free.
        const auto owner = reinterpret_cast<uintptr_t>(info.pUserData);
        PreparedMove next{&move, nullptr, nullptr, 0, VK_IMAGE_LAYOUT_UNDEFINED, info.size};
        bool recorded = false;
        if (owner & 1)
            recorded = prepareTexture(context, commandBuffer,
                                      *reinterpret_cast<QVRVulkanTexture*>(owner & ~uintptr_t{1}), next);
        else if (owner)
            recorded = prepareBuffer(context, commandBuffer, *reinterpret_cast<QVRVulkanBuffer*>(owner), next);
        if (recorded)
            prepared.push_back(next);
        else
            move.operation = QVRVulkanDefragmentationMove_Ignore;
    }
    // With no copy recorded there is nothing to submit or wait for, and the pass counts as done.
    if (prepared.empty())
        return true;
    // One submission carries the copies of the whole pass, so they succeed or are refused
    // together.
    const VkResult submitted = submitAndWait(context);
    // A lost device runs nothing more: the moves stand as recorded.
    const bool refused = submitted != VK_SUCCESS && submitted != VK_ERROR_DEVICE_LOST;
    for (const PreparedMove& move : prepared) {
        if (refused)
            abandonMove(state, move);
        else
            commitMove(context, move, stats);
    }
    return !refused;
}

namespace {

// The passes a test plans by hand.
QVRVulkanDefragmentationStats runPlannedPasses(QVRVulkanExecutionContext& context,
                                               const QVRVulkanDefragmentationPlanner& planner, uint32_t flags,
                                               bool& refused) {
    QVRVulkanDeviceState& state = *context.state;
    QVRVulkanDefragmentationStats stats{};
    QVRVulkanDefragmentationMove moves[movesPerPass];
    while (!state.deviceLost) {
        // The planner is told the array's capacity, and its answer is cut to the same 64, so the
        // moves are never read past the end of the array.
        const uint32_t count = std::min(planner.nextPass(planner.userData, state, flags, moves, movesPerPass),
                                        movesPerPass);
        // A count of 0 is how the planner says it has finished; a planner that never returns it
        // keeps this loop running until the device is lost or a submission is refused.
        if (!count)
            break;
        if (!performDefragmentationMoves(context, moves, count, stats)) {
            refused = true;
            break;
        }
    }
    return stats;
}

// The allocator's passes over its blocks, within the request's limits. The
// allocator counts what moved and which blocks the moves emptied; a pass
// whose copies were refused moved nothing and ends the defragmentation.
bool runAllocatorPasses(QVRVulkanExecutionContext& context, const QVRVulkanDefragmentationRequest& request,
                        uint32_t flags, QVRVulkanDefragmentationStats& stats, bool& refused) {
    QVRVulkanDeviceState& state = *context.state;
    // The null pool selects the allocator's default pools. A limit of 0 in the request means no
    // limit to the allocator.
    const VmaDefragmentationInfo info{flags, nullptr, request.maxBytesPerPass, request.maxAllocationsPerPass};
    VmaDefragmentationContext defragmentation = nullptr;
    if (vmaBeginDefragmentation(state.allocator, &info, &defragmentation) != VK_SUCCESS) {
        logVulkan(QVRLogLevel_Error, "Defrag begin failed");
        return false;
    }
    std::vector<QVRVulkanDefragmentationMove> moves;
    while (!state.deviceLost) {
        VmaDefragmentationPassMoveInfo pass{};
        // VK_INCOMPLETE is the answer that brings moves to carry out. Success means that nothing
        // is left to move, so it ends the loop just as an error does.
        if (vmaBeginDefragmentationPass(state.allocator, defragmentation, &pass) != VK_INCOMPLETE)
            break;
        moves.resize(pass.moveCount);
        // The moves are copied into the module's own type, so the same function serves the
        // allocator and a planner. Their order is kept, because the operations are copied back by
        // index.
        for (uint32_t i = 0; i < pass.moveCount; ++i)
            moves[i] = {pass.pMoves[i].operation, pass.pMoves[i].srcAllocation, pass.pMoves[i].dstTmpAllocation};
        // These counts are dropped, since the allocator keeps its own totals over all passes.
        QVRVulkanDefragmentationStats counted{};
        refused = !performDefragmentationMoves(context, moves.data(), pass.moveCount, counted);
        // The operations must be back in the pass before it is ended: that call reads them to
        // learn which moves were ignored.
        for (uint32_t i = 0; i < pass.moveCount; ++i)
            pass.pMoves[i].operation = static_cast<VmaDefragmentationMoveOperation>(moves[i].operation);
        vmaEndDefragmentationPass(state.allocator, defragmentation, &pass);
        if (refused)
            break;
    }
    VmaDefragmentationStats total{};
    // Reached after a refusal or a lost device too, because a defragmentation that was begun must
    // be ended; the totals come from this call.
    vmaEndDefragmentation(state.allocator, defragmentation, &total);
    stats = {total.bytesMoved, total.bytesFreed, total.allocationsMoved, total.deviceMemoryBlocksFreed};
    return true;
}

} // namespace

void runDefragmentation(QVRVulkanExecutionContext& context) {
    QVRVulkanDeviceState& state = *context.state;
    const QVRVulkanDefragmentationRequest request = takeRequest(state);
    const uint32_t flags = defragmentationFlags(request.mode);
    if (!flags)
        return;
    QVRVulkanDefragmentationStats stats{};
    bool refused = false;
    // A copy is taken, so the choice between planner and allocator holds for the whole run.
    const QVRVulkanDefragmentationPlanner planner = defragmentationPlanner();
    if (planner.nextPass)
        stats = runPlannedPasses(context, planner, flags, refused);
    else if (!runAllocatorPasses(context, request, flags, stats, refused))
        return;
    // A refusal does not end the function: passes before it may have moved resources, so the
    // refresh and the statistics below still apply.
    if (refused)
        logVulkan(QVRLogLevel_Error, "Defragmentation stopped: its copies were refused, the resources stay in place");
    // Moved resources have new Vulkan objects, so the resource lists are refreshed once, after the
    // last pass. A run that moved nothing leaves them as they are.
    if (stats.allocationsMoved)
        refreshResourceLists(context);
    logStats(stats);
}

} // namespace korvalith::render::vulkan
