// A fake Vulkan device behind volk's global entry points, for what lavapipe
// cannot show: other memory types and limits, non-coherent memory, failing
// allocations. Memory is host memory; handles are counters. Installing it
// saves volk's pointers and the destructor puts them back. Thread-safe.
#pragma once

#include <volk.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace korvalith::render::vulkan::test {

class FakeVulkanDevice {
public:
    FakeVulkanDevice();
    ~FakeVulkanDevice();
    FakeVulkanDevice(const FakeVulkanDevice&) = delete;
    FakeVulkanDevice& operator=(const FakeVulkanDevice&) = delete;

    static VkDevice device() { return reinterpret_cast<VkDevice>(uintptr_t{0xD0}); }
    static VkPhysicalDevice physicalDevice() { return reinterpret_cast<VkPhysicalDevice>(uintptr_t{0xA0}); }

    // Set before creating an allocator over the fake device.
    VkPhysicalDeviceMemoryProperties memoryProperties{};
    VkPhysicalDeviceLimits limits{};
    // Every buffer's and image's memory requirements.
    VkDeviceSize resourceAlignment = 256;
    uint32_t resourceTypeBits = ~0u;
    // vkAllocateMemory fails with OUT_OF_DEVICE_MEMORY above this size, or
    // for these types.
    VkDeviceSize maxAllocationSize = ~VkDeviceSize{0};
    uint32_t failingTypeBits = 0;

    struct MemoryObject {
        uint32_t type;
        VkDeviceSize size;
        char* bytes; // made at the first map
        bool mapped = false;
    };

    // Set by the calls; read under lock() or after the threads stopped.
    std::mutex& lock() { return mutex_; }
    uint32_t allocateCalls = 0;
    uint32_t freeCalls = 0;
    std::map<VkDeviceMemory, MemoryObject> memory;
    std::vector<VkMappedMemoryRange> flushedRanges;
    std::vector<VkMappedMemoryRange> invalidatedRanges;
    std::map<uint64_t, VkDeviceSize> buffers; // handle -> size
    std::set<uint64_t> images;
    std::map<uint64_t, std::pair<VkDeviceMemory, VkDeviceSize>> bindings; // buffer or image -> memory, offset
    // Of each vkAllocateMemory: the flags of a VkMemoryAllocateFlagsInfo in
    // its chain, 0 without one.
    std::vector<VkMemoryAllocateFlags> allocateFlags;

    struct Call {
        const char* name;
        uint64_t handle;
        uint64_t value; // what the call carries besides the handle
    };
    // Pool, query, semaphore and destruction calls in order.
    std::vector<Call> calls;
    std::map<uint64_t, uint32_t> commandPoolFamilies;  // pool -> family
    std::map<uint64_t, uint64_t> commandBufferPools;   // buffer -> pool
    // Timeline semaphore values; a semaphore not listed fails its query.
    std::map<uint64_t, uint64_t> semaphoreValues;
    bool queryResultsReady = true;

    size_t liveMemoryObjects();
    std::vector<Call> callsNamed(const char* name);
    // One host-visible, coherent, cached device-local type in one heap, as
    // lavapipe has; a heap of heapSize bytes.
    void useSingleCoherentType(VkDeviceSize heapSize);

private:
    std::mutex mutex_;
    uint64_t nextHandle_ = 0x1000;
    friend struct FakeVulkanDeviceCalls;
};

} // namespace korvalith::render::vulkan::test
