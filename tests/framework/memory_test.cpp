// The framework's allocation path: default alignment, the installed
// callbacks, and allocation failure turned into std::bad_alloc.
#include "framework/core/callbacks.h"
#include "framework/core/memory.h"

#include "tests/framework/installed_callbacks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace Vantorel {
namespace {

using fixtures::InstalledCallbacks;

bool alignedTo(const void* pointer, size_t alignment) {
    return reinterpret_cast<uintptr_t>(pointer) % alignment == 0;
}


// Counts allocations and refuses those above a size.
class CountingCallbacks : public GlobalCallbacks {
public:
    void* memoryAlloc(size_t size, size_t alignment) override {
        ++allocations;
        lastAlignment = alignment;
        return size > refuseAbove ? nullptr : GlobalCallbacks::memoryAlloc(size, alignment);
    }
    void memoryFree(void* pointer) override {
        if (pointer != nullptr) ++frees;
        GlobalCallbacks::memoryFree(pointer);
    }
    size_t refuseAbove = SIZE_MAX;
    int allocations = 0;
    int frees = 0;
    size_t lastAlignment = 0;
};

TEST(FrameworkMemoryTest, DefaultAllocationAlignsToAtLeastSixteen) {
    ASSERT_EQ(GlobalCallbacks::mInstance, &gDefaultGlobalCallbackInstance);
    struct Case {
        size_t size, alignment, expected;
    };
    for (const Case& c : {Case{24, 4, 16}, Case{100, 64, 64}, Case{1, 1, 16}, Case{4096, 4096, 4096}}) {
        void* block = alignedMalloc(c.size, c.alignment);
        ASSERT_NE(block, nullptr);
        EXPECT_TRUE(alignedTo(block, c.expected)) << c.size << " " << c.alignment;
        alignedFree(block);
    }
    // posix_memalign refuses an alignment that is not a power of two.
    EXPECT_EQ(alignedMalloc(64, 48), nullptr);
}

TEST(FrameworkMemoryTest, ALargeBlockGivenBackServesTheNextAllocationOfItsSize) {
    ASSERT_EQ(GlobalCallbacks::mInstance, &gDefaultGlobalCallbackInstance);
    // An output-sized block: kept when given back, and handed out again
    // with the bytes written into it still there.
    constexpr size_t kBytes = (size_t(3) << 20) + 17;
    auto* block = static_cast<uint8_t*>(alignedMalloc(kBytes, 64));
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(alignedTo(block, 64));
    block[0] = 0x5A;
    block[kBytes - 1] = 0xA5;
    alignedFree(block);
    auto* again = static_cast<uint8_t*>(alignedMalloc(kBytes, 64));
    ASSERT_EQ(again, block);
    EXPECT_EQ(again[0], 0x5A);
    EXPECT_EQ(again[kBytes - 1], 0xA5);
    // Taken out, it serves nothing else: a second allocation is a block of
    // its own, and one asking for an alignment a kept block lacks gets one
    // that has it.
    auto* second = static_cast<uint8_t*>(alignedMalloc(kBytes, 64));
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, again);
    alignedFree(again);
    alignedFree(second);
    constexpr size_t kHuge = size_t(2) << 20;
    void* aligned = alignedMalloc(kBytes, kHuge);
    ASSERT_NE(aligned, nullptr);
    EXPECT_TRUE(alignedTo(aligned, kHuge));
    alignedFree(aligned);
    // Every block of a burst is given back and kept or freed: none is lost
    // (LeakSanitizer), and each is writable whole when handed out again.
    std::vector<void*> burst;
    for (int i = 0; i < 40; ++i) burst.push_back(alignedMalloc((size_t(1) << 20) + size_t(i) * 4096, 16));
    for (void* kept : burst) alignedFree(kept);
    for (int i = 0; i < 40; ++i) {
        const size_t bytes = (size_t(1) << 20) + size_t(i) * 4096;
        auto* reused = static_cast<uint8_t*>(alignedMalloc(bytes, 16));
        ASSERT_NE(reused, nullptr);
        std::memset(reused, i, bytes);
        burst[size_t(i)] = reused;
    }
    for (void* kept : burst) alignedFree(kept);
}

TEST(FrameworkMemoryTest, ContainersAllocateThroughTheInstalledCallbacks) {
    CountingCallbacks counting;
    {
        InstalledCallbacks installed(&counting);
        vector<int> values(100, 7);
        string text(200, 'x');
        EXPECT_EQ(values[99], 7);
        EXPECT_EQ(text.size(), 200u);
    }
    EXPECT_EQ(counting.allocations, 2);
    EXPECT_EQ(counting.frees, 2);
    EXPECT_EQ(counting.lastAlignment, kFrameworkAlignment);
}

TEST(FrameworkMemoryTest, AFailedAllocationThrowsInsteadOfReturningNull) {
    CountingCallbacks refusing;
    refusing.refuseAbove = 1000;
    InstalledCallbacks installed(&refusing);
    EXPECT_EQ(alignedMalloc(5000, 16), nullptr);
    EXPECT_THROW(alignedAllocate(5000, 16), std::bad_alloc);
    vector<char> bytes;
    EXPECT_THROW(bytes.resize(5000), std::bad_alloc);
    EXPECT_TRUE(bytes.empty());
    EXPECT_THROW((alignedNew<std::array<char, 2000>>()), std::bad_alloc);
    // An element count whose byte size overflows is refused before any call.
    const int before = refusing.allocations;
    EXPECT_THROW(aligned_allocator<uint64_t>().allocate(SIZE_MAX / 4), std::bad_array_new_length);
    EXPECT_EQ(refusing.allocations, before);
}

TEST(FrameworkMemoryTest, WithoutAnInstanceAllocationsFailAndReleasesDoNothing) {
    void* block = alignedMalloc(32, 16);
    ASSERT_NE(block, nullptr);
    {
        InstalledCallbacks none(nullptr);
        EXPECT_EQ(alignedMalloc(32, 16), nullptr);
        EXPECT_THROW(alignedAllocate(32, 16), std::bad_alloc);
        alignedFree(nullptr);
    }
    alignedFree(block);
}

struct Destructible {
    explicit Destructible(int& counter) : counter(counter) {}
    virtual ~Destructible() { ++counter; }
    int& counter;
};

struct Throwing {
    Throwing() { throw std::runtime_error("constructor"); }
};

TEST(FrameworkMemoryTest, OwningPointersDestroyAndFreeThroughTheFramework) {
    CountingCallbacks counting;
    InstalledCallbacks installed(&counting);
    int destroyed = 0;
    {
        UniquePtr<Destructible> object = alignedNew<Destructible>(destroyed);
        EXPECT_TRUE(alignedTo(object.get(), 16));
    }
    EXPECT_EQ(destroyed, 1);
    EXPECT_THROW(alignedNew<Throwing>(), std::runtime_error);
    EXPECT_EQ(counting.allocations, counting.frees);
}

TEST(FrameworkCallbacksTest, DefaultsChangeNothing) {
    EXPECT_EQ(gDefaultGlobalCallbackInstance.getEnabledMask(), 0u);
    RenderCallbacks render;
    EXPECT_FALSE(render.runRenderProcess([](void*) {}, nullptr));
    KorvalithDevice_ device{};
    render.fillKorvalithDevice(KorvalithEngineID_sse2, &device);
    EXPECT_EQ(device.adapterIndex, 0u);
}

} // namespace
} // namespace Vantorel
