// Creation of the process's one Vulkan instance.
#include "render/vulkan/backend_services.h"
#include "render/vulkan/devices/backend_state.h"
#include "render/vulkan/devices/vulkan_loader.h"
#include "render/vulkan/devices/vulkan_lists.h"

#include <initializer_list>

namespace korvalith::render::vulkan {
namespace {

constexpr const char* khronosValidationLayer = "VK_LAYER_KHRONOS_validation";
constexpr const char* olderValidationLayer = "VK_LAYER_LUNARG_standard_validation";

bool listsLayer(const VkLayerProperties* list, const char* name) {
    for (uint32_t i = 0; i < arrayCount(list); ++i)
        if (std::strcmp(list[i].layerName, name) == 0)
            return true;
    return false;
}

// Names are tried in order of preference, so the Khronos layer wins when both are installed. Null
// means that the instance is made without validation, which is a warning and not a failure.
const char* chooseValidationLayer(const VkLayerProperties* layers) {
    for (const char* name : {khronosValidationLayer, olderValidationLayer})
        if (listsLayer(layers, name))
            return name;
    logVulkan(QVRLogLevel_Warning, "No validation layer available");
    return nullptr;
}

// Best-practice checks are asked of the layer only when the layer itself
// offers the validation-features extension.
bool layerOffersValidationFeatures(const char* layer) {
    VkExtensionProperties* layerExtensions = nullptr;
    // The list is searched only if it was read successfully. It is released below on both
    // outcomes, so a failed query needs no separate path.
    const bool listed = fillFromCountQuery(layerExtensions,
                                           [layer](uint32_t* count, VkExtensionProperties* out) {
                                               return vkEnumerateInstanceExtensionProperties(layer, count, out);
                                           }) &&
                        listsExtension(layerExtensions, VK_EXT_VALIDATION_FEATURES_EXTENSION_NAME);
    releaseArray(layerExtensions);
    return listed;
}

// Gathers the choices before any Vulkan structure is filled. The names point to constants, so the
// request can be returned by value.
struct InstanceRequest {
    const char* layer = nullptr;
    // Five entries fit the fullest request exactly: portability enumeration, surface, XCB surface,
    // debug utils and validation features. add does not check the bound, so one more optional
    // extension needs a larger array.
    const char* extensions[5] = {};
    uint32_t extensionCount = 0;
    VkInstanceCreateFlags flags = 0;
    bool debugUtils = false;
    bool validationFeatures = false;

    void add(const char* name) { extensions[extensionCount++] = name; }
};

// Only listed extensions are asked for: an unlisted one fails the whole
// instance (the surface extensions are absent on a headless loader).
InstanceRequest chooseInstanceRequest(const QVRVulkanBackendState& state) {
    InstanceRequest request;
    const VkExtensionProperties* listed = state.instanceExtensions;
    if (state.validationRequested)
        request.layer = chooseValidationLayer(state.instanceLayers);
    // The extension and the flag go together: the flag is invalid without the extension, and
    // without the flag the loader hides adapters that are not fully conformant, such as those of
    // MoltenVK.
    if (listsExtension(listed, VK_KHR_PORTABILITY_ENUMERATION_EXTENSION_NAME)) {
        request.add(VK_KHR_PORTABILITY_ENUMERATION_EXTENSION_NAME);
        request.flags |= VK_INSTANCE_CREATE_ENUMERATE_PORTABILITY_BIT_KHR;
    }
    for (const char* name : {VK_KHR_SURFACE_EXTENSION_NAME, VK_KHR_XCB_SURFACE_EXTENSION_NAME})
        if (listsExtension(listed, name))
            request.add(name);
    request.debugUtils = listsExtension(listed, VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    if (request.debugUtils)
        request.add(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    // The layer is tested first because a null name would make the query list the loader's own
    // extensions in place of a layer's.
    request.validationFeatures = request.layer && layerOffersValidationFeatures(request.layer);
    if (request.validationFeatures)
        request.add(VK_EXT_VALIDATION_FEATURES_EXTENSION_NAME);
    return request;
}

// Fills both lists in the state, where the extension list is read again after the instance exists.
// If the layers cannot be read, the extensions are not tried.
bool readInstanceLists(QVRVulkanBackendState& state) {
    return fillFromCountQuery(state.instanceLayers,
                              [](uint32_t* count, VkLayerProperties* out) {
                                  return vkEnumerateInstanceLayerProperties(count, out);
                              }) &&
           fillFromCountQuery(state.instanceExtensions, [](uint32_t* count, VkExtensionProperties* out) {
               return vkEnumerateInstanceExtensionProperties(nullptr, count, out);
           });
}

// Needs the instance's function pointers loaded and debug utils enabled. A failure is not
// reported: the handle is set to null and the instance is used without messages.
void createMessenger(QVRVulkanBackendState& state) {
    VkDebugUtilsMessengerCreateInfoEXT info{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    // Info and verbose messages are not subscribed to, so debugMessengerCallback receives just
    // warnings and errors.
    info.messageSeverity =
        VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                       VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    info.pfnUserCallback = debugMessengerCallback;
    if (vkCreateDebugUtilsMessengerEXT(state.instance, &info, nullptr, &state.messenger) != VK_SUCCESS)
        state.messenger = VK_NULL_HANDLE;
}

// The steps depend on each other: the loader supplies the enumeration functions, the lists decide
// the request, and the request shapes the instance. State that marks the instance as usable is set
// only after creation succeeds.
bool createInstance(QVRVulkanBackendState& state) {
    // A caller's instance already owns volk's pointers (see
    // createDeviceFromVulkan): a second instance would re-point them.
    if (state.loaderInstance) {
        logVulkan(QVRLogLevel_Error, "Vulkan is already loaded for another instance");
        return false;
    }
    if (!initializeLoader()) {
        logVulkan(QVRLogLevel_Error, "Vulkan initialization failed");
        return false;
    }
    if (!readInstanceLists(state)) {
        logVulkan(QVRLogLevel_Error, "Vulkan instance creation failed");
        return false;
    }
    const InstanceRequest request = chooseInstanceRequest(state);

    VkApplicationInfo application{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    application.pApplicationName = "TRV";
    application.applicationVersion = VK_MAKE_API_VERSION(0, 1, 0, 0);
    application.apiVersion = backendApiVersion;

    // Vulkan reads this value through a pointer, so it has to stay alive until vkCreateInstance
    // returns.
    const VkValidationFeatureEnableEXT bestPractices = VK_VALIDATION_FEATURE_ENABLE_BEST_PRACTICES_EXT;
    VkValidationFeaturesEXT validationFeatures{VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT};
    validationFeatures.enabledValidationFeatureCount = 1;
    validationFeatures.pEnabledValidationFeatures = &bestPractices;

    VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    // The structure may be chained only when its extension is enabled, which in turn requires a
    // chosen layer.
    info.pNext = request.validationFeatures ? &validationFeatures : nullptr;
    info.flags = request.flags;
    info.pApplicationInfo = &application;
    // With a count of zero Vulkan ignores the name pointer, so passing the address of a null layer
    // does no harm.
    info.enabledLayerCount = request.layer ? 1 : 0;
    info.ppEnabledLayerNames = &request.layer;
    info.enabledExtensionCount = request.extensionCount;
    info.ppEnabledExtensionNames = request.extensions;
    if (vkCreateInstance(&info, nullptr, &state.instance) != VK_SUCCESS) {
        // The null handle makes a later ensureInstance try creation again instead of taking the
        // instance as present.
        state.instance = VK_NULL_HANDLE;
        logVulkan(QVRLogLevel_Error, "Vulkan instance creation failed");
        return false;
    }
    // Loads the instance-level functions through volk. It must come before createMessenger, whose
    // vkCreateDebugUtilsMessengerEXT is an extension function obtained from the instance.
    volkLoadInstance(state.instance);
    // Records whose pointers volk now holds; the check at the top of this function refuses a
    // second creation on that basis.
    state.loaderInstance = state.instance;
    state.QVRDebugUtilsEnabled = request.debugUtils;
    state.surfaceEnabled = listsExtension(state.instanceExtensions, VK_KHR_SURFACE_EXTENSION_NAME);
    if (request.debugUtils)
        createMessenger(state);
    return true;
}

} // namespace

// Can be called before any work that needs Vulkan: an existing instance returns true at once,
// otherwise the result is that of creating one.
bool ensureInstance() {
    QVRVulkanBackendState& state = backendState();
    return state.instance || createInstance(state);
}

// The messenger goes whenever it exists: a device made around a caller's
// objects clears the debug-label flag but not the messenger.
void destroyInstance() {
    QVRVulkanBackendState& state = backendState();
    if (!state.instance)
        return;
    // The messenger is a child of the instance, so it has to be destroyed first. Both handles are
    // then cleared, which makes a repeated call return early.
    if (state.messenger)
        vkDestroyDebugUtilsMessengerEXT(state.instance, state.messenger, nullptr);
    state.messenger = VK_NULL_HANDLE;
    vkDestroyInstance(state.instance, nullptr);
    state.instance = VK_NULL_HANDLE;
}

} // namespace korvalith::render::vulkan
