// The CPU engine's hooks on a real CPU engine context: the host cache
// round trip of a real image, budget reservation and limits, the render
// loop's go/no-go check, and the core running a graph against the backend.
#include "engine/core/backend_hooks.h"
#include "engine/core/compute_job.h"
#include "engine/cpu/cpu_hooks.h"
#include "engine/cpu/cpu_image_jobs.h"
#include "tests/engine/cpu/cpu_engine_fixture.h"
#include "tests/support/test_image_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstring>
#include <string>

using namespace korvalith::engine;
using namespace korvalith::testing;

namespace {

// What the host's callbacks saw, and the pixels its cache holds.
struct HostSide {
    // One line per CacheEvict call, in call order, with the operation bits as a number.
    std::vector<std::string> events;
    std::vector<uint8_t> stored;
    // The address the engine passed when storing, kept for comparison only, as the memory may be
    // gone by then.
    void* storedFrom = nullptr;
    std::vector<uint32_t> budgetExceeded;
    std::vector<uint64_t> jobsCompleted;
} host;

// Plays the host's cache with room for one image. An operation is a set of bits, so one call can
// ask for several steps. Fetch has to come before Remove, or the copy would be made from an
// emptied vector.
void onCacheEvict(KorvalithHandle_*, uint32_t operation, uint32_t node, void* buffer, uint64_t size) {
    host.events.push_back(std::to_string(operation) + " node " + std::to_string(node) + " size " +
                          std::to_string(size));
    auto* bytes = static_cast<uint8_t*>(buffer);
    if (operation & KorvalithCacheOp_Store) {
        // Copies the bytes, because the engine gives up the pixel block after the call.
        host.stored.assign(bytes, bytes + size);
        host.storedFrom = buffer;
    }
    // Copies no more than the smaller of the two sizes, so a mismatch cannot run past either
    // buffer.
    if (operation & KorvalithCacheOp_Fetch) std::memcpy(buffer, host.stored.data(), std::min(size, host.stored.size()));
    if (operation & KorvalithCacheOp_Remove) host.stored.clear();
}
void onBudgetExceeded(KorvalithHandle_*, uint32_t poolCode) { host.budgetExceeded.push_back(poolCode); }
void onJobCompleted(KorvalithHandle_*, uint64_t userValue) { host.jobsCompleted.push_back(userValue); }

class CpuHooksTest : public CpuEngineTest {
protected:
    void SetUp() override {
        // Has to run first, since it creates the handle that the job points to below.
        CpuEngineTest::SetUp();
        // The record is global and would otherwise carry events over from the previous test.
        host = HostSide{};
        job.handle = handle;
    }
    void setCallback(uint32_t slot, auto function) {
        ASSERT_EQ(korvalithContextSetCallback(context, slot, reinterpret_cast<KorvalithCallbackFn>(function)), 0u);
    }
    // A reference to the live count of bytes charged to the CPU pool, so each read gives the
    // current value.
    uint64_t& poolUse() { return handle->caches.budget.use[BudgetPool_Cpu]; }

    ComputeJob job;
};

} // namespace

TEST_F(CpuHooksTest, EvictAndRestoreARealImageThroughTheHostCache) {
    setCallback(KorvalithCallbackSlot_CacheEvict, onCacheEvict);
    // Linear bit and bit 6 travel with the format byte.
    const uint32_t format = ImageFormat_Rgba8 | ImageFormat_Linear | 0x40;
    // Sizes are given as powers of two: 8 and 8 make 256 x 256 pixels, and at 4 bytes each that is
    // 262144 bytes, the size in both events below.
    TiledImage* image = newImage(8, 8, format);
    fillTestPattern(image->pixels, imageByteSize(*image));
    // Eviction takes the pixels away, so both their contents and their address are saved
    // beforehand.
    const std::vector<uint8_t> pixels(static_cast<uint8_t*>(image->pixels),
                                      static_cast<uint8_t*>(image->pixels) + imageByteSize(*image));
    void* evictedPixels = image->pixels;
    NodeState& state = handle->graph.nodes[1];
    // Nothing is rendered here; the image is placed as the node's result by hand. The node now
    // owns it, which is why the test never releases the image itself.
    state.result = resultOf(image);
    EXPECT_EQ(nodeResultLocation(*handle, 1), ResultLocation_Cpu);

    ASSERT_TRUE(evictNodeResult(job, state));
    EXPECT_EQ(host.events, std::vector<std::string>{"1 node 1 size 262144"});
    // The host is given the engine's own pixel block, not a copy made for the call.
    EXPECT_EQ(host.storedFrom, evictedPixels);
    EXPECT_EQ(host.stored, pixels);
    EXPECT_TRUE(state.flags & NodeFlag_HostHeld);
    EXPECT_EQ(nodeResultLocation(*handle, 1), ResultLocation_HostHeld);
    // The image's pixels went back to the block cache: trimming frees them.
    trimHostMemory(*handle);
    // With the cached block trimmed, nothing may remain charged, which shows that the evicted
    // pixels were really given up.
    EXPECT_EQ(poolUse(), 0u);

    restoreNodeResult(*handle, 1);
    // Stops the test if the second event is missing, because the next line indexes it.
    ASSERT_EQ(host.events.size(), 2u);
    EXPECT_EQ(host.events[1], "6 node 1 size 262144");
    EXPECT_FALSE(state.flags & NodeFlag_HostHeld);
    const TiledImage* restored = imageOf(state.result);
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(restored->log2Width, 8u);
    EXPECT_EQ(restored->log2Height, 8u);
    // The whole format value has to survive the round trip, including the two bits beside the
    // pixel type.
    EXPECT_EQ(restored->format, format);
    EXPECT_EQ(restored->refCount, 1u);
    EXPECT_EQ(restored->ownsPixels, 1u);
    EXPECT_EQ(0, std::memcmp(restored->pixels, pixels.data(), pixels.size()));

    releaseNodeResult(*handle, state);
    trimHostMemory(*handle);
    EXPECT_EQ(poolUse(), 0u);
}

TEST_F(CpuHooksTest, AnImageAJobStillReadsIsNotEvicted) {
    setCallback(KorvalithCallbackSlot_CacheEvict, onCacheEvict);
    TiledImage* image = newImage(5, 5, ImageFormat_L16);
    // Created without pixels, since the test only needs it as the target of the job.
    TiledImage* out = newImage(5, 5, ImageFormat_L16, false);
    ImageJob* reader = createImageJob(*handle, imageKernelId(ImageKernelKind_Levels, 0), out, image, nullptr, nullptr);
    ASSERT_NE(reader, nullptr);
    queueImageJob(*handle, *reader); // chained, not dispatched
    NodeState& state = handle->graph.nodes[0];
    state.result = resultOf(image);
    // The queued job still has to read the pixels, so eviction refuses. It also has to leave the
    // result, the flag and the host untouched.
    EXPECT_FALSE(evictNodeResult(job, state));
    EXPECT_EQ(imageOf(state.result), image);
    EXPECT_FALSE(state.flags & NodeFlag_HostHeld);
    EXPECT_TRUE(host.events.empty());

    finishImageJobs(*handle);
    // Once the job has finished, the only reference left is the node's.
    EXPECT_EQ(image->refCount, 1u);
    release(out);
    // Without a CacheEvict callback nothing is handed over either.
    ASSERT_EQ(korvalithContextSetCallback(context, KorvalithCallbackSlot_CacheEvict, nullptr), 0u);
    // No job reads the image any more, so the missing callback is the only reason left to refuse.
    EXPECT_FALSE(evictNodeResult(job, state));
    EXPECT_EQ(imageOf(state.result), image);
    releaseNodeResult(*handle, state);
}

TEST_F(CpuHooksTest, DroppingAHostHeldResultTellsTheHostAndFreesTheDescriptor) {
    setCallback(KorvalithCallbackSlot_CacheEvict, onCacheEvict);
    for (int round = 0; round < 40; ++round) {
        NodeState& state = handle->graph.nodes[round % 3];
        // Each round makes a new image, hands it to the host and drops it without fetching it
        // back.
        state.result = resultOf(newImage(4, 4, ImageFormat_Rgba32F));
        ASSERT_TRUE(evictNodeResult(job, state));
        releaseNodeResult(*handle, state);
        EXPECT_EQ(state.result, nullptr);
        EXPECT_FALSE(state.flags & NodeFlag_HostHeld);
    }
    // The last round is 39, and 39 % 3 is 0, hence node 0. Dropping passes no pixels, so the size
    // is 0.
    EXPECT_EQ(host.events.back(), "4 node 0 size 0");
    // 40 rounds with two calls each: one that stores and one that drops.
    EXPECT_EQ(host.events.size(), 80u);
    // The descriptors of all 40 images fit in one slab block, since each is given back before the
    // next is made.
    EXPECT_EQ(slabBlockCount(cpu().descriptorPool), 1u);
}

// reserveBudget brings the pool down to use - min(use, use + bytes - limit).
// Pinned bytes are charged directly and cannot be freed; a cached 16-byte
// block (48 bytes with its header) can. The callback shows whether the
// target was reached.
TEST_F(CpuHooksTest, ReserveBudgetEvictsDownToTheRoomTheAllocationNeeds) {
    setCallback(KorvalithCallbackSlot_BudgetExceeded, onBudgetExceeded);
    struct Case {
        const char* name;
        // Bytes charged by count only, with no memory behind them, so that eviction finds nothing
        // to free for them.
        uint64_t pinned;
        bool cachedBlock;
        uint64_t limit, bytes;
        uint64_t useAfter;
        bool exceeded;
    };
    // First row: 902 pinned and 48 cached make 950. The target is 950 - min(950, 950 + 100 - 1000)
    // = 900, but freeing the cached block only gets to 902, so the host is told. In the fourth row
    // the excess is 20 + 100 - 10 = 110, more than the 20 in use, so the target stops at 0.
    const Case cases[] = {
        {"use 950, limit 1000, 100 more: target 900 not reached", 902, true, 1000, 100, 902, true},
        {"use 948, 100 more: target 900 reached", 900, true, 1000, 100, 900, false},
        {"use 949, 100 more: target 900 missed by one", 901, true, 1000, 100, 901, true},
        {"use 20 over limit 10: target 0 not reached", 20, false, 10, 100, 20, true},
        {"use 48 over limit 10: target 0 reached", 0, true, 10, 100, 0, false},
        {"fits exactly: nothing happens", 900, true, 1000, 52, 948, false},
        {"unlimited: nothing happens", 5000, true, kUnlimitedBudget, 1u << 30, 5048, false},
    };
    for (const Case& c : cases) {
        host.budgetExceeded.clear();
        // Acquiring and releasing at once leaves the block in the cache, where it stays charged at
        // 48 bytes but can be freed.
        if (c.cachedBlock) releaseCachedBlock(handle->caches.blockCache, acquireCachedBlock(handle->caches.blockCache, 16, 64));
        chargeBudget(handle->caches.budget, BudgetPool_Cpu, c.pinned);
        // Set only after the charges, so that building up the row's use is not limited itself.
        handle->caches.budget.limit[BudgetPool_Cpu] = c.limit;
        // Only makes room and does not charge the new bytes: the row that fits exactly stays at
        // 948 instead of going to 1000.
        reserveBudget(handle->caches.budget, BudgetPool_Cpu, c.bytes);
        EXPECT_EQ(poolUse(), c.useAfter) << c.name;
        EXPECT_EQ(host.budgetExceeded, c.exceeded ? std::vector<uint32_t>{0} : std::vector<uint32_t>{}) << c.name;
        handle->caches.budget.limit[BudgetPool_Cpu] = kUnlimitedBudget;
        // Undoes the pinned charge, and the trim below frees a cached block that was not evicted.
        // Each row has to start from 0, so a remainder ends the test instead of skewing the rows
        // after it.
        releaseBudget(handle->caches.budget, BudgetPool_Cpu, c.pinned);
        trimHostMemory(*handle);
        ASSERT_EQ(poolUse(), 0u) << c.name;
    }
}

TEST_F(CpuHooksTest, BudgetLimitsOfZeroAreUnlimitedAndEvictNothing) {
    setCallback(KorvalithCallbackSlot_BudgetExceeded, onBudgetExceeded);
    releaseCachedBlock(handle->caches.blockCache, acquireCachedBlock(handle->caches.blockCache, 8192, 64));
    // Read from the pool rather than written as 8192, because the charge includes the block's
    // header.
    const uint64_t cached = poolUse();
    KorvalithHardResources_ block{};
    block.cpuBudget = 40960;
    block.gpuBudget = 8192;
    setBudgetLimits(handle->caches.budget, block);
    EXPECT_EQ(handle->caches.budget.limit[BudgetPool_Cpu], 40960u);
    EXPECT_EQ(handle->caches.budget.limit[BudgetPool_Gpu], 8192u);

    block = {};
    // Zero in the resource block means no limit, not an empty budget; taken literally, it would
    // evict the whole cache.
    applyMemoryBudgets(handle->caches.budget, block);
    EXPECT_EQ(handle->caches.budget.limit[BudgetPool_Cpu], kUnlimitedBudget);
    EXPECT_EQ(handle->caches.budget.limit[BudgetPool_Gpu], kUnlimitedBudget);
    EXPECT_EQ(poolUse(), cached);

    // A limit below the use trims the cache down to it.
    block.cpuBudget = 1000;
    applyMemoryBudgets(handle->caches.budget, block);
    // The cache frees whole blocks: the single one is larger than 1000 bytes, so the use drops to
    // 0 and not to 1000.
    EXPECT_EQ(poolUse(), 0u);
    // The target was reached by trimming, so the host has nothing to hear about.
    EXPECT_TRUE(host.budgetExceeded.empty());
}

TEST_F(CpuHooksTest, WorkerZeroDisabledSuspendsRendering) {
    useWorkers(context->workerCount);
    EXPECT_TRUE(renderDeviceReady(*handle));
    // A disabled worker other than worker 0 does not hold rendering up.
    handle->resources.currentResources.workerDisabled[1] = 1;
    EXPECT_TRUE(renderDeviceReady(*handle));
    // Turns on all the other workers, so the refusal below can only come from worker 0.
    for (uint32_t w = 1; w < KorvalithMaxWorkers; ++w) handle->resources.currentResources.workerDisabled[w] = 0;
    handle->resources.currentResources.workerDisabled[0] = 1;
    EXPECT_FALSE(renderDeviceReady(*handle));
}

// The blend output is encoded for both jobs; the uniform nodes keep no
// results once no queued job needs them.
TEST_F(CpuHooksTest, TheCoreRunsAGraphAgainstTheCpuBackend) {
    setCallback(KorvalithCallbackSlot_JobCompleted, onJobCompleted);
    // Output 0 is the blend's image and output 1 the value on node 0, in the order the graph adds
    // them.
    const uint32_t outputs[] = {0, 1};
    ASSERT_EQ(korvalithHandlePushOutputs(handle, 0, outputs, 2, 7), 0u);
    ASSERT_EQ(korvalithHandlePushOutputs(handle, 0, outputs, 1, 8), 0u);
    ASSERT_EQ(korvalithHandleStart(handle, 0), 0u);
    // Checked right after the start call, so both jobs have to be complete when it returns, and in
    // the order they were pushed.
    EXPECT_EQ(host.jobsCompleted, (std::vector<uint64_t>{7, 8}));
    uint32_t state = 0;
    ASSERT_EQ(korvalithHandleGetState(handle, nullptr, &state), 0u);
    EXPECT_EQ(state, uint32_t(KorvalithHandleState_Idle));
    KorvalithTexture_ texture{};
    ASSERT_EQ(korvalithHandleGetOutputs(handle, 0, 0, 1, &texture), 0u);
    ASSERT_NE(texture.buffer, nullptr);
    EXPECT_EQ(texture.width, 16u);
    EXPECT_EQ(texture.height, 16u);
    EXPECT_EQ(texture.pixelFormat, KorvalithPixelFormat_L8);
    EXPECT_EQ(texture.mipCount, 1u);
    const auto* grey = static_cast<const uint8_t*>(texture.buffer);
    // 16 x 16 pixels at one byte each are 256 bytes. Two uniform inputs blend to one grey, so all
    // of them equal the first.
    EXPECT_EQ(std::count(grey, grey + 256, grey[0]), 256);
    // A buffer that was never drawn could also be uniform, but at 0.
    EXPECT_GT(grey[0], 0u);
    EXPECT_EQ(korvalithContextTextureRelease(context, &texture), 0u);
    for (uint32_t node : {0u, 1u})
        EXPECT_EQ(nodeResultLocation(*handle, node), ResultLocation_None) << node;
}

namespace {
int pixelBlocks = 0;
// Refuses the third pixel block of a 16x16 grey image (512 bytes + header).
void* refusingThirdPixelBlock(uint64_t size, uint64_t alignment) {
    // The size is tested first, so only blocks of 576 bytes move the counter: 16 x 16 x 2 = 512
    // for the pixels and 64 for the header. Just the third is refused; later ones succeed.
    if (size == 576 && ++pixelBlocks == 3) return nullptr;
    void* memory = nullptr;
    return posix_memalign(&memory, alignment, size) == 0 ? memory : nullptr;
}
} // namespace

// When a node's pixels cannot be had, the node has no result, and a blend
// reading it sees a missing input instead of pixel-less tiles.
TEST_F(CpuEngineTest, ANodeWhosePixelsCannotBeHadHasNoResult) {
    EngineBinaryBuilder builder;
    const uint32_t a = addUniform(builder, 0.25f), b = addUniform(builder, 0.5f);
    const uint32_t first = addBlend(builder, a, b);
    const uint32_t second = addBlend(builder, first, b);
    builder.addImageOutput(5, second, KorvalithPixelFormat_L8);
    KorvalithHandle_* target = makeHandle(builder.build());
    // Reset before the callback is installed, because the counter is global. The handle already
    // exists by then, so its own set-up does not pass through the callback.
    pixelBlocks = 0;
    ASSERT_EQ(korvalithContextSetCallback(context, KorvalithCallbackSlot_Malloc,
                                          reinterpret_cast<KorvalithCallbackFn>(refusingThirdPixelBlock)),
              0u);
    ASSERT_EQ(korvalithHandlePushOutputs(target, 0, nullptr, 0, 0), 0u);
    // The refused allocation does not fail the call: the start still returns 0, and the failure
    // shows in the output's state.
    ASSERT_EQ(korvalithHandleStart(target, 0), 0u);
    // Makes sure that the refusal took place; without it the rest would prove nothing.
    EXPECT_GE(pixelBlocks, 3);
    KorvalithOutputDesc desc{};
    ASSERT_EQ(korvalithHandleGetOutputDesc(target, 0, &desc), 0u);
    EXPECT_EQ(desc.state, 3u); // the output failed, nothing crashed
    korvalithContextSetCallback(context, KorvalithCallbackSlot_Malloc, nullptr);
}

// Two handles of one context rendered from two host threads at once share
// the context's workers and job queue; each gets its own, exact output.
TEST_F(CpuEngineTest, TwoHandlesOfOneContextRenderAtOnce) {
    // Builds a line of 12 blends that should hand the start value through unchanged, so 0.0 ends
    // as 0 and 1.0 as 255. The 0.5 foreground would show up in the result if a blend went wrong or
    // read another handle's tiles.
    auto chain = [](float start) {
        EngineBinaryBuilder builder;
        uint32_t x = addUniform(builder, start, false, 8);
        const uint32_t half = addUniform(builder, 0.5f, false, 8);
        for (int i = 0; i < 12; ++i) x = addBlend(builder, x, half, 0.0f); // opacity 0 keeps the background
        builder.addImageOutput(5, x, KorvalithPixelFormat_L8);
        return builder.build();
    };
    // Both handles are made before the threads start, because makeHandle changes the fixture's
    // containers without a lock.
    KorvalithHandle_* first = makeHandle(chain(0.0f));
    KorvalithHandle_* second = makeHandle(chain(1.0f));
    // Both threads add to this count, so it is atomic; it is judged once they have joined.
    std::atomic<int> wrong{0};
    auto run = [&](KorvalithHandle_* target, uint8_t expected) {
        for (int round = 0; round < 40; ++round) {
            korvalithHandlePushOutputs(target, 0, nullptr, 0, 0);
            korvalithHandleStart(target, 0);
            KorvalithTexture_ texture{};
            if (korvalithHandleGetOutputs(target, 0, 0, 1, &texture) != 0) {
                ++wrong;
                // The texture was not filled in, so the round ends before its buffer is read.
                continue;
            }
            const auto* pixels = static_cast<const uint8_t*>(texture.buffer);
            const size_t last = size_t(texture.width) * texture.height - 1;
            // Checks the first and last pixel, so an image finished only at its start is noticed
            // too.
            if (pixels[0] != expected || pixels[last] != expected) ++wrong;
            // Gives the buffer back in each round, so the 40 rounds do not pile up memory.
            korvalithContextTextureRelease(context, &texture);
        }
    };
    // The threads copy the lambda, but it refers to the counter and the fixture by reference, so
    // both have to be joined before this test returns.
    std::thread one(run, first, uint8_t(0)), two(run, second, uint8_t(255));
    one.join();
    two.join();
    EXPECT_EQ(wrong.load(), 0);
}
