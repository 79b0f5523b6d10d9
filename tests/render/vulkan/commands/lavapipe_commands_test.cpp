// Commands recorded through the renderer and executed by the backend on
// lavapipe: clears, copies, render passes that clear on load, multisample
// resolves, readbacks of textures and buffers, and entries for a queue the
// device does not have.
#include "render/vulkan/devices/device_renderer.h"
#include "render/vulkan/resources/semaphores.h"
#include "vulkan/commands/lavapipe_commands.h"
#include "vulkan/commands/refused_submissions.h"

#include <gtest/gtest.h>

#include <cstring>

namespace korvalith::render::vulkan::test {
namespace {

// Each texel's bytes, repeated over the image.
std::vector<uint8_t> repeated(const std::vector<uint8_t>& texel, size_t texels) {
    // The result has no padding between rows, so comparing it with a readback also demands tightly
    // packed rows.
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < texels; ++i)
        bytes.insert(bytes.end(), texel.begin(), texel.end());
    return bytes;
}

// Gives the values in the host's byte order, which is how a texel of 16-bit or 32-bit channels
// lies in memory.
template <typename T>
std::vector<uint8_t> bytesOf(std::initializer_list<T> values) {
    std::vector<uint8_t> bytes(values.size() * sizeof(T));
    std::memcpy(bytes.data(), values.begin(), bytes.size());
    return bytes;
}

// Clear colours each format holds exactly, and the texel they store.
struct ExactClear {
    const char* format;
    // Always four floats, whatever the format's channel count; channels the format lacks are zero
    // here.
    float colour[4];
    // Its length is the format's texel size: 4, 2 and 16 bytes for the three formats below.
    std::vector<uint8_t> texel;
};

// The normalised colours are whole steps of their format, so no rounding enters the comparison: 51
// / 255 stores 51, and 4369 / 65535 stores 4369. The float format gets -2.5 and 1e6, values that
// would change if anything clamped them to the range 0 to 1.
std::vector<ExactClear> exactClears() {
    return {{"R8G8B8A8_UNORM", {51 / 255.0f, 102 / 255.0f, 1.0f, 0.0f}, {51, 102, 255, 0}},
            {"R16_UNORM", {4369 / 65535.0f, 0, 0, 0}, bytesOf<uint16_t>({4369})},
            {"R32G32B32A32_SFLOAT", {0.125f, -2.5f, 1e6f, 0.0f}, bytesOf<float>({0.125f, -2.5f, 1e6f, 0.0f})}};
}

TEST_F(LavapipeCommands, AClearedTextureReadsBackItsClearColourInEveryFormat) {
    for (const ExactClear& clear : exactClears()) {
        // Each format gets its own context and list, so a failure names one format and no state
        // carries over to the next.
        QVRResourceContext* context = newContext();
        // An odd width makes row padding visible: 13 texels of R16_UNORM are 26 bytes, which is
        // not even a multiple of 4.
        const QVRResourceHandle texture = createTexture(context, format(clear.format), 13, 7);
        QVRCommandList* list = newList();
        QVRClearTexturePayload& command = record<QVRClearTexturePayload>(list, &QVRCommandList::clearTexture);
        command = {texture, 0, 1, 0, 1, VK_IMAGE_ASPECT_COLOR_BIT, stateNone, stateCopySource, {}};
        // Has to follow the assignment above, whose empty last member zeroes clearValue.
        std::memcpy(command.clearValue, clear.colour, sizeof clear.colour);
        ReadBack read;
        // The before state repeats the state the clear ended in. The after state differs from it,
        // so this readback also moves the texture on to shader reading.
        readTexture(list, texture, 13, 7, stateCopySource, stateShaderRead, read);
        submit(context, list);
        // Stops here when no notification came, since the pitch and bytes would then only show
        // their defaults.
        ASSERT_TRUE(read.delivered) << clear.format;
        // Tightly packed rows: 13 * 4 = 52 bytes for RGBA8, 13 * 2 = 26 for R16 and 13 * 16 = 208
        // for the float format.
        EXPECT_EQ(read.rowPitch, 13 * clear.texel.size());
        EXPECT_EQ(read.bytes, repeated(clear.texel, 13 * 7)) << clear.format;
    }
}

// A pass that clears on load and stores: the whole attachment holds the
// clear colour afterwards, with no draw.
TEST_F(LavapipeCommands, APassThatClearsOnLoadLeavesTheClearColour) {
    // Uses the same exact colours as the clear command, so both ways of clearing are held to the
    // same stored bytes.
    for (const ExactClear& clear : exactClears()) {
        QVRResourceContext* context = newContext();
        const QVRResourceHandle texture = createTexture(context, format(clear.format), 16, 9);
        QVRCommandList* list = newList();
        QVRBeginRenderPassPayload& pass = record<QVRBeginRenderPassPayload>(list, &QVRCommandList::beginRenderPass);
        // Zeroes the whole payload first, so that the attachments and fields not set below do not
        // depend on what the list's storage held.
        pass = {};
        pass.colourCount = 1;
        // Store is what keeps the cleared contents past the end of the pass; the attachment ends
        // in the copy source state that the readback names as its before state.
        pass.colour[0] = attachment(texture, AttachmentFlag_Clear | AttachmentFlag_Store, stateNone, stateCopySource);
        std::memcpy(pass.colour[0].clearValue, clear.colour, sizeof clear.colour);
        // The pass must be closed before the readback is recorded, because Vulkan allows image
        // copies only outside a render pass.
        record<uint32_t>(list, &QVRCommandList::endRenderPass) = 0;
        ReadBack read;
        readTexture(list, texture, 16, 9, stateCopySource, stateCopySource, read);
        submit(context, list);
        EXPECT_EQ(read.bytes, repeated(clear.texel, 16 * 9)) << clear.format;
    }
}

// 4 samples cleared in a pass resolve into the single-sample texture at the
// pass's end (the samples themselves are not stored); ResolveTexture
// resolves 4 cleared samples between passes.
TEST_F(LavapipeCommands, FourSamplesResolveIntoOneAtThePassEndAndByCommand) {
    const uint32_t rgba8 = format("R8G8B8A8_UNORM");
    QVRResourceContext* context = newContext();
    // Both multisampled textures are only cleared and resolved. What they held is checked through
    // the single-sample textures, which can be read back.
    const QVRResourceHandle passSamples = createTexture(context, rgba8, 8, 8, 4, 0x4);
    const QVRResourceHandle clearedSamples = createTexture(context, rgba8, 8, 8, 4, 0x4);
    const QVRResourceHandle resolvedAtEnd = createTexture(context, rgba8, 8, 8);
    const QVRResourceHandle resolvedByCommand = createTexture(context, rgba8, 8, 8);
    QVRCommandList* list = newList();
    // The two colours differ in the red, green and blue channels, so a result landing in the wrong
    // texture cannot pass.
    const float green[4] = {0, 1, 0, 1}, magenta[4] = {1, 0, 1, 1};
    QVRBeginRenderPassPayload& pass = record<QVRBeginRenderPassPayload>(list, &QVRCommandList::beginRenderPass);
    pass = {};
    pass.colourCount = 1;
    // Without the Store flag the samples need not survive the pass, so the resolve at its end is
    // the only way to see the green.
    pass.colour[0] =
        attachment(passSamples, AttachmentFlag_Clear | AttachmentFlag_Resolve, stateNone, stateCopySource);
    std::memcpy(pass.colour[0].clearValue, green, sizeof green);
    // Sits at index 0 like the colour attachment it receives. It carries Store because its
    // contents are read after the pass.
    pass.resolve[0] = attachment(resolvedAtEnd, AttachmentFlag_Store, stateNone, stateCopySource);
    record<uint32_t>(list, &QVRCommandList::endRenderPass) = 0;
    QVRClearTexturePayload& clear = record<QVRClearTexturePayload>(list, &QVRCommandList::clearTexture);
    // Leaves the samples in the copy source state, which the resolve command below gives as its
    // source's state before and after.
    clear = {clearedSamples, 0, 1, 0, 1, VK_IMAGE_ASPECT_COLOR_BIT, stateNone, stateCopySource, {}};
    std::memcpy(clear.clearValue, magenta, sizeof magenta);
    record<QVRResolveTexturePayload>(list, &QVRCommandList::resolveTexture) = {
        clearedSamples, 0, 0, 0, stateCopySource, stateCopySource, resolvedByCommand, 0, 0, 0, stateNone,
        stateCopySource};
    ReadBack atEnd, byCommand;
    readTexture(list, resolvedAtEnd, 8, 8, stateCopySource, stateCopySource, atEnd);
    readTexture(list, resolvedByCommand, 8, 8, stateCopySource, stateCopySource, byCommand);
    submit(context, list);
    // 64 is the 8 x 8 texels of the resolved image. All four samples hold the same colour, so
    // their average is that colour exactly.
    EXPECT_EQ(atEnd.bytes, repeated({0, 255, 0, 255}, 64));
    EXPECT_EQ(byCommand.bytes, repeated({255, 0, 255, 255}, 64));
}

// Texture to texture at an offset, texture to buffer, buffer to buffer
// through the command table, and the buffer read back.
TEST_F(LavapipeCommands, CopiesMoveTexelsBetweenTexturesAndBuffers) {
    const uint32_t rgba8 = format("R8G8B8A8_UNORM");
    QVRResourceContext* context = newContext();
    const QVRResourceHandle source = createTexture(context, rgba8, 4, 4);
    const QVRResourceHandle destination = createTexture(context, rgba8, 8, 8);
    // Room for 16 texels, or 64 bytes; the copy below fills only the first 16 bytes, and only
    // those are read back.
    const QVRResourceHandle staging = createBuffer(context, 4 * 4 * 4);
    QVRCommandList* list = newList();
    const float red[4] = {1, 0, 0, 1}, blue[4] = {0, 0, 1, 1};
    // Source and destination get different colours, so each texel of the result tells which of the
    // two images it came from.
    QVRClearTexturePayload& clearSource = record<QVRClearTexturePayload>(list, &QVRCommandList::clearTexture);
    clearSource = {source, 0, 1, 0, 1, VK_IMAGE_ASPECT_COLOR_BIT, stateNone, stateCopySource, {}};
    std::memcpy(clearSource.clearValue, red, sizeof red);
    QVRClearTexturePayload& clearDestination = record<QVRClearTexturePayload>(list, &QVRCommandList::clearTexture);
    clearDestination = {destination, 0, 1, 0, 1, VK_IMAGE_ASPECT_COLOR_BIT, stateNone, stateCopySource, {}};
    std::memcpy(clearDestination.clearValue, blue, sizeof blue);
    // The 4 x 4 red square lands at (3, 2) of the blue 8 x 8.
    record<QVRCopyTexturePayload>(list, &QVRCommandList::copyTexture) = {
        source, destination, stateCopySource, stateCopySource, stateCopySource, stateCopySource,
        {0, 0, 0}, {3, 2, 0}, 0, 0, 0, 0, {4, 4, 1}, 0};
    // Its top-left 2 x 2 into the buffer, tightly packed.
    record<QVRCopyTextureToBufferPayload>(list, &QVRCommandList::copyTextureToBuffer) = {
        destination, staging, stateCopySource, QVRResourceState_CopyDest, stateCopySource, QVRResourceState_CopyDest,
        0, 1, 0, {2, 1, 0}, {2, 2, 1}, 0, 0, 0, 0};
    ReadBack texture, buffer;
    readTexture(list, destination, 8, 8, stateCopySource, stateCopySource, texture);
    // 2 x 2 texels of 4 bytes make 16 bytes. The buffer is read after the copy into it because the
    // sort keys follow recording order.
    readBuffer(list, staging, 0, 16, buffer);
    submit(context, list);

    // Built row by row from the top left, the order in which the readback delivers its texels.
    std::vector<uint8_t> expected;
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x) {
            // The square starts at (3, 2) and is 4 wide and 4 high, so the last red texel is (6,
            // 5), while (7, 5) and (6, 6) are blue again.
            const bool inside = x >= 3 && x < 7 && y >= 2 && y < 6;
            const std::vector<uint8_t> texel = inside ? std::vector<uint8_t>{255, 0, 0, 255}
                                                      : std::vector<uint8_t>{0, 0, 255, 255};
            expected.insert(expected.end(), texel.begin(), texel.end());
        }
    EXPECT_EQ(texture.bytes, expected);
    // (2,1) blue, (3,1) blue, (2,2) blue, (3,2) red.
    const std::vector<uint8_t> corner{0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 255, 0, 0, 255};
    EXPECT_EQ(buffer.bytes, corner);
    // A buffer has no rows, so the pitch is the size of the whole region read.
    EXPECT_EQ(buffer.rowPitch, 16u);
}

// Entries for the compute queue on a device with graphics queues only:
// "Invalid queue" once per process, and what was recorded for the
// graphics queue before them still runs.
TEST_F(LavapipeCommands, ComputeTargetedEntriesLogInvalidQueueOnce) {
    // The message is logged once per process, so an earlier test that caused it would otherwise
    // leave the count at 0 here.
    resetSubmissionLogOnce();
    const uint32_t rgba8 = format("R8G8B8A8_UNORM");
    QVRResourceContext* context = newContext();
    const QVRResourceHandle texture = createTexture(context, rgba8, 4, 4);
    // Creates the texture in a submission of its own, so both rounds of the loop can use it and
    // submit a list without a context.
    submit(context, nullptr);
    // The second round is what shows the once: it records the same compute entry again and must
    // add no message.
    for (int submission = 0; submission < 2; ++submission) {
        QVRCommandList* list = newList();
        const float white[4] = {1, 1, 1, 1};
        // The first round finds the texture in no state, the second finds it in the copy source
        // state the first one left. The before state follows the round.
        QVRClearTexturePayload& clear = record<QVRClearTexturePayload>(list, &QVRCommandList::clearTexture);
        clear = {texture, 0, 1, 0, 1, VK_IMAGE_ASPECT_COLOR_BIT, submission ? stateCopySource : stateNone,
                 stateCopySource, {}};
        std::memcpy(clear.clearValue, white, sizeof white);
        ReadBack read;
        readTexture(list, texture, 4, 4, stateCopySource, stateCopySource, read);
        // From here on the list's entries are for the compute queue; the clear and the readback
        // above keep their graphics target.
        list->setCommandTarget(list->userData, 1, QueueKind_Compute, 0);
        // Recorded after the readback, so the white texels show that the earlier graphics work
        // ran; this entry is covered by the log count below.
        record<QVRClearTexturePayload>(list, &QVRCommandList::clearTexture) = {
            texture, 0, 1, 0, 1, VK_IMAGE_ASPECT_COLOR_BIT, stateCopySource, stateCopySource, {}};
        submit(nullptr, list);
        EXPECT_EQ(read.bytes, repeated({255, 255, 255, 255}, 16));
    }
    EXPECT_EQ(countLogged("Invalid queue"), 1u);
}

// Entries recorded for no registered device carry an empty device mask:
// they are passed over, and neither their queue nor "Invalid queue" comes
// into it.
TEST_F(LavapipeCommands, EntriesForOtherDevicesArePassedOverWithoutChangingTheQueue) {
    // Rearms the message, so that a count of 0 at the end means it was not caused here, not that
    // an earlier test had used it up.
    resetSubmissionLogOnce();
    QVRResourceContext* context = newContext();
    const QVRResourceHandle texture = createTexture(context, format("R8G8B8A8_UNORM"), 4, 4);
    QVRCommandList* list = newList();
    // 0.2 * 255 is 51, the byte expected in all four channels; black would give 0.
    const float grey[4] = {0.2f, 0.2f, 0.2f, 0.2f}, black[4] = {0, 0, 0, 0};
    QVRClearTexturePayload& clear = record<QVRClearTexturePayload>(list, &QVRCommandList::clearTexture);
    clear = {texture, 0, 1, 0, 1, VK_IMAGE_ASPECT_COLOR_BIT, stateNone, stateCopySource, {}};
    std::memcpy(clear.clearValue, grey, sizeof grey);
    list->setCommandTarget(list->userData, 2, QueueKind_Compute, 3); // device 1 is not registered
    // Lies between the grey clear and the readback, so if it ran on this device the readback would
    // deliver zeros.
    QVRClearTexturePayload& elsewhere = record<QVRClearTexturePayload>(list, &QVRCommandList::clearTexture);
    elsewhere = {texture, 0, 1, 0, 1, VK_IMAGE_ASPECT_COLOR_BIT, stateCopySource, stateCopySource, {}};
    std::memcpy(elsewhere.clearValue, black, sizeof black);
    // Returns to the registered device and its graphics queue; without this the readback would be
    // passed over along with the black clear.
    list->setCommandTarget(list->userData, 1, QueueKind_Graphics, 0);
    ReadBack read;
    readTexture(list, texture, 4, 4, stateCopySource, stateCopySource, read);
    submit(context, list);
    EXPECT_EQ(read.bytes, repeated({51, 51, 51, 51}, 16));
    EXPECT_EQ(countLogged("Invalid queue"), 0u);
}

// SignalSemaphore submits what the queue recorded with the signal, and the
// host sees the value; a later WaitSemaphore on a reached value lets the
// queue's remaining work run.
TEST_F(LavapipeCommands, SemaphoreCommandsSignalAndWaitOnTheQueue) {
    QVRResourceContext* context = newContext();
    const QVRSemaphoreDesc desc{{0}, nullptr};
    QVRResourceHandle semaphore = 0;
    context->createSemaphore(context->userData, &desc, &semaphore);
    const QVRResourceHandle texture = createTexture(context, format("R8G8B8A8_UNORM"), 4, 4);
    // Semaphore and texture exist before the list that names them is submitted without a context.
    submit(context, nullptr);
    QVRCommandList* list = newList();
    const float white[4] = {1, 1, 1, 1};
    QVRClearTexturePayload& clear = record<QVRClearTexturePayload>(list, &QVRCommandList::clearTexture);
    clear = {texture, 0, 1, 0, 1, VK_IMAGE_ASPECT_COLOR_BIT, stateNone, stateCopySource, {}};
    std::memcpy(clear.clearValue, white, sizeof white);
    // Recorded after the clear, so the clear goes to the queue in the submission that signals 7.
    record<QVRSemaphorePayload>(list, &QVRCommandList::signalSemaphore) = {semaphore, 0, 7};
    // A timeline wait is met by any value at or above its own, so 5 is met once 7 is signalled.
    // Waiting for 8 would never end, since nothing here signals that value.
    record<QVRSemaphorePayload>(list, &QVRCommandList::waitSemaphore) = {semaphore, 0, 5};
    ReadBack read;
    readTexture(list, texture, 4, 4, stateCopySource, stateCopySource, read);
    submit(nullptr, list);
    // The readback lies behind the wait, so its bytes show that the queue went on after it.
    EXPECT_EQ(read.bytes, repeated({255, 255, 255, 255}, 16));
    EXPECT_EQ(waitSemaphoreValue(device->userData, semaphore, 7), VK_SUCCESS);
    // The semaphore is destroyed through a context of its own, submitted after the list that used
    // it is done.
    QVRResourceContext* release = newContext();
    release->destroySemaphore(release->userData, semaphore);
    submit(release, nullptr);
}

// A SignalSemaphore mid-list submits the copy of the first readback; the
// queue refuses the execution's last submission, which holds the second.
// Only the second fails: the first delivers the bytes it read.
TEST_F(LavapipeCommands, ARefusedSubmissionFailsOnlyTheReadbacksWhoseCopiesItHeld) {
    // The signal splits one list into two submissions, with one readback in each, so refusing the
    // second one separates their outcomes.
    QVRResourceContext* context = newContext();
    const QVRSemaphoreDesc desc{{0}, nullptr};
    QVRResourceHandle semaphore = 0;
    context->createSemaphore(context->userData, &desc, &semaphore);
    const QVRResourceHandle texture = createTexture(context, format("R8G8B8A8_UNORM"), 4, 4);
    submit(context, nullptr);
    QVRCommandList* list = newList();
    // Four different channel values, stored as 51, 102, 153 and 204, so swapped channels would
    // show in the bytes.
    const float grey[4] = {51 / 255.0f, 102 / 255.0f, 153 / 255.0f, 204 / 255.0f};
    QVRClearTexturePayload& clear = record<QVRClearTexturePayload>(list, &QVRCommandList::clearTexture);
    clear = {texture, 0, 1, 0, 1, VK_IMAGE_ASPECT_COLOR_BIT, stateNone, stateCopySource, {}};
    std::memcpy(clear.clearValue, grey, sizeof grey);
    ReadBack submitted, refused;
    readTexture(list, texture, 4, 4, stateCopySource, stateCopySource, submitted);
    // Ends the first submission, which then holds the clear and the first readback's copy; what
    // follows falls into the second.
    record<QVRSemaphorePayload>(list, &QVRCommandList::signalSemaphore) = {semaphore, 0, 3};
    readTexture(list, texture, 4, 4, stateCopySource, stateCopySource, refused);
    {
        // Refuses the second call only. The block confines it to this one submit, so the
        // submission at the end of the test lies outside it.
        const RefusedSubmissions refusing({2});
        submit(nullptr, list);
        // One submission at the signal and one at the end of the execution; of these the second is
        // refused.
        EXPECT_EQ(refusing.calls(), 2u);
        EXPECT_EQ(refusing.refusals(), 1u);
    }
    EXPECT_EQ(countLogged("Queue submission failed (-1): its commands are dropped"), 1u);
    ASSERT_TRUE(submitted.delivered);
    EXPECT_EQ(submitted.bytes, repeated({51, 102, 153, 204}, 16));
    // The failed readback still gets its notification, but without data, so whoever waits for it
    // is not left waiting.
    EXPECT_TRUE(refused.delivered);
    EXPECT_TRUE(refused.bytes.empty());
    // The signal belonged to the first submission, so the value 3 is reached although the second
    // was dropped.
    EXPECT_EQ(waitSemaphoreValue(device->userData, semaphore, 3), VK_SUCCESS);
    QVRResourceContext* release = newContext();
    release->destroySemaphore(release->userData, semaphore);
    submit(release, nullptr);
}

// UploadTexture and UploadBuffer commands copy staged bytes of the same
// submission's resource context; a box beyond the texture is dropped.
TEST_F(LavapipeCommands, UploadCommandsCopyStagedBytes) {
    // The context is submitted together with the list, because the staging memory allocated from
    // it is read by the list's commands.
    QVRResourceContext* context = newContext();
    const QVRResourceHandle texture = createTexture(context, format("R8G8B8A8_UNORM"), 6, 5);
    const QVRResourceHandle buffer = createBuffer(context, 64);
    QVRStagingAllocation* staging = nullptr;
    // One allocation serves both uploads: 6 * 5 * 4 = 120 bytes for the texture, followed by 64
    // for the buffer, 184 in all.
    auto* bytes = static_cast<uint8_t*>(context->allocateStaging(context->userData, 6 * 5 * 4 + 64, 0, &staging));
    ASSERT_NE(bytes, nullptr);
    std::vector<uint8_t> staged(6 * 5 * 4 + 64);
    // The 184 bytes are all different, because steps of 7 modulo 256 repeat only after 256 values;
    // a wrong source offset or pitch would therefore show. For example, i = 37 gives 262, stored
    // as 6.
    for (uint32_t i = 0; i < staged.size(); ++i)
        staged[i] = static_cast<uint8_t>(i * 7 + 3);
    std::memcpy(bytes, staged.data(), staged.size()); // staging goes with the finished slot
    QVRCommandList* list = newList();
    record<QVRTextureUpdate>(list, &QVRCommandList::uploadTexture) = {
        texture, 0, 0, 0, 6, 5, 1, 0, 0, stateNone, stateCopySource, 6 * 5 * 4, staging, 0, 6 * 4, 0};
    // Starts at x = 4 with a width of 6, so it would reach 10 in a texture 6 wide. It is dropped
    // whole, not clipped, and the texture keeps the first upload's bytes.
    record<QVRTextureUpdate>(list, &QVRCommandList::uploadTexture) = {
        texture, 4, 0, 0, 6, 5, 1, 0, 0, stateCopySource, stateCopySource, 6 * 5 * 4, staging, 0, 6 * 4, 0};
    // Reads from byte 120 of the staging memory, right behind the texture's bytes.
    record<QVRBufferUpdate>(list, &QVRCommandList::uploadBuffer) = {
        buffer, 0, 64, QVRResourceState_CopyDest, QVRResourceState_CopyDest, staging, 6 * 5 * 4};
    ReadBack textureBytes, bufferBytes;
    readTexture(list, texture, 6, 5, stateCopySource, stateCopySource, textureBytes);
    // The largest size stands for the rest of the buffer: the 64 bytes it was created with are
    // expected back.
    readBuffer(list, buffer, 0, ~0ull, bufferBytes);
    submit(context, list);
    EXPECT_EQ(textureBytes.bytes, std::vector<uint8_t>(staged.begin(), staged.begin() + 6 * 5 * 4));
    EXPECT_EQ(bufferBytes.bytes, std::vector<uint8_t>(staged.begin() + 6 * 5 * 4, staged.end()));
    // Exactly one message: the second texture upload is refused, while the first and the buffer
    // upload pass.
    EXPECT_EQ(countLogged("Texture update outside its texture or staging memory"), 1u);
}

// Every execution submits the graphics queue once, signalling its timeline
// with the next value, also with commands alone; a queue that recorded
// nothing is not submitted.
TEST_F(LavapipeCommands, EachExecutionSignalsTheGraphicsTimelineWithTheNextValue) {
    // A reference to the live queue, so each check below sees the value after the latest
    // submission.
    const QVRVulkanQueue& graphics = stateOf(device).queueKinds[QueueKind_Graphics].queues[0];
    QVRResourceContext* context = newContext();
    const QVRResourceHandle texture = createTexture(context, format("R8G8B8A8_UNORM"), 2, 2);
    // The expectations are relative to this value, so submissions made before it do not matter.
    const uint64_t before = graphics.lastSignalledValue;
    // A context without a list already counts as one execution and raises the value by one.
    submit(context, nullptr);
    EXPECT_EQ(graphics.lastSignalledValue, before + 1);
    QVRCommandList* list = newList();
    record<QVRClearTexturePayload>(list, &QVRCommandList::clearTexture) = {
        texture, 0, 1, 0, 1, VK_IMAGE_ASPECT_COLOR_BIT, stateNone, stateCopySource, {}};
    // A list without a context raises it by one as well.
    submit(nullptr, list);
    EXPECT_EQ(graphics.lastSignalledValue, before + 2);
    uint64_t reached = 0;
    // Asks the device for the timeline's own counter, so the value was not just noted on the host
    // but reached by the finished work.
    ASSERT_EQ(vkGetSemaphoreCounterValueKHR(stateOf(device).device, graphics.timeline, &reached), VK_SUCCESS);
    EXPECT_EQ(reached, before + 2);
    // Nothing was recorded for the queues of the other kinds, so their values must still be 0; a
    // kind without queues adds no check.
    for (uint32_t kind = 1; kind < queueKindCount; ++kind)
        for (uint32_t i = 0; i < stateOf(device).queueKinds[kind].count; ++i)
            EXPECT_EQ(stateOf(device).queueKinds[kind].queues[i].lastSignalledValue, 0u);
}

} // namespace
} // namespace korvalith::render::vulkan::test
