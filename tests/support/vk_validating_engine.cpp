// The Vulkan engine's objects with one addition, loaded by tests in place of
// the shipped library: when loaded it asks the device layer's bring-up for
// the Khronos validation layer, and it keeps every message the layer sends
// (through the framework's debug messenger and logger) until the test takes
// them with korvalithTestingTakeLayerMessages. The shipped engine never turns
// the layer on; this library is never installed.
#include "engine/vk/device_state.h"
#include "tests/support/vk_validating_engine.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Lines arrive from the render loop and from the framework's completion
// thread; the test takes them on its own thread.
struct LayerMessages {
    std::mutex mutex;
    std::vector<std::string> lines;
    QVRLogListener listener{keep, this};

    // The debug messenger's lines ("[name] Code n : text", category
    // "Vulkan"), and the backend's word that no layer could be had, without
    // which zero messages would prove nothing.
    static void keep(void* self, uint32_t, const char* category, const char* message) {
        if (category == nullptr || message == nullptr || std::strcmp(category, "Vulkan") != 0) return;
        const bool fromLayer = message[0] == '[' && std::strstr(message, "] Code ") != nullptr;
        if (!fromLayer && std::strcmp(message, "No validation layer available") != 0) return;
        auto& messages = *static_cast<LayerMessages*>(self);
        std::lock_guard lock(messages.mutex);
        messages.lines.emplace_back(message);
    }
};

// Never freed: the logger may hold the listener until the process ends.
LayerMessages& layerMessages() {
    static auto* messages = new LayerMessages();
    return *messages;
}

// dlopen runs this on the thread that loads the library, which is the
// thread that later opens the engine's context.
[[maybe_unused]] const bool hooked = [] {
    korvalith::engine::gpu::setDeviceTestHooks({true, &layerMessages().listener});
    return true;
}();

} // namespace

extern "C" __attribute__((visibility("default"))) uint32_t
korvalithTestingTakeLayerMessages(KorvalithLayerMessageFn each, void* userData) {
    std::vector<std::string> lines;
    {
        LayerMessages& messages = layerMessages();
        std::lock_guard lock(messages.mutex);
        lines.swap(messages.lines);
    }
    if (each != nullptr)
        for (const std::string& line : lines) each(userData, line.c_str());
    return uint32_t(lines.size());
}
