// Placeholder of the device-memory allocator until the memory layer lands:
// an allocator that only remembers its device. It allocates nothing.
#include "render/vulkan/memory/vma_allocator.h"

#include <new>

namespace korvalith::render::vulkan {

struct VmaAllocator_T {
    VmaAllocatorCreateInfo info;
};

VkResult vmaCreateAllocator(const VmaAllocatorCreateInfo* createInfo, VmaAllocator* allocator) {
    *allocator = new (std::nothrow) VmaAllocator_T{*createInfo};
    return *allocator ? VK_SUCCESS : VK_ERROR_OUT_OF_HOST_MEMORY;
}

void vmaDestroyAllocator(VmaAllocator allocator) { delete allocator; }

} // namespace korvalith::render::vulkan
