/*
 * Tests the arithmetic behind device memory, without a device: which memory type suits a usage,
 * how a mapped range is widened for flushing, and how ranges are placed in a block. The memory
 * types come from hand-made property tables, and the tables of cases name an expected result for
 * each input. The block tests follow allocations and frees until all space has merged into one
 * range again.
 */
#include "render/vulkan/memory/block_space.h"
#include "render/vulkan/memory/memory_types.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace korvalith::render::vulkan {
namespace {

constexpr VkMemoryPropertyFlags DL = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
constexpr VkMemoryPropertyFlags HV = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
constexpr VkMemoryPropertyFlags HC = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
constexpr VkMemoryPropertyFlags CACHED = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
constexpr VkMemoryPropertyFlags LAZY = VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT;
constexpr VkMemoryPropertyFlags PROTECTED = VK_MEMORY_PROPERTY_PROTECTED_BIT;

// Builds a table whose type indices follow the order of the list, so the first entry is type 0.
// All types share heap 0, which leaves the property flags as the only difference between them.
VkPhysicalDeviceMemoryProperties properties(std::initializer_list<VkMemoryPropertyFlags> types) {
    VkPhysicalDeviceMemoryProperties result{};
    for (VkMemoryPropertyFlags flags : types)
        result.memoryTypes[result.memoryTypeCount++] = {flags, 0};
    result.memoryHeapCount = 1;
    result.memoryHeaps[0] = {1ull << 30, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
    return result;
}

// A discrete card: 0 device-local, 1 host coherent, 2 host coherent cached,
// 3 device-local and host-visible, 4 lazily allocated, 5 protected.
const VkPhysicalDeviceMemoryProperties discrete =
    properties({DL, HV | HC, HV | HC | CACHED, DL | HV | HC, DL | LAZY, DL | PROTECTED});
// lavapipe: one type that is everything.
const VkPhysicalDeviceMemoryProperties lavapipe = properties({DL | HV | HC | CACHED});
// Host memory that is cached but not coherent ahead of a coherent one.
const VkPhysicalDeviceMemoryProperties nonCoherent = properties({DL, HV | CACHED, HV | HC});

// One question to findMemoryTypeIndex. Bit i of typeBits admits type i, so ~0u admits all and ~1u
// all but type 0; an expected value of -1 means that no type fits.
struct TypeCase {
    const char* name;
    const VkPhysicalDeviceMemoryProperties* memory;
    VmaMemoryUsage usage;
    VmaAllocationCreateFlags flags;
    VkMemoryPropertyFlags required;
    uint32_t typeBits;
    int32_t expected;
};

// On the discrete card cpu-only takes type 1 although the cached type 2 is host-visible too, and
// gpu-to-cpu takes the cached one. A mapped gpu-only allocation moves from type 0 to type 3, the
// device-local type the host can see. The protected type is refused even when it is the only one
// admitted. In the non-coherent table cpu-only skips type 1 for the coherent type 2.
TEST(VulkanMemoryTypes, ChoiceOverPropertiesAndUsages) {
    const TypeCase cases[] = {
        {"discrete gpu-only", &discrete, VMA_MEMORY_USAGE_GPU_ONLY, 0, 0, ~0u, 0},
        {"discrete cpu-only", &discrete, VMA_MEMORY_USAGE_CPU_ONLY, 0, 0, ~0u, 1},
        {"discrete cpu-to-gpu", &discrete, VMA_MEMORY_USAGE_CPU_TO_GPU, 0, 0, ~0u, 3},
        {"discrete gpu-to-cpu", &discrete, VMA_MEMORY_USAGE_GPU_TO_CPU, 0, 0, ~0u, 2},
        {"discrete cpu-copy", &discrete, VMA_MEMORY_USAGE_CPU_COPY, 0, 0, ~0u, 1},
        {"discrete lazily allocated", &discrete, VMA_MEMORY_USAGE_GPU_LAZILY_ALLOCATED, 0, 0, ~0u, 4},
        {"discrete gpu-only mapped", &discrete, VMA_MEMORY_USAGE_GPU_ONLY, VMA_ALLOCATION_CREATE_MAPPED_BIT, 0, ~0u, 3},
        {"discrete unknown, required flags", &discrete, VMA_MEMORY_USAGE_UNKNOWN, 0, DL | HV, ~0u, 3},
        {"discrete gpu-only without type 0", &discrete, VMA_MEMORY_USAGE_GPU_ONLY, 0, 0, ~1u, 3},
        {"discrete only the protected type", &discrete, VMA_MEMORY_USAGE_GPU_ONLY, 0, 0, 1u << 5, -1},
        {"discrete cpu-only on device memory", &discrete, VMA_MEMORY_USAGE_CPU_ONLY, 0, 0, 1u, -1},
        {"discrete no type bits", &discrete, VMA_MEMORY_USAGE_GPU_ONLY, 0, 0, 0u, -1},
        {"lavapipe gpu-only", &lavapipe, VMA_MEMORY_USAGE_GPU_ONLY, 0, 0, ~0u, 0},
        {"lavapipe cpu-only", &lavapipe, VMA_MEMORY_USAGE_CPU_ONLY, 0, 0, ~0u, 0},
        {"lavapipe cpu-to-gpu", &lavapipe, VMA_MEMORY_USAGE_CPU_TO_GPU, 0, 0, ~0u, 0},
        {"lavapipe gpu-to-cpu", &lavapipe, VMA_MEMORY_USAGE_GPU_TO_CPU, 0, 0, ~0u, 0},
        {"lavapipe lazily allocated", &lavapipe, VMA_MEMORY_USAGE_GPU_LAZILY_ALLOCATED, 0, 0, ~0u, -1},
        {"non-coherent cpu-only", &nonCoherent, VMA_MEMORY_USAGE_CPU_ONLY, 0, 0, ~0u, 2},
        {"non-coherent gpu-to-cpu", &nonCoherent, VMA_MEMORY_USAGE_GPU_TO_CPU, 0, 0, ~0u, 1},
        {"non-coherent cpu-to-gpu", &nonCoherent, VMA_MEMORY_USAGE_CPU_TO_GPU, 0, 0, ~0u, 1},
    };
    for (const TypeCase& c : cases) {
        VmaAllocationCreateInfo info;
        info.usage = c.usage;
        info.flags = c.flags;
        info.requiredFlags = c.required;
        EXPECT_EQ(findMemoryTypeIndex(*c.memory, c.typeBits, info), c.expected) << c.name;
    }
}

// Type 3 is both device-local and host-visible and comes first, followed by the host types 1 and 2
// as fallbacks. Types 0, 4 and 5 are not host-visible and are left out, hence the count of 3.
TEST(VulkanMemoryTypes, RankingListsTheFallbacksInOrder) {
    VmaAllocationCreateInfo info;
    info.usage = VMA_MEMORY_USAGE_CPU_TO_GPU;
    uint32_t order[VK_MAX_MEMORY_TYPES];
    ASSERT_EQ(rankMemoryTypes(discrete, ~0u, info, order), 3u);
    EXPECT_EQ(order[0], 3u);
    EXPECT_EQ(order[1], 1u);
    EXPECT_EQ(order[2], 2u);
}

TEST(VulkanMemoryTypes, HostCoherentIsBitFour) {
    EXPECT_EQ(VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, 0x4u);
    EXPECT_TRUE(memoryIsHostCoherent(0x4));
    // Four other property bits are set and only 0x4 is missing, so a test for any bit but the
    // coherent one would answer true.
    EXPECT_FALSE(memoryIsHostCoherent(0x10 | 0x8 | 0x2 | 0x1));
}

// A requested range, the atom it must be aligned to and the size of the memory object, followed by
// the range that should come out.
struct RangeCase {
    VkDeviceSize offset, size, atom, memorySize;
    VkDeviceSize expectedOffset, expectedSize;
};

// The start is rounded down and the end up to the atom, then the end is cut at the object's size.
// For offset 960 and size 30 the end 990 rounds to 1024 and is cut to 1000, which leaves 40 bytes.
// In the last case rounding the end up would pass the 64-bit limit and wrap to 0; the expected 63
// bytes reach exactly to the object's end.
TEST(VulkanMemoryTypes, NonCoherentRangesAreWidenedAndClamped) {
    const RangeCase cases[] = {
        {100, 10, 64, 1024, 64, 64},            // widened both ways
        {128, 64, 64, 1024, 128, 64},           // already aligned
        {960, 30, 64, 1000, 960, 40},           // the end rounds past the object: clamped
        {900, 100, 64, 1000, 896, 104},         // ends exactly at the object's end
        {0, VK_WHOLE_SIZE, 64, 1000, 0, 1000},  // whole size
        {10, 5000, 64, 1000, 0, 1000},          // longer than the object
        {128, 0, 64, 1024, 0, 0},               // nothing to cover
        {2000, 10, 64, 1000, 0, 0},             // past the object
        {5, 3, 0, 100, 5, 3},                   // an atom of 0 counts as 1
        {~VkDeviceSize{0} - 10, 5, 64, ~VkDeviceSize{0}, (~VkDeviceSize{0} - 10) / 64 * 64, 63}, // no overflow
    };
    for (const RangeCase& c : cases) {
        const VkMappedMemoryRange range =
            nonCoherentRange(reinterpret_cast<VkDeviceMemory>(uintptr_t{0x40}), c.offset, c.size, c.atom, c.memorySize);
        EXPECT_EQ(range.sType, VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE);
        EXPECT_EQ(range.offset, c.expectedOffset) << c.offset << " " << c.size;
        EXPECT_EQ(range.size, c.expectedSize) << c.offset << " " << c.size;
        // Holds for the empty results as well, which are expected as offset 0 and size 0.
        EXPECT_LE(range.offset + range.size, c.memorySize);
    }
}

TEST(VulkanBlockSpace, PlacesAlignedRangesAndMergesFreedOnes) {
    BlockSpace space(1024);
    EXPECT_EQ(space.allocate(10, 1), 0u);
    EXPECT_EQ(space.allocate(100, 256), 256u); // [10, 256) stays free
    // The free ranges are now [10, 256) and [356, 1024). Aligned to 16, the 200 bytes fit at 16 to
    // 216 in the smaller one.
    EXPECT_EQ(space.allocate(200, 16), 16u);   // best fit: the gap before 256
    EXPECT_EQ(space.allocate(1024, 1), std::nullopt);
    // Only the allocated bytes are given back, yet one range of 1024 must result. The gap [10, 16)
    // skipped for alignment must therefore have stayed free and merge with its neighbours.
    space.free(0, 10);
    space.free(16, 200);
    space.free(256, 100);
    EXPECT_TRUE(space.empty());
    EXPECT_EQ(space.freeRangeCount(), 1u);
    EXPECT_EQ(space.largestFreeRange(), 1024u);
}

TEST(VulkanBlockSpace, RandomAllocationsNeverOverlapAndAllSpaceReturns) {
    // The fixed seed makes a failing run repeatable.
    std::mt19937 random(41);
    BlockSpace space(1 << 20);
    std::map<uint64_t, uint64_t> live; // offset -> size
    for (int step = 0; step < 20000; ++step) {
        // About two steps in three allocate, so the space fills up and refused allocations occur
        // as well; these are skipped. Sizes run from 1 to 3000 and alignments from 1 to 256.
        if (live.empty() || random() % 3 != 0) {
            const uint64_t size = 1 + random() % 3000;
            const uint64_t alignment = uint64_t{1} << random() % 9;
            const auto offset = space.allocate(size, alignment);
            if (!offset)
                continue;
            ASSERT_EQ(*offset % alignment, 0u);
            ASSERT_LE(*offset + size, space.size());
            // live is sorted by offset and its ranges do not overlap, so comparing with the next
            // and the previous range is enough to rule out an overlap with any of them.
            auto next = live.lower_bound(*offset);
            ASSERT_TRUE(next == live.end() || next->first >= *offset + size);
            ASSERT_TRUE(next == live.begin() || std::prev(next)->first + std::prev(next)->second <= *offset);
            live.emplace(*offset, size);
        } else {
            auto victim = std::next(live.begin(), random() % live.size());
            space.free(victim->first, victim->second);
            live.erase(victim);
        }
    }
    for (auto [offset, size] : live)
        space.free(offset, size);
    EXPECT_TRUE(space.empty());
    EXPECT_EQ(space.freeRangeCount(), 1u);
    EXPECT_EQ(space.largestFreeRange(), uint64_t{1} << 20);
}

} // namespace
} // namespace korvalith::render::vulkan
