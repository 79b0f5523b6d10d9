/*
 * Brings up a Vulkan instance, a lavapipe device, a graphics queue and a full-screen vertex
 * shader, then feeds fragment programs to drawOnce. Bring-up runs in a fixed order, since each
 * stage reads handles that the one before it left in the shared VulkanState. A stage reports
 * failure as a non-empty string or an error value, and the destructor then releases whatever part
 * had been made. Validation messages arrive on a separate path: the layer's callback appends them
 * to the state under a lock and takeMessages empties the list.
 */
#include "tests/support/gpu_harness/vulkan_harness.h"

#include <cstring>
#include <utility>

#include "tests/support/gpu_harness/driver_environment.h"
#include "tests/support/gpu_harness/spirv_compiler.h"
#include "tests/support/gpu_harness/vulkan_draw.h"

namespace korvalith::testing::gpu {

using korvalith::linker::unexpected;

namespace {

constexpr const char* kValidationLayer = "VK_LAYER_KHRONOS_validation";

// A triangle over the whole target; "uv0" is 0..1 across the target, so its
// value at a pixel centre is that centre's texel coordinate. Framebuffer
// row 0 is at NDC y = -1 here, so row y has uv0.y = (y + 0.5) / height as
// in the OpenGL harness.
constexpr const char* kVertexShader =
    "#version 450\n"
    "layout(location=1) out vec2 uv0;\n"
    "void main()\n"
    "{\n"
    "    vec2 corner = vec2(float((gl_VertexIndex << 1) & 2), float(gl_VertexIndex & 2));\n"
    "    uv0 = corner;\n"
    "    gl_Position = vec4(corner * 2.0 - 1.0, 0.0, 1.0);\n"
    "}\n";

// Builds the line before taking the lock, so a thread reporting a message holds up others just for
// the append. Returning VK_FALSE lets the Vulkan call that triggered the message carry on; VK_TRUE
// would ask the layer to abort it.
VKAPI_ATTR VkBool32 VKAPI_CALL collectMessage(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                              VkDebugUtilsMessageTypeFlagsEXT,
                                              const VkDebugUtilsMessengerCallbackDataEXT* data, void* user) {
    auto* state = static_cast<VulkanState*>(user);
    // The severity bits grow with seriousness, so testing from the top down finds the right label:
    // a warning (0x100) is below error (0x1000) and stops at the second test.
    std::string line = severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT     ? "error "
                       : severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT ? "warning "
                       : severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT    ? "info "
                                                                                     : "verbose ";
    line += data->pMessageIdName != nullptr ? data->pMessageIdName : "(no id)";
    line += ": ";
    line += data->pMessage != nullptr ? data->pMessage : "";
    std::lock_guard lock(state->messagesLock);
    state->messages.push_back(std::move(line));
    return VK_FALSE;
}

// The info carries the address of `state`, and messages can come until the instance is gone, so
// the state must neither move nor die before then. The harness keeps it on the heap for that.
VkDebugUtilsMessengerCreateInfoEXT messengerInfo(VulkanState& state) {
    VkDebugUtilsMessengerCreateInfoEXT info{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    info.messageSeverity =
        VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                       VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    info.pfnUserCallback = collectMessage;
    info.pUserData = &state;
    return info;
}

// An empty string means success. On failure, handles already stored in `state` stay there for the
// harness's destructor to release.
std::string createInstance(VulkanState& state) {
    VkApplicationInfo application{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    application.pApplicationName = "korvalith draw harness";
    application.apiVersion = VK_API_VERSION_1_1;
    const char* extensions[] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME};
    // Chained here as well, so that instance creation and destruction report too.
    VkDebugUtilsMessengerCreateInfoEXT messenger = messengerInfo(state);
    VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    info.pNext = &messenger;
    info.pApplicationInfo = &application;
    info.enabledLayerCount = 1;
    info.ppEnabledLayerNames = &kValidationLayer;
    info.enabledExtensionCount = 1;
    info.ppEnabledExtensionNames = extensions;
    // Layer and extension are both required: without the layer this fails with VkResult -6,
    // without the extension with -7, and there is no fallback to an unvalidated instance.
    if (VkResult result = vkCreateInstance(&info, nullptr, &state.instance); result != VK_SUCCESS)
        return vulkanFailure(result, "vkCreateInstance with VK_LAYER_KHRONOS_validation and VK_EXT_debug_utils");
    // The loader need not export extension functions, so they are looked up by name on the
    // instance. The destroy function is fetched and checked before the messenger exists; a
    // non-null messenger therefore implies a callable destroyMessenger.
    auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(state.instance, "vkCreateDebugUtilsMessengerEXT"));
    state.destroyMessenger = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(state.instance, "vkDestroyDebugUtilsMessengerEXT"));
    if (create == nullptr || state.destroyMessenger == nullptr) return "VK_EXT_debug_utils has no entry points";
    if (VkResult result = create(state.instance, &messenger, nullptr, &state.messenger); result != VK_SUCCESS)
        return vulkanFailure(result, "vkCreateDebugUtilsMessengerEXT");
    return {};
}

// lavapipe, among the devices the loader finds.
Expected<VkPhysicalDevice, std::string> findLavapipe(VkInstance instance, std::string& name) {
    // Usual two-call enumeration: the first call gives the count, the second fills a vector of
    // that size.
    uint32_t count = 0;
    vkEnumeratePhysicalDevices(instance, &count, nullptr);
    std::vector<VkPhysicalDevice> devices(count);
    if (VkResult result = vkEnumeratePhysicalDevices(instance, &count, devices.data()); result != VK_SUCCESS)
        return unexpected(vulkanFailure(result, "vkEnumeratePhysicalDevices"));
    std::string seen;
    for (VkPhysicalDevice device : devices) {
        VkPhysicalDeviceProperties properties;
        vkGetPhysicalDeviceProperties(device, &properties);
        // Requires a CPU device as well as the name. The comparison stops after the 8 characters
        // of "llvmpipe", so whatever the driver appends to the name doesn't matter.
        if (properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU &&
            std::strncmp(properties.deviceName, "llvmpipe", 8) == 0) {
            name = properties.deviceName;
            return device;
        }
        // Names of rejected devices are gathered for the error message, which then shows what the
        // loader did offer.
        seen += seen.empty() ? "" : ", ";
        seen += properties.deviceName;
    }
    return unexpected("no lavapipe device (mesa-vulkan-drivers); found: " + (seen.empty() ? "none" : seen));
}

std::string createDevice(VulkanState& state) {
    uint32_t count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(state.physicalDevice, &count, nullptr);
    std::vector<VkQueueFamilyProperties> families(count);
    vkGetPhysicalDeviceQueueFamilyProperties(state.physicalDevice, &count, families.data());
    uint32_t family = 0;
    while (family < count && (families[family].queueFlags & VK_QUEUE_GRAPHICS_BIT) == 0) ++family;
    // The search stops at the first family with graphics support, so reaching `count` means none
    // had it. A graphics family can also do transfers, so one queue serves both the pass and the
    // copy back.
    if (family == count) return "lavapipe offers no graphics queue";
    state.queueFamily = family;
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queue.queueFamilyIndex = family;
    queue.queueCount = 1;
    queue.pQueuePriorities = &priority;
    VkDeviceCreateInfo info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    info.queueCreateInfoCount = 1;
    info.pQueueCreateInfos = &queue;
    if (VkResult result = vkCreateDevice(state.physicalDevice, &info, nullptr, &state.device); result != VK_SUCCESS)
        return vulkanFailure(result, "vkCreateDevice");
    // The queue belongs to the device and has no destroy call of its own. Index 0 is valid because
    // one queue was requested from this family.
    vkGetDeviceQueue(state.device, family, 0, &state.queue);
    // Command buffers from this pool may be submitted just to queues of the same family. No flags
    // are set, so they can't be reset one by one.
    VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pool.queueFamilyIndex = family;
    if (VkResult result = vkCreateCommandPool(state.device, &pool, nullptr, &state.commandPool); result != VK_SUCCESS)
        return vulkanFailure(result, "vkCreateCommandPool");
    return {};
}

} // namespace

std::string vulkanFailure(VkResult result, const char* step) {
    return std::string(step) + " failed (VkResult " + std::to_string(static_cast<int>(result)) + ")";
}

Expected<VkShaderModule, std::string> createModule(VkDevice device, const std::vector<uint32_t>& words) {
    VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // Vulkan wants the size in bytes, not words: 5 words give 20. The caller owns the returned
    // module and must destroy it before the device.
    info.codeSize = words.size() * sizeof(uint32_t);
    info.pCode = words.data();
    VkShaderModule module = VK_NULL_HANDLE;
    if (VkResult result = vkCreateShaderModule(device, &info, nullptr, &module); result != VK_SUCCESS)
        return unexpected(vulkanFailure(result, "vkCreateShaderModule"));
    return module;
}

VulkanHarness::VulkanHarness() : state_(std::make_unique<VulkanState>()) {}

// Also runs on a harness whose bring-up stopped halfway, hence the null checks. Children go before
// their parent: module and pool before the device, messenger and device before the instance.
// Messages sent during vkDestroyInstance still find a live state, because state_ is released after
// this body.
VulkanHarness::~VulkanHarness() {
    VulkanState& state = *state_;
    if (state.device != VK_NULL_HANDLE) {
        // Objects that submitted work still uses must not be destroyed, so the device is drained
        // first.
        vkDeviceWaitIdle(state.device);
        if (state.vertexModule != VK_NULL_HANDLE) vkDestroyShaderModule(state.device, state.vertexModule, nullptr);
        if (state.commandPool != VK_NULL_HANDLE) vkDestroyCommandPool(state.device, state.commandPool, nullptr);
        vkDestroyDevice(state.device, nullptr);
    }
    if (state.messenger != VK_NULL_HANDLE) state.destroyMessenger(state.instance, state.messenger, nullptr);
    if (state.instance != VK_NULL_HANDLE) vkDestroyInstance(state.instance, nullptr);
}

Expected<std::unique_ptr<VulkanHarness>, std::string> VulkanHarness::create() {
    // Must come before createInstance, since the loader and driver read their environment
    // variables during bring-up.
    useSoftwareDriverDefaults();
    // Plain `new`, because std::make_unique can't reach the private constructor. From here an
    // early return destroys the harness and with it the partial state.
    std::unique_ptr<VulkanHarness> harness(new VulkanHarness);
    VulkanState& state = *harness->state_;
    if (std::string fault = createInstance(state); !fault.empty()) return unexpected(fault);
    auto device = findLavapipe(state.instance, harness->deviceName_);
    if (!device) return unexpected(device.error());
    state.physicalDevice = *device;
    vkGetPhysicalDeviceMemoryProperties(state.physicalDevice, &state.memory);
    VkPhysicalDeviceProperties properties;
    vkGetPhysicalDeviceProperties(state.physicalDevice, &properties);
    state.limits = properties.limits;
    if (std::string fault = createDevice(state); !fault.empty()) return unexpected(fault);
    // Vertex indices 0, 1 and 2 give corners (0,0), (2,0) and (0,2), so positions (-1,-1), (3,-1)
    // and (-1,3). The part inside the target is where uv0 runs from 0 to 1. The module is made
    // once and kept for later draws.
    auto words = compileToSpirv(kVertexShader, ShaderStage::Vertex);
    if (!words) return unexpected(words.error());
    auto module = createModule(state.device, *words);
    if (!module) return unexpected(module.error());
    state.vertexModule = *module;
    return harness;
}

Expected<VulkanHarness*, std::string> VulkanHarness::instance() {
    // Made once and never destroyed: loading lavapipe and the validation
    // layer is the expensive part of every draw test, and a teardown at exit
    // would unload the driver, leaving its own leaks unattributable.
    static auto* made = new auto(create());
    if (!*made) return unexpected(made->error());
    // The pointer is borrowed: the harness stays owned by `made`, and callers must not delete it.
    return (*made)->get();
}

// Swaps in an empty list under the callback's lock, so a message arriving meanwhile lands in this
// batch or the next, but is neither lost nor given twice.
std::vector<std::string> VulkanHarness::takeMessages() {
    std::lock_guard lock(state_->messagesLock);
    return std::exchange(state_->messages, {});
}

Expected<std::vector<float>, std::string> VulkanHarness::drawFragment(const FragmentProgram& program, uint32_t width,
                                                                      uint32_t height) {
    // A malformed program or size is refused here, before any compiling or Vulkan work.
    if (std::string fault = describeFault(program, width, height); !fault.empty()) return unexpected(fault);
    // Given SPIR-V wins over the text. It is wrapped in Expected so that both arms have one type
    // and share the error check below.
    auto words = program.spirv.empty() ? compileToSpirv(program.text, ShaderStage::Fragment)
                                       : Expected<std::vector<uint32_t>, std::string>(program.spirv);
    if (!words) return unexpected(words.error());
    // Vulkan requires outside synchronisation of the queue and command pool, which drawOnce leaves
    // to its caller. Compiling happens before the lock, so threads can do that in parallel.
    std::lock_guard lock(drawing_);
    return drawOnce(*state_, program, *words, width, height);
}

} // namespace korvalith::testing::gpu
