/*
 * Plays the part of a Vulkan driver for tests: entry points take their answers from the public
 * fields of the live FakeVulkan and write what they were asked back into the same object. The
 * constructor publishes that object through a file-wide pointer and installs getInstanceProcAddr
 * as the loader's override, so callers reach the functions by name through the table near the end.
 * Handles are heap-allocated tokens with a kind and an index, which lets a later call find the
 * adapter a physical device stands for. Tests set the fields before the call that reads them and
 * inspect the records afterwards.
 */
#include "vulkan/fake_vulkan.h"

#include "render/vulkan/devices/vulkan_loader.h"

#include <algorithm>
#include <cstring>

namespace korvalith::render::vulkan::test {
namespace {

// The object the entry points work on, set by the constructor and cleared by the destructor. Keep
// one FakeVulkan alive at a time: a second would take this pointer over, and destroying either
// would clear it for both.
FakeVulkan* active = nullptr;

// Handles are addresses of these tokens, never dereferenced by the backend.
struct Token {
    uint32_t kind;
    // Position in the list the handle was enumerated from, such as the adapter's place in
    // adapters. It stays 0 for objects that are created singly.
    uint32_t index;
};
// Owns the tokens until the FakeVulkan destructor deletes them. Destroy calls leave their token
// here, so an address is not reused while the fake lives and handles from two creations compare
// unequal.
std::vector<Token*> tokens;

// Allocates a token and uses its address as the handle. Enumerating the same adapter twice
// therefore yields two different handles, but both carry the same index and lead to the same
// adapter.
template <typename Handle>
Handle newHandle(uint32_t kind, uint32_t index = 0) {
    tokens.push_back(new Token{kind, index});
    return reinterpret_cast<Handle>(tokens.back());
}

// Reads the index back out of a handle by dereferencing its token. The handle must come from
// newHandle and the fake must still be alive; null is not accepted.
template <typename Handle>
uint32_t indexOf(Handle handle) {
    return reinterpret_cast<const Token*>(handle)->index;
}

// Vulkan's two-call enumeration for a list of any type. Without an output array it reports how
// many items there are; with one, *count is the caller's capacity on entry and the number written
// on return. For 3 items and a capacity of 2 it fills two, sets *count to 2 and returns
// VK_INCOMPLETE; a capacity of 5 gives 3 and VK_SUCCESS.
template <typename T, typename Fill>
VkResult fillList(uint32_t* count, T* out, size_t available, Fill fill) {
    if (!out) {
        *count = static_cast<uint32_t>(available);
        return VK_SUCCESS;
    }
    // Taking the smaller number keeps both the caller's array and the index passed to fill within
    // bounds.
    const uint32_t n = std::min<uint32_t>(*count, static_cast<uint32_t>(available));
    for (uint32_t i = 0; i < n; ++i)
        fill(out[i], i);
    *count = n;
    return n < available ? VK_INCOMPLETE : VK_SUCCESS;
}

// Shared by the instance, layer and device queries, which differ just in the list of names they
// pass.
VkResult fillExtensions(const std::vector<std::string>& names, uint32_t* count, VkExtensionProperties* out) {
    return fillList(count, out, names.size(), [&names](VkExtensionProperties& e, uint32_t i) {
        // Zeroing comes first because strncpy adds no terminator when a name fills the space it is
        // given. The last byte is outside the copied length and so stays 0.
        e = {};
        std::strncpy(e.extensionName, names[i].c_str(), VK_MAX_EXTENSION_NAME_SIZE - 1);
        e.specVersion = 1;
    });
}

// Collects the sType of each structure in a pNext chain, in chain order. It relies on Vulkan's
// rule that chained structures begin with sType and pNext, so VkBaseInStructure can read any of
// them. A null chain gives an empty list.
std::vector<VkStructureType> chainTypes(const void* next) {
    std::vector<VkStructureType> types;
    for (auto* s = static_cast<const VkBaseInStructure*>(next); s; s = s->pNext)
        types.push_back(s->sType);
    return types;
}

VKAPI_ATTR VkResult VKAPI_CALL enumerateInstanceLayerProperties(uint32_t* count, VkLayerProperties* out) {
    const auto& names = active->layers;
    return fillList(count, out, names.size(), [&names](VkLayerProperties& l, uint32_t i) {
        l = {};
        std::strncpy(l.layerName, names[i].c_str(), VK_MAX_EXTENSION_NAME_SIZE - 1);
    });
}

// A null layer name asks for the instance's own extensions. Any other name gets
// validationLayerExtensions; the name itself is not compared with the list of layers.
VKAPI_ATTR VkResult VKAPI_CALL enumerateInstanceExtensionProperties(const char* layer, uint32_t* count,
                                                                    VkExtensionProperties* out) {
    return fillExtensions(layer ? active->validationLayerExtensions : active->instanceExtensions, count, out);
}

// The loader's version is fixed at 1.1 and independent of the adapters, whose own apiVersion may
// be higher, as in lavapipeLikeAdapter.
VKAPI_ATTR VkResult VKAPI_CALL enumerateInstanceVersion(uint32_t* version) {
    *version = VK_API_VERSION_1_1;
    return VK_SUCCESS;
}

// Keeps the request as owned copies, because the create info and its arrays belong to the caller
// and may be gone when a test looks at the record. No field makes this creation fail.
VKAPI_ATTR VkResult VKAPI_CALL createInstance(const VkInstanceCreateInfo* info, const VkAllocationCallbacks*,
                                              VkInstance* instance) {
    RecordedInstance record;
    for (uint32_t i = 0; i < info->enabledLayerCount; ++i)
        record.layers.emplace_back(info->ppEnabledLayerNames[i]);
    for (uint32_t i = 0; i < info->enabledExtensionCount; ++i)
        record.extensions.emplace_back(info->ppEnabledExtensionNames[i]);
    record.flags = info->flags;
    record.chain = chainTypes(info->pNext);
    // A second walk, since chainTypes keeps the types alone and the enabled validation features
    // are the contents of one structure. The values are copied for the same reason as the names
    // above.
    for (auto* s = static_cast<const VkBaseInStructure*>(info->pNext); s; s = s->pNext)
        if (s->sType == VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT) {
            auto* features = reinterpret_cast<const VkValidationFeaturesEXT*>(s);
            record.enabledValidationFeatures.assign(
                features->pEnabledValidationFeatures,
                features->pEnabledValidationFeatures + features->enabledValidationFeatureCount);
        }
    active->instances.push_back(record);
    *instance = newHandle<VkInstance>(1);
    ++active->liveObjects;
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL destroyInstance(VkInstance, const VkAllocationCallbacks*) { --active->liveObjects; }

// Counts every call, so the usual pair of a count query and a fill adds 2. Each fill makes new
// handles whose index is the adapter's position.
VKAPI_ATTR VkResult VKAPI_CALL enumeratePhysicalDevices(VkInstance, uint32_t* count, VkPhysicalDevice* out) {
    ++active->enumeratePhysicalDeviceCalls;
    return fillList(count, out, active->adapters.size(),
                    [](VkPhysicalDevice& device, uint32_t i) { device = newHandle<VkPhysicalDevice>(2, i); });
}

// Finds the adapter by the position stored in the handle's token. Reordering adapters after
// enumeration changes which one a handle means, and at() throws if the list has become too short.
const FakeAdapter& adapterOf(VkPhysicalDevice device) { return active->adapters.at(indexOf(device)); }

// Fills the core properties alone; structures chained to pNext keep what the caller put in them.
VKAPI_ATTR void VKAPI_CALL getPhysicalDeviceProperties2(VkPhysicalDevice device, VkPhysicalDeviceProperties2* out) {
    out->properties = adapterOf(device).properties;
}

// Read by the device's memory allocator for its limits.
VKAPI_ATTR void VKAPI_CALL getPhysicalDeviceProperties(VkPhysicalDevice device, VkPhysicalDeviceProperties* out) {
    *out = adapterOf(device).properties;
}

// This Vulkan function returns nothing, so the VK_INCOMPLETE for a short array is dropped; *count
// still tells how many families were written.
VKAPI_ATTR void VKAPI_CALL getPhysicalDeviceQueueFamilyProperties(VkPhysicalDevice device, uint32_t* count,
                                                                  VkQueueFamilyProperties* out) {
    const auto& families = adapterOf(device).families;
    fillList(count, out, families.size(), [&families](VkQueueFamilyProperties& f, uint32_t i) { f = families[i]; });
}

// Reports geometryShader as the one core feature and fills two kinds of chained structure from the
// adapter. Other structures in the chain are left untouched, so the caller must zero them
// beforehand to read them as unsupported.
VKAPI_ATTR void VKAPI_CALL getPhysicalDeviceFeatures2(VkPhysicalDevice device, VkPhysicalDeviceFeatures2* out) {
    const FakeAdapter& adapter = adapterOf(device);
    out->features = {};
    out->features.geometryShader = VK_TRUE;
    for (auto* s = static_cast<VkBaseOutStructure*>(out->pNext); s; s = s->pNext) {
        if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_FEATURES)
            reinterpret_cast<VkPhysicalDeviceTimelineSemaphoreFeatures*>(s)->timelineSemaphore =
                adapter.timelineSemaphore;
        if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_BUFFER_DEVICE_ADDRESS_FEATURES) {
            auto* features = reinterpret_cast<VkPhysicalDeviceBufferDeviceAddressFeatures*>(s);
            features->bufferDeviceAddress = adapter.bufferDeviceAddress;
            // These two are reported whatever the adapter's setting, so a caller that hands the
            // queried structure on unchanged would ask for them as well.
            features->bufferDeviceAddressCaptureReplay = VK_TRUE;
            features->bufferDeviceAddressMultiDevice = VK_TRUE;
        }
    }
}

// The same answer for every adapter: one memory type in one heap of 1 GiB. The type is not
// host-visible, so a request that requires mappable memory finds no match here.
VKAPI_ATTR void VKAPI_CALL getPhysicalDeviceMemoryProperties(VkPhysicalDevice, VkPhysicalDeviceMemoryProperties* out) {
    *out = {};
    out->memoryTypeCount = 1;
    out->memoryTypes[0].propertyFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT;
    out->memoryHeapCount = 1;
    out->memoryHeaps[0].size = uint64_t{1} << 30;
}

VKAPI_ATTR VkResult VKAPI_CALL enumerateDeviceExtensionProperties(VkPhysicalDevice device, const char*,
                                                                  uint32_t* count, VkExtensionProperties* out) {
    return fillExtensions(adapterOf(device).extensions, count, out);
}

// The request is recorded before createDeviceResult is looked at, so a failed attempt leaves an
// entry in devices too. On failure *device is not written and the live count stays as it was.
VKAPI_ATTR VkResult VKAPI_CALL createDevice(VkPhysicalDevice, const VkDeviceCreateInfo* info,
                                            const VkAllocationCallbacks*, VkDevice* device) {
    RecordedDevice record;
    for (uint32_t i = 0; i < info->enabledExtensionCount; ++i)
        record.extensions.emplace_back(info->ppEnabledExtensionNames[i]);
    auto chain = chainTypes(info->pNext);
    record.chain.assign(chain.begin(), chain.end());
    // One (family, count) pair for each queue create info, in the caller's order; priorities are
    // not kept.
    for (uint32_t i = 0; i < info->queueCreateInfoCount; ++i)
        record.queues.emplace_back(info->pQueueCreateInfos[i].queueFamilyIndex, info->pQueueCreateInfos[i].queueCount);
    active->devices.push_back(record);
    if (active->createDeviceResult != VK_SUCCESS)
        return active->createDeviceResult;
    *device = newHandle<VkDevice>(3);
    ++active->liveObjects;
    return VK_SUCCESS;
}

// Null is accepted, as Vulkan allows for destroy calls, and does not change the count. The token
// itself stays allocated until the fake is destroyed.
VKAPI_ATTR void VKAPI_CALL destroyDevice(VkDevice device, const VkAllocationCallbacks*) {
    if (device)
        --active->liveObjects;
}

VKAPI_ATTR VkResult VKAPI_CALL deviceWaitIdle(VkDevice) { return VK_SUCCESS; }

// The token holds the index within the family but not the family, so fetchedQueues is where a test
// learns which family was asked. Queues are not counted as live, since Vulkan has no call that
// destroys them.
VKAPI_ATTR void VKAPI_CALL getDeviceQueue(VkDevice, uint32_t family, uint32_t index, VkQueue* queue) {
    active->fetchedQueues.emplace_back(family, index);
    *queue = newHandle<VkQueue>(4, index);
}

// A configured failure returns before a handle is made or counted and, unlike in createDevice,
// leaves no record. Pipeline caches and descriptor set layouts follow the same pattern.
VKAPI_ATTR VkResult VKAPI_CALL createSemaphore(VkDevice, const VkSemaphoreCreateInfo*, const VkAllocationCallbacks*,
                                               VkSemaphore* semaphore) {
    if (active->createSemaphoreResult != VK_SUCCESS)
        return active->createSemaphoreResult;
    *semaphore = newHandle<VkSemaphore>(5);
    ++active->liveObjects;
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL destroySemaphore(VkDevice, VkSemaphore semaphore, const VkAllocationCallbacks*) {
    if (semaphore)
        --active->liveObjects;
}

VKAPI_ATTR VkResult VKAPI_CALL createPipelineCache(VkDevice, const VkPipelineCacheCreateInfo*,
                                                   const VkAllocationCallbacks*, VkPipelineCache* cache) {
    // The configured result stays in force until the test changes it, so repeated attempts fail in
    // the same way.
    if (active->createPipelineCacheResult != VK_SUCCESS)
        return active->createPipelineCacheResult;
    *cache = newHandle<VkPipelineCache>(6);
    ++active->liveObjects;
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL destroyPipelineCache(VkDevice, VkPipelineCache cache, const VkAllocationCallbacks*) {
    if (cache)
        --active->liveObjects;
}

VKAPI_ATTR VkResult VKAPI_CALL createDescriptorSetLayout(VkDevice, const VkDescriptorSetLayoutCreateInfo*,
                                                         const VkAllocationCallbacks*, VkDescriptorSetLayout* layout) {
    if (active->createDescriptorSetLayoutResult != VK_SUCCESS)
        return active->createDescriptorSetLayoutResult;
    *layout = newHandle<VkDescriptorSetLayout>(11);
    ++active->liveObjects;
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL destroyDescriptorSetLayout(VkDevice, VkDescriptorSetLayout layout,
                                                      const VkAllocationCallbacks*) {
    if (layout)
        --active->liveObjects;
}

// The callback in the create info is not kept, so no message is ever delivered through this
// messenger.
VKAPI_ATTR VkResult VKAPI_CALL createDebugUtilsMessenger(VkInstance, const VkDebugUtilsMessengerCreateInfoEXT*,
                                                         const VkAllocationCallbacks*,
                                                         VkDebugUtilsMessengerEXT* messenger) {
    *messenger = newHandle<VkDebugUtilsMessengerEXT>(7);
    ++active->liveObjects;
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL destroyDebugUtilsMessenger(VkInstance, VkDebugUtilsMessengerEXT messenger,
                                                      const VkAllocationCallbacks*) {
    if (messenger)
        --active->liveObjects;
}

// The connection and window are not examined. Surfaces raise liveObjects as well, so a test that
// expects 0 at the end must see them destroyed too.
VKAPI_ATTR VkResult VKAPI_CALL createXcbSurface(VkInstance, const VkXcbSurfaceCreateInfoKHR*,
                                                const VkAllocationCallbacks*, VkSurfaceKHR* surface) {
    *surface = newHandle<VkSurfaceKHR>(8);
    ++active->liveObjects;
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL destroySurface(VkInstance, VkSurfaceKHR surface, const VkAllocationCallbacks*) {
    if (surface)
        --active->liveObjects;
}

// Bit f of presentFamilies answers for family f: with the value 2, family 1 can present and family
// 0 cannot. The test against 32 comes first because shifting a 32-bit value by 32 or more is
// undefined; such families report no support.
VKAPI_ATTR VkResult VKAPI_CALL getSurfaceSupport(VkPhysicalDevice, uint32_t family, VkSurfaceKHR, VkBool32* out) {
    *out = family < 32 && (active->presentFamilies >> family & 1);
    return VK_SUCCESS;
}

// Gives the same answer for every device and surface. In the default value, a current extent of
// UINT32_MAX is Vulkan's way of saying that the swapchain decides the size, and a maximum image
// count of 0 means no limit.
VKAPI_ATTR VkResult VKAPI_CALL getSurfaceCapabilities(VkPhysicalDevice, VkSurfaceKHR,
                                                      VkSurfaceCapabilitiesKHR* out) {
    *out = active->surfaceCapabilities;
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL getSurfaceFormats(VkPhysicalDevice, VkSurfaceKHR, uint32_t* count,
                                                 VkSurfaceFormatKHR* out) {
    const auto& formats = active->surfaceFormats;
    return fillList(count, out, formats.size(), [&formats](VkSurfaceFormatKHR& f, uint32_t i) { f = formats[i]; });
}

VKAPI_ATTR VkResult VKAPI_CALL getSurfacePresentModes(VkPhysicalDevice, VkSurfaceKHR, uint32_t* count,
                                                      VkPresentModeKHR* out) {
    const auto& modes = active->presentModes;
    return fillList(count, out, modes.size(), [&modes](VkPresentModeKHR& m, uint32_t i) { m = modes[i]; });
}

// Recorded before the configured result is checked, so a failed creation also shows up in
// swapchains, together with the oldSwapchain it named.
VKAPI_ATTR VkResult VKAPI_CALL createSwapchain(VkDevice, const VkSwapchainCreateInfoKHR* info,
                                               const VkAllocationCallbacks*, VkSwapchainKHR* swapchain) {
    active->swapchains.push_back({info->imageFormat, info->imageColorSpace, info->presentMode, info->minImageCount,
                                  info->imageExtent, info->imageUsage, info->oldSwapchain});
    if (active->createSwapchainResult != VK_SUCCESS)
        return active->createSwapchainResult;
    *swapchain = newHandle<VkSwapchainKHR>(9);
    ++active->liveObjects;
    return VK_SUCCESS;
}

// The live count falls here alone: passing a swapchain as oldSwapchain to createSwapchain does not
// lower it.
VKAPI_ATTR void VKAPI_CALL destroySwapchain(VkDevice, VkSwapchainKHR swapchain, const VkAllocationCallbacks*) {
    if (swapchain)
        --active->liveObjects;
}

// The number of images comes from swapchainImages, whatever minImageCount was requested. Each fill
// makes new handles, so two queries of one swapchain return different values. Images belong to
// their swapchain and are not counted as live.
VKAPI_ATTR VkResult VKAPI_CALL getSwapchainImages(VkDevice, VkSwapchainKHR, uint32_t* count, VkImage* out) {
    return fillList(count, out, active->swapchainImages,
                    [](VkImage& image, uint32_t i) { image = newHandle<VkImage>(10, i); });
}

// Hands out image indices in turn: with three images, four calls give 0, 1, 2, 0. The lower bound
// of 1 on the divisor avoids a division by zero when swapchainImages is 0. The semaphore and fence
// arguments are ignored.
VKAPI_ATTR VkResult VKAPI_CALL acquireNextImage(VkDevice, VkSwapchainKHR, uint64_t, VkSemaphore, VkFence,
                                                uint32_t* index) {
    // The counter moves on before the result is chosen, so an acquisition that fails advances the
    // image index too.
    const uint32_t call = active->acquireCalls++;
    VkResult result = VK_SUCCESS;
    if (!active->acquireResults.empty()) {
        result = active->acquireResults.front();
        // Removing the entry makes each listed result apply to a single call.
        active->acquireResults.erase(active->acquireResults.begin());
    }
    *index = call % std::max(active->swapchainImages, 1u);
    return result;
}

// Fences have their own counter, so liveObjects does not show them. The create flags are ignored,
// which does no harm because waitForFences returns at once for any fence.
VKAPI_ATTR VkResult VKAPI_CALL createFence(VkDevice, const VkFenceCreateInfo*, const VkAllocationCallbacks*,
                                           VkFence* fence) {
    *fence = newHandle<VkFence>(11);
    ++active->liveFences;
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL destroyFence(VkDevice, VkFence fence, const VkAllocationCallbacks*) {
    if (fence)
        --active->liveFences;
}

VKAPI_ATTR VkResult VKAPI_CALL waitForFences(VkDevice, uint32_t, const VkFence*, VkBool32, uint64_t) {
    return VK_SUCCESS;
}

// Each call is logged, so a count query followed by a fill leaves two entries. Usage and tiling
// are not recorded, and sparseProperties is the answer for every format.
VKAPI_ATTR void VKAPI_CALL getSparseImageFormatProperties(VkPhysicalDevice, VkFormat format, VkImageType type,
                                                          VkSampleCountFlagBits samples, VkImageUsageFlags,
                                                          VkImageTiling, uint32_t* count,
                                                          VkSparseImageFormatProperties* out) {
    active->sparseQueries.emplace_back(format, type, samples);
    const auto& properties = active->sparseProperties;
    fillList(count, out, properties.size(),
             [&properties](VkSparseImageFormatProperties& p, uint32_t i) { p = properties[i]; });
}

// Declared ahead because the two lookup functions below call it, while its table needs their
// addresses.
PFN_vkVoidFunction lookUp(const char* name);

// Instance and device lookups share one table and ignore their handle, so device functions can be
// found before any device exists.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL getInstanceProcAddr(VkInstance, const char* name) { return lookUp(name); }
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL getDeviceProcAddr(VkDevice, const char* name) { return lookUp(name); }

// Drops the signature so that functions of different types fit in one table. A caller must cast
// the pointer back to the function's own type before calling it.
template <typename Function>
PFN_vkVoidFunction asVoid(Function function) {
    return reinterpret_cast<PFN_vkVoidFunction>(function);
}

// Searches the table for an exact match. A new entry point needs both a function above and a row
// here; without the row the backend gets null for that name.
PFN_vkVoidFunction lookUp(const char* name) {
    static const std::pair<const char*, PFN_vkVoidFunction> table[] = {
        {"vkGetInstanceProcAddr", asVoid(getInstanceProcAddr)},
        {"vkGetDeviceProcAddr", asVoid(getDeviceProcAddr)},
        {"vkEnumerateInstanceLayerProperties", asVoid(enumerateInstanceLayerProperties)},
        {"vkEnumerateInstanceExtensionProperties", asVoid(enumerateInstanceExtensionProperties)},
        {"vkEnumerateInstanceVersion", asVoid(enumerateInstanceVersion)},
        {"vkCreateInstance", asVoid(createInstance)},
        {"vkDestroyInstance", asVoid(destroyInstance)},
        {"vkEnumeratePhysicalDevices", asVoid(enumeratePhysicalDevices)},
        {"vkGetPhysicalDeviceProperties", asVoid(getPhysicalDeviceProperties)},
        {"vkGetPhysicalDeviceProperties2", asVoid(getPhysicalDeviceProperties2)},
        {"vkGetPhysicalDeviceQueueFamilyProperties", asVoid(getPhysicalDeviceQueueFamilyProperties)},
        {"vkGetPhysicalDeviceFeatures2", asVoid(getPhysicalDeviceFeatures2)},
        {"vkGetPhysicalDeviceMemoryProperties", asVoid(getPhysicalDeviceMemoryProperties)},
        {"vkEnumerateDeviceExtensionProperties", asVoid(enumerateDeviceExtensionProperties)},
        {"vkCreateDevice", asVoid(createDevice)},
        {"vkDestroyDevice", asVoid(destroyDevice)},
        {"vkDeviceWaitIdle", asVoid(deviceWaitIdle)},
        {"vkGetDeviceQueue", asVoid(getDeviceQueue)},
        {"vkCreateSemaphore", asVoid(createSemaphore)},
        {"vkDestroySemaphore", asVoid(destroySemaphore)},
        {"vkCreatePipelineCache", asVoid(createPipelineCache)},
        {"vkCreateDescriptorSetLayout", asVoid(createDescriptorSetLayout)},
        {"vkDestroyDescriptorSetLayout", asVoid(destroyDescriptorSetLayout)},
        {"vkDestroyPipelineCache", asVoid(destroyPipelineCache)},
        {"vkCreateDebugUtilsMessengerEXT", asVoid(createDebugUtilsMessenger)},
        {"vkDestroyDebugUtilsMessengerEXT", asVoid(destroyDebugUtilsMessenger)},
        {"vkGetPhysicalDeviceSparseImageFormatProperties", asVoid(getSparseImageFormatProperties)},
        {"vkCreateXcbSurfaceKHR", asVoid(createXcbSurface)},
        {"vkDestroySurfaceKHR", asVoid(destroySurface)},
        {"vkGetPhysicalDeviceSurfaceSupportKHR", asVoid(getSurfaceSupport)},
        {"vkGetPhysicalDeviceSurfaceCapabilitiesKHR", asVoid(getSurfaceCapabilities)},
        {"vkGetPhysicalDeviceSurfaceFormatsKHR", asVoid(getSurfaceFormats)},
        {"vkGetPhysicalDeviceSurfacePresentModesKHR", asVoid(getSurfacePresentModes)},
        {"vkCreateSwapchainKHR", asVoid(createSwapchain)},
        {"vkDestroySwapchainKHR", asVoid(destroySwapchain)},
        {"vkGetSwapchainImagesKHR", asVoid(getSwapchainImages)},
        {"vkAcquireNextImageKHR", asVoid(acquireNextImage)},
        {"vkCreateFence", asVoid(createFence)},
        {"vkDestroyFence", asVoid(destroyFence)},
        {"vkWaitForFences", asVoid(waitForFences)},
    };
    for (const auto& [known, function] : table)
        if (std::strcmp(known, name) == 0)
            return function;
    return nullptr;
}

} // namespace

// The pointer is set before the override is installed, so an entry point reached through the
// override finds an object to work on.
FakeVulkan::FakeVulkan() {
    active = this;
    setLoaderOverride(getInstanceProcAddr);
}

// Undoes the constructor in reverse order, then frees the tokens. Objects made through the fake
// must be destroyed before this, because the destroy functions still change its counters.
FakeVulkan::~FakeVulkan() {
    setLoaderOverride(nullptr);
    active = nullptr;
    for (Token* token : tokens)
        delete token;
    tokens.clear();
}

// Needs a live FakeVulkan, since it dereferences the pointer without a check.
FakeVulkan& FakeVulkan::current() { return *active; }
PFN_vkGetInstanceProcAddr FakeVulkan::entry() { return getInstanceProcAddr; }

// A starting point that a test can adjust before adding it to adapters. Properties not set here,
// the limits among them, stay zero.
FakeAdapter lavapipeLikeAdapter() {
    FakeAdapter adapter;
    adapter.properties.apiVersion = VK_API_VERSION_1_3;
    adapter.properties.vendorID = 0x10005;
    adapter.properties.driverVersion = 1;
    adapter.properties.deviceType = VK_PHYSICAL_DEVICE_TYPE_CPU;
    std::strcpy(adapter.properties.deviceName, "fake");
    // In order: the capabilities, one queue, 64 valid timestamp bits, and a transfer granularity
    // of one texel in each direction.
    adapter.families = {{VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT, 1, 64, {1, 1, 1}}};
    adapter.extensions = {VK_KHR_SWAPCHAIN_EXTENSION_NAME, VK_KHR_TIMELINE_SEMAPHORE_EXTENSION_NAME,
                          VK_KHR_EXTERNAL_MEMORY_FD_EXTENSION_NAME};
    return adapter;
}

} // namespace korvalith::render::vulkan::test
