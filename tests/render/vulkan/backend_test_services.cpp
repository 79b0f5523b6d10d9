/*
 * Gives the backend's units real framework services and a readback interface that forwards to
 * callbacks a test sets, and collects log lines. useBackendServices comes first: LogCapture
 * registers with the logger it acquires, and it clears the callbacks, so a test sets its own
 * afterwards.
 */
#include "vulkan/backend_test_services.h"

#include "render/registry/module_lifecycle.h"

#include <mutex>

namespace korvalith::render::vulkan::test {
namespace {

// Shared by all captures, since a line may be logged on one thread while a test reads on another.
std::mutex logMutex;

// Without a callback the answer is null, which the backend takes as no request.
void* getReadbackRequest(uint32_t handle, uint32_t size, uint32_t deviceSlot) {
    return fakeReadback().getRequest ? fakeReadback().getRequest(handle, size, deviceSlot) : nullptr;
}

void completeReadback(uint32_t handle, const void* result32, QVRReadbackReleaseFn release, uint32_t deviceSlot) {
    if (fakeReadback().complete)
        fakeReadback().complete(handle, result32, release, deviceSlot);
}

} // namespace

FakeReadback& fakeReadback() {
    static FakeReadback readback;
    return readback;
}

// Loaded at every use: another fixture may have unloaded them (which frees
// a service's table), and loading a loaded service only copies its table
// again.
void useBackendServices() {
    const IQVRInterfaceRegistry* registry = qvrGetInterfaceRegistry();
    qvrMemoryModuleEntry(registry, QVRModuleReason_Load);
    qvrSpinLockModuleEntry(registry, QVRModuleReason_Load);
    qvrLoggerModuleEntry(registry, QVRModuleReason_Load);
    static const IQVRReadbackDeviceInterface readback{getReadbackRequest, completeReadback};
    registry->registerInterface("IQVRReadbackDeviceInterface", sizeof readback, &readback);
    acquireBackendServices(registry);
    // Callbacks left by an earlier test may refer to its local variables, which are gone.
    fakeReadback() = {};
}

LogCapture::LogCapture() {
    listener_.callback = [](void* userData, uint32_t, const char* category, const char* message) {
        std::lock_guard guard(logMutex);
        auto& capture = *static_cast<LogCapture*>(userData);
        capture.messages_.push_back(message);
        // A null category becomes an empty string, so both lists keep the same length.
        capture.categories_.push_back(category ? category : "");
    };
    // The logger calls back into this object, so the destructor must remove the listener.
    listener_.userData = this;
    backendServices().logger->addLogListener(&listener_);
}

LogCapture::~LogCapture() { backendServices().logger->removeLogListener(&listener_); }

std::vector<std::string> LogCapture::messages() const {
    std::lock_guard guard(logMutex);
    return messages_;
}

std::vector<std::string> LogCapture::categories() const {
    std::lock_guard guard(logMutex);
    return categories_;
}

} // namespace korvalith::render::vulkan::test
