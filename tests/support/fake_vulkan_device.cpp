#include "fake_vulkan_device.h"

#include <volk.h>

#include <cassert>
#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace korvalith::render::vulkan::test {

namespace {
// Separate from the pointer in fake_vulkan.cpp, so the constructor's assert does not notice a live
// FakeVulkan. If both exist, they must be destroyed in reverse order to bring the real entry
// points back.
FakeVulkanDevice* active = nullptr;
} // namespace

struct FakeVulkanDeviceCalls {
    static FakeVulkanDevice& fake() {
        assert(active);
        return *active;
    }

    // One counter numbers all kinds of object, so a handle in the call log points to exactly one
    // of them. The callers hold mutex_, which guards the counter.
    static uint64_t newHandle(FakeVulkanDevice& f) { return f.nextHandle_ += 0x10; }

    static void VKAPI_CALL memoryProperties(VkPhysicalDevice, VkPhysicalDeviceMemoryProperties* out) {
        *out = fake().memoryProperties;
    }
    // A test that needs another limit changes the fake's field before the code under test queries
    // it; all other properties are zero.
    static void VKAPI_CALL properties(VkPhysicalDevice, VkPhysicalDeviceProperties* out) {
        *out = {};
        out->limits = fake().limits;
    }
    static VkResult VKAPI_CALL allocate(VkDevice, const VkMemoryAllocateInfo* info, const VkAllocationCallbacks*,
                                        VkDeviceMemory* out) {
        FakeVulkanDevice& f = fake();
        std::lock_guard guard(f.mutex_);
        // Attempts are counted, not successes: the flags are logged for refused requests too, so
        // entry i of allocateFlags belongs to attempt i.
        f.allocateCalls++;
        VkMemoryAllocateFlags flags = 0;
        // Looks through the whole pNext chain, since the flags struct may follow other extension
        // structs.
        for (auto* link = static_cast<const VkBaseInStructure*>(info->pNext); link; link = link->pNext)
            if (link->sType == VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO)
                flags = reinterpret_cast<const VkMemoryAllocateFlagsInfo*>(link)->flags;
        f.allocateFlags.push_back(flags);
        // Three ways to fail: a request above maxAllocationSize, a type whose bit is set in
        // failingTypeBits, or a type index past the reported count. On failure the output handle
        // is left untouched.
        if (info->allocationSize > f.maxAllocationSize || (f.failingTypeBits >> info->memoryTypeIndex & 1) ||
            info->memoryTypeIndex >= f.memoryProperties.memoryTypeCount)
            return VK_ERROR_OUT_OF_DEVICE_MEMORY;
        *out = reinterpret_cast<VkDeviceMemory>(newHandle(f));
        // The entry starts without backing bytes, which map creates when they are first needed.
        f.memory[*out] = {info->memoryTypeIndex, info->allocationSize, nullptr};
        return VK_SUCCESS;
    }
    static void VKAPI_CALL free(VkDevice, VkDeviceMemory memory, const VkAllocationCallbacks*) {
        FakeVulkanDevice& f = fake();
        std::lock_guard guard(f.mutex_);
        // A null handle is legal in Vulkan and does not add to freeCalls.
        if (!memory)
            return;
        f.freeCalls++;
        const auto object = f.memory.find(memory);
        // Catches double frees and foreign handles before the entry is used.
        assert(object != f.memory.end());
        std::free(object->second.bytes);
        f.memory.erase(object);
    }
    static VkResult VKAPI_CALL map(VkDevice, VkDeviceMemory memory, VkDeviceSize offset, VkDeviceSize,
                                   VkMemoryMapFlags, void** out) {
        FakeVulkanDevice& f = fake();
        std::lock_guard guard(f.mutex_);
        // An unknown handle makes at() throw instead of creating an empty entry.
        auto& object = f.memory.at(memory);
        // Only one mapping at a time, as Vulkan requires; unmap clears the mark.
        if (object.mapped)
            return VK_ERROR_MEMORY_MAP_FAILED;
        object.mapped = true;
        // Allocated once for the full object and kept across unmaps, so contents survive and
        // pointers from separate maps agree.
        if (!object.bytes)
            object.bytes = static_cast<char*>(std::calloc(object.size, 1));
        *out = object.bytes + offset;
        return VK_SUCCESS;
    }
    static void VKAPI_CALL unmap(VkDevice, VkDeviceMemory memory) {
        FakeVulkanDevice& f = fake();
        std::lock_guard guard(f.mutex_);
        f.memory.at(memory).mapped = false;
    }
    static VkResult VKAPI_CALL flush(VkDevice, uint32_t count, const VkMappedMemoryRange* ranges) {
        FakeVulkanDevice& f = fake();
        std::lock_guard guard(f.mutex_);
        // Copies the range structs in call order, so they remain readable after the caller's array
        // is gone. Any pNext pointer is copied without being followed.
        f.flushedRanges.insert(f.flushedRanges.end(), ranges, ranges + count);
        return VK_SUCCESS;
    }
    static VkResult VKAPI_CALL invalidate(VkDevice, uint32_t count, const VkMappedMemoryRange* ranges) {
        FakeVulkanDevice& f = fake();
        std::lock_guard guard(f.mutex_);
        f.invalidatedRanges.insert(f.invalidatedRanges.end(), ranges, ranges + count);
        return VK_SUCCESS;
    }
    static VkResult VKAPI_CALL createBuffer(VkDevice, const VkBufferCreateInfo* info, const VkAllocationCallbacks*,
                                            VkBuffer* out) {
        FakeVulkanDevice& f = fake();
        std::lock_guard guard(f.mutex_);
        const uint64_t handle = newHandle(f);
        // The size is all that is kept of the create info; bufferRequirements returns it later.
        f.buffers[handle] = info->size;
        *out = reinterpret_cast<VkBuffer>(handle);
        return VK_SUCCESS;
    }
    static void VKAPI_CALL destroyBuffer(VkDevice, VkBuffer buffer, const VkAllocationCallbacks*) {
        FakeVulkanDevice& f = fake();
        std::lock_guard guard(f.mutex_);
        f.buffers.erase(reinterpret_cast<uint64_t>(buffer));
        // Buffers and images share the bindings map, so both destroy calls must clear their own
        // entry there.
        f.bindings.erase(reinterpret_cast<uint64_t>(buffer));
    }
    static void VKAPI_CALL bufferRequirements(VkDevice, VkBuffer buffer, VkMemoryRequirements* out) {
        FakeVulkanDevice& f = fake();
        // Needed because another thread may be adding or erasing buffers during the lookup.
        std::lock_guard guard(f.mutex_);
        *out = {f.buffers.at(reinterpret_cast<uint64_t>(buffer)), f.resourceAlignment, f.resourceTypeBits};
    }
    static VkResult VKAPI_CALL bindBuffer(VkDevice, VkBuffer buffer, VkDeviceMemory memory, VkDeviceSize offset) {
        FakeVulkanDevice& f = fake();
        std::lock_guard guard(f.mutex_);
        f.bindings[reinterpret_cast<uint64_t>(buffer)] = {memory, offset};
        return VK_SUCCESS;
    }
    static VkResult VKAPI_CALL createImage(VkDevice, const VkImageCreateInfo*, const VkAllocationCallbacks*,
                                           VkImage* out) {
        FakeVulkanDevice& f = fake();
        std::lock_guard guard(f.mutex_);
        const uint64_t handle = newHandle(f);
        // Images have no stored size; a set of live handles is enough because their requirements
        // are fixed.
        f.images.insert(handle);
        *out = reinterpret_cast<VkImage>(handle);
        return VK_SUCCESS;
    }
    static void VKAPI_CALL destroyImage(VkDevice, VkImage image, const VkAllocationCallbacks*) {
        FakeVulkanDevice& f = fake();
        std::lock_guard guard(f.mutex_);
        f.images.erase(reinterpret_cast<uint64_t>(image));
        f.bindings.erase(reinterpret_cast<uint64_t>(image));
    }
    // Each image asks for 64 KiB whatever its format or extent, so placement in a test depends
    // only on the alignment and type bits it sets.
    static void VKAPI_CALL imageRequirements(VkDevice, VkImage, VkMemoryRequirements* out) {
        FakeVulkanDevice& f = fake();
        *out = {65536, f.resourceAlignment, f.resourceTypeBits};
    }
    static VkResult VKAPI_CALL bindImage(VkDevice, VkImage image, VkDeviceMemory memory, VkDeviceSize offset) {
        FakeVulkanDevice& f = fake();
        std::lock_guard guard(f.mutex_);
        f.bindings[reinterpret_cast<uint64_t>(image)] = {memory, offset};
        return VK_SUCCESS;
    }
    static void record(const char* call, uint64_t handle, uint64_t value = 0) {
        FakeVulkanDevice& f = fake();
        std::lock_guard guard(f.mutex_);
        f.calls.push_back({call, handle, value});
    }
    template <typename Handle>
    static uint64_t bits(Handle handle) {
        return reinterpret_cast<uint64_t>(handle);
    }
    static VkResult VKAPI_CALL createCommandPool(VkDevice, const VkCommandPoolCreateInfo* info,
                                                 const VkAllocationCallbacks*, VkCommandPool* out) {
        FakeVulkanDevice& f = fake();
        std::lock_guard guard(f.mutex_);
        *out = reinterpret_cast<VkCommandPool>(newHandle(f));
        // The queue family goes into a map because the log entry's value is taken by the creation
        // flags. Destroying the pool leaves this entry in place, so a test can still look it up.
        f.commandPoolFamilies[bits(*out)] = info->queueFamilyIndex;
        f.calls.push_back({"vkCreateCommandPool", bits(*out), info->flags});
        return VK_SUCCESS;
    }
    static void VKAPI_CALL destroyCommandPool(VkDevice, VkCommandPool pool, const VkAllocationCallbacks*) {
        record("vkDestroyCommandPool", bits(pool));
    }
    static VkResult VKAPI_CALL resetCommandPool(VkDevice, VkCommandPool pool, VkCommandPoolResetFlags) {
        record("vkResetCommandPool", bits(pool));
        return VK_SUCCESS;
    }
    static VkResult VKAPI_CALL allocateCommandBuffers(VkDevice, const VkCommandBufferAllocateInfo* info,
                                                      VkCommandBuffer* out) {
        FakeVulkanDevice& f = fake();
        std::lock_guard guard(f.mutex_);
        // Each command buffer gets a handle of its own and remembers its pool. The allocation
        // itself is not logged.
        for (uint32_t i = 0; i < info->commandBufferCount; ++i) {
            out[i] = reinterpret_cast<VkCommandBuffer>(newHandle(f));
            f.commandBufferPools[bits(out[i])] = bits(info->commandPool);
        }
        return VK_SUCCESS;
    }
    static void VKAPI_CALL freeCommandBuffers(VkDevice, VkCommandPool pool, uint32_t count, const VkCommandBuffer*) {
        // Logs the pool and how many buffers were returned, not which ones.
        record("vkFreeCommandBuffers", bits(pool), count);
    }
    static VkResult VKAPI_CALL createQueryPool(VkDevice, const VkQueryPoolCreateInfo* info,
                                               const VkAllocationCallbacks*, VkQueryPool* out) {
        FakeVulkanDevice& f = fake();
        std::lock_guard guard(f.mutex_);
        *out = reinterpret_cast<VkQueryPool>(newHandle(f));
        // Packs the type into the upper 32 bits and the count into the lower: 64 timestamp
        // queries, type 2, give 0x200000040. The widening to 64 bits has to come before the shift.
        f.calls.push_back({"vkCreateQueryPool", bits(*out), uint64_t{info->queryType} << 32 | info->queryCount});
        return VK_SUCCESS;
    }
    static void VKAPI_CALL destroyQueryPool(VkDevice, VkQueryPool pool, const VkAllocationCallbacks*) {
        record("vkDestroyQueryPool", bits(pool));
    }
    static void VKAPI_CALL hostResetQueryPool(VkDevice, VkQueryPool pool, uint32_t first, uint32_t count) {
        // First query in the upper half, count in the lower: resetting 8 queries from query 4 logs
        // 0x400000008. The command-buffer reset below packs its range the same way, so only the
        // name tells the two apart.
        record("vkResetQueryPoolEXT", bits(pool), uint64_t{first} << 32 | count);
    }
    static void VKAPI_CALL deviceResetQueryPool(VkCommandBuffer, VkQueryPool pool, uint32_t first, uint32_t count) {
        record("vkCmdResetQueryPool", bits(pool), uint64_t{first} << 32 | count);
    }
    static void VKAPI_CALL writeTimestamp(VkCommandBuffer, VkPipelineStageFlagBits, VkQueryPool pool, uint32_t query) {
        // Logs the query index; the pipeline stage is not kept.
        record("vkCmdWriteTimestamp", bits(pool), query);
    }
    // Result i of every pool is 1000 + i (two words for 16-byte strides).
    static VkResult VKAPI_CALL queryResults(VkDevice, VkQueryPool pool, uint32_t first, uint32_t count, size_t size,
                                            void* data, VkDeviceSize stride, VkQueryResultFlags flags) {
        // Logged before any check, so polls that come back not ready are counted too. It must
        // finish its own locking before the rest runs.
        record("vkGetQueryPoolResults", bits(pool), count);
        FakeVulkanDevice& f = fake();
        // Leaves the caller's data untouched, as for a GPU that has not written its timestamps
        // yet.
        if (!f.queryResultsReady)
            return VK_NOT_READY;
        // Accepts only 64-bit results, and only when the buffer has room for count full strides.
        if (!(flags & VK_QUERY_RESULT_64_BIT) || stride * count > size)
            return VK_ERROR_UNKNOWN;
        // With first 4 and a stride of 16, i = 1 fills words 2 and 3 with 1005 and 101005. The
        // second word is never zero, so it reads as available when the caller asked for
        // availability.
        for (uint32_t i = 0; i < count; ++i)
            for (VkDeviceSize word = 0; word < stride / 8; ++word)
                static_cast<uint64_t*>(data)[i * stride / 8 + word] = 1000 + first + i + word * 100000;
        return VK_SUCCESS;
    }
    static VkResult VKAPI_CALL semaphoreValue(VkDevice, VkSemaphore semaphore, uint64_t* value) {
        FakeVulkanDevice& f = fake();
        std::lock_guard guard(f.mutex_);
        // A semaphore without an entry reports a lost device, so a test gives it a value first, or
        // leaves it out to exercise that error path.
        const auto known = f.semaphoreValues.find(bits(semaphore));
        if (known == f.semaphoreValues.end())
            return VK_ERROR_DEVICE_LOST;
        *value = known->second;
        return VK_SUCCESS;
    }
    static VkResult VKAPI_CALL waitSemaphores(VkDevice, const VkSemaphoreWaitInfo* info, uint64_t timeout) {
        FakeVulkanDevice& f = fake();
        std::lock_guard guard(f.mutex_);
        f.calls.push_back({"vkWaitSemaphoresKHR", info->semaphoreCount, timeout});
        // Never blocks: it acts as if the GPU had reached every requested value. The maximum keeps
        // a timeline from running backwards: at 5, a wait for 3 leaves 5 and a wait for 9 gives 9.
        // An unknown semaphore gains an entry here, so later counter queries on it succeed.
        for (uint32_t i = 0; i < info->semaphoreCount; ++i)
            f.semaphoreValues[bits(info->pSemaphores[i])] =
                std::max(f.semaphoreValues[bits(info->pSemaphores[i])], info->pValues[i]);
        return VK_SUCCESS;
    }
    static void VKAPI_CALL destroySampler(VkDevice, VkSampler sampler, const VkAllocationCallbacks*) {
        record("vkDestroySampler", bits(sampler));
    }
    static void VKAPI_CALL destroySemaphore(VkDevice, VkSemaphore semaphore, const VkAllocationCallbacks*) {
        // The counter value stays in semaphoreValues after the destroy; only the log shows that
        // the semaphore is gone.
        record("vkDestroySemaphore", bits(semaphore));
    }
};

namespace {

// Every entry point the fake stands in for, with its stand-in.
#define KORVALITH_FAKE_VULKAN_CALLS(X)                                 \
    X(vkGetPhysicalDeviceMemoryProperties, memoryProperties)          \
    X(vkGetPhysicalDeviceProperties, properties)                      \
    X(vkAllocateMemory, allocate)                                      \
    X(vkFreeMemory, free)                                              \
    X(vkMapMemory, map)                                                \
    X(vkUnmapMemory, unmap)                                            \
    X(vkFlushMappedMemoryRanges, flush)                                \
    X(vkInvalidateMappedMemoryRanges, invalidate)                      \
    X(vkCreateBuffer, createBuffer)                                    \
    X(vkDestroyBuffer, destroyBuffer)                                  \
    X(vkGetBufferMemoryRequirements, bufferRequirements)              \
    X(vkBindBufferMemory, bindBuffer)                                  \
    X(vkCreateImage, createImage)                                      \
    X(vkDestroyImage, destroyImage)                                    \
    X(vkGetImageMemoryRequirements, imageRequirements)                \
    X(vkBindImageMemory, bindImage)                                    \
    X(vkCreateCommandPool, createCommandPool)                          \
    X(vkDestroyCommandPool, destroyCommandPool)                        \
    X(vkResetCommandPool, resetCommandPool)                            \
    X(vkAllocateCommandBuffers, allocateCommandBuffers)                \
    X(vkFreeCommandBuffers, freeCommandBuffers)                        \
    X(vkCreateQueryPool, createQueryPool)                              \
    X(vkDestroyQueryPool, destroyQueryPool)                            \
    X(vkResetQueryPoolEXT, hostResetQueryPool)                         \
    X(vkCmdResetQueryPool, deviceResetQueryPool)                       \
    X(vkCmdWriteTimestamp, writeTimestamp)                             \
    X(vkGetQueryPoolResults, queryResults)                             \
    X(vkGetSemaphoreCounterValueKHR, semaphoreValue)                   \
    X(vkWaitSemaphoresKHR, waitSemaphores)                             \
    X(vkDestroySampler, destroySampler)                                \
    X(vkDestroySemaphore, destroySemaphore)

// Holds the pointers that were in place before the fake. The unnamed namespace keeps it apart from
// the struct of the same name in fake_vulkan.cpp.
struct SavedPointers {
// Names each field after its entry point, giving for example PFN_vkMapMemory vkMapMemory, so one
// macro argument serves both the field and the global.
#define KORVALITH_SAVED_FIELD(entry, standIn) PFN_##entry entry;
    KORVALITH_FAKE_VULKAN_CALLS(KORVALITH_SAVED_FIELD)
#undef KORVALITH_SAVED_FIELD
} saved;

} // namespace

FakeVulkanDevice::FakeVulkanDevice() {
    // Two fakes of this kind would overwrite the same saved pointers, and the real ones would be
    // lost.
    assert(!active);
    active = this;
    limits.nonCoherentAtomSize = 64;
    limits.bufferImageGranularity = 1024;
    useSingleCoherentType(1ull << 32);
#define KORVALITH_INSTALL(entry, standIn) \
    saved.entry = entry;                  \
    entry = FakeVulkanDeviceCalls::standIn;
    KORVALITH_FAKE_VULKAN_CALLS(KORVALITH_INSTALL)
#undef KORVALITH_INSTALL
}

FakeVulkanDevice::~FakeVulkanDevice() {
#define KORVALITH_RESTORE(entry, standIn) entry = saved.entry;
    // Runs before the backing memory is released, so the globals no longer lead to this fake while
    // its state is torn down.
    KORVALITH_FAKE_VULKAN_CALLS(KORVALITH_RESTORE)
#undef KORVALITH_RESTORE
    for (auto& [handle, object] : memory)
        std::free(object.bytes);
    // Lets the next test construct a fake of its own.
    active = nullptr;
}

// Returns copies in call order, which stay valid while other threads keep logging; the result is
// empty if the call never happened. Comparing through string_view matches the text, not the
// address of the literal.
std::vector<FakeVulkanDevice::Call> FakeVulkanDevice::callsNamed(const char* name) {
    std::lock_guard guard(mutex_);
    std::vector<Call> named;
    for (const Call& call : calls)
        if (std::string_view(call.name) == name)
            named.push_back(call);
    return named;
}

// Falls as free erases entries, so comparing it before and after an operation reveals leaked
// memory.
size_t FakeVulkanDevice::liveMemoryObjects() {
    std::lock_guard guard(mutex_);
    return memory.size();
}

// Resets the whole layout first, so types a test added earlier do not linger. Type 0 lives in heap
// 0 and has the device-local, host-visible, coherent and cached flags together; tests of
// non-coherent or split memory must edit memoryProperties themselves.
void FakeVulkanDevice::useSingleCoherentType(VkDeviceSize heapSize) {
    memoryProperties = {};
    memoryProperties.memoryTypeCount = 1;
    memoryProperties.memoryTypes[0] = {VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                           VK_MEMORY_PROPERTY_HOST_COHERENT_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT,
                                       0};
    memoryProperties.memoryHeapCount = 1;
    memoryProperties.memoryHeaps[0] = {heapSize, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
}

} // namespace korvalith::render::vulkan::test
