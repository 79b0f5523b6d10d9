// Defragmentation and device loss during an execution, on lavapipe through
// the renderer: a request logs its statistics lines once, the swap path
// re-creates moved resources on their new memory with their contents, and
// a submission that loses the device still destroys what it released.
#include "render/vulkan/devices/defragmentation.h"
#include "render/vulkan/resources/creation_extensions.h"
#include "render/vulkan/resources/resource_payloads.h"
#include "vulkan/commands/lavapipe_commands.h"

#include <gtest/gtest.h>

#include <mutex>
#include <numeric>
#include <vector>

namespace korvalith::render::vulkan::test {
namespace {

TEST(DefragmentationFlags, FollowTheRequestedMode) {
    const std::pair<uint32_t, uint32_t> rows[] = {{0, 0},
                                                  {1, QVRVulkanDefragmentationFlag_Fast},
                                                  {2, QVRVulkanDefragmentationFlag_Balanced},
                                                  {3, QVRVulkanDefragmentationFlag_Full},
                                                  {4, QVRVulkanDefragmentationFlag_Balanced},
                                                  {0xFFFFFFFF, QVRVulkanDefragmentationFlag_Balanced}};
    for (const auto& [mode, flags] : rows)
        EXPECT_EQ(defragmentationFlags(mode), flags) << mode;
}

class LavapipeDefragmentation : public LavapipeCommands {
protected:
    void TearDown() override {
        defragmentationPlanner() = {};
        LavapipeCommands::TearDown();
    }

    void request(uint32_t mode) {
        auto* defragmentation = static_cast<QVRVulkanDefragmentationInterface*>(
            device->queryDeviceInterface(device->userData, QVR_VULKAN_DEFRAGMENTATION_ID));
        ASSERT_NE(defragmentation, nullptr);
        defragmentation->requestDefragmentation(defragmentation->userData, uint64_t{16} << 32 | mode, 1 << 24);
    }

    // The statistics lines in the order logged.
    std::vector<std::string> statisticsLines() const {
        std::lock_guard lock(logMutex);
        std::vector<std::string> lines;
        for (const Logged& line : logged)
            if (line.message.rfind("Defragmentation stats:", 0) == 0 || line.message.rfind("    ", 0) == 0)
                lines.push_back(line.message);
        return lines;
    }

    template <typename Payload>
    Payload& payload(QVRResourceHandle handle, QVRLayeredResourceType type) {
        return *static_cast<Payload*>(backendServices().resourceTable->getResourcePayload(handle, type, 0));
    }

    QVRVulkanDeviceState& state() { return stateOf(device); }
};

// The allocator places every allocation for good: a request makes no move
// and logs the five lines with zeros, once; mode 0 logs nothing.
TEST_F(LavapipeDefragmentation, ARequestLogsTheStatisticsLinesOnceAndMovesNothing) {
    request(0);
    submit(nullptr, newList());
    EXPECT_TRUE(statisticsLines().empty());
    request(2);
    submit(nullptr, newList());
    submit(nullptr, newList());
    const std::vector<std::string> expected = {"Defragmentation stats:", "    bytesMoved: 0", "    bytesFreed: 0",
                                               "    allocationsMoved: 0", "    deviceMemoryBlocksFreed: 0"};
    EXPECT_EQ(statisticsLines(), expected);
}

// Moves planned by hand over allocations of the device's allocator: the
// buffer and texture are made again on their destinations, keep their
// contents, and take the destinations as their allocations; a move whose
// source names no resource is ignored and not counted.
struct PlannedMoves {
    std::vector<QVRVulkanDefragmentationMove> moves;
    uint32_t passes = 0;
    static uint32_t nextPass(void* userData, QVRVulkanDeviceState&, uint32_t flags,
                             QVRVulkanDefragmentationMove* out, uint32_t capacity) {
        auto& self = *static_cast<PlannedMoves*>(userData);
        EXPECT_EQ(flags, QVRVulkanDefragmentationFlag_Full);
        const uint32_t count = std::min<uint32_t>(capacity, static_cast<uint32_t>(self.moves.size()));
        if (self.passes++ > 0) {
            std::copy_n(out, count, self.moves.begin()); // the first pass's moves, as performed
            return 0;
        }
        std::copy_n(self.moves.begin(), count, out);
        return count;
    }
};

TEST_F(LavapipeDefragmentation, MovedResourcesAreMadeAgainOnTheirNewMemoryWithTheirContents) {
    std::vector<uint8_t> bufferBytes(1000);
    std::iota(bufferBytes.begin(), bufferBytes.end(), uint8_t{7});
    std::vector<uint8_t> texels(8 * 8 * 4);
    std::iota(texels.begin(), texels.end(), uint8_t{50});
    const QVRInitialDataExtension bufferData{{CreateExtension_InitialData, nullptr}, bufferBytes.data(),
                                             bufferBytes.size(), QVRResourceState_CopyDest};
    const QVRInitialDataExtension textureData{{CreateExtension_InitialData, nullptr}, texels.data(), texels.size(),
                                              stateCopySource};
    QVRResourceContext* context = newContext();
    const QVRBufferDesc bufferDesc{{0x8}, bufferBytes.size(), &bufferData.header};
    QVRResourceHandle buffer = 0;
    context->createBuffer(context->userData, &bufferDesc, &buffer);
    buffers.push_back(buffer);
    const QVRTextureDesc textureDesc{QVRTextureDimension_2D, 8, 8, 1, 1, 1, 0, 1, format("R8G8B8A8_UNORM"),
                                     usageSampledTarget, &textureData.header};
    QVRResourceHandle texture = 0;
    context->createTexture(context->userData, &textureDesc, &texture);
    textures.push_back(texture);
    submit(context);

    auto& bufferPayload = payload<QVRVulkanBuffer>(buffer, QVRLayeredResourceType_Buffer);
    auto& texturePayload = payload<QVRVulkanTexture>(texture, QVRLayeredResourceType_Texture);
    const VkBuffer oldBuffer = bufferPayload.buffer;
    const VkImage oldImage = texturePayload.image;
    VkMemoryRequirements bufferNeeds;
    VkMemoryRequirements imageNeeds;
    vkGetBufferMemoryRequirements(state().device, oldBuffer, &bufferNeeds);
    vkGetImageMemoryRequirements(state().device, oldImage, &imageNeeds);
    VmaAllocationCreateInfo gpu{};
    gpu.usage = VMA_MEMORY_USAGE_GPU_ONLY;
    VmaAllocation bufferDestination = nullptr;
    VmaAllocation imageDestination = nullptr;
    VmaAllocation stray = nullptr; // no resource: its move is ignored
    VmaAllocation strayDestination = nullptr;
    ASSERT_EQ(vmaAllocateMemory(state().allocator, &bufferNeeds, &gpu, &bufferDestination, nullptr), VK_SUCCESS);
    ASSERT_EQ(vmaAllocateMemory(state().allocator, &imageNeeds, &gpu, &imageDestination, nullptr), VK_SUCCESS);
    ASSERT_EQ(vmaAllocateMemory(state().allocator, &bufferNeeds, &gpu, &stray, nullptr), VK_SUCCESS);
    ASSERT_EQ(vmaAllocateMemory(state().allocator, &bufferNeeds, &gpu, &strayDestination, nullptr), VK_SUCCESS);
    VmaAllocationInfo bufferSource{};
    VmaAllocationInfo imageSource{};
    vmaGetAllocationInfo(state().allocator, bufferPayload.allocation, &bufferSource);
    vmaGetAllocationInfo(state().allocator, texturePayload.allocation, &imageSource);

    PlannedMoves planned;
    planned.moves = {{QVRVulkanDefragmentationMove_Copy, bufferPayload.allocation, bufferDestination},
                     {QVRVulkanDefragmentationMove_Copy, stray, strayDestination},
                     {QVRVulkanDefragmentationMove_Copy, texturePayload.allocation, imageDestination}};
    defragmentationPlanner() = {PlannedMoves::nextPass, &planned};
    request(3);
    QVRCommandList* list = newList();
    ReadBack bufferRead;
    ReadBack textureRead;
    readBuffer(list, buffer, 0, bufferBytes.size(), bufferRead);
    readTexture(list, texture, 8, 8, stateCopySource, stateCopySource, textureRead);
    submit(nullptr, list);

    EXPECT_EQ(planned.passes, 2u);
    EXPECT_EQ(planned.moves[1].operation, uint32_t{QVRVulkanDefragmentationMove_Ignore});
    EXPECT_NE(bufferPayload.buffer, oldBuffer);
    EXPECT_NE(texturePayload.image, oldImage);
    EXPECT_EQ(bufferPayload.allocation, bufferDestination);
    EXPECT_EQ(texturePayload.allocation, imageDestination);
    EXPECT_EQ(bufferRead.bytes, bufferBytes);
    EXPECT_EQ(textureRead.bytes, texels);
    const std::vector<std::string> expected = {
        "Defragmentation stats:", "    bytesMoved: " + std::to_string(bufferSource.size + imageSource.size),
        "    bytesFreed: 0", "    allocationsMoved: 2", "    deviceMemoryBlocksFreed: 0"};
    EXPECT_EQ(statisticsLines(), expected);
    vmaFreeMemory(state().allocator, stray);
    vmaFreeMemory(state().allocator, strayDestination);
}

// Lavapipe does not lose devices: its submit is replaced by one that
// reports the loss, and its buffer destruction is watched.
std::mutex destroyedMutex;
std::vector<VkBuffer> destroyedBuffers;
PFN_vkDestroyBuffer realDestroyBuffer = nullptr;
PFN_vkQueueSubmit realQueueSubmit = nullptr;

VKAPI_ATTR void VKAPI_CALL watchedDestroyBuffer(VkDevice device, VkBuffer buffer, const VkAllocationCallbacks* a) {
    {
        std::lock_guard lock(destroyedMutex);
        destroyedBuffers.push_back(buffer);
    }
    realDestroyBuffer(device, buffer, a);
}

VKAPI_ATTR VkResult VKAPI_CALL losingSubmit(VkQueue, uint32_t, const VkSubmitInfo*, VkFence) {
    return VK_ERROR_DEVICE_LOST;
}

class LavapipeDeviceLoss : public LavapipeDefragmentation {
protected:
    void TearDown() override {
        if (realQueueSubmit)
            vkQueueSubmit = realQueueSubmit;
        if (realDestroyBuffer)
            vkDestroyBuffer = realDestroyBuffer;
        LavapipeDefragmentation::TearDown();
    }
};

// The submission that finds the device lost still runs its releases: the
// buffer it destroys is destroyed once the slot is recycled, and the
// device executes nothing afterwards.
TEST_F(LavapipeDeviceLoss, ASubmissionThatLosesTheDeviceStillDestroysWhatItReleased) {
    QVRResourceContext* context = newContext();
    const QVRBufferDesc desc{{0x8}, 256, nullptr};
    QVRResourceHandle buffer = 0;
    context->createBuffer(context->userData, &desc, &buffer);
    submit(context);
    const VkBuffer made = payload<QVRVulkanBuffer>(buffer, QVRLayeredResourceType_Buffer).buffer;
    ASSERT_NE(made, VK_NULL_HANDLE);

    realQueueSubmit = vkQueueSubmit;
    realDestroyBuffer = vkDestroyBuffer;
    vkQueueSubmit = losingSubmit;
    vkDestroyBuffer = watchedDestroyBuffer;
    {
        std::lock_guard lock(destroyedMutex);
        destroyedBuffers.clear();
    }
    context = newContext();
    context->destroyBuffer(context->userData, buffer);
    QVRCommandList* list = newList();
    record<QVRBarrierPayload>(list, &QVRCommandList::barrier) = {QVRResourceState_CopyDest,
                                                                 QVRResourceState_CopySource, {}};
    submit(context, list);
    EXPECT_EQ(state().deviceLost, 1u);
    for (uint32_t kind = 0; kind < queueKindCount; ++kind)
        for (uint32_t i = 0; i < state().queueKinds[kind].count; ++i)
            EXPECT_EQ(state().queueKinds[kind].queues[i].openCommandBuffer, VK_NULL_HANDLE);
    submit(nullptr, newList()); // recycles the slot at the latest
    std::lock_guard lock(destroyedMutex);
    EXPECT_EQ(std::count(destroyedBuffers.begin(), destroyedBuffers.end(), made), 1);
}

} // namespace
} // namespace korvalith::render::vulkan::test
