// Staging memory of the Vulkan backend on lavapipe, side by side in the same
// iterations: frame-context staging ranges (a 16-byte bump pointer in
// pooled, persistently mapped 32 MiB blocks) against a VkBuffer with its
// own vkAllocateMemory, bind and map per request. A batch is 64 requests of
// one size, 64 B to 64 KiB, then the slot is recycled (ranges) or every
// buffer destroyed (reference). Counters: ns per request of each, their
// ratio (reference / ranges, above 1 when the ranges are faster), and the
// VkDeviceMemory objects the ranges made after the warm-up batch (0 when
// the pools serve every block).
//
// Texture transfers: an RGBA8 texture of 256^2 to 4096^2 uploaded the way
// initial data goes (the bytes copied into a staging range of the slot,
// one buffer-to-image copy, submitted and waited for) and read back (one
// image-to-buffer copy into GPU_TO_CPU memory, waited for, invalidated and
// copied out), each against a memcpy of the same bytes in the same
// iterations. Counters: ms of each, and upload/memcpy, readback/memcpy.
#include "render/vulkan/frames/frame_context.h"
#include "render/vulkan/frames/submission_completion.h"
#include "vulkan/backend_test_services.h"
#include "vulkan/lavapipe_device.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace korvalith::render::vulkan;

namespace {

using Clock = std::chrono::steady_clock;
// Besides sizing the batch, this bounds the two arrays in referenceBatch and divides the totals in
// the counters. At the largest size a batch takes 64 * 64 KiB = 4 MiB.
constexpr uint32_t requestsPerBatch = 64;

// The double-based duration keeps fractions of a second, so a 1500 ns step comes out as 1.5e-6 and
// not as zero.
double seconds(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double>(to - from).count(); }

// Holds the device, allocator, pools and slots that both benchmarks work on. Nothing is usable
// until open() has returned true, and the object must outlive whatever was allocated through
// state.allocator.
struct StagingWorld {
    // Declared first, so it is destroyed last: the destructor body below still needs a live
    // device.
    test::PlainLavapipeDevice lavapipe;
    QVRVulkanDeviceState state{};
    // Sized once and never resized, because open() stores the address of its elements in
    // state.frameContexts.
    std::vector<QVRVulkanFrameContext> frames = std::vector<QVRVulkanFrameContext>(submissionSlotCount);

    // Builds from the bottom up: device, allocator, pools, then a frame context for each slot,
    // each step taking handles from the ones before. On false the callers skip the benchmark.
    bool open() {
        test::useBackendServices();
        if (!lavapipe.ready()) {
            std::fprintf(stderr, "lavapipe: %s\n", lavapipe.failure().c_str());
            return false;
        }
        const VmaAllocatorCreateInfo info{0, lavapipe.physicalDevice, lavapipe.device, nullptr, lavapipe.instance,
                                          VK_API_VERSION_1_1};
        if (vmaCreateAllocator(&info, &state.allocator) != VK_SUCCESS)
            return false;
        // All queue kinds are mapped to queue family 0.
        const uint32_t families[queueKindCount] = {0, 0, 0};
        state.device = lavapipe.device;
        state.pools = createObjectPools(lavapipe.instance, lavapipe.device, state.allocator, families, {1, 0});
        state.frameContexts = frames.data();
        for (QVRVulkanFrameContext& frame : frames)
            initFrameContext(&frame, lavapipe.instance, lavapipe.device, state.allocator, state.pools);
        // The pools pointer also tells the destructor whether there is anything to take down.
        return state.pools != nullptr;
    }

    // Takes things down in the reverse of the order in open(): the slots' contexts, then the pools
    // they draw from, then the allocator beneath both.
    ~StagingWorld() {
        if (!state.pools)
            return;
        for (uint32_t slot = 0; slot < submissionSlotCount; ++slot) {
            retireStagingBlocks(&frames[slot]);
            finishSubmission(&state, slot);
            releaseFrameContext(&frames[slot]);
        }
        destroyObjectPools(state.pools);
        vmaDestroyAllocator(state.allocator);
    }

    // VMA's blockCount is the number of VkDeviceMemory objects it holds. Memory from
    // referenceBatch bypasses the allocator and is not counted. The walk over all heaps is slow,
    // so it is called outside the timed loop only.
    uint32_t deviceMemoryObjects() {
        VmaTotalStatistics total;
        vmaCalculateStatistics(state.allocator, &total);
        return total.total.statistics.blockCount;
    }

    // One execution of a slot: the requests, then its end and recycling.
    void rangeBatch(uint32_t slot, uint64_t size) {
        QVRVulkanFrameContext& frame = frames[slot];
        for (uint32_t i = 0; i < requestsPerBatch; ++i) {
            QVRVulkanStagingRange range;
            allocateStagingRange(&frame, size, 0, &range);
            // Makes the mapped pointer count as used, so the compiler cannot drop the work of
            // obtaining it. The memory itself is not written, which keeps the cost of filling it
            // out of the figure.
            benchmark::DoNotOptimize(range.mapped);
        }
        // Nothing was submitted to the GPU in this batch, so the slot can be ended at once,
        // without a wait.
        retireStagingBlocks(&frame);
        finishSubmission(&state, slot);
    }

    void referenceBatch(uint64_t size, uint32_t memoryType) {
        const VkDevice device = lavapipe.device;
        VkBuffer buffers[requestsPerBatch];
        VkDeviceMemory memories[requestsPerBatch];
        // All buffers of the batch are created before the first is destroyed, so 64 allocations
        // are live together, as the ranges of one slot are.
        for (uint32_t i = 0; i < requestsPerBatch; ++i) {
            const VkBufferCreateInfo bufferInfo{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, nullptr, 0, size,
                                                VK_BUFFER_USAGE_TRANSFER_SRC_BIT, VK_SHARING_MODE_EXCLUSIVE, 0, nullptr};
            vkCreateBuffer(device, &bufferInfo, nullptr, &buffers[i]);
            VkMemoryRequirements requirements;
            vkGetBufferMemoryRequirements(device, buffers[i], &requirements);
            // The driver may ask for more bytes than the buffer's own size, so the allocation
            // follows the reported requirement.
            const VkMemoryAllocateInfo allocateInfo{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, requirements.size,
                                                    memoryType};
            vkAllocateMemory(device, &allocateInfo, nullptr, &memories[i]);
            vkBindBufferMemory(device, buffers[i], memories[i], 0);
            void* mapped = nullptr;
            // There is no matching unmap: vkFreeMemory unmaps the memory implicitly.
            vkMapMemory(device, memories[i], 0, VK_WHOLE_SIZE, 0, &mapped);
            benchmark::DoNotOptimize(mapped);
        }
        for (uint32_t i = 0; i < requestsPerBatch; ++i) {
            // The buffer goes before the memory bound to it.
            vkDestroyBuffer(device, buffers[i], nullptr);
            vkFreeMemory(device, memories[i], nullptr);
        }
    }
};

void BM_StagingRangesAgainstBufferPerRequest(benchmark::State& state) {
    StagingWorld world;
    if (!world.open()) {
        state.SkipWithError("no lavapipe device");
        return;
    }
    const uint64_t size = uint64_t(state.range(0));
    VmaAllocationCreateInfo cpuOnly;
    cpuOnly.usage = VMA_MEMORY_USAGE_CPU_ONLY;
    uint32_t memoryType = 0;
    // The mask ~0u admits every memory type, leaving the choice to the usage. The type is looked
    // up once, so the search is not charged to the reference.
    vmaFindMemoryTypeIndex(world.state.allocator, ~0u, &cpuOnly, &memoryType);
    world.rangeBatch(0, size); // warm-up: the first block is made here
    // Taken after the warm-up, so that only objects made during the timed loop show up in
    // new_device_memory.
    const uint32_t warmObjects = world.deviceMemoryObjects();
    double rangeTime = 0, referenceTime = 0;
    uint32_t slot = 0;
    for (auto _ : state) {
        // Three clock readings split each iteration into two adjoining spans, so a change in the
        // machine's speed tends to touch both sides alike.
        const auto start = Clock::now();
        world.rangeBatch(slot, size);
        const auto middle = Clock::now();
        world.referenceBatch(size, memoryType);
        const auto end = Clock::now();
        rangeTime += seconds(start, middle);
        referenceTime += seconds(middle, end);
        // Moves through all slots in turn, so the figure covers recycling across slots and not
        // just one reused context.
        slot = (slot + 1) % submissionSlotCount;
    }
    // The totals cover whole batches, hence the factor 64. For example, 1000 iterations are 64000
    // requests, and 0.0064 s over them gives 100 ns each.
    const double requests = double(state.iterations()) * requestsPerBatch;
    state.counters["range_ns"] = rangeTime / requests * 1e9;
    state.counters["buffer_ns"] = referenceTime / requests * 1e9;
    state.counters["buffer/range"] = referenceTime / rangeTime;
    // Both counts become double before the subtraction, so a count that fell would show as
    // negative instead of wrapping around as unsigned.
    state.counters["new_device_memory"] = double(world.deviceMemoryObjects()) - double(warmObjects);
}

// Runs six sizes: 64, 256, 1024, 4096, 16384 and 65536 bytes.
BENCHMARK(BM_StagingRangesAgainstBufferPerRequest)->RangeMultiplier(4)->Range(64, 64 << 10)->Unit(benchmark::kMicrosecond);

// One RGBA8 image and the buffers around it, on the world's device.
struct TransferWorld {
    StagingWorld& world;
    uint32_t side;
    uint64_t bytes;
    VkImage image = VK_NULL_HANDLE;
    VmaAllocation imageMemory = nullptr;
    VkBuffer readback = VK_NULL_HANDLE;
    VmaAllocation readbackMemory = nullptr;
    VmaAllocationInfo readbackInfo{};
    std::vector<uint8_t> source, target;
    // False until the first upload has given the image a defined layout; upload() chooses its
    // starting layout by it.
    bool layoutKnown = false;

    // Widening before the multiplication keeps the byte count in 64 bits. A side of 256 gives
    // 262144 bytes, and 4096 gives 67108864.
    TransferWorld(StagingWorld& w, uint32_t s) : world(w), side(s), bytes(uint64_t{s} * s * 4) {
        // Fields not set below stay zero, which means optimal tiling and an undefined initial
        // layout.
        VkImageCreateInfo imageInfo{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        imageInfo.imageType = VK_IMAGE_TYPE_2D;
        imageInfo.format = VK_FORMAT_R8G8B8A8_UNORM;
        imageInfo.extent = {side, side, 1};
        imageInfo.mipLevels = imageInfo.arrayLayers = 1;
        imageInfo.samples = VK_SAMPLE_COUNT_1_BIT;
        imageInfo.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        VmaAllocationCreateInfo gpuOnly;
        gpuOnly.usage = VMA_MEMORY_USAGE_GPU_ONLY;
        vmaCreateImage(world.state.allocator, &imageInfo, &gpuOnly, &image, &imageMemory, nullptr);
        const VkBufferCreateInfo bufferInfo{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, nullptr, 0, bytes,
                                            VK_BUFFER_USAGE_TRANSFER_DST_BIT, VK_SHARING_MODE_EXCLUSIVE, 0, nullptr};
        VmaAllocationCreateInfo toCpu;
        toCpu.usage = VMA_MEMORY_USAGE_GPU_TO_CPU;
        // Keeps the buffer mapped for its whole life, with the address in
        // readbackInfo.pMappedData, so readBack() never maps or unmaps.
        toCpu.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT;
        vmaCreateBuffer(world.state.allocator, &bufferInfo, &toCpu, &readback, &readbackMemory, &readbackInfo);
        source.resize(bytes);
        target.resize(bytes);
        // The first term repeats every 256 bytes; the second adds one for each 4096, so byte 0 is
        // 0 and byte 4096 is 1. Data displaced by whole 4096-byte steps therefore still fails the
        // comparison, up to the full repeat at 1 MiB.
        for (size_t i = 0; i < bytes; ++i)
            source[i] = static_cast<uint8_t>(i * 7 + i / 4096);
    }
    ~TransferWorld() {
        vmaDestroyImage(world.state.allocator, image, imageMemory);
        vmaDestroyBuffer(world.state.allocator, readback, readbackMemory);
    }
    // Creation results are not kept, so success is judged here by the handles and the mapped
    // address. Call it before any transfer.
    bool ready() const { return image && readback && readbackInfo.pMappedData; }

    VkCommandBuffer begin(uint32_t slot) {
        VkCommandBuffer commandBuffer;
        acquireCommandBuffer(&world.frames[slot], 0, &commandBuffer);
        const VkCommandBufferBeginInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                            VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT, nullptr};
        vkBeginCommandBuffer(commandBuffer, &info);
        return commandBuffer;
    }
    // Besides changing the layout, the barrier orders earlier transfer reads and writes of the
    // image before later ones, so successive copies cannot overlap.
    void layout(VkCommandBuffer commandBuffer, VkImageLayout from, VkImageLayout to) {
        VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
        barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT | VK_ACCESS_TRANSFER_READ_BIT;
        barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT | VK_ACCESS_TRANSFER_READ_BIT;
        barrier.oldLayout = from;
        barrier.newLayout = to;
        barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = image;
        barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdPipelineBarrier(commandBuffer, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
                             nullptr, 0, nullptr, 1, &barrier);
    }
    // The wait must come before the slot is recycled, because the GPU reads the staging range
    // until the copy has finished.
    void finish(uint32_t slot, VkCommandBuffer commandBuffer) {
        vkEndCommandBuffer(commandBuffer);
        world.lavapipe.submitAndWait(commandBuffer);
        retireStagingBlocks(&world.frames[slot]);
        finishSubmission(&world.state, slot);
    }
    // Row length and image height stay 0, which means tightly packed rows, matching the side *
    // side * 4 layout of source and target. The buffer offset is 0 unless the caller sets it.
    VkBufferImageCopy region() const {
        VkBufferImageCopy copy{};
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.imageExtent = {side, side, 1};
        return copy;
    }

    void upload(uint32_t slot) {
        QVRVulkanStagingRange range;
        allocateStagingRange(&world.frames[slot], bytes, 0, &range);
        std::memcpy(range.mapped, source.data(), bytes);
        VkCommandBuffer commandBuffer = begin(slot);
        // The first time, the old layout is undefined, which lets the driver discard the contents.
        // Later the image is in the layout the previous upload left. Either way the copy
        // overwrites every texel.
        layout(commandBuffer, layoutKnown ? VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL : VK_IMAGE_LAYOUT_UNDEFINED,
               VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        VkBufferImageCopy copy = region();
        // The range is a part of a larger shared buffer, so the copy has to start at its offset.
        copy.bufferOffset = range.offset;
        vkCmdCopyBufferToImage(commandBuffer, range.buffer, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
        // Leaves the image as readBack() expects it, which is why that method records no layout
        // change of its own and needs an upload before it.
        layout(commandBuffer, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        layoutKnown = true;
        finish(slot, commandBuffer);
    }

    void readBack(uint32_t slot) {
        VkCommandBuffer commandBuffer = begin(slot);
        const VkBufferImageCopy copy = region();
        vkCmdCopyImageToBuffer(commandBuffer, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback, 1, &copy);
        // Waiting for the submission alone does not make the transfer's writes visible to the CPU;
        // this barrier makes them available to host reads.
        const VkMemoryBarrier toHost{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_TRANSFER_WRITE_BIT,
                                     VK_ACCESS_HOST_READ_BIT};
        vkCmdPipelineBarrier(commandBuffer, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &toHost,
                             0, nullptr, 0, nullptr);
        finish(slot, commandBuffer);
        // Drops stale CPU cache lines where the memory is not coherent, so it has to sit between
        // the wait and the memcpy.
        vmaInvalidateAllocation(world.state.allocator, readbackMemory, 0, VK_WHOLE_SIZE);
        std::memcpy(target.data(), readbackInfo.pMappedData, bytes);
    }
};

void BM_TextureUploadAndReadbackAgainstMemcpy(benchmark::State& state) {
    StagingWorld world;
    if (!world.open()) {
        state.SkipWithError("no lavapipe device");
        return;
    }
    // Declared after world and so destroyed before it, while the allocator that its image and
    // buffer came from still exists.
    TransferWorld transfer(world, uint32_t(state.range(0)));
    if (!transfer.ready()) {
        state.SkipWithError("no image or readback buffer");
        return;
    }
    // An untimed round trip proves that the copies carry the right bytes before any speed is
    // reported. It also sets layoutKnown, so every timed upload takes the same path.
    transfer.upload(0);
    transfer.readBack(1);
    if (transfer.target != transfer.source) {
        state.SkipWithError("the texture read back differs from what was uploaded");
        return;
    }
    // The vector zeroes its bytes, so its pages are already touched when the first timed memcpy
    // writes them.
    std::vector<uint8_t> copy(transfer.bytes);
    double uploadTime = 0, readbackTime = 0, memcpyTime = 0;
    uint32_t slot = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        transfer.upload(slot);
        const auto uploaded = Clock::now();
        transfer.readBack((slot + 1) % submissionSlotCount);
        const auto readBack = Clock::now();
        std::memcpy(copy.data(), transfer.source.data(), transfer.bytes);
        benchmark::DoNotOptimize(copy.data());
        // Makes the compiler treat the copied bytes as read, so the memcpy cannot be removed.
        benchmark::ClobberMemory();
        const auto copied = Clock::now();
        uploadTime += seconds(start, uploaded);
        readbackTime += seconds(uploaded, readBack);
        memcpyTime += seconds(readBack, copied);
        // An iteration uses two neighbouring slots, so the next one starts two further on. With
        // three slots, for instance, the pairs would run 0 and 1, 2 and 0, 1 and 2.
        slot = (slot + 2) % submissionSlotCount;
    }
    const double iterations = double(state.iterations());
    state.counters["upload_ms"] = uploadTime / iterations * 1e3;
    state.counters["readback_ms"] = readbackTime / iterations * 1e3;
    state.counters["memcpy_ms"] = memcpyTime / iterations * 1e3;
    // Both totals cover the same iterations and bytes, so they divide directly: 3 ms against 1 ms
    // gives 3, and lower is better.
    state.counters["upload/memcpy"] = uploadTime / memcpyTime;
    state.counters["readback/memcpy"] = readbackTime / memcpyTime;
}

// Runs five sides, 256, 512, 1024, 2048 and 4096, each moving four times the bytes of the one
// before, from 256 KiB to 64 MiB.
BENCHMARK(BM_TextureUploadAndReadbackAgainstMemcpy)->RangeMultiplier(2)->Range(256, 4096)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
