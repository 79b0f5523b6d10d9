/*
 * Finds or makes the Vulkan view for a described part of a buffer or texture. Both getters take
 * the same path: resolve the handle, lock the resource's cache, search it by key, check the
 * request against the resource, create the view and append it. Keys and views sit in two parallel
 * arrays on the resource, so an index found in one is used in the other. A refused request is not
 * cached and is checked afresh next time.
 */
#include "render/vulkan/resources/resource_views.h"

#include "render/vulkan/growable_array.h"
#include "render/vulkan/resources/textures.h"

#include <cstring>

namespace korvalith::render::vulkan {

namespace {

enum TextureViewWord : uint32_t {
    ViewWord_Format,
    ViewWord_Type,
    ViewWord_Swizzle,
    ViewWord_BaseMip,
    ViewWord_MipCount,
    ViewWord_BaseLayer,
    ViewWord_LayerCount,
};

// Holds a resource's cache lock for a scope, so the getters' many early returns all release it.
// Copying is deleted because a copy would unlock the same byte a second time.
class ViewCacheLock {
public:
    explicit ViewCacheLock(uint8_t& lock) : lock_(&lock) { backendServices().spinLock->lockSpinLock(lock_); }
    ~ViewCacheLock() { backendServices().spinLock->unlockSpinLock(lock_); }
    ViewCacheLock(const ViewCacheLock&) = delete;
    ViewCacheLock& operator=(const ViewCacheLock&) = delete;

private:
    uint8_t* lock_;
};

void logEnum(const char* format, uint32_t value) {
    backendServices().logger->log(QVRLogLevel_Error, enumLogCategory, format, value);
}

template <typename Key>
int64_t findView(const Key* keys, const Key& key) {
    // Keys are compared byte for byte, so callers must fill the whole key the same way each time;
    // two keys that differ in one byte get separate views.
    for (uint32_t i = 0; i < arrayCount(keys); ++i)
        if (std::memcmp(&keys[i], &key, sizeof key) == 0)
            return i;
    return -1;
}

// Both arrays grow together, so a failed growth leaves them parallel.
template <typename Key, typename View>
bool appendView(Key*& keys, View*& views, const Key& key, View view) {
    if (!reserveArray(keys, 1) || !reserveArray(views, 1))
        return false;
    appendToArray(keys, key);
    appendToArray(views, view);
    return true;
}

VkImageViewType viewType(uint32_t value) {
    // The accepted numbers are Vulkan's own, 0 to 6. The cache key keeps the raw word, so once a
    // 2D view has been cached for a bad type, repeated requests hit the cache and log nothing.
    if (value <= VK_IMAGE_VIEW_TYPE_CUBE_ARRAY)
        return static_cast<VkImageViewType>(value);
    logEnum("invalid texture view type (%u)", value);
    return VK_IMAGE_VIEW_TYPE_2D;
}

// R at bit 0, G at bit 3, B at bit 6, A at bit 9, three bits each.
VkComponentMapping swizzle(uint32_t packed) {
    VkComponentSwizzle channels[4];
    for (uint32_t i = 0; i < 4; ++i) {
        // Fields carry Vulkan's numbering: 0 identity, 1 zero, 2 one, 3-6 R to A; only 7 is
        // invalid. A packed word of 0 therefore changes nothing, and 0xCE5 (5, 4, 3, 6) swaps red
        // and blue.
        const uint32_t field = packed >> (3 * i) & 7;
        if (field > VK_COMPONENT_SWIZZLE_A)
            logEnum("invalid component mapping (%u)", field);
        channels[i] = field > VK_COMPONENT_SWIZZLE_A ? VK_COMPONENT_SWIZZLE_IDENTITY
                                                     : static_cast<VkComponentSwizzle>(field);
    }
    return {channels[0], channels[1], channels[2], channels[3]};
}

// A count of all ones is Vulkan's "the rest"; any other count must fit.
bool rangeInside(uint32_t base, uint32_t count, uint32_t total) {
    // Subtracting after base < total cannot wrap, where base + count could. With a total of 10 and
    // base 8, a count of 2 passes and 3 fails.
    return base < total && count && (count == ~0u || count <= total - base);
}

} // namespace

VkBufferView getBufferView(const QVRVulkanDeviceState& state, QVRResourceHandle handle,
                           const QVRVulkanBufferViewDesc& key) {
    auto* buffer = findPayload<QVRVulkanBuffer>(state, handle, QVRLayeredResourceType_Buffer);
    if (!buffer)
        return VK_NULL_HANDLE;
    // Held across the creation as well, so two threads asking for the same key cannot both miss
    // and make two views.
    ViewCacheLock lock(buffer->viewLock);
    const int64_t cached = findView(buffer->viewKeys, key);
    if (cached >= 0)
        return buffer->views[cached];
    // A format too wide for 32 bits becomes 0, VK_FORMAT_UNDEFINED, and is refused below instead
    // of being truncated to some other format.
    const auto format = static_cast<VkFormat>(
        key.format <= UINT32_MAX ? backendServices().pixelFormats->toVkFormat(static_cast<uint32_t>(key.format)) : 0);
    // The offset test runs first, so size - offset cannot wrap. For size 256 and offset 192, a
    // range of 64 passes and 65 fails.
    const bool inside = key.offset < buffer->size &&
                        (key.range == VK_WHOLE_SIZE || (key.range && key.range <= buffer->size - key.offset));
    if (!buffer->buffer || format == VK_FORMAT_UNDEFINED || !inside) {
        logVulkan(QVRLogLevel_Error, "Buffer view outside its buffer or of an unknown format");
        return VK_NULL_HANDLE;
    }
    VkBufferViewCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO};
    info.buffer = buffer->buffer;
    info.format = format;
    info.offset = key.offset;
    info.range = key.range;
    VkBufferView view = VK_NULL_HANDLE;
    if (vkCreateBufferView(state.device, &info, nullptr, &view) != VK_SUCCESS) {
        logVulkan(QVRLogLevel_Error, "Buffer view creation failed");
        return VK_NULL_HANDLE;
    }
    if (!appendView(buffer->viewKeys, buffer->views, key, view)) {
        // The cache could not take the view and no caller has seen it yet, so it is destroyed here
        // or it would leak.
        vkDestroyBufferView(state.device, view, nullptr);
        return VK_NULL_HANDLE;
    }
    return view;
}

VkImageView getTextureView(const QVRVulkanDeviceState& state, QVRResourceHandle handle,
                           const QVRVulkanTextureViewDesc& key) {
    auto* texture = findPayload<QVRVulkanTexture>(state, handle, QVRLayeredResourceType_Texture);
    if (!texture)
        return VK_NULL_HANDLE;
    ViewCacheLock lock(texture->viewLock);
    const int64_t cached = findView(texture->viewKeys, key);
    if (cached >= 0)
        return texture->views[cached];
    const uint32_t* words = key.words;
    // The key itself is left with format 0, so asking by 0 and by the texture's own format number
    // gives two cache entries for equal views.
    const uint32_t pixelFormat = words[ViewWord_Format] ? words[ViewWord_Format] : texture->format;
    const auto format = static_cast<VkFormat>(backendServices().pixelFormats->toVkFormat(pixelFormat));
    VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    info.image = texture->image;
    info.viewType = viewType(words[ViewWord_Type]);
    info.format = format;
    info.components = swizzle(words[ViewWord_Swizzle]);
    info.subresourceRange = {imageAspectOf(pixelFormat), words[ViewWord_BaseMip], words[ViewWord_MipCount],
                             words[ViewWord_BaseLayer], words[ViewWord_LayerCount]};
    if (!texture->image || format == VK_FORMAT_UNDEFINED ||
        !rangeInside(words[ViewWord_BaseMip], words[ViewWord_MipCount], texture->mipCount) ||
        !rangeInside(words[ViewWord_BaseLayer], words[ViewWord_LayerCount], texture->layers)) {
        logVulkan(QVRLogLevel_Error, "Texture view outside its texture or of an unknown format");
        return VK_NULL_HANDLE;
    }
    VkImageView view = VK_NULL_HANDLE;
    if (vkCreateImageView(state.device, &info, nullptr, &view) != VK_SUCCESS) {
        logVulkan(QVRLogLevel_Error, "Texture view creation failed");
        return VK_NULL_HANDLE;
    }
    if (!appendView(texture->viewKeys, texture->views, key, view)) {
        vkDestroyImageView(state.device, view, nullptr);
        return VK_NULL_HANDLE;
    }
    return view;
}

} // namespace korvalith::render::vulkan
