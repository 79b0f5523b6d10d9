// Which memory type an allocation goes to, and the host ranges that flushes
// and invalidations of non-coherent memory cover. Pure policy: no device.
#pragma once

#include <volk.h>

#include <cstdint>

namespace korvalith::render::vulkan {

// What the memory is for.
enum VmaMemoryUsage : uint32_t {
    VMA_MEMORY_USAGE_UNKNOWN = 0,
    VMA_MEMORY_USAGE_GPU_ONLY = 1,
    VMA_MEMORY_USAGE_CPU_ONLY = 2, // host-visible and host-coherent
    VMA_MEMORY_USAGE_CPU_TO_GPU = 3,
    VMA_MEMORY_USAGE_GPU_TO_CPU = 4,
    VMA_MEMORY_USAGE_CPU_COPY = 5,
    VMA_MEMORY_USAGE_GPU_LAZILY_ALLOCATED = 6,
};

using VmaAllocationCreateFlags = uint32_t;
enum : VmaAllocationCreateFlags {
    VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT = 0x1,
    // Host-visible memory, mapped for the allocation's life.
    VMA_ALLOCATION_CREATE_MAPPED_BIT = 0x4,
};

struct VmaAllocationCreateInfo {
    VmaAllocationCreateFlags flags = 0;
    VmaMemoryUsage usage = VMA_MEMORY_USAGE_UNKNOWN;
    VkMemoryPropertyFlags requiredFlags = 0;
    VkMemoryPropertyFlags preferredFlags = 0;
    uint32_t memoryTypeBits = 0; // 0: every type
    void* pool = nullptr;        // custom pools are not supported: must be null
    void* pUserData = nullptr;
    float priority = 0;
};

// Property flags a usage needs, would like, and would rather avoid.
struct MemoryTypeWish {
    VkMemoryPropertyFlags required = 0;
    VkMemoryPropertyFlags preferred = 0;
    VkMemoryPropertyFlags avoided = 0;
};

MemoryTypeWish memoryTypeWish(const VmaAllocationCreateInfo& info);

// The acceptable types among typeBits, best first (fewest preferred flags
// missing plus avoided flags present; lower index on a tie). Returns how
// many were written to order (at most VK_MAX_MEMORY_TYPES).
uint32_t rankMemoryTypes(const VkPhysicalDeviceMemoryProperties& properties, uint32_t typeBits,
                         const VmaAllocationCreateInfo& info, uint32_t order[VK_MAX_MEMORY_TYPES]);

// The best type, or -1 when no type is acceptable.
int32_t findMemoryTypeIndex(const VkPhysicalDeviceMemoryProperties& properties, uint32_t typeBits,
                            const VmaAllocationCreateInfo& info);

inline bool memoryIsHostCoherent(VkMemoryPropertyFlags flags) {
    return (flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0;
}

// The range that flushes or invalidates bytes [offset, offset + size) of a
// memory object of memorySize bytes: widened to nonCoherentAtomSize and
// clamped to the object, so it is valid even for the object's last bytes.
// size VK_WHOLE_SIZE means up to the end of the object. Nothing to cover
// (size 0, or an offset past the object) gives a range of size 0.
VkMappedMemoryRange nonCoherentRange(VkDeviceMemory memory, VkDeviceSize offset, VkDeviceSize size,
                                     VkDeviceSize atomSize, VkDeviceSize memorySize);

} // namespace korvalith::render::vulkan
