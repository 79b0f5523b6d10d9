// Defragmentation and device loss during an execution, on lavapipe through
// the renderer: a request logs its statistics lines once, the swap path
// re-creates moved resources on their new memory with their contents, and
// a submission that loses the device still destroys what it released.
#include "render/vulkan/devices/defragmentation.h"
#include "render/vulkan/resources/creation_extensions.h"
#include "render/vulkan/resources/resource_payloads.h"
#include "vulkan/commands/lavapipe_commands.h"

#include <gtest/gtest.h>

#include <map>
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

    void request(uint32_t mode, uint64_t maxBytesPerPass = 1 << 24) {
        auto* defragmentation = static_cast<QVRVulkanDefragmentationInterface*>(
            device->queryDeviceInterface(device->userData, QVR_VULKAN_DEFRAGMENTATION_ID));
        ASSERT_NE(defragmentation, nullptr);
        defragmentation->requestDefragmentation(defragmentation->userData, uint64_t{16} << 32 | mode, maxBytesPerPass);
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

// With nothing to empty, a request makes no move and logs the five lines
// with zeros, once; mode 0 logs nothing.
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

// Fragmented memory on lavapipe, whose one heap has blocks of 256 MiB.
// Buffers: fillers of 32 MiB (no contents) fill the blocks in order, so
// every block but the last keeps less than 32 MiB free; a 33 MiB buffer
// with contents then goes to the last, whose fillers go, and two fillers
// of a full block go to make room there. Textures: a small texture with
// contents, then fillers of 64 MiB that spill over into a second block;
// those beside the small texture go. A full defragmentation moves both
// lone resources into the fuller blocks, keeps their bytes, logs what
// moved, and the emptied blocks are released once the moved sources are
// freed with their slot. Blocks holding mapped staging memory stay.
TEST_F(LavapipeDefragmentation, APassEmptiesSparseBlocksIntoFullerOnesAndMovedResourcesKeepTheirBytes) {
    // The small texture first: the staging memory of its contents is
    // mapped for good and must not share the lone buffer's block.
    std::vector<uint8_t> texels(8 * 8 * 4);
    std::iota(texels.begin(), texels.end(), uint8_t{90});
    const QVRInitialDataExtension textureData{{CreateExtension_InitialData, nullptr}, texels.data(), texels.size(),
                                              stateCopySource};
    QVRResourceContext* context = newContext();
    const QVRTextureDesc textureDesc{QVRTextureDimension_2D, 8, 8, 1, 1, 1, 0, 1, format("R8G8B8A8_UNORM"),
                                     usageSampledTarget, &textureData.header};
    QVRResourceHandle image = 0;
    context->createTexture(context->userData, &textureDesc, &image);
    textures.push_back(image);
    submit(context);

    context = newContext();
    std::vector<QVRResourceHandle> bufferFillers, textureFillers;
    for (uint32_t i = 0; i < 16; ++i)
        bufferFillers.push_back(createBuffer(context, 32ull << 20));
    submit(context);

    // The lone buffer's bytes come through a staging allocation of the
    // context, which goes with the slot.
    std::vector<uint8_t> bufferBytes(1000);
    std::iota(bufferBytes.begin(), bufferBytes.end(), uint8_t{3});
    context = newContext();
    const QVRResourceHandle lone = createBuffer(context, 33ull << 20);
    submit(context);
    context = newContext();
    const QVRBufferUpdate update{lone, 0, bufferBytes.size(), QVRResourceState_CopyDest, QVRResourceState_CopyDest};
    auto* staged = static_cast<uint8_t*>(context->updateBufferStaged(context->userData, &update));
    ASSERT_NE(staged, nullptr);
    std::copy(bufferBytes.begin(), bufferBytes.end(), staged);
    for (uint32_t i = 0; i < 4; ++i)
        textureFillers.push_back(createTexture(context, format("R8G8B8A8_UNORM"), 4096, 4096));
    submit(context);

    auto& bufferPayload = payload<QVRVulkanBuffer>(lone, QVRLayeredResourceType_Buffer);
    auto& texturePayload = payload<QVRVulkanTexture>(image, QVRLayeredResourceType_Texture);
    auto memoryOf = [&](VmaAllocation allocation) {
        VmaAllocationInfo info{};
        vmaGetAllocationInfo(state().allocator, allocation, &info);
        return info.deviceMemory;
    };
    auto allocationOf = [&](QVRResourceHandle handle, bool isBuffer) -> VmaAllocation& {
        return isBuffer ? payload<QVRVulkanBuffer>(handle, QVRLayeredResourceType_Buffer).allocation
                        : payload<QVRVulkanTexture>(handle, QVRLayeredResourceType_Texture).allocation;
    };
    const VkDeviceMemory bufferBlock = memoryOf(bufferPayload.allocation);
    const VkDeviceMemory textureBlock = memoryOf(texturePayload.allocation);
    // The buffer fillers by block; the fullest block other than the lone
    // buffer's gives two of them up.
    std::map<VkDeviceMemory, std::vector<QVRResourceHandle>> fillersByBlock;
    for (QVRResourceHandle handle : bufferFillers)
        fillersByBlock[memoryOf(allocationOf(handle, true))].push_back(handle);
    std::vector<QVRResourceHandle> leaving;
    const std::vector<QVRResourceHandle>* fullest = nullptr;
    for (const auto& [memory, handles] : fillersByBlock) {
        if (memory == bufferBlock)
            leaving.insert(leaving.end(), handles.begin(), handles.end());
        else if (!fullest || handles.size() > fullest->size())
            fullest = &handles;
    }
    ASSERT_NE(fullest, nullptr);
    ASSERT_GE(fullest->size(), 4u);
    leaving.insert(leaving.end(), fullest->begin(), fullest->begin() + 2);
    context = newContext();
    std::vector<std::pair<VmaAllocation*, VmaAllocation>> stayingFillers; // (payload's field, its value)
    for (QVRResourceHandle handle : bufferFillers) {
        if (std::find(leaving.begin(), leaving.end(), handle) == leaving.end()) {
            stayingFillers.emplace_back(&allocationOf(handle, true), allocationOf(handle, true));
            continue;
        }
        context->destroyBuffer(context->userData, handle);
        std::erase(buffers, handle);
    }
    uint32_t texturesLeaving = 0;
    for (QVRResourceHandle handle : textureFillers) {
        if (memoryOf(allocationOf(handle, false)) != textureBlock) {
            stayingFillers.emplace_back(&allocationOf(handle, false), allocationOf(handle, false));
            continue;
        }
        ++texturesLeaving;
        context->destroyTexture(context->userData, handle);
        std::erase(textures, handle);
    }
    ASSERT_GT(texturesLeaving, 0u);
    ASSERT_LT(texturesLeaving, 4u) << "no texture filler spilled into a second block";
    submit(context);
    for (uint32_t i = 0; i < 2; ++i)
        submit(nullptr, newList()); // the destroyed fillers' memory and the staging ranges are freed

    VmaAllocationInfo bufferSource{};
    VmaAllocationInfo textureSource{};
    vmaGetAllocationInfo(state().allocator, bufferPayload.allocation, &bufferSource);
    vmaGetAllocationInfo(state().allocator, texturePayload.allocation, &textureSource);
    VmaTotalStatistics before{};
    vmaCalculateStatistics(state().allocator, &before);

    request(3, 64ull << 20); // the lone buffer fits in a pass
    QVRCommandList* list = newList();
    ReadBack bufferRead;
    ReadBack textureRead;
    readBuffer(list, lone, 0, bufferBytes.size(), bufferRead);
    readTexture(list, image, 8, 8, stateCopySource, stateCopySource, textureRead);
    submit(nullptr, list);

    EXPECT_NE(memoryOf(bufferPayload.allocation), bufferBlock);
    EXPECT_NE(memoryOf(texturePayload.allocation), textureBlock);
    EXPECT_EQ(bufferRead.bytes, bufferBytes);
    EXPECT_EQ(textureRead.bytes, texels);
    for (const auto& [field, allocation] : stayingFillers) // already in the fuller blocks
        EXPECT_EQ(*field, allocation);

    for (uint32_t i = 0; i < 2; ++i)
        submit(nullptr, newList()); // the moved sources are freed with their slot
    VmaTotalStatistics after{};
    vmaCalculateStatistics(state().allocator, &after);
    const uint32_t blocksFreed = before.total.statistics.blockCount - after.total.statistics.blockCount;
    const uint64_t bytesFreed = before.total.statistics.blockBytes - after.total.statistics.blockBytes;
    EXPECT_EQ(blocksFreed, 2u); // one of each class
    const std::vector<std::string> expected = {
        "Defragmentation stats:", "    bytesMoved: " + std::to_string(bufferSource.size + textureSource.size),
        "    bytesFreed: " + std::to_string(bytesFreed), "    allocationsMoved: 2",
        "    deviceMemoryBlocksFreed: " + std::to_string(blocksFreed)};
    EXPECT_EQ(statisticsLines(), expected);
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
