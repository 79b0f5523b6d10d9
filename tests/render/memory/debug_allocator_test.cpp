/*
 * Checks the memory module's guarded variant, in which a block is pushed as close to the end of a
 * page as its alignment allows, with a guard page behind it. The fixture loads that variant before
 * each of its tests, which then call through the heap, arena, linear allocator and page heap
 * tables and measure placement with toPageEnd. The death test does without the fixture and loads
 * the module in a child process, because the fault it provokes ends that process.
 */
#include "memory/memory_fixture.h"
#include "render/memory/virtual_memory.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

namespace korvalith::render::test {
namespace {

uint64_t pageBytes() { return static_cast<uint64_t>(sysconf(_SC_PAGESIZE)); }
// Gives the distance from the block's end to the next page boundary. The outer modulo turns a full
// page into 0 when the end is already on a boundary: with 4096-byte pages, an end at offset 4068
// gives 28 and one at offset 0 gives 0.
uint64_t toPageEnd(const void* block, uint64_t size) {
    const auto end = reinterpret_cast<uintptr_t>(block) + size;
    return (pageBytes() - end % pageBytes()) % pageBytes();
}

class DebugAllocator : public MemoryModuleTest {
protected:
    // Replaces the base SetUp instead of extending it, so the module is loaded once; the inherited
    // TearDown still unloads it.
    void SetUp() override { load(true); }
};

struct DebugCase {
    uint64_t size;
    uint32_t align;
    uint64_t gapToPageEnd; // bytes between the block's end and the guard page
};

TEST_F(DebugAllocator, BlocksEndAtTheGuardPageAndHonourAlignment) {
    // The gap is what rounding the size up to the alignment adds: 24 at 16 becomes 32, leaving 8,
    // and 100 at 64 becomes 128, leaving 28. A size of 0 must still give a block.
    const DebugCase cases[] = {
        {1, 1, 0}, {24, 1, 0}, {24, 8, 0}, {24, 16, 8}, {100, 64, 28}, {4096, 16, 0}, {5000, 8, 0}, {0, 1, 0},
    };
    for (const auto& c : cases) {
        auto* block = static_cast<unsigned char*>(heap().alloc(heap().userData, c.size, c.align));
        ASSERT_NE(block, nullptr) << c.size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % c.align, 0u) << c.size << " " << c.align;
        EXPECT_EQ(toPageEnd(block, c.size), c.gapToPageEnd) << c.size << " " << c.align;
        // Touches each requested byte, so a block reaching into the guard page would fault here.
        std::memset(block, 0x5A, c.size);
        heap().free(heap().userData, block);
    }
    // An alignment must be a power of two; 24 is refused although it is a multiple of 8.
    EXPECT_EQ(heap().alloc(heap().userData, 8, 0), nullptr);
    EXPECT_EQ(heap().alloc(heap().userData, 8, 24), nullptr);
}

TEST_F(DebugAllocator, ReallocCopiesAndKeepsAlignment) {
    auto* block = static_cast<unsigned char*>(heap().alloc(heap().userData, 64, 64));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 64; ++i)
        block[i] = static_cast<unsigned char>(i);
    // realloc takes no alignment, so the 64 has to come from what the allocator remembers about
    // the block. 6400 is 100 times 64, so the new block can be aligned and still leave no gap.
    auto* grown = static_cast<unsigned char*>(heap().realloc(heap().userData, block, 64, 6400));
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(grown) % 64, 0u);
    EXPECT_EQ(toPageEnd(grown, 6400), 0u);
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(grown[i], i);
    // An old size larger than the block copies only what the block holds.
    auto* shrunk = static_cast<unsigned char*>(heap().realloc(heap().userData, grown, 1 << 20, 10));
    ASSERT_NE(shrunk, nullptr);
    // Byte 9 is the last of the ten kept, and its value has come through two copies.
    EXPECT_EQ(shrunk[9], 9);
    EXPECT_EQ(heap().realloc(heap().userData, shrunk, 10, 0), nullptr);
    // A null block makes realloc allocate; with no earlier alignment to keep, 16 is expected.
    void* fresh = heap().realloc(heap().userData, nullptr, 0, 48);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(fresh) % 16, 0u);
    heap().free(heap().userData, fresh);
    heap().free(heap().userData, nullptr);
}

TEST_F(DebugAllocator, ArenaLinearAllocatorAndPagesUseGuardedBlocksOfOneTag) {
    alignas(16) char buffer[1024];
    const QVRStackArena& arena = *memory->stackArena;
    arena.initArena(buffer, sizeof buffer);
    char* text = arena.arenaPrintf(buffer, "%s.so.1", "name");
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "name.so.1");
    // Nine characters and the terminator make 10 bytes. The zero gap means the text ends at a
    // guard page.
    EXPECT_EQ(toPageEnd(text, 10), 0u);
    void* aligned = arena.arenaAlloc(buffer, 20, 16);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % 16, 0u);
    // The arena's blocks are not freed singly; this call ends the life of text and aligned
    // together.
    arena.releaseArena(buffer);

    QVRLinearAllocator linear{};
    memory->linearAllocatorFactory->initLinearAllocator(&linear);
    auto* first = static_cast<char*>(linear.alloc(linear.userData, 32, 32));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(toPageEnd(first, 32), 0u);
    std::memcpy(first, "abc", 4);
    // Unlike the heap's realloc, this one leaves the old block readable, so first may still be
    // used below.
    auto* second = static_cast<char*>(linear.realloc(linear.userData, first, 32, 64));
    EXPECT_STREQ(second, "abc");
    EXPECT_STREQ(first, "abc"); // the old block stays until reset
    linear.resetLinearAllocator(&linear);

    const uint64_t tag = pages().newPageTag();
    auto* page = static_cast<char*>(pages().allocTaggedPages(tag, 24));
    EXPECT_EQ(toPageEnd(page, 24), 0u);
    pages().freeTaggedPages(tag);
}

// Unload releases the debug page blocks still held by a tag.
TEST_F(DebugAllocator, UnloadReleasesOutstandingPageBlocks) {
    const uint64_t tag = pages().newPageTag();
    auto* page = static_cast<char*>(pages().allocTaggedPages(tag, 64));
    ASSERT_NE(page, nullptr);
    // With 4096-byte pages a 64-byte block starts 4032 bytes into its page, and the reservation's
    // base is the start of that page.
    EXPECT_EQ(findReservation(page).base, page - (pageBytes() - 64));
    unload();
    // After the unload, page serves only as a lookup key and must not be read through.
    EXPECT_EQ(findReservation(page).base, nullptr);
    // TearDown unloads again, so the module has to be loaded when the test ends.
    load(true);
}

// Every debug allocation and release goes through the reservation map and
// the debug tag map; threads use them at once (checked by the
// ThreadSanitizer tree).
TEST_F(DebugAllocator, ThreadsShareTheReservationAndTagMaps) {
    std::vector<std::thread> threads;
    // One counter per thread: no two threads write the same element, so no lock is needed, and the
    // total is read after the joins.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this, t, &failures] {
            for (int round = 0; round < 100; ++round) {
                auto* block = static_cast<char*>(heap().alloc(heap().userData, 40, 8));
                const uint64_t tag = pages().newPageTag();
                auto* page = static_cast<char*>(pages().allocTaggedPages(tag, 100));
                if (!block || !page) {
                    ++failures[t];
                    continue;
                }
                block[39] = page[99] = static_cast<char>(round);
                block = static_cast<char*>(heap().realloc(heap().userData, block, 40, 80));
                heap().free(heap().userData, block);
                pages().freeTaggedPages(tag);
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

// The guard page's address, for the fault handler of the child process.
volatile uintptr_t expectedFault = 0;

// Leaves with _exit, since returning would run the faulting instruction again. The codes tell a
// fault at the expected address (77) from one elsewhere (78), and both from a failed setup (3) or
// no fault (0).
void onGuardFault(int, siginfo_t* info, void*) {
    _exit(reinterpret_cast<uintptr_t>(info->si_addr) == expectedFault ? 77 : 78);
}

// Every block ends at a page end, and an overrun of one byte faults on the
// guard page (exit 77 from the handler). Run in a child process.
TEST(DebugAllocatorDeathTest, OverrunFaultsOnTheGuardPage) {
    // This style runs the test binary anew for the child instead of continuing from a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv(QVR_DEBUG_ALLOCATOR_VARIABLE, "1", 1);
            qvrMemoryModuleEntry(qvrGetInterfaceRegistry(), QVRModuleReason_Load);
            void* block = nullptr;
            qvrGetInterfaceRegistry()->acquireInterface("IQVRMemory", QVRInterfaceSize_IQVRMemory, &block);
            const QVRAllocator& heap = *static_cast<IQVRMemory*>(block)->allocator;
            for (uint64_t size : {1u, 24u, 4095u, 4096u, 10000u}) {
                // volatile keeps the compiler from dropping stores that nothing reads back.
                auto* bytes = static_cast<volatile char*>(heap.alloc(heap.userData, size, 1));
                if (!bytes || toPageEnd(const_cast<char*>(bytes), size) != 0)
                    _exit(3);
                // The last byte must be writable. The handler is not installed yet, so a fault
                // here kills the child by signal and cannot pass as exit 77.
                bytes[size - 1] = 1;
            }
            auto* bytes = static_cast<volatile char*>(heap.alloc(heap.userData, 24, 1));
            expectedFault = reinterpret_cast<uintptr_t>(bytes + 24);
            struct sigaction action = {};
            action.sa_sigaction = onGuardFault;
            action.sa_flags = SA_SIGINFO;
            sigaction(SIGSEGV, &action, nullptr);
            bytes[24] = 1;
            _exit(0);
        },
        ::testing::ExitedWithCode(77), "");
}

} // namespace
} // namespace korvalith::render::test
