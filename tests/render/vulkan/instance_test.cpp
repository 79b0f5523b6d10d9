// The module entry, the instance and adapter enumeration: on lavapipe, and
// through the fake for other loaders and machines.
#include "render/vulkan/devices/vulkan_loader.h"
#include "vulkan/backend_fixture.h"
#include "vulkan/fake_vulkan.h"

#include <gmock/gmock.h>

namespace korvalith::render::vulkan::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// Records vkCreateInstance's request and hands everything to the real
// loader (found the way the backend finds it).
class RecordingLoader {
public:
    // Saves the real vkGetInstanceProcAddr, which volkInitialize fills in, before the override
    // goes in. self is set first because every wrapped call reads it, and a lookup may come as
    // soon as entry has been handed over.
    RecordingLoader() {
        EXPECT_EQ(volkInitialize(), VK_SUCCESS);
        real = vkGetInstanceProcAddr;
        self = this;
        setLoaderOverride(entry);
    }
    // Runs in the opposite order to the constructor: the override goes away before self is
    // cleared, since entry would otherwise read through a null pointer.
    ~RecordingLoader() {
        setLoaderOverride(nullptr);
        self = nullptr;
    }

    std::vector<std::string> extensions;
    VkInstanceCreateFlags flags = 0;
    uint32_t messengersDestroyed = 0;

private:
    // Answers three names itself and passes every other lookup to the real loader with the same
    // instance. It returns itself for vkGetInstanceProcAddr, so lookups made through the pointer a
    // caller gets back still arrive here; without that the two wrapped calls could be missed.
    static VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL entry(VkInstance instance, const char* name) {
        if (std::strcmp(name, "vkGetInstanceProcAddr") == 0)
            return reinterpret_cast<PFN_vkVoidFunction>(entry);
        if (std::strcmp(name, "vkCreateInstance") == 0)
            return reinterpret_cast<PFN_vkVoidFunction>(createInstance);
        if (std::strcmp(name, "vkDestroyDebugUtilsMessengerEXT") == 0)
            return reinterpret_cast<PFN_vkVoidFunction>(destroyMessenger);
        return self->real(instance, name);
    }
    // Copies the names into strings, because the pointers in info need not outlive the call. Names
    // are appended while the flags are overwritten, so a second instance under the same recorder
    // would add its names to those of the first.
    static VKAPI_ATTR VkResult VKAPI_CALL createInstance(const VkInstanceCreateInfo* info,
                                                         const VkAllocationCallbacks* callbacks, VkInstance* out) {
        for (uint32_t i = 0; i < info->enabledExtensionCount; ++i)
            self->extensions.emplace_back(info->ppEnabledExtensionNames[i]);
        self->flags = info->flags;
        // vkCreateInstance is a global command, looked up with a null instance since none exists
        // yet.
        auto create = reinterpret_cast<PFN_vkCreateInstance>(self->real(nullptr, "vkCreateInstance"));
        return create(info, callbacks, out);
    }
    static VKAPI_ATTR void VKAPI_CALL destroyMessenger(VkInstance instance, VkDebugUtilsMessengerEXT messenger,
                                                       const VkAllocationCallbacks* callbacks) {
        // Counts first, then forwards, so the messenger is really destroyed and the instance can
        // go without leaving a child object behind. As an extension command, the real function has
        // to be looked up with the instance it belongs to.
        ++self->messengersDestroyed;
        auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
            self->real(instance, "vkDestroyDebugUtilsMessengerEXT"));
        destroy(instance, messenger, callbacks);
    }

    PFN_vkGetInstanceProcAddr real = nullptr;
    // The Vulkan entry points are plain functions without a user pointer, so they find the
    // recorder through this static. It holds one pointer, which allows one live recorder at a
    // time.
    static inline RecordingLoader* self = nullptr;
};

using LavapipeInstance = LavapipeTest;

TEST_F(LavapipeInstance, AskedForTheListedExtensionsWithPortabilityEnumeration) {
    RecordingLoader loader;
    QVRAdapterDesc descs[QVRMaxAdapters];
    ASSERT_EQ(enumerate(descs), 1u);
    EXPECT_THAT(loader.extensions, Contains(std::string(VK_KHR_PORTABILITY_ENUMERATION_EXTENSION_NAME)));
    EXPECT_THAT(loader.extensions, Contains(std::string(VK_KHR_SURFACE_EXTENSION_NAME)));
    EXPECT_THAT(loader.extensions, Contains(std::string(VK_KHR_XCB_SURFACE_EXTENSION_NAME)));
    EXPECT_THAT(loader.extensions, Contains(std::string(VK_EXT_DEBUG_UTILS_EXTENSION_NAME)));
    EXPECT_EQ(loader.flags, VkInstanceCreateFlags{VK_INSTANCE_CREATE_ENUMERATE_PORTABILITY_BIT_KHR});
    EXPECT_EQ(backendState().QVRDebugUtilsEnabled, 1u);
    EXPECT_NE(backendState().messenger, VK_NULL_HANDLE);
    // Released here and not left to the fixture: loader ends with the test body, and a messenger
    // destroyed after that would not be counted.
    releaseBackend();
    EXPECT_EQ(loader.messengersDestroyed, 1u);
}

TEST_F(LavapipeInstance, AdapterIsLavapipeOnTheCpu) {
    QVRAdapterDesc descs[QVRMaxAdapters];
    ASSERT_EQ(enumerate(descs), 1u);
    EXPECT_EQ(descs[0].vendorID, 0x10005u);
    EXPECT_EQ(descs[0].deviceID, 0u);
    EXPECT_EQ(descs[0].driverVersion, 1u);
    EXPECT_EQ(backendState().adapters[0].properties.properties.deviceType, VK_PHYSICAL_DEVICE_TYPE_CPU);
    EXPECT_EQ(descs[0].deviceName, backendState().adapters[0].properties.properties.deviceName);
    // One family with graphics, compute and transfer and one queue.
    EXPECT_EQ(descs[0].graphicsQueueCount, 1u);
    // The single family is taken for graphics, so nothing is left to report for compute and
    // transfer, although the family could do both.
    EXPECT_EQ(descs[0].computeQueueCount, 0u);
    EXPECT_EQ(descs[0].transferQueueCount, 0u);
}

// Each round enumerates, creates a device, releases the backend, checks that its state is back to
// empty and loads the module again. State that survived a release would show in the next round.
// The last round loads again too, so the test ends with a loaded backend.
TEST_F(LavapipeInstance, LoadsAndReloads) {
    for (int round = 0; round < 3; ++round) {
        QVRAdapterDesc descs[QVRMaxAdapters];
        ASSERT_EQ(enumerate(descs), 1u) << round;
        EXPECT_EQ(descs[0].vendorID, 0x10005u);
        ASSERT_NE(createDevice(), nullptr) << round;
        releaseBackend();
        EXPECT_EQ(backendState().instance, VK_NULL_HANDLE);
        EXPECT_EQ(backendState().adapterCount, 0u);
        qvrVulkanBackendModuleEntry(qvrGetInterfaceRegistry(), QVRModuleReason_Load);
        // The interface is acquired anew after each load. The validation choice is made again at
        // once, because it is refused as soon as adapters have been enumerated.
        backend = acquire<IQVRRenderBackend>("IQVRRenderBackend");
        if (validationRun())
            backend->setValidationEnabled(1);
    }
}

TEST_F(LavapipeInstance, ValidationIsFixedOnceAdaptersAreEnumerated) {
    QVRAdapterDesc descs[QVRMaxAdapters];
    ASSERT_EQ(enumerate(descs), 1u);
    const uint32_t before = backendState().validationRequested;
    // Asks for the opposite of the current setting, so the refusal is seen whether or not this is
    // the validation run: 0 asks for 1, and 1 asks for 0.
    backend->setValidationEnabled(!before);
    EXPECT_EQ(countLogged("This function must be called before enumerating or creating devices"), 1u);
    EXPECT_EQ(backendState().validationRequested, before);
}

TEST_F(LavapipeInstance, RegistersItsTablesAndNameUntilUnload) {
    EXPECT_STREQ(backend->getName(), "Vulkan");
    // Room for two although one is expected: a second registration under the same name would make
    // the count 2.
    void* implementations[2] = {};
    EXPECT_EQ(qvrGetInterfaceRegistry()->getInterfaceImplementations("IQVRRenderBackend", 2, implementations), 1u);
    auto* moltenVK = acquire<IQVRMoltenVKUtils>("IQVRMoltenVKUtils");
    // Starts at a value other than 0, so the zero below has to have been written by the call.
    uint32_t word = 7;
    moltenVK->getMoltenVKConfiguration(&word);
    EXPECT_EQ(word, 0u);
    releaseBackend();
    EXPECT_FALSE(qvrGetInterfaceRegistry()->isInterfaceRegistered("IQVRRenderBackend"));
    EXPECT_FALSE(qvrGetInterfaceRegistry()->isInterfaceRegistered("IQVRVulkanBackendUtils"));
    EXPECT_FALSE(qvrGetInterfaceRegistry()->isInterfaceRegistered("IQVRMoltenVKUtils"));
}

class FakeInstance : public FakeVulkanTest {
protected:
    // Enumerates and returns what the fake recorded of vkCreateInstance. Exactly one record is
    // expected, so a test that enumerates in a loop must clear fake.instances before each pass.
    // With no record an empty one is returned, and the caller's checks go on without indexing an
    // empty vector.
    RecordedInstance enumerateOnce() {
        QVRAdapterDesc descs[QVRMaxAdapters];
        enumerate(descs);
        EXPECT_EQ(fake.instances.size(), 1u);
        return fake.instances.empty() ? RecordedInstance{} : fake.instances[0];
    }
};

TEST_F(FakeInstance, LoaderWithoutExtensionsGetsAPlainInstance) {
    const RecordedInstance instance = enumerateOnce();
    EXPECT_THAT(instance.extensions, IsEmpty());
    EXPECT_EQ(instance.flags, 0u);
    EXPECT_THAT(instance.chain, IsEmpty());
    EXPECT_EQ(backendState().QVRDebugUtilsEnabled, 0u);
    EXPECT_EQ(backendState().messenger, VK_NULL_HANDLE);
}

// ElementsAre matches the whole list, so asking for the XCB or portability extension, which this
// loader does not list, would fail the test.
TEST_F(FakeInstance, OnlyListedSurfaceExtensionsAreAskedFor) {
    fake.instanceExtensions = {VK_KHR_SURFACE_EXTENSION_NAME, VK_EXT_DEBUG_UTILS_EXTENSION_NAME};
    const RecordedInstance instance = enumerateOnce();
    EXPECT_THAT(instance.extensions,
                ElementsAre(VK_KHR_SURFACE_EXTENSION_NAME, VK_EXT_DEBUG_UTILS_EXTENSION_NAME));
    EXPECT_EQ(backendState().QVRDebugUtilsEnabled, 1u);
    EXPECT_NE(backendState().messenger, VK_NULL_HANDLE);
}

// The fake lists the four extensions shuffled, with debug utils first; the request must still have
// portability, surface, XCB and debug utils in that order. The order therefore comes from the
// backend and not from the loader.
TEST_F(FakeInstance, ExtensionsComeInTheirOrder) {
    fake.instanceExtensions = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME, VK_KHR_XCB_SURFACE_EXTENSION_NAME,
                               VK_KHR_SURFACE_EXTENSION_NAME, VK_KHR_PORTABILITY_ENUMERATION_EXTENSION_NAME};
    const RecordedInstance instance = enumerateOnce();
    EXPECT_THAT(instance.extensions,
                ElementsAre(VK_KHR_PORTABILITY_ENUMERATION_EXTENSION_NAME, VK_KHR_SURFACE_EXTENSION_NAME,
                            VK_KHR_XCB_SURFACE_EXTENSION_NAME, VK_EXT_DEBUG_UTILS_EXTENSION_NAME));
    EXPECT_EQ(instance.flags, VkInstanceCreateFlags{VK_INSTANCE_CREATE_ENUMERATE_PORTABILITY_BIT_KHR});
}

// One loader's layers and what the backend should make of them. layerExtensions are those the
// validation layer itself offers, and validationFeatures tells whether the features extension is
// expected both in the request and as a chained structure.
struct LayerCase {
    std::vector<std::string> layers;
    std::vector<std::string> layerExtensions;
    std::vector<std::string> enabledLayers;
    bool validationFeatures;
    bool noLayerMessage;
};

// The Khronos layer wins even when the LunarG one is listed first, as in the first case, and
// LunarG is taken when Khronos is absent. Other layers do not count: with only the overlay, no
// layer is enabled, the message is logged once, and the features extension stays out of the
// request although the fake offers it.
TEST_F(FakeInstance, ValidationLayerChoice) {
    const std::string khronos = "VK_LAYER_KHRONOS_validation";
    const std::string lunarg = "VK_LAYER_LUNARG_standard_validation";
    const std::string features = VK_EXT_VALIDATION_FEATURES_EXTENSION_NAME;
    const LayerCase cases[] = {
        {{lunarg, khronos}, {features}, {khronos}, true, false},
        {{khronos}, {}, {khronos}, false, false}, // the layer lacks the features extension
        {{"VK_LAYER_MESA_overlay", lunarg}, {}, {lunarg}, false, false},
        {{"VK_LAYER_MESA_overlay"}, {features}, {}, false, true},
        {{}, {features}, {}, false, true},
    };
    for (const LayerCase& c : cases) {
        // The setting can only be changed before enumeration, so each case needs a restart before
        // setValidationEnabled. The records are cleared because enumerateOnce expects exactly one.
        restart();
        fake.instances.clear();
        fake.layers = c.layers;
        fake.validationLayerExtensions = c.layerExtensions;
        backend->setValidationEnabled(1);
        const RecordedInstance instance = enumerateOnce();
        SCOPED_TRACE(c.layers.empty() ? "no layers" : c.layers.back());
        EXPECT_EQ(instance.layers, c.enabledLayers);
        EXPECT_EQ(countLogged("No validation layer available"), c.noLayerMessage ? 1u : 0u);
        if (c.validationFeatures) {
            EXPECT_THAT(instance.extensions, Contains(features));
            EXPECT_THAT(instance.chain, ElementsAre(VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT));
            EXPECT_THAT(instance.enabledValidationFeatures,
                        ElementsAre(VK_VALIDATION_FEATURE_ENABLE_BEST_PRACTICES_EXT));
        } else {
            EXPECT_THAT(instance.extensions, Not(Contains(features)));
            EXPECT_THAT(instance.chain, IsEmpty());
        }
    }
}

// With 7, 8 and 10 adapters, 7, 8 and 8 are used. The message already appears at exactly 8, where
// no adapter is dropped. The device IDs count up from 0, so the last loop proves that the first
// ones are kept, in their order.
TEST_F(FakeInstance, AtMostEightAdaptersAreUsed) {
    for (uint32_t found : {7u, 8u, 10u}) {
        restart();
        fake.adapters.assign(found, lavapipeLikeAdapter());
        for (uint32_t i = 0; i < found; ++i)
            fake.adapters[i].properties.deviceID = i;
        QVRAdapterDesc descs[QVRMaxAdapters];
        const uint32_t used = enumerate(descs);
        EXPECT_EQ(used, std::min(found, 8u));
        const std::string message = "Maximum GPU count is limited to 8, found " + std::to_string(found);
        EXPECT_EQ(countLogged(message), found >= 8 ? 1u : 0u) << found;
        for (uint32_t i = 0; i < used; ++i)
            EXPECT_EQ(descs[i].deviceID, i);
    }
}

TEST_F(FakeInstance, AdaptersAreEnumeratedOnce) {
    fake.adapters = {lavapipeLikeAdapter()};
    QVRAdapterDesc first[QVRMaxAdapters];
    QVRAdapterDesc second[QVRMaxAdapters];
    ASSERT_EQ(enumerate(first), 1u);
    // The count after the first enumeration is the baseline, not a fixed number, as filling a list
    // commonly takes one call for the size and one for the content.
    const uint32_t calls = fake.enumeratePhysicalDeviceCalls;
    ASSERT_EQ(enumerate(second), 1u);
    EXPECT_EQ(fake.enumeratePhysicalDeviceCalls, calls);
    EXPECT_EQ(second[0].deviceName, first[0].deviceName);
}

// Family 0 has graphics but no compute and is passed over, so graphics takes family 1, compute
// family 2 and transfer family 3. The backend's state keeps the full queue counts 4, 32 and 3,
// while the description given to the caller reports 16 for the 32 compute queues.
TEST_F(FakeInstance, QueueFamiliesAreChosenByKind) {
    FakeAdapter adapter = lavapipeLikeAdapter();
    adapter.families = {
        {VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_TRANSFER_BIT, 2, 64, {1, 1, 1}}, // graphics without compute: never chosen
        {VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT, 4, 64, {1, 1, 1}},
        {VK_QUEUE_COMPUTE_BIT, 32, 64, {1, 1, 1}},
        {VK_QUEUE_TRANSFER_BIT | VK_QUEUE_SPARSE_BINDING_BIT, 3, 64, {1, 1, 1}},
    };
    fake.adapters = {adapter};
    QVRAdapterDesc descs[QVRMaxAdapters];
    ASSERT_EQ(enumerate(descs), 1u);
    const QVRAdapterQueueChoice& queues = backendState().adapters[0].queues;
    EXPECT_THAT(queues.families, ElementsAre(1u, 2u, 3u));
    EXPECT_THAT(queues.counts, ElementsAre(4u, 32u, 3u));
    EXPECT_EQ(descs[0].graphicsQueueCount, 4u);
    EXPECT_EQ(descs[0].computeQueueCount, 16u);
    EXPECT_EQ(descs[0].transferQueueCount, 3u);
}

TEST_F(FakeInstance, CaptureReplayAndMultiDeviceAddressesAreNeverEnabled) {
    FakeAdapter adapter = lavapipeLikeAdapter();
    adapter.extensions.push_back(VK_KHR_BUFFER_DEVICE_ADDRESS_EXTENSION_NAME);
    adapter.bufferDeviceAddress = true;
    fake.adapters = {adapter};
    QVRAdapterDesc descs[QVRMaxAdapters];
    ASSERT_EQ(enumerate(descs), 1u);
    const auto& features = backendState().adapters[0].bufferDeviceAddressFeatures;
    EXPECT_TRUE(features.bufferDeviceAddress);
    EXPECT_FALSE(features.bufferDeviceAddressCaptureReplay);
    EXPECT_FALSE(features.bufferDeviceAddressMultiDevice);
    EXPECT_EQ(backendState().adapters[0].lazilyAllocatedMemory, 1u);
}

// The fake has no adapters here. Index 0 is then already out of range, so device creation returns
// null and logs the index with the count.
TEST_F(FakeInstance, NoAdaptersLeaveNothingUsable) {
    QVRAdapterDesc descs[QVRMaxAdapters];
    EXPECT_EQ(enumerate(descs), 0u);
    EXPECT_EQ(createDevice(), nullptr);
    EXPECT_EQ(countLogged("Device creation failed for adapter index 0, adapter count is 0"), 1u);
}

} // namespace
} // namespace korvalith::render::vulkan::test
