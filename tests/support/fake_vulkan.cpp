#include "fake_vulkan.h"

#include <volk.h>

#include <cassert>
#include <cstdlib>

namespace korvalith::render::vulkan::test {

namespace {
FakeVulkan* active = nullptr;
} // namespace

struct FakeVulkanCalls {
    static FakeVulkan& fake() {
        assert(active);
        return *active;
    }

    // Memory, buffers and images draw from one counter, so no two share a number and bindings can
    // key buffers and images in one map. Call it with mutex_ held, as the step is a plain
    // addition.
    static uint64_t newHandle(FakeVulkan& f) { return f.nextHandle_ += 0x10; }

    // Copies the fake's field without a lock, so a test should set up its memory types before
    // other threads start calling.
    static void VKAPI_CALL memoryProperties(VkPhysicalDevice, VkPhysicalDeviceMemoryProperties* out) {
        *out = fake().memoryProperties;
    }
    static void VKAPI_CALL properties(VkPhysicalDevice, VkPhysicalDeviceProperties* out) {
        *out = {};
        // Only the limits carry data; the other properties, such as the device name and API
        // version, read as zero.
        out->limits = fake().limits;
    }
    static VkResult VKAPI_CALL allocate(VkDevice, const VkMemoryAllocateInfo* info, const VkAllocationCallbacks*,
                                        VkDeviceMemory* out) {
        FakeVulkan& f = fake();
        std::lock_guard guard(f.mutex_);
        // Counted before the failure checks, and the flags are logged there too, so refused
        // allocations show up in both records.
        f.allocateCalls++;
        VkMemoryAllocateFlags flags = 0;
        // Vulkan's extension structs all begin with sType and pNext, which lets the chain be
        // walked without knowing each type. Without a flags struct in it, 0 is logged.
        for (auto* link = static_cast<const VkBaseInStructure*>(info->pNext); link; link = link->pNext)
            if (link->sType == VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO)
                flags = reinterpret_cast<const VkMemoryAllocateFlagsInfo*>(link)->flags;
        f.allocateFlags.push_back(flags);
        // Bit n of failingTypeBits makes memory type n fail: with a value of 4, type 2 is refused
        // while types 0 and 1 still work.
        if (info->allocationSize > f.maxAllocationSize || (f.failingTypeBits >> info->memoryTypeIndex & 1) ||
            info->memoryTypeIndex >= f.memoryProperties.memoryTypeCount)
            return VK_ERROR_OUT_OF_DEVICE_MEMORY;
        *out = reinterpret_cast<VkDeviceMemory>(newHandle(f));
        // No bytes are reserved yet; map does that on first use, so a test can allocate gigabytes
        // that it never maps.
        f.memory[*out] = {info->memoryTypeIndex, info->allocationSize, nullptr};
        return VK_SUCCESS;
    }
    static void VKAPI_CALL free(VkDevice, VkDeviceMemory memory, const VkAllocationCallbacks*) {
        FakeVulkan& f = fake();
        std::lock_guard guard(f.mutex_);
        // Vulkan allows freeing a null handle, and such calls are left out of freeCalls.
        if (!memory)
            return;
        f.freeCalls++;
        const auto object = f.memory.find(memory);
        // Trips on a handle that was never allocated or has already been freed.
        assert(object != f.memory.end());
        std::free(object->second.bytes);
        f.memory.erase(object);
    }
    static VkResult VKAPI_CALL map(VkDevice, VkDeviceMemory memory, VkDeviceSize offset, VkDeviceSize,
                                   VkMemoryMapFlags, void** out) {
        FakeVulkan& f = fake();
        std::lock_guard guard(f.mutex_);
        auto& object = f.memory.at(memory);
        // Vulkan forbids mapping memory that is already mapped, so a second map without an unmap
        // in between fails.
        if (object.mapped)
            return VK_ERROR_MEMORY_MAP_FAILED;
        object.mapped = true;
        // Backs the whole object rather than the requested range, so a later map at another offset
        // finds the same storage. The bytes start as zero.
        if (!object.bytes)
            object.bytes = static_cast<char*>(std::calloc(object.size, 1));
        *out = object.bytes + offset;
        return VK_SUCCESS;
    }
    static void VKAPI_CALL unmap(VkDevice, VkDeviceMemory memory) {
        FakeVulkan& f = fake();
        std::lock_guard guard(f.mutex_);
        // The bytes stay, so data written before the unmap is there again after the next map.
        f.memory.at(memory).mapped = false;
    }
    static VkResult VKAPI_CALL flush(VkDevice, uint32_t count, const VkMappedMemoryRange* ranges) {
        FakeVulkan& f = fake();
        std::lock_guard guard(f.mutex_);
        // Mapped memory is ordinary host memory with nothing to flush; the ranges are kept so a
        // test can check their offsets and sizes.
        f.flushedRanges.insert(f.flushedRanges.end(), ranges, ranges + count);
        return VK_SUCCESS;
    }
    static VkResult VKAPI_CALL invalidate(VkDevice, uint32_t count, const VkMappedMemoryRange* ranges) {
        FakeVulkan& f = fake();
        std::lock_guard guard(f.mutex_);
        f.invalidatedRanges.insert(f.invalidatedRanges.end(), ranges, ranges + count);
        return VK_SUCCESS;
    }
    static VkResult VKAPI_CALL createBuffer(VkDevice, const VkBufferCreateInfo* info, const VkAllocationCallbacks*,
                                            VkBuffer* out) {
        FakeVulkan& f = fake();
        std::lock_guard guard(f.mutex_);
        const uint64_t handle = newHandle(f);
        f.buffers[handle] = info->size;
        *out = reinterpret_cast<VkBuffer>(handle);
        return VK_SUCCESS;
    }
    static void VKAPI_CALL destroyBuffer(VkDevice, VkBuffer buffer, const VkAllocationCallbacks*) {
        FakeVulkan& f = fake();
        std::lock_guard guard(f.mutex_);
        f.buffers.erase(reinterpret_cast<uint64_t>(buffer));
        // Dropping the binding as well keeps bindings limited to live objects. Erasing a null or
        // unknown handle does nothing.
        f.bindings.erase(reinterpret_cast<uint64_t>(buffer));
    }
    // Reports the size as created, without rounding: a 100-byte buffer with resourceAlignment 256
    // gives size 100 and alignment 256. An unknown buffer makes at() throw.
    static void VKAPI_CALL bufferRequirements(VkDevice, VkBuffer buffer, VkMemoryRequirements* out) {
        FakeVulkan& f = fake();
        std::lock_guard guard(f.mutex_);
        *out = {f.buffers.at(reinterpret_cast<uint64_t>(buffer)), f.resourceAlignment, f.resourceTypeBits};
    }
    static VkResult VKAPI_CALL bindBuffer(VkDevice, VkBuffer buffer, VkDeviceMemory memory, VkDeviceSize offset) {
        FakeVulkan& f = fake();
        std::lock_guard guard(f.mutex_);
        // A later bind of the same buffer replaces the earlier entry.
        f.bindings[reinterpret_cast<uint64_t>(buffer)] = {memory, offset};
        return VK_SUCCESS;
    }
    // The create info is ignored, as imageRequirements gives every image the same size.
    static VkResult VKAPI_CALL createImage(VkDevice, const VkImageCreateInfo*, const VkAllocationCallbacks*,
                                           VkImage* out) {
        FakeVulkan& f = fake();
        std::lock_guard guard(f.mutex_);
        const uint64_t handle = newHandle(f);
        f.images.insert(handle);
        *out = reinterpret_cast<VkImage>(handle);
        return VK_SUCCESS;
    }
    static void VKAPI_CALL destroyImage(VkDevice, VkImage image, const VkAllocationCallbacks*) {
        FakeVulkan& f = fake();
        std::lock_guard guard(f.mutex_);
        f.images.erase(reinterpret_cast<uint64_t>(image));
        f.bindings.erase(reinterpret_cast<uint64_t>(image));
    }
    static void VKAPI_CALL imageRequirements(VkDevice, VkImage, VkMemoryRequirements* out) {
        FakeVulkan& f = fake();
        *out = {65536, f.resourceAlignment, f.resourceTypeBits};
    }
    static VkResult VKAPI_CALL bindImage(VkDevice, VkImage image, VkDeviceMemory memory, VkDeviceSize offset) {
        FakeVulkan& f = fake();
        std::lock_guard guard(f.mutex_);
        f.bindings[reinterpret_cast<uint64_t>(image)] = {memory, offset};
        return VK_SUCCESS;
    }
};

namespace {

// The constructor fills this by position, so the fields must keep the order of its initialiser
// list.
struct SavedPointers {
    PFN_vkGetPhysicalDeviceMemoryProperties memoryProperties;
    PFN_vkGetPhysicalDeviceProperties properties;
    PFN_vkAllocateMemory allocate;
    PFN_vkFreeMemory free;
    PFN_vkMapMemory map;
    PFN_vkUnmapMemory unmap;
    PFN_vkFlushMappedMemoryRanges flush;
    PFN_vkInvalidateMappedMemoryRanges invalidate;
    PFN_vkCreateBuffer createBuffer;
    PFN_vkDestroyBuffer destroyBuffer;
    PFN_vkGetBufferMemoryRequirements bufferRequirements;
    PFN_vkBindBufferMemory bindBuffer;
    PFN_vkCreateImage createImage;
    PFN_vkDestroyImage destroyImage;
    PFN_vkGetImageMemoryRequirements imageRequirements;
    PFN_vkBindImageMemory bindImage;
} saved;

} // namespace

FakeVulkan::FakeVulkan() {
    assert(!active);
    active = this;
    limits.nonCoherentAtomSize = 64;
    limits.bufferImageGranularity = 1024;
    // A heap of 4 GiB, which a test can replace by calling useSingleCoherentType again or editing
    // memoryProperties.
    useSingleCoherentType(1ull << 32);
    saved = {vkGetPhysicalDeviceMemoryProperties, vkGetPhysicalDeviceProperties, vkAllocateMemory, vkFreeMemory,
             vkMapMemory, vkUnmapMemory, vkFlushMappedMemoryRanges, vkInvalidateMappedMemoryRanges, vkCreateBuffer,
             vkDestroyBuffer, vkGetBufferMemoryRequirements, vkBindBufferMemory, vkCreateImage, vkDestroyImage,
             vkGetImageMemoryRequirements, vkBindImageMemory};
    using C = FakeVulkanCalls;
    vkGetPhysicalDeviceMemoryProperties = C::memoryProperties;
    vkGetPhysicalDeviceProperties = C::properties;
    vkAllocateMemory = C::allocate;
    vkFreeMemory = C::free;
    vkMapMemory = C::map;
    vkUnmapMemory = C::unmap;
    vkFlushMappedMemoryRanges = C::flush;
    vkInvalidateMappedMemoryRanges = C::invalidate;
    vkCreateBuffer = C::createBuffer;
    vkDestroyBuffer = C::destroyBuffer;
    vkGetBufferMemoryRequirements = C::bufferRequirements;
    vkBindBufferMemory = C::bindBuffer;
    vkCreateImage = C::createImage;
    vkDestroyImage = C::destroyImage;
    vkGetImageMemoryRequirements = C::imageRequirements;
    vkBindImageMemory = C::bindImage;
}

FakeVulkan::~FakeVulkan() {
    vkGetPhysicalDeviceMemoryProperties = saved.memoryProperties;
    vkGetPhysicalDeviceProperties = saved.properties;
    vkAllocateMemory = saved.allocate;
    vkFreeMemory = saved.free;
    vkMapMemory = saved.map;
    vkUnmapMemory = saved.unmap;
    vkFlushMappedMemoryRanges = saved.flush;
    vkInvalidateMappedMemoryRanges = saved.invalidate;
    vkCreateBuffer = saved.createBuffer;
    vkDestroyBuffer = saved.destroyBuffer;
    vkGetBufferMemoryRequirements = saved.bufferRequirements;
    vkBindBufferMemory = saved.bindBuffer;
    vkCreateImage = saved.createImage;
    vkDestroyImage = saved.destroyImage;
    vkGetImageMemoryRequirements = saved.imageRequirements;
    vkBindImageMemory = saved.bindImage;
    // Releases the backing of memory that was never freed; objects that were never mapped hold
    // null, which std::free accepts.
    for (auto& [handle, object] : memory)
        std::free(object.bytes);
    active = nullptr;
}

size_t FakeVulkan::liveMemoryObjects() {
    std::lock_guard guard(mutex_);
    // Objects allocated and not yet freed, so 0 after a teardown means that nothing leaked.
    return memory.size();
}

// Discards any earlier layout. The single type is device-local, host-visible, coherent and cached
// at once, so requests for device memory and for mappable memory both fit type 0.
void FakeVulkan::useSingleCoherentType(VkDeviceSize heapSize) {
    memoryProperties = {};
    memoryProperties.memoryTypeCount = 1;
    memoryProperties.memoryTypes[0] = {VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                           VK_MEMORY_PROPERTY_HOST_COHERENT_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT,
                                       0};
    memoryProperties.memoryHeapCount = 1;
    memoryProperties.memoryHeaps[0] = {heapSize, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
}

} // namespace korvalith::render::vulkan::test
