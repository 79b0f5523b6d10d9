// Resource states, barriers and transitions, recorded through volk's
// pointers on a hand-made device state (lavapipe has one queue, so
// ownership transfers are shown here), the copy arithmetic of texture
// updates, and the releases of a destroyed buffer.
#include "render/registry/module_lifecycle.h"
#include "render/vulkan/frames/frame_context.h"
#include "render/vulkan/frames/submission_completion.h"
#include "render/vulkan/growable_array.h"
#include "render/vulkan/resources/barriers.h"
#include "render/vulkan/resources/buffers.h"
#include "render/vulkan/resources/input_assembly.h"
#include "render/vulkan/resources/resource_payloads.h"
#include "render/vulkan/resources/samplers.h"
#include "render/vulkan/resources/texture_copies.h"
#include "render/vulkan/resources/textures.h"
#include "vulkan/backend_test_services.h"
#include "vulkan/resources/recorded_device.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace korvalith::render::vulkan {
namespace {

using test::barriers;
using test::fakeCommandBuffer;
using test::payloads;
using test::ResourceStates;
using test::fakeImage;

// Each row gives a state mask and the stages, access and layout it must translate to. Stages and
// access of the combined bits are ORed together, while a layout has to be settled between them:
// bits that agree keep one layout, and bits that need different ones end in GENERAL.
TEST(ResourceStateTranslation, RowsCombineAndLayoutsFollowTheAccumulationRule) {
    struct Case {
        uint64_t state;
        VkPipelineStageFlags stages;
        VkAccessFlags access;
        VkImageLayout layout;
    };
    // Queue kind bits add nothing: CopyDest with Graphics gives plain transfer values. ShaderRead
    // brings access 0x20 but no stage of its own, so with ColorAttachment the access is 0x20 +
    // 0x180 = 0x1A0 and the stage stays 0x400. Shader read beside depth read still has a common
    // read-only layout; shader read beside a color attachment does not. Bit 40 has no row, so the
    // vertex buffer result is unchanged by it.
    const Case cases[] = {
        {QVRResourceState_None, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0, VK_IMAGE_LAYOUT_UNDEFINED},
        {QVRResourceState_CopyDest | QVRResourceState_Graphics, VK_PIPELINE_STAGE_TRANSFER_BIT,
         VK_ACCESS_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL},
        {QVRResourceState_FragmentShader | QVRResourceState_ShaderRead, 0x80, 0x20,
         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL},
        {QVRResourceState_ShaderRead | QVRResourceState_DepthStencilRead, 0x300, 0x220,
         VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL},
        {QVRResourceState_ShaderRead | QVRResourceState_ColorAttachment, 0x400, 0x1A0, VK_IMAGE_LAYOUT_GENERAL},
        {QVRResourceState_CopySource | QVRResourceState_CopyDest, 0x1000, 0x1800, VK_IMAGE_LAYOUT_GENERAL},
        {QVRResourceState_Present, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR},
        {uint64_t{1} << 28, 0, 0x50, VK_IMAGE_LAYOUT_GENERAL},
        {QVRResourceState_VertexBuffer | uint64_t{1} << 40, VK_PIPELINE_STAGE_VERTEX_INPUT_BIT,
         VK_ACCESS_VERTEX_ATTRIBUTE_READ_BIT, VK_IMAGE_LAYOUT_UNDEFINED},
    };
    for (const Case& c : cases) {
        // The mask is streamed in hex with each check, because a failure in this loop would
        // otherwise not tell which row it came from.
        const QVRVulkanStateUse use = translateState(c.state);
        EXPECT_EQ(use.stages, c.stages) << std::hex << c.state;
        EXPECT_EQ(use.access, c.access) << std::hex << c.state;
        EXPECT_EQ(use.layout, c.layout) << std::hex << c.state;
    }
    // Compute wins when both queue bits are set, and gives kind 1. A state without a queue bit
    // falls back to the second argument, here 2.
    EXPECT_EQ(stateQueueKind(QVRResourceState_Compute | QVRResourceState_Transfer, 0), 1u);
    EXPECT_EQ(stateQueueKind(QVRResourceState_ShaderRead, 2), 2u);
}

// Vulkan's original barrier command takes no empty stage mask unless a later feature allows it, so
// a side that translates to no stage needs a substitute. An empty source becomes the top of the
// pipe, which waits for nothing, and an empty destination the bottom, which holds nothing back.
TEST_F(ResourceStates, EmptyStageMasksBecomeTopAndBottomOfPipe) {
    memoryBarrier(fakeCommandBuffer, QVRResourceState_Graphics, QVRResourceState_Graphics);
    memoryBarrier(fakeCommandBuffer, QVRResourceState_CopyDest, QVRResourceState_Compute);
    ASSERT_EQ(barriers.size(), 2u);
    EXPECT_EQ(barriers[0].sourceStages, VkPipelineStageFlags{VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT});
    EXPECT_EQ(barriers[0].destinationStages, VkPipelineStageFlags{VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT});
    EXPECT_EQ(barriers[1].sourceStages, VkPipelineStageFlags{VK_PIPELINE_STAGE_TRANSFER_BIT});
    EXPECT_EQ(barriers[1].destinationStages, VkPipelineStageFlags{VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT});
    // The substitute concerns the stages alone. The transfer write of the source side must still
    // be in the memory barrier, while the Compute side names a queue and so adds no access.
    ASSERT_EQ(barriers[1].memory.size(), 1u);
    EXPECT_EQ(barriers[1].memory[0].srcAccessMask, VkAccessFlags{VK_ACCESS_TRANSFER_WRITE_BIT});
    EXPECT_EQ(barriers[1].memory[0].dstAccessMask, 0u);
    // A queue-kind-only side of a texture transition gets a stage as well.
    transitionTexture(context, {7, 0, 1, 0, 1, QVRResourceState_Graphics, QVRResourceState_CopyDest});
    ASSERT_EQ(barriers.size(), 3u);
    EXPECT_EQ(barriers[2].sourceStages, VkPipelineStageFlags{VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT});
    // An access without a stage waits on all commands rather than on none.
    memoryBarrier(fakeCommandBuffer, QVRResourceState_ShaderWrite, QVRResourceState_ShaderRead);
    // ShaderWrite and ShaderRead do carry access bits, and Vulkan ties access to stages that can
    // perform it. Top or bottom of pipe performs none, so this case needs the wide mask instead.
    EXPECT_EQ(barriers[3].sourceStages, VkPipelineStageFlags{VK_PIPELINE_STAGE_ALL_COMMANDS_BIT});
    EXPECT_EQ(barriers[3].destinationStages, VkPipelineStageFlags{VK_PIPELINE_STAGE_ALL_COMMANDS_BIT});
}

// Both sides translate to the same read-only layout, so there is no layout to change and an image
// barrier is not needed.
TEST_F(ResourceStates, ShaderReadToShaderReadIsAMemoryBarrierOnly) {
    const uint64_t read = QVRResourceState_FragmentShader | QVRResourceState_ShaderRead;
    transitionTexture(context, {7, 0, 1, 0, 1, read, read});
    ASSERT_EQ(barriers.size(), 1u);
    EXPECT_EQ(barriers[0].memory.size(), 1u);
    EXPECT_TRUE(barriers[0].images.empty());
    // The layout kept in the texture moves along with image barriers, so after a plain memory
    // barrier it must still have its initial value.
    EXPECT_EQ(texture.layout, 0u); // untouched
    // A state of plain 0 on either side means there is nothing to transition, and the count stays
    // at 1. This differs from QVRResourceState_None, which as a before state does give a barrier
    // in the next test.
    transitionTexture(context, {7, 0, 1, 0, 1, 0, read});
    transitionTexture(context, {7, 0, 1, 0, 1, read, 0});
    EXPECT_EQ(barriers.size(), 1u);
}

TEST_F(ResourceStates, ALayoutChangeIsAnImageBarrierOverTheRequestedRange) {
    // After the texture handle come first mip, mip count, first layer and layer count. The four
    // values 2, 3, 1 and 4 all differ, so a mix-up of two fields in the subresource range would
    // show.
    transitionTexture(context, {7, 2, 3, 1, 4, QVRResourceState_None, QVRResourceState_CopyDest});
    ASSERT_EQ(barriers.size(), 1u);
    ASSERT_EQ(barriers[0].images.size(), 1u);
    const VkImageMemoryBarrier& image = barriers[0].images[0];
    EXPECT_EQ(image.image, fakeImage);
    EXPECT_EQ(image.oldLayout, VK_IMAGE_LAYOUT_UNDEFINED);
    EXPECT_EQ(image.newLayout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    // Neither state names a queue kind, so both sides fall back to the queue in use and no
    // ownership changes hands. Vulkan expresses that with the ignored family on both sides.
    EXPECT_EQ(image.srcQueueFamilyIndex, VK_QUEUE_FAMILY_IGNORED);
    EXPECT_EQ(image.dstQueueFamilyIndex, VK_QUEUE_FAMILY_IGNORED);
    EXPECT_EQ(image.subresourceRange.baseMipLevel, 2u);
    EXPECT_EQ(image.subresourceRange.levelCount, 3u);
    EXPECT_EQ(image.subresourceRange.baseArrayLayer, 1u);
    EXPECT_EQ(image.subresourceRange.layerCount, 4u);
    EXPECT_EQ(barriers[0].sourceStages, VkPipelineStageFlags{VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT});
    EXPECT_EQ(barriers[0].destinationStages, VkPipelineStageFlags{VK_PIPELINE_STAGE_TRANSFER_BIT});
    // The tracked layout is updated as the barrier is recorded, not when the commands run, so
    // later recording sees the new layout.
    EXPECT_EQ(texture.layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
}

// Moving an image between queue families takes two matching barriers, a release on the old queue
// and an acquire on the new one. One transition is replayed with the context on each queue kind:
// kind 0 must record the release, kind 1 the acquire, and a queue that is neither records nothing
// and logs.
TEST_F(ResourceStates, OwnershipTransfersRecordTheHalfOfTheCurrentQueue) {
    test::LogCapture log;
    const uint64_t before = QVRResourceState_Graphics | QVRResourceState_ColorAttachment;
    const uint64_t after = QVRResourceState_Compute | QVRResourceState_ComputeShader | QVRResourceState_ShaderRead;
    const QVRVulkanTransition transfer{7, 0, 1, 0, 1, before, after};
    for (uint32_t kind = 0; kind < queueKindCount; ++kind) {
        // The context keeps the last kind after the loop, which is why the extra call below runs
        // on the transfer queue again.
        context.queueKind = kind;
        transitionTexture(context, transfer);
    }
    transitionTexture(context, transfer); // on the transfer queue again: logged once only
    ASSERT_EQ(barriers.size(), 2u);
    // Using at(0) makes a barrier without an image throw and fail the test, where an index would
    // read past the end.
    const VkImageMemoryBarrier& release = barriers[0].images.at(0);
    EXPECT_EQ(release.srcQueueFamilyIndex, 0u);
    EXPECT_EQ(release.dstQueueFamilyIndex, 1u);
    EXPECT_EQ(release.srcAccessMask, 0x180u);
    // Vulkan ignores the destination access of a release, and the source access of an acquire.
    // Each half therefore has 0 on the side that belongs to the other queue, with bottom or top of
    // pipe as its stage.
    EXPECT_EQ(release.dstAccessMask, 0u);
    EXPECT_EQ(barriers[0].sourceStages, VkPipelineStageFlags{VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT});
    EXPECT_EQ(barriers[0].destinationStages, VkPipelineStageFlags{VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT});
    const VkImageMemoryBarrier& acquire = barriers[1].images.at(0);
    EXPECT_EQ(acquire.srcQueueFamilyIndex, 0u);
    EXPECT_EQ(acquire.dstQueueFamilyIndex, 1u);
    EXPECT_EQ(acquire.srcAccessMask, 0u);
    EXPECT_EQ(acquire.dstAccessMask, VkAccessFlags{VK_ACCESS_SHADER_READ_BIT});
    // The layout change is part of the transfer, so the acquire names the layout from before the
    // release although that barrier was recorded earlier. Families and layouts must be equal in
    // both halves.
    EXPECT_EQ(acquire.oldLayout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    EXPECT_EQ(acquire.newLayout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    EXPECT_EQ(barriers[1].sourceStages, VkPipelineStageFlags{VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT});
    EXPECT_EQ(barriers[1].destinationStages, VkPipelineStageFlags{VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT});
    const std::vector<std::string> logged = log.messages();
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "Something went wrong during queue ownership transfer"), 1);
}

TEST_F(ResourceStates, AMissingTextureIsLoggedAndNothingIsRecorded) {
    test::LogCapture log;
    // Handle 7 is the fixture's texture; 8 has no payload, so the lookup fails before a barrier is
    // built.
    transitionTexture(context, {8, 0, 1, 0, 1, QVRResourceState_None, QVRResourceState_CopyDest});
    EXPECT_TRUE(barriers.empty());
    const std::vector<std::string> logged = log.messages();
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "Access to an invalid Texture handle"), 1);
}

TEST_F(ResourceStates, UpdatesGatherTheStatesThatReadThem) {
    accumulateUpdateState(context, QVRResourceState_Graphics | QVRResourceState_VertexBuffer);
    accumulateUpdateState(context, 0);
    // The results of successive calls are ORed into the context. The first call gives the vertex
    // input stage, since its Graphics bit adds none; the state of 0 adds the top of the pipe and
    // no access, so the access stays that of the vertex buffer.
    EXPECT_EQ(context.accumulatedStages,
              VkPipelineStageFlags{VK_PIPELINE_STAGE_VERTEX_INPUT_BIT | VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT});
    EXPECT_EQ(context.accumulatedAccess, VkAccessFlags{VK_ACCESS_VERTEX_ATTRIBUTE_READ_BIT});
}

// Row pitch and slice pitch are bytes; Vulkan wants texels.
TEST_F(ResourceStates, BlockCompressedUpdatesGiveRowLengthAndImageHeightInTexels) {
    const IQVRPixelFormatHelpers& formats = *backendServices().pixelFormats;
    struct Case {
        const char* format;
        uint32_t rowPitch, slicePitch;
        uint32_t rowLength, imageHeight;
        bool accepted;
    };
    // A row pitch is divided by the block size and multiplied by the block width: 64 / 8 = 8
    // blocks, or 32 texels. A slice pitch is divided by the row pitch: 512 / 64 = 8 block rows,
    // again 32 texels. For the uncompressed format 80 / 4 = 20 texels and 1600 / 80 = 20 rows. A
    // pitch of 0 stays 0, which Vulkan reads as tightly packed. The last two rows are too small
    // for the 16 x 16 box.
    const Case cases[] = {
        {"DXBC1_RGBA_UNORM", 64, 64 * 8, 32, 32, true}, // 8-byte blocks of 4 x 4 texels
        {"DXBC3_UNORM", 64, 0, 16, 0, true},       // 16-byte blocks
        {"R8G8B8A8_UNORM", 80, 80 * 20, 20, 20, true},
        {"R8G8B8A8_UNORM", 0, 0, 0, 0, true},            // tightly packed
        {"DXBC1_RGBA_UNORM", 24, 0, 0, 0, false},       // 3 blocks: a row holds 4
        {"R8G8B8A8_UNORM", 64, 64 * 10, 0, 0, false},   // 10 rows: the box has 16
    };
    for (const Case& c : cases) {
        QVRVulkanTexture target{};
        target.format = formats.formatFromName(c.format);
        target.width = target.height = 16;
        target.depth = target.mipCount = target.layers = 1;
        target.aspect = VK_IMAGE_ASPECT_COLOR_BIT;
        QVRTextureUpdate update{};
        update.width = update.height = 16;
        update.depth = 1;
        update.rowLength = c.rowPitch;
        update.imageHeight = c.slicePitch;
        // Vulkan wants the buffer offset to be a multiple of the block size. 48 fits the 4, 8 and
        // 16 byte blocks used here and must arrive in the region unchanged.
        update.stagingOffset = 48;
        // The region starts uninitialized, so it may be read only after the call has accepted the
        // update; refused rows skip the checks below.
        VkBufferImageCopy region;
        ASSERT_EQ(textureUpdateRegion(target, update, region), c.accepted) << c.format << " " << c.rowPitch;
        if (!c.accepted)
            continue;
        EXPECT_EQ(region.bufferRowLength, c.rowLength) << c.format;
        EXPECT_EQ(region.bufferImageHeight, c.imageHeight) << c.format;
        EXPECT_EQ(region.bufferOffset, 48u);
    }
}

TEST_F(ResourceStates, UpdateBoxesOutsideTheTextureAreRefused) {
    QVRVulkanTexture target{};
    target.format = backendServices().pixelFormats->formatFromName("R8G8B8A8_UNORM");
    target.width = 16;
    target.height = 8;
    target.depth = 1;
    target.mipCount = 2;
    target.layers = 2;
    // The update is taken by value and the region thrown away, so a call leaves nothing behind for
    // the next one.
    auto accepted = [&](QVRTextureUpdate update) {
        VkBufferImageCopy region;
        return textureUpdateRegion(target, update, region);
    };
    const QVRTextureUpdate whole{7, 0, 0, 0, 16, 8, 1, 1, 0};
    EXPECT_TRUE(accepted(whole));
    QVRTextureUpdate update = whole;
    update.mip = 1; // 8 x 4
    // The box still has the 16 x 8 size of mip 0, so it is checked against the size of the chosen
    // mip and not that of the texture.
    EXPECT_FALSE(accepted(update));
    update.width = 8;
    update.height = 4;
    EXPECT_TRUE(accepted(update));
    update = whole;
    // The texture has two layers, so 0 and 1 are valid and 2 is the first one past the end.
    update.layer = 2;
    EXPECT_FALSE(accepted(update));
    update = whole;
    // 0xFFFFFFF0 + 16 is exactly 2^32, which is 0 in 32 bits. A bounds check on the wrapped sum
    // would let this box through.
    update.x = 0xFFFFFFF0u; // x + width wraps
    EXPECT_FALSE(accepted(update));
    update = whole;
    update.depth = 0;
    EXPECT_FALSE(accepted(update));
    VkBufferImageCopy region;
    ASSERT_TRUE(textureUpdateRegion(target, whole, region));
    // With no row length given the rows are packed: 16 * 8 * 4 = 512 bytes of staging memory.
    EXPECT_EQ(copyFootprint(target, region), 16u * 8 * 4);
    region.bufferRowLength = 20;
    // The last row counts its 16 texels without the padding up to 20. That makes 560 + 64 = 624
    // bytes rather than 640, so a staging block that ends right after the last texel is enough.
    EXPECT_EQ(copyFootprint(target, region), 20u * 7 * 4 + 16 * 4);
}

// Holds what the release handler was given. The handler is a lambda without captures, so its
// results go to a list at namespace scope, which the test clears before use.
struct ReleasedSet {
    uint32_t poolSet;
    void* set;
};
std::vector<ReleasedSet> releasedSets;

// The sets must not be free for reuse while the slot's submission may still
// bind them.
TEST_F(ResourceStates, DynamicUniformSetsOfADestroyedBufferReturnWhenTheSlotIsRecycled) {
    frameReleaseHandlers().releaseDescriptorSet = [](QVRVulkanDeviceState*, uint32_t layout, uint32_t poolSet,
                                                     void* set) {
        EXPECT_EQ(layout, 0u);
        releasedSets.push_back({poolSet, set});
    };
    releasedSets.clear();
    // The handler must get this value back with each set, so it has to be known by the time the
    // sets are queued.
    state.dynamicUniformPoolSet = 0x01000003;
    QVRVulkanBuffer buffer{};
    buffer.flags = QVRVulkanResourceFlag_NotOwned; // nothing of Vulkan to defer
    QVRVulkanDynamicUniformSets& map = buffer.dynamicUniformSets;
    map.capacity = 8;
    // Keys and sets share one block, eight keys followed by eight sets, and the keys pointer is
    // the start of the allocation. The map owns it from here on: the test does not free it and
    // expects the destroy handler to clear the pointer.
    void* storage = std::malloc(8 * (sizeof(uint64_t) + sizeof(VkDescriptorSet)));
    map.keys = static_cast<uint64_t*>(storage);
    map.sets = reinterpret_cast<VkDescriptorSet*>(map.keys + 8);
    for (uint32_t i = 0; i < 8; ++i)
        map.keys[i] = emptyDynamicUniformKey;
    // The used slots are 2 and 5 while the count is 2, so the sets are found only if the whole
    // capacity is walked and empty keys are skipped. The sets of the empty slots are uninitialized
    // memory and must not be queued.
    map.keys[2] = 256;
    map.sets[2] = reinterpret_cast<VkDescriptorSet>(uintptr_t{0xA2});
    map.keys[5] = 1024;
    map.sets[5] = reinterpret_cast<VkDescriptorSet>(uintptr_t{0xA5});
    map.count = 2;
    payloads[9] = {QVRLayeredResourceType_Buffer, &buffer};

    destroyBufferHandler(&context, nullptr, 9);
    EXPECT_EQ(map.keys, nullptr);
    EXPECT_EQ(map.capacity, 0u);
    // Destruction drops the map at once but merely queues its two sets on the frame. They reach
    // the handler when finishSubmission recycles slot 0, in the order of their places in the map.
    EXPECT_TRUE(releasedSets.empty());
    EXPECT_EQ(arrayCount(frame.descriptorSetReleases), 2u);
    finishSubmission(&state, 0);
    ASSERT_EQ(releasedSets.size(), 2u);
    EXPECT_EQ(releasedSets[0].poolSet, 0x01000003u);
    EXPECT_EQ(releasedSets[0].set, reinterpret_cast<void*>(uintptr_t{0xA2}));
    EXPECT_EQ(releasedSets[1].set, reinterpret_cast<void*>(uintptr_t{0xA5}));
}

TEST_F(ResourceStates, DynamicUniformSetsWithoutAPoolSetAreLoggedOnce) {
    test::LogCapture log;
    // Two buffers are destroyed in turn with no pool set given to the state. The missing pool set
    // is logged for the first one alone, but the map of each must still be taken down.
    for (int round = 0; round < 2; ++round) {
        QVRVulkanBuffer buffer{};
        buffer.flags = QVRVulkanResourceFlag_NotOwned;
        // 16 bytes hold one 8-byte key and, on a 64-bit build, one 8-byte set. The single key is
        // empty, so no set is queued in either round.
        buffer.dynamicUniformSets.keys = static_cast<uint64_t*>(std::malloc(16));
        buffer.dynamicUniformSets.sets = reinterpret_cast<VkDescriptorSet*>(buffer.dynamicUniformSets.keys + 1);
        buffer.dynamicUniformSets.keys[0] = emptyDynamicUniformKey;
        buffer.dynamicUniformSets.capacity = 1;
        payloads[9] = {QVRLayeredResourceType_Buffer, &buffer};
        destroyBufferHandler(&context, nullptr, 9);
        EXPECT_EQ(buffer.dynamicUniformSets.keys, nullptr);
    }
    const std::vector<std::string> logged = log.messages();
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "Access to an invalid descriptor pool handle"), 1);
    EXPECT_EQ(arrayCount(frame.descriptorSetReleases), 0u);
}


TEST_F(ResourceStates, SamplerValuesOutOfRangeAreLoggedAndReplaced) {
    test::LogCapture log;
    // The first nine values are min, mag and mip filter, the three address modes, comparison,
    // border color and anisotropy; the LOD range and bias follow. All are in range here, so the
    // log has to stay empty.
    QVRSamplerDesc desc{1, 0, 1, 0, 2, 4, 0, 3, 1, 0.5f, 8.0f, -1.0f};
    VkSamplerCreateInfo info = samplerCreateInfo(desc);
    EXPECT_EQ(info.sType, VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO);
    EXPECT_EQ(info.minFilter, VK_FILTER_LINEAR);
    EXPECT_EQ(info.magFilter, VK_FILTER_NEAREST);
    EXPECT_EQ(info.mipmapMode, VK_SAMPLER_MIPMAP_MODE_LINEAR);
    EXPECT_EQ(info.addressModeV, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE);
    EXPECT_EQ(info.addressModeW, VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE);
    EXPECT_EQ(info.compareEnable, VK_FALSE); // mode 0
    // An anisotropy of 1 leaves the feature off; 16 in the second description turns it on and is
    // passed through as the maximum.
    EXPECT_EQ(info.anisotropyEnable, VK_FALSE);
    EXPECT_EQ(info.borderColor, VK_BORDER_COLOR_INT_OPAQUE_BLACK);
    EXPECT_EQ(info.minLod, 0.5f);
    EXPECT_EQ(info.maxLod, 8.0f);
    EXPECT_EQ(info.mipLodBias, -1.0f);
    EXPECT_TRUE(log.messages().empty());

    // Mag filter 3, mip filter 2, address mode 5, comparison 9 and border color 6 lie outside
    // their ranges. Each is replaced by a default and the rest of the description is still used.
    desc = {2, 3, 2, 5, 0, 0, 9, 6, 16, 0, 0, 0};
    info = samplerCreateInfo(desc);
    EXPECT_EQ(info.minFilter, VK_FILTER_CUBIC_IMG);
    EXPECT_EQ(info.magFilter, VK_FILTER_NEAREST);
    EXPECT_EQ(info.mipmapMode, VK_SAMPLER_MIPMAP_MODE_NEAREST);
    EXPECT_EQ(info.addressModeU, VK_SAMPLER_ADDRESS_MODE_REPEAT);
    // A comparison mode out of range still counts as not 0, so comparing stays enabled, with
    // ALWAYS as its operation.
    EXPECT_EQ(info.compareEnable, VK_TRUE);
    EXPECT_EQ(info.compareOp, VK_COMPARE_OP_ALWAYS);
    EXPECT_EQ(info.borderColor, VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK);
    EXPECT_EQ(info.anisotropyEnable, VK_TRUE);
    EXPECT_EQ(info.maxAnisotropy, 16.0f);
    const std::vector<std::string> expected{"invalid texture filter (3)", "invalid mip filter (2)",
                                            "invalid mip texture address mode (5)", "invalid comparison mode (9)",
                                            "invalid border color (6)"};
    // The complete list is compared, so this also fixes the order of the messages and rules out
    // further ones.
    EXPECT_EQ(log.messages(), expected);
    // Modes 1 to 8 stand one above Vulkan's operations, as 0 is taken by no comparison: 1 gives
    // NEVER, which is 0 in Vulkan, and 8 gives ALWAYS, which is 7.
    desc.compare = 1;
    EXPECT_EQ(samplerCreateInfo(desc).compareOp, VK_COMPARE_OP_NEVER);
    desc.compare = 8;
    EXPECT_EQ(samplerCreateInfo(desc).compareOp, VK_COMPARE_OP_ALWAYS);
}

TEST_F(ResourceStates, MipCountsAndInitialDataSizesFollowTheDescription) {
    const IQVRPixelFormatHelpers& formats = *backendServices().pixelFormats;
    const uint32_t rgba8 = formats.formatFromName("R8G8B8A8_UNORM");
    const uint32_t bc1 = formats.formatFromName("DXBC1_RGBA_UNORM");
    QVRTextureDesc desc{QVRTextureDimension_2D, 256, 256, 1, 1, 20, 0, 1, rgba8, 0x1, nullptr};
    // 20 mips are asked for, but 256 halves eight times down to 1, so the full chain has 9 and the
    // request is cut to that.
    EXPECT_EQ(textureMipCount(desc), 9u);
    desc.mipCount = 0;
    // A count of 0 means a single mip, not the full chain.
    EXPECT_EQ(textureMipCount(desc), 1u);
    desc.width = 300; // 1 + floor(log2(300))
    desc.mipCount = 99;
    EXPECT_EQ(textureMipCount(desc), 9u);

    desc = {QVRTextureDimension_2D, 4, 2, 1, 1, 3, 0, 1, rgba8, 0x1, nullptr};
    // The mips are 4 x 2, 2 x 1 and 1 x 1 texels, 8 + 2 + 1 = 11 at 4 bytes each, which is 44. A
    // side that would halve to 0 stays at 1.
    EXPECT_EQ(expectedTextureDataSize(desc, 3), (8u + 2 + 1) * 4);
    desc.dimension = QVRTextureDimension_Cube; // six faces per layer
    EXPECT_EQ(expectedTextureDataSize(desc, 3), (8u + 2 + 1) * 4 * 6);
    desc.layers = 2;
    // One mip of 32 bytes for 2 layers of 6 faces gives 384. The second argument sets how many
    // mips are counted, whatever the description says.
    EXPECT_EQ(expectedTextureDataSize(desc, 1), 8u * 4 * 12);
    // Blocks of 4 x 4 texels, 8 bytes: a 10 x 6 mip is 3 x 2 blocks; 5 x 3
    // and 2 x 1 are 2 x 1 and 1 x 1.
    desc = {QVRTextureDimension_2D, 10, 6, 1, 1, 3, 0, 1, bc1, 0x1, nullptr};
    EXPECT_EQ(expectedTextureDataSize(desc, 3), (6u + 2 + 1) * 8);
    desc.format = 0;
    // Without a known format there is no block size to count with, and the size is 0.
    EXPECT_EQ(expectedTextureDataSize(desc, 3), 0u);
    // Sizes beyond 64 bits are 0: the data is refused, never wrapped.
    desc = {2, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 1, 0, 1, rgba8, 0x1, nullptr};
    EXPECT_EQ(expectedTextureDataSize(desc, 1), 0u);
}

// The arrays are copied, since the pointers handed to a Vulkan command need to be valid only
// during the call.
struct VertexBind {
    uint32_t first;
    std::vector<VkBuffer> buffers;
    std::vector<VkDeviceSize> offsets;
};
std::vector<VertexBind> vertexBinds;
uint32_t indexBinds = 0;

VKAPI_ATTR void VKAPI_CALL recordVertexBind(VkCommandBuffer, uint32_t first, uint32_t count, const VkBuffer* buffers,
                                            const VkDeviceSize* offsets) {
    vertexBinds.push_back({first, {buffers, buffers + count}, {offsets, offsets + count}});
}
VKAPI_ATTR void VKAPI_CALL recordIndexBind(VkCommandBuffer, VkBuffer, VkDeviceSize, VkIndexType) { ++indexBinds; }

// The value only has to be recognizable. The recording functions store or ignore handles and never
// follow them.
VkBuffer fakeBuffer(uintptr_t value) { return reinterpret_cast<VkBuffer>(value); }

// Volk's command pointers are globals, so the fixture saves the two it replaces and puts them back
// afterwards; otherwise later tests would call the recorders.
class InputAssemblyBinding : public ResourceStates {
protected:
    void SetUp() override {
        ResourceStates::SetUp();
        savedVertex = vkCmdBindVertexBuffers;
        savedIndex = vkCmdBindIndexBuffer;
        vkCmdBindVertexBuffers = recordVertexBind;
        vkCmdBindIndexBuffer = recordIndexBind;
        // The records are globals too and would carry over from the previous test.
        vertexBinds.clear();
        indexBinds = 0;
        for (uint32_t i = 0; i < 3; ++i) {
            // Handles 20, 21 and 22 resolve to the fake buffers 0xB0, 0xB1 and 0xB2. The payloads
            // point into the fixture's own array, which lives as long as the test.
            buffers[i].buffer = fakeBuffer(0xB0 + i);
            payloads[20 + i] = {QVRLayeredResourceType_Buffer, &buffers[i]};
        }
    }
    void TearDown() override {
        vkCmdBindVertexBuffers = savedVertex;
        vkCmdBindIndexBuffer = savedIndex;
        ResourceStates::TearDown();
    }
    // The payload keeps the address of the assembly, so the caller's object must outlive the binds
    // that use the handle.
    void addAssembly(QVRResourceHandle handle, QVRVulkanInputAssembly& assembly) {
        payloads[handle] = {QVRLayeredResourceType_InputAssembly, &assembly};
    }

    QVRVulkanBuffer buffers[3]{};
    PFN_vkCmdBindVertexBuffers savedVertex = nullptr;
    PFN_vkCmdBindIndexBuffer savedIndex = nullptr;
};

// Slots without a buffer are never bound to null: the device has no
// nullDescriptor feature.
TEST_F(InputAssemblyBinding, OnlyChangedSlotsWithBuffersAreBound) {
    QVRVulkanInputAssembly first{};
    first.indexType = VK_INDEX_TYPE_UINT16;
    first.indexBuffer = 22;
    first.vertexBufferCount = 4;
    first.vertexBuffers[0] = 20;
    first.vertexBuffers[2] = 21; // slots 1 and 3: none
    first.vertexOffsets[2] = 64;
    addAssembly(30, first);
    QVRVulkanInputAssembly second{};
    second.vertexBufferCount = 1;
    second.vertexBuffers[0] = 20;
    addAssembly(31, second);

    bindInputAssembly(context, fakeCommandBuffer, 30);
    // One Vulkan call binds a run of consecutive slots. The empty slot 1 splits the run, so slots
    // 0 and 2 need a call each, and the empty slot 3 gets none.
    ASSERT_EQ(vertexBinds.size(), 2u);
    EXPECT_EQ(vertexBinds[0].first, 0u);
    EXPECT_EQ(vertexBinds[0].buffers, std::vector<VkBuffer>{fakeBuffer(0xB0)});
    EXPECT_EQ(vertexBinds[1].first, 2u);
    EXPECT_EQ(vertexBinds[1].buffers, std::vector<VkBuffer>{fakeBuffer(0xB1)});
    EXPECT_EQ(vertexBinds[1].offsets, std::vector<VkDeviceSize>{64});
    EXPECT_EQ(indexBinds, 1u);

    bindInputAssembly(context, fakeCommandBuffer, 30); // the same: nothing
    EXPECT_EQ(vertexBinds.size(), 2u);
    bindInputAssembly(context, fakeCommandBuffer, 31); // slot 2 cleared, slot 0 unchanged
    EXPECT_EQ(indexBinds, 1u);                         // no index buffer: left as it was
    // There is one more call and it carries the buffer of slot 0; the cleared slot 2 gets no call.
    ASSERT_EQ(vertexBinds.size(), 3u);
    EXPECT_EQ(vertexBinds[2].buffers, std::vector<VkBuffer>{fakeBuffer(0xB0)});
    for (const VertexBind& bind : vertexBinds)
        for (VkBuffer buffer : bind.buffers)
            EXPECT_NE(buffer, VK_NULL_HANDLE);

    bindInputAssembly(context, fakeCommandBuffer, 0); // forgets everything, binds nothing
    EXPECT_EQ(vertexBinds.size(), 3u);
    // Assembly 31 was the last one bound, so without the reset by handle 0 this call would be
    // skipped like the repeated bind of 30 above.
    bindInputAssembly(context, fakeCommandBuffer, 31);
    EXPECT_EQ(vertexBinds.size(), 4u);
}

TEST_F(InputAssemblyBinding, ABufferThatDoesNotResolveForgetsTheBindings) {
    test::LogCapture log;
    QVRVulkanInputAssembly broken{};
    broken.vertexBufferCount = 2;
    // Slot 0 resolves and slot 1 does not, as 99 has no payload. The valid buffer is not bound
    // either, so a failed assembly leaves no partial binding.
    broken.vertexBuffers[0] = 20;
    broken.vertexBuffers[1] = 99;
    addAssembly(32, broken);
    bindInputAssembly(context, fakeCommandBuffer, 32);
    EXPECT_TRUE(vertexBinds.empty());
    // With the handle back at 0 a later bind cannot be taken for a repetition of this one and
    // skipped.
    EXPECT_EQ(context.inputAssembly.handle, 0u);
    const std::vector<std::string> logged = log.messages();
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "Access to an invalid Buffer handle"), 1);
}

} // namespace
} // namespace korvalith::render::vulkan
