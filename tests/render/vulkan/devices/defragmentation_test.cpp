// Defragmentation and device loss during an execution, on lavapipe through
// the renderer: a request logs its statistics lines once, the swap path
// re-creates moved resources on their new memory with their contents, and
// a submission that loses the device still destroys what it released.
#include "render/vulkan/devices/defragmentation.h"
#include "render/vulkan/resources/creation_extensions.h"
#include "render/vulkan/resources/resource_payloads.h"
#include "vulkan/commands/lavapipe_commands.h"
#include "vulkan/commands/refused_submissions.h"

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

    // A 1000-byte buffer and an 8 x 8 RGBA8 texture made with contents
    // (counting up from the two first bytes), their uploads submitted.
    struct Movable {
        std::vector<uint8_t> bufferBytes = std::vector<uint8_t>(1000);
        std::vector<uint8_t> texels = std::vector<uint8_t>(8 * 8 * 4);
        QVRResourceHandle buffer = 0;
        QVRResourceHandle texture = 0;
    };
    Movable createMovable(uint8_t firstByte, uint8_t firstTexel) {
        Movable made;
        std::iota(made.bufferBytes.begin(), made.bufferBytes.end(), firstByte);
        std::iota(made.texels.begin(), made.texels.end(), firstTexel);
        const QVRInitialDataExtension bufferData{{CreateExtension_InitialData, nullptr}, made.bufferBytes.data(),
                                                 made.bufferBytes.size(), QVRResourceState_CopyDest};
        const QVRInitialDataExtension textureData{{CreateExtension_InitialData, nullptr}, made.texels.data(),
                                                  made.texels.size(), stateCopySource};
        QVRResourceContext* context = newContext();
        const QVRBufferDesc bufferDesc{{0x8}, made.bufferBytes.size(), &bufferData.header};
        context->createBuffer(context->userData, &bufferDesc, &made.buffer);
        buffers.push_back(made.buffer);
        const QVRTextureDesc textureDesc{QVRTextureDimension_2D, 8, 8, 1, 1, 1, 0, 1, format("R8G8B8A8_UNORM"),
                                         usageSampledTarget, &textureData.header};
        context->createTexture(context->userData, &textureDesc, &made.texture);
        textures.push_back(made.texture);
        submit(context);
        return made;
    }

    // Device memory that a planned move of an object with these needs can
    // take; null (and a failure) when the allocator has none.
    VmaAllocation destinationFor(const VkMemoryRequirements& needs) {
        VmaAllocationCreateInfo gpu{};
        gpu.usage = VMA_MEMORY_USAGE_GPU_ONLY;
        VmaAllocation destination = nullptr;
        EXPECT_EQ(vmaAllocateMemory(state().allocator, &needs, &gpu, &destination, nullptr), VK_SUCCESS);
        return destination;
    }
    VkMemoryRequirements needsOf(VkBuffer buffer) {
        VkMemoryRequirements needs;
        vkGetBufferMemoryRequirements(state().device, buffer, &needs);
        return needs;
    }
    VkMemoryRequirements needsOf(VkImage image) {
        VkMemoryRequirements needs;
        vkGetImageMemoryRequirements(state().device, image, &needs);
        return needs;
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
    const Movable made = createMovable(7, 50);
    const std::vector<uint8_t>& bufferBytes = made.bufferBytes;
    const std::vector<uint8_t>& texels = made.texels;
    const QVRResourceHandle buffer = made.buffer, texture = made.texture;
    auto& bufferPayload = payload<QVRVulkanBuffer>(buffer, QVRLayeredResourceType_Buffer);
    auto& texturePayload = payload<QVRVulkanTexture>(texture, QVRLayeredResourceType_Texture);
    const VkBuffer oldBuffer = bufferPayload.buffer;
    const VkImage oldImage = texturePayload.image;
    const VmaAllocation bufferDestination = destinationFor(needsOf(oldBuffer));
    const VmaAllocation imageDestination = destinationFor(needsOf(oldImage));
    const VmaAllocation stray = destinationFor(needsOf(oldBuffer)); // no resource: its move is ignored
    const VmaAllocation strayDestination = destinationFor(needsOf(oldBuffer));
    ASSERT_FALSE(HasFailure());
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

// The queue refuses the submission of the copies: nothing moves. The
// buffer and the texture keep their objects, memory and contents; each
// source still names its resource and no destination does, so the moves
// count as not made; the statistics count nothing, and an error line says
// the defragmentation stopped. A later request, whose copies go, moves
// both with their contents.
TEST_F(LavapipeDefragmentation, WhenTheQueueRefusesTheCopiesNothingMovesAndTheStatisticsCountNothing) {
    const Movable made = createMovable(11, 70);
    const std::vector<uint8_t>& bufferBytes = made.bufferBytes;
    const std::vector<uint8_t>& texels = made.texels;
    const QVRResourceHandle buffer = made.buffer, texture = made.texture;
    auto& bufferPayload = payload<QVRVulkanBuffer>(buffer, QVRLayeredResourceType_Buffer);
    auto& texturePayload = payload<QVRVulkanTexture>(texture, QVRLayeredResourceType_Texture);
    const VkBuffer oldBuffer = bufferPayload.buffer;
    const VkImage oldImage = texturePayload.image;
    const VmaAllocation bufferSource = bufferPayload.allocation;
    const VmaAllocation imageSource = texturePayload.allocation;
    const uint32_t imageLayout = texturePayload.layout;
    const VmaAllocation destinations[2] = {destinationFor(needsOf(oldBuffer)), destinationFor(needsOf(oldImage))};
    ASSERT_FALSE(HasFailure());
    auto ownerOf = [&](VmaAllocation allocation) {
        VmaAllocationInfo info{};
        vmaGetAllocationInfo(state().allocator, allocation, &info);
        return info.pUserData;
    };
    void* const textureOwner = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(&texturePayload) | 1);

    PlannedMoves planned;
    planned.moves = {{QVRVulkanDefragmentationMove_Copy, bufferSource, destinations[0]},
                     {QVRVulkanDefragmentationMove_Copy, imageSource, destinations[1]}};
    defragmentationPlanner() = {PlannedMoves::nextPass, &planned};
    request(3);
    QVRCommandList* list = newList();
    ReadBack bufferRead;
    ReadBack textureRead;
    readBuffer(list, buffer, 0, bufferBytes.size(), bufferRead);
    readTexture(list, texture, 8, 8, stateCopySource, stateCopySource, textureRead);
    {
        const RefusedSubmissions refusing({1}); // the copies' submission comes first
        submit(nullptr, list);
        EXPECT_EQ(refusing.refusals(), 1u);
    }

    EXPECT_EQ(planned.passes, 1u); // none after the refusal
    EXPECT_EQ(bufferPayload.buffer, oldBuffer);
    EXPECT_EQ(bufferPayload.allocation, bufferSource);
    EXPECT_EQ(texturePayload.image, oldImage);
    EXPECT_EQ(texturePayload.allocation, imageSource);
    EXPECT_EQ(texturePayload.layout, imageLayout);
    EXPECT_EQ(ownerOf(bufferSource), &bufferPayload);
    EXPECT_EQ(ownerOf(imageSource), textureOwner);
    EXPECT_EQ(ownerOf(destinations[0]), nullptr);
    EXPECT_EQ(ownerOf(destinations[1]), nullptr);
    EXPECT_EQ(bufferRead.bytes, bufferBytes);
    EXPECT_EQ(textureRead.bytes, texels);
    const std::vector<std::string> nothingMoved = {"Defragmentation stats:", "    bytesMoved: 0", "    bytesFreed: 0",
                                                   "    allocationsMoved: 0", "    deviceMemoryBlocksFreed: 0"};
    EXPECT_EQ(statisticsLines(), nothingMoved);
    EXPECT_EQ(countLogged("Defragmentation stopped: its copies were refused, the resources stay in place"), 1u);

    PlannedMoves again;
    again.moves = planned.moves;
    defragmentationPlanner() = {PlannedMoves::nextPass, &again};
    request(3);
    list = newList();
    ReadBack bufferMoved;
    ReadBack textureMoved;
    readBuffer(list, buffer, 0, bufferBytes.size(), bufferMoved);
    readTexture(list, texture, 8, 8, stateCopySource, stateCopySource, textureMoved);
    submit(nullptr, list);
    EXPECT_EQ(bufferPayload.allocation, destinations[0]);
    EXPECT_EQ(texturePayload.allocation, destinations[1]);
    EXPECT_EQ(bufferMoved.bytes, bufferBytes);
    EXPECT_EQ(textureMoved.bytes, texels);
    EXPECT_EQ(countLogged("    allocationsMoved: 2"), 1u);
}

// The queue refuses a submission that only read an uploaded texture, its
// readback recorded to leave it in the shader-read layout; the image is
// still in the copy-source layout its accepted upload gave it, and the
// texture's tracked layout goes back to that. The next work on it, a move,
// copies it from the layout it has (under validation: without a message),
// and it reads back whole.
TEST_F(LavapipeDefragmentation, AfterARefusedReadATextureMovesFromTheLayoutItsImageStillHas) {
    const Movable made = createMovable(13, 90);
    auto& texturePayload = payload<QVRVulkanTexture>(made.texture, QVRLayeredResourceType_Texture);
    const uint32_t uploaded = texturePayload.layout;
    EXPECT_EQ(uploaded, uint32_t{VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL});
    QVRCommandList* list = newList();
    ReadBack lost;
    readTexture(list, made.texture, 8, 8, stateCopySource, stateShaderRead, lost);
    {
        const RefusedSubmissions refusing({1});
        submit(nullptr, list);
        EXPECT_EQ(refusing.refusals(), 1u);
    }
    EXPECT_TRUE(lost.delivered);
    EXPECT_TRUE(lost.bytes.empty());
    EXPECT_EQ(texturePayload.layout, uploaded);

    const VmaAllocation destination = destinationFor(needsOf(texturePayload.image));
    ASSERT_NE(destination, nullptr);
    PlannedMoves planned;
    planned.moves = {{QVRVulkanDefragmentationMove_Copy, texturePayload.allocation, destination}};
    defragmentationPlanner() = {PlannedMoves::nextPass, &planned};
    request(3);
    list = newList();
    ReadBack read;
    readTexture(list, made.texture, 8, 8, stateCopySource, stateCopySource, read);
    submit(nullptr, list);
    EXPECT_EQ(texturePayload.allocation, destination);
    EXPECT_EQ(read.bytes, made.texels);
}

// Fragmented memory on lavapipe, whose one heap has blocks of 256 MiB.
// Buffers: fillers of 32 MiB (no contents) fill the blocks in order, so
// every block but the last keeps less than 32 MiB free; a 33 MiB buffer
// with contents then goes to the last, whose fillers go, and two fillers
// of a full block go to make room there. Textures: a small texture with
// contents, then fillers of 64 MiB that spill over into a second block;
// those beside the small texture go. A full defragmentation would move
// both lone resources into the fuller blocks. Blocks holding mapped
// staging memory stay.
class LavapipeFragmentedMemory : public LavapipeDefragmentation {
protected:
    VkDeviceMemory memoryOf(VmaAllocation allocation) {
        VmaAllocationInfo info{};
        vmaGetAllocationInfo(state().allocator, allocation, &info);
        return info.deviceMemory;
    }

    VmaAllocation& allocationOf(QVRResourceHandle handle, bool isBuffer) {
        return isBuffer ? payload<QVRVulkanBuffer>(handle, QVRLayeredResourceType_Buffer).allocation
                        : payload<QVRVulkanTexture>(handle, QVRLayeredResourceType_Texture).allocation;
    }

    void fragment() {
        // The small texture first: the staging memory of its contents is
        // mapped for good and must not share the lone buffer's block.
        texels.resize(8 * 8 * 4);
        std::iota(texels.begin(), texels.end(), uint8_t{90});
        const QVRInitialDataExtension textureData{{CreateExtension_InitialData, nullptr}, texels.data(),
                                                  texels.size(), stateCopySource};
        QVRResourceContext* context = newContext();
        const QVRTextureDesc textureDesc{QVRTextureDimension_2D, 8, 8, 1, 1, 1, 0, 1, format("R8G8B8A8_UNORM"),
                                         usageSampledTarget, &textureData.header};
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
        bufferBytes.resize(1000);
        std::iota(bufferBytes.begin(), bufferBytes.end(), uint8_t{3});
        context = newContext();
        lone = createBuffer(context, 33ull << 20);
        submit(context);
        context = newContext();
        const QVRBufferUpdate update{lone, 0, bufferBytes.size(), QVRResourceState_CopyDest,
                                     QVRResourceState_CopyDest};
        auto* staged = static_cast<uint8_t*>(context->updateBufferStaged(context->userData, &update));
        ASSERT_NE(staged, nullptr);
        std::copy(bufferBytes.begin(), bufferBytes.end(), staged);
        for (uint32_t i = 0; i < 4; ++i)
            textureFillers.push_back(createTexture(context, format("R8G8B8A8_UNORM"), 4096, 4096));
        submit(context);

        bufferBlock = memoryOf(allocationOf(lone, true));
        textureBlock = memoryOf(allocationOf(image, false));
        // The buffer fillers by block; the fullest block other than the
        // lone buffer's gives two of them up.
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

        vmaGetAllocationInfo(state().allocator, allocationOf(lone, true), &bufferSource);
        vmaGetAllocationInfo(state().allocator, allocationOf(image, false), &textureSource);
        vmaCalculateStatistics(state().allocator, &before);
    }

    // A full defragmentation in which the lone buffer fits a pass, and
    // both lone resources read back in the same submission.
    void defragmentAndRead(ReadBack& bufferRead, ReadBack& textureRead) {
        request(3, 64ull << 20);
        QVRCommandList* list = newList();
        readBuffer(list, lone, 0, bufferBytes.size(), bufferRead);
        readTexture(list, image, 8, 8, stateCopySource, stateCopySource, textureRead);
        submit(nullptr, list);
    }

    std::vector<uint8_t> texels;
    std::vector<uint8_t> bufferBytes;
    QVRResourceHandle image = 0;
    QVRResourceHandle lone = 0;
    VkDeviceMemory bufferBlock = VK_NULL_HANDLE;
    VkDeviceMemory textureBlock = VK_NULL_HANDLE;
    std::vector<std::pair<VmaAllocation*, VmaAllocation>> stayingFillers; // (payload's field, its value)
    VmaAllocationInfo bufferSource{};
    VmaAllocationInfo textureSource{};
    VmaTotalStatistics before{};
};

// Both lone resources move into the fuller blocks with their bytes, the
// statistics say what moved, and the emptied blocks are released once the
// moved sources are freed with their slot.
TEST_F(LavapipeFragmentedMemory, APassEmptiesSparseBlocksIntoFullerOnesAndMovedResourcesKeepTheirBytes) {
    ASSERT_NO_FATAL_FAILURE(fragment());
    ReadBack bufferRead;
    ReadBack textureRead;
    defragmentAndRead(bufferRead, textureRead);

    EXPECT_NE(memoryOf(allocationOf(lone, true)), bufferBlock);
    EXPECT_NE(memoryOf(allocationOf(image, false)), textureBlock);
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

// The queue refuses the submission of the allocator's first pass: nothing
// of it moves. Both lone resources keep their memory and bytes, no block
// is released, the allocator counts no move and no freed block, and an
// error line says the defragmentation stopped.
TEST_F(LavapipeFragmentedMemory, WhenTheQueueRefusesAPassTheAllocatorCountsNothingAndNoBlockGoes) {
    ASSERT_NO_FATAL_FAILURE(fragment());
    const VmaAllocation bufferAllocation = allocationOf(lone, true);
    const VmaAllocation textureAllocation = allocationOf(image, false);
    ReadBack bufferRead;
    ReadBack textureRead;
    {
        const RefusedSubmissions refusing({1}); // the first pass's copies
        defragmentAndRead(bufferRead, textureRead);
        EXPECT_EQ(refusing.refusals(), 1u);
    }

    EXPECT_EQ(allocationOf(lone, true), bufferAllocation);
    EXPECT_EQ(allocationOf(image, false), textureAllocation);
    EXPECT_EQ(memoryOf(bufferAllocation), bufferBlock);
    EXPECT_EQ(memoryOf(textureAllocation), textureBlock);
    EXPECT_EQ(bufferRead.bytes, bufferBytes);
    EXPECT_EQ(textureRead.bytes, texels);
    for (const auto& [field, allocation] : stayingFillers)
        EXPECT_EQ(*field, allocation);

    for (uint32_t i = 0; i < 2; ++i)
        submit(nullptr, newList());
    VmaTotalStatistics after{};
    vmaCalculateStatistics(state().allocator, &after);
    EXPECT_EQ(after.total.statistics.blockCount, before.total.statistics.blockCount);
    EXPECT_EQ(after.total.statistics.blockBytes, before.total.statistics.blockBytes);
    const std::vector<std::string> nothingMoved = {"Defragmentation stats:", "    bytesMoved: 0", "    bytesFreed: 0",
                                                   "    allocationsMoved: 0", "    deviceMemoryBlocksFreed: 0"};
    EXPECT_EQ(statisticsLines(), nothingMoved);
    EXPECT_EQ(countLogged("Defragmentation stopped: its copies were refused, the resources stay in place"), 1u);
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
