// The framework's allocation path: default alignment, the installed
// callbacks, and allocation failure turned into std::bad_alloc.
#include "framework/core/callbacks.h"
#include "framework/core/memory.h"

#include "tests/framework/installed_callbacks.h"

#include <gtest/gtest.h>

#include <cstdint>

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
