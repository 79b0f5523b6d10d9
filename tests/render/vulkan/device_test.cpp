// Device creation and destruction: on lavapipe, and through the fake for
// several queues, other extension lists and failing creations.
#include "render/vulkan/devices/device_extensions.h"
#include "vulkan/backend_fixture.h"

#include <gmock/gmock.h>

namespace korvalith::render::vulkan::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

using LavapipeDevice = LavapipeTest;

// Checks the extensions against what lavapipe lists, then the state of a fresh device before
// anything is registered.
TEST_F(LavapipeDevice, EnablesSwapchainTimelinesAndExternalMemory) {
    QVRDevice* device = createDevice();
    ASSERT_NE(device, nullptr);
    const std::vector<std::string> extensions = enabledExtensions(device);
    EXPECT_THAT(extensions, Contains(std::string(VK_KHR_SWAPCHAIN_EXTENSION_NAME)));
    EXPECT_THAT(extensions, Contains(std::string(VK_KHR_TIMELINE_SEMAPHORE_EXTENSION_NAME)));
    EXPECT_THAT(extensions, Contains(std::string(VK_KHR_EXTERNAL_MEMORY_FD_EXTENSION_NAME)));
    // lavapipe does not list it: asking for it fails device creation.
    EXPECT_THAT(extensions, Not(Contains(std::string(VK_KHR_EXTERNAL_SEMAPHORE_FD_EXTENSION_NAME))));
    EXPECT_EQ(countLogged(std::string(backendState().adapters[0].properties.properties.deviceName) +
                          " device created on adapter 0"),
              1u);
    const QVRVulkanDeviceState& state = stateOf(device);
    // Creating a device does not attach it; the slot is given later, by registration.
    EXPECT_EQ(state.deviceSlot, detachedSlot);
    EXPECT_EQ(state.timelineSemaphore, 1u);
    EXPECT_EQ(state.external, 0u);
    EXPECT_NE(state.allocator, nullptr);
    EXPECT_NE(state.pipelineCache, VK_NULL_HANDLE);
}

// Asks for more queues than the adapter has. The request is cut to what exists and does not fail:
// 4 graphics queues become 1, and 2 compute queues become 0 because compute does not fall back on
// the graphics family.
TEST_F(LavapipeDevice, EachQueueHasATimelineAtZero) {
    QVRDeviceDesc desc{};
    desc.graphicsQueueCount = 4; // the adapter has one
    desc.computeQueueCount = 2;  // and no compute-only family
    QVRDevice* device = createDevice(desc);
    ASSERT_NE(device, nullptr);
    const QVRVulkanDeviceState& state = stateOf(device);
    EXPECT_EQ(state.queueKinds[QueueKind_Graphics].count, 1u);
    EXPECT_EQ(state.queueKinds[QueueKind_Compute].count, 0u);
    // Only families that supply a queue are counted, so the compute request adds none.
    EXPECT_EQ(state.familyCount, 1u);
    const QVRVulkanQueue& queue = state.queueKinds[QueueKind_Graphics].queues[0];
    ASSERT_NE(queue.queue, VK_NULL_HANDLE);
    ASSERT_NE(queue.timeline, VK_NULL_HANDLE);
    // Starts at 1, so the 0 below must come from the semaphore.
    uint64_t value = 1;
    EXPECT_EQ(vkGetSemaphoreCounterValueKHR(state.device, queue.timeline, &value), VK_SUCCESS);
    EXPECT_EQ(value, 0u);
}

// Two requests in one call, the first with a bad index: its failure must not keep the second from
// getting a device.
TEST_F(LavapipeDevice, AdapterIndexOutOfRangeLeavesItsEntryNull) {
    QVRAdapterDesc descs[QVRMaxAdapters];
    ASSERT_EQ(enumerate(descs), 1u);
    QVRDeviceDesc requests[2] = {};
    // With one adapter the valid indices end at 0, so 1 is the first one out of range.
    requests[0].adapterIndex = 1;
    requests[0].graphicsQueueCount = 1;
    requests[1].graphicsQueueCount = 1;
    // The first entry starts non-null to show that the failure overwrites it with null.
    QVRDevice* devices[2] = {reinterpret_cast<QVRDevice*>(1), nullptr};
    backend->createDevices(2, requests, devices);
    EXPECT_EQ(devices[0], nullptr);
    ASSERT_NE(devices[1], nullptr);
    // createDevices was called directly, so the device is entered in the list by hand.
    made.push_back(devices[1]);
    EXPECT_EQ(countLogged("Device creation failed for adapter index 1, adapter count is 1"), 1u);
}

// The instance belongs to the backend and not to a device, so the handle must be the same after
// the last device has gone and a new one is made.
TEST_F(LavapipeDevice, DevicesComeAndGoWhileTheInstanceStays) {
    QVRDevice* first = createDevice();
    ASSERT_NE(first, nullptr);
    const VkInstance instance = backendState().instance;
    destroyDevice(first);
    QVRDevice* second = createDevice();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(backendState().instance, instance);
}

// Makes devices on adapters described by each test. What the backend asked Vulkan for is then read
// from the fake's records, and what it kept from stateOf.
class FakeDevice : public FakeVulkanTest {
protected:
    // Enumerates `adapter` as the only adapter and makes a device on it.
    QVRDevice* deviceOn(const FakeAdapter& adapter, const QVRDeviceDesc& desc) {
        // Without the surface extension on the instance the device leaves out the swapchain, so it
        // is listed here for the tests that expect one. The fake has to be filled before
        // createDevice, which reads it.
        fake.instanceExtensions = {VK_KHR_SURFACE_EXTENSION_NAME};
        fake.adapters = {adapter};
        return createDevice(desc);
    }
    QVRDevice* deviceOn(const FakeAdapter& adapter) {
        QVRDeviceDesc desc{};
        desc.graphicsQueueCount = 1;
        return deviceOn(adapter, desc);
    }
    // Expects exactly one recorded device, so a test that makes a second one clears fake.devices
    // first. Call it after a device has been made.
    const RecordedDevice& recorded() {
        EXPECT_EQ(fake.devices.size(), 1u);
        return fake.devices.back();
    }
};

// Two rounds on the same adapter, without and with the extension. ElementsAre also fixes the
// order, so the new name has to come last and change nothing before it.
TEST_F(FakeDevice, SemaphoreFdOnlyWhenListed) {
    FakeAdapter adapter = lavapipeLikeAdapter();
    ASSERT_NE(deviceOn(adapter), nullptr);
    EXPECT_THAT(recorded().extensions,
                ElementsAre(VK_KHR_SWAPCHAIN_EXTENSION_NAME, VK_KHR_TIMELINE_SEMAPHORE_EXTENSION_NAME,
                            VK_KHR_EXTERNAL_MEMORY_FD_EXTENSION_NAME));

    restart();
    // recorded() expects a single entry, so the first round's device is dropped from the record.
    fake.devices.clear();
    adapter.extensions.push_back(VK_KHR_EXTERNAL_SEMAPHORE_FD_EXTENSION_NAME);
    ASSERT_NE(deviceOn(adapter), nullptr);
    EXPECT_THAT(recorded().extensions,
                ElementsAre(VK_KHR_SWAPCHAIN_EXTENSION_NAME, VK_KHR_TIMELINE_SEMAPHORE_EXTENSION_NAME,
                            VK_KHR_EXTERNAL_MEMORY_FD_EXTENSION_NAME, VK_KHR_EXTERNAL_SEMAPHORE_FD_EXTENSION_NAME));
}

// Calls createDevice directly because deviceOn would list the surface extension. The adapter is
// the same one that gets a swapchain in the test above; the instance alone makes the difference.
TEST_F(FakeDevice, SwapchainNeedsTheInstanceSurface) {
    fake.adapters = {lavapipeLikeAdapter()};
    ASSERT_NE(createDevice(), nullptr);
    EXPECT_THAT(recorded().extensions, Not(Contains(std::string(VK_KHR_SWAPCHAIN_EXTENSION_NAME))));
}

TEST_F(FakeDevice, RayQueryWithoutPipelinesBringsItsDependencies) {
    FakeAdapter adapter = lavapipeLikeAdapter();
    // Replaces the whole list, so external memory is gone too. Of the ray tracing extensions the
    // adapter names just ray query; the four names after it in the expected list are brought in by
    // it.
    adapter.extensions = {VK_KHR_SWAPCHAIN_EXTENSION_NAME, VK_KHR_RAY_QUERY_EXTENSION_NAME,
                          VK_KHR_TIMELINE_SEMAPHORE_EXTENSION_NAME};
    QVRDevice* device = deviceOn(adapter);
    ASSERT_NE(device, nullptr);
    EXPECT_THAT(recorded().extensions,
                ElementsAre(VK_KHR_SWAPCHAIN_EXTENSION_NAME, VK_KHR_RAY_QUERY_EXTENSION_NAME,
                            VK_KHR_ACCELERATION_STRUCTURE_EXTENSION_NAME, VK_KHR_SPIRV_1_4_EXTENSION_NAME,
                            VK_KHR_DEFERRED_HOST_OPERATIONS_EXTENSION_NAME, VK_EXT_DESCRIPTOR_INDEXING_EXTENSION_NAME,
                            VK_KHR_TIMELINE_SEMAPHORE_EXTENSION_NAME));
    // Ray query and ray tracing pipelines are separate flags: the first must not imply the second.
    EXPECT_EQ(stateOf(device).rayQuery, 1u);
    EXPECT_EQ(stateOf(device).rayTracingPipeline, 0u);
    // Features of the enabled extensions only, in the chain's order.
    EXPECT_THAT(recorded().chain,
                ElementsAre(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2,
                            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_INDEXING_FEATURES,
                            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_FEATURES_KHR,
                            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_QUERY_FEATURES_KHR,
                            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_FEATURES));
}

// The adapter has both the extension and the feature, so neither is missing; the chain must still
// leave the feature out because the extension was not enabled. Chaining a feature struct without
// its extension is invalid in Vulkan.
TEST_F(FakeDevice, FeatureChainHoldsOnlyEnabledExtensions) {
    FakeAdapter adapter = lavapipeLikeAdapter();
    // Listed, but the device never enables it without ray tracing.
    adapter.extensions.push_back(VK_KHR_BUFFER_DEVICE_ADDRESS_EXTENSION_NAME);
    adapter.bufferDeviceAddress = true;
    ASSERT_NE(deviceOn(adapter), nullptr);
    EXPECT_THAT(recorded().chain, ElementsAre(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2,
                                              VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_FEATURES));
}

// Tries the extension and the feature bit in three combinations without making a device. Buffer
// addresses count as enabled when both are there.
TEST_F(FakeDevice, DeviceAddressesNeedTheEnabledFeature) {
    QVRVulkanAdapter adapter{};
    EnabledFeatureChain chain;
    DeviceExtensionChoice withExtension;
    withExtension.names[withExtension.count++] = VK_KHR_BUFFER_DEVICE_ADDRESS_EXTENSION_NAME;
    adapter.bufferDeviceAddressFeatures.bufferDeviceAddress = VK_TRUE;
    // The answer is read from the chain, so it has to be linked anew after each change. The same
    // chain is used again on purpose: a struct linked earlier must not linger.
    linkEnabledFeatures(adapter, withExtension, chain);
    EXPECT_TRUE(enablesBufferDeviceAddress(withExtension, chain));
    // The adapter still offers the feature here; just the extension is missing.
    linkEnabledFeatures(adapter, DeviceExtensionChoice{}, chain);
    EXPECT_FALSE(enablesBufferDeviceAddress(DeviceExtensionChoice{}, chain));
    // The opposite case: the extension is chosen, but the adapter does not offer the feature.
    adapter.bufferDeviceAddressFeatures.bufferDeviceAddress = VK_FALSE;
    linkEnabledFeatures(adapter, withExtension, chain);
    EXPECT_FALSE(enablesBufferDeviceAddress(withExtension, chain));
}

// Timelines can be missing in two ways, and each must lead to a refusal: first the feature bit is
// off, then the extension is not listed.
TEST_F(FakeDevice, AdapterWithoutTimelinesIsRefused) {
    FakeAdapter adapter = lavapipeLikeAdapter();
    adapter.timelineSemaphore = false;
    EXPECT_EQ(deviceOn(adapter), nullptr);
    // An empty record means the adapter was turned down before any Vulkan device was made, so
    // there was nothing to undo.
    EXPECT_THAT(fake.devices, IsEmpty());
    EXPECT_EQ(countLogged("Device creation failed. Adapter 0 has no timeline semaphores"), 1u);

    restart();
    adapter = lavapipeLikeAdapter();
    adapter.extensions = {VK_KHR_SWAPCHAIN_EXTENSION_NAME};
    EXPECT_EQ(deviceOn(adapter), nullptr);
}

// Fails one creation step per round and counts what is left. A half-made device has to take down
// everything made before the failing step.
TEST_F(FakeDevice, FailedCreationsLeaveNoDeviceAndNoObjects) {
    // The results the fake returns for the three creations, one of them an error per case. A null
    // message means that no log line is checked for that case.
    struct Case {
        VkResult device, semaphore, cache;
        const char* message;
    } cases[] = {
        {VK_ERROR_EXTENSION_NOT_PRESENT, VK_SUCCESS, VK_SUCCESS, "Device creation failed. Adapter index: 0"},
        {VK_SUCCESS, VK_ERROR_OUT_OF_DEVICE_MEMORY, VK_SUCCESS, nullptr},
        {VK_SUCCESS, VK_SUCCESS, VK_ERROR_OUT_OF_HOST_MEMORY, nullptr},
    };
    for (const Case& c : cases) {
        // A fresh backend for each case, so that the count of live objects below starts from
        // nothing.
        restart();
        fake.createDeviceResult = c.device;
        fake.createSemaphoreResult = c.semaphore;
        fake.createPipelineCacheResult = c.cache;
        QVRDeviceDesc desc{};
        // Three queues instead of one, so that there is more than one timeline to account for. The
        // adapter's family is raised to 3 below, or the request would be cut to what it offers.
        desc.graphicsQueueCount = 3;
        FakeAdapter adapter = lavapipeLikeAdapter();
        adapter.families[0].queueCount = 3;
        EXPECT_EQ(deviceOn(adapter, desc), nullptr);
        if (c.message) {
            EXPECT_EQ(countLogged(c.message), 1u);
        }
        // Only the instance remains until unload.
        EXPECT_EQ(fake.liveObjects, 1u);
    }
    // Back to success, so that none of these failures outlives the loop.
    fake.createDeviceResult = fake.createSemaphoreResult = fake.createPipelineCacheResult = VK_SUCCESS;
}

// One family per kind, told apart by what they lack: the second has no graphics, the third neither
// graphics nor compute.
TEST_F(FakeDevice, QueuesOfEveryKindGetTheirFamiliesAndTimelines) {
    FakeAdapter adapter = lavapipeLikeAdapter();
    adapter.families = {
        {VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT, 16, 64, {1, 1, 1}},
        {VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT, 2, 64, {1, 1, 1}},
        {VK_QUEUE_TRANSFER_BIT, 1, 64, {1, 1, 1}},
    };
    QVRDeviceDesc desc{};
    desc.graphicsQueueCount = 20; // above 16: capped
    desc.computeQueueCount = 2;
    desc.transferQueueCount = 1;
    QVRDevice* device = deviceOn(adapter, desc);
    ASSERT_NE(device, nullptr);
    // Pairs of family index and queue count as they were asked of Vulkan: 20 graphics queues were
    // wanted, 16 are requested.
    EXPECT_THAT(recorded().queues, ElementsAre(std::pair{0u, 16u}, std::pair{1u, 2u}, std::pair{2u, 1u}));
    const QVRVulkanDeviceState& state = stateOf(device);
    EXPECT_EQ(state.familyCount, 3u);
    EXPECT_THAT(state.families, ElementsAre(0u, 1u, 2u));
    // 16 + 2 + 1 queues, fetched kind by kind: entries 0 to 15 are graphics, 16 and 17 compute, 18
    // transfer. The checks below look at the last entry of each kind, where a wrong count or index
    // would show.
    ASSERT_EQ(fake.fetchedQueues.size(), 19u);
    EXPECT_EQ(fake.fetchedQueues[15], std::pair(0u, 15u));
    EXPECT_EQ(fake.fetchedQueues[17], std::pair(1u, 1u));
    EXPECT_EQ(fake.fetchedQueues[18], std::pair(2u, 0u));
    for (uint32_t kind = 0; kind < queueKindCount; ++kind)
        for (uint32_t i = 0; i < state.queueKinds[kind].count; ++i)
            EXPECT_NE(state.queueKinds[kind].queues[i].timeline, VK_NULL_HANDLE);
    // Instance, device, cache, 19 timelines and the empty and dynamic-uniform
    // set layouts.
    EXPECT_EQ(fake.liveObjects, 24u);
}

// Calls the query at operations[4] with a texture type, a sample count and a format, and reads the
// granularity it writes. The fake's record shows how the arguments were translated.
TEST_F(FakeDevice, SparseGranularityOfTheLastColourProperty) {
    QVRDevice* device = deviceOn(lavapipeLikeAdapter());
    ASSERT_NE(device, nullptr);
    auto query = reinterpret_cast<void (*)(void*, uint32_t, uint32_t, uint32_t, uint32_t*)>(device->operations[4]);
    // The query takes the engine's own format number, not Vulkan's, so it is looked up first; the
    // records below show it translated back.
    const uint32_t rgba8 = backendServices().pixelFormats->fromVkFormat(VK_FORMAT_R8G8B8A8_UNORM);
    uint32_t granularity[3] = {1, 2, 3};
    query(device->userData, 1, 4, rgba8, granularity); // nothing offered: unchanged
    EXPECT_THAT(granularity, ElementsAre(1u, 2u, 3u));

    // Of the four entries read, the first and third are colour. The later one wins, so 128 x 32 x
    // 1 replaces 64 x 64 x 1, and the depth and metadata entries are passed over. Reading the
    // fifth would give 16 x 16 x 16.
    fake.sparseProperties = {{VK_IMAGE_ASPECT_COLOR_BIT, {64, 64, 1}, 0},
                             {VK_IMAGE_ASPECT_DEPTH_BIT, {8, 8, 8}, 0},
                             {VK_IMAGE_ASPECT_COLOR_BIT, {128, 32, 1}, 0},
                             {VK_IMAGE_ASPECT_METADATA_BIT, {1, 1, 1}, 0},
                             {VK_IMAGE_ASPECT_COLOR_BIT, {16, 16, 16}, 0}}; // the fifth is not read
    query(device->userData, 2, 1, rgba8, granularity);
    EXPECT_THAT(granularity, ElementsAre(128u, 32u, 1u));

    // Both arguments are invalid, and each logs its own message. The query still goes ahead, with
    // a 2D image and one sample in their place, as entry 3 of the record shows.
    query(device->userData, 9, 3, rgba8, granularity);
    EXPECT_EQ(countLogged("invalid texture type (9)"), 1u);
    EXPECT_EQ(countLogged("invalid sample count (3)"), 1u);
    // The first call asks for the count and stops at zero; the other two ask for the count and
    // then the entries: 1 + 2 + 2 = 5. Their records start at 0, 1 and 3.
    ASSERT_EQ(fake.sparseQueries.size(), 5u); // one count query when nothing is offered
    EXPECT_EQ(fake.sparseQueries[0], std::tuple(VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_2D, VK_SAMPLE_COUNT_4_BIT));
    EXPECT_EQ(fake.sparseQueries[1], std::tuple(VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_3D, VK_SAMPLE_COUNT_1_BIT));
    EXPECT_EQ(fake.sparseQueries[3], std::tuple(VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_2D, VK_SAMPLE_COUNT_1_BIT));
}

} // namespace
} // namespace korvalith::render::vulkan::test

namespace korvalith::render::vulkan::test {
namespace {

// The validation run's zero-message checks mean something only while the
// layer is really there: a binary semaphore with a non-zero initial value
// is reported by it, and by nothing else.
TEST_F(LavapipeDevice, ValidationLayerReportsAMisuseOnlyInItsRun) {
    QVRDevice* device = createDevice();
    ASSERT_NE(device, nullptr);
    // Goes straight to Vulkan with a create info of its own, because the backend's semaphores are
    // timelines, for which an initial value is allowed.
    VkSemaphoreTypeCreateInfoKHR type{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO_KHR};
    type.semaphoreType = VK_SEMAPHORE_TYPE_BINARY_KHR;
    type.initialValue = 1;
    VkSemaphoreCreateInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    info.pNext = &type;
    VkSemaphore semaphore = VK_NULL_HANDLE;
    // The driver still accepts the semaphore, so the misuse shows up in the messenger's lines and
    // not in the result.
    ASSERT_EQ(vkCreateSemaphore(stateOf(device).device, &info, nullptr, &semaphore), VK_SUCCESS);
    vkDestroySemaphore(stateOf(device).device, semaphore, nullptr);
    // Read after the semaphore is destroyed; the lines gathered so far stay available.
    const std::vector<std::string> lines = messengerLines();
    if (validationRun()) {
        EXPECT_FALSE(lines.empty());
        // The messages were provoked on purpose, so the fixture is told to expect them in this
        // test.
        expectValidationMessages = true;
    } else {
        // Without the layer nothing checks the create info, so a line here would mean that
        // messages come from somewhere else.
        EXPECT_TRUE(lines.empty());
    }
}

} // namespace
} // namespace korvalith::render::vulkan::test
