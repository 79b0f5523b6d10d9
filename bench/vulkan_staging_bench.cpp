// Staging memory of the Vulkan backend on lavapipe, side by side in the same
// iterations: frame-context staging ranges (a 16-byte bump pointer in
// pooled, persistently mapped 32 MiB blocks) against a VkBuffer with its
// own vkAllocateMemory, bind and map per request. A batch is 64 requests of
// one size, 64 B to 64 KiB, then the slot is recycled (ranges) or every
// buffer destroyed (reference). Counters: ns per request of each, their
// ratio (reference / ranges, above 1 when the ranges are faster), and the
// VkDeviceMemory objects the ranges made after the warm-up batch (0 when
// the pools serve every block).
#include "render/vulkan/frames/frame_context.h"
#include "render/vulkan/frames/submission_completion.h"
#include "vulkan/backend_test_services.h"
#include "vulkan/lavapipe_device.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <vector>

using namespace korvalith::render::vulkan;

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t requestsPerBatch = 64;

double seconds(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double>(to - from).count(); }

struct StagingWorld {
    test::PlainLavapipeDevice lavapipe;
    QVRVulkanDeviceState state{};
    std::vector<QVRVulkanFrameContext> frames = std::vector<QVRVulkanFrameContext>(submissionSlotCount);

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
        const uint32_t families[queueKindCount] = {0, 0, 0};
        state.device = lavapipe.device;
        state.pools = createObjectPools(lavapipe.instance, lavapipe.device, state.allocator, families, {1, 0});
        state.frameContexts = frames.data();
        for (QVRVulkanFrameContext& frame : frames)
            initFrameContext(&frame, lavapipe.instance, lavapipe.device, state.allocator, state.pools);
        return state.pools != nullptr;
    }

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
            benchmark::DoNotOptimize(range.mapped);
        }
        retireStagingBlocks(&frame);
        finishSubmission(&state, slot);
    }

    void referenceBatch(uint64_t size, uint32_t memoryType) {
        const VkDevice device = lavapipe.device;
        VkBuffer buffers[requestsPerBatch];
        VkDeviceMemory memories[requestsPerBatch];
        for (uint32_t i = 0; i < requestsPerBatch; ++i) {
            const VkBufferCreateInfo bufferInfo{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, nullptr, 0, size,
                                                VK_BUFFER_USAGE_TRANSFER_SRC_BIT, VK_SHARING_MODE_EXCLUSIVE, 0, nullptr};
            vkCreateBuffer(device, &bufferInfo, nullptr, &buffers[i]);
            VkMemoryRequirements requirements;
            vkGetBufferMemoryRequirements(device, buffers[i], &requirements);
            const VkMemoryAllocateInfo allocateInfo{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, requirements.size,
                                                    memoryType};
            vkAllocateMemory(device, &allocateInfo, nullptr, &memories[i]);
            vkBindBufferMemory(device, buffers[i], memories[i], 0);
            void* mapped = nullptr;
            vkMapMemory(device, memories[i], 0, VK_WHOLE_SIZE, 0, &mapped);
            benchmark::DoNotOptimize(mapped);
        }
        for (uint32_t i = 0; i < requestsPerBatch; ++i) {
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
    vmaFindMemoryTypeIndex(world.state.allocator, ~0u, &cpuOnly, &memoryType);
    world.rangeBatch(0, size); // warm-up: the first block is made here
    const uint32_t warmObjects = world.deviceMemoryObjects();
    double rangeTime = 0, referenceTime = 0;
    uint32_t slot = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        world.rangeBatch(slot, size);
        const auto middle = Clock::now();
        world.referenceBatch(size, memoryType);
        const auto end = Clock::now();
        rangeTime += seconds(start, middle);
        referenceTime += seconds(middle, end);
        slot = (slot + 1) % submissionSlotCount;
    }
    const double requests = double(state.iterations()) * requestsPerBatch;
    state.counters["range_ns"] = rangeTime / requests * 1e9;
    state.counters["buffer_ns"] = referenceTime / requests * 1e9;
    state.counters["buffer/range"] = referenceTime / rangeTime;
    state.counters["new_device_memory"] = double(world.deviceMemoryObjects()) - double(warmObjects);
}

BENCHMARK(BM_StagingRangesAgainstBufferPerRequest)->RangeMultiplier(4)->Range(64, 64 << 10)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
