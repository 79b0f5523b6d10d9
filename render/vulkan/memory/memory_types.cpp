/*
 * Turns an allocation request into an ordered list of memory types. memoryTypeWish translates
 * usage and flags into required, preferred and avoided properties; rankMemoryTypes drops the types
 * that miss a required one and sorts the rest by typeCost, and findMemoryTypeIndex takes the head
 * of that list. nonCoherentRange stands apart: it rounds a host range to whole atoms for flushes
 * and invalidations.
 */
#include "render/vulkan/memory/memory_types.h"

#include <algorithm>
#include <bit>

namespace korvalith::render::vulkan {

namespace {

constexpr VkMemoryPropertyFlags deviceLocal = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
constexpr VkMemoryPropertyFlags hostVisible = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
constexpr VkMemoryPropertyFlags hostCoherent = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
constexpr VkMemoryPropertyFlags hostCached = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
constexpr VkMemoryPropertyFlags lazilyAllocated = VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT;
// Types the allocator never hands out unless asked for by required flags.
constexpr VkMemoryPropertyFlags specialTypes =
    VK_MEMORY_PROPERTY_PROTECTED_BIT | VK_MEMORY_PROPERTY_DEVICE_COHERENT_BIT_AMD;

// With VMA_MEMORY_USAGE_CPU_TO_GPU and no further flags, a host-visible type that is also
// device-local costs 0, and one that is not costs 1.
uint32_t typeCost(VkMemoryPropertyFlags flags, const MemoryTypeWish& wish) {
    return std::popcount(wish.preferred & ~flags) + std::popcount(wish.avoided & flags);
}

} // namespace

MemoryTypeWish memoryTypeWish(const VmaAllocationCreateInfo& info) {
    MemoryTypeWish wish{info.requiredFlags, info.preferredFlags, 0};
    switch (info.usage) {
    case VMA_MEMORY_USAGE_GPU_ONLY:
        wish.preferred |= deviceLocal;
        break;
    case VMA_MEMORY_USAGE_CPU_ONLY:
        wish.required |= hostVisible | hostCoherent;
        wish.avoided |= deviceLocal;
        break;
    case VMA_MEMORY_USAGE_CPU_TO_GPU:
        wish.required |= hostVisible;
        wish.preferred |= deviceLocal;
        break;
    case VMA_MEMORY_USAGE_GPU_TO_CPU:
        wish.required |= hostVisible;
        wish.preferred |= hostCached;
        break;
    case VMA_MEMORY_USAGE_CPU_COPY:
        wish.avoided |= deviceLocal;
        break;
    case VMA_MEMORY_USAGE_GPU_LAZILY_ALLOCATED:
        wish.required |= lazilyAllocated;
        break;
    case VMA_MEMORY_USAGE_UNKNOWN:
        break;
    }
    // Lazily allocated memory is only for transient attachments.
    if (!(wish.required & lazilyAllocated))
        wish.avoided |= lazilyAllocated;
    // Mapping needs host-visible memory whatever the usage says, so this is a hard requirement and
    // can leave no acceptable type.
    if (info.flags & VMA_ALLOCATION_CREATE_MAPPED_BIT)
        wish.required |= hostVisible;
    return wish;
}

uint32_t rankMemoryTypes(const VkPhysicalDeviceMemoryProperties& properties, uint32_t typeBits,
                         const VmaAllocationCreateInfo& info, uint32_t order[VK_MAX_MEMORY_TYPES]) {
    if (info.memoryTypeBits)
        typeBits &= info.memoryTypeBits;
    const MemoryTypeWish wish = memoryTypeWish(info);
    const uint32_t typeCount = std::min<uint32_t>(properties.memoryTypeCount, VK_MAX_MEMORY_TYPES);
    uint32_t count = 0;
    for (uint32_t type = 0; type < typeCount; ++type) {
        const VkMemoryPropertyFlags flags = properties.memoryTypes[type].propertyFlags;
        if (!(typeBits >> type & 1) || (flags & wish.required) != wish.required)
            continue;
        if (flags & specialTypes & ~wish.required)
            continue;
        order[count++] = type;
    }
    // The list was filled in index order, so a stable sort keeps the lower index first among equal
    // costs; an unstable one would lose that tie-break.
    std::stable_sort(order, order + count, [&](uint32_t a, uint32_t b) {
        return typeCost(properties.memoryTypes[a].propertyFlags, wish) <
               typeCost(properties.memoryTypes[b].propertyFlags, wish);
    });
    return count;
}

int32_t findMemoryTypeIndex(const VkPhysicalDeviceMemoryProperties& properties, uint32_t typeBits,
                            const VmaAllocationCreateInfo& info) {
    uint32_t order[VK_MAX_MEMORY_TYPES];
    return rankMemoryTypes(properties, typeBits, info, order) ? int32_t(order[0]) : -1;
}

VkMappedMemoryRange nonCoherentRange(VkDeviceMemory memory, VkDeviceSize offset, VkDeviceSize size,
                                     VkDeviceSize atomSize, VkDeviceSize memorySize) {
    const VkDeviceSize atom = atomSize ? atomSize : 1;
    if (offset >= memorySize || !size)
        return {VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE, nullptr, memory, 0, 0};
    const VkDeviceSize begin = offset / atom * atom;
    VkDeviceSize end = memorySize;
    // Compares with the bytes that remain instead of adding first, so a huge size cannot wrap
    // around; VK_WHOLE_SIZE and oversized requests leave end at memorySize.
    if (size != VK_WHOLE_SIZE && size < memorySize - offset) {
        const VkDeviceSize last = offset + size;
        // With offset 100, size 50 and atom 64, begin is 64, last 150 and padding 42, so end is
        // 192. In an object of only 160 bytes, end stops at 160, which Vulkan allows although it
        // is no multiple of the atom.
        const VkDeviceSize padding = (atom - last % atom) % atom;
        end = padding < memorySize - last ? last + padding : memorySize;
    }
    return {VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE, nullptr, memory, begin, end - begin};
}

} // namespace korvalith::render::vulkan
