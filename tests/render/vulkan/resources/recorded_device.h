// A hand-made device state for tests of resource handlers and barriers:
// every queue kind present with a fake open command buffer, one frame
// context without Vulkan objects, payloads by handle in place of the
// layered resource table, and pipeline barriers recorded.
#pragma once

#include "render/registry/module_lifecycle.h"
#include "render/vulkan/frames/frame_context.h"
#include "render/vulkan/resources/barriers.h"
#include "render/vulkan/resources/buffers.h"
#include "render/vulkan/resources/resource_payloads.h"
#include "vulkan/backend_test_services.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace korvalith::render::vulkan::test {

// Lets tests run barrier and resource code without a device. ResourceStates swaps two functions
// during SetUp: payload lookups go to payloadOf, which reads the payloads map, and
// vkCmdPipelineBarrier goes to recordBarrier, which appends one of these structs to barriers. A
// test passes the fixture's context to the code it examines and then inspects barriers. Both
// containers are global and are emptied in SetUp, and TearDown puts the real functions back. The
// barrier arrays are copied into vectors because the caller's arrays need not outlive the call.
struct RecordedBarrier {
    VkPipelineStageFlags sourceStages;
    VkPipelineStageFlags destinationStages;
    std::vector<VkMemoryBarrier> memory;
    std::vector<VkImageMemoryBarrier> images;
};

inline std::vector<RecordedBarrier> barriers;

// Buffer barriers and dependency flags are dropped, so tests cannot see them here. Nothing is
// forwarded, as the command buffer is not a real one.
inline VKAPI_ATTR void VKAPI_CALL recordBarrier(VkCommandBuffer, VkPipelineStageFlags source, VkPipelineStageFlags destination,
                                         VkDependencyFlags, uint32_t memoryCount, const VkMemoryBarrier* memory,
                                         uint32_t, const VkBufferMemoryBarrier*, uint32_t imageCount,
                                         const VkImageMemoryBarrier* images) {
    barriers.push_back({source, destination, {memory, memory + memoryCount}, {images, images + imageCount}});
}

// Payloads by handle, in place of the layered resource table.
inline std::map<QVRResourceHandle, std::pair<QVRLayeredResourceType, void*>> payloads;

// A known handle asked for under another type gives null, just like an unknown one: handle 7 is
// found as a texture but not as a buffer.
inline void* payloadOf(QVRResourceHandle handle, uint32_t type, uint32_t) {
    auto found = payloads.find(handle);
    return found != payloads.end() && found->second.first == type ? found->second.second : nullptr;
}

// Non-null values that serve only for comparison and null checks. A real Vulkan call given one of
// them would be invalid.
inline const auto fakeCommandBuffer = reinterpret_cast<VkCommandBuffer>(uintptr_t{0x5000});
inline const auto fakeImage = reinterpret_cast<VkImage>(uintptr_t{0x6000});

class ResourceStates : public ::testing::Test {
protected:
    void SetUp() override {
        test::useBackendServices();
        const IQVRInterfaceRegistry* registry = qvrGetInterfaceRegistry();
        qvrPixelFormatHelpersModuleEntry(registry, QVRModuleReason_Load);
        qvrHasherModuleEntry(registry, QVRModuleReason_Load);
        void* block = nullptr;
        registry->acquireInterface("IQVRLayeredResourceTable", sizeof savedTable, &block);
        savedTable = *static_cast<IQVRLayeredResourceTable*>(block);
        // Starts from a copy of the real table so that only the payload lookup changes and the
        // other entries keep working.
        IQVRLayeredResourceTable table = savedTable;
        table.getResourcePayload = payloadOf;
        registry->registerInterface("IQVRLayeredResourceTable", sizeof table, &table);
        // Must follow the registration, so that the backend picks up the table with the replaced
        // lookup. TearDown repeats the call for the same reason.
        acquireBackendServices(registry);
        savedBarrier = vkCmdPipelineBarrier;
        vkCmdPipelineBarrier = recordBarrier;
        barriers.clear();
        payloads.clear();
        // Messages logged once would otherwise stay silent after the first test that caused them.
        resetBarrierLogOnce();
        resetBufferLogOnce();

        state.deviceSlot = 0;
        // Different families make a move between two queue kinds a change of queue family as well.
        const uint32_t families[queueKindCount] = {0, 1, 2};
        for (uint32_t kind = 0; kind < queueKindCount; ++kind) {
            state.queueKinds[kind].count = 1;
            state.queueKinds[kind].family = families[kind];
            state.queueKinds[kind].queues[0].openCommandBuffer = fakeCommandBuffer;
        }
        initFrameContext(&frame, VK_NULL_HANDLE, VK_NULL_HANDLE, nullptr, nullptr);
        state.frameContexts = frames;
        context = {&state, &frame, 0, 0, QueueKind_Graphics, 0};
        texture.image = fakeImage;
        texture.aspect = VK_IMAGE_ASPECT_COLOR_BIT;
        // Tests reach the fixture's texture through handle 7 and add further payloads under other
        // handles.
        payloads[7] = {QVRLayeredResourceType_Texture, &texture};
    }

    void TearDown() override {
        vkCmdPipelineBarrier = savedBarrier;
        releaseFrameContext(&frame);
        // Cleared only after the frame has been released, so handlers set by a test are still
        // there during the release.
        frameReleaseHandlers() = {};
        qvrGetInterfaceRegistry()->registerInterface("IQVRLayeredResourceTable", sizeof savedTable, &savedTable);
        acquireBackendServices(qvrGetInterfaceRegistry());
    }

    QVRVulkanDeviceState state{};
    QVRVulkanFrameContext frame{};
    QVRVulkanFrameContext* frames = &frame;
    QVRVulkanExecutionContext context{};
    QVRVulkanTexture texture{};
    IQVRLayeredResourceTable savedTable{};
    PFN_vkCmdPipelineBarrier savedBarrier = nullptr;
};

// How often `message` was logged.
inline size_t countOf(const std::vector<std::string>& logged, const std::string& message) {
    // Compares whole strings, so a message with anything before or after it is not counted.
    return static_cast<size_t>(std::count(logged.begin(), logged.end(), message));
}

// Reads the acquired services, so it can be used only once SetUp has run.
inline uint32_t formatNamed(const char* name) { return backendServices().pixelFormats->formatFromName(name); }

} // namespace korvalith::render::vulkan::test
