/*
 * Makes a swapchain for an XCB window, hands out its images as back buffers and makes it again
 * when it no longer fits the surface. An acquisition waits for an image through a fence, fills the
 * next of a ring of slots and queues that slot on the device; a submission later turns the queued
 * slots into textures, before its commands run. The queue is shared by acquiring and executing
 * threads under a spin lock. The thread id noted at the start of a submission tells a recreation
 * whether it may wait for idle.
 */
#include "render/vulkan/devices/swapchain.h"

#include "render/vulkan/backend_services.h"
#include "render/vulkan/devices/backend_state.h"
#include "render/vulkan/devices/vulkan_lists.h"
#include "render/vulkan/resources/execution_context.h"
#include "render/vulkan/resources/textures.h"

#include <unistd.h>

#include <atomic>

#include <algorithm>
#include <cstring>

namespace korvalith::render::vulkan {
namespace {

// Lists beyond these are cut (the query reports VK_INCOMPLETE): surfaces
// offer a handful of formats and at most the six present modes.
constexpr uint32_t maxSurfaceFormats = 64;
constexpr uint32_t maxPresentModes = 16;

bool enablesSwapchain(const QVRVulkanDeviceState& state) {
    for (uint32_t i = 0; i < arrayCount(state.enabledExtensions); ++i)
        if (std::strcmp(state.enabledExtensions[i], VK_KHR_SWAPCHAIN_EXTENSION_NAME) == 0)
            return true;
    return false;
}

// Without both extensions the surface and swapchain entry points are null.
bool canPresent(const QVRVulkanDeviceState& state) {
    return enablesSwapchain(state) && (state.external || backendState().xcbSurfaceEnabled);
}

bool createSurface(QVRSwapchain& s, const QVRSwapchainDesc& desc) {
    VkXcbSurfaceCreateInfoKHR info{VK_STRUCTURE_TYPE_XCB_SURFACE_CREATE_INFO_KHR};
    info.connection = static_cast<xcb_connection_t*>(desc.connection);
    info.window = desc.window;
    if (vkCreateXcbSurfaceKHR(s.device->instance, &info, nullptr, &s.surface) == VK_SUCCESS)
        return true;
    // Nulled because release() tests the handle, and a failed call promises nothing about what it
    // left there.
    s.surface = VK_NULL_HANDLE;
    return false;
}

// A kind without a family has index 0 in the adapter's choice: it is not
// asked about.
void findPresentSupport(QVRSwapchain& s) {
    const QVRVulkanDeviceState& state = *s.device;
    for (uint32_t kind = 0; kind < queueKindCount; ++kind) {
        if (!state.adapter->queues.counts[kind])
            continue;
        // A failed query counts as no support. The mask starts at zero and gets one bit per queue
        // kind, so support on kinds 0 and 2 gives 0b101.
        VkBool32 supported = VK_FALSE;
        if (vkGetPhysicalDeviceSurfaceSupportKHR(state.adapter->physicalDevice, state.adapter->queues.families[kind],
                                                 s.surface, &supported) == VK_SUCCESS &&
            supported)
            s.presentSupport |= 1u << kind;
    }
}

// The count first, then at most `capacity` entries (VK_INCOMPLETE beyond):
// a driver is asked for entries only once it has told how many it has.
template <typename T, typename Query>
bool boundedList(Query query, T* out, uint32_t capacity, uint32_t& count) {
    // Errors are negative results and VK_INCOMPLETE is positive, so a cut list still succeeds:
    // with 100 formats and a capacity of 64, the count becomes 64 and the first 64 are kept. An
    // empty list succeeds with count 0, and the caller decides whether that will do.
    count = 0;
    if (query(&count, nullptr) < 0)
        return false;
    count = std::min(count, capacity);
    return count == 0 || query(&count, out) >= 0;
}

bool createSwapchainObject(QVRSwapchain& s, const QVRSwapchainDesc& desc) {
    const VkPhysicalDevice physicalDevice = s.device->adapter->physicalDevice;
    VkSurfaceCapabilitiesKHR capabilities{};
    VkSurfaceFormatKHR formats[maxSurfaceFormats];
    VkPresentModeKHR modes[maxPresentModes];
    uint32_t formatCount = 0;
    uint32_t modeCount = 0;
    auto formatQuery = [&](uint32_t* count, VkSurfaceFormatKHR* out) {
        return vkGetPhysicalDeviceSurfaceFormatsKHR(physicalDevice, s.surface, count, out);
    };
    auto modeQuery = [&](uint32_t* count, VkPresentModeKHR* out) {
        return vkGetPhysicalDeviceSurfacePresentModesKHR(physicalDevice, s.surface, count, out);
    };
    // No formats is a failure, because chooseSurfaceFormat falls back on the first entry. No
    // present modes is not, because choosePresentMode then answers FIFO, which Vulkan requires of
    // surfaces that can be presented to.
    if (vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physicalDevice, s.surface, &capabilities) != VK_SUCCESS ||
        !boundedList(formatQuery, formats, maxSurfaceFormats, formatCount) ||
        !boundedList(modeQuery, modes, maxPresentModes, modeCount) || formatCount == 0)
        return false;
    const VkExtent2D extent = chooseExtent(capabilities, desc.width, desc.height);
    VkSwapchainCreateInfoKHR info{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    info.surface = s.surface;
    info.minImageCount = chooseImageCount(capabilities);
    info.imageFormat = chooseSurfaceFormat(formats, formatCount, desc.srgb);
    info.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    info.imageExtent = extent;
    info.imageArrayLayers = 1;
    // Storage is not offered for sRGB formats.
    info.imageUsage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
                      (desc.srgb ? 0 : VK_IMAGE_USAGE_STORAGE_BIT);
    info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    // With the transform the surface already has, the presentation engine has nothing left to
    // rotate.
    info.preTransform = capabilities.currentTransform;
    info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    info.presentMode = choosePresentMode(modes, modeCount, desc.lowLatency);
    info.clipped = VK_TRUE;
    if (vkCreateSwapchainKHR(s.device->device, &info, nullptr, &s.swapchain) != VK_SUCCESS) {
        // As with the surface, release() must find null here and not a handle that was never made.
        s.swapchain = VK_NULL_HANDLE;
        return false;
    }
    // Kept for recreateSwapchain, which takes format, colour space, present mode and usage from
    // here without asking the surface again, and uses the size as its wish.
    s.width = extent.width;
    s.height = extent.height;
    s.imageUsage = info.imageUsage;
    s.format = info.imageFormat;
    s.colorSpace = info.imageColorSpace;
    s.presentMode = info.presentMode;
    return true;
}

bool fetchImages(QVRSwapchain& s) {
    return fillFromCountQuery(s.images, [&s](uint32_t* count, VkImage* out) {
        return vkGetSwapchainImagesKHR(s.device->device, s.swapchain, count, out);
    });
}

// To be called only when no execution can still present from these swapchains. Resetting the count
// keeps a later call from destroying the same handles twice.
void destroyRetired(QVRSwapchain& s) {
    for (uint32_t i = 0; i < arrayCount(s.retired); ++i)
        vkDestroySwapchainKHR(s.device->device, s.retired[i], nullptr);
    setArrayCount(s.retired, 0);
}

// Also takes a half-built swapchain: createSwapchain zeroes the object first, so whatever was not
// made is null and skipped. The surface goes after the swapchains made on it, as Vulkan requires,
// and the object's own memory goes last.
void release(QVRSwapchain* s) {
    QVRVulkanDeviceState& state = *s->device;
    destroyRetired(*s);
    releaseArray(s->retired);
    if (s->swapchain)
        vkDestroySwapchainKHR(state.device, s->swapchain, nullptr);
    if (s->surface)
        vkDestroySurfaceKHR(state.instance, s->surface, nullptr);
    releaseArray(s->images);
    const QVRAllocator& allocator = backendAllocator();
    allocator.free(allocator.userData, s);
}

// The swapchain made again for the surface as it is now, the old one as
// its oldSwapchain. Off the completion thread the renderer is waited for
// first, so no execution still presents from the old one, which is then
// destroyed. The completion thread never waits for idle: idleness waits for
// it, so it would wait for itself. There the old swapchain is kept (Vulkan
// lets it outlive its replacement) until a wait for idle elsewhere or the
// swapchain's destruction.
bool recreateSwapchain(QVRSwapchain& s) {
    QVRVulkanDeviceState& state = *s.device;
    const bool completionThread = onCompletionThread(state);
    if (!completionThread) {
        backendServices().renderer->waitIdle();
        destroyRetired(s);
    }
    VkSurfaceCapabilitiesKHR capabilities{};
    if (vkGetPhysicalDeviceSurfaceCapabilitiesKHR(state.adapter->physicalDevice, s.surface, &capabilities) !=
        VK_SUCCESS)
        return false;
    // A surface that dictates its size gives the new window size here; one that leaves it open
    // gets the previous size, clamped to its current limits.
    const VkExtent2D extent = chooseExtent(capabilities, s.width, s.height);
    VkSwapchainCreateInfoKHR info{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    info.surface = s.surface;
    info.minImageCount = chooseImageCount(capabilities);
    // Format, colour space, usage and present mode carry over, so back buffers keep their
    // properties and only the size can differ from before.
    info.imageFormat = static_cast<VkFormat>(s.format);
    info.imageColorSpace = static_cast<VkColorSpaceKHR>(s.colorSpace);
    info.imageExtent = extent;
    info.imageArrayLayers = 1;
    info.imageUsage = s.imageUsage;
    info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.preTransform = capabilities.currentTransform;
    info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    info.presentMode = static_cast<VkPresentModeKHR>(s.presentMode);
    info.clipped = VK_TRUE;
    info.oldSwapchain = s.swapchain;
    // Made into a local, so that a failure returns with s.swapchain, the size and the slots
    // unchanged.
    VkSwapchainKHR made = VK_NULL_HANDLE;
    if (vkCreateSwapchainKHR(state.device, &info, nullptr, &made) != VK_SUCCESS)
        return false;
    const VkSwapchainKHR old = s.swapchain;
    if (completionThread && appendToArray(s.retired, old)) {
        // kept: an execution may still present from it
    } else {
        vkDestroySwapchainKHR(state.device, old, nullptr);
    }
    s.swapchain = made;
    s.width = extent.width;
    s.height = extent.height;
    // Slots filled from the old swapchain are cut loose, so that none of them goes on naming a
    // swapchain that is destroyed or retired.
    for (uint32_t slot = 0; slot < backBufferSlotCount; ++slot)
        if (s.slotSwapchains[slot] == old)
            s.slotSwapchains[slot] = VK_NULL_HANDLE;
    // The old image handles belong to the replaced swapchain; the next acquired index must look up
    // the new ones.
    return fetchImages(s);
}

// One image acquired (timeout 0) and waited for through a fence.
VkResult acquireImage(QVRSwapchain& s, uint32_t& index) {
    const VkDevice device = s.device->device;
    const VkFenceCreateInfo info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    VkFence fence = VK_NULL_HANDLE;
    VkResult result = vkCreateFence(device, &info, nullptr, &fence);
    if (result != VK_SUCCESS)
        return result;
    // With timeout 0 a swapchain without a free image answers VK_NOT_READY at once, which
    // acquireBackBuffer turns into null without recreating anything. Using a fence puts the wait
    // on the CPU: on success the image is ready before this function returns, and no semaphore has
    // to be passed to a submission.
    result = vkAcquireNextImageKHR(device, s.swapchain, 0, VK_NULL_HANDLE, fence, &index);
    // A suboptimal acquisition still signals the fence.
    if (result == VK_SUCCESS || result == VK_SUBOPTIMAL_KHR) {
        // A failed wait replaces the acquisition's result, so that a device lost at this point
        // reaches the caller's check.
        const VkResult waited = vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX);
        if (waited != VK_SUCCESS)
            result = waited;
    }
    vkDestroyFence(device, fence, nullptr);
    return result;
}

QVRBackBuffer* fillBackBuffer(QVRSwapchain& s, uint32_t index) {
    const BackendServices& services = backendServices();
    // Slots are handed out in turn. A returned back buffer keeps its contents until the counter
    // has gone round backBufferSlotCount times and reaches its slot again.
    const uint32_t slot = s.nextSlot++ % backBufferSlotCount;
    QVRBackBuffer& backBuffer = s.backBuffers[slot];
    // This reserves just the handle. The texture behind it is made by
    // createPendingBackBufferTextures on the executing thread, so the caller can already record
    // commands with the handle.
    const QVRResourceHandle texture = services.resourceTable->createResource(QVRLayeredResourceType_Texture, ~0u);
    if (!texture)
        return nullptr;
    backBuffer.slot = slot;
    backBuffer.texture = texture;
    // The swapchain's VkImage travels as an integer in an interop extension, which the desc below
    // chains to. Both live in the slot, so the pointer between them stays good after this function
    // returns.
    backBuffer.interop = {{CreateExtension_Interop, nullptr}, 1, reinterpret_cast<uint64_t>(s.images[index]), 0};
    backBuffer.desc = {1, s.width, s.height, 1, 1, 1, 0, 1, services.pixelFormats->fromVkFormat(s.format),
                       0x4, &backBuffer.interop.header};
    // Remembers where the slot's image came from; recreateSwapchain compares this handle to find
    // the slots of the swapchain it replaces.
    s.slotSwapchains[slot] = s.swapchain;
    s.slotImages[slot] = index;
    QVRVulkanDeviceState& state = *s.device;
    services.spinLock->lockSpinLock(&state.pendingTextureLock);
    const bool queued = appendToArray(state.pendingTextures, &backBuffer);
    services.spinLock->unlockSpinLock(&state.pendingTextureLock);
    if (!queued) {
        // Without a queue entry no texture would ever be made for this handle, so it is given back
        // and the slot is marked as belonging to no swapchain.
        services.resourceTable->destroyResource(texture);
        s.slotSwapchains[slot] = VK_NULL_HANDLE;
        return nullptr;
    }
    return &backBuffer;
}

} // namespace

// executeSubmission calls this before any other work, so code that runs within a submission is
// recognised by onCompletionThread. Relaxed order is enough: the id is just compared, and no other
// data is published through it.
void noteCompletionThread(QVRVulkanDeviceState& state) {
    std::atomic_ref<uint64_t>(state.completionThread).store(static_cast<uint64_t>(gettid()), std::memory_order_relaxed);
}

bool onCompletionThread(const QVRVulkanDeviceState& state) {
    // atomic_ref needs a non-const object, hence the cast; the value is only read.
    const uint64_t thread =
        std::atomic_ref<uint64_t>(const_cast<uint64_t&>(state.completionThread)).load(std::memory_order_relaxed);
    return thread == static_cast<uint64_t>(gettid());
}

QVRBackBuffer* acquireBackBuffer(QVRSwapchain* s) {
    if (!s || s->device->deviceLost)
        return nullptr;
    uint32_t index = 0;
    VkResult result = acquireImage(*s, index);
    // One retry only. If the new swapchain's acquisition is suboptimal again, its image is used as
    // it is; if it is out of date again, the caller gets null and can try later.
    if (result == VK_SUBOPTIMAL_KHR || result == VK_ERROR_OUT_OF_DATE_KHR) {
        if (!recreateSwapchain(*s))
            return nullptr;
        result = acquireImage(*s, index);
    }
    // The flag makes later acquisitions return null at the top and executeSubmission return before
    // it does any work.
    if (result == VK_ERROR_DEVICE_LOST)
        s->device->deviceLost = 1;
    // The index is checked against the fetched images because fillBackBuffer reads s.images with
    // it unchecked. A size of zero has nothing to draw into and gives no back buffer.
    if ((result != VK_SUCCESS && result != VK_SUBOPTIMAL_KHR) || !s->width || !s->height ||
        index >= arrayCount(s->images))
        return nullptr;
    return fillBackBuffer(*s, index);
}

// Runs between a submission's own resource updates and its commands, so commands find the back
// buffer textures in place. The lock is held until the list is emptied: a slot queued meanwhile by
// another thread waits for the next submission and is not dropped by the reset.
void createPendingBackBufferTextures(QVRVulkanExecutionContext& context) {
    QVRVulkanDeviceState& state = *context.state;
    const IQVRSpinLock& lock = *backendServices().spinLock;
    lock.lockSpinLock(&state.pendingTextureLock);
    for (uint32_t i = 0; i < arrayCount(state.pendingTextures); ++i)
        createTextureHandler(&context, &state.pendingTextures[i]->desc, state.pendingTextures[i]->texture);
    setArrayCount(state.pendingTextures, 0);
    lock.unlockSpinLock(&state.pendingTextureLock);
}

// Mailbox replaces a waiting image with a newer one without tearing; immediate does not wait for
// the vertical blank and may tear. FIFO is the fallback for both, as the mode that Vulkan
// guarantees.
VkPresentModeKHR choosePresentMode(const VkPresentModeKHR* modes, uint32_t count, bool lowLatency) {
    const VkPresentModeKHR wanted = lowLatency ? VK_PRESENT_MODE_MAILBOX_KHR : VK_PRESENT_MODE_IMMEDIATE_KHR;
    return std::find(modes, modes + count, wanted) != modes + count ? wanted : VK_PRESENT_MODE_FIFO_KHR;
}

// Needs at least one format, since the first entry is the fallback. The wanted format counts only
// when it is paired with the sRGB nonlinear colour space.
VkFormat chooseSurfaceFormat(const VkSurfaceFormatKHR* formats, uint32_t count, bool srgb) {
    const VkFormat wanted = srgb ? VK_FORMAT_B8G8R8A8_SRGB : VK_FORMAT_B8G8R8A8_UNORM;
    for (uint32_t i = 0; i < count; ++i)
        if (formats[i].format == wanted && formats[i].colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR)
            return wanted;
    return formats[0].format;
}

// A current width of UINT32_MAX means that the swapchain decides the size. The wish is then
// clamped: 5000 with limits 1 to 4096 gives 4096. The inner max keeps the upper bound from falling
// below the lower one, which std::clamp does not allow.
VkExtent2D chooseExtent(const VkSurfaceCapabilitiesKHR& c, uint32_t width, uint32_t height) {
    if (c.currentExtent.width != UINT32_MAX)
        return c.currentExtent;
    return {std::clamp(width, c.minImageExtent.width, std::max(c.minImageExtent.width, c.maxImageExtent.width)),
            std::clamp(height, c.minImageExtent.height, std::max(c.minImageExtent.height, c.maxImageExtent.height))};
}

// One image above the minimum leaves the application one to draw into while the presentation
// engine holds its own. A maximum of 0 means no limit: minimum 2 gives 3 with maximum 0, but 2
// with maximum 2.
uint32_t chooseImageCount(const VkSurfaceCapabilitiesKHR& c) {
    const uint32_t count = c.minImageCount + 1;
    return c.maxImageCount ? std::min(count, c.maxImageCount) : count;
}

QVRSwapchain* createSwapchain(QVRVulkanDeviceState& state, const QVRSwapchainDesc& desc) {
    if (!canPresent(state)) {
        logVulkan(QVRLogLevel_Error, "Swapchain creation failed: the device cannot present to XCB windows");
        return nullptr;
    }
    const QVRAllocator& allocator = backendAllocator();
    auto* s = static_cast<QVRSwapchain*>(allocator.alloc(allocator.userData, sizeof(QVRSwapchain), 16));
    if (!s)
        return nullptr;
    // Zeroing gives null handles, empty arrays and an empty present mask; release() and
    // findPresentSupport both rely on this.
    std::memset(s, 0, sizeof *s);
    s->acquireBackBuffer = acquireBackBuffer;
    s->self = s;
    s->device = &state;
    bool made = createSurface(*s, desc);
    if (made) {
        // Needs the surface, and comes before the swapchain is made on it. A surface that no queue
        // kind can present to does not fail here; it just leaves the mask at zero.
        findPresentSupport(*s);
        made = createSwapchainObject(*s, desc) && fetchImages(*s);
    }
    if (!made) {
        logVulkan(QVRLogLevel_Error, "Swapchain creation failed");
        release(s);
        return nullptr;
    }
    return s;
}

void destroySwapchain(QVRVulkanDeviceState& state, QVRSwapchain* swapchain) {
    if (!swapchain)
        return;
    // Work on the device may still use the images, so all queues must be idle before the
    // swapchains and the surface are destroyed.
    vkDeviceWaitIdle(state.device);
    release(swapchain); // with the swapchains it replaced
}

} // namespace korvalith::render::vulkan
