// Sparse binding, which lavapipe lacks: the boxes grown over unbound pages
// (a table of cases on the pure walk), and BindSparseTexturePages over a
// fake vkQueueBindSparse and the page sub-allocator on the fake device's
// memory. On lavapipe a sparse texture is refused with its message.
#include "fake_vulkan_device.h"
#include "render/vulkan/resources/semaphores.h"
#include "render/vulkan/resources/sparse_textures.h"
#include "vulkan/commands/lavapipe_commands.h"
#include "vulkan/resources/recorded_device.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvalith::render::vulkan::test {
namespace {

using Box = QVRVulkanPageBox;

// Regions and boxes are written as first page and page count, not as first and last: {{5, 2, 0},
// {3, 2, 1}} covers x 5 to 7 and y 2 to 3. The expected boxes stand in the order the walk must
// hand them out.
struct BoxCase {
    const char* name;
    uint32_t pages[3];
    std::vector<Box> bound; // bound before the walk
    Box region;
    std::vector<Box> expected;
};

// Runs forEachUnboundBox over a page table of its own and returns the boxes in the order they were
// handed out. In the table 0 stands for an unbound page and other values for a bound one, as in
// the real mip tables.
std::vector<Box> walk(const BoxCase& c) {
    std::vector<uint32_t> table(uint64_t{c.pages[0]} * c.pages[1] * c.pages[2], 0);
    uint32_t nextId = 1;
    // Writes a nonzero id into each page of the box, so that the rest of the walk finds those
    // pages bound. The index runs along x first, then y, then z: in an 8 x 4 grid, page (1, 1, 0)
    // is entry 9.
    const auto claim = [&](const Box& box) {
        for (uint32_t z = box.first[2]; z < box.first[2] + box.count[2]; ++z)
            for (uint32_t y = box.first[1]; y < box.first[1] + box.count[1]; ++y)
                for (uint32_t x = box.first[0]; x < box.first[0] + box.count[0]; ++x)
                    table[(uint64_t{z} * c.pages[1] + y) * c.pages[0] + x] = nextId++;
        return true;
    };
    // The pages bound beforehand must be in the table before the walk starts, and they draw from
    // the same counter as the walk's own claims, so ids do not repeat.
    for (const Box& box : c.bound)
        claim(box);
    std::vector<Box> boxes;
    forEachUnboundBox(table.data(), c.pages, c.region, [&](const Box& box) {
        boxes.push_back(box);
        return claim(box);
    });
    return boxes;
}

TEST(SparseBindBoxes, GrowAlongXThenRowsThenSlicesOverUnboundPages) {
    // With the middle page bound, row 0 grows to three pages but cannot take row 1, whose page (1,
    // 1) is bound. Columns 0 and 2 then each grow over rows 1 and 2, and page (1, 2) is left
    // alone: 3 + 2 + 2 + 1 = 8 of 9 pages. In the second-slice case the boxes hold 16 + 24 + 6 + 1
    // = 47 of 48. At the limit, 128 x 32 is exactly 4096 pages, and a row of 5000 leaves 904 for
    // its second box.
    const BoxCase cases[] = {
        {"3x3 region, nothing bound", {8, 4, 1}, {}, {{0, 0, 0}, {3, 3, 1}}, {{{0, 0, 0}, {3, 3, 1}}}},
        {"3x3 region, bound already", {8, 4, 1}, {{{0, 0, 0}, {3, 3, 1}}}, {{0, 0, 0}, {3, 3, 1}}, {}},
        {"the middle page bound",
         {8, 4, 1},
         {{{1, 1, 0}, {1, 1, 1}}},
         {{0, 0, 0}, {3, 3, 1}},
         {{{0, 0, 0}, {3, 1, 1}}, {{0, 1, 0}, {1, 2, 1}}, {{2, 1, 0}, {1, 2, 1}}, {{1, 2, 0}, {1, 1, 1}}}},
        {"an offset region stays inside itself", {8, 4, 1}, {}, {{5, 2, 0}, {3, 2, 1}}, {{{5, 2, 0}, {3, 2, 1}}}},
        {"slices grow along z", {4, 4, 4}, {}, {{0, 0, 0}, {4, 4, 4}}, {{{0, 0, 0}, {4, 4, 4}}}},
        {"a bound page in the second slice stops z",
         {4, 4, 3},
         {{{3, 3, 1}, {1, 1, 1}}},
         {{0, 0, 0}, {4, 4, 3}},
         {{{0, 0, 0}, {4, 4, 1}}, {{0, 0, 1}, {4, 3, 2}}, {{0, 3, 1}, {3, 1, 2}}, {{3, 3, 2}, {1, 1, 1}}}},
        {"boxes hold at most 4096 pages",
         {128, 64, 1},
         {},
         {{0, 0, 0}, {128, 64, 1}},
         {{{0, 0, 0}, {128, 32, 1}}, {{0, 32, 0}, {128, 32, 1}}}},
        {"a row longer than 4096 pages is cut",
         {5000, 1, 1},
         {},
         {{0, 0, 0}, {5000, 1, 1}},
         {{{0, 0, 0}, {4096, 1, 1}}, {{4096, 0, 0}, {904, 1, 1}}}},
    };
    // The vectors are compared element by element, so a right set of boxes in another order fails
    // too.
    for (const BoxCase& c : cases)
        EXPECT_EQ(walk(c), c.expected) << c.name;
}

// The semaphores a bind or a submission signals or waits for, with their
// timeline values.
struct RecordedSemaphores {
    std::vector<VkSemaphore> semaphores;
    std::vector<uint64_t> values;
};

// Copies the arrays, because the caller's pointers need only be valid during the Vulkan call while
// the tests look at them afterwards. Null values, from a call without timeline values, leave that
// list empty.
RecordedSemaphores semaphoresOf(uint32_t count, const VkSemaphore* semaphores, uint32_t valueCount,
                                const uint64_t* values) {
    RecordedSemaphores recorded{{semaphores, semaphores + count}, {}};
    if (values)
        recorded.values.assign(values, values + valueCount);
    return recorded;
}

// Every vkQueueBindSparse of the test.
struct RecordedSparseBind {
    // The bind lists of all images in one VkBindSparseInfo are joined here, and the image handles
    // are not kept. Binds given per page box and opaque binds, used for the mip tail, stay apart.
    VkQueue queue;
    std::vector<VkSparseImageMemoryBind> image;
    std::vector<VkSparseMemoryBind> opaque;
    RecordedSemaphores waits;
    RecordedSemaphores signals;
    VkFence fence;
};
// Global because a Vulkan entry point has no user pointer through which a fixture could be
// reached. SetUp empties it for each test.
std::vector<RecordedSparseBind> sparseBinds;

// Takes the place of vkQueueBindSparse: adds one entry per VkBindSparseInfo, so a call with two
// infos counts as two, and reports success without binding anything.
VKAPI_ATTR VkResult VKAPI_CALL recordBindSparse(VkQueue queue, uint32_t count, const VkBindSparseInfo* infos,
                                                VkFence fence) {
    for (uint32_t i = 0; i < count; ++i) {
        // The first struct in the chain is taken for the timeline values without a look at its
        // sType, so it must be that struct or null.
        const auto* values = static_cast<const VkTimelineSemaphoreSubmitInfo*>(infos[i].pNext);
        RecordedSparseBind bind{queue,
                                {},
                                {},
                                semaphoresOf(infos[i].waitSemaphoreCount, infos[i].pWaitSemaphores,
                                             values ? values->waitSemaphoreValueCount : 0,
                                             values ? values->pWaitSemaphoreValues : nullptr),
                                semaphoresOf(infos[i].signalSemaphoreCount, infos[i].pSignalSemaphores,
                                             values ? values->signalSemaphoreValueCount : 0,
                                             values ? values->pSignalSemaphoreValues : nullptr),
                                fence};
        for (uint32_t j = 0; j < infos[i].imageBindCount; ++j)
            bind.image.insert(bind.image.end(), infos[i].pImageBinds[j].pBinds,
                              infos[i].pImageBinds[j].pBinds + infos[i].pImageBinds[j].bindCount);
        for (uint32_t j = 0; j < infos[i].imageOpaqueBindCount; ++j)
            bind.opaque.insert(bind.opaque.end(), infos[i].pImageOpaqueBinds[j].pBinds,
                               infos[i].pImageOpaqueBinds[j].pBinds + infos[i].pImageOpaqueBinds[j].bindCount);
        sparseBinds.push_back(bind);
    }
    return VK_SUCCESS;
}

// 128 x 128 texels per 64 KiB page of RGBA8; mips from 3 on in a tail of
// one page per layer, 1 MiB apart.
VKAPI_ATTR void VKAPI_CALL sparseRequirements(VkDevice, VkImage, uint32_t* count,
                                              VkSparseImageMemoryRequirements* out) {
    // Vulkan's two-call pattern: the first call, without an array, asks for the count, and the
    // second fills the entry.
    if (!out) {
        *count = 1;
        return;
    }
    *count = 1;
    // The flags are 0, without the single-miptail bit, so each layer has a tail of its own: layer
    // 0 at 0x100000, layer 1 at 0x100000 + 0x100000.
    out[0] = {{VK_IMAGE_ASPECT_COLOR_BIT, {128, 128, 1}, 0}, 3, 65536, 0x100000, 0x100000};
}

// Every vkQueueSubmit of the test: its waits and its signals.
struct RecordedSubmit {
    RecordedSemaphores waits;
    RecordedSemaphores signals;
};
std::vector<RecordedSubmit> submits;

// Takes the place of vkQueueSubmit and keeps only the semaphores and their values. Each submission
// must have its timeline values first in the pNext chain.
VKAPI_ATTR VkResult VKAPI_CALL recordSubmit(VkQueue, uint32_t count, const VkSubmitInfo* infos, VkFence) {
    for (uint32_t i = 0; i < count; ++i) {
        const auto* values = static_cast<const VkTimelineSemaphoreSubmitInfo*>(infos[i].pNext);
        submits.push_back({semaphoresOf(infos[i].waitSemaphoreCount, infos[i].pWaitSemaphores,
                                        values->waitSemaphoreValueCount, values->pWaitSemaphoreValues),
                           semaphoresOf(infos[i].signalSemaphoreCount, infos[i].pSignalSemaphores,
                                        values->signalSemaphoreValueCount, values->pSignalSemaphoreValues)});
    }
    return VK_SUCCESS;
}

// Lets submitQueue end command buffers that no driver made.
VKAPI_ATTR VkResult VKAPI_CALL endCommandBuffer(VkCommandBuffer) { return VK_SUCCESS; }

// Made-up handles, only passed along and compared by the recorders, never followed as pointers.
const auto fakeQueue = reinterpret_cast<VkQueue>(uintptr_t{0x7000});
const auto fakeTimeline = reinterpret_cast<VkSemaphore>(uintptr_t{0x7100});

// Gives each test a 1000 x 512 texture with five mips and two layers, its sparse record, and a
// page sub-allocator on the fake device. Calls that would reach a driver's queue land in the
// recorders above, so the tests read results from sparseBinds, submits, the page tables and the
// sub-allocator's runs.
class SparseBinding : public ResourceStates {
protected:
    void SetUp() override {
        ResourceStates::SetUp();
        // For a sparse image, Vulkan reports the block size as the memory alignment; this matches
        // the 64 KiB pages of sparseRequirements.
        fake.resourceAlignment = 65536;
        const VmaAllocatorCreateInfo info{0, FakeVulkanDevice::physicalDevice(), FakeVulkanDevice::device(), nullptr,
                                          VK_NULL_HANDLE, VK_API_VERSION_1_1};
        ASSERT_EQ(vmaCreateAllocator(&info, &allocator), VK_SUCCESS);
        state.device = FakeVulkanDevice::device();
        state.allocator = allocator;
        state.pageAllocator = createPageAllocator(allocator);
        state.queueKinds[QueueKind_Graphics].queues[0].queue = fakeQueue;
        // These function pointers are shared by the whole process. They are saved before being
        // replaced, so that TearDown can give later tests the real ones back.
        savedBindSparse = vkQueueBindSparse;
        savedSparseRequirements = vkGetImageSparseMemoryRequirements;
        savedSubmit = vkQueueSubmit;
        savedEndCommandBuffer = vkEndCommandBuffer;
        // Must be in place before createSparseRecord below, which gets the page granularity and
        // the start of the tail from sparseRequirements.
        vkQueueBindSparse = recordBindSparse;
        vkGetImageSparseMemoryRequirements = sparseRequirements;
        vkQueueSubmit = recordSubmit;
        vkEndCommandBuffer = endCommandBuffer;
        sparseBinds.clear();
        submits.clear();
        // 1000 x 512: 8 x 4 pages at mip 0, the last column 104 texels wide.
        VkImageCreateInfo image{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        image.imageType = VK_IMAGE_TYPE_2D;
        image.extent = {1000, 512, 1};
        image.mipLevels = 5;
        image.arrayLayers = 2;
        // The same size, mips and layers as in the create info: the record is built from the one,
        // while the bind handler works on the texture.
        texture.width = 1000;
        texture.height = 512;
        texture.depth = 1;
        texture.mipCount = 5;
        texture.layers = 2;
        texture.sparse = createSparseRecord(state, fakeImage, VK_IMAGE_ASPECT_COLOR_BIT, image);
        ASSERT_NE(texture.sparse, nullptr);
    }

    void TearDown() override {
        // The record goes first, while the sub-allocator that owns its pages still exists; the
        // sub-allocator in turn goes before the VMA allocator it was created on.
        destroySparseRecord(state, static_cast<QVRVulkanSparseTexture*>(texture.sparse), nullptr);
        vkQueueBindSparse = savedBindSparse;
        vkGetImageSparseMemoryRequirements = savedSparseRequirements;
        vkQueueSubmit = savedSubmit;
        vkEndCommandBuffer = savedEndCommandBuffer;
        destroyPageAllocator(state.pageAllocator);
        vmaDestroyAllocator(allocator);
        ResourceStates::TearDown();
    }

    // Calls the command's handler directly with one record. An on of 1 binds and 0 unbinds; offset
    // and extent are in texels, so 384 x 384 means 3 x 3 pages.
    void bind(uint32_t on, uint32_t mip, uint32_t layer, std::array<uint32_t, 3> offset,
              std::array<uint32_t, 3> extent) {
        const QVRSparseBindingRecord record{7, on, mip, layer, {offset[0], offset[1], offset[2]},
                                            {extent[0], extent[1], extent[2]}};
        bindSparseTexturePagesHandler(&context, &record, 0);
    }

    // Follows the pointer without a check, so it must not be used while a test has set
    // texture.sparse to null.
    const QVRVulkanSparseTexture& sparse() const { return *static_cast<QVRVulkanSparseTexture*>(texture.sparse); }

    FakeVulkanDevice fake;
    VmaAllocator allocator = nullptr;
    PFN_vkQueueBindSparse savedBindSparse = nullptr;
    PFN_vkGetImageSparseMemoryRequirements savedSparseRequirements = nullptr;
    PFN_vkQueueSubmit savedSubmit = nullptr;
    PFN_vkEndCommandBuffer savedEndCommandBuffer = nullptr;
};

// Page counts round up: mip 0 is 1000 / 128, so 8 across; mip 1 is 500 / 128, so 4; mip 2 is 250 /
// 128, so 2. Only three of the five mips have page tables, since the tail starts at mip 3.
TEST_F(SparseBinding, TheRecordCountsPagesPerMipBelowTheTail) {
    EXPECT_EQ(sparse().mipCount, 3u);
    EXPECT_EQ(sparse().granularity[0], 128u);
    const uint32_t expected[3][3] = {{8, 4, 1}, {4, 2, 1}, {2, 1, 1}};
    for (uint32_t mip = 0; mip < 3; ++mip)
        for (int axis = 0; axis < 3; ++axis)
            EXPECT_EQ(sparse().mips[mip].pages[axis], expected[mip][axis]) << mip << " " << axis;
}

// Nine pages in one bind the first time, nothing the second time; the
// pages come from the sub-allocator's first block, in order.
TEST_F(SparseBinding, ARegionOfThreeByThreePagesBindsOnceInOneBox) {
    bind(1, 0, 1, {0, 0, 0}, {384, 384, 1});
    ASSERT_EQ(sparseBinds.size(), 1u);
    const RecordedSparseBind& made = sparseBinds[0];
    EXPECT_EQ(made.queue, fakeQueue);
    EXPECT_TRUE(made.waits.semaphores.empty()); // nothing submitted before it
    EXPECT_EQ(made.signals.semaphores.size(), 1u); // the queue's timeline
    EXPECT_EQ(made.fence, VK_NULL_HANDLE);
    ASSERT_EQ(made.image.size(), 1u);
    const VkSparseImageMemoryBind& box = made.image[0];
    EXPECT_EQ(box.subresource.arrayLayer, 1u);
    EXPECT_EQ(box.subresource.mipLevel, 0u);
    EXPECT_EQ(box.extent.width, 384u);
    EXPECT_EQ(box.extent.height, 384u);
    EXPECT_NE(box.memory, VK_NULL_HANDLE);
    EXPECT_EQ(box.memoryOffset, 0u);
    // One table holds all layers of a mip, one after another. Layer 0 takes 8 x 4 = 32 entries, so
    // layer 1 starts at entry 32.
    const uint32_t* layer1 = sparse().mips[0].pageTable + 32;
    // The first page of the first block has id 0x10000 rather than 0, which leaves 0 free to mean
    // unbound. Ids follow the rows of the box, so the ninth page, column 2 of row 2, has 0x10008.
    EXPECT_EQ(layer1[0], 0x10000u);
    EXPECT_EQ(layer1[2 * 8 + 2], 0x10008u);
    EXPECT_EQ(sparse().mips[0].pageTable[0], 0u); // layer 0 untouched

    // The same region again finds no unbound page, and so nothing may reach the queue.
    bind(1, 0, 1, {0, 0, 0}, {384, 384, 1});
    EXPECT_EQ(sparseBinds.size(), 1u);
}

// A box at the mip's right edge ends there; unbinding gives pages back in
// runs of consecutive ids, one bind without memory per run.
TEST_F(SparseBinding, EdgesEndAtTheMipAndUnbindingReturnsRuns) {
    // Texel 768 is the start of page column 6, and 768 + 232 = 1000 is the mip's edge. The box
    // covers columns 6 and 7 in rows 0 and 1, with the last column only 104 texels wide.
    bind(1, 0, 0, {768, 0, 0}, {232, 256, 1});
    ASSERT_EQ(sparseBinds.size(), 1u);
    ASSERT_EQ(sparseBinds[0].image.size(), 1u);
    EXPECT_EQ(sparseBinds[0].image[0].offset.x, 768);
    EXPECT_EQ(sparseBinds[0].image[0].extent.width, 232u);
    EXPECT_EQ(sparseBinds[0].image[0].extent.height, 256u);
    // Unbinds all 32 pages of the layer although only four are bound; the other 28 must not lead
    // to binds.
    bind(0, 0, 0, {0, 0, 0}, {1000, 512, 1});
    ASSERT_EQ(sparseBinds.size(), 2u);
    ASSERT_EQ(sparseBinds[1].image.size(), 2u); // two rows of two pages
    for (const VkSparseImageMemoryBind& run : sparseBinds[1].image) {
        EXPECT_EQ(run.memory, VK_NULL_HANDLE);
        EXPECT_EQ(run.offset.x, 768);
        EXPECT_EQ(run.extent.width, 232u);
    }
    for (uint32_t page = 0; page < 32; ++page)
        EXPECT_EQ(sparse().mips[0].pageTable[page], 0u);
    // Once the slot is finished the four pages are free again.
    recycleFrameContext(&frame);
    // A run is its first page, its page count and whether it is free. One free run over the whole
    // block also shows that the returned pages were merged with their neighbours.
    const QVRVulkanPageAllocator::RunView whole{0, pagesPerBlock, true};
    EXPECT_EQ(state.pageAllocator->runs(0), std::vector<QVRVulkanPageAllocator::RunView>{whole});
}

// A submission in flight may still read unbound pages, and a destroyed
// texture's, through their old binding: they go back to the sub-allocator
// only when the slot is finished, and a bind before that takes others.
TEST_F(SparseBinding, UnboundPagesGoBackOnlyWhenTheSlotIsFinished) {
    using Run = QVRVulkanPageAllocator::RunView;
    // Layer 0 takes pages 0 to 3 and gives them up, but they are still held for the frame, so
    // layer 1 must get pages 4 to 7.
    bind(1, 0, 0, {0, 0, 0}, {256, 256, 1});
    bind(0, 0, 0, {0, 0, 0}, {256, 256, 1});
    bind(1, 0, 1, {0, 0, 0}, {256, 256, 1});
    EXPECT_EQ(sparse().mips[0].pageTable[32], 0x10004u); // layer 1's first page
    EXPECT_EQ(state.pageAllocator->runs(0),
              (std::vector<Run>{{0, 4, false}, {4, 4, false}, {8, pagesPerBlock - 8, true}}));
    // Finishing the slot frees pages 0 to 3 only; layer 1 still uses 4 to 7.
    recycleFrameContext(&frame);
    EXPECT_EQ(state.pageAllocator->runs(0),
              (std::vector<Run>{{0, 4, true}, {4, 4, false}, {8, pagesPerBlock - 8, true}}));

    // Given the frame, the destruction holds pages 4 to 7 back just as an unbind does, until the
    // second recycle.
    destroySparseRecord(state, static_cast<QVRVulkanSparseTexture*>(texture.sparse), &frame);
    // The record is gone, and TearDown would otherwise destroy it a second time.
    texture.sparse = nullptr;
    EXPECT_EQ(state.pageAllocator->runs(0),
              (std::vector<Run>{{0, 4, true}, {4, 4, false}, {8, pagesPerBlock - 8, true}}));
    recycleFrameContext(&frame);
    EXPECT_EQ(state.pageAllocator->runs(0), (std::vector<Run>{{0, pagesPerBlock, true}}));
}

// Binds are ordered with nothing else on a queue: each bind waits for
// what the queue was given before it and signals the queue's timeline with
// its next value, and the queue's next submission, which holds the
// execution's commands, waits for the last of them.
TEST_F(SparseBinding, BindsAndTheQueuesSubmissionsFollowOneAnother) {
    QVRVulkanQueue& queue = state.queueKinds[QueueKind_Graphics].queues[0];
    queue.timeline = fakeTimeline;
    // From 5 the values run on without a gap: the first bind waits for 5 and signals 6, the second
    // waits for 6 and signals 7, and the submission waits for 7 and signals 8.
    queue.lastSignalledValue = 5;
    bind(1, 0, 0, {0, 0, 0}, {128, 128, 1});
    bind(1, 0, 0, {128, 0, 0}, {128, 128, 1});
    ASSERT_EQ(sparseBinds.size(), 2u);
    for (uint64_t i = 0; i < 2; ++i) {
        EXPECT_EQ(sparseBinds[i].waits.semaphores, std::vector<VkSemaphore>{fakeTimeline}) << i;
        EXPECT_EQ(sparseBinds[i].waits.values, std::vector<uint64_t>{5 + i}) << i;
        EXPECT_EQ(sparseBinds[i].signals.semaphores, std::vector<VkSemaphore>{fakeTimeline}) << i;
        EXPECT_EQ(sparseBinds[i].signals.values, std::vector<uint64_t>{6 + i}) << i;
    }
    ASSERT_EQ(submitQueue(context, queue), VK_SUCCESS);
    ASSERT_EQ(submits.size(), 1u);
    EXPECT_EQ(submits[0].waits.semaphores, std::vector<VkSemaphore>{fakeTimeline});
    EXPECT_EQ(submits[0].waits.values, std::vector<uint64_t>{7});
    ASSERT_FALSE(submits[0].signals.values.empty());
    EXPECT_EQ(submits[0].signals.values[0], 8u);
    EXPECT_EQ(queue.lastSignalledValue, 8u);
}

// Mips from the tail on bind the layer's tail as opaque memory, once.
TEST_F(SparseBinding, TailMipsBindTheLayersTailOnce) {
    // Mips 3 and 4 share one tail per layer, so binding mip 4 already gives mip 3 its memory and
    // the second call has nothing to do.
    bind(1, 4, 1, {0, 0, 0}, {1, 1, 1});
    bind(1, 3, 1, {0, 0, 0}, {1, 1, 1});
    ASSERT_EQ(sparseBinds.size(), 1u);
    ASSERT_EQ(sparseBinds[0].opaque.size(), 1u);
    EXPECT_EQ(sparseBinds[0].opaque[0].resourceOffset, 0x100000u + 0x100000u);
    EXPECT_EQ(sparseBinds[0].opaque[0].size, 65536u);
    EXPECT_NE(sparseBinds[0].opaque[0].memory, VK_NULL_HANDLE);
    // Unbinding through mip 3 drops the tail that was bound through mip 4.
    bind(0, 3, 1, {0, 0, 0}, {1, 1, 1});
    ASSERT_EQ(sparseBinds.size(), 2u);
    EXPECT_EQ(sparseBinds[1].opaque[0].memory, VK_NULL_HANDLE);
}

// Each call is just past a limit: mips end at 4, layers at 1, and texel 1024 is where a ninth page
// column would start.
TEST_F(SparseBinding, MipsAndLayersOutOfRangeAndTexturesWithoutPagesAreIgnored) {
    bind(1, 5, 0, {0, 0, 0}, {128, 128, 1});
    bind(1, 0, 2, {0, 0, 0}, {128, 128, 1});
    bind(1, 0, 0, {1024, 0, 0}, {128, 128, 1});
    void* record = texture.sparse;
    texture.sparse = nullptr;
    bind(1, 0, 0, {0, 0, 0}, {128, 128, 1});
    // Put back so that TearDown can destroy the record.
    texture.sparse = record;
    EXPECT_TRUE(sparseBinds.empty());
}

// Lavapipe has no sparse binding: the texture is refused with the message
// and nothing else is made.
class LavapipeSparse : public LavapipeCommands {};

TEST_F(LavapipeSparse, ASparseTextureIsRefusedWithItsMessage) {
    QVRResourceContext* context = newContext();
    createTexture(context, format("R8G8B8A8_UNORM"), 256, 256, 1, 0x1 | 0x10);
    submit(context);
    EXPECT_EQ(countLogged("Error while creating sparse image"), 1u);
    // The refused texture keeps its payload in the resource table, so whoever looks up the handle
    // finds a texture whose image is null.
    const auto* texture = static_cast<const QVRVulkanTexture*>(
        backendServices().resourceTable->getResourcePayload(textures.back(), QVRLayeredResourceType_Texture, 0));
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(texture->image, VK_NULL_HANDLE);
    EXPECT_EQ(texture->sparse, nullptr);
}

} // namespace
} // namespace korvalith::render::vulkan::test
