// Loads the framework (services and renderer) and the Vulkan backend module
// for one test, collects every log line, and destroys the devices a test
// made before the module unloads. LavapipeTest adds the real driver: in the
// run labelled "vulkan_validation" it asks for the validation layer, and any
// message the layer sends fails the test.
#pragma once

#include "korvalith/render/qvr_vulkan_backend.h"
#include "render/vulkan/backend_services.h"
#include "render/vulkan/devices/backend_state.h"
#include "render/vulkan/growable_array.h"
#include "renderer/renderer_fixture.h"
#include "vulkan/fake_vulkan.h"
#include "vulkan/lavapipe_fixture.h"

#include <algorithm>
#include <string>
#include <vector>

namespace korvalith::render::vulkan::test {

using korvalith::render::test::acquire;

class VulkanBackendTest : public korvalith::render::test::RendererTest {
protected:
    void SetUp() override {
        RendererTest::SetUp();
        qvrVulkanBackendModuleEntry(qvrGetInterfaceRegistry(), QVRModuleReason_Load);
        backend = acquire<IQVRRenderBackend>("IQVRRenderBackend");
        utils = acquire<IQVRVulkanBackendUtils>("IQVRVulkanBackendUtils");
    }

    void TearDown() override {
        releaseBackend();
        RendererTest::TearDown();
    }

    // A fresh framework and module within one test (for a table of cases).
    void restart() {
        TearDown();
        SetUp();
        std::lock_guard lock(logMutex);
        logged.clear();
    }

    // Destroys the test's devices and unloads the module (once).
    void releaseBackend() {
        if (!backend)
            return;
        if (!made.empty())
            backend->destroyDevices(static_cast<uint32_t>(made.size()), made.data());
        made.clear();
        qvrVulkanBackendModuleEntry(qvrGetInterfaceRegistry(), QVRModuleReason_Unload);
        backend = nullptr;
    }

    // Null when refused; destroyed at the end of the test otherwise.
    // Enumerates first, as the GPU engine does.
    QVRDevice* createDevice(const QVRDeviceDesc& desc) {
        QVRAdapterDesc adapters[QVRMaxAdapters];
        enumerate(adapters);
        QVRDevice* device = nullptr;
        backend->createDevices(1, &desc, &device);
        if (device)
            made.push_back(device);
        return device;
    }

    QVRDevice* createDevice(uint32_t adapter = 0, uint32_t graphicsQueues = 1) {
        QVRDeviceDesc desc{};
        desc.adapterIndex = adapter;
        desc.graphicsQueueCount = graphicsQueues;
        return createDevice(desc);
    }

    void destroyDevice(QVRDevice* device) {
        made.erase(std::find(made.begin(), made.end(), device));
        backend->destroyDevices(1, &device);
    }

    static QVRVulkanDeviceState& stateOf(QVRDevice* device) {
        return *static_cast<QVRVulkanDeviceState*>(device->userData);
    }

    static std::vector<std::string> enabledExtensions(QVRDevice* device) {
        const QVRVulkanDeviceState& state = stateOf(device);
        std::vector<std::string> names;
        for (uint32_t i = 0; i < arrayCount(state.enabledExtensions); ++i)
            names.emplace_back(state.enabledExtensions[i]);
        return names;
    }

    uint32_t enumerate(QVRAdapterDesc (&descs)[QVRMaxAdapters]) {
        uint32_t count = 0;
        backend->enumerateAdapters(&count, descs);
        return count;
    }

    size_t countLogged(const std::string& message) const {
        std::lock_guard lock(logMutex);
        return std::count_if(logged.begin(), logged.end(),
                             [&message](const Logged& line) { return line.message == message; });
    }

    // Lines of the debug messenger (the loader's or the validation layer's).
    std::vector<std::string> messengerLines() const {
        std::lock_guard lock(logMutex);
        std::vector<std::string> lines;
        for (const Logged& line : logged)
            if (line.category == "Vulkan" && line.message.rfind("[", 0) == 0 &&
                line.message.find("] Code ") != std::string::npos)
                lines.push_back(line.message);
        return lines;
    }

    IQVRRenderBackend* backend = nullptr;
    IQVRVulkanBackendUtils* utils = nullptr;
    std::vector<QVRDevice*> made;
};

class LavapipeTest : public VulkanBackendTest {
protected:
    void SetUp() override {
        VulkanBackendTest::SetUp();
        if (validationRun())
            backend->setValidationEnabled(1);
    }

    // The messages of device and instance destruction count too.
    void TearDown() override {
        releaseBackend();
        if (validationRun()) {
            EXPECT_EQ(countLogged("No validation layer available"), 0u);
            if (!expectValidationMessages)
                for (const std::string& line : messengerLines())
                    ADD_FAILURE() << line;
        }
        VulkanBackendTest::TearDown();
    }

    bool expectValidationMessages = false;
};

// A lavapipe device registered with the renderer as device 0. The
// pipelines, textures and buffers a test tracks are destroyed, in that
// order, before the device goes.
class LavapipeDeviceTest : public LavapipeTest {
protected:
    void SetUp() override {
        LavapipeTest::SetUp();
        device = createDevice();
        ASSERT_NE(device, nullptr);
        renderer->registerDevice(0, device);
        formats = acquire<IQVRPixelFormatHelpers>("IQVRPixelFormatHelpers");
    }

    void TearDown() override {
        if (device) {
            if (!pipelines.empty() || !textures.empty() || !buffers.empty()) {
                QVRResourceContext* context = newContext();
                for (QVRResourceHandle handle : pipelines)
                    context->destroyPipeline(context->userData, handle);
                for (QVRResourceHandle handle : textures)
                    if (handle)
                        context->destroyTexture(context->userData, handle);
                for (QVRResourceHandle handle : buffers)
                    context->destroyBuffer(context->userData, handle);
                submit(context);
            }
            renderer->unregisterDevice(0);
        }
        LavapipeTest::TearDown();
    }

    // Until the GPU finished it and the slot's readbacks are delivered
    // (submitAndWait returns once it is recorded).
    void submit(QVRResourceContext* context, QVRCommandList* list = nullptr) {
        renderer->waitSubmission(renderer->submit(context ? 1 : 0, &context, list ? 1 : 0, &list),
                                 QVRSubmissionState_Complete);
    }

    QVRDevice* device = nullptr;
    IQVRPixelFormatHelpers* formats = nullptr;
    std::vector<QVRResourceHandle> pipelines;
    std::vector<QVRResourceHandle> textures;
    std::vector<QVRResourceHandle> buffers;
};

// The backend on the recording fake; every object it made must be gone
// once the module unloaded.
class FakeVulkanTest : public VulkanBackendTest {
protected:
    void TearDown() override {
        releaseBackend();
        EXPECT_EQ(fake.liveObjects, 0u);
        VulkanBackendTest::TearDown();
    }

    FakeVulkan fake;
};

} // namespace korvalith::render::vulkan::test
