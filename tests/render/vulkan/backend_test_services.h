// The framework services the backend's units call, for tests that run them
// without the module: the real memory, spin-lock and logger modules, a log
// listener, and a readback interface the test answers.
#pragma once

#include "render/vulkan/backend_services.h"

#include <functional>
#include <string>
#include <vector>

namespace korvalith::render::vulkan::test {

// Loads the services once per process and points the backend at them.
void useBackendServices();

// Collects what is logged while it lives (after useBackendServices).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::vector<std::string> messages() const;
    // The category of each message, in the same order.
    std::vector<std::string> categories() const;

private:
    QVRLogListener listener_;
    std::vector<std::string> messages_;
    std::vector<std::string> categories_;
};

// What the test's readback interface does; reset by useBackendServices.
struct FakeReadback {
    std::function<void*(uint32_t handle, uint32_t size, uint32_t deviceSlot)> getRequest;
    std::function<void(uint32_t handle, const void* result32, QVRReadbackReleaseFn release, uint32_t deviceSlot)>
        complete;
};
FakeReadback& fakeReadback();

} // namespace korvalith::render::vulkan::test
