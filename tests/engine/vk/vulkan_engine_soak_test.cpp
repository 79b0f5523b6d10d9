// The Vulkan engine linked into the program renders the soak's thousand
// frames on lavapipe (tests/e2e/gpu_soak.h) while its pools are read
// in-process: the GPU layer's texture, buffer and program pools, and below
// it the framework's descriptor pools, pipelines, render passes, command
// pools and buffers, staging blocks and live resources of every kind. After
// the warm-up none of them grows.
#include "engine/gpu/gpu_backend.h"
#include "engine/gpu/gpu_context.h"
#include "korvalith/render/qvr_resource_table.h"
#include "render/vulkan/devices/vulkan_state.h"
#include "engine/vk/device_state.h"
#include "render/vulkan/frames/object_pools.h"
#include "render/vulkan/growable_array.h"
#include "tests/e2e/gpu_soak.h"
#include "tests/support/gpu_pool_sizes.h"
#include "vulkan/lavapipe_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace korvalith::testing {
namespace {

using render::vulkan::arrayCount;

constexpr uint32_t kResourceTypes = QVRLayeredResourceType_ShaderBindingTable + 1;

// Waits for every frame the engine recorded, so that what the completion
// thread recycles is back in its pools, then reads them.
void appendFrameworkPoolSizes(PoolSizes& sizes) {
    engine::gpu::GpuDeviceState& device = engine::gpu::gpuDeviceState();
    engine::gpu::waitDeviceIdle(device);
    QVRDevice* qvrDevice = device.renderer->getDevice(0);
    ASSERT_NE(qvrDevice, nullptr);
    const auto& state = *static_cast<const render::vulkan::QVRVulkanDeviceState*>(qvrDevice->userData);

    uint64_t poolSets = 0, descriptorPools = 0, freeSets = 0;
    for (uint32_t i = 0; i < arrayCount(state.poolSets.records); ++i)
        if (const render::vulkan::QVRVulkanDescriptorPoolSet* set = state.poolSets.records[i]) {
            ++poolSets;
            descriptorPools += arrayCount(set->pools);
            freeSets += arrayCount(set->freeSets);
        }
    sizes.push_back({"descriptor-pool sets", poolSets});
    sizes.push_back({"descriptor pools", descriptorPools});
    sizes.push_back({"free descriptor sets", freeSets});
    sizes.push_back({"pipeline variants", arrayCount(state.pipelines)});
    sizes.push_back({"render passes", arrayCount(state.renderPasses.passes)});

    uint64_t commandPools = 0, commandBuffers = 0;
    for (const render::vulkan::QVRVulkanCommandPoolRecord* kind : state.pools->commandPools)
        for (uint32_t i = 0; i < arrayCount(kind); ++i) {
            ++commandPools;
            commandBuffers += arrayCount(kind[i].spare) + arrayCount(kind[i].used);
        }
    sizes.push_back({"spare command pools", commandPools});
    sizes.push_back({"their command buffers", commandBuffers});
    sizes.push_back({"spare staging blocks", arrayCount(state.pools->stagingBlocks)});

    void* table = nullptr;
    device.registry->acquireInterface("IQVRLayeredResourceTable", QVRInterfaceSize_IQVRLayeredResourceTable, &table);
    ASSERT_NE(table, nullptr);
    const auto& resources = *static_cast<const IQVRLayeredResourceTable*>(table);
    for (uint32_t type = 0; type < kResourceTypes; ++type) {
        uint64_t live = 0;
        resources.forEachResource(type, state.deviceSlot, [](void*, void* live) { ++*static_cast<uint64_t*>(live); },
                                  &live);
        sizes.push_back({"live framework resources of type " + std::to_string(type), live});
    }
}

TEST(VulkanEngineSoak, AThousandFramesGrowNoPoolOfTheEngineOrOfTheFramework) {
    ASSERT_NE(render::vulkan::test::lavapipeManifest(), nullptr);
    LinkedEngine engine(linkedEngineFunctions(), KorvalithEngineID_vk);
    KorvalithDevice_ platform{};
    ASSERT_NO_FATAL_FAILURE(engine.open(&platform));
    ASSERT_NO_FATAL_FAILURE(engine.link(soakColourGraph()));
    std::vector<PoolSizes> samples;
    ASSERT_NO_FATAL_FAILURE(soakFrames(engine, [&] {
        PoolSizes sizes;
        appendGpuLayerPoolSizes(*engine.context, sizes);
        ASSERT_NO_FATAL_FAILURE(appendFrameworkPoolSizes(sizes));
        samples.push_back(std::move(sizes));
    }));
    ASSERT_EQ(samples.size(), 3u);
    // The pools read are the ones the frames use.
    EXPECT_GT(sizeOf(samples[0], "built-in programs"), 0u);
    EXPECT_GT(sizeOf(samples[0], "pooled textures"), 0u);
    EXPECT_GT(sizeOf(samples[0], "descriptor pools"), 0u);
    EXPECT_GT(sizeOf(samples[0], "pipeline variants"), 0u);
    EXPECT_GT(sizeOf(samples[0], "spare command pools"), 0u);
    EXPECT_GT(sizeOf(samples[0], "live framework resources of type " + std::to_string(QVRLayeredResourceType_Pipeline)),
              0u);
    expectNoPoolGrew(samples[0], samples[1], "frame 500");
    expectNoPoolGrew(samples[0], samples[2], "frame 1000");
    engine.close();
}

} // namespace
} // namespace korvalith::testing
