// The device's tables, the backend's small operations, the pipeline cache
// blob and devices made around a caller's Vulkan objects.
#include "korvalith/render/qvr_vulkan_backend.h"
#include "render/vulkan/resources/payload_sizes.h"
#include "vulkan/backend_fixture.h"

#include <gmock/gmock.h>

#include <cstring>

namespace korvalith::render::vulkan::test {
namespace {

using ::testing::ElementsAre;

// Stands in for the layered resource table in the registry's block (which
// the backend holds) and records each registration.
class RecordingResourceTable {
public:
    // Copies the current table first, so the entries other than attachLayer and detachLayer keep
    // their real functions. The registry is handed the address of a local, so this relies on it
    // copying the bytes into the block rather than keeping the pointer.
    RecordingResourceTable() {
        block = acquire<IQVRLayeredResourceTable>("IQVRLayeredResourceTable");
        saved = *block;
        // The callbacks carry no user data and find the recorder through this pointer, so it is
        // set before the table goes live. One recorder can exist at a time.
        self = this;
        IQVRLayeredResourceTable recording = saved;
        recording.attachLayer = attach;
        recording.detachLayer = detach;
        qvrGetInterfaceRegistry()->registerInterface("IQVRLayeredResourceTable", sizeof recording, &recording);
    }
    // Puts the real table back before self is cleared; in the other order a registration in
    // between would go through a null pointer.
    ~RecordingResourceTable() {
        qvrGetInterfaceRegistry()->registerInterface("IQVRLayeredResourceTable", sizeof saved, &saved);
        self = nullptr;
    }

    // One entry per attachLayer call, in call order: the layer, then its (type, byteSize) pairs.
    std::vector<std::pair<uint32_t, std::vector<std::pair<uint32_t, uint32_t>>>> attached;
    std::vector<uint32_t> detached;

private:
    // The sizes are copied out as pairs, so the record does not depend on how long the caller's
    // array lives, and gmock can compare them directly.
    static void attach(uint32_t layer, uint32_t count, const QVRLayerPayloadSize* sizes) {
        std::vector<std::pair<uint32_t, uint32_t>> pairs;
        for (uint32_t i = 0; i < count; ++i)
            pairs.emplace_back(sizes[i].type, sizes[i].byteSize);
        self->attached.emplace_back(layer, pairs);
    }
    static void detach(uint32_t layer) { self->detached.push_back(layer); }

    IQVRLayeredResourceTable* block = nullptr;
    IQVRLayeredResourceTable saved{};
    static inline RecordingResourceTable* self = nullptr;
};

using LavapipeInterfaces = LavapipeTest;

// The device is a table of function pointers, so its own userData has to be passed back as the
// first argument. A null result comes through the cast unchanged, and the caller checks it.
IQVRDeviceRenderer* rendererOf(QVRDevice* device) {
    return static_cast<IQVRDeviceRenderer*>(
        device->queryDeviceInterface(device->userData, QVR_DEVICE_RENDERER_INTERFACE_ID));
}

// Attaches and detaches through the device's own renderer table, with the recorder in place of the
// real resource table, so slot 3 need not exist anywhere else. The recorder has to be in place
// before attachDevice for the registration to be seen.
TEST_F(LavapipeInterfaces, AttachRegistersEveryPayloadSize) {
    QVRDevice* device = createDevice();
    ASSERT_NE(device, nullptr);
    RecordingResourceTable table;
    IQVRDeviceRenderer* renderer = rendererOf(device);
    ASSERT_NE(renderer, nullptr);
    EXPECT_EQ(renderer->userData, device->userData);
    renderer->attachDevice(renderer->userData, 3);
    EXPECT_EQ(stateOf(device).deviceSlot, 3u);
    renderer->detachDevice(renderer->userData);
    // The second call has no visible effect of its own here; the single 3 in table.detached at the
    // end is what proves that it did not reach the resource table.
    renderer->detachDevice(renderer->userData); // already detached: nothing
    EXPECT_EQ(stateOf(device).deviceSlot, detachedSlot);
    ASSERT_EQ(table.attached.size(), 1u);
    EXPECT_EQ(table.attached[0].first, 3u);
    // Ten types in ascending order with their payload sizes in bytes. A changed size, a new type
    // or another order fails here.
    EXPECT_THAT(table.attached[0].second,
                ElementsAre(std::pair{0u, 80u}, std::pair{1u, 112u}, std::pair{2u, 8u}, std::pair{3u, 104u},
                            std::pair{4u, 96u}, std::pair{5u, 96u}, std::pair{6u, 224u}, std::pair{7u, 16u},
                            std::pair{8u, 112u}, std::pair{9u, 112u}));
    EXPECT_THAT(table.detached, ElementsAre(3u));
}

// The same attach and detach as above, but driven by the renderer's registration and with the real
// resource table, so that payloads for the slot can be looked up.
TEST_F(LavapipeInterfaces, RendererRegistrationAttachesAndDetaches) {
    QVRDevice* device = createDevice();
    ASSERT_NE(device, nullptr);
    renderer->registerDevice(2, device);
    EXPECT_EQ(stateOf(device).deviceSlot, 2u);
    // The second argument is a mask of device slots: 1 << 2 is 4, the bit of slot 2, where the
    // device was just registered. The payload lookup below names the same slot by its index.
    const QVRResourceHandle buffer = backendServices().resourceTable->createResource(0, 1u << 2);
    EXPECT_NE(backendServices().resourceTable->getResourcePayload(buffer, 0, 2), nullptr);
    // Starts at non-zero values, so the zeros expected below must have been written by
    // getVkBuffer.
    QVRVulkanBufferRef ref{1, 1};
    utils->getVkBuffer(device, buffer, &ref); // nothing made yet: a null buffer
    EXPECT_EQ(ref.buffer, 0u);
    EXPECT_EQ(ref.offset, 0u);
    backendServices().resourceTable->destroyResource(buffer);
    // The handle is already destroyed and was made as a buffer, so the image lookup must fail: it
    // writes 0 over the 1 and logs one message.
    uint64_t image = 1;
    utils->getVkImage(device, buffer, &image);
    EXPECT_EQ(image, 0u);
    EXPECT_EQ(countLogged("Access to an invalid Texture handle"), 1u);
    renderer->unregisterDevice(2);
    EXPECT_EQ(stateOf(device).deviceSlot, detachedSlot);
}

// Each identifier leads to a different table or struct, and an unknown one gives null instead of
// some default.
TEST_F(LavapipeInterfaces, QueriesByIdentifier) {
    QVRDevice* device = createDevice();
    ASSERT_NE(device, nullptr);
    auto* capabilities = static_cast<QVRVulkanCapabilities*>(
        device->queryDeviceInterface(device->userData, QVR_VULKAN_CAPABILITIES_ID));
    ASSERT_NE(capabilities, nullptr);
    // The expected value comes from the adapter entry and not from a constant, so the check
    // follows whatever the installed lavapipe reports.
    const VkPhysicalDeviceFeatures& core = backendState().adapters[0].features.features;
    EXPECT_EQ(capabilities->geometryShader, core.geometryShader);
    EXPECT_EQ(capabilities->rayTracingPipeline, 0u);
    EXPECT_EQ(capabilities->meshShader, 0u);
    EXPECT_EQ(capabilities->transformFeedback, 0u);
    EXPECT_NE(device->queryDeviceInterface(device->userData, QVR_VULKAN_MEMORY_STATISTICS_ID), nullptr);
    EXPECT_EQ(device->queryDeviceInterface(device->userData, 0x1234), nullptr);

    auto* defragmentation = static_cast<QVRVulkanDefragmentationInterface*>(
        device->queryDeviceInterface(device->userData, QVR_VULKAN_DEFRAGMENTATION_ID));
    ASSERT_NE(defragmentation, nullptr);
    // The second argument packs two values: the upper 32 bits hold the allocations per pass and
    // the lower ones the mode. 40 << 32 | 2 therefore arrives as 40 and 2. The third is the byte
    // limit, 1 << 20 or 1048576. The request is just stored in the device's state, where the test
    // reads it.
    defragmentation->requestDefragmentation(defragmentation->userData, uint64_t{40} << 32 | 2, 1 << 20);
    const QVRVulkanDefragmentationRequest& request = stateOf(device).defragmentationRequest;
    EXPECT_EQ(request.mode, 2u);
    EXPECT_EQ(request.maxAllocationsPerPass, 40u);
    EXPECT_EQ(request.maxBytesPerPass, 1u << 20);

    // Operations are untyped slots, so the cast must match the signature of the function at index
    // 2; the compiler cannot check it.
    auto getRenderBackend = reinterpret_cast<const IQVRRenderBackend* (*)(void*)>(device->operations[2]);
    EXPECT_STREQ(getRenderBackend(device->userData)->getName(), "Vulkan");
}

// Asks the backend about an adapter without making a device; enumerate comes first to fill the
// adapter entries that the answers are compared with.
TEST_F(LavapipeInterfaces, AdapterInfo) {
    QVRAdapterDesc descs[QVRMaxAdapters];
    ASSERT_EQ(enumerate(descs), 1u);
    QVRVulkanCapabilities capabilities{};
    EXPECT_EQ(backend->getAdapterInfo(0, QVRAdapterInfo_Capabilities, &capabilities), 0);
    EXPECT_EQ(capabilities.geometryShader, backendState().adapters[0].features.features.geometryShader);
    float period = 0;
    EXPECT_EQ(backend->getAdapterInfo(0, QVRAdapterInfo_TimestampPeriod, &period), 0);
    EXPECT_EQ(period, backendState().adapters[0].properties.properties.limits.timestampPeriod);
    // The two failures have different codes: an unknown kind of information on a good adapter
    // gives -1, an adapter index beyond the list gives -2. The index error is the one that logs
    // "Invalid adapter", hence a count of one after both calls.
    EXPECT_EQ(backend->getAdapterInfo(0, 2, &period), -1);
    EXPECT_EQ(backend->getAdapterInfo(8, 0, &capabilities), -2);
    EXPECT_EQ(countLogged("Invalid adapter"), 1u);
}

// Compares what getVulkanHandles reports with the backend's and the device's own state, field by
// field. The next test feeds the same struct back in to build a second device.
TEST_F(LavapipeInterfaces, HandlesNameTheDevicesObjects) {
    QVRDevice* device = createDevice();
    ASSERT_NE(device, nullptr);
    QVRVulkanHandles handles{};
    // A non-zero start shows that the call clears the field instead of leaving it as the caller
    // had it.
    handles.reserved = 5;
    utils->getVulkanHandles(device, &handles);
    const QVRVulkanDeviceState& state = stateOf(device);
    EXPECT_EQ(handles.vkGetInstanceProcAddr, reinterpret_cast<void*>(vkGetInstanceProcAddr));
    // Vulkan keeps the major version from bit 22 and the minor from bit 12, so 1.1.0 is 0x400000 +
    // 0x1000.
    EXPECT_EQ(handles.apiVersion, 0x401000u);
    EXPECT_EQ(handles.instance, backendState().instance);
    EXPECT_EQ(handles.physicalDevice, backendState().adapters[0].physicalDevice);
    EXPECT_EQ(handles.device, state.device);
    EXPECT_EQ(handles.reserved, 0u);
    EXPECT_EQ(handles.graphicsQueue, state.queueKinds[QueueKind_Graphics].queues[0].queue);
    // This device has no compute or transfer queue, and a kind without queues is reported as null.
    EXPECT_EQ(handles.computeQueue, nullptr);
    EXPECT_EQ(handles.transferQueue, nullptr);
    EXPECT_EQ(handles.pipelineCache, reinterpret_cast<uint64_t>(state.pipelineCache));
}

// Builds a second device from the first one's handles, so both share one VkDevice, one queue and
// one pipeline cache. Destroying the second must release just what it made itself, which the calls
// on the first device at the end put to the test.
TEST_F(LavapipeInterfaces, DeviceAroundTheCallersObjectsLeavesThemAlive) {
    QVRDevice* own = createDevice();
    ASSERT_NE(own, nullptr);
    QVRVulkanHandles handles{};
    utils->getVulkanHandles(own, &handles);
    // Read before the external device is made, because making it switches the debug labels off and
    // the messenger must not go with them.
    const VkDebugUtilsMessengerEXT messenger = backendState().messenger;

    QVRDevice* external = nullptr;
    utils->createDeviceFromVulkan(&handles, &external);
    ASSERT_NE(external, nullptr);
    // This device did not come from createDevice, so it is entered in the list by hand.
    made.push_back(external);
    const QVRVulkanDeviceState& state = stateOf(external);
    EXPECT_EQ(state.external, 1u);
    EXPECT_EQ(state.device, stateOf(own).device);
    EXPECT_EQ(state.pipelineCache, stateOf(own).pipelineCache);
    // The cache handle is shared, and this flag is what marks it as not belonging to the external
    // device.
    EXPECT_EQ(state.ownsPipelineCache, 0u);
    // The external device has an adapter entry of its own, apart from the enumerated one, although
    // both describe the same physical device.
    EXPECT_NE(state.adapter, &backendState().adapters[0]);
    EXPECT_EQ(state.queueKinds[QueueKind_Graphics].count, 1u);
    EXPECT_EQ(state.queueKinds[QueueKind_Graphics].queues[0].queue, handles.graphicsQueue);
    // The queue is the caller's, but the device still needs a timeline semaphore to go with it.
    // The handles struct brings none.
    EXPECT_NE(state.queueKinds[QueueKind_Graphics].queues[0].timeline, VK_NULL_HANDLE);
    EXPECT_EQ(state.queueKinds[QueueKind_Compute].count, 0u);
    EXPECT_EQ(enabledExtensions(external), std::vector<std::string>{VK_KHR_SWAPCHAIN_EXTENSION_NAME});
    // Debug labels are off for the process; the messenger stays until unload.
    EXPECT_EQ(backendState().QVRDebugUtilsEnabled, 0u);
    EXPECT_EQ(backendState().messenger, messenger);
    // Destroyed in the middle of the test on purpose: the checks after it need the external device
    // gone and the caller's still there.
    destroyDevice(external);

    // The caller's device and cache still work.
    const QVRVulkanDeviceState& ownState = stateOf(own);
    EXPECT_EQ(vkDeviceWaitIdle(ownState.device), VK_SUCCESS);
    size_t size = 0;
    EXPECT_EQ(vkGetPipelineCacheData(ownState.device, ownState.pipelineCache, &size, nullptr), VK_SUCCESS);
}

// volk's loaded instance is shared by the process, so handles from a second instance cannot be
// taken while one is loaded. The test checks that the refusal comes before anything shared is
// changed.
TEST_F(LavapipeInterfaces, CallerObjectsOfAnotherInstanceAreRefused) {
    QVRAdapterDesc descs[QVRMaxAdapters];
    ASSERT_EQ(enumerate(descs), 1u);
    const VkInstance loaded = volkGetLoadedInstance();
    QVRVulkanHandles handles{};
    handles.apiVersion = VK_API_VERSION_1_1;
    handles.instance = reinterpret_cast<void*>(0x1000); // never touched
    // A non-null start shows that a refusal writes null to the output. The version test below does
    // the same.
    QVRDevice* device = reinterpret_cast<QVRDevice*>(1);
    utils->createDeviceFromVulkan(&handles, &device);
    EXPECT_EQ(device, nullptr);
    EXPECT_EQ(countLogged("Vulkan is already loaded for another instance"), 1u);
    EXPECT_EQ(volkGetLoadedInstance(), loaded);
    // An accepted external device sets this to 0, as the test before shows; a refused one must
    // leave it on.
    EXPECT_EQ(backendState().QVRDebugUtilsEnabled, 1u);
}

TEST_F(LavapipeInterfaces, CallersBelowVulkanOnePointOneAreRefused) {
    QVRVulkanHandles handles{};
    // This is 1.0.0 in Vulkan's encoding, just below the 0x401000 of 1.1. The instance stays null,
    // so the version has to be what the refusal is about.
    handles.apiVersion = 0x400000;
    QVRDevice* device = reinterpret_cast<QVRDevice*>(1);
    utils->createDeviceFromVulkan(&handles, &device);
    EXPECT_EQ(device, nullptr);
    EXPECT_EQ(countLogged("Vulkan 1.1 is required"), 1u);
}

// Calls the callback directly, so the format can be checked without a layer. In the first call
// pMessageIdName is still null from the initialiser, and the text must come out with empty
// brackets.
TEST_F(LavapipeInterfaces, MessengerCallbackLogsAndGuardsAMissingName) {
    VkDebugUtilsMessengerCallbackDataEXT data{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT};
    data.messageIdNumber = -5;
    data.pMessage = "text";
    // VK_FALSE tells Vulkan not to abort the call that caused the message, so it is the right
    // answer even for an error.
    EXPECT_EQ(debugMessengerCallback(VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT,
                                     VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT, &data, nullptr),
              VK_FALSE);
    data.pMessageIdName = "VUID-x";
    debugMessengerCallback(VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT,
                           VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT, &data, nullptr);
    // The log is shared with the logging callback, so it is read under its mutex; both messages
    // were made before the lock is taken.
    std::lock_guard lock(logMutex);
    ASSERT_GE(logged.size(), 2u);
    // Counted from the end, since device or instance messages may already stand before these two.
    const Logged& first = logged[logged.size() - 2];
    const Logged& second = logged.back();
    EXPECT_EQ(first.message, "[] Code -5 : text");
    EXPECT_EQ(first.level, uint32_t{QVRLogLevel_Error});
    EXPECT_EQ(second.message, "[VUID-x] Code -5 : text");
    // A warning is logged at info level, while the error above keeps its level.
    EXPECT_EQ(second.level, uint32_t{QVRLogLevel_Info});
    logged.clear(); // made here, not by a layer
}

// ---- The pipeline cache blob ---------------------------------------------

using CacheData = std::vector<uint8_t>;

// Fetches the device's cache blob and returns a copy. The blob is allocated with the caller's
// allocator, so it is copied first and then given back to that same allocator. The identifiers
// next to the blob are checked on every call, so each test that uses this covers them too.
CacheData pipelineCacheOf(QVRDevice* device, const QVRAllocator& allocator) {
    auto getPipelineCache =
        reinterpret_cast<void (*)(void*, const QVRAllocator*, QVRPipelineCacheData*)>(device->operations[3]);
    QVRPipelineCacheData out{};
    getPipelineCache(device->userData, &allocator, &out);
    CacheData blob(static_cast<const uint8_t*>(out.blob), static_cast<const uint8_t*>(out.blob) + out.blobSize);
    const VkPhysicalDeviceProperties& adapter = backendState().adapters[0].properties.properties;
    EXPECT_EQ(out.vendorID, adapter.vendorID);
    EXPECT_EQ(out.deviceID, adapter.deviceID);
    EXPECT_EQ(out.driverVersion, adapter.driverVersion);
    allocator.free(allocator.userData, out.blob);
    return blob;
}

class LavapipeCacheBlob : public LavapipeTest {
protected:
    // The description borrows the vector's bytes without copying them, so blob has to live until
    // createDevice returns. A temporary passed as the argument does.
    QVRDevice* deviceWithCache(const CacheData& blob) {
        QVRDeviceDesc desc{};
        desc.graphicsQueueCount = 1;
        desc.pipelineCacheData = blob.data();
        desc.pipelineCacheSize = blob.size();
        return createDevice(desc);
    }
    const QVRAllocator& allocator() { return *memory->allocator; }
};

TEST_F(LavapipeCacheBlob, RoundTrips) {
    QVRDevice* first = createDevice();
    ASSERT_NE(first, nullptr);
    const CacheData blob = pipelineCacheOf(first, allocator());
    // The 32-byte header comes first, then the driver's 32 bytes: 64 in all.
    ASSERT_EQ(blob.size(), 64u); // lavapipe's empty cache data is 32 bytes
    QVRPipelineCacheBlob header;
    std::memcpy(&header, blob.data(), sizeof header);
    EXPECT_EQ(header.magic, 0x44642204u);
    EXPECT_EQ(header.vendorID, 0x10005u);
    EXPECT_EQ(header.driverVersion, 1u);
    EXPECT_EQ(header.dataSize, 32u);
    // The hash covers the driver's data from offset 32 on and leaves out the header, whose fields
    // are compared one by one.
    EXPECT_EQ(header.dataHash, backendServices().hasher->hashBuffer64(blob.data() + 32, 32));

    QVRDevice* second = deviceWithCache(blob);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(countLogged("Provided pipeline cache data is invalid"), 0u);
    // The second device starts from the first one's data and has compiled nothing, so its blob
    // must match byte for byte, hash included.
    EXPECT_EQ(pipelineCacheOf(second, allocator()), blob);
}

// Damages one part of a good blob at a time. A bad cache must never cost the device: creation goes
// on with an empty cache and logs one message.
TEST_F(LavapipeCacheBlob, EachCorruptionStartsEmptyWithAMessage) {
    QVRDevice* first = createDevice();
    ASSERT_NE(first, nullptr);
    const CacheData blob = pipelineCacheOf(first, allocator());
    ASSERT_EQ(blob.size(), 64u);
    destroyDevice(first);
    // Offsets 0 to 24 each hit the first byte of a header field. Offset 40 lies 8 bytes into the
    // driver's data, where the header stays intact and the hash has to catch the change. The cut
    // blob has 63 bytes: 31 after the header, while dataSize still says 32.
    struct Corruption {
        const char* what;
        size_t byte; // flipped; SIZE_MAX: cut one byte off the end
    } corruptions[] = {
        {"magic", 0},        {"vendor", 4},   {"device", 8},          {"driver version", 12},
        {"data size", 16},   {"hash", 24},    {"driver data", 40},    {"length", SIZE_MAX},
    };
    // The log is not cleared between rounds, so the expected count rises by one with each
    // corruption.
    size_t expected = 0;
    for (const Corruption& c : corruptions) {
        CacheData bad = blob;
        if (c.byte == SIZE_MAX)
            bad.pop_back();
        else
            bad[c.byte] ^= 0x01;
        QVRDevice* device = deviceWithCache(bad);
        ASSERT_NE(device, nullptr) << c.what;
        EXPECT_EQ(countLogged("Provided pipeline cache data is invalid"), ++expected) << c.what;
        destroyDevice(device);
    }
    // Below a header: ignored without a message.
    QVRDevice* device = deviceWithCache(CacheData(blob.begin(), blob.begin() + 31));
    // The blob was cut to 31 bytes, one short of the header. The count stays where the loop left
    // it, at 8.
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(countLogged("Provided pipeline cache data is invalid"), expected);
}

TEST_F(LavapipeCacheBlob, NothingIsWrittenWithoutAllocatorOrOutput) {
    QVRDevice* device = createDevice();
    ASSERT_NE(device, nullptr);
    auto getPipelineCache =
        reinterpret_cast<void (*)(void*, const QVRAllocator*, QVRPipelineCacheData*)>(device->operations[3]);
    // Distinct values in each field make any write visible: vendorID must still be the 1 and
    // blobSize the 4.
    QVRPipelineCacheData out{1, 2, 3, 4, nullptr};
    getPipelineCache(device->userData, nullptr, &out);
    EXPECT_EQ(out.vendorID, 1u);
    EXPECT_EQ(out.blobSize, 4u);
    // There is nothing to compare here; the call passes by returning without touching the null
    // output.
    getPipelineCache(device->userData, &allocator(), nullptr);
}

} // namespace
} // namespace korvalith::render::vulkan::test
