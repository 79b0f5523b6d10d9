// The shared instance batcher over the mock backend: buffer pairs, when a
// batch is drawn, how buffers alternate, the flush order and what comes
// back to the pool.
#include "engine/gpu/gpu_instance_batcher.h"
#include "engine/gpu/gpu_texture_pool.h"
#include "tests/engine/gpu/gpu_layer_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace korvalith::testing {
namespace {

using namespace engine::gpu;

// Checks instance batching by filling batchers and reading back the draws, calls and mapped
// buffers that the mock backend recorded. The batcher tests first mark variants as in use or
// install image blocks, then initialise the batchers they write to, which gives these their buffer
// pairs. emitInstance draws and flips a batch once it is full, while writeInstance leaves the
// drawing to a flush. A flush with false keeps the buffers for further instances; one with true
// hands them back. The number in colour[0] identifies an instance in a recorded draw, so both
// content and order can be checked.
PatternInstance numbered(uint32_t n) {
    PatternInstance instance{};
    instance.colour[0] = float(n);
    instance.parameter = float(n) * 0.5f;
    return instance;
}

// Sets up a walk by hand with one thread slot and no images. Tests that need more slots or images
// change the walk before they initialise batchers.
class InstanceBatcherTest : public GpuLayerTest {
protected:
    void SetUp() override {
        // The base has to run first: backend() goes through the context created there.
        GpuLayerTest::SetUp();
        walk = std::make_unique<InstanceBatchWalk>();
        walk->backend = &backend();
        walk->target = &target;
        walk->threadSlots = 1;
        // Codes for the two blend variants of an output flag of false. A draw takes the one its
        // variant selects, so variant 3 below uses the second.
        walk->blendCodes[0] = instanceBlendCode(false, 0);
        walk->blendCodes[1] = instanceBlendCode(false, 1);
        walk->walking = true;
        // Batch keys count from 0, so -1 matches none and the walk starts with nothing bound.
        walk->bound.key = -1;
        target.backend = &backend();
        // The image tests depend on this single channel: a lease with mask 1 matches the target
        // and is drawn, one with mask 15 is dropped.
        target.channelMask = 1;
    }

    // Shape variant `variant` in use with a (mock) program.
    void useShapeVariant(uint32_t variant) { walk->shapes[variant].program = &program; }

    GpuProgram program{};
    PassTarget target{};
    // Declared after program and target, to which it holds pointers, so it is destroyed before
    // them.
    std::unique_ptr<InstanceBatchWalk> walk;
};

TEST_F(InstanceBatcherTest, TheBatchIsDrawnAtItsLastInstanceAndTheNextGoesToTheOtherBuffer) {
    useShapeVariant(3);
    InstanceBatcher& batcher = walk->shapes[3].batchers[0];
    ASSERT_TRUE(initInstanceBatcher(backend(), batcher));
    ASSERT_NE(batcher.current, batcher.spare);
    // A full batch is 5460 instances of 48 bytes, and 5460 * 48 = 262080.
    EXPECT_EQ(batcher.limit - batcher.start, 262080);
    // Both pointers are noted now because the flip swaps current and spare inside the batcher.
    GpuBuffer* first = batcher.current;
    GpuBuffer* second = batcher.spare;
    EXPECT_EQ(first->stride, 48u);
    EXPECT_EQ(first->count, 5460u);

    // Instances 0 to 5458 leave room for exactly one more, so nothing may be drawn yet; number
    // 5459 fills the batch.
    for (uint32_t n = 0; n < 5459; ++n) emitInstance(*walk, batcher, 3, false, numbered(n));
    EXPECT_TRUE(mockGpuBackend().instanceDraws.empty());
    emitInstance(*walk, batcher, 3, false, numbered(5459));
    ASSERT_EQ(mockGpuBackend().instanceDraws.size(), 1u);
    const MockInstanceDraw& draw = mockGpuBackend().instanceDraws[0];
    EXPECT_EQ(draw.buffer, first);
    EXPECT_EQ(draw.key, 3u);
    ASSERT_EQ(draw.instances.size(), 5460u);
    EXPECT_EQ(draw.instances[5459].colour[0], 5459.0f);
    EXPECT_EQ(draw.blendCode, InstanceBlend_GreyMax); // variant 3 is shape 1 with blend variant 1

    // The 5461st instance starts the other buffer.
    EXPECT_EQ(batcher.current, second);
    EXPECT_EQ(batcher.spare, first);
    // The flip comes together with the draw and does not wait for the next write, so the batcher
    // is already empty here.
    EXPECT_TRUE(instanceBatchEmpty(batcher));
    emitInstance(*walk, batcher, 3, false, numbered(5460));
    EXPECT_EQ(batcher.writePosition - batcher.start, 48);
    PatternInstance stored;
    // Reads the instance back through the mapped memory, which has to happen before the final
    // flush unmaps it.
    std::memcpy(&stored, batcher.start, sizeof stored);
    EXPECT_EQ(stored.colour[0], 5460.0f);

    // The partial batch of one instance is drawn from the second buffer, after which the batcher
    // holds no buffer and nothing stays mapped.
    flushInstanceBatches(*walk, true);
    ASSERT_EQ(mockGpuBackend().instanceDraws.size(), 2u);
    EXPECT_EQ(mockGpuBackend().instanceDraws[1].buffer, second);
    EXPECT_EQ(mockGpuBackend().instanceDraws[1].instances.size(), 1u);
    EXPECT_EQ(batcher.current, nullptr);
    EXPECT_EQ(mockGpuBackend().mappedBuffers, 0u);
}

TEST_F(InstanceBatcherTest, TheFinalFlushDrawsOnlyNonEmptyBatchersInVariantThenImageOrder) {
    walk->threadSlots = 3;
    for (uint32_t variant : {1u, 8u, 33u}) useShapeVariant(variant);
    // Image 0 is left as constructed and gets no batchers, so the image draws below come from
    // image 1.
    auto images = std::make_unique<ImageBatchBlock[]>(2);
    GpuTextureRef grey{};
    grey.channelMask = 1;
    images[1].lease = &grey;
    images[1].variantMask = 0b1001 | 1u << 14; // variants 0 and 3; 14 is no variant
    walk->images = images.get();
    walk->imageCount = 2;
    for (auto* block : {&walk->shapes[1], &walk->shapes[8], &walk->shapes[33]})
        for (uint32_t slot = 0; slot < 3; ++slot) ASSERT_TRUE(initInstanceBatcher(backend(), block->batchers[slot]));
    for (uint32_t variant : {0u, 3u})
        for (uint32_t slot = 0; slot < 3; ++slot)
            ASSERT_TRUE(initInstanceBatcher(backend(), images[1].batchers[variant][slot]));

    // Slot 2 of variant 33, slot 0 of variant 1, slot 1 of image 1 variant 3
    // and slot 0 of image 1 variant 0 hold instances.
    writeInstance(walk->shapes[33].batchers[2], numbered(1));
    // The writes follow another order than the expected draws, so the flush cannot pass by keeping
    // write order. Variant 8 has batchers but no instances and must cause no draw.
    writeInstance(walk->shapes[1].batchers[0], numbered(2));
    writeInstance(walk->shapes[1].batchers[0], numbered(3));
    writeInstance(images[1].batchers[3][1], numbered(4));
    writeInstance(images[1].batchers[0][0], numbered(5));
    // Three shape variants and two image variants with three slots each make 9 + 6 = 15 batchers,
    // and two buffers each make 30. Just the current buffer of a pair is mapped, hence half of
    // them.
    const uint32_t buffersOut = 2 * (9 + 6);
    EXPECT_EQ(mockGpuBackend().mappedBuffers, buffersOut / 2);

    flushInstanceBatches(*walk, true);
    const auto& draws = mockGpuBackend().instanceDraws;
    ASSERT_EQ(draws.size(), 4u);
    EXPECT_EQ(draws[0].key, 1u);
    EXPECT_EQ(draws[0].instances.size(), 2u);
    EXPECT_EQ(draws[1].key, 33u);
    // Keys of image 1 start at 16 and add the variant. Shape keys can reach past 16 as well, as 33
    // shows, so the image flag is what tells the two apart.
    EXPECT_EQ(draws[2].key, 16u + 0);
    EXPECT_TRUE(draws[2].image);
    EXPECT_EQ(draws[3].key, 16u + 3);
    EXPECT_EQ(draws[3].instances[0].colour[0], 4.0f);
    EXPECT_EQ(mockGpuBackend().calls.back(), "endInstanceBatchState");
    EXPECT_EQ(mockGpuBackend().mappedBuffers, 0u);
    // Every buffer is back in the pool: the next thirty come from it.
    const uint32_t created = mockGpuBackend().buffersCreated;
    EXPECT_EQ(created, buffersOut);
    std::vector<GpuBuffer*> again;
    // All thirty are held at the same time, so a buffer missing from the pool would force a new
    // one and raise the count.
    for (uint32_t i = 0; i < buffersOut; ++i)
        again.push_back(acquireGpuBuffer(*backend().buffers, kInstanceBytes, kInstancesPerBatch, 2));
    EXPECT_EQ(mockGpuBackend().buffersCreated, created);
    for (GpuBuffer* buffer : again) releaseGpuBuffer(*backend().buffers, *buffer);
}

TEST_F(InstanceBatcherTest, TheFinalFlushDrawsTheSlotsLastBatchesOfAKeyAsOneRunInSlotOrder) {
    walk->threadSlots = 8;
    for (uint32_t variant : {4u, 9u}) useShapeVariant(variant);
    for (uint32_t variant : {4u, 9u})
        for (uint32_t slot = 0; slot < 8; ++slot)
            ASSERT_TRUE(initInstanceBatcher(backend(), walk->shapes[variant].batchers[slot]));
    // Variant 4: slots 7, 1, 4 and 2 end with partial batches (written in
    // that order, numbered by slot); variant 9: slot 5 alone.
    struct Written {
        uint32_t slot, count;
    };
    // Values are 10 * slot + n, so the three instances of slot 7 are 70, 71 and 72, and the slot
    // order can be read straight from the draw.
    for (const Written w : {Written{7, 3}, Written{1, 2}, Written{4, 1}, Written{2, 4}})
        for (uint32_t n = 0; n < w.count; ++n) writeInstance(walk->shapes[4].batchers[w.slot], numbered(10 * w.slot + n));
    writeInstance(walk->shapes[9].batchers[5], numbered(99));
    // Noted before the flush clears current. Slot 1 is the lowest slot of variant 4 with
    // instances, so its buffer leads the run.
    GpuBuffer* slotOne = walk->shapes[4].batchers[1].current;

    flushInstanceBatches(*walk, true);
    const auto& draws = mockGpuBackend().instanceDraws;
    ASSERT_EQ(draws.size(), 2u);
    EXPECT_EQ(draws[0].key, 4u);
    EXPECT_EQ(draws[0].batches, 4u);
    EXPECT_EQ(draws[0].buffer, slotOne);
    std::vector<float> order;
    for (const PatternInstance& instance : draws[0].instances) order.push_back(instance.colour[0]);
    EXPECT_EQ(order, (std::vector<float>{10, 11, 20, 21, 22, 23, 40, 70, 71, 72}));
    EXPECT_EQ(draws[1].key, 9u);
    EXPECT_EQ(draws[1].batches, 1u);
    ASSERT_EQ(draws[1].instances.size(), 1u);
    const auto& calls = mockGpuBackend().calls;
    // The four batches of key 4 share one run call, while the lone batch of key 9 goes through the
    // plain call.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "drawInstanceBatchRun"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "drawInstanceBatch"), 1);
    EXPECT_EQ(mockGpuBackend().mappedBuffers, 0u);
    for (uint32_t variant : {4u, 9u})
        for (const InstanceBatcher& batcher : walk->shapes[variant].batchers) EXPECT_EQ(batcher.current, nullptr);
}

TEST_F(InstanceBatcherTest, AFlushWhileTheWalkRunsDrawsAndFlipsButKeepsTheBuffers) {
    useShapeVariant(0);
    InstanceBatcher& batcher = walk->shapes[0].batchers[0];
    ASSERT_TRUE(initInstanceBatcher(backend(), batcher));
    GpuBuffer* first = batcher.current;
    writeInstance(batcher, numbered(7));
    // The partial batch is drawn although it is not full, and the batcher moves on to its other
    // buffer, mapped and empty, so writing can continue.
    flushInstanceBatches(*walk, false);
    ASSERT_EQ(mockGpuBackend().instanceDraws.size(), 1u);
    EXPECT_NE(batcher.current, first);
    EXPECT_NE(batcher.start, nullptr);
    EXPECT_TRUE(instanceBatchEmpty(batcher));
    flushInstanceBatches(*walk, true);
    EXPECT_EQ(mockGpuBackend().instanceDraws.size(), 1u); // nothing more to draw
    EXPECT_EQ(batcher.current, nullptr);
}

TEST_F(InstanceBatcherTest, ImageBatchesOnOtherChannelsThanTheTargetAreDropped) {
    auto images = std::make_unique<ImageBatchBlock[]>(1);
    GpuTextureRef colour{};
    colour.channelMask = 15;
    images[0].lease = &colour;
    images[0].variantMask = 1;
    walk->images = images.get();
    walk->imageCount = 1;
    InstanceBatcher& batcher = images[0].batchers[0][0];
    ASSERT_TRUE(initInstanceBatcher(backend(), batcher));
    // One instance more than a batch holds. The full batch gets as far as its draw and is dropped
    // there, because mask 15 differs from the target's 1; the extra instance then lands at the
    // start of the other buffer.
    for (uint32_t n = 0; n < kInstancesPerBatch + 1; ++n) emitInstance(*walk, batcher, 0, true, numbered(n));
    EXPECT_TRUE(mockGpuBackend().instanceDraws.empty());
    EXPECT_EQ(batcher.writePosition - batcher.start, 48); // flipped, and writing on
    flushInstanceBatches(*walk, true);
    EXPECT_TRUE(mockGpuBackend().instanceDraws.empty());
    EXPECT_EQ(mockGpuBackend().mappedBuffers, 0u);
}

TEST_F(InstanceBatcherTest, ABatcherWithoutBuffersOrMappingDropsItsInstances) {
    useShapeVariant(2);
    struct Case {
        bool failBuffers, failMappings;
    };
    // First no buffer can be created, then mapping fails. Both must leave null buffer pointers,
    // and writing to or flushing such a batcher has to stay harmless.
    for (const Case c : {Case{true, false}, Case{false, true}}) {
        mockGpuBackend().failBuffers = c.failBuffers;
        mockGpuBackend().failMappings = c.failMappings;
        InstanceBatcher& batcher = walk->shapes[2].batchers[0];
        EXPECT_FALSE(initInstanceBatcher(backend(), batcher));
        EXPECT_EQ(batcher.current, nullptr);
        EXPECT_EQ(batcher.spare, nullptr);
        EXPECT_EQ(writeInstance(batcher, numbered(1)), InstanceWrite::Dropped);
        flushInstanceBatches(*walk, true);
        EXPECT_TRUE(mockGpuBackend().instanceDraws.empty());
    }
    // A mapping lost at a flip: the batch was drawn, later instances are
    // dropped, and both buffers still go back.
    mockGpuBackend().failBuffers = false;
    mockGpuBackend().failMappings = false;
    InstanceBatcher& batcher = walk->shapes[2].batchers[0];
    ASSERT_TRUE(initInstanceBatcher(backend(), batcher));
    writeInstance(batcher, numbered(1));
    // Set after the batcher got its first mapping, so the failure strikes when the flush maps the
    // other buffer for the flip.
    mockGpuBackend().failMappings = true;
    flushInstanceBatches(*walk, false);
    EXPECT_EQ(mockGpuBackend().instanceDraws.size(), 1u);
    EXPECT_EQ(writeInstance(batcher, numbered(2)), InstanceWrite::Dropped);
    flushInstanceBatches(*walk, true);
    EXPECT_EQ(mockGpuBackend().instanceDraws.size(), 1u);
    EXPECT_EQ(batcher.current, nullptr);
    // The count covers the whole test including the failing rounds, so a failed initialisation may
    // not strand buffers that the later one would have to replace.
    EXPECT_EQ(mockGpuBackend().buffersCreated, 2u);
}

// With false, the flag the batcher tests use, variant 1 is the code that the first test meets as
// InstanceBlend_GreyMax.
TEST(InstanceBlendCodes, FollowTheOutputAndTheVariant) {
    EXPECT_EQ(instanceBlendCode(false, 0), 0x1u);
    EXPECT_EQ(instanceBlendCode(false, 1), 0x4u);
    EXPECT_EQ(instanceBlendCode(true, 0), 0x90011u);
    EXPECT_EQ(instanceBlendCode(true, 1), 0x5001u);
}

} // namespace
} // namespace korvalith::testing
