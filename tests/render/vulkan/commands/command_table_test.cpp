// Commands executed on a hand-made device state with Vulkan calls recorded
// behind volk's pointers: copies (CopyBuffer, which the framework never
// records, is reached through the command table), the viewport flip,
// kinds that do nothing, readbacks that cannot run, semaphore waits, and
// render passes with their framebuffers.
#include "korvalith/render/qvr_command_payloads.h"
#include "render/vulkan/commands/command_execution.h"
#include "render/vulkan/commands/render_passes.h"
#include "render/vulkan/growable_array.h"
#include "render/vulkan/resources/attachments.h"
#include "vulkan/resources/recorded_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace korvalith::render::vulkan {
namespace {

using test::barriers;
using test::countOf;
using test::fakeCommandBuffer;
using test::fakeImage;
using test::formatNamed;
using test::payloads;

// What the fakes saw, in call order.
struct Recorded {
    // Names in call order. Creating an image view is noted in views alone, and destroying a render
    // pass leaves no trace.
    std::vector<std::string> calls;
    // Grows with each copy, so a test that runs several cases clears it between them.
    std::vector<VkBufferCopy> bufferCopies;
    // Replaced by each call, like the scissors, so the size is the count of the latest
    // vkCmdSetViewport.
    std::vector<VkViewport> viewports;
    std::vector<VkRect2D> scissors;
    // Copies of what the create info pointed at, because those arrays need not outlive the call.
    struct RenderPass {
        std::vector<VkAttachmentDescription> attachments;
        uint32_t colourCount;
        std::vector<VkAttachmentReference> resolves;
        VkAttachmentReference depth;
    };
    std::vector<RenderPass> renderPasses;
    // A shallow copy: the sizes, layers and attachment count stay readable, but pAttachments still
    // points into the caller's memory and must not be followed after the call.
    std::vector<VkFramebufferCreateInfo> framebuffers;
    std::vector<std::vector<VkClearValue>> beginClearValues;
    std::vector<VkRenderPass> beganPasses;
    std::vector<VkImageViewCreateInfo> views;
    // One entry per vkQueueSubmit, taken from its first VkSubmitInfo.
    std::vector<std::vector<VkSemaphore>> submittedWaits;
};
// A global, because Vulkan entry points carry no user pointer through which a fake could find its
// test. SetUp clears it.
Recorded recorded;

VKAPI_ATTR void VKAPI_CALL fakeCopyBuffer(VkCommandBuffer, VkBuffer, VkBuffer, uint32_t count,
                                          const VkBufferCopy* regions) {
    recorded.calls.push_back("vkCmdCopyBuffer");
    recorded.bufferCopies.insert(recorded.bufferCopies.end(), regions, regions + count);
}
VKAPI_ATTR void VKAPI_CALL fakeSetViewport(VkCommandBuffer, uint32_t, uint32_t count, const VkViewport* viewports) {
    recorded.calls.push_back("vkCmdSetViewport");
    recorded.viewports.assign(viewports, viewports + count);
}
VKAPI_ATTR void VKAPI_CALL fakeSetScissor(VkCommandBuffer, uint32_t, uint32_t count, const VkRect2D* scissors) {
    recorded.calls.push_back("vkCmdSetScissor");
    recorded.scissors.assign(scissors, scissors + count);
}
VKAPI_ATTR VkResult VKAPI_CALL fakeCreateRenderPass(VkDevice, const VkRenderPassCreateInfo* info,
                                                    const VkAllocationCallbacks*, VkRenderPass* pass) {
    recorded.calls.push_back("vkCreateRenderPass");
    // The first subpass is the one looked at. Its depth reference is read without a null test, so
    // the code under test has to give one in each pass, with VK_ATTACHMENT_UNUSED where there is
    // no depth.
    const VkSubpassDescription& subpass = info->pSubpasses[0];
    Recorded::RenderPass made{{info->pAttachments, info->pAttachments + info->attachmentCount},
                              subpass.colorAttachmentCount,
                              {},
                              *subpass.pDepthStencilAttachment};
    // Vulkan gives the resolve array no count of its own; when present it has as many entries as
    // there are colour attachments.
    if (subpass.pResolveAttachments)
        made.resolves.assign(subpass.pResolveAttachments, subpass.pResolveAttachments + subpass.colorAttachmentCount);
    // Stored before the handle is made from the new size, so the first pass is 0x9001, the next
    // 0x9002, and none is null or repeated.
    recorded.renderPasses.push_back(made);
    *pass = reinterpret_cast<VkRenderPass>(uintptr_t{0x9000 + recorded.renderPasses.size()});
    return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL fakeCreateFramebuffer(VkDevice, const VkFramebufferCreateInfo* info,
                                                     const VkAllocationCallbacks*, VkFramebuffer* framebuffer) {
    recorded.calls.push_back("vkCreateFramebuffer");
    // Stored first for the same reason as a render pass: the first framebuffer becomes 0xF001.
    recorded.framebuffers.push_back(*info);
    *framebuffer = reinterpret_cast<VkFramebuffer>(uintptr_t{0xF000 + recorded.framebuffers.size()});
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL fakeBeginRenderPass(VkCommandBuffer, const VkRenderPassBeginInfo* info, VkSubpassContents) {
    recorded.calls.push_back("vkCmdBeginRenderPass");
    recorded.beganPasses.push_back(info->renderPass);
    // Vulkan matches clear values to attachments by index, so entry 0 belongs to the first
    // attachment of the pass.
    recorded.beginClearValues.emplace_back(info->pClearValues, info->pClearValues + info->clearValueCount);
}
VKAPI_ATTR void VKAPI_CALL fakeEndRenderPass(VkCommandBuffer) { recorded.calls.push_back("vkCmdEndRenderPass"); }
VKAPI_ATTR VkResult VKAPI_CALL fakeCreateImageView(VkDevice, const VkImageViewCreateInfo* info,
                                                   const VkAllocationCallbacks*, VkImageView* view) {
    // The first view becomes 0x7001. Distinct handles keep the views of different mips or textures
    // apart.
    recorded.views.push_back(*info);
    *view = reinterpret_cast<VkImageView>(uintptr_t{0x7000 + recorded.views.size()});
    return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL fakeQueueSubmit(VkQueue, uint32_t, const VkSubmitInfo* submits, VkFence) {
    recorded.calls.push_back("vkQueueSubmit");
    recorded.submittedWaits.emplace_back(submits[0].pWaitSemaphores,
                                         submits[0].pWaitSemaphores + submits[0].waitSemaphoreCount);
    return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL fakeEndCommandBuffer(VkCommandBuffer) {
    recorded.calls.push_back("vkEndCommandBuffer");
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL fakeClearColorImage(VkCommandBuffer, VkImage, VkImageLayout, const VkClearColorValue*,
                                               uint32_t, const VkImageSubresourceRange*) {
    recorded.calls.push_back("vkCmdClearColorImage");
}

// Puts a fake into one of volk's global function pointers for as long as the object lives, then
// puts the old pointer back, so a failed test cannot leave its fakes to the next one.
template <typename T>
struct Swap {
    T& pointer;
    T saved;
    // The old value is saved in the initialiser list, before the body overwrites the slot.
    Swap(T& slot, T fake) : pointer(slot), saved(slot) { slot = fake; }
    ~Swap() { pointer = saved; }
};

// Runs single commands against the recorded device of the base fixture. Handle 7 is the base's
// texture, given a known shape here, and handles 20 and 21 are the source and destination buffers.
// Other handles are added by the tests that need them; 99 is left without a resource, for the
// cases of an unknown handle.
class CommandTable : public test::ResourceStates {
protected:
    void SetUp() override {
        ResourceStates::SetUp();
        recorded = {};
        // Some messages are logged once and then held back. Without the reset a message logged by
        // an earlier test would be missing from this one.
        resetCommandLogOnce();
        texture.format = formatNamed("R8G8B8A8_UNORM");
        // 256 by 100 has nine mips, 256 down to 1. The height runs out before the width does,
        // which shows whether small mips are kept at one texel.
        texture.width = 256;
        texture.height = 100;
        texture.depth = 1;
        texture.mipCount = 9;
        texture.layers = 1;
        texture.samples = 1;
        // An invented number, good enough because the fakes never follow a buffer handle.
        source.buffer = reinterpret_cast<VkBuffer>(uintptr_t{0xB00});
        source.size = 1024;
        destination.buffer = reinterpret_cast<VkBuffer>(uintptr_t{0xB01});
        // Half the size of the source, so a range can be inside one buffer and outside the other.
        destination.size = 512;
        payloads[20] = {QVRLayeredResourceType_Buffer, &source};
        payloads[21] = {QVRLayeredResourceType_Buffer, &destination};
    }

    void TearDown() override {
        // The cached views and their keys are growable arrays that have to be released by hand.
        // The tests copy texture into other or depth before a pass has given it views, so the
        // copies start without them.
        for (QVRVulkanTexture* made : {&texture, &other, &depth}) {
            releaseArray(made->views);
            releaseArray(made->viewKeys);
        }
        // Comes before the base's TearDown, which ends the device state, and while
        // vkDestroyRenderPass is still swapped, as the cached handles are invented numbers.
        releaseRenderPasses(state);
        // The option sits in the process-wide registry and would otherwise reach the next test.
        setViewportFlipDisabled(0);
        ResourceStates::TearDown();
    }

    // The option is a registered interface of option size. The viewport test changes it between
    // two commands, so the backend has to notice a new value while it runs.
    static void setViewportFlipDisabled(uint32_t value) {
        qvrGetInterfaceRegistry()->registerInterface(QVR_OPTION_DISABLE_VK_VIEWPORT_FLIP, QVRInterfaceSize_Option,
                                                     &value);
    }

    // Takes the same path as a recorded command: the kind picks the handler, which reads the
    // payload as its own type.
    void run(QVRCommandKind kind, const void* payload) { executeCommand(context, kind, payload); }

    QVRVulkanBuffer source{};
    QVRVulkanBuffer destination{};
    QVRVulkanTexture other{};
    QVRVulkanTexture depth{};
    // The swaps are members, so the fakes are in place before SetUp and stay until after TearDown,
    // which still destroys render passes.
    Swap<PFN_vkCmdCopyBuffer> copyBuffer{vkCmdCopyBuffer, fakeCopyBuffer};
    Swap<PFN_vkCmdSetViewport> setViewport{vkCmdSetViewport, fakeSetViewport};
    Swap<PFN_vkCmdSetScissor> setScissor{vkCmdSetScissor, fakeSetScissor};
    Swap<PFN_vkCreateRenderPass> createRenderPass{vkCreateRenderPass, fakeCreateRenderPass};
    Swap<PFN_vkCreateFramebuffer> createFramebuffer{vkCreateFramebuffer, fakeCreateFramebuffer};
    Swap<PFN_vkCmdBeginRenderPass> beginRenderPass{vkCmdBeginRenderPass, fakeBeginRenderPass};
    Swap<PFN_vkCmdEndRenderPass> endRenderPass{vkCmdEndRenderPass, fakeEndRenderPass};
    Swap<PFN_vkCreateImageView> createImageView{vkCreateImageView, fakeCreateImageView};
    Swap<PFN_vkQueueSubmit> queueSubmit{vkQueueSubmit, fakeQueueSubmit};
    Swap<PFN_vkEndCommandBuffer> endCommandBuffer{vkEndCommandBuffer, fakeEndCommandBuffer};
    Swap<PFN_vkCmdClearColorImage> clearColorImage{vkCmdClearColorImage, fakeClearColorImage};
    // Does nothing, because no driver made these passes.
    Swap<PFN_vkDestroyRenderPass> destroyRenderPass{vkDestroyRenderPass,
                                                    [](VkDevice, VkRenderPass, const VkAllocationCallbacks*) {}};
};

TEST_F(CommandTable, CopyBufferBarriersOnlyTheStatesThatAreSet) {
    struct Case {
        uint64_t sourceBefore, sourceAfter, destinationBefore, destinationAfter;
        size_t barriers;
    };
    const uint64_t read = QVRResourceState_ShaderRead;
    // Each state that is set costs one barrier: a source state before the copy gives one, a source
    // state after it and a destination state before it give two, all four give four. The full case
    // stays last because the checks after the loop read the barriers it leaves.
    const Case cases[] = {{0, 0, 0, 0, 0}, {read, 0, 0, 0, 1}, {0, read, read, 0, 2}, {read, read, read, read, 4}};
    for (const Case& c : cases) {
        recorded = {};
        // The list belongs to the recorded device and not to recorded, so it needs clearing by
        // itself.
        barriers.clear();
        // The range ends exactly at the destination's end, 32 + 480 = 512, and is accepted; in the
        // source it ends at 496 of 1024.
        const QVRCopyBufferPayload copy{20, 21, 16, 32, c.sourceBefore, c.sourceAfter, c.destinationBefore,
                                        c.destinationAfter, 480};
        run(QVRCommandKind_CopyBuffer, &copy);
        ASSERT_EQ(recorded.bufferCopies.size(), 1u);
        EXPECT_EQ(recorded.bufferCopies[0].srcOffset, 16u);
        EXPECT_EQ(recorded.bufferCopies[0].dstOffset, 32u);
        EXPECT_EQ(recorded.bufferCopies[0].size, 480u);
        EXPECT_EQ(barriers.size(), c.barriers);
    }
    // All four: into the copy states before the copy, out of them after it.
    ASSERT_EQ(barriers.size(), 4u);
    // On both sides of the copy the source comes first and the destination second.
    EXPECT_EQ(barriers[0].memory.at(0).dstAccessMask, VkAccessFlags{VK_ACCESS_TRANSFER_READ_BIT});
    EXPECT_EQ(barriers[1].memory.at(0).dstAccessMask, VkAccessFlags{VK_ACCESS_TRANSFER_WRITE_BIT});
    EXPECT_EQ(barriers[2].memory.at(0).srcAccessMask, VkAccessFlags{VK_ACCESS_TRANSFER_READ_BIT});
    EXPECT_EQ(barriers[3].memory.at(0).srcAccessMask, VkAccessFlags{VK_ACCESS_TRANSFER_WRITE_BIT});
}

TEST_F(CommandTable, CopyBufferRangesOutsideEitherBufferRecordNothing) {
    test::LogCapture log;
    // Against sizes of 1024 and 512: 0 + 513 passes 512, and 1000 + 25 = 1025 passes 1024. In the
    // last case the offset is 5 below 2^64, so adding 8 gives 3, which a check on the plain sum
    // would accept.
    const QVRCopyBufferPayload outside[] = {
        {20, 21, 0, 0, 0, 0, 0, 0, 513},        // past the destination
        {20, 21, 1000, 0, 0, 0, 0, 0, 25},      // past the source
        {20, 21, 0, 0, 0, 0, 0, 0, 0},          // empty
        {20, 21, ~0ull - 4, 0, 0, 0, 0, 0, 8}}; // wraps around
    for (const QVRCopyBufferPayload& copy : outside)
        run(QVRCommandKind_CopyBuffer, &copy);
    // Fails earlier than the four above, when the handle is looked up, and so has a message of its
    // own.
    const QVRCopyBufferPayload unknown{20, 99, 0, 0, 0, 0, 0, 0, 4};
    run(QVRCommandKind_CopyBuffer, &unknown);
    EXPECT_TRUE(recorded.bufferCopies.empty());
    const std::vector<std::string> logged = log.messages();
    // This message comes for each refused copy, unlike those that are logged once.
    EXPECT_EQ(countOf(logged, "Buffer copy outside its resources"), 4u);
    EXPECT_EQ(countOf(logged, "Access to an invalid Buffer handle"), 1u);
}

TEST_F(CommandTable, ViewportsAreFlippedUnlessTheOptionIsSetAndScissorsNever) {
    QVRViewportsPayload viewports{0, 1, {{0, 0, 256, 128, 0, 1}}};
    QVRScissorsPayload scissors{0, 1, {{3, 4, 100, 50}}};
    run(QVRCommandKind_SetViewports, &viewports);
    run(QVRCommandKind_SetScissors, &scissors);
    ASSERT_EQ(recorded.viewports.size(), 1u);
    // The flip moves y to the opposite edge, 0 + 128, and negates the height, so the same area is
    // covered with y running the other way. The reference points into recorded, so it has to be
    // read before the next SetViewports replaces the contents.
    const VkViewport& flipped = recorded.viewports[0];
    EXPECT_EQ(flipped.x, 0);
    EXPECT_EQ(flipped.y, 128);
    EXPECT_EQ(flipped.width, 256);
    EXPECT_EQ(flipped.height, -128);
    EXPECT_EQ(flipped.minDepth, 0);
    EXPECT_EQ(flipped.maxDepth, 1);
    // A scissor is a plain rectangle in framebuffer coordinates and passes through as it is.
    ASSERT_EQ(recorded.scissors.size(), 1u);
    EXPECT_EQ(recorded.scissors[0].offset.x, 3);
    EXPECT_EQ(recorded.scissors[0].offset.y, 4);
    EXPECT_EQ(recorded.scissors[0].extent.width, 100u);
    EXPECT_EQ(recorded.scissors[0].extent.height, 50u);

    // Takes effect at the next command, with no restart of the device.
    setViewportFlipDisabled(1);
    run(QVRCommandKind_SetViewports, &viewports);
    EXPECT_EQ(recorded.viewports[0].y, 0);
    EXPECT_EQ(recorded.viewports[0].height, 128);

    // At most 8, counted from the first.
    viewports = {6, 5, {}};
    // Asks for viewports 6 to 10. Only 6 and 7 lie below 8, so the count of 5 is cut to 2.
    run(QVRCommandKind_SetViewports, &viewports);
    EXPECT_EQ(recorded.viewports.size(), 2u);
}

TEST_F(CommandTable, KindsWithoutACommandRecordAndLogNothing) {
    test::LogCapture log;
    uint8_t payload[1232] = {};
    // Large values such as 1000 and ~0u must be turned away and not used to look up a handler.
    for (QVRCommandKind kind : {0u, 4u, 5u, 7u, 35u, 36u, 1000u, ~0u})
        run(kind, payload);
    EXPECT_TRUE(recorded.calls.empty());
    EXPECT_TRUE(barriers.empty());
    EXPECT_TRUE(log.messages().empty());
}

// Holds a copy of the result, as the pointer handed to the callback is good for that call alone.
struct Completion {
    uint32_t handle;
    QVRReadbackResult result;
};

TEST_F(CommandTable, ReadbacksThatCannotRunCompleteAsFailed) {
    alignas(16) uint8_t area[readbackAreaSize] = {};
    std::vector<Completion> completed;
    // Handle 40 stands for a readback whose request area cannot be had; the other handles share
    // one area, which works because nothing is ever written for the GPU here.
    test::fakeReadback().getRequest = [&](uint32_t handle, uint32_t size, uint32_t) -> void* {
        EXPECT_EQ(size, readbackAreaSize);
        return handle == 40 ? nullptr : area;
    };
    test::fakeReadback().complete = [&](uint32_t handle, const void* result, QVRReadbackReleaseFn, uint32_t) {
        Completion done{handle, {}};
        std::memcpy(&done.result, result, sizeof done.result);
        completed.push_back(done);
    };
    test::LogCapture log;
    QVRReadbackPayload kindTwo{};
    kindTwo.handle = 41;
    // 0 means a buffer and 1 a texture, so 2 is neither. The readback still has to complete, or
    // whoever asked for it would wait for good.
    kindTwo.isTexture = 2;
    run(QVRCommandKind_Readback, &kindTwo);
    EXPECT_TRUE(log.messages().empty()); // a kind that is neither logs nothing
    QVRReadbackPayload missingTexture{};
    missingTexture.handle = 42;
    missingTexture.isTexture = 1;
    missingTexture.desc.texture.texture = 99;
    run(QVRCommandKind_Readback, &missingTexture);
    QVRReadbackPayload noRequest = missingTexture;
    noRequest.handle = 40;
    run(QVRCommandKind_Readback, &noRequest);
    // Run twice to show that the message about a missing request comes once.
    run(QVRCommandKind_Readback, &noRequest);
    QVRReadbackPayload outside{};
    outside.handle = 43;
    // Reads 25 bytes from offset 1000 of buffer 20, which ends at 1025 of 1024. isTexture keeps
    // its zero, so the payload is taken as a buffer readback.
    const QVRBufferReadbackRegion region{20, 0, 1000, 25, 0, 0};
    std::memcpy(outside.desc.buffer.region, &region, sizeof region);
    run(QVRCommandKind_Readback, &outside);

    EXPECT_TRUE(recorded.bufferCopies.empty());
    // A failed readback is answered at once and leaves nothing in the frame to be delivered later.
    EXPECT_EQ(arrayCount(frame.readbacks), 0u);
    ASSERT_EQ(completed.size(), 3u);
    // Five commands give three completions, in the order they ran. Handle 40 is absent both times:
    // without a request there is nothing to complete.
    const uint32_t failedHandles[] = {41, 42, 43};
    for (size_t i = 0; i < completed.size(); ++i) {
        EXPECT_EQ(completed[i].handle, failedHandles[i]);
        EXPECT_EQ(completed[i].result.data, nullptr);
        EXPECT_EQ(completed[i].result.size, 0u);
    }
    const std::vector<std::string> logged = log.messages();
    EXPECT_EQ(countOf(logged, "Access to an invalid Texture handle"), 1u);
    EXPECT_EQ(countOf(logged, "Invalid readback request"), 1u); // once per kind
}

TEST_F(CommandTable, ANinthWaitSubmitsTheEightPendingWaitsFirst) {
    QVRVulkanSemaphore semaphore{reinterpret_cast<VkSemaphore>(uintptr_t{0x5E}), 0};
    payloads[30] = {QVRLayeredResourceType_Semaphore, &semaphore};
    QVRVulkanQueue& queue = state.queueKinds[QueueKind_Graphics].queues[0];
    // With no open command buffer there are no commands to keep apart from the wait, so waits
    // gather in the queue and are not submitted one by one.
    queue.openCommandBuffer = VK_NULL_HANDLE;
    // Values 1 to 8 fill the pending list. The ninth finds it full, so the eight go out in one
    // submission and 9 starts a new list.
    for (uint64_t value = 1; value <= 9; ++value) {
        const QVRSemaphorePayload wait{30, 0, value};
        run(QVRCommandKind_WaitSemaphore, &wait);
    }
    ASSERT_EQ(recorded.submittedWaits.size(), 1u);
    EXPECT_EQ(recorded.submittedWaits[0].size(), 8u);
    EXPECT_EQ(queue.pendingWaitCount, 1u);
    EXPECT_EQ(queue.pendingWaitValues[0], 9u);
    // The queue signals its own counter once per submission, so 1 says that a single one was made.
    EXPECT_EQ(queue.lastSignalledValue, 1u);

    // With commands recorded, a wait submits them first so that only later
    // commands wait.
    queue.openCommandBuffer = fakeCommandBuffer;
    const QVRSemaphorePayload wait{30, 0, 10};
    run(QVRCommandKind_WaitSemaphore, &wait);
    ASSERT_EQ(recorded.submittedWaits.size(), 2u);
    // The wait for 9 goes out with the recorded commands, which must not start before it. The wait
    // for 10 stays behind for whatever is recorded next.
    EXPECT_EQ(recorded.submittedWaits[1].size(), 1u);
    EXPECT_EQ(queue.openCommandBuffer, VK_NULL_HANDLE);
    EXPECT_EQ(queue.pendingWaitCount, 1u);
    EXPECT_EQ(queue.pendingWaitValues[0], 10u);
}

// One colour attachment of texture 7: a 2D view of one mip and one layer.
QVRRenderPassAttachment colourAttachment(QVRResourceHandle texture, uint32_t flags, uint32_t baseMip = 0) {
    QVRRenderPassAttachment attachment{};
    attachment.texture = texture;
    attachment.viewType = VK_IMAGE_VIEW_TYPE_2D;
    attachment.baseMip = baseMip;
    attachment.mipCount = 1;
    attachment.layerCount = 1;
    attachment.flags = flags;
    // Both states differ from the attachment state, so a pass gives each attachment one barrier on
    // the way in and one on the way out.
    attachment.before = QVRResourceState_ShaderRead;
    attachment.after = QVRResourceState_ShaderRead;
    return attachment;
}

QVRBeginRenderPassPayload onePass(const QVRRenderPassAttachment& colour) {
    // The zeroed depth and resolve records name texture 0, which counts as no attachment.
    QVRBeginRenderPassPayload pass{};
    pass.colourCount = 1;
    pass.colour[0] = colour;
    return pass;
}

TEST_F(CommandTable, PassesOfTheSameFormatsShareOneCompatiblePassAndGetTheirOwn) {
    const float red[4] = {1, 0, 0, 1};
    // Differs from the loading pass in its load operation and clear value alone; format and sample
    // count, which decide compatibility, are the same.
    QVRBeginRenderPassPayload clearing = onePass(colourAttachment(7, AttachmentFlag_Clear | AttachmentFlag_Store));
    std::memcpy(clearing.colour[0].clearValue, red, sizeof red);
    const QVRBeginRenderPassPayload loading = onePass(colourAttachment(7, AttachmentFlag_Load | AttachmentFlag_Store));
    run(QVRCommandKind_BeginRenderPass, &clearing);
    // Kept from the first pass so that the second can be compared with it.
    const VkRenderPass firstCompatible = context.renderPass.compatible;
    run(QVRCommandKind_EndRenderPass, &clearing);
    run(QVRCommandKind_BeginRenderPass, &loading);
    EXPECT_EQ(context.renderPass.compatible, firstCompatible);
    run(QVRCommandKind_EndRenderPass, &loading);

    // The compatible pass, then each pass's own.
    ASSERT_EQ(recorded.renderPasses.size(), 3u);
    // Three passes were created but one is cached: the pass each begin makes for itself is not
    // kept for reuse.
    EXPECT_EQ(arrayCount(state.renderPasses.passes), 1u);
    // Vulkan ignores load and store operations and layouts when it compares passes for
    // compatibility, so the shared pass can leave them at neutral values.
    const VkAttachmentDescription& compatible = recorded.renderPasses[0].attachments.at(0);
    EXPECT_EQ(compatible.loadOp, VK_ATTACHMENT_LOAD_OP_DONT_CARE);
    EXPECT_EQ(compatible.storeOp, VK_ATTACHMENT_STORE_OP_DONT_CARE);
    EXPECT_EQ(compatible.initialLayout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    EXPECT_EQ(recorded.renderPasses[1].attachments.at(0).loadOp, VK_ATTACHMENT_LOAD_OP_CLEAR);
    EXPECT_EQ(recorded.renderPasses[2].attachments.at(0).loadOp, VK_ATTACHMENT_LOAD_OP_LOAD);
    // There is no depth attachment, yet the subpass still carries a reference, marked unused.
    EXPECT_EQ(recorded.renderPasses[1].depth.attachment, VK_ATTACHMENT_UNUSED);
    // The clear value reaches the pass that clears.
    ASSERT_EQ(recorded.beginClearValues.size(), 2u);
    EXPECT_EQ(recorded.beginClearValues[0].at(0).color.float32[0], 1.0f);
    EXPECT_EQ(recorded.beginClearValues[0].at(0).color.float32[1], 0.0f);
    // Own passes and framebuffers are destroyed with the slot.
    uint32_t ownPasses = 0, framebuffers = 0;
    for (uint32_t i = 0; i < arrayCount(frame.deferred); ++i) {
        // The comparison adds 1 for a match and 0 otherwise. These objects are deferred because
        // the GPU may still be using them after the pass is recorded.
        ownPasses += frame.deferred[i].kind == QVRVulkanDeferredKind_RenderPass;
        framebuffers += frame.deferred[i].kind == QVRVulkanDeferredKind_Framebuffer;
    }
    EXPECT_EQ(ownPasses, 2u);
    EXPECT_EQ(framebuffers, 2u);
    // Into the attachment layout before each pass, back after it.
    ASSERT_EQ(barriers.size(), 4u);
    // Barriers 0 and 1 belong to the first pass, 2 and 3 to the second.
    EXPECT_EQ(barriers[0].images.at(0).newLayout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    EXPECT_EQ(barriers[1].images.at(0).newLayout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
}

TEST_F(CommandTable, TheFirstAttachmentsMipAndLayersSizeTheFramebuffer) {
    struct Case {
        uint32_t baseMip;
        uint32_t layers;     // of the texture
        uint32_t layerCount; // of the record
        VkImageViewType viewType;
        uint32_t width, height, framebufferLayers;
    };
    // Each mip halves the size and rounds down, but never below 1. Mip 2 is 256 >> 2 = 64 by 100
    // >> 2 = 25; at mip 8 the width is 1 and the height, 100 >> 8 = 0, is raised to 1. A layer
    // count of ~0u means all layers from the base on, here 6.
    const Case cases[] = {{0, 1, 1, VK_IMAGE_VIEW_TYPE_2D, 256, 100, 1},
                          {2, 1, 1, VK_IMAGE_VIEW_TYPE_2D, 64, 25, 1},
                          {8, 1, 1, VK_IMAGE_VIEW_TYPE_2D, 1, 1, 1},
                          {0, 6, ~0u, VK_IMAGE_VIEW_TYPE_2D_ARRAY, 256, 100, 6}};
    for (const Case& c : cases) {
        texture.layers = c.layers;
        QVRRenderPassAttachment colour = colourAttachment(7, AttachmentFlag_Store, c.baseMip);
        colour.layerCount = c.layerCount;
        colour.viewType = c.viewType;
        const QVRBeginRenderPassPayload pass = onePass(colour);
        // Framebuffers add up over the cases and are cleared for the count below. Viewports and
        // scissors need no clearing, as each call replaces them.
        recorded.framebuffers.clear();
        run(QVRCommandKind_BeginRenderPass, &pass);
        // Closes the pass, so that the next case does not begin inside an open one.
        run(QVRCommandKind_EndRenderPass, &pass);
        ASSERT_EQ(recorded.framebuffers.size(), 1u) << "mip " << c.baseMip;
        EXPECT_EQ(recorded.framebuffers[0].width, c.width);
        EXPECT_EQ(recorded.framebuffers[0].height, c.height);
        EXPECT_EQ(recorded.framebuffers[0].layers, c.framebufferLayers);
        // The default viewport and scissor cover it.
        ASSERT_EQ(recorded.scissors.size(), 1u);
        EXPECT_EQ(recorded.scissors[0].extent.width, c.width);
        // Negative because the default viewport is flipped like one that is set by a command.
        EXPECT_EQ(recorded.viewports.at(0).height, -static_cast<float>(c.height));
        // The view shows one mip.
        EXPECT_EQ(recorded.views.back().subresourceRange.baseMipLevel, c.baseMip);
        EXPECT_EQ(recorded.views.back().subresourceRange.levelCount, 1u);
    }
}

TEST_F(CommandTable, ADepthOnlyPassSetsOneViewportAndScissorOfItsSize) {
    // Takes over the single layer and sample; the image, format, aspect and size are then its own,
    // so no value can come from texture by mistake.
    depth = texture;
    depth.image = reinterpret_cast<VkImage>(uintptr_t{0x6200});
    depth.format = formatNamed("D32_SFLOAT");
    depth.aspect = VK_IMAGE_ASPECT_DEPTH_BIT;
    depth.width = 40;
    depth.height = 30;
    depth.mipCount = 1;
    payloads[9] = {QVRLayeredResourceType_Texture, &depth};
    QVRBeginRenderPassPayload pass{};
    pass.depth = colourAttachment(9, AttachmentFlag_Clear);
    const float one = 1;
    // For a depth attachment the first four bytes of the clear value are the depth, as a float.
    std::memcpy(pass.depth.clearValue, &one, 4);
    run(QVRCommandKind_BeginRenderPass, &pass);
    ASSERT_EQ(recorded.viewports.size(), 1u);
    ASSERT_EQ(recorded.scissors.size(), 1u);
    // With no colour attachment the size has to come from the depth one, 40 by 30. The flip puts y
    // at 30.
    EXPECT_EQ(recorded.viewports[0].width, 40);
    EXPECT_EQ(recorded.viewports[0].y, 30);
    EXPECT_EQ(recorded.scissors[0].extent.height, 30u);
    ASSERT_EQ(recorded.renderPasses.size(), 2u);
    EXPECT_EQ(recorded.renderPasses[0].colourCount, 0u);
    // Depth follows the colours in the attachment list, so without colours its index is 0.
    EXPECT_EQ(recorded.renderPasses[0].depth.attachment, 0u);
    EXPECT_EQ(recorded.renderPasses[0].depth.layout, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
    EXPECT_EQ(recorded.beginClearValues.at(0).at(0).depthStencil.depth, 1.0f);
    EXPECT_EQ(barriers.at(0).images.at(0).newLayout, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
    run(QVRCommandKind_EndRenderPass, &pass);
}

TEST_F(CommandTable, AnAttachmentWithThreeSamplesIsMadeWithOne) {
    // Vulkan's sample counts are single bits, that is powers of two. 3 matches none of them, and
    // the backend falls back to 1.
    texture.samples = 3;
    test::LogCapture log;
    const QVRBeginRenderPassPayload pass = onePass(colourAttachment(7, AttachmentFlag_Store));
    run(QVRCommandKind_BeginRenderPass, &pass);
    ASSERT_EQ(recorded.renderPasses.size(), 2u);
    EXPECT_EQ(recorded.renderPasses[0].attachments.at(0).samples, VK_SAMPLE_COUNT_1_BIT);
    EXPECT_EQ(recorded.renderPasses[1].attachments.at(0).samples, VK_SAMPLE_COUNT_1_BIT);
    // The count remembered for the open pass is the one really used and not the texture's 3.
    EXPECT_EQ(context.renderPass.samples, 1u);
    // Once for the compatible pass, once for the pass's own.
    EXPECT_EQ(countOf(log.messages(), "invalid sample count (3)"), 2u);
}

TEST_F(CommandTable, AResolveAttachmentFollowsItsColourInTheColourAttachmentLayout) {
    // Vulkan allows a multisampled image a single mip.
    texture.samples = 4;
    texture.mipCount = 1;
    // Copied for its format and size, which a resolve target must share with its source; the image
    // is then made its own and the samples are set to 1.
    other = texture;
    other.image = reinterpret_cast<VkImage>(uintptr_t{0x6100});
    other.samples = 1;
    payloads[8] = {QVRLayeredResourceType_Texture, &other};
    QVRBeginRenderPassPayload pass = onePass(colourAttachment(7, AttachmentFlag_Clear | AttachmentFlag_Resolve));
    // Resolve records pair with the colour of the same index.
    pass.resolve[0] = colourAttachment(8, AttachmentFlag_Store);
    run(QVRCommandKind_BeginRenderPass, &pass);
    EXPECT_EQ(context.renderPass.samples, 4u);
    ASSERT_EQ(recorded.renderPasses.size(), 2u);
    // The compatible pass has the colour alone; the pass's own the resolve too.
    EXPECT_EQ(recorded.renderPasses[0].attachments.size(), 1u);
    // With a single subpass, Vulkan counts passes as compatible even when their resolve references
    // differ, so the shared pass can do without them.
    EXPECT_TRUE(recorded.renderPasses[0].resolves.empty());
    const Recorded::RenderPass& own = recorded.renderPasses[1];
    ASSERT_EQ(own.attachments.size(), 2u);
    EXPECT_EQ(own.attachments[0].samples, VK_SAMPLE_COUNT_4_BIT);
    EXPECT_EQ(own.attachments[1].samples, VK_SAMPLE_COUNT_1_BIT);
    EXPECT_EQ(own.attachments[1].initialLayout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    ASSERT_EQ(own.resolves.size(), 1u);
    // The colour is attachment 0 and its resolve target comes right after it. The framebuffer
    // lists both in the same order.
    EXPECT_EQ(own.resolves[0].attachment, 1u);
    EXPECT_EQ(recorded.framebuffers.at(0).attachmentCount, 2u);
    // Both enter COLOR_ATTACHMENT_OPTIMAL before the pass.
    ASSERT_EQ(barriers.size(), 2u);
    // Barrier 0 is the colour's and barrier 1 the resolve target's; the end of the pass keeps that
    // order with barriers 2 and 3.
    EXPECT_EQ(barriers[1].images.at(0).image, other.image);
    EXPECT_EQ(barriers[1].images.at(0).newLayout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    run(QVRCommandKind_EndRenderPass, &pass);
    ASSERT_EQ(barriers.size(), 4u);
    EXPECT_EQ(barriers[3].images.at(0).oldLayout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
}

TEST_F(CommandTable, EndRenderPassWithoutABeginLogsOnceAndRecordsNothing) {
    test::LogCapture log;
    // Any address will do as the payload, since what is tested is that no pass is open. The second
    // call shows that the message is not repeated.
    run(QVRCommandKind_EndRenderPass, &recorded);
    run(QVRCommandKind_EndRenderPass, &recorded);
    EXPECT_TRUE(recorded.calls.empty());
    EXPECT_TRUE(barriers.empty());
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Calling EndRenderPass, but no active render pass available"});
}

TEST_F(CommandTable, APassWhoseAttachmentDoesNotResolveIsSkippedWithItsEnd) {
    test::LogCapture log;
    const QVRBeginRenderPassPayload pass = onePass(colourAttachment(99, AttachmentFlag_Store));
    run(QVRCommandKind_BeginRenderPass, &pass);
    // The skipped begin is remembered. Otherwise this end would add the message about having no
    // active render pass, and the exact comparison below would fail.
    run(QVRCommandKind_EndRenderPass, &pass);
    EXPECT_TRUE(recorded.calls.empty());
    const std::vector<std::string> expected{"Access to an invalid Texture handle", "Invalid render pass"};
    EXPECT_EQ(log.messages(), expected);
}

TEST_F(CommandTable, CopiesAndClearsInsideAnOpenPassAreDroppedAndLoggedOnce) {
    const QVRBeginRenderPassPayload pass = onePass(colourAttachment(7, AttachmentFlag_Store));
    run(QVRCommandKind_BeginRenderPass, &pass);
    // Starts after the begin, so that it holds nothing but what the dropped commands log.
    test::LogCapture log;
    // Vulkan forbids transfer copies and vkCmdClearColorImage inside a render pass, so neither
    // command may be recorded until the pass has ended.
    const QVRCopyBufferPayload copy{20, 21, 0, 0, 0, 0, 0, 0, 16};
    QVRClearTexturePayload clear{7, 0, 1, 0, 1, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, {}};
    run(QVRCommandKind_CopyBuffer, &copy);
    run(QVRCommandKind_ClearTexture, &clear);
    EXPECT_TRUE(recorded.bufferCopies.empty());
    EXPECT_EQ(std::count(recorded.calls.begin(), recorded.calls.end(), "vkCmdClearColorImage"), 0);
    // Two commands of different kinds are dropped, but the single message names the first: the
    // once covers them together.
    EXPECT_EQ(log.messages(), std::vector<std::string>{"CopyBuffer recorded inside a render pass is dropped"});
    run(QVRCommandKind_EndRenderPass, &pass);
    // The same payloads go through after the end, in the other order, which shows that the pass
    // alone held them back.
    run(QVRCommandKind_ClearTexture, &clear);
    run(QVRCommandKind_CopyBuffer, &copy);
    EXPECT_EQ(recorded.bufferCopies.size(), 1u);
    EXPECT_EQ(std::count(recorded.calls.begin(), recorded.calls.end(), "vkCmdClearColorImage"), 1);
}

} // namespace
} // namespace korvalith::render::vulkan
