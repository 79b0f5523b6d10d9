// Loads the framework services and the renderer (small resource table) for
// one test, collects the renderer's log lines, and unregisters every fake
// device before the renderer unloads.
#pragma once

#include "fake_qvr_device.h"
#include "korvalith/render/qvr_renderer.h"
#include "render/renderer/renderer_module.h"
#include "render/resources/layered_resource_table.h"
#include "services/services_fixture.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korvalith::render::test {

// Base of the renderer suites. A test adds its fake devices and asks for lists or contexts through
// the helpers, then checks results or the collected log. Devices belong to the fixture, so a test
// may leave one registered or with work pending.
class RendererTest : public ServicesTest {
protected:
    struct Logged {
        uint32_t level;
        std::string category;
        std::string message;
    };

    void SetUp() override {
        ServicesTest::SetUp();
        ASSERT_TRUE(setResourceTableCapacity(4 * resourceCommitStep));
        qvrRendererModuleEntry(qvrGetInterfaceRegistry(), QVRModuleReason_Load);
        renderer = acquire<IQVRRenderer>("IQVRRenderer");
        // Added after the module has loaded, so messages logged during loading are not collected.
        logger->addLogListener(&listener);
    }

    void TearDown() override {
        // Unregistering waits for idle: whatever a test left unfinished
        // finishes now.
        for (auto& [slot, device] : devices) {
            // Opened on all devices before the first one is unregistered, since a gate still
            // closed on another device could hold up the wait for idle.
            device->setExecutionGate(true);
            device->setAutoComplete(true);
        }
        for (auto& [slot, device] : devices)
            renderer->unregisterDevice(slot);
        // The renderer was given plain pointers to these devices, so they may only be destroyed
        // after the unregistering loop.
        devices.clear();
        // The listener points at this fixture and must be gone before the fixture is destroyed.
        logger->removeLogListener(&listener);
        qvrRendererModuleEntry(qvrGetInterfaceRegistry(), QVRModuleReason_Unload);
        ServicesTest::TearDown();
    }

    // Each device sits behind a unique_ptr, so the returned reference stays valid when a later
    // call makes the vector grow.
    FakeQvrDevice& addDevice(uint32_t slot, uint32_t tag = 0) {
        devices.emplace_back(slot, std::make_unique<FakeQvrDevice>(tag));
        renderer->registerDevice(slot, devices.back().second->device());
        return *devices.back().second;
    }

    QVRResourceContext* newContext() {
        QVRResourceContext* context = nullptr;
        renderer->createResourceContexts(1, &context);
        return context;
    }

    QVRCommandList* newList() {
        QVRCommandList* list = nullptr;
        renderer->createCommandLists(1, &list);
        return list;
    }

    // Destroys resources a test made while devices were attached (their
    // payload blocks belong to the devices' layers).
    void releaseHandles(const std::vector<QVRResourceHandle>& handles) {
        QVRResourceContext* context = newContext();
        for (QVRResourceHandle handle : handles)
            context->destroyBuffer(context->userData, handle);
        renderer->submitAndWait(1, &context, 0, nullptr);
    }

    // Matches the whole message and ignores level and category, so a partial text is not found.
    bool loggedMessage(const std::string& message) const {
        std::lock_guard lock(logMutex);
        for (const Logged& line : logged)
            if (line.message == message)
                return true;
        return false;
    }

    size_t logCount() const {
        std::lock_guard lock(logMutex);
        return logged.size();
    }

    // Takes the lock because log lines can come from threads other than the test's. The strings
    // are copied, so the caller's pointers are needed only during the call.
    static void collect(void* userData, uint32_t level, const char* category, const char* message) {
        auto* test = static_cast<RendererTest*>(userData);
        std::lock_guard lock(test->logMutex);
        test->logged.push_back({level, category, message});
    }

    IQVRRenderer* renderer = nullptr;
    std::vector<std::pair<uint32_t, std::unique_ptr<FakeQvrDevice>>> devices;
    // Mutable so that the const queries can lock it.
    mutable std::mutex logMutex;
    std::vector<Logged> logged;
    QVRLogListener listener{collect, this};
};

} // namespace korvalith::render::test
