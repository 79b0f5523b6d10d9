#include "render/vulkan/frames/device_frames.h"
#include "render/vulkan/frames/frame_context.h"
#include "vulkan/backend_fixture.h"
#include "vulkan/backend_test_services.h"

#include <gtest/gtest.h>

#include <cstring>

namespace korvalith::render::vulkan::test {
namespace {

using LavapipeDeviceFrames = LavapipeTest;

// Stands in for the backend's allocator: refuses its n-th allocation (from
// 1) and fills every block it hands out with 0xA5, as memory nobody
// initialised may hold.
class RefusingAllocator {
public:
    explicit RefusingAllocator(uint32_t refused)
        : refused_(refused), memory_(backendServices().memory), real_(memory_->allocator) {
        memory_->allocator = &table_;
    }
    ~RefusingAllocator() { memory_->allocator = real_; }
    RefusingAllocator(const RefusingAllocator&) = delete;
    RefusingAllocator& operator=(const RefusingAllocator&) = delete;

private:
    static void* alloc(void* self, uint64_t size, uint32_t align) {
        auto& allocator = *static_cast<RefusingAllocator*>(self);
        if (++allocator.calls_ == allocator.refused_)
            return nullptr;
        void* block = allocator.real_->alloc(allocator.real_->userData, size, align);
        if (block)
            std::memset(block, 0xA5, size);
        return block;
    }
    static void* realloc(void* self, void* pointer, uint64_t oldSize, uint64_t newSize) {
        const QVRAllocator& real = *static_cast<RefusingAllocator*>(self)->real_;
        return real.realloc(real.userData, pointer, oldSize, newSize);
    }
    static void free(void* self, void* pointer) {
        const QVRAllocator& real = *static_cast<RefusingAllocator*>(self)->real_;
        real.free(real.userData, pointer);
    }

    uint32_t refused_;
    uint32_t calls_ = 0;
    IQVRMemory* memory_;
    const QVRAllocator* real_;
    const QVRAllocator table_{alloc, realloc, free, this};
};

// The object pools' record, then the 64 frame contexts: whichever cannot be
// had, creation fails and destruction frees what was made without walking
// frame contexts that were never initialised.
TEST(DeviceFrames, ARecordThatCannotBeAllocatedFailsCreationAndDestructionStillWorks) {
    useBackendServices();
    for (uint32_t refused : {1u, 2u}) {
        QVRVulkanDeviceState state{};
        {
            RefusingAllocator allocator(refused);
            EXPECT_FALSE(createDeviceFrames(state, {0, 0})) << refused;
        }
        destroyDeviceFrames(state);
        EXPECT_EQ(state.frameContexts, nullptr) << refused;
        EXPECT_EQ(state.pools, nullptr) << refused;
        EXPECT_EQ(state.pageAllocator, nullptr) << refused;
    }
}

// The device's own frame contexts, reached through its renderer table: a
// deferred sampler outlives an incomplete slot and goes exactly when the
// slot is finished (the validation run reports it at device destruction
// otherwise).
TEST_F(LavapipeDeviceFrames, DeferredObjectsGoExactlyAtFinishSubmission) {
    QVRDevice* device = createDevice();
    ASSERT_NE(device, nullptr);
    QVRVulkanDeviceState& state = stateOf(device);
    ASSERT_NE(state.frameContexts, nullptr);
    ASSERT_NE(state.pools, nullptr);
    ASSERT_NE(state.pageAllocator, nullptr);
    const auto* renderer =
        static_cast<const IQVRDeviceRenderer*>(device->queryDeviceInterface(device->userData, 0x8617340a762305c4ull));
    ASSERT_NE(renderer, nullptr);

    QVRVulkanFrameContext* frame = &state.frameContexts[3];
    VkSamplerCreateInfo samplerInfo{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    VkSampler sampler;
    ASSERT_EQ(vkCreateSampler(state.device, &samplerInfo, nullptr, &sampler), VK_SUCCESS);
    const VkSemaphore timeline = state.queueKinds[0].queues[0].timeline;
    addCompletionWait(frame, timeline, 1);
    deferDestroy(frame, QVRVulkanDeferredKind_Sampler, reinterpret_cast<uint64_t>(sampler));
    QVRVulkanStagingRange shared, own;
    allocateStagingRange(frame, 0x7FFFF0, 0, &shared);
    allocateStagingRange(frame, 0x7FFFF1, 0, &own);
    EXPECT_EQ(shared.buffer, frame->uploadBlock.buffer);
    EXPECT_NE(own.buffer, shared.buffer);
    retireStagingBlocks(frame);

    EXPECT_EQ(renderer->isSubmissionComplete(renderer->userData, 3), 0u);
    const VkSemaphoreSignalInfoKHR signal{VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO_KHR, nullptr, timeline, 1};
    ASSERT_EQ(vkSignalSemaphoreKHR(state.device, &signal), VK_SUCCESS);
    EXPECT_EQ(renderer->isSubmissionComplete(renderer->userData, 3), 1u);
    EXPECT_EQ(arrayCount(frame->deferred), 1u);
    renderer->finishSubmission(renderer->userData, 3);
    EXPECT_EQ(arrayCount(frame->deferred), 0u);
    EXPECT_EQ(arrayCount(frame->dedicatedBlocks), 0u);
    EXPECT_EQ(arrayCount(state.pools->stagingBlocks), 1u);
}

} // namespace
} // namespace korvalith::render::vulkan::test
